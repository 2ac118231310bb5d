// src/base/locale_backend_icu.cpp
#include <unicode/udat.h>
#include <unicode/uloc.h>
#include <unicode/unistr.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <vector>

#include "base/iso639.h"
#include "base/locale_backend.h"

namespace orvid::base {

namespace {

// getenv answers null for an unset variable, and a std::string must not be built from null. An
// unset and an empty variable thus look the same to the callers, which skip both.
std::string env_or_empty(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

// Works by length and needs no terminating zero, so a buffer that ICU filled to its last unit can
// be passed as it is. A zero or negative length gives the empty text.
std::string to_utf8(const UChar* s, int32_t len) {
    std::string out;
    if (len > 0) icu::UnicodeString(s, len).toUTF8String(out);
    return out;
}

// ICU's locale id ("fr_FR") of a tag ("fr-FR").
std::string icu_id(const std::string& tag) {
    char buf[ULOC_FULLNAME_CAPACITY];
    UErrorCode st = U_ZERO_ERROR;
    int32_t parsed = 0;
    int32_t n = uloc_forLanguageTag(tag.c_str(), buf, sizeof buf, &parsed, &st);
    // Callers take the empty text as "not a locale ICU can work with". A result that fills the
    // whole buffer is refused too, because ICU then had no room for the terminator.
    if (U_FAILURE(st) || n <= 0 || n >= static_cast<int32_t>(sizeof buf)) return {};
    return std::string(buf, n);
}

// The reverse of icu_id. The false turns off ICU's strict mode, so a part that has no BCP 47 form
// is left out instead of failing the whole conversion.
std::string icu_tag(const char* id) {
    char buf[ULOC_FULLNAME_CAPACITY];
    UErrorCode st = U_ZERO_ERROR;
    int32_t n = uloc_toLanguageTag(id, buf, sizeof buf, false, &st);
    if (U_FAILURE(st) || n <= 0 || n >= static_cast<int32_t>(sizeof buf)) return {};
    return std::string(buf, n);
}

using DisplayFn = int32_t (*)(const char*, const char*, UChar*, int32_t, UErrorCode*);

// Runs one of ICU's display name functions for the locale id, with the answer in the language of
// in_id. A name of exactly 256 units is kept, since to_utf8 goes by length; a longer one makes ICU
// report an overflow and gives the empty text.
std::string display(DisplayFn fn, const std::string& id, const std::string& in_id) {
    UChar buf[256];
    UErrorCode st = U_ZERO_ERROR;
    int32_t n = fn(id.c_str(), in_id.c_str(), buf, 256, &st);
    if (U_FAILURE(st) || n > 256) return {};
    return to_utf8(buf, n);
}

// Declared ahead because lcid_of_id compares locales by their platform names.
std::string platform_name(const std::string& id);

// The LCID of an ICU locale id, or 0 when it has none of its own. ICU answers
// the language's LCID for regions it has no LCID for ("fr_YT" gives fr-FR's),
// so a locale with a region or script keeps an LCID only when the LCID leads
// back to it; a bare language keeps its primary language id.
int32_t lcid_of_id(const std::string& id) {
    uint32_t lcid = uloc_getLCID(id.c_str());
    if (lcid == 0) return 0;
    char lang[ULOC_LANG_CAPACITY];
    UErrorCode st = U_ZERO_ERROR;
    int32_t n = uloc_getLanguage(id.c_str(), lang, sizeof lang, &st);
    // The id equals its own language part, so it is a bare language. The mask keeps the low 10
    // bits, the primary language id: 0x040C would become 0x0C.
    if (U_SUCCESS(st) && n > 0 && id == std::string(lang, n)) return static_cast<int32_t>(lcid & 0x3FF);
    char back[ULOC_FULLNAME_CAPACITY];
    st = U_ZERO_ERROR;
    // The round trip: ask ICU which locale owns this LCID. For "fr_YT" the answer is the locale of
    // fr-FR, which fails the comparison below, and the result is 0.
    n = uloc_getLocaleForLCID(lcid, back, sizeof back, &st);
    if (U_FAILURE(st) || n <= 0 || n >= static_cast<int32_t>(sizeof back)) return 0;
    char canon[ULOC_FULLNAME_CAPACITY];
    st = U_ZERO_ERROR;
    n = uloc_canonicalize(back, canon, sizeof canon, &st);
    if (U_FAILURE(st) || n <= 0 || n >= static_cast<int32_t>(sizeof canon)) return 0;
    std::string c(canon, n);
    // Equal platform names count as the same locale, so an id with and one without its implied
    // script ("zh_Hans_CN", "zh_CN") both keep the LCID.
    return id == c || platform_name(id) == platform_name(c) ? static_cast<int32_t>(lcid) : 0;
}

// The platform's name of an ICU locale id: the BCP 47 tag, without a script
// that the language and region imply ("zh_Hans_CN" is "zh-CN", while
// "sr_Latn_RS" keeps its script).
std::string platform_name(const std::string& id) {
    char script[ULOC_SCRIPT_CAPACITY], country[ULOC_COUNTRY_CAPACITY], lang[ULOC_LANG_CAPACITY];
    UErrorCode st = U_ZERO_ERROR;
    // The three calls share one status. ICU functions do nothing when the status already holds a
    // failure, so the single check below covers them all.
    int32_t ns = uloc_getScript(id.c_str(), script, sizeof script, &st);
    int32_t nc = uloc_getCountry(id.c_str(), country, sizeof country, &st);
    int32_t nl = uloc_getLanguage(id.c_str(), lang, sizeof lang, &st);
    std::string tag = icu_tag(id.c_str());
    // Without a script there is nothing to drop, and without a region the script cannot be implied
    // by language and region, so the tag stays whole.
    if (U_FAILURE(st) || ns <= 0 || nc <= 0 || nl <= 0) return tag;
    // Asks ICU which script it would assume if none were given. "zh_Hans_CN" is reduced to
    // "zh_CN", whose likely form has Hans again, so "-Hans" goes. "sr_Latn_RS" is reduced to
    // "sr_RS", whose likely script is Cyrl, so the tag keeps "-Latn".
    std::string plain = std::string(lang, nl) + "_" + std::string(country, nc);
    char likely[ULOC_FULLNAME_CAPACITY];
    int32_t n = uloc_addLikelySubtags(plain.c_str(), likely, sizeof likely, &st);
    if (U_FAILURE(st) || n <= 0 || n >= static_cast<int32_t>(sizeof likely)) return tag;
    char likely_script[ULOC_SCRIPT_CAPACITY];
    int32_t nls = uloc_getScript(likely, likely_script, sizeof likely_script, &st);
    if (U_FAILURE(st) || std::string(likely_script, nls) != std::string(script, ns)) return tag;
    // Keep any variant or extension: only the script goes.
    std::string without = tag;
    // Searched with its leading hyphen, and 1 + ns characters are erased, so that no double hyphen
    // is left behind: "zh-Hans-CN" becomes "zh-CN".
    auto pos = without.find("-" + std::string(script, ns));
    if (pos != std::string::npos) without.erase(pos, 1 + ns);
    return without;
}

int32_t display_name(const char* loc, const char* in, UChar* out, int32_t cap, UErrorCode* st) {
    return uloc_getDisplayName(loc, in, out, cap, st);
}

// The first row of the built-in table for a language code.
const tiso639_codes* table_row(const std::string& iso639_1) {
    for (const auto& row : iso639_conversion_table())
        if (row.iso639_1 == iso639_1) return &row;
    // No row for the language; locale_info turns this into the empty text.
    return nullptr;
}

// Reads KEY=value lines and gives the raw POSIX value, which posix_locale_to_tag still has to
// convert. A file that cannot be opened gives the empty text, and the constructor then falls back
// to en-US.
std::string read_system_locale(const std::string& path) {
    std::ifstream in(path);
    if (!in) return {};
    std::string line, lc_all, lc_messages, lang;
    while (std::getline(in, line)) {
        line = locale_trim(line);
        auto eq = line.find('=');
        if (line.empty() || line[0] == '#' || eq == std::string::npos) continue;
        std::string key = line.substr(0, eq);
        std::string value = locale_trim(line.substr(eq + 1));
        // One pair of matching quotes is removed. The size test keeps a value that is a single
        // quote character from being taken as both ends of a pair.
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
            value = value.substr(1, value.size() - 2);
        // A later line for the same key replaces the earlier one, even with an empty value.
        if (key == "LC_ALL") lc_all = value;
        else if (key == "LC_MESSAGES") lc_messages = value;
        else if (key == "LANG") lang = value;
    }
    // The precedence is applied after the whole file is read, so the order of the lines in it does
    // not matter.
    for (const auto* v : {&lc_all, &lc_messages, &lang})
        if (!v->empty()) return *v;
    return {};
}

// The constructor takes ICU's list of locales, derives a tag and an LCID for each, and settles the
// user and system defaults. The queries then go from a tag through icu_id, or from an LCID through
// lcid_id, to an ICU id and ask ICU about that. The members are written in the constructor and
// only read afterwards, so the methods need no lock; keep that when adding a cache.
class TIcuLocaleBackend final : public ILocaleBackend {
public:
    explicit TIcuLocaleBackend(const TLocaleEnvironment& env) {
        int32_t n = uloc_countAvailable();
        for (int32_t i = 0; i < n; ++i) available_.insert(uloc_getAvailable(i));
        // Must run before the defaults are chosen below, which are checked against listed_lcids_.
        // A locale without an LCID of its own is still listed by name, with 0x1000, but stays out
        // of listed_lcids_.
        for (const auto& id : available_) {
            std::string tag = platform_name(id);
            int32_t lcid = lcid_of_id(id);
            if (lcid != 0) listed_lcids_.insert(lcid);
            if (!tag.empty()) listed_.emplace_back(tag, lcid == 0 ? 0x1000 : lcid);
        }
        for (const auto* v : {&env.lc_all, &env.lc_messages, &env.lang}) {
            if (!v->empty()) {
                user_tag_ = posix_locale_to_tag(*v);
                // The first non-empty variable decides, even when it names no language: with
                // LC_ALL=C and LANG=fr_FR the tag is empty, so there is no user default and names
                // are shown in English.
                break;
            }
        }
        system_tag_ = posix_locale_to_tag(read_system_locale(env.system_locale_file));
        // A default must be a locale the enumeration lists, or the catalogue
        // could not name it.
        user_lcid_ = known_lcid(user_tag_);
        // 0 is never put into listed_lcids_, so an unknown user locale ends up as 0, the
        // interface's "none".
        if (!listed_lcids_.count(user_lcid_)) user_lcid_ = 0;
        system_lcid_ = known_lcid(system_tag_);
        // Unlike the user default, the system default is never 0: it falls back to 0x0409, en-US.
        if (!listed_lcids_.count(system_lcid_)) system_lcid_ = 0x0409;
        // Taken from the tag and not from user_lcid_, so a user locale without an LCID, such as
        // fr-YT, still gets its names in its own language.
        display_id_ = user_tag_.empty() ? std::string("en") : icu_id(user_tag_);
        if (display_id_.empty()) display_id_ = "en";
    }

    std::string locale_info(const std::string& name, ELocaleInfo info) override {
        std::string id = icu_id(name);
        if (id.empty()) return {};
        switch (info) {
            case ELocaleInfo::oem_codepage:
            case ELocaleInfo::ansi_codepage:
            case ELocaleInfo::mac_codepage: {
                char lang[ULOC_LANG_CAPACITY];
                UErrorCode st = U_ZERO_ERROR;
                uloc_getLanguage(id.c_str(), lang, sizeof lang, &st);
                // Looked up by language alone, so "fr-FR" and "fr-CA" give the same code pages.
                const tiso639_codes* row = U_SUCCESS(st) ? table_row(lang) : nullptr;
                if (!row) return {};
                int32_t cp = info == ELocaleInfo::oem_codepage    ? row->oem_cp
                             : info == ELocaleInfo::ansi_codepage ? row->win_cp
                                                                  : row->mac_cp;
                return std::to_string(cp);
            }
            case ELocaleInfo::eng_language: return display(uloc_getDisplayLanguage, id, "en");
            case ELocaleInfo::eng_country: return display(uloc_getDisplayCountry, id, "en");
            case ELocaleInfo::eng_display: return display(display_name, id, "en");
            case ELocaleInfo::native_language: return display(uloc_getDisplayLanguage, id, id);
            case ELocaleInfo::native_country: return display(uloc_getDisplayCountry, id, id);
            case ELocaleInfo::native_display: return display(display_name, id, id);
            case ELocaleInfo::user_language: return display(uloc_getDisplayLanguage, id, display_id_);
            case ELocaleInfo::user_country: return display(uloc_getDisplayCountry, id, display_id_);
            case ELocaleInfo::user_display: return display(display_name, id, display_id_);
            case ELocaleInfo::iso639_1: {
                char buf[ULOC_LANG_CAPACITY];
                UErrorCode st = U_ZERO_ERROR;
                int32_t n = uloc_getLanguage(id.c_str(), buf, sizeof buf, &st);
                // The length is checked against the capacity before the string is built, because a
                // result that fills the buffer is not terminated.
                return U_SUCCESS(st) && n > 0 && n < ULOC_LANG_CAPACITY ? std::string(buf, n) : std::string();
            }
            case ELocaleInfo::iso639_2: return uloc_getISO3Language(id.c_str());
            case ELocaleInfo::iso3166: {
                char buf[ULOC_COUNTRY_CAPACITY];
                UErrorCode st = U_ZERO_ERROR;
                int32_t n = uloc_getCountry(id.c_str(), buf, sizeof buf, &st);
                // A bare language such as "fr" has no region: n is 0 and the answer is the empty
                // text.
                return U_SUCCESS(st) && n > 0 && n < ULOC_COUNTRY_CAPACITY ? std::string(buf, n) : std::string();
            }
        }
        return {};
    }

    std::string lcid_to_name(int32_t lcid) override {
        std::string id = lcid_id(lcid);
        return id.empty() ? std::string() : platform_name(id);
    }

    // The id is put into ICU's listed form before its LCID is taken, so "zh-CN" is looked up as
    // "zh_Hans_CN". The internal 0 for "no LCID" becomes 0x1000 here, the value the interface
    // promises; known_lcid keeps the 0.
    int32_t name_to_lcid(const std::string& name) override {
        std::string id = icu_id(name);
        int32_t lcid = id.empty() ? 0 : lcid_of_id(canonical(id));
        return lcid == 0 ? 0x1000 : lcid;
    }

    // Wider than is_installed: it is enough that ICU can name a locale for the LCID, listed or
    // not.
    bool is_supported(int32_t lcid) override { return !lcid_id(lcid).empty(); }

    // Installed: ICU has locale data of its own for the LCID.
    bool is_installed(int32_t lcid) override { return listed_lcids_.count(lcid) != 0; }

    int32_t user_default_lcid() override { return user_lcid_; }
    int32_t system_default_lcid() override { return system_lcid_; }

    // Several locales can arrive with the same LCID 0x1000, so a caller must tell those apart by
    // name.
    bool enum_locales(const std::function<void(const std::string&, int32_t)>& cb) override {
        for (const auto& [tag, lcid] : listed_) cb(tag, lcid);
        return true;
    }

    // Each LCID comes once and in ascending order, as the set holds them. Locales that
    // enum_locales reports with 0x1000 are not among them.
    bool enum_lcids(const std::function<void(int32_t)>& cb) override {
        for (int32_t lcid : listed_lcids_) cb(lcid);
        return true;
    }

    std::string day_name(const std::string& name, int day, bool abbreviated) override {
        if (day < 0 || day > 6) return {};
        // ICU numbers the week days from Sunday (1) to Saturday (7).
        return symbol(name, abbreviated ? UDAT_STANDALONE_SHORT_WEEKDAYS : UDAT_STANDALONE_WEEKDAYS,
                      (day + 1) % 7 + 1);
    }

    std::string month_name(const std::string& name, int month, bool abbreviated) override {
        // 12 is let through for calendars with a thirteenth month; for the others symbol finds the
        // index beyond the count and gives the empty text.
        if (month < 0 || month > 12) return {};
        // The standalone forms are the names as written on their own, which in some languages
        // differ from those used inside a date.
        return symbol(name, abbreviated ? UDAT_STANDALONE_SHORT_MONTHS : UDAT_STANDALONE_MONTHS, month);
    }

private:
    static std::string lcid_id(int32_t lcid) {
        // Tested before the cast below, which would turn a negative number into a large unsigned
        // one.
        if (lcid <= 0) return {};
        char buf[ULOC_FULLNAME_CAPACITY];
        UErrorCode st = U_ZERO_ERROR;
        int32_t n = uloc_getLocaleForLCID(static_cast<uint32_t>(lcid), buf, sizeof buf, &st);
        if (U_FAILURE(st) || n <= 0 || n >= static_cast<int32_t>(sizeof buf)) return {};
        return std::string(buf, n);
    }

    // The same steps as name_to_lcid, but with 0 for "none", which the constructor's check against
    // listed_lcids_ relies on.
    static int32_t known_lcid(const std::string& tag) {
        if (tag.empty()) return 0;
        std::string id = icu_id(tag);
        return id.empty() ? 0 : lcid_of_id(canonical(id));
    }

    // The id with the likely script added when ICU lists it that way
    // ("zh_CN" is listed as "zh_Hans_CN").
    static std::string canonical(const std::string& id) {
        // Without an LCID there is no listed form to look up, so the id is kept.
        if (uloc_getLCID(id.c_str()) == 0) return id;
        char back[ULOC_FULLNAME_CAPACITY];
        UErrorCode st = U_ZERO_ERROR;
        int32_t n = uloc_getLocaleForLCID(uloc_getLCID(id.c_str()), back, sizeof back, &st);
        if (U_FAILURE(st) || n <= 0 || n >= static_cast<int32_t>(sizeof back)) return id;
        std::string b(back, n);
        // Same locale once the implied script is dropped on both sides.
        return platform_name(b) == platform_name(id) ? b : id;
    }

    static std::string symbol(const std::string& name, UDateFormatSymbolType type, int32_t index) {
        std::string id = icu_id(name);
        if (id.empty()) return {};
        UErrorCode st = U_ZERO_ERROR;
        // The format is opened just to reach the locale's symbols, so the styles and the default
        // time zone have no effect on the result. The locale also picks the calendar whose months
        // are counted and named. Each call opens its own format, so threads share none.
        UDateFormat* fmt = udat_open(UDAT_DEFAULT, UDAT_DEFAULT, id.c_str(), nullptr, 0, nullptr, 0, &st);
        if (U_FAILURE(st) || !fmt) return {};
        std::string out;
        // Guards the index against the calendar's real count: month 12 of a calendar with 12
        // months leaves out empty.
        if (index < udat_countSymbols(fmt, type)) {
            UChar buf[128];
            int32_t n = udat_getSymbols(fmt, type, index, buf, 128, &st);
            if (U_SUCCESS(st) && n <= 128) out = to_utf8(buf, n);
        }
        // The format is owned here and must be closed, so do not add a return between the
        // successful open and this call.
        udat_close(fmt);
        return out;
    }

    // ICU ids, sorted by the set; this order fixes the order of listed_.
    std::set<std::string> available_;
    // The LCIDs that count as installed and that a default may have; without 0.
    std::set<int32_t> listed_lcids_;
    std::vector<std::pair<std::string, int32_t>> listed_;  // enumeration order
    std::string user_tag_, system_tag_, display_id_;
    int32_t user_lcid_ = 0;
    int32_t system_lcid_ = 0;
};

}  // namespace

// Only the three variables are taken from the process; system_locale_file keeps its default path.
TLocaleEnvironment TLocaleEnvironment::from_process() {
    TLocaleEnvironment env;
    env.lc_all = env_or_empty("LC_ALL");
    env.lc_messages = env_or_empty("LC_MESSAGES");
    env.lang = env_or_empty("LANG");
    return env;
}

std::string posix_locale_to_tag(const std::string& value) {
    std::string v = locale_trim(value);
    // Cuts at whichever of the two marks comes first, dropping the encoding and the modifier. It
    // has to come before the test for "C", so that "C.UTF-8" is recognised as well.
    auto cut = v.find_first_of(".@");
    if (cut != std::string::npos) v.resize(cut);
    if (v.empty() || v == "C" || v == "POSIX") return {};
    for (char& c : v)
        if (c == '_') c = '-';
    return v;
}

// The environment is read once, during construction; a later change to it takes a new back end to
// be seen.
ILocaleBackendPtr new_icu_locale_backend(const TLocaleEnvironment& env) {
    return std::make_shared<TIcuLocaleBackend>(env);
}

}  // namespace orvid::base
