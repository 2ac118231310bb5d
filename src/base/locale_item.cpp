// src/base/locale_item.cpp
#include "base/locale_item.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <mutex>

#include "base/iso639.h"
#include "base/key_replace.h"
#include "base/locale_unit_words.h"
#include "base/utf16.h"

namespace orvid::base {

namespace {

// Keeps one locale's names, codes, code pages, sort order and flags, and turns sizes, speeds and
// durations into text with that locale's unit words. An item starts with just a name, an LCID and
// the invariant English words; load asks the back end for the rest, fills gaps from the tables
// here and sets lf_updated. Readers take sync_ shared while load and set_flags_id take it
// exclusively, and since that lock is not recursive, code holding it reads the fields directly
// instead of calling the getters. Day and month names are not stored: they are asked of the back
// end on each call. Attached objects live in a separate storage with its own mutex.
const char* const kLangDefaultCountry[147] = {
    "UN", "SA", "BG", "ES", "TW", "CZ", "DK", "DE", "GR", "US", "ES", "FI",
    "FR", "IL", "HU", "IS", "IT", "JP", "KR", "NL", "NO", "PL", "BR", "CH",
    "RO", "RU", "HR", "SK", "AL", "SE", "TH", "TR", "PK", "ID", "UA", "BY",
    "SI", "EE", "LV", "LT", "TJ", "IR", "VN", "AM", "AZ", "ES", "DE", "MK",
    "ZA", "ZA", "ZA", "ZA", "ZA", "ZA", "ZA", "GE", "FO", "IN", "MT", "NO",
    "GB", "RU", "MY", "KZ", "KG", "KE", "TM", "UZ", "RU", "IN", "IN", "IN",
    "IN", "IN", "IN", "IN", "IN", "IN", "IN", "IN", "MN", "CN", "GB", "KH",
    "LA", "MM", "ES", "IN", "IN", "IN", "SY", "LK", "US", "CA", "ET", "MA",
    "IN", "NP", "NL", "AF", "PH", "MV", "NG", "NG", "NG", "NG", "NG", "BO",
    "ZA", "RU", "LU", "GL", "NG", "NG", "ET", "ER", "PY", "US", "VA", "SO",
    "CN", "AN", "CL", "UN", "US", "UN", "FR", "UN", "ZH", "NZ", "FR", "FR",
    "CH", "RU", "UN", "RW", "SN", "UN", "UN", "UN", "UN", "UN", "UN", "UN",
    "UN", "GB", "IQ",
};

// Pairs an LCID whose 0x400 bit has been cleared with the flag id of a language that should not
// simply take its country's flag. The keys must be written in that masked form, or the comparison
// in load will not find them.
struct LangFlag {
    int32_t key;
    const char* id;
};
const LangFlag kLangFlags[] = {
    {0x2D, "basque"},        {0x2E, "sorbian"},     {0x30, "lesotho"},         {0x45, "bd"},
    {0x46, "punjab"},        {0x47, "gujarat"},     {0x48, "odisha"},          {0x49, "tamil_nadu"},
    {0x4A, "andhra_pradesh"}, {0x4B, "karnataka"},  {0x4C, "kerala"},          {0x4D, "assam"},
    {0x4E, "maharashtra"},   {0x4F, "himachal_pradesh"}, {0x5D, "nunavut"},   {0x7A, "mapuche"},
    {0x7C, "mohawk"},        {0x7E, "breton"},      {0x81, "maori"},           {0x82, "occitan"},
    {0x83, "corse"},         {0x84, "alsacien"},
};

// Accepts the text only if all of it is one number that fits: "1252" gives 1252, while an empty
// string, trailing characters or an overflow give 0. Zero therefore doubles as "no code page
// known".
int32_t parse_codepage(const std::string& s) {
    int32_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    return ec == std::errc() && p == s.data() + s.size() ? v : 0;
}

// Changes only A to Z, so the result does not depend on the C locale and the bytes of multi-byte
// UTF-8 characters pass through untouched.
std::string ascii_lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

std::string letter(char16_t c) { return utf16_to_utf8(std::u16string_view(&c, 1)); }

// A single-quoted PHP string literal: backslashes and quotes escaped.
std::string php_quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        // Inside single quotes PHP treats just these two characters specially, so a\b'c becomes
        // 'a\\b\'c'. Without the backslash a quote in a country name would end the literal early.
        if (c == '\\' || c == '\'') out += '\\';
        out += c;
    }
    out += '\'';
    return out;
}

// Brings any n into 0..m-1 for a positive m. The second step is needed because % keeps the sign of
// n: for -1 and 7 it gives -1, then 6, then 6.
int wrap(int n, int m) { return ((n % m) + m) % m; }

// The largest duration whose year count still fits the 16-bit quotient
// (65535 years and 364 days).
constexpr double kMaxDurationSeconds = (65535.0 * 365.0 + 364.0) * 86400.0;

}  // namespace

// The argument is the masked primary language, not a whole LCID: 0x0C07 must arrive as 7, which
// gives "DE". The range check has to match the 147 entries of the table, and an empty result tells
// load to use its own last resort.
std::string lang_default_country(int32_t lcid) {
    if (lcid < 0 || lcid > 146) return {};
    return kLangDefaultCountry[lcid];
}

// Nothing is asked of the back end here. Filling the unit words now lets the size, speed and
// duration texts work on an item that load has not yet touched.
TLocaleItem::TLocaleItem(ILocaleBackendPtr backend, const std::string& aLangCode, int32_t aWindowsLCID)
    : backend_(std::move(backend)), Flcid(aWindowsLCID), FPlatform_LangID(aLangCode) {
    Fdatas.init_invariant();
}

// The returned copy is made before the lock is released, because the return expression is
// evaluated before local objects are destroyed. The getters must therefore return by value; a
// reference would outlive the lock.
#define ORVID_READ(expr)              \
    do {                              \
        std::shared_lock lock(sync_); \
        return expr;                  \
    } while (0)

int32_t TLocaleItem::Getwin_codepage() const { ORVID_READ(Fwin_codepage); }
int32_t TLocaleItem::Getcodepage() const { ORVID_READ(Foem_codepage); }
int32_t TLocaleItem::Getmac_codepage() const { ORVID_READ(Fmac_codepage); }
std::string TLocaleItem::Getcountry_eng() const { ORVID_READ(Fcountry_in_english); }
std::string TLocaleItem::Getcountry_loc() const { ORVID_READ(Fcountry_localised); }
std::string TLocaleItem::Getcountry_usr() const { ORVID_READ(Fcountry_in_user_locale); }
std::string TLocaleItem::Getdisplay_eng() const { ORVID_READ(Fdisplay_in_english); }
std::string TLocaleItem::Getdisplay_loc() const { ORVID_READ(Fdisplay_localised); }
std::string TLocaleItem::Getdisplay_usr() const { ORVID_READ(Fdisplay_in_user_locale); }
std::string TLocaleItem::Getiso3166_country_code() const { ORVID_READ(Fiso3166); }
std::string TLocaleItem::Getiso639_1_lang_code() const { ORVID_READ(Fiso639_1); }
std::string TLocaleItem::Getiso639_2_lang_code() const { ORVID_READ(Fiso639_2); }
std::string TLocaleItem::Getlang_eng() const { ORVID_READ(Flanguage_in_english); }
std::string TLocaleItem::Getlang_loc() const { ORVID_READ(Flanguage_localised); }
std::string TLocaleItem::Getlang_usr() const { ORVID_READ(Flanguage_in_user_locale); }
std::string TLocaleItem::Getlanguage_code() const { ORVID_READ(FPlatform_LangID); }
int32_t TLocaleItem::Getsort_id() const { ORVID_READ(Fsort_id); }
int32_t TLocaleItem::Getwindows_lcid() const { ORVID_READ(Flcid); }
// Until set_flags_id supplies a country flag id, the locale name itself stands in for it. The load
// method does not write this field.
std::string TLocaleItem::Getcountry_flag_id() const {
    ORVID_READ(Fcountry_flag_id.empty() ? FPlatform_LangID : Fcountry_flag_id);
}
std::string TLocaleItem::Getlang_flag_id() const { ORVID_READ(Flang_flag_id); }
ELocaleFlags TLocaleItem::Getflags() const { ORVID_READ(FFlags); }
std::string TLocaleItem::Getduration_char(EDurationType dt) const {
    ORVID_READ(letter(Fdatas.durations_chars[static_cast<size_t>(dt)]));
}
std::string TLocaleItem::Getduration_word(EDurationType dt, bool plural) const {
    ORVID_READ(plural ? Fdatas.durations_many[static_cast<size_t>(dt)] : Fdatas.durations_one[static_cast<size_t>(dt)]);
}
// The low ten bits of an LCID are its primary language, so 0x0400 counts as having none although
// the number itself is not zero.
bool TLocaleItem::Gethave_lcid() const { ORVID_READ((Flcid & 0x3FF) != 0); }
// Judges by length alone: "en" and "fil" are below four UTF-16 units and count as a bare language,
// "en-US" does not. An empty name also gives true.
bool TLocaleItem::Getlang_only() const { ORVID_READ(utf16_length(FPlatform_LangID) < 4); }

#undef ORVID_READ

// Copies the name and LCID under the lock and releases it before the back end is called, so a slow
// query does not hold up load. An item without a name asks for it again on each call until load
// has stored one.
std::string TLocaleItem::name_for_queries() const {
    std::string name;
    int32_t lcid;
    {
        std::shared_lock lock(sync_);
        name = FPlatform_LangID;
        lcid = Flcid;
    }
    return name.empty() ? backend_->lcid_to_name(lcid) : name;
}

// Any day number is accepted and wrapped into 0..6, so 7 means the same as 0 and -1 the same as 6.
std::string TLocaleItem::Getday_name_long(int day_nb) const {
    return backend_->day_name(name_for_queries(), wrap(day_nb, 7), false);
}
std::string TLocaleItem::Getday_name_short(int day_nb) const {
    return backend_->day_name(name_for_queries(), wrap(day_nb, 7), true);
}
// Months wrap at 13, not 12, so index 12 reaches the back end as it is and 13 becomes 0.
std::string TLocaleItem::Getmonth_name_long(int mon_nb) const {
    return backend_->month_name(name_for_queries(), wrap(mon_nb, 13), false);
}
std::string TLocaleItem::Getmonth_name_short(int mon_nb) const {
    return backend_->month_name(name_for_queries(), wrap(mon_nb, 13), true);
}

// Fills the item once; later calls return at once unless forced. The exclusive lock is held
// throughout, including the back end and dictionary calls, so neither may call back into this item
// on the same thread. Flags are only added here, so those set by an earlier load stay through a
// forced one.
bool TLocaleItem::load(bool forced) {
    std::unique_lock lock(sync_);
    if (FFlags.has(ELocaleflag::lf_updated) && !forced) return true;

    if (Flcid > 0) {
        // The name found is stored, so later day and month queries use it without asking again. It
        // has to be settled before q runs, since q passes it with each query.
        if (FPlatform_LangID.empty()) FPlatform_LangID = backend_->lcid_to_name(Flcid);
        const std::string& n = FPlatform_LangID;
        // With no name the back end is not queried: each text becomes empty and each code page 0,
        // and the fallbacks further down take over.
        auto q = [&](ELocaleInfo info) { return n.empty() ? std::string() : backend_->locale_info(n, info); };
        Foem_codepage = parse_codepage(q(ELocaleInfo::oem_codepage));
        Fwin_codepage = parse_codepage(q(ELocaleInfo::ansi_codepage));
        Fmac_codepage = parse_codepage(q(ELocaleInfo::mac_codepage));
        Flanguage_in_english = q(ELocaleInfo::eng_language);
        Fcountry_in_english = q(ELocaleInfo::eng_country);
        Fdisplay_in_english = q(ELocaleInfo::eng_display);
        Flanguage_localised = q(ELocaleInfo::native_language);
        Fcountry_localised = q(ELocaleInfo::native_country);
        Fdisplay_localised = q(ELocaleInfo::native_display);
        Flanguage_in_user_locale = q(ELocaleInfo::user_language);
        Fcountry_in_user_locale = q(ELocaleInfo::user_country);
        Fdisplay_in_user_locale = q(ELocaleInfo::user_display);
        Fiso639_1 = q(ELocaleInfo::iso639_1);
        Fiso639_2 = q(ELocaleInfo::iso639_2);
        Fiso3166 = q(ELocaleInfo::iso3166);

        // Three-digit codes are UN M.49 areas (029 Caribbean, 419 Latin America, 001 World), which
        // have no two-letter country. They are replaced before the language flag is derived from
        // this field. For 029 the language decides, and a language not listed keeps "029". An
        // empty code passes through and is filled in later.
        if (Fiso3166.size() != 2) {
            if (Fiso3166 == "029") {
                if (Fiso639_1 == "en") Fiso3166 = "US";
                else if (Fiso639_1 == "fr") Fiso3166 = "FR";
                else if (Fiso639_1 == "pap") Fiso3166 = "NL";
            } else if (Fiso3166 == "419") {
                Fiso3166 = "MX";
            } else if (Fiso3166 == "001") {
                Fiso3166 = "RU-YEV";
            }
        }

        // Installed implies supported, so both flags are set together and the second query is made
        // only when the first says no.
        if (backend_->is_installed(Flcid)) {
            FFlags.include(ELocaleflag::lf_supported);
            FFlags.include(ELocaleflag::lf_installed);
        } else if (backend_->is_supported(Flcid)) {
            FFlags.include(ELocaleflag::lf_supported);
        }
        // This must run before the sort order is worked out, which tests lf_user_default.
        if (Flcid == backend_->user_default_lcid()) FFlags.include(ELocaleflag::lf_user_default);
        if (Flcid == backend_->system_default_lcid()) FFlags.include(ELocaleflag::lf_system_default);
    } else {
        // A zero or negative LCID leads here without any query. The fields not named keep their
        // values, and the non-zero sort id makes the ranking below skip this item.
        Flanguage_in_english = "Undefined";
        Fdisplay_localised = "No language or country set";
        Fiso639_1 = "un";
        Fiso639_2 = "und";
        Fsort_id = 1;
    }

    // Computes the rank only while it is still 0, so a forced reload keeps a non-zero one.
    if (Fsort_id == 0) {
        if (FFlags.has(ELocaleflag::lf_user_default)) {
            // Computed ranks are multiples of 0x100, so with 255 only a rank of 0 is lower than
            // the user's own locale.
            Fsort_id = 255;
        } else {
            static const std::string kRanked = "en fr de es pt it ru ja zh ar ";
            // The space added to the code makes it match a whole two-letter entry. Each entry
            // takes three characters, so the position also gives the rank.
            size_t pos = Fiso639_1.empty() ? std::string::npos : kRanked.find(Fiso639_1 + " ");
            if (pos == std::string::npos) {
                Fsort_id = 0xFF0000;
            } else {
                // For French "fr " is at 3, so p is 4 and p / 3 is 1; LCID 0x040C has s = 0 and
                // gets 0x100. The variant in s weighs more than the language, so the first
                // variants of all ranked languages come before any second one.
                int32_t p = static_cast<int32_t>(pos) + 1;
                int32_t s = (Flcid >> 11) & 0xFF;
                // Swaps the first two Chinese groups: 0x0804 goes from 1 to 0 and gets 0x800,
                // while 0x0404 goes from 0 to 1 and gets 0x10800.
                if (Fiso639_1 == "zh" && s <= 1) s = 1 - s;
                Fsort_id = s * 0x10000 + (p / 3) * 0x100;
                // An LCID without a primary language is moved up to the high numbers, near the
                // 0xFF0000 of unranked languages.
                if ((Flcid & 0x3FF) == 0) Fsort_id += 0xFE0000;
            }
        }
    }

    // Runs for the undefined locale too: LCID 0 picks entry 0, "UN". A language beyond the table,
    // such as 0x3FF, also ends as "UN", so the code is not empty after load.
    if (Fiso3166.empty()) {
        Fiso3166 = lang_default_country(Flcid & 0x3FF);
        if (Fiso3166.empty()) Fiso3166 = "UN";
    }

    // Each load that gets this far rebuilds the language flag, so an id given to set_flags_id has
    // to be set again afterwards.
    Flang_flag_id.clear();
    for (const auto& f : kLangFlags) {
        // The mask clears only bit 0x400: 0x042D becomes 0x2D and finds "basque", while 0x082E
        // stays as it is and matches nothing.
        if (f.key == (Flcid & 0xFBFF)) Flang_flag_id = f.id;
    }
    if (Flang_flag_id.empty()) Flang_flag_id = ascii_lower(Fiso3166);

    auto dict = get_iso639_dictionary();
    tiso639_codes found;
    // The locale is registered when either of its codes is unknown to the dictionary. The entry is
    // built from fields filled above, so this step must follow the queries.
    if (!dict->lang_code(Fiso639_1, found) || !dict->lang_code(Fiso639_2, found)) {
        tiso639_codes code;
        code.iso639_2 = Fiso639_2;
        code.iso639_1 = Fiso639_1;
        code.eng_name = Flanguage_in_english;
        code.win_id = Flcid;
        code.oem_cp = Foem_codepage;
        code.win_cp = Fwin_codepage;
        code.mac_cp = Fmac_codepage;
        dict->add_code(code);
    }

    // The result can be ignored because Fdatas is filled either way, with English words when no
    // row fits.
    find_locale_data_strings(Flcid, Fdatas);
    // Set last, once all fields are in place, since it is what makes later unforced calls return
    // early.
    FFlags.include(ELocaleflag::lf_updated);
    return true;
}

std::string TLocaleItem::locale_format(const std::string& fmt) const {
    // The getter answers by the key's position in this list.
    static const std::vector<std::string> keys = {
        "{lcid}",      "{lcode}",      "{iso3166}",     "{iso639-1}",    "{iso639-2}",
        "{codepage}",  "{win_codepage}", "{mac_codepage}", "{sort_order}", "{lang_eng}",
        "{country_eng}", "{display_eng}", "{lang_usr}",   "{country_usr}", "{display_usr}",
        "{lang_loc}",  "{country_loc}", "{display_loc}", "{country_emoji}",
    };
    std::shared_lock lock(sync_);
    // The callback runs with sync_ already held, so it reads the fields directly; a getter would
    // lock the same shared_mutex twice on one thread, which the standard does not allow.
    return replace_keys(fmt, keys, [&](int32_t index, std::string_view, std::string& value) {
        switch (index) {
            case 0: {
                char buf[16];
                // At least four hex digits, so 1033 gives "$0409". A negative LCID prints as eight
                // digits, which still fits the buffer.
                std::snprintf(buf, sizeof buf, "$%.4X", static_cast<unsigned>(Flcid));
                value = buf;
                break;
            }
            case 1: value = FPlatform_LangID; break;
            case 2: value = Fiso3166; break;
            case 3: value = Fiso639_1; break;
            case 4: value = Fiso639_2; break;
            case 5: value = std::to_string(Foem_codepage); break;
            case 6: value = std::to_string(Fwin_codepage); break;
            case 7: value = std::to_string(Fmac_codepage); break;
            case 8: value = std::to_string(Fsort_id); break;
            case 9: value = Flanguage_in_english; break;
            case 10: value = Fcountry_in_english; break;
            case 11: value = Fdisplay_in_english; break;
            case 12: value = Flanguage_in_user_locale; break;
            case 13: value = Fcountry_in_user_locale; break;
            case 14: value = Fdisplay_in_user_locale; break;
            case 15: value = Flanguage_localised; break;
            case 16: value = Fcountry_localised; break;
            case 17: value = Fdisplay_localised; break;
            default: value.clear(); break;  // {country_emoji}
        }
    });
}

// A loose match compares just the primary language in the low ten bits: 0x0C07 and 0x0407 match
// loosely but not exactly.
bool TLocaleItem::lcid_match(int32_t alcid, bool exact) const {
    std::shared_lock lock(sync_);
    return alcid == Flcid || (!exact && (alcid & 0x3FF) == (Flcid & 0x3FF));
}

std::string TLocaleItem::data_string(EInternationalData data_type) const {
    using D = EInternationalData;
    int k = static_cast<int>(data_type);
    // Handled before the lock is taken, because these getters lock sync_ themselves. The
    // arithmetic needs the enumerators in one unbroken run: 7 long days, 7 short days, 12 long
    // months, 12 short months. Offset 15 is thus the long name of month 1, counted from 0.
    if (k >= static_cast<int>(D::intldata_monday_long) && k <= static_cast<int>(D::intldata_december_short)) {
        int d = k - static_cast<int>(D::intldata_monday_long);
        if (d < 7) return Getday_name_long(d);
        if (d < 14) return Getday_name_short(d - 7);
        if (d < 26) return Getmonth_name_long(d - 14);
        return Getmonth_name_short(d - 26);
    }
    std::shared_lock lock(sync_);
    switch (data_type) {
        case D::intldata_lcid: return std::to_string(Flcid);
        case D::intldata_lang_code: return FPlatform_LangID;
        case D::intldata_iso639_1: return Fiso639_1;
        case D::intldata_iso639_2: return Fiso639_2;
        case D::intldata_iso3166: return Fiso3166;
        case D::intldata_lang_english: return Flanguage_in_english;
        case D::intldata_lang_userlocale: return Flanguage_in_user_locale;
        case D::intldata_lang_localised: return Flanguage_localised;
        case D::intldata_country_english: return Fcountry_in_english;
        case D::intldata_country_userlocale: return Fcountry_in_user_locale;
        case D::intldata_country_localised: return Fcountry_localised;
        default: break;
    }
    int first_unit = static_cast<int>(D::intldata_second_charcode);
    // Six units with three values each, grouped by unit. Offset 7 gives unit 2 and remainder 1,
    // the singular word for hour.
    if (k >= first_unit && k < first_unit + 18) {
        size_t unit = static_cast<size_t>((k - first_unit) / 3);
        switch ((k - first_unit) % 3) {
            case 0: return letter(Fdatas.durations_chars[unit]);
            case 1: return Fdatas.durations_one[unit];
            default: return Fdatas.durations_many[unit];
        }
    }
    int first_code = static_cast<int>(D::intldata_bit_code);
    // Here the grouping is the other way round, four whole tables of six prefixes. Offset 13 gives
    // table 2 and rank 1, the kilobit-per-second code.
    if (k >= first_code && k < first_code + 24) {
        size_t rank = static_cast<size_t>((k - first_code) % 6);
        switch ((k - first_code) / 6) {
            case 0: return Fdatas.size_bits[rank];
            case 1: return Fdatas.size_bytes[rank];
            case 2: return Fdatas.bits_per_sec[rank];
            default: return Fdatas.bytes_per_sec[rank];
        }
    }
    return {};
}

int32_t TLocaleItem::Getlocutor_native() const {
    // Read through the getter, so no lock is held while the shared table is scanned. The first row
    // with this LCID wins.
    int32_t lcid = Getwindows_lcid();
    for (const auto& row : iso639_conversion_table())
        if (row.win_id == lcid) return row.L1;
    return 0;
}

int32_t TLocaleItem::Getlocutor_second() const {
    int32_t lcid = Getwindows_lcid();
    for (const auto& row : iso639_conversion_table())
        if (row.win_id == lcid) return row.L2;
    return 0;
}

// Produces an opening line, one line per value and a closing line; the indent applies to the value
// lines only. It goes through the getters, each with its own short lock, so sync_ must not be held
// here.
std::vector<std::string> TLocaleItem::BuildPhpTableItem(int indent) const {
    // A negative indent counts as 0; converted directly to size_t it would ask for an enormous
    // string.
    const std::string pad(static_cast<size_t>(std::max(indent, 0)), ' ');
    std::vector<std::string> lines;
    lines.push_back(php_quote(Getlanguage_code()) + " => array (");
    auto entry = [&](const char* key, const std::string& value) {
        std::string k = std::string("'") + key + "'";
        // Pads the quoted key to 16 columns to line up the arrows: 'lcid' has 6 characters and
        // gets 10 spaces. Keys are not escaped, so they must be plain names.
        if (k.size() < 16) k.append(16 - k.size(), ' ');
        lines.push_back(pad + k + "=> " + value + ",");
    };
    auto text = [&](const char* key, const std::string& v) { entry(key, php_quote(v)); };
    auto number = [&](const char* key, int32_t v) { entry(key, std::to_string(v)); };
    number("lcid", Getwindows_lcid());
    text("lang_code", Getlanguage_code());
    text("platform_id", Getplatform_langid());
    number("cp", Getcodepage());
    number("win_cp", Getwin_codepage());
    number("mac_cp", Getmac_codepage());
    number("sort_id", Getsort_id());
    text("iso3166", Getiso3166_country_code());
    text("iso639_1", Getiso639_1_lang_code());
    text("iso639_2", Getiso639_2_lang_code());
    text("lang_en", Getlang_eng());
    text("country_en", Getcountry_eng());
    text("display_en", Getdisplay_eng());
    text("lang", Getlang_loc());
    text("country", Getcountry_loc());
    text("display", Getdisplay_loc());
    text("country_flag", Getcountry_flag_id());
    text("lang_flag", Getlang_flag_id());
    text("country_emoji", Getcountry_emoji());
    number("loc_native", Getlocutor_native());
    number("loc_second", Getlocutor_second());
    lines.push_back("),");
    return lines;
}

std::string TLocaleItem::build_units(uint64_t n, bool is_bit, bool per_second,
                                     const FormatSettings& settings) const {
    std::shared_lock lock(sync_);
    const auto& codes = per_second ? (is_bit ? Fdatas.bits_per_sec : Fdatas.bytes_per_sec)
                                   : (is_bit ? Fdatas.size_bits : Fdatas.size_bytes);
    // Bits step by 1000 and bytes by 1024, so 1000 bits already move to the next prefix while 1000
    // bytes do not.
    const double step = is_bit ? 1000.0 : 1024.0;
    const double v = static_cast<double>(n);
    // Amounts below one step are printed as whole numbers without decimals. The cast is exact
    // because n is under 1024 here.
    if (v < step) return format("%d%s", {static_cast<int64_t>(n), codes[0]}, settings);
    double scale = step;
    size_t rank = 1;
    // The scale and rank must advance together. For 1,500,000 bits the scale goes from 1000 to
    // 1,000,000 and the rank from 1 to 2, giving 1.50. The prefix is chosen before rounding, so
    // 1,048,575 bytes show as 1024.00 of the kilo unit.
    while (rank < 4 && v >= scale * step) {
        scale *= step;
        ++rank;
    }
    return format("%.2f%s", {v / scale, codes[rank]}, settings);
}

std::string TLocaleItem::build_size_string(uint64_t asize, bool is_bit, const FormatSettings& settings) const {
    return build_units(asize, is_bit, false, settings);
}

std::string TLocaleItem::build_speed_string(uint64_t asize, bool is_bit, const FormatSettings& settings) const {
    return build_units(asize, is_bit, true, settings);
}

std::string TLocaleItem::build_size_string(uint64_t asize, bool is_bit) const {
    return build_units(asize, is_bit, false, default_format_settings());
}

std::string TLocaleItem::build_speed_string(uint64_t asize, bool is_bit) const {
    return build_units(asize, is_bit, true, default_format_settings());
}

// The storage is used without storage_guard_ held: its events may call the
// locale again.
TGPStorage* TLocaleItem::storage(bool create) {
    std::lock_guard lock(storage_guard_);
    // The mutex covers only the creation. The pointer stays valid after it is released because
    // FStorage is not replaced once set.
    if (!FStorage && create) FStorage = std::make_unique<TGPStorage>();
    return FStorage.get();
}

void TLocaleItem::add_instance(std::type_index aClass, std::shared_ptr<void> aInstance,
                               TInstanceStorageEvent notif) {
    storage(true)->Add_instance(aClass, std::move(aInstance), std::move(notif));
}

bool TLocaleItem::find_instance(std::type_index aClass, std::shared_ptr<void>& aInstance) {
    // A lookup does not create the storage, so an item with nothing attached simply answers false.
    TGPStorage* s = storage(false);
    return s && s->find_instance(aClass, aInstance);
}

bool TLocaleItem::remove_instance(std::type_index aClass) {
    TGPStorage* s = storage(false);
    return s && s->remove_instance(aClass);
}

std::string TLocaleItem::build_duration_string(double nb_seconds) const {
    // Negative and not-a-number durations are written as nothing elapsed,
    // endless ones as the longest duration the texts can hold.
    if (std::isnan(nb_seconds) || nb_seconds < 0) nb_seconds = 0;
    // Keeps the casts to 16 bits below exact: the cap is 23,920,639 days, which divides by 365
    // into 65535 years and 364 days. Infinity is also caught here.
    if (nb_seconds > kMaxDurationSeconds) nb_seconds = kMaxDurationSeconds;
    std::shared_lock lock(sync_);
    std::array<std::string, 6> c;
    for (size_t i = 0; i < 6; ++i) c[i] = letter(Fdatas.durations_chars[i]);
    // Rounds to the nearest whole number, with halves going to the even one in the default
    // rounding mode, so 2.5 gives 2.
    auto R = [](double x) { return static_cast<uint32_t>(std::nearbyint(x)); };
    auto two = [&](uint32_t dividend, uint32_t base, EDurationType big, EDurationType small) {
        auto q = static_cast<uint16_t>(dividend / base);
        auto r = static_cast<uint16_t>(dividend % base);
        return std::to_string(q) + c[static_cast<size_t>(big)] + " " + std::to_string(r) +
               c[static_cast<size_t>(small)];
    };
    using T = EDurationType;
    // Each limit lies one smaller unit past the round value, so the larger unit first appears with
    // a remainder of 1: 60 seconds stay seconds, 61 become 1 minute 1 second.
    if (nb_seconds < 61) return std::to_string(R(nb_seconds)) + c[0];
    if (nb_seconds < 3660) return two(R(nb_seconds), 60, T::dt_min, T::dt_sec);
    if (nb_seconds < 90000) return two(R(nb_seconds / 60), 60, T::dt_hour, T::dt_min);
    // The limit is 366 days, so 365 days are still counted in days. Beyond it a year is a flat 365
    // days, and months are not used.
    if (nb_seconds < 31622400) return two(R(nb_seconds / 3600), 24, T::dt_day, T::dt_hour);
    return two(R(nb_seconds / 86400), 365, T::dt_year, T::dt_day);
}

// An empty argument leaves that id unchanged, so this call cannot clear one.
void TLocaleItem::set_flags_id(const std::string& acountry_id, const std::string& alang_id) {
    std::unique_lock lock(sync_);
    if (!acountry_id.empty()) Fcountry_flag_id = acountry_id;
    if (!alang_id.empty()) Flang_flag_id = alang_id;
}

}  // namespace orvid::base
