// src/base/locale.h
#pragma once
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "base/core_interfaces.h"
#include "base/unit_words.h"

namespace orvid::base {

// A set of enumeration values stored as bits (value n is bit 1 << n), the
// form in which callers pass and store these sets as plain numbers.
template <typename E, typename U>
class TLocaleEnumSet {
public:
    constexpr TLocaleEnumSet() = default;
    constexpr TLocaleEnumSet(std::initializer_list<E> values) {
        for (E v : values) include(v);
    }
    static constexpr TLocaleEnumSet from_raw(U raw) {
        TLocaleEnumSet s;
        s.bits_ = raw;
        return s;
    }
    constexpr bool has(E v) const { return (bits_ & bit(v)) != 0; }
    constexpr void include(E v) { bits_ = static_cast<U>(bits_ | bit(v)); }
    constexpr void exclude(E v) { bits_ = static_cast<U>(bits_ & ~bit(v)); }
    constexpr bool empty() const { return bits_ == 0; }
    constexpr U raw() const { return bits_; }
    friend constexpr bool operator==(TLocaleEnumSet a, TLocaleEnumSet b) { return a.bits_ == b.bits_; }

private:
    static constexpr U bit(E v) { return static_cast<U>(U(1) << static_cast<unsigned>(v)); }
    U bits_ = 0;
};

// State flags of a locale; flags are only ever added.
enum class ELocaleflag : uint8_t {
    lf_supported,
    lf_installed,
    lf_user_default,
    lf_system_default,
    lf_updated,
    lf_flag_available,
    lf_flag_loaded,
    lf_dialect_not_found,
};
using ELocaleFlags = TLocaleEnumSet<ELocaleflag, uint8_t>;

// The tests of IInternational::find, in the order they are tried.
enum class EIntlSearchCriteria : uint8_t {
    sc_lcid,
    sc_lang_code,
    sc_iso639_1,
    sc_iso639_2,
    sc_iso3166,
    sc_lang_eng,
    sc_lang_usr,
    sc_lang_loc,
    sc_country_eng,
    sc_country_usr,
    sc_country_loc,
    sc_strict,
    sc_youtube,
};
using EIntlSearchCriterias = TLocaleEnumSet<EIntlSearchCriteria, uint32_t>;

enum class EIntlSelectCriteria : uint8_t { select_all, select_distinct_lang };

// The texts a locale answers through ILocale::data_string.
enum class EInternationalData : uint8_t {
    intldata_lcid,
    intldata_lang_code,
    intldata_iso639_1,
    intldata_iso639_2,
    intldata_iso3166,
    intldata_lang_english,
    intldata_lang_userlocale,
    intldata_lang_localised,
    intldata_country_english,
    intldata_country_userlocale,
    intldata_country_localised,
    intldata_second_charcode, intldata_second, intldata_seconds,
    intldata_minute_charcode, intldata_minute, intldata_minutes,
    intldata_hour_charcode, intldata_hour, intldata_hours,
    intldata_day_charcode, intldata_day, intldata_days,
    intldata_month_charcode, intldata_month, intldata_months,
    intldata_year_charcode, intldata_year, intldata_years,
    intldata_monday_long, intldata_tuesday_long, intldata_wednesday_long, intldata_thursday_long,
    intldata_friday_long, intldata_saturday_long, intldata_sunday_long,
    intldata_monday_short, intldata_tuesday_short, intldata_wednesday_short, intldata_thursday_short,
    intldata_friday_short, intldata_saturday_short, intldata_sunday_short,
    intldata_january_long, intldata_february_long, intldata_march_long, intldata_april_long,
    intldata_may_long, intldata_june_long, intldata_july_long, intldata_august_long,
    intldata_september_long, intldata_october_long, intldata_november_long, intldata_december_long,
    intldata_january_short, intldata_february_short, intldata_march_short, intldata_april_short,
    intldata_may_short, intldata_june_short, intldata_july_short, intldata_august_short,
    intldata_september_short, intldata_october_short, intldata_november_short, intldata_december_short,
    intldata_bit_code, intldata_kilobit_code, intldata_megabit_code,
    intldata_gigabit_code, intldata_terabit_code, intldata_petabit_code,
    intldata_byte_code, intldata_kilobyte_code, intldata_megabyte_code,
    intldata_gigabyte_code, intldata_terabyte_code, intldata_petabyte_code,
    intldata_bit_per_second_code, intldata_kilobit_per_second_code, intldata_megabit_per_second_code,
    intldata_gigabit_per_second_code, intldata_terabit_per_second_code, intldata_petabit_per_second_code,
    intldata_byte_per_second_code, intldata_kilobyte_per_second_code, intldata_megabyte_per_second_code,
    intldata_gigabyte_per_second_code, intldata_terabyte_per_second_code, intldata_petabyte_per_second_code,
};
constexpr int kInternationalDataCount = 91;

// One locale of the catalogue: its codes, code pages, names (in English, in
// the user's display language and native), flag image ids, day and month
// names and the unit words of sizes, speeds and durations.
// Reads are safe from any thread once the catalogue has loaded the locale.
class ILocale {
public:
    virtual ~ILocale() = default;
    virtual std::string Getcountry_emoji() const = 0;
    virtual bool Getuser_default() const = 0;
    virtual bool Getsystem_default() const = 0;
    virtual bool Getinstalled() const = 0;
    virtual bool Getsupported() const = 0;
    // Monday is 0; any number is taken modulo 7 (negative ones too).
    virtual std::string Getday_name_long(int day_nb) const = 0;
    // January is 0, 12 is the thirteenth month; any number is taken modulo 13.
    virtual std::string Getmonth_name_long(int mon_nb) const = 0;
    virtual std::string Getday_name_short(int day_nb) const = 0;
    virtual std::string Getmonth_name_short(int mon_nb) const = 0;
    virtual int32_t Getwin_codepage() const = 0;
    virtual int32_t Getcodepage() const = 0;
    virtual std::string Getcountry_eng() const = 0;
    virtual std::string Getcountry_loc() const = 0;
    virtual std::string Getcountry_usr() const = 0;
    virtual std::string Getdisplay_eng() const = 0;
    virtual std::string Getdisplay_loc() const = 0;
    virtual std::string Getdisplay_usr() const = 0;
    virtual std::string Getiso3166_country_code() const = 0;
    virtual std::string Getiso639_1_lang_code() const = 0;
    virtual std::string Getiso639_2_lang_code() const = 0;
    virtual std::string Getlang_eng() const = 0;
    virtual std::string Getlang_loc() const = 0;
    virtual std::string Getlang_usr() const = 0;
    virtual std::string Getlanguage_code() const = 0;
    virtual std::string Getplatform_langid() const = 0;
    virtual int32_t Getmac_codepage() const = 0;
    virtual int32_t Getsort_id() const = 0;
    virtual int32_t Getwindows_lcid() const = 0;
    virtual std::string Getcountry_flag_id() const = 0;
    virtual std::string Getlang_flag_id() const = 0;
    virtual ELocaleFlags Getflags() const = 0;
    // One character, as UTF-8.
    virtual std::string Getduration_char(EDurationType dt) const = 0;
    virtual std::string Getduration_word(EDurationType dt, bool plural) const = 0;
    virtual bool Gethave_lcid() const = 0;
    virtual bool Getlang_only() const = 0;

    // Fills the locale from the locale back end; true once loaded. Without
    // forced, a loaded locale is left as it is.
    virtual bool load(bool forced) = 0;
    // Replaces the {keys} of fmt ("{lcode}", "{lcid}", ...) by the locale's values.
    virtual std::string locale_format(const std::string& fmt) const = 0;
    virtual bool lcid_match(int32_t alcid, bool exact) const = 0;
    virtual std::string data_string(EInternationalData data_type) const = 0;
    // The 23 lines of the locale's entry in the PHP table.
    virtual std::vector<std::string> BuildPhpTableItem(int indent) const = 0;
    virtual std::string build_size_string(uint64_t asize, bool is_bit) const = 0;
    virtual std::string build_speed_string(uint64_t asize, bool is_bit) const = 0;
    virtual std::string build_duration_string(double nb_seconds) const = 0;
    virtual void set_flags_id(const std::string& acountry_id, const std::string& alang_id) = 0;
};
using ILocalePtr = std::shared_ptr<ILocale>;

// The locale catalogue: every locale the locale back end reports, an
// undefined locale, and the user's and system's defaults. One per process,
// reached through get_international (international.h).
// The look-ups (find*, sorted_array, select_locales, AsArray) read without the
// lock: the catalogue is complete once get_international has returned.
class IInternational {
public:
    virtual ~IInternational() = default;
    virtual ILocalePtr Getuser_default() = 0;
    virtual ILocalePtr Getsystem_default() = 0;
    // The locale with exactly this LCID, else the undefined locale.
    virtual ILocalePtr Getlocales(int32_t lcid) = 0;
    virtual int Getcount() = 0;
    virtual std::vector<ILocalePtr> GetAsArray() = 0;
    virtual ILocalePtr Getsoftware_locale() = 0;
    virtual std::string BuildPhpTable() = 0;
    virtual void lock() = 0;
    virtual void unlock() = 0;
    virtual void load_static() = 0;
    virtual bool load_dynamic() = 0;
    virtual bool load(bool forced) = 0;
    virtual bool add_locale(const std::string& lang_code, int32_t LCID) = 0;
    virtual bool add_winlcid(int32_t LCID) = 0;
    virtual bool find_lcid(int32_t win_lcid, ILocalePtr& rec, bool exact) = 0;
    virtual bool find_lang(const std::string& lang_code, ILocalePtr& rec) = 0;
    virtual bool find(const std::string& something, ILocalePtr& rec, EIntlSearchCriterias criteria) = 0;
    virtual std::vector<ILocalePtr> sorted_array(int32_t lcid_max, bool include_undefined) = 0;
    virtual std::vector<ILocalePtr> select_locales(EIntlSelectCriteria criteria, bool include_default) = 0;
    virtual bool software_is_localised(ILocalePtr& aLocale) = 0;
};
using IInternationalPtr = std::shared_ptr<IInternational>;

}  // namespace orvid::base
