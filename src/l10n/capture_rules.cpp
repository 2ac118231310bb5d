// src/l10n/capture_rules.cpp
#include "l10n/capture_rules.h"

#include <algorithm>

#include "base/text.h"
#include "base/utf16.h"
#include "base/utf16_text.h"

namespace orvid::l10n {

using base::TTypeKind;

namespace {

// Bits of the translation flags used by the default rules.
constexpr TContentFlags kFlagArray = 1u << 0;
constexpr TContentFlags kFlagHtml = 1u << 6;
constexpr TContentFlags kFlagKeepLinks = 1u << 7;

// Blanks separate the parts of a filter line; line ends and other control characters do not count
// as blanks here, unlike in trim_controls.
bool is_blank(char c) { return c == ' ' || c == '\t'; }
// Letters (any non-ASCII byte counts: it belongs to a non-ASCII letter of the
// UTF-8 text), digits and the underscore.
bool is_word_char(char c) {
    // The byte is compared as unsigned because a plain char may be signed: a UTF-8 byte such as
    // 0xC3 would then be negative and fail the test for 0x80 and above.
    const auto u = static_cast<unsigned char>(c);
    return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '_' || u >= 0x80;
}
// These characters both end a property name and build the operator, so ".Tag>=5" needs no blanks
// around ">=".
bool is_oper_char(char c) { return c == '<' || c == '=' || c == '>' || c == '!'; }

// Cuts every byte up to 0x20 (blanks, tabs, line ends) from both ends and leaves the inside alone.
// The unsigned cast keeps non-ASCII letters at the edges; a text of blanks only becomes empty.
std::string trim_controls(std::string_view s) {
    size_t b = 0, e = s.size();
    while (b < e && static_cast<unsigned char>(s[b]) <= 0x20) ++b;
    while (e > b && static_cast<unsigned char>(s[e - 1]) <= 0x20) --e;
    return std::string(s.substr(b, e - b));
}

// Reads a floating-point number written with the user's decimal separator.
bool read_user_float(std::string_view text, const base::FormatSettings& user, double& value) {
    std::string t = trim_controls(text);
    if (t.empty()) return false;
    const std::string& sep = user.decimal_separator;
    // With a separator other than the point, a text holding a point is refused rather than read
    // with another meaning. The first separator then becomes a point for the invariant parser:
    // with a comma, "3,5" is parsed as "3.5".
    if (!sep.empty() && sep != ".") {
        if (t.find('.') != std::string::npos) return false;
        size_t pos = t.find(sep);
        if (pos != std::string::npos) t.replace(pos, sep.size(), ".");
    }
    return base::parse_invariant_double(t, value);
}

// Tells only whether the text reads as a number, in the user's notation or the invariant one. With
// a decimal comma, "3,5" passes by the first reading and "3.5" by the second.
bool read_any_float(std::string_view text, const base::FormatSettings& user) {
    double v = 0;
    return read_user_float(text, user, v) || read_user_float(text, base::invariant_format_settings(), v);
}

// A decimal integer with an optional sign and nothing else.
bool read_int64(std::string_view text, int64_t& value) {
    std::string t = trim_controls(text);
    size_t i = 0;
    bool negative = false;
    if (i < t.size() && (t[i] == '-' || t[i] == '+')) negative = t[i++] == '-';
    // Nothing is left after the optional sign: an empty text and a lone "-" are not numbers.
    if (i == t.size()) return false;
    uint64_t acc = 0;
    for (; i < t.size(); ++i) {
        if (t[i] < '0' || t[i] > '9') return false;
        const uint64_t d = static_cast<uint64_t>(t[i] - '0');
        // Tested before the multiplication, so that acc * 10 + d cannot wrap. With acc at
        // 1844674407370955161 the digit 5 still fits in 64 bits, the digit 6 is refused.
        if (acc > (UINT64_MAX - d) / 10) return false;
        acc = acc * 10 + d;
    }
    // The negative side reaches one further: -9223372036854775808 is accepted,
    // +9223372036854775808 is not.
    const uint64_t limit = negative ? (uint64_t{1} << 63) : (uint64_t{1} << 63) - 1;
    if (acc > limit) return false;
    // The negation is done unsigned, where it wraps by definition; negating the lowest int64_t as
    // a signed value would overflow.
    value = negative ? static_cast<int64_t>(0 - acc) : static_cast<int64_t>(acc);
    return true;
}

// Takes "true" and "false" in any case, with blanks around them. On any other text value is left
// as it was and the caller goes on to read a number.
bool read_bool_word(std::string_view text, bool& value) {
    const std::string t = base::unicode_lower(trim_controls(text));
    if (t == "true") { value = true; return true; }
    if (t == "false") { value = false; return true; }
    return false;
}

// Reports an operator that has no meaning for the kind of value compared. Since it does not
// return, the match functions can end their switches with it without a return value. is_captured
// does not catch the exception, so it reaches that function's caller.
[[noreturn]] void bad_operator(EFilterOperator op, const char* what) {
    throw ECaptureRuleError(std::string(filter_operator_name(op)) + ": operateur invalide pour " + what);
}

bool equal_ci(std::string_view a, std::string_view b) {
    return base::unicode_lower(a) == base::unicode_lower(b);
}

// Orders by UTF-16 code units, case-sensitive and without any language's rules. This differs from
// the order of the UTF-8 bytes beyond the basic plane: U+1F600 starts with the unit 0xD83D and so
// sorts before U+FF01, while its bytes sort after.
int compare_utf16(std::string_view a, std::string_view b) {
    const std::u16string ua = base::utf8_to_utf16(a), ub = base::utf8_to_utf16(b);
    return ua.compare(ub);
}

bool kind_in(TTypeKind k, std::initializer_list<TTypeKind> set) {
    return std::find(set.begin(), set.end(), k) != set.end();
}

// The kinds whose value is_captured compares through TRttiValue::text; a filter on a property of a
// kind that it does not handle there raises an error.
bool is_string_kind(TTypeKind k) {
    return kind_in(k, {TTypeKind::tkChar, TTypeKind::tkWChar, TTypeKind::tkString, TTypeKind::tkLString,
                       TTypeKind::tkWString, TTypeKind::tkVariant, TTypeKind::tkUString});
}

}  // namespace

const char* filter_operator_name(EFilterOperator op) {
    // Indexed by the operator's numeric value, so the names must stand in the order of the
    // enumerators. A value past the end gives an empty name instead of a read outside the table.
    static const char* const names[] = {
        "op_nop", "op_equal", "op_different", "op_inferior", "op_superior", "op_infequal", "op_supequal",
        "op_in", "op_not_in", "op_startwith", "op_endwith", "op_intersect", "op_disjoint",
    };
    const auto i = static_cast<size_t>(op);
    return i < std::size(names) ? names[i] : "";
}

// ---- Filter lines ------------------------------------------------------------

bool TfilterRec::decode_filter(std::string_view line) {
    *this = TfilterRec();
    // One pass over the characters, the state moving forward only: component name, property name,
    // operator, value. ".ShowHint=True" leaves comp_name empty at the point, collects "ShowHint",
    // takes "=" as the operator, and "T" opens the value "True".
    enum { st_comp, st_prop, st_oper, st_value } state = st_comp;
    std::string oper;
    bool word_oper = false;
    for (size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        switch (state) {
        case st_comp:
            if (c == '!') {
                // A negation is accepted only ahead of the name, and each further one flips it
                // back: "!!" equals none.
                if (!comp_name.empty()) return false;
                neg = !neg;
            } else if (c == '.') {
                state = st_prop;
            } else if (is_word_char(c)) {
                comp_name += c;
            } else if (is_blank(c)) {
                if (!comp_name.empty()) return false;
                comp_name += c;
            } else {
                return false;
            }
            break;
        case st_prop:
            if (is_word_char(c)) {
                prop_name += c;
            } else if (is_oper_char(c)) {
                oper += c;
                state = st_oper;
            } else if (is_blank(c)) {
                if (!prop_name.empty()) state = st_oper;
                else prop_name += c;
            } else {
                return false;
            }
            break;
        case st_oper:
            if (is_oper_char(c)) {
                oper += c;
            } else if (is_blank(c)) {
                // The blank that ends the operator is dropped, but just that one: a second blank
                // already belongs to the value. ".Tag = 5" gives the value "5".
                if (!oper.empty()) state = st_value;
                else oper += c;
            } else if (c == '.') {
                return false;
            } else {
                // A word operator ("in", "ex", "sw", "ew") stands alone between
                // blanks: ".Text sw Hello".
                if (oper.empty() && i + 2 < line.size() && is_blank(line[i + 2])) {
                    // Only tried while no operator character has been read, so ".Text=in x" keeps
                    // "in x" as its value. In ".Text sw Hello" the word is followed by a blank;
                    // skipping 2 here and 1 in the loop puts the next character at "H".
                    const std::string_view w = line.substr(i, 2);
                    if (w == "in" || w == "ex" || w == "sw" || w == "ew") {
                        oper = std::string(w);
                        word_oper = true;
                        i += 2;  // the blank after the word is dropped
                        state = st_value;
                        break;
                    }
                }
                // This character already belongs to the value and must be kept, because st_value
                // starts with the one after it.
                comp_value += c;
                state = st_value;
            }
            break;
        case st_value:
            // From here on everything is taken as it stands, operators, points and trailing blanks
            // included. The numeric and boolean readers trim the value later, the string
            // comparison does not.
            comp_value += c;
            break;
        }
    }
    // Word operators are decided apart from the sign operators; the last branch can only be "ew",
    // since no other word sets word_oper.
    if (word_oper) {
        if (oper == "in") comp_oper = EFilterOperator::op_in;
        else if (oper == "ex") comp_oper = EFilterOperator::op_not_in;
        else if (oper == "sw") comp_oper = EFilterOperator::op_startwith;
        else comp_oper = EFilterOperator::op_endwith;
        return true;
    }
    if (oper == ">") comp_oper = EFilterOperator::op_superior;
    else if (oper == "<") comp_oper = EFilterOperator::op_inferior;
    else if (oper == "=") comp_oper = EFilterOperator::op_equal;
    else if (oper == "<>" || oper == "!=") comp_oper = EFilterOperator::op_different;
    else if (oper == ">=") comp_oper = EFilterOperator::op_supequal;
    else if (oper == "<=") comp_oper = EFilterOperator::op_infequal;
    else return false;
    return true;
}

// Compares an ordinal property. A value of "true" or "false" is tried first and treats every
// nonzero ordinal as true: with ".ShowHint=True", 1 matches and 0 does not. Only equality and
// difference make sense there; other operators throw.
bool TfilterRec::match(int64_t v) const {
    bool b = false;
    if (read_bool_word(comp_value, b)) {
        switch (comp_oper) {
        case EFilterOperator::op_equal: return (v != 0) == b;
        case EFilterOperator::op_different: return (v == 0) == b;
        default: bad_operator(comp_oper, "un booléen");
        }
    }
    int64_t n = 0;
    // A value that is no integer matches nothing, not even with op_different.
    if (!read_int64(comp_value, n)) return false;
    // The bit tests work on unsigned copies, so that shifting a negative ordinal does not drag its
    // sign along.
    const auto bits = static_cast<uint64_t>(v), nbits = static_cast<uint64_t>(n);
    switch (comp_oper) {
    case EFilterOperator::op_equal: return v == n;
    case EFilterOperator::op_different: return v != n;
    case EFilterOperator::op_inferior: return v < n;
    case EFilterOperator::op_superior: return v > n;
    case EFilterOperator::op_infequal: return v <= n;
    case EFilterOperator::op_supequal: return v >= n;
    // The value names a bit, folded into 0 .. 31 so that the shift count is valid for negative
    // numbers too: 33 tests bit 1, and -1 gives -1 + 32 = 31.
    case EFilterOperator::op_in: return ((bits >> (((n % 32) + 32) % 32)) & 1u) != 0;
    case EFilterOperator::op_not_in: return ((bits >> (((n % 32) + 32) % 32)) & 1u) == 0;
    case EFilterOperator::op_intersect: return (bits & nbits) != 0;
    case EFilterOperator::op_disjoint: return (bits & nbits) == 0;
    case EFilterOperator::op_nop: return false;
    default: bad_operator(comp_oper, "un ordinal");
    }
}

bool TfilterRec::match(std::string_view v) const {
    std::string s = comp_value;
    // Quotes around the value are taken off and a doubled quote inside stands for one. With them a
    // value can show its leading or trailing blanks. A lone quote character has size 1 and is
    // compared literally.
    if (s.size() > 1 && s.front() == '"' && s.back() == '"') {
        std::string inner;
        for (size_t i = 1; i + 1 < s.size(); ++i) {
            inner += s[i];
            // Skips the second quote of a pair, the closing quote excepted: "a""b" in its outer
            // quotes becomes a"b.
            if (s[i] == '"' && i + 2 < s.size() && s[i + 1] == '"') ++i;
        }
        s = inner;
    }
    switch (comp_oper) {
    // Equality and the searches compare bytes, so case counts. An empty value is found in every
    // text and also starts and ends every text.
    case EFilterOperator::op_equal: return v == s;
    case EFilterOperator::op_different: return v != s;
    case EFilterOperator::op_inferior: return compare_utf16(v, s) < 0;
    case EFilterOperator::op_superior: return compare_utf16(v, s) > 0;
    case EFilterOperator::op_infequal: return compare_utf16(v, s) <= 0;
    case EFilterOperator::op_supequal: return compare_utf16(v, s) >= 0;
    case EFilterOperator::op_in: return v.find(s) != std::string_view::npos;
    case EFilterOperator::op_not_in: return v.find(s) == std::string_view::npos;
    case EFilterOperator::op_startwith: return v.substr(0, s.size()) == s;
    // The length is tested first, as the unsigned difference would wrap for a text shorter than
    // the value.
    case EFilterOperator::op_endwith: return v.size() >= s.size() && v.substr(v.size() - s.size()) == s;
    default: bad_operator(comp_oper, "une chaine de caractères");
    }
}

bool TfilterRec::match(double v, const base::FormatSettings& user) const {
    double f = 0;
    // Only the user's notation is read here, unlike in read_any_float. A value that cannot be read
    // matches nothing, whatever the operator.
    if (!read_user_float(comp_value, user, f)) return false;
    switch (comp_oper) {
    case EFilterOperator::op_equal: return v == f;
    case EFilterOperator::op_different: return v != f;
    case EFilterOperator::op_inferior: return v < f;
    case EFilterOperator::op_superior: return v > f;
    case EFilterOperator::op_infequal: return v <= f;
    case EFilterOperator::op_supequal: return v >= f;
    default: bad_operator(comp_oper, "une chaine de caractères");
    }
}

// ---- One rule ------------------------------------------------------------------

Tcaptured_property::Tcaptured_property(Tcaptured_properties* collection)
    : collection_(collection), children_(std::make_unique<Tcaptured_properties>()) {}

Tcaptured_property::~Tcaptured_property() = default;

// Copies the rule but not collection_: the copy goes on asking its own collection about strings.
// The children are copied in depth, as their collection's Assign makes new rules and calls this
// again for each.
void Tcaptured_property::Assign(const Tcaptured_property& src) {
    if (&src == this) return;
    property_name = src.property_name;
    property_type = src.property_type;
    filter = src.filter;
    content_flags = src.content_flags;
    visibility = src.visibility;
    children_->Assign(*src.children_);
}

// The kinds a property must have for this rule to apply. Characters count as strings, not as
// ordinals. A type outside the enumeration gives an empty list, with which is_captured refuses
// every property.
std::vector<TTypeKind> Tcaptured_property::AllowedKinds() const {
    switch (property_type) {
    case TPropertyType::ordinal_property:
        return {TTypeKind::tkInteger, TTypeKind::tkEnumeration, TTypeKind::tkInt64};
    case TPropertyType::set_property: return {TTypeKind::tkSet};
    case TPropertyType::float_property: return {TTypeKind::tkFloat};
    case TPropertyType::string_property:
        return {TTypeKind::tkChar, TTypeKind::tkString, TTypeKind::tkWChar, TTypeKind::tkLString,
                TTypeKind::tkWString, TTypeKind::tkVariant, TTypeKind::tkUString};
    case TPropertyType::array_property: return {TTypeKind::tkArray, TTypeKind::tkDynArray};
    case TPropertyType::record_property: return {TTypeKind::tkRecord};
    case TPropertyType::font_property:
    case TPropertyType::stringlist_property:
    case TPropertyType::class_property:
    case TPropertyType::collection_property: return {TTypeKind::tkClass};
    }
    return {};
}

// Resolves the path to the object that holds the property, then checks access and kind, the filter
// lines and last the value itself. The lines are joined by "and": the first that fails refuses the
// property.
bool Tcaptured_property::is_captured(const IRttiObjectPtr& C, TRttiValue& aValue,
                                     const base::FormatSettings& user) const {
    if (!C) return false;
    IRttiObjectPtr holder;
    TRttiProperty info;
    if (!resolve_property_path(C, property_name, holder, info)) return false;
    if (!info.writable) return false;
    const auto allowed = AllowedKinds();
    if (std::find(allowed.begin(), allowed.end(), info.kind) == allowed.end()) return false;
    // Relies on the visibility enumerators being ordered from the least to the most visible.
    if (info.visibility < visibility) return false;

    // Filters look at the holder, which for a path through a sub-object need not be C.
    const std::string own_name = rtti_display_name(holder.get());
    for (const std::string& line : filter) {
        TfilterRec f;
        // A line that cannot be decoded sets no condition; the remaining lines still count.
        if (!f.decode_filter(line)) continue;
        if (!f.comp_name.empty() && f.neg && equal_ci(f.comp_name, own_name)) {
            if (f.prop_name.empty()) return false;
            // The negated name exempts this object from the line's condition: "!TEdit.Tag=5" is
            // not tested on a holder shown as TEdit, but is on others.
            continue;
        }
        if (f.prop_name.empty()) continue;
        TRttiProperty fp;
        // A condition on a property the holder does not have counts as failed, so the rule
        // captures nothing there.
        if (!holder->find_property(f.prop_name, fp)) return false;
        if (f.comp_oper == EFilterOperator::op_nop) continue;
        TRttiValue fv;
        if (!holder->read_property(fp, fv)) return false;
        bool ok = true;
        switch (fp.kind) {
        case TTypeKind::tkInteger:
        case TTypeKind::tkEnumeration:
        case TTypeKind::tkInt64: ok = f.match(fv.ordinal); break;
        case TTypeKind::tkFloat: ok = f.match(fv.real, user); break;
        case TTypeKind::tkSet:
        // The contents of sets and objects are not compared: ok stays true and the line passes.
        case TTypeKind::tkClass: break;
        default:
            if (!is_string_kind(fp.kind)) throw ECaptureRuleError("TODO: type de propriété non supporté");
            ok = f.match(std::string_view(fv.text));
        }
        if (!ok) return false;
    }

    switch (property_type) {
    case TPropertyType::string_property: {
        TRttiValue v;
        if (!holder->read_property(info, v)) return false;
        // Handed out before the text is judged, so the caller has the value even when the answer
        // is false.
        aValue = v;
        if (!collection_) return true;
        // The name comes from C, not from the holder, and stays empty for an object that is no
        // component.
        const std::string comp_name = C->is_component() ? C->object_name() : std::string();
        return collection_->IsLocalisableString(trim_controls(v.text), comp_name, info.name, user);
    }
    case TPropertyType::font_property: {
        if (info.type_name != "TFont") return false;
        TRttiValue v;
        if (!holder->read_property(info, v) || !v.object) return false;
        aValue = v;
        return true;
    }
    case TPropertyType::stringlist_property: {
        TRttiValue v;
        if (!holder->read_property(info, v)) return false;
        aValue = v;
        // Only a string list known to be empty is refused; a value not marked as a string list
        // passes.
        return !(v.is_string_list && v.lines.empty());
    }
    // For the other types the checks above suffice. aValue is not touched, so the caller must not
    // expect a value there.
    default: return true;
    }
}

// ---- The collection --------------------------------------------------------

void Tcaptured_properties::set_ignore_strings(const std::vector<std::string>* lines) {
    ignore_strings_.clear();
    if (!lines) return;
    for (const auto& s : *lines) add_ignore_string(s);
}

void Tcaptured_properties::add_ignore_string(std::string_view s) {
    const std::string key = base::unicode_lower(s);
    // The list is kept sorted by the lower-case form while the entries keep their own spelling. An
    // entry that differs only in case is dropped, so the first spelling stays.
    auto it = std::lower_bound(ignore_strings_.begin(), ignore_strings_.end(), key,
                               [](const std::string& a, const std::string& k) { return base::unicode_lower(a) < k; });
    if (it != ignore_strings_.end() && base::unicode_lower(*it) == key) return;
    ignore_strings_.insert(it, std::string(s));
}

Tcaptured_property& Tcaptured_properties::Add() {
    // Each rule is held by its own pointer, so the returned reference survives later additions;
    // Clear and Assign end it. The rule keeps a pointer back to this collection, whose ignore
    // settings it uses.
    items_.push_back(std::make_unique<Tcaptured_property>(this));
    return *items_.back();
}

void Tcaptured_properties::Clear() { items_.clear(); }

void Tcaptured_properties::Assign(const Tcaptured_properties& src) {
    // Without this test, assigning a collection to itself would clear the items before they are
    // copied.
    if (&src == this) return;
    ignore_numbers = src.ignore_numbers;
    ignore_if_default = src.ignore_if_default;
    ignore_tags = src.ignore_tags;
    ignore_smaller_than = src.ignore_smaller_than;
    // Copied as a whole, since the source is already sorted and free of duplicates.
    ignore_strings_ = src.ignore_strings_;
    items_.clear();
    for (const auto& it : src.items_) Add().Assign(*it);
}

void Tcaptured_properties::SetDefault() {
    // Removes the rules only; the ignore settings are replaced one by one at the end.
    Clear();
    auto add = [this](const char* name, TPropertyType type, TContentFlags flags, const char* filter_line) {
        Tcaptured_property& p = Add();
        p.property_name = name;
        p.property_type = type;
        p.content_flags = flags;
        if (filter_line) p.filter.push_back(filter_line);
        p.visibility = TMemberVisibility::mvPublished;
    };
    const TContentFlags html = kFlagHtml | kFlagKeepLinks;
    add("Text", TPropertyType::string_property, 0, nullptr);
    add("TextPrompt", TPropertyType::string_property, 0, nullptr);
    add("Caption", TPropertyType::string_property, 0, nullptr);
    add("HTMLText", TPropertyType::stringlist_property, html, nullptr);
    // Hints count only where they are shown: the filter compares the ordinal of ShowHint with
    // true.
    add("Hint", TPropertyType::string_property, 0, ".ShowHint=True");
    add("HTMLHint", TPropertyType::string_property, html, ".ShowHint=True");
    // The second rule of this name, for objects where the property is a plain string; AllowedKinds
    // keeps the two apart. FindByPropname returns the string list rule, which was added first.
    add("HTMLText", TPropertyType::string_property, html, nullptr);
    add("Items", TPropertyType::stringlist_property, kFlagArray, nullptr);
    add("Strings", TPropertyType::stringlist_property, kFlagArray, nullptr);
    add("Lines", TPropertyType::stringlist_property, kFlagArray, nullptr);
    const std::vector<std::string> ignored{"##"};
    set_ignore_strings(&ignored);
    ignore_smaller_than = 2;
    ignore_tags = "### xxx XXX";
    ignore_numbers = true;
    ignore_if_default = true;
}

// Exact, case-sensitive comparison; with several rules of one name the first added wins. The
// pointer belongs to the collection and is null when nothing matches.
Tcaptured_property* Tcaptured_properties::FindByPropname(std::string_view name) const {
    for (const auto& it : items_)
        if (it->property_name == name) return it.get();
    return nullptr;
}

bool Tcaptured_properties::IsLocalisableString(std::string_view str, std::string_view comp_name,
                                               std::string_view prop_name, const base::FormatSettings& user) const {
    // Counted in UTF-16 units, not bytes: "é" has length 1 and falls under the default limit of 2.
    // The signed cast keeps a negative limit from turning into a huge unsigned number.
    if (static_cast<int64_t>(base::utf16_length(str)) < ignore_smaller_than) return false;
    size_t start = 0;
    const std::string& tags = ignore_tags;
    while (start < tags.size()) {
        size_t end = tags.find_first_of(" \t\r\n", start);
        if (end == std::string::npos) end = tags.size();
        // A tag is searched anywhere in the text and case counts: with "xxx" and "XXX" listed,
        // "abcxxx" is refused and "Xxx" is not. Empty pieces between two separators are skipped,
        // as an empty tag would be found in every text.
        if (end > start && str.find(std::string_view(tags).substr(start, end - start)) != std::string_view::npos)
            return false;
        start = end + 1;
    }
    if (ignore_numbers && read_any_float(str, user)) return false;
    // A text equal to its component's or property's own name is taken for a default, for example
    // "Caption" in the property Caption.
    if (ignore_if_default && (str == comp_name || str == prop_name)) return false;
    const std::string key = base::unicode_lower(str);
    // Compares whole texts without regard to case, so an ignored string inside a longer text does
    // not refuse it.
    for (const auto& s : ignore_strings_)
        if (base::unicode_lower(s) == key) return false;
    return true;
}

}  // namespace orvid::l10n
