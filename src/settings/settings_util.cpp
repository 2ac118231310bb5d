// src/settings/settings_util.cpp
#include "settings/settings_util.h"

#include <cerrno>
#include <cstdlib>

#include "base/text.h"
#include "base/utf16_text.h"

namespace orvid::settings {

namespace {
// Turns loose text and JSON into values the settings code can use. The text helpers return changed
// copies of their input, and the JSON readers answer a missing or wrongly typed member with an
// empty string or 0. value_from_typed_json reads the kind from "tk", makes a blank value of that
// kind and lets tvalue_from_json fill it; it and parse_int64_text write their output only on
// success.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
}  // namespace

std::string trim_text(const std::string& s) {
    size_t b = 0, e = s.size();
    while (b < e && is_blank(s[b])) ++b;
    while (e > b && is_blank(s[e - 1])) --e;
    return s.substr(b, e - b);
}

std::string lower_ascii(const std::string& s) {
    std::string r = s;
    for (char& c : r)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return r;
}

std::string lower_text(const std::string& s) { return base::unicode_lower(s); }

std::string unquote_text(const std::string& s) {
    // The size test keeps a lone quote as it is, since front and back would then be the same
    // character. Two quotes give an empty text, and just one pair is removed.
    if (s.size() > 1 && s.front() == '"' && s.back() == '"') return s.substr(1, s.size() - 2);
    return s;
}

bool parse_int64_text(const std::string& s, int64_t& out) {
    std::string t = trim_text(s);
    if (t.empty()) return false;
    // strtoll sets errno on overflow but does not clear it, so an old ERANGE would otherwise
    // reject a good number. The test of end refuses "12x", where parsing stops at the x.
    errno = 0;
    char* end = nullptr;
    long long v = std::strtoll(t.c_str(), &end, 10);
    if (!end || *end || errno == ERANGE) return false;
    out = v;
    return true;
}

bool split_name_value_text(const std::string& text, std::string& name, std::string& value) {
    return base::split_name_value(text, name, value, u'=', true);
}

std::string json_string(const base::json& j, const char* key) {
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A fraction or a quoted number gives 0 just as a missing key does, so callers cannot tell these
// cases from a stored 0.
int64_t json_int(const base::json& j, const char* key) {
    auto it = j.find(key);
    return it != j.end() && it->is_number_integer() ? it->get<int64_t>() : 0;
}

bool values_equal(const base::TValue& a, const base::TValue& b, bool same_kind_only) {
    if (a.is_empty() && b.is_empty()) return true;
    if (a.is_empty() || b.is_empty()) return false;
    return base::tvalue_equals(a, b, same_kind_only);
}

bool value_from_typed_json(const base::json& j, base::TValue& out) {
    using K = base::TTypeKind;
    if (!j.is_object()) return false;
    auto tk = j.find("tk");
    if (tk == j.end() || !tk->is_number_integer()) return false;
    const auto kind = static_cast<K>(tk->get<int>());
    base::TValue v;
    if (kind == K::tkEnumeration || kind == K::tkSet) {
        // The JSON names no enumeration type: keep the ordinal.
        auto it = j.find("v");
        if (it == j.end() || !it->is_number_integer()) return false;
        // The result holds a plain 64-bit integer, so a caller that needs the enumeration has to
        // cast it.
        out = base::TValue::from(it->get<int64_t>());
        return true;
    }
    if (kind == K::tkRecord || kind == K::tkMRecord) {
        const base::TypeInfo* t = base::find_type_info(json_string(j, "qn"));
        if (!t) return false;
        v = base::TValue::make(*t);
    } else if (kind == K::tkDynArray) {
        std::string iqn = json_string(j, "iqn");
        // Array types are looked up by element name: an "iqn" of X asks for "System.TArray<X>". An
        // unknown one falls back to the default value of the kind.
        const base::TypeInfo* t = iqn.empty() ? nullptr : base::find_type_info("System.TArray<" + iqn + ">");
        if (t) v = base::TValue::make(*t);
        else if (!base::tvalue_default_for_kind(kind, v)) return false;
    } else if (!base::tvalue_default_for_kind(kind, v)) {
        return false;
    }
    // The work is done on v, so a failure here leaves the caller's out as it was.
    if (!base::tvalue_from_json(v, j)) return false;
    out = std::move(v);
    return true;
}

}  // namespace orvid::settings
