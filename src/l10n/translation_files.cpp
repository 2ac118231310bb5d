// src/l10n/translation_files.cpp
#include "l10n/translation_files.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "base/format.h"
#include "base/highres_time.h"
#include "base/json_text.h"
#include "fs/file_ops.h"
#include "fs/known_folders.h"
#include "fs/path_text.h"

namespace orvid::l10n {

// The mask keeps the low 16 bits, so the code is exactly four digits whatever the sign or high
// bits of lcid: -1 gives "FFFF" and 0x10409 gives "0409".
std::string lcid_file_code(int32_t lcid) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%04X", static_cast<unsigned>(lcid) & 0xFFFFu);
    return buf;
}

// Stops at the first rule broken, so why names one problem even if the name has several. The
// result is read from why itself, so a new rule must set a non-empty text to count as a refusal.
bool plain_file_name_part(std::string_view name, std::string& why) {
    why.clear();
    if (name.size() > kMaxFileNamePart)
        why = "it is longer than " + std::to_string(kMaxFileNamePart) + " bytes";
    else if (name.find_first_of("/\\") != std::string_view::npos)
        why = "it holds a folder delimiter";
    else if (name.find("..") != std::string_view::npos)
        why = "it holds \"..\"";
    else if (std::any_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 32; }))
        why = "it holds a control character";
    return why.empty();
}

// Joins the parts as given. A soft name from outside has to pass plain_file_name_part beforehand,
// as check_translation_object demands of "sname".
std::string translation_file_name(std::string_view soft_name, std::string_view code, bool meta) {
    std::string name(soft_name);
    name += '_';
    name += code;
    name += meta ? kMetaFileSuffix : kDataFileSuffix;
    return name;
}

std::string soft_name_from_file_name(std::string_view file_name, std::string_view code) {
    std::string name = fs::extract_file_name(file_name);
    // Only the length of code counts, its text is not compared, so the caller must pass the code
    // the file was named with. For "orvid_fr_meta.json" and "fr" the cut is 1 + 2 + 10 = 13 of 18
    // characters, leaving "orvid".
    const size_t cut = 1 + code.size() + std::string_view(kDataFileSuffix).size();
    // Also keeps the unsigned subtraction below from wrapping round on a short name.
    if (name.size() <= cut) return {};
    name.resize(name.size() - cut);
    return name;
}

std::string translation_json_text(const TJson& j) {
    // ensure_ascii escapes everything outside printable ASCII as \uXXXX (with
    // surrogate pairs above U+FFFF); invalid UTF-8 in a text is replaced
    // rather than raising, so a damaged text never stops a save.
    return j.dump(-1, ' ', true, TJson::error_handler_t::replace);
}

bool parse_translation_json(std::string_view text, TJson& j, std::string* why) {
    // Parsing goes into a local, so j is replaced only once the whole text has been accepted.
    TJson parsed;
    if (!base::parse_json_text(text, parsed, why)) return false;
    j = std::move(parsed);
    return true;
}

bool read_translation_json_file(const std::string& path, TJson& j, std::string* why) {
    std::string text;
    // The files are UTF-8; a byte-order mark, should an editor have added one,
    // is skipped by the text loader.
    fs::ETextEncoding enc = fs::te_utf8;
    // The loader needs a string to put its reason in, while why may be null. The reason is worded
    // to follow "the file ".
    std::string refused;
    if (!fs::load_text_file(path, text, &enc, fs::kMaxProgramTextFile, refused)) {
        if (why) *why = "the file " + refused;
        return false;
    }
    return parse_translation_json(text, j, why);
}

bool write_translation_json_file(const std::string& path, const TJson& j) {
    return fs::save_text_file(path, translation_json_text(j), fs::te_utf8, false);
}

std::string resolve_translation_folder(const std::string& directory, const std::string& lookup_folder) {
    std::string folder = fs::expand_path(directory.empty() ? lookup_folder : directory, true);
    // This return comes before force_directories, so the current folder is never created or tested
    // here.
    if (folder.empty()) return fs::get_known_folder(fs::KF_CURRENT);
    if (!fs::force_directories(folder))
        throw ETranslationFileError(base::format("Unable to touch directory \"%s\"", {folder}));
    return folder;
}

namespace {

const char* type_name(const TJson& v) {
    return v.type_name();
}

// One member that, when present, must be of the JSON type given.
enum class EMemberType : uint8_t { mt_string, mt_number, mt_object, mt_array };

// is_number takes integers and fractions alike, so a "date" of 1.5 passes; json_to_int64 is what
// drops the fraction.
bool has_type(const TJson& v, EMemberType t) {
    switch (t) {
        case EMemberType::mt_string: return v.is_string();
        case EMemberType::mt_number: return v.is_number();
        case EMemberType::mt_object: return v.is_object();
        case EMemberType::mt_array: return v.is_array();
    }
    return false;
}

const char* expected_name(EMemberType t) {
    switch (t) {
        case EMemberType::mt_string: return "a text";
        case EMemberType::mt_number: return "a number";
        case EMemberType::mt_object: return "an object";
        case EMemberType::mt_array: return "an array";
    }
    return "?";
}

// One row of the tables below. A member that a reader starts to take needs a row here, or its type
// goes unchecked.
struct TMemberRule {
    const char* name;
    EMemberType type;
};

// Members of the meta object (also read from data objects and downloads).
constexpr TMemberRule kMetaRules[] = {
    {"date", EMemberType::mt_number},     {"revn", EMemberType::mt_number},
    {"locale", EMemberType::mt_string},   {"lcid", EMemberType::mt_number},
    {"lb", EMemberType::mt_string},       {"dp", EMemberType::mt_string},
    {"sname", EMemberType::mt_string},    {"flag_svg", EMemberType::mt_string},
    {"tx_count", EMemberType::mt_number}, {"or_count", EMemberType::mt_number},
    {"infos", EMemberType::mt_array},     {"chan", EMemberType::mt_string},
    {"tx", EMemberType::mt_array},        {"public_tx", EMemberType::mt_array},
};

// "trad" is only known to be an array after this table; check_entries looks at its elements.
constexpr TMemberRule kEntryRules[] = {
    {"orig", EMemberType::mt_object}, {"otid", EMemberType::mt_string}, {"revn", EMemberType::mt_number},
    {"q", EMemberType::mt_number},    {"trad", EMemberType::mt_array},  {"sign", EMemberType::mt_string},
};

// Stops at the first mismatch. where is put in front of the message and is empty for the top-level
// object: a text in "q" gives: entry 3 of "tx": member "q" is string, not a number.
bool check_members(const TJson& j, const TMemberRule* begin, const TMemberRule* end, const std::string& where,
                   std::string& error) {
    for (auto r = begin; r != end; ++r) {
        auto it = j.find(r->name);
        // An explicit null counts as absent, so readers must be ready for a null in any of these
        // members.
        if (it == j.end() || it->is_null()) continue;
        if (!has_type(*it, r->type)) {
            error = where + "member \"" + r->name + "\" is " + type_name(*it) + ", not " + expected_name(r->type);
            return false;
        }
    }
    return true;
}

// arr must already be known to be an array. Unlike a member, a null element is refused, because
// is_string is false for it.
bool check_strings(const TJson& arr, const std::string& what, std::string& error) {
    for (size_t i = 0; i < arr.size(); ++i) {
        if (!arr[i].is_string()) {
            error = what + " element " + std::to_string(i) + " is " + type_name(arr[i]) + ", not a text";
            return false;
        }
    }
    return true;
}

// Must run after check_members has applied kMetaRules: the member is then absent, null or an
// array, and indexing by position would throw on an object. An empty array passes.
bool check_entries(const TJson& j, const char* member, std::string& error) {
    auto it = j.find(member);
    if (it == j.end() || it->is_null()) return true;
    const TJson& arr = *it;
    for (size_t i = 0; i < arr.size(); ++i) {
        const std::string where = std::string("entry ") + std::to_string(i) + " of \"" + member + "\": ";
        const TJson& e = arr[i];
        if (!e.is_object()) {
            error = where + "is " + type_name(e) + ", not an object";
            return false;
        }
        if (!check_members(e, std::begin(kEntryRules), std::end(kEntryRules), where, error)) return false;
        auto trad = e.find("trad");
        // At this point "trad" can fail is_array only by being null, which is allowed.
        if (trad != e.end() && trad->is_array() && !check_strings(*trad, where + "\"trad\"", error)) return false;
    }
    return true;
}

}  // namespace

// The checks build on each other: the object test comes before any find, and the member types
// before the walks through arrays. The first failure ends the check, and nothing in j is changed.
bool check_translation_object(const TJson& j, ETranslationObjectKind kind, std::string& error) {
    error.clear();
    if (!j.is_object()) {
        error = std::string("the translation is ") + type_name(j) + ", not a JSON object";
        return false;
    }
    // Metas and data files take the same branch and either tag is accepted for both, so passing
    // does not tell a caller which of the two it holds.
    if (kind != ETranslationObjectKind::tok_preview) {
        auto tag = j.find(kYuqTypeKey);
        if (tag == j.end() || !tag->is_string()) {
            error = "the object has no \"yuq_type\" tag";
            return false;
        }
        const std::string& t = tag->get_ref<const std::string&>();
        if (t != kTranslationMetaType && t != kTranslationDataType) {
            error = "the object is tagged \"" + t + "\", not a translation";
            return false;
        }
    } else {
        // "Locales" is not in kMetaRules, so its shape is checked by hand here, with the same rule
        // that missing or null is fine.
        auto loc = j.find("Locales");
        if (loc != j.end() && !loc->is_null()) {
            if (!loc->is_object()) {
                error = "member \"Locales\" is not an object";
                return false;
            }
            for (const char* m : {"lang_code", "softname"}) {
                auto it = loc->find(m);
                if (it != loc->end() && !it->is_null() && !it->is_string()) {
                    error = std::string("member \"Locales\".\"") + m + "\" is not a text";
                    return false;
                }
            }
        }
    }
    if (!check_members(j, std::begin(kMetaRules), std::end(kMetaRules), {}, error)) return false;
    if (auto sname = j.find("sname"); sname != j.end() && sname->is_string()) {
        std::string why;
        // The name becomes part of a path, so a value such as "../x" must be refused before any
        // reader can store it.
        if (!plain_file_name_part(sname->get_ref<const std::string&>(), why)) {
            error = "member \"sname\" is no plain file name: " + why;
            return false;
        }
    }
    auto infos = j.find("infos");
    if (infos != j.end() && infos->is_array() && !check_strings(*infos, "\"infos\"", error)) return false;
    return check_entries(j, "public_tx", error) && check_entries(j, "tx", error);
}

int64_t json_to_int64(const TJson& v) {
    constexpr int64_t lo = std::numeric_limits<int64_t>::min();
    constexpr int64_t hi = std::numeric_limits<int64_t>::max();
    // Must come before the is_number_integer test, which is true for unsigned values too.
    // Otherwise 9223372036854775808 would turn negative instead of being clamped to
    // 9223372036854775807.
    if (v.is_number_unsigned()) {
        const uint64_t u = v.get<uint64_t>();
        return u > static_cast<uint64_t>(hi) ? hi : static_cast<int64_t>(u);
    }
    if (v.is_number_integer()) return v.get<int64_t>();
    if (!v.is_number_float()) return 0;
    const double d = v.get<double>();
    // NaN fails both range comparisons below and would reach the cast, whose result is then
    // undefined.
    if (std::isnan(d)) return 0;
    // 2^63 is exact as a double; every double below it converts.
    if (d >= 9223372036854775808.0) return hi;
    if (d <= -9223372036854775808.0) return lo;
    // The cast cuts towards zero, so -2.7 gives -2.
    return static_cast<int64_t>(d);
}

double unix_to_datetime(int64_t seconds) {
    // 25569 is the number of days from 1899-12-30 to 1970-01-01. For 129600 seconds, a day and a
    // half, the result is 25570.5.
    return 25569.0 + static_cast<double>(seconds) / 86400.0;
}

// Local time, whereas unix_to_datetime gives UTC; the two differ by the zone offset and cannot be
// compared directly.
double now_datetime() {
    return base::local_datetime_now();
}

}  // namespace orvid::l10n
