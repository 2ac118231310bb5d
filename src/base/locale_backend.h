// src/base/locale_backend.h
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace orvid::base {

// The locale texts a back end answers for a locale name ("fr-FR").
enum class ELocaleInfo : uint8_t {
    oem_codepage,       // decimal text
    ansi_codepage,      // decimal text
    mac_codepage,       // decimal text
    eng_language,
    eng_country,
    eng_display,
    native_language,
    native_country,
    native_display,
    user_language,      // in the user's display language
    user_country,
    user_display,
    iso639_1,
    iso639_2,
    iso3166,
};

// Where the locale catalogue gets the system's locales from. Names are
// BCP 47 tags with "-" ("fr-FR", "zh-Hant-TW"); LCIDs are Windows locale ids,
// the key of the per-locale tables. A query the back end cannot answer gives
// the empty text (and 0 for numbers). Implementations are thread-safe.
class ILocaleBackend {
public:
    virtual ~ILocaleBackend() = default;
    virtual std::string locale_info(const std::string& name, ELocaleInfo info) = 0;
    // The name of an LCID; empty when unknown.
    virtual std::string lcid_to_name(int32_t lcid) = 0;
    // The LCID of a name; 0x1000 (no LCID of its own) when it has none.
    virtual int32_t name_to_lcid(const std::string& name) = 0;
    virtual bool is_supported(int32_t lcid) = 0;
    // Implies is_supported.
    virtual bool is_installed(int32_t lcid) = 0;
    // 0 when there is none.
    virtual int32_t user_default_lcid() = 0;
    virtual int32_t system_default_lcid() = 0;
    // Calls cb with every locale the system knows, by name and LCID; false
    // when the enumeration is not available.
    virtual bool enum_locales(const std::function<void(const std::string& name, int32_t lcid)>& cb) = 0;
    // Calls cb with every supported LCID; false when not available.
    virtual bool enum_lcids(const std::function<void(int32_t lcid)>& cb) = 0;
    // Monday is 0 .. Sunday 6; empty outside.
    virtual std::string day_name(const std::string& name, int day, bool abbreviated) = 0;
    // January is 0 .. December 11, 12 the thirteenth month (empty for the
    // calendars without one); empty outside.
    virtual std::string month_name(const std::string& name, int month, bool abbreviated) = 0;
};
using ILocaleBackendPtr = std::shared_ptr<ILocaleBackend>;

// Where the ICU back end reads the user's and the system's locale from.
struct TLocaleEnvironment {
    std::string lc_all;       // LC_ALL
    std::string lc_messages;  // LC_MESSAGES
    std::string lang;         // LANG
    std::string system_locale_file = "/etc/default/locale";

    // The variables of the running process.
    static TLocaleEnvironment from_process();
};

// A POSIX locale value ("fr_FR.UTF-8", "de_DE@euro") as a tag ("fr-FR");
// empty for "C", "POSIX" and the empty text.
std::string posix_locale_to_tag(const std::string& value);

// The back end over ICU's CLDR data. The user default is the first non-empty
// of LC_ALL, LC_MESSAGES and LANG; the system default comes from the
// system locale file (LC_ALL, LC_MESSAGES or LANG there), else en-US. Names in
// the user's language use the user default's language (English without one).
// Code pages come from the built-in ISO 639 table by language.
ILocaleBackendPtr new_icu_locale_backend(const TLocaleEnvironment& env = TLocaleEnvironment::from_process());

}  // namespace orvid::base
