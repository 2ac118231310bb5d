// src/base/locale_backend_icu.cpp
#include <unicode/udat.h>
#include <unicode/uloc.h>
#include <unicode/unistr.h>

#include <cstdlib>
#include <fstream>
#include <set>

#include "base/iso639.h"
#include "base/locale_backend.h"

namespace orvid::base {

namespace {

std::string env_or_empty(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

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
    if (U_FAILURE(st) || n <= 0 || n >= static_cast<int32_t>(sizeof buf)) return {};
    return std::string(buf, n);
}

std::string icu_tag(const char* id) {
    char buf[ULOC_FULLNAME_CAPACITY];
    UErrorCode st = U_ZERO_ERROR;
    int32_t n = uloc_toLanguageTag(id, buf, sizeof buf, false, &st);
    if (U_FAILURE(st) || n <= 0 || n >= static_cast<int32_t>(sizeof buf)) return {};
    return std::string(buf, n);
}

using DisplayFn = int32_t (*)(const char*, const char*, UChar*, int32_t, UErrorCode*);

std::string display(DisplayFn fn, const std::string& id, const std::string& in_id) {
    UChar buf[256];
    UErrorCode st = U_ZERO_ERROR;
    int32_t n = fn(id.c_str(), in_id.c_str(), buf, 256, &st);
    if (U_FAILURE(st) || n > 256) return {};
    return to_utf8(buf, n);
}

int32_t display_name(const char* loc, const char* in, UChar* out, int32_t cap, UErrorCode* st) {
    return uloc_getDisplayName(loc, in, out, cap, st);
}

// The first row of the built-in table for a language code.
const tiso639_codes* table_row(const std::string& iso639_1) {
    for (const auto& row : iso639_conversion_table())
        if (row.iso639_1 == iso639_1) return &row;
    return nullptr;
}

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
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
            value = value.substr(1, value.size() - 2);
        if (key == "LC_ALL") lc_all = value;
        else if (key == "LC_MESSAGES") lc_messages = value;
        else if (key == "LANG") lang = value;
    }
    for (const auto* v : {&lc_all, &lc_messages, &lang})
        if (!v->empty()) return *v;
    return {};
}

class TIcuLocaleBackend final : public ILocaleBackend {
public:
    explicit TIcuLocaleBackend(const TLocaleEnvironment& env) {
        int32_t n = uloc_countAvailable();
        for (int32_t i = 0; i < n; ++i) available_.insert(uloc_getAvailable(i));
        for (const auto* v : {&env.lc_all, &env.lc_messages, &env.lang}) {
            if (!v->empty()) {
                user_tag_ = posix_locale_to_tag(*v);
                break;
            }
        }
        system_tag_ = posix_locale_to_tag(read_system_locale(env.system_locale_file));
        user_lcid_ = known_lcid(user_tag_);
        system_lcid_ = known_lcid(system_tag_);
        if (system_lcid_ == 0) system_lcid_ = 0x0409;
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
                return U_SUCCESS(st) && n > 0 && n < ULOC_LANG_CAPACITY ? std::string(buf, n) : std::string();
            }
            case ELocaleInfo::iso639_2: return uloc_getISO3Language(id.c_str());
            case ELocaleInfo::iso3166: {
                char buf[ULOC_COUNTRY_CAPACITY];
                UErrorCode st = U_ZERO_ERROR;
                int32_t n = uloc_getCountry(id.c_str(), buf, sizeof buf, &st);
                return U_SUCCESS(st) && n > 0 && n < ULOC_COUNTRY_CAPACITY ? std::string(buf, n) : std::string();
            }
        }
        return {};
    }

    std::string lcid_to_name(int32_t lcid) override {
        std::string id = lcid_id(lcid);
        return id.empty() ? std::string() : icu_tag(id.c_str());
    }

    int32_t name_to_lcid(const std::string& name) override {
        std::string id = icu_id(name);
        uint32_t lcid = id.empty() ? 0 : uloc_getLCID(id.c_str());
        return lcid == 0 ? 0x1000 : static_cast<int32_t>(lcid);
    }

    bool is_supported(int32_t lcid) override { return !lcid_id(lcid).empty(); }

    bool is_installed(int32_t lcid) override {
        std::string id = lcid_id(lcid);
        return !id.empty() && available_.count(id) != 0;
    }

    int32_t user_default_lcid() override { return user_lcid_; }
    int32_t system_default_lcid() override { return system_lcid_; }

    bool enum_locales(const std::function<void(const std::string&, int32_t)>& cb) override {
        for (const auto& id : available_) {
            std::string tag = icu_tag(id.c_str());
            if (tag.empty()) continue;
            uint32_t lcid = uloc_getLCID(id.c_str());
            cb(tag, lcid == 0 ? 0x1000 : static_cast<int32_t>(lcid));
        }
        return true;
    }

    bool enum_lcids(const std::function<void(int32_t)>& cb) override {
        for (const auto& id : available_) {
            uint32_t lcid = uloc_getLCID(id.c_str());
            if (lcid != 0) cb(static_cast<int32_t>(lcid));
        }
        return true;
    }

    std::string day_name(const std::string& name, int day, bool abbreviated) override {
        if (day < 0 || day > 6) return {};
        // ICU numbers the week days from Sunday (1) to Saturday (7).
        return symbol(name, abbreviated ? UDAT_STANDALONE_SHORT_WEEKDAYS : UDAT_STANDALONE_WEEKDAYS,
                      (day + 1) % 7 + 1);
    }

    std::string month_name(const std::string& name, int month, bool abbreviated) override {
        if (month < 0 || month > 12) return {};
        return symbol(name, abbreviated ? UDAT_STANDALONE_SHORT_MONTHS : UDAT_STANDALONE_MONTHS, month);
    }

private:
    static std::string lcid_id(int32_t lcid) {
        if (lcid <= 0) return {};
        char buf[ULOC_FULLNAME_CAPACITY];
        UErrorCode st = U_ZERO_ERROR;
        int32_t n = uloc_getLocaleForLCID(static_cast<uint32_t>(lcid), buf, sizeof buf, &st);
        if (U_FAILURE(st) || n <= 0 || n >= static_cast<int32_t>(sizeof buf)) return {};
        return std::string(buf, n);
    }

    static int32_t known_lcid(const std::string& tag) {
        if (tag.empty()) return 0;
        std::string id = icu_id(tag);
        return id.empty() ? 0 : static_cast<int32_t>(uloc_getLCID(id.c_str()));
    }

    static std::string symbol(const std::string& name, UDateFormatSymbolType type, int32_t index) {
        std::string id = icu_id(name);
        if (id.empty()) return {};
        UErrorCode st = U_ZERO_ERROR;
        UDateFormat* fmt = udat_open(UDAT_DEFAULT, UDAT_DEFAULT, id.c_str(), nullptr, 0, nullptr, 0, &st);
        if (U_FAILURE(st) || !fmt) return {};
        std::string out;
        if (index < udat_countSymbols(fmt, type)) {
            UChar buf[128];
            int32_t n = udat_getSymbols(fmt, type, index, buf, 128, &st);
            if (U_SUCCESS(st) && n <= 128) out = to_utf8(buf, n);
        }
        udat_close(fmt);
        return out;
    }

    std::set<std::string> available_;
    std::string user_tag_, system_tag_, display_id_;
    int32_t user_lcid_ = 0;
    int32_t system_lcid_ = 0;
};

}  // namespace

TLocaleEnvironment TLocaleEnvironment::from_process() {
    TLocaleEnvironment env;
    env.lc_all = env_or_empty("LC_ALL");
    env.lc_messages = env_or_empty("LC_MESSAGES");
    env.lang = env_or_empty("LANG");
    return env;
}

std::string posix_locale_to_tag(const std::string& value) {
    std::string v = locale_trim(value);
    auto cut = v.find_first_of(".@");
    if (cut != std::string::npos) v.resize(cut);
    if (v.empty() || v == "C" || v == "POSIX") return {};
    for (char& c : v)
        if (c == '_') c = '-';
    return v;
}

ILocaleBackendPtr new_icu_locale_backend(const TLocaleEnvironment& env) {
    return std::make_shared<TIcuLocaleBackend>(env);
}

}  // namespace orvid::base
