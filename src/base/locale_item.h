// src/base/locale_item.h
#pragma once
#include <memory>
#include <mutex>
#include <typeindex>
#include <shared_mutex>
#include <string>

#include "base/format.h"
#include "base/instance_storage.h"
#include "base/locale.h"
#include "base/locale_backend.h"

namespace orvid::base {

// One locale of the catalogue, filled from a locale back end by load().
// Created with a name (may be empty: load then asks the back end for the
// LCID's name) and an LCID (0 or negative: the undefined locale). Until load
// it holds the invariant English unit words.
// Thread-safe: reads take a shared lock, load and set_flags_id a write lock;
// load registers unknown languages with the process-wide ISO 639 dictionary.
// Other modules may attach objects to a locale through IInstanceStorage.
class TLocaleItem final : public ILocale, public IInstanceStorage {
public:
    TLocaleItem(ILocaleBackendPtr backend, const std::string& aLangCode, int32_t aWindowsLCID);

    std::string Getcountry_emoji() const override { return {}; }
    bool Getuser_default() const override { return Getflags().has(ELocaleflag::lf_user_default); }
    bool Getsystem_default() const override { return Getflags().has(ELocaleflag::lf_system_default); }
    bool Getinstalled() const override { return Getflags().has(ELocaleflag::lf_installed); }
    bool Getsupported() const override { return Getflags().has(ELocaleflag::lf_supported); }
    std::string Getday_name_long(int day_nb) const override;
    std::string Getmonth_name_long(int mon_nb) const override;
    std::string Getday_name_short(int day_nb) const override;
    std::string Getmonth_name_short(int mon_nb) const override;
    int32_t Getwin_codepage() const override;
    int32_t Getcodepage() const override;
    std::string Getcountry_eng() const override;
    std::string Getcountry_loc() const override;
    std::string Getcountry_usr() const override;
    std::string Getdisplay_eng() const override;
    std::string Getdisplay_loc() const override;
    std::string Getdisplay_usr() const override;
    std::string Getiso3166_country_code() const override;
    std::string Getiso639_1_lang_code() const override;
    std::string Getiso639_2_lang_code() const override;
    std::string Getlang_eng() const override;
    std::string Getlang_loc() const override;
    std::string Getlang_usr() const override;
    std::string Getlanguage_code() const override;
    std::string Getplatform_langid() const override { return Getlanguage_code(); }
    int32_t Getmac_codepage() const override;
    int32_t Getsort_id() const override;
    int32_t Getwindows_lcid() const override;
    std::string Getcountry_flag_id() const override;
    std::string Getlang_flag_id() const override;
    ELocaleFlags Getflags() const override;
    std::string Getduration_char(EDurationType dt) const override;
    std::string Getduration_word(EDurationType dt, bool plural) const override;
    bool Gethave_lcid() const override;
    bool Getlang_only() const override;

    bool load(bool forced) override;
    std::string locale_format(const std::string& fmt) const override;
    bool lcid_match(int32_t alcid, bool exact) const override;
    std::string data_string(EInternationalData data_type) const override;
    std::vector<std::string> BuildPhpTableItem(int indent) const override;
    std::string build_size_string(uint64_t asize, bool is_bit) const override;
    std::string build_speed_string(uint64_t asize, bool is_bit) const override;
    std::string build_duration_string(double nb_seconds) const override;
    void set_flags_id(const std::string& acountry_id, const std::string& alang_id) override;

    // The same texts with explicit number settings (the ILocale methods use
    // the user's, default_format_settings()).
    std::string build_size_string(uint64_t asize, bool is_bit, const FormatSettings& settings) const;
    std::string build_speed_string(uint64_t asize, bool is_bit, const FormatSettings& settings) const;

    void add_instance(std::type_index aClass, std::shared_ptr<void> aInstance,
                      TInstanceStorageEvent notif) override;
    bool find_instance(std::type_index aClass, std::shared_ptr<void>& aInstance) override;
    bool remove_instance(std::type_index aClass) override;

    // First- and second-language speakers (thousands) of the built-in ISO 639
    // row with this locale's LCID; 0 when no row has it.
    int32_t Getlocutor_native() const;
    int32_t Getlocutor_second() const;

private:
    std::string name_for_queries() const;
    std::string build_units(uint64_t asize, bool is_bit, bool per_second, const FormatSettings& settings) const;

    ILocaleBackendPtr backend_;
    std::mutex storage_guard_;
    std::unique_ptr<TGPStorage> FStorage;  // created by the first add_instance, kept until destruction
    TGPStorage* storage(bool create);
    mutable std::shared_mutex sync_;
    int32_t Flcid = 0;
    std::string FPlatform_LangID;
    std::string Fiso639_1, Fiso639_2, Fiso3166;
    int32_t Foem_codepage = 0, Fwin_codepage = 0, Fmac_codepage = 0;
    int32_t Fsort_id = 0;
    std::string Flanguage_in_english, Fcountry_in_english, Fdisplay_in_english;
    std::string Flanguage_in_user_locale, Fcountry_in_user_locale, Fdisplay_in_user_locale;
    std::string Flanguage_localised, Fcountry_localised, Fdisplay_localised;
    TLocaleDataStrings Fdatas;
    std::string Fcountry_flag_id, Flang_flag_id;
    ELocaleFlags FFlags;
};

// The country code an LCID's primary language falls back to (index
// lcid & 0x3FF, 0..146); empty outside the table.
std::string lang_default_country(int32_t lcid);

}  // namespace orvid::base
