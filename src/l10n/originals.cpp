// src/l10n/originals.cpp
#include "l10n/originals.h"

// pcre2.h refuses to compile unless the code unit width is defined first. Width 8 makes the
// unsuffixed names work on bytes, which is how std::string holds UTF-8 here.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <ctime>
#include <limits>
#include <type_traits>

#include "base/encoding.h"
#include "base/format.h"
#include "crypto/file_digest.h"

namespace orvid::l10n {

namespace {

// Hash ids and content hashes both come from here and are compared as plain text, also with ids
// read from saved files. Another hex spelling would make custom_id take stored hash ids for custom
// ones.
std::string md5_hex(std::string_view bytes) {
    auto d = crypto::md5_digest(bytes.data(), bytes.size());
    return base::buffer_to_hex(d.data(), int64_t(d.size()), false);
}

// Characters up to code 32 removed at both ends, as the text routines do.
std::string trim_ctl(std::string_view s) {
    // b and e close in on the kept range. The casts to unsigned char matter: where char is signed,
    // the bytes of a UTF-8 character are negative, would pass the "<= 32" test and be cut off the
    // ends.
    size_t b = 0, e = s.size();
    while (b < e && static_cast<unsigned char>(s[b]) <= 32) ++b;
    while (e > b && static_cast<unsigned char>(s[e - 1]) <= 32) --e;
    return std::string(s.substr(b, e - b));
}

// Folds just A to Z and ignores the locale, so the bytes of multi-byte UTF-8 characters pass
// through unchanged.
std::string ascii_lower(std::string s) {
    for (auto& c : s)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return s;
}

// Compares without regard to the case of A to Z. Other bytes must match exactly, so an accented
// letter differs from its other case.
bool same_text_ascii(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// Splits at each separator character; empty pieces kept, a trailing empty
// piece dropped (so "" gives no piece).
std::vector<std::string> split_keep_empty(std::string_view s, std::string_view seps) {
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t i = 0; i <= s.size(); ++i) {
        // The end of the text counts as a separator, so the last piece is emitted too. Testing i
        // == s.size() first keeps s[i] from being read there.
        if (i == s.size() || seps.find(s[i]) != std::string_view::npos) {
            out.emplace_back(s.substr(start, i - start));
            start = i + 1;
        }
    }
    // One empty piece at most is dropped: "a," gives {"a"}, while "a,," gives {"a", ""}.
    // translation_flags_from_text relies on this by adding a comma of its own.
    if (!out.empty() && out.back().empty()) out.pop_back();
    return out;
}

std::vector<std::string> split_drop_empty(std::string_view s, std::string_view seps) {
    std::vector<std::string> out;
    for (auto& p : split_keep_empty(s, seps))
        if (!p.empty()) out.push_back(std::move(p));
    return out;
}

// The lines of a captured source text: split at every CR and every LF.
std::vector<std::string> capture_lines(std::string_view content) { return split_keep_empty(content, "\r\n"); }

std::string join(const std::vector<std::string>& lines, std::string_view sep) {
    std::string r;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (i) r += sep;
        r += lines[i];
    }
    return r;
}

// Strips surrounding double quotes; a doubled quote inside becomes one.
std::string dequote(std::string s) {
    // Text that does not start with a quote comes back as it is. Otherwise copying ends at the
    // first single quote and what follows it is dropped: "a" x gives a, and "a""b" gives a"b.
    if (s.empty() || s[0] != '"') return s;
    std::string r;
    for (size_t i = 1; i < s.size(); ++i) {
        if (s[i] == '"') {
            if (i + 1 < s.size() && s[i + 1] == '"') {
                r += '"';
                ++i;
            } else {
                return r;
            }
        } else {
            r += s[i];
        }
    }
    return s;  // no closing quote: left as it was
}

// Tells whether the pattern matches somewhere in the subject. The pattern is compiled again on
// each call, and a pattern that does not compile raises EAssertionFailed, since the patterns are
// constants of the code.
bool regex_search(const char* pattern, bool caseless, const std::string& subject) {
    int err = 0;
    PCRE2_SIZE offset = 0;
    // PCRE2_MATCH_INVALID_UTF lets a subject with broken UTF-8 be searched instead of making the
    // match fail with an error, since captured text may hold arbitrary bytes.
    pcre2_code* re = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED,
                                   PCRE2_UTF | PCRE2_MATCH_INVALID_UTF | (caseless ? PCRE2_CASELESS : 0), &err,
                                   &offset, nullptr);
    if (!re) throw base::EAssertionFailed(std::string("bad flag pattern: ") + pattern);
    pcre2_match_data* md = pcre2_match_data_create_from_pattern(re, nullptr);
    int rc = pcre2_match(re, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0, PCRE2_NOTEMPTY, md,
                         nullptr);
    pcre2_match_data_free(md);
    pcre2_code_free(re);
    // pcre2_match answers a negative number both for no match and for an error, so a search that
    // runs into a matching limit counts as no match.
    return rc >= 0;
}

// Turns a typed value into the lines an original stores. Ordinals, floats and sets become one
// line; class, record, array, pointer and similar kinds raise EAssertionFailed; the kinds left to
// default use the value's own text.
void check_set_kind(const base::TValue& v, std::vector<std::string>& lines) {
    using base::TTypeKind;
    switch (v.kind()) {
        case TTypeKind::tkInteger:
        case TTypeKind::tkEnumeration:
        case TTypeKind::tkInt64:
            lines = {std::to_string(v.ordinal())};
            return;
        case TTypeKind::tkFloat:
            // The invariant settings keep the decimal separator independent of the user's locale.
            // The text feeds the hash id, so 9.5 has to read the same on each machine.
            lines = {base::format("%g", {v.as_float()}, base::invariant_format_settings())};
            return;
        case TTypeKind::tkSet: {
            const base::TypeInfo* ti = v.type_info();
            std::string text = "[";
            bool first = true;
            const auto* bytes = static_cast<const uint8_t*>(v.data());
            const auto& names = ti->element ? ti->element->members : std::vector<std::string>{};
            // Walks the set's storage bit by bit, lowest bit of each byte first. With element
            // names {"a", "b", "c"} and a first byte of 5, bits 0 and 2 are set and the line
            // becomes "[a,c]".
            for (size_t i = 0; i < size_t(ti->size) * 8; ++i) {
                if (!((bytes[i / 8] >> (i % 8)) & 1u)) continue;
                if (!first) text += ",";
                first = false;
                // A bit without a matching element name is written as its number, so no member of
                // the set is lost from the text.
                text += i < names.size() ? names[i] : std::to_string(i);
            }
            lines = {text + "]"};
            return;
        }
        case TTypeKind::tkClass:
            throw base::EAssertionFailed("ToDo: map other class types");
        case TTypeKind::tkArray:
        case TTypeKind::tkRecord:
        case TTypeKind::tkDynArray:
        case TTypeKind::tkUnknown:
        case TTypeKind::tkMethod:
        case TTypeKind::tkInterface:
        case TTypeKind::tkClassRef:
        case TTypeKind::tkPointer:
        case TTypeKind::tkProcedure:
        case TTypeKind::tkMRecord:
            throw base::EAssertionFailed("ToDo");
        default:
            lines = {v.as_text()};
            return;
    }
}

}  // namespace

// ---- Flags ------------------------------------------------------------------

std::string_view translation_flag_name(ETranslationFlag f) {
    // Indexed by ordinal, so the order must follow ETranslationFlag. These names are also what
    // build_json writes and load_json reads; renaming one makes files saved before raise
    // EConvertError on load.
    static constexpr std::string_view names[kTranslationFlagCount] = {
        "tf_array",   "tf_multiline", "tf_font",       "tf_var_printf", "tf_var_environment", "tf_var_dollar",
        "tf_html",    "tf_keep_links", "tf_markdown",  "tf_logging",    "tf_important",       "tf_sensitive"};
    auto i = size_t(f);
    return i < std::size(names) ? names[i] : std::string_view{};
}

std::string translation_flags_text(ETranslationFlags flags) {
    std::string r;
    // Goes through the flags by ordinal, so equal sets give equal text however they were built.
    for (int i = 0; i < kTranslationFlagCount; ++i) {
        auto f = ETranslationFlag(i);
        if (!flags.contains(f)) continue;
        if (!r.empty()) r += ",";
        r += translation_flag_name(f);
    }
    return r;
}

ETranslationFlags translation_flags_from_text(std::string_view text) {
    std::string t = trim_ctl(text);
    if (!t.empty() && t.front() == '[') t.erase(0, 1);
    if (!t.empty() && t.back() == ']') t.pop_back();
    ETranslationFlags r;
    // Blank text and "[]" both mean the empty set and return here. Past this point an empty name
    // is an error.
    if (trim_ctl(t).empty()) return r;
    // The added comma takes up the one trailing empty piece that split_keep_empty drops. For
    // "tf_html," the split sees "tf_html,," and yields "tf_html" and "", and the empty name then
    // raises instead of passing unnoticed.
    for (const auto& piece : split_keep_empty(t + ",", ",")) {
        std::string name = trim_ctl(piece);
        bool found = false;
        for (int i = 0; i < kTranslationFlagCount; ++i)
            if (translation_flag_name(ETranslationFlag(i)) == name) {
                r.include(ETranslationFlag(i));
                found = true;
            }
        if (!found) throw base::EConvertError("Invalid enumeration name \"" + name + "\" in flags text");
    }
    return r;
}

const std::array<TTranslationFlagCapture, 15>& translation_flag_captures() {
    // The words must stay in lower case, because CreateFromCapture lowers the word it has read and
    // then compares exactly. Several words may name one flag: "printf" and "printf_var" both give
    // tf_var_printf.
    static const std::array<TTranslationFlagCapture, 15> rows = {{
        {"array", tf_array},
        {"multiline", tf_multiline},
        {"font", tf_font},
        {"printf_var", tf_var_printf},
        {"printf", tf_var_printf},
        {"environment_var", tf_var_environment},
        {"environment", tf_var_environment},
        {"dollar_var", tf_var_dollar},
        {"dvar", tf_var_dollar},
        {"html", tf_html},
        {"keep_links", tf_keep_links},
        {"markdown", tf_markdown},
        {"log", tf_logging},
        {"important", tf_important},
        {"sensitive", tf_sensitive},
    }};
    return rows;
}

// ---- Component paths --------------------------------------------------------

std::string component_name(const TLiveObject* obj) {
    if (!obj) return {};
    auto n = obj->name();
    if (n && !n->empty()) return *n;
    // An object without a name is told by its class, such as "@TFont". Siblings of one class
    // without names therefore share the same name in a path.
    return "@" + obj->class_name();
}

// Builds the path by recursion from the object up to its topmost named ancestor. With OkButton in
// Panel1 in MainForm, and the application as the form's parent, the result is
// "MainForm.Panel1.OkButton".
std::string component_path(const TLiveObject* obj, bool designing) {
    if (!obj) return {};
    std::string name = component_name(obj);
    // Objects that are not components, such as fonts or style elements, have no place in the
    // component tree, so their own name is the whole path.
    if (name.empty() || !obj->is_component()) return name;
    const TLiveObject* parent = obj->parent_component();
    if (!parent) return name;
    bool stop;
    if (!designing) {
        // At run time the walk ends below the application object, whose name must not become part
        // of the path. While designing, it ends at a form or frame whose parent has one of the two
        // host names tested below.
        stop = parent->role() == ELiveRole::lr_application;
    } else {
        auto pname = parent->name().value_or("");
        stop = (obj->role() == ELiveRole::lr_form && pname == "FormBoundary") ||
               (obj->role() == ELiveRole::lr_frame && pname == "ControlForm");
    }
    if (stop) return name;
    return component_path(parent, designing) + "." + name;
}

std::string style_name(const TLiveObject* obj) { return obj ? obj->style_name() : std::string{}; }

// ---- Captured entities ------------------------------------------------------

bool TCapturedEntity::is_key_value(std::pair<std::string, std::string>& kv) const {
    bool in_quotes = false;
    for (size_t i = 0; i < content.size(); ++i) {
        char c = content[i];
        // A doubled quote inside a quoted part flips the state twice, so the scan is still inside
        // the quotes after it, which agrees with how dequote reads it.
        if (c == '"') in_quotes = !in_quotes;
        else if (!in_quotes && (c == '=' || c == ':')) {
            kv.first = dequote(trim_ctl(std::string_view(content).substr(0, i)));
            kv.second = dequote(trim_ctl(std::string_view(content).substr(i + 1)));
            return true;
        }
    }
    return false;
}

// Must give the hash that Getid computes for an item made by CreateFromCapture, as
// add_source_original looks the text up by it before building an item. Line ends drop out:
// "a\r\nb" and "a\nb" both hash "ab".
std::string TCapturedEntity::content_MD5() const { return md5_hex(join(capture_lines(content), "")); }

// ---- References -------------------------------------------------------------

std::shared_ptr<TOriginalReference> TOriginalReference::CreateFromComponent(TLiveObject* aComp,
                                                                            const std::string& aunit_name,
                                                                            const std::string& acomp_path,
                                                                            const std::string& aprop_name,
                                                                            int64_t aRevision, bool in_stylebook) {
    auto r = std::make_shared<TOriginalReference>();
    r->Fsource = in_stylebook ? lss_stylebook : lss_component;
    r->Funit_name = aunit_name;
    r->Fcomp_path = acomp_path;
    r->Fprop_name = aprop_name;
    r->Frevision = aRevision;
    r->Finstance = aComp;
    float cx = 0, cy = 0;
    // Fsize keeps its initial value when the object is no container or is null. build_json leaves
    // a size of 0 by 0 out.
    if (aComp && aComp->container_size(cx, cy)) r->Fsize = {cx, cy};
    return r;
}

std::shared_ptr<TOriginalReference> TOriginalReference::CreateFromSourceCode(const std::string& unit_name,
                                                                             int32_t line, int32_t col,
                                                                             int64_t aRevision) {
    auto r = std::make_shared<TOriginalReference>();
    r->Fsource = lss_code;
    r->Funit_name = unit_name;
    r->Fcomp_path = std::to_string(line) + "," + std::to_string(col);
    r->FLine = line;
    r->FColumn = col;
    r->Frevision = aRevision;
    return r;
}

std::string TOriginalReference::comp_name() const {
    // Takes the last non-empty piece, so "MainForm.Panel1.OkButton" gives "OkButton". A code
    // reference has no dot in its path and gives the whole "12,5".
    auto pieces = split_drop_empty(Fcomp_path, ".");
    return pieces.empty() ? std::string{} : pieces.back();
}

std::string TOriginalReference::Getkey() const {
    // A key read from a file wins over the computed one. Otherwise a component gives something
    // like "MainForm.OkButton.Caption", and a code reference something like "main.cpp (12,5)".
    if (!Fkey.empty()) return Fkey;
    switch (Fsource) {
        case lss_component:
        case lss_stylebook:
            return Fcomp_path + "." + Fprop_name;
        case lss_code:
            return Funit_name + " (" + Fcomp_path + ")";
        default:
            return Funit_name + "/" + Fcomp_path + "." + Fprop_name;
    }
}

bool TOriginalReference::position_in_source(int32_t& line, int32_t& column) const {
    // Both outputs are written in either case; the result tells whether they are a source
    // position.
    line = FLine;
    column = FColumn;
    return Fsource == lss_code;
}

bool TOriginalReference::Same(const IOriginalReferenceInternalPtr& value) const {
    if (!value) return false;
    // The source of value, not of this reference, picks the comparison. Component references must
    // also share the live object, so two instances of one form, with equal paths, keep separate
    // references. The other sources compare unit, path and property.
    if (value->Getsource() == lss_component)
        return value->Getcomp_path() == Fcomp_path && value->Getprop_name() == Fprop_name &&
               value->Getinstance() == Finstance;
    return value->Getunit_name() == Funit_name && value->Getcomp_path() == Fcomp_path &&
           value->Getprop_name() == Fprop_name;
}

IOriginalReferenceInternalPtr TOriginalReference::clone() const {
    // The live object is left out, so the copy starts unbound. attach_instance relies on this to
    // bind the copy to a second object while the first reference keeps its own.
    auto r = std::make_shared<TOriginalReference>();
    r->Fsource = Fsource;
    r->Funit_name = Funit_name;
    r->Fcomp_path = Fcomp_path;
    r->Fprop_name = Fprop_name;
    r->Fkey = Fkey;
    r->Frevision = Frevision;
    r->Fsize = Fsize;
    r->Finfos = Finfos;
    return r;
}

json TOriginalReference::build_json(bool all_infos) const {
    json j = json::object();
    // The source is stored as its ordinal and load_json casts it back, so reordering
    // ESourceReference would change the meaning of saved files.
    j["src"] = int(Fsource);
    // Empty members are left out, and load_json reads a missing text as "". Just an explicitly set
    // key is written; a computed one can be rebuilt by Getkey.
    if (!Fkey.empty()) j["key"] = Fkey;
    if (!Funit_name.empty()) j["uname"] = Funit_name;
    if (!Fcomp_path.empty()) j["qname"] = Fcomp_path;
    if (!Fprop_name.empty()) j["pname"] = Fprop_name;
    if (!Fsoft_id.empty()) j["softid"] = Fsoft_id;
    if (Fsize.cx != 0 || Fsize.cy != 0) {
        j["cx"] = double(Fsize.cx);
        j["cy"] = double(Fsize.cy);
    }
    j["line"] = FLine;
    j["column"] = FColumn;
    if (Frevision != 0) j["rev"] = Frevision;
    if (all_infos) {
        json nfo = json::array();
        for (const auto& s : Finfos)
            if (!s.empty()) nfo.push_back(s);
        if (!nfo.empty()) j["nfo"] = std::move(nfo);
    }
    return j;
}

namespace {
std::string jstr(const json& j, const char* key) {
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string{};
}
// A number member converted to T; 0 when absent or not a number, and
// numbers outside T's range are clamped (files are outside input).
template <typename T>
T jnum(const json& j, const char* key) {
    auto it = j.find(key);
    if (it == j.end() || !it->is_number()) return T{};
    if constexpr (std::is_floating_point_v<T>) {
        double d = it->get<double>();
        // Converting a double outside float's range is undefined behaviour in C++, so the value is
        // clamped first: 1e300 becomes the largest float.
        return static_cast<T>(std::clamp<double>(d, std::numeric_limits<T>::lowest(), std::numeric_limits<T>::max()));
    } else {
        // The JSON library also answers true to is_number_integer for unsigned numbers, so these
        // must be handled first. Read as int64_t, a number above its maximum would turn negative
        // instead of being clamped.
        if (it->is_number_unsigned()) {
            uint64_t u = it->get<uint64_t>();
            return u > uint64_t(std::numeric_limits<T>::max()) ? std::numeric_limits<T>::max() : T(u);
        }
        if (it->is_number_integer()) {
            int64_t v = it->get<int64_t>();
            return std::clamp<int64_t>(v, std::numeric_limits<T>::min(), std::numeric_limits<T>::max());
        }
        double d = it->get<double>();
        // Only NaN differs from itself. It would slip through both range tests below and reach a
        // cast that is undefined for it.
        if (!(d == d)) return T{};
        // The range is tested before the cast because casting an out-of-range double is undefined.
        // For int64_t the maximum rounds up to 2^63 as a double, so ">=" is needed to catch
        // exactly that value.
        if (d <= double(std::numeric_limits<T>::min())) return std::numeric_limits<T>::min();
        if (d >= double(std::numeric_limits<T>::max())) return std::numeric_limits<T>::max();
        return T(d);
    }
}
}  // namespace

// Replaces the members with what the JSON holds; missing or wrongly typed members become empty or
// 0. False means src is no object or gives no path, and TOriginalItem::load_json then drops the
// reference.
bool TOriginalReference::load_json(const json* src) {
    if (!src || !src->is_object()) return false;
    const json& j = *src;
    int s = jnum<int>(j, "src");
    // 0 to 3 are the ordinals of ESourceReference. Other numbers become lss_unspecified rather
    // than an enumerator that does not exist.
    Fsource = s >= 0 && s <= 3 ? ESourceReference(s) : lss_unspecified;
    Fkey = jstr(j, "key");
    Funit_name = jstr(j, "uname");
    Fcomp_path = jstr(j, "qname");
    Fprop_name = jstr(j, "pname");
    Fsoft_id = jstr(j, "softid");
    Fsize = {jnum<float>(j, "cx"), jnum<float>(j, "cy")};
    FLine = jnum<int32_t>(j, "line");
    FColumn = jnum<int32_t>(j, "column");
    Frevision = jnum<int64_t>(j, "rev");
    Finfos.clear();
    if (auto it = j.find("nfo"); it != j.end() && it->is_array())
        for (const auto& e : *it)
            if (e.is_string()) Finfos.push_back(e.get<std::string>());
    // A live object cannot come from a file. The reference stays unbound until reconnect_instance
    // or attach_instance finds it by its path.
    Finstance = nullptr;
    return !Fcomp_path.empty();
}

// ---- Originals --------------------------------------------------------------

std::shared_ptr<TOriginalItem> TOriginalItem::CreateFromJSON(const json* JS) {
    auto r = std::make_shared<TOriginalItem>();
    if (!r->load_json(JS)) throw ELocalisationError("Corrupt original file");
    return r;
}

std::shared_ptr<TOriginalItem> TOriginalItem::CreateFromValue(const TOriginalValue& aValue, ETranslationFlags aFlags,
                                                              int64_t aRevision) {
    auto r = std::make_shared<TOriginalItem>();
    r->Frevision = aRevision;
    // set_value raises for a value kind it cannot turn into text, and then no item is returned.
    r->set_value(aValue);
    r->FFlags = aFlags;
    return r;
}

std::shared_ptr<TOriginalItem> TOriginalItem::CreateFromCapture(const TCapturedEntity& capture,
                                                                std::span<const TCapturedEntity> comments,
                                                                const std::string& filename, int64_t aRevision) {
    auto r = std::make_shared<TOriginalItem>();
    // Flags build up in three steps whose order counts: first those guessed from the text, then
    // the words AddReferenceFromCapture finds in the comments, last the loop below, which can also
    // take flags away again.
    r->FFlags = AnalyseFlags(capture.content, {});
    r->Frevision = aRevision;
    r->FTextArray = capture_lines(capture.content);
    // This also stores the comments as infos on the new reference. r is not shared yet, so the
    // direct writes to its fields in this method need no lock.
    r->AddReferenceFromCapture(capture, comments, filename, aRevision);
    for (const auto& c : comments) {
        std::pair<std::string, std::string> kv;
        if (!c.is_key_value(kv)) continue;
        std::string key = ascii_lower(kv.first);
        if (key == "id") {
            r->Fid = kv.second;
        } else if (key == "flags") {
            for (const auto& piece : split_keep_empty(kv.second, ",; ")) {
                size_t i = 0;
                bool remove = false;
                // Each "-" flips the sense: "-html" removes the flag and "--html" adds it, while
                // "+" changes nothing. This lets a comment undo a wrong guess of AnalyseFlags.
                while (i < piece.size() && (piece[i] == '-' || piece[i] == '+' || piece[i] == ' ')) {
                    if (piece[i] == '-') remove = !remove;
                    ++i;
                }
                std::string word = ascii_lower(trim_ctl(std::string_view(piece).substr(i)));
                bool known = false;
                for (const auto& row : translation_flag_captures()) {
                    if (row.name != word) continue;
                    known = true;
                    if (remove) r->FFlags.exclude(row.flag);
                    else r->FFlags.include(row.flag);
                    break;
                }
                // An unknown word raises with its file and position, so a typing mistake in a
                // source comment is reported rather than ignored.
                if (!known)
                    throw ELocalisationError(base::format("Translation Flag \"%s\" is unknown in file %s at position (%d:%d)",
                                                          {piece, filename, int32_t(capture.line), int32_t(capture.col)},
                                                          base::invariant_format_settings()));
            }
        }
    }
    return r;
}

ETranslationFlags TOriginalItem::AnalyseFlags(const std::string& S, ETranslationFlags Def) {
    // Starts from Def and only adds to it. The rules are tested independently, so one text can
    // earn several flags: "%s in $HOME" gets tf_var_printf and tf_var_dollar.
    ETranslationFlags r = Def;
    if (S.empty()) return r;
    struct Rule {
        const char* pattern;
        bool caseless;
        ETranslationFlag flag;
    };
    // The patterns judge form, not meaning. "50%done" counts as printf text because "%d" matches
    // inside it, and a comment with "-printf" is the way to correct that.
    static const Rule rules[] = {
        {R"(%(?:\d{1,2}:)?(?:-)?(?:\d{1,2})?(\.\d{1,2})?[duefgnmpsx])", true, tf_var_printf},
        {R"(%\w+%)", false, tf_var_environment},
        {R"(\$\w+)", false, tf_var_dollar},
        {R"(<([^>]+)>)", false, tf_html},
        {R"(https?:\/\/[a-z]{1,64}\.[a-z0-9-_]{1,128}\.[a-z]{1,64})", false, tf_sensitive},
    };
    for (const auto& rule : rules)
        if (regex_search(rule.pattern, rule.caseless, S)) r.include(rule.flag);
    // In markup a line break is mere layout, so a text flagged tf_html is not made multiline here.
    // Trimming first means that a break at either end does not count: "Save\n" stays single-line.
    if (!r.contains(tf_html)) {
        std::string t = trim_ctl(S);
        if (t.find_first_of("\r\n") != std::string::npos) r.include(tf_multiline);
    }
    return r;
}

std::string TOriginalItem::string_hash() const {
    std::shared_lock l(Flock);
    // The lines are joined without a separator, as in content_MD5 and Getid; the three must agree
    // for look-ups by hash to work.
    return md5_hex(join(FTextArray, ""));
}

std::string TOriginalItem::joined_locked() const { return join(FTextArray, "\n"); }

std::string TOriginalItem::Getid() {
    // Takes the lock for writing although it reads, because the first call stores the computed
    // hash in Fid.
    std::unique_lock l(Flock);
    if (Fid.empty()) Fid = md5_hex(join(FTextArray, ""));
    return Fid;
}

bool TOriginalItem::custom_id() const {
    std::shared_lock l(Flock);
    // An id counts as custom when it differs from the hash of the current text. Fid may also hold
    // the hash itself, stored by Getid, so a test for emptiness alone would not do.
    return !Fid.empty() && Fid != md5_hex(join(FTextArray, ""));
}

void TOriginalItem::Setid(const std::string& v) {
    std::unique_lock l(Flock);
    if (v == Fid) return;
    // Setting the text's own hash as id stores nothing, so Getid computes it again from the text
    // when it is next asked.
    Fid = v == md5_hex(join(FTextArray, "")) ? std::string{} : v;
}

std::vector<IOriginalReferencePtr> TOriginalItem::references() const {
    std::shared_lock l(Flock);
    // The caller gets a copy of the list and can walk it without the lock, but the references in
    // it are the same objects. remove_reference needs that, as it finds them by identity.
    return {Frefs.begin(), Frefs.end()};
}

std::vector<IOriginalReferenceInternalPtr> TOriginalItem::refs() const {
    std::shared_lock l(Flock);
    return Frefs;
}

ETranslationFlags TOriginalItem::Getflags() const {
    std::shared_lock l(Flock);
    return FFlags;
}
void TOriginalItem::Setflags(ETranslationFlags v) {
    std::unique_lock l(Flock);
    FFlags = v;
}
int64_t TOriginalItem::Getrevision() const {
    std::shared_lock l(Flock);
    return Frevision;
}
void TOriginalItem::Setrevision(int64_t v) {
    std::unique_lock l(Flock);
    Frevision = v;
}
std::string TOriginalItem::Getas_string() const {
    std::shared_lock l(Flock);
    return joined_locked();
}
std::vector<std::string> TOriginalItem::Getas_array() const {
    std::shared_lock l(Flock);
    return FTextArray;
}
bool TOriginalItem::is_array() const {
    std::shared_lock l(Flock);
    return FFlags.contains(tf_array);
}
int32_t TOriginalItem::string_count() const {
    std::shared_lock l(Flock);
    // A text that is no array counts as one string, whether it is empty or spans several lines.
    // The store adds these numbers up for its count.
    return FFlags.contains(tf_array) ? int32_t(FTextArray.size()) : 1;
}
void TOriginalItem::Setas_string(const std::string& v) {
    std::unique_lock l(Flock);
    if (v.empty()) FTextArray.clear();
    else if (FFlags.contains(tf_array)) {
        FTextArray.clear();
        size_t start = 0;
        // Keeps a trailing empty line, unlike split_keep_empty: "a\n" becomes {"a", ""}. Joining
        // with "\n" in Getas_string then gives back exactly the text that was set.
        for (;;) {
            size_t p = v.find('\n', start);
            FTextArray.push_back(v.substr(start, p == std::string::npos ? std::string::npos : p - start));
            if (p == std::string::npos) break;
            start = p + 1;
        }
    } else FTextArray = {v};
}
void TOriginalItem::Setas_array(const std::vector<std::string>& v) {
    std::unique_lock l(Flock);
    FTextArray = v;
}

int32_t TOriginalItem::reference_count() const {
    std::shared_lock l(Flock);
    return int32_t(Frefs.size());
}

ESourceRefs TOriginalItem::source_refs() const {
    std::shared_lock l(Flock);
    ESourceRefs r;
    for (const auto& ref : Frefs) r.include(ref->Getsource());
    return r;
}

ITranslatedItemPtr TOriginalItem::translation() {
    {
        std::shared_lock l(Flock);
        if (FTranslation) return FTranslation;
    }
    // Without a held entry a new one is made with no parent translation, and this method does not
    // store it. ensure_translation is the one that creates an entry and keeps it.
    return new_localised_item(nullptr, shared_from_this());
}

bool TOriginalItem::have_translation() {
    ITranslatedItemInternalPtr tx;
    return tx_avail(tx) && tx->avail() == translation_available;
}

void TOriginalItem::set_gui(std::shared_ptr<IGuiLink> link) {
    std::unique_lock l(Flock);
    Fgui_ref = std::move(link);
}

bool TOriginalItem::have_gui(std::string_view class_name, void*& obj) const {
    std::shared_lock l(Flock);
    // Without a link the answer is false and obj is left as it was, so callers must test the
    // result before using obj.
    return Fgui_ref && Fgui_ref->have_client(class_name, obj);
}

bool TOriginalItem::find_reference(TLiveObject* instance, const std::string& prop_name,
                                   IOriginalReferenceInternalPtr& ref) const {
    std::shared_lock l(Flock);
    for (const auto& r : Frefs) {
        if (r->Getinstance() != instance) continue;
        // An empty prop_name accepts whichever property comes first for the instance.
        if (!prop_name.empty() && r->Getprop_name() != prop_name) continue;
        ref = r;
        return true;
    }
    return false;
}

// Binds a newly created object to the unbound component references with its path, for instance
// after its form was closed and opened again. prop_names tells the caller which properties belong
// to this original.
bool TOriginalItem::reconnect_instance(TLiveObject* instance, const std::string& comp_path,
                                       std::vector<std::string>& prop_names) {
    std::unique_lock l(Flock);
    prop_names.clear();
    for (const auto& r : Frefs) {
        if (r->Getsource() != lss_component || r->Getcomp_path() != comp_path || r->Getinstance()) continue;
        r->Setinstance(instance);
        prop_names.push_back(r->Getprop_name());
    }
    return !prop_names.empty();
}

bool TOriginalItem::attach_instance(TLiveObject* instance, const std::string& comp_path,
                                    const std::string& prop_name) {
    std::unique_lock l(Flock);
    for (const auto& r : Frefs) {
        auto s = r->Getsource();
        if ((s != lss_component && s != lss_stylebook) || r->Getcomp_path() != comp_path ||
            r->Getprop_name() != prop_name)
            continue;
        // The reference already serves another object, so a copy is added for this one. push_back
        // may move the vector's elements, which invalidates the loop; the return below must follow
        // before the loop goes on.
        if (r->Getinstance()) {
            auto c = r->clone();
            c->Setinstance(instance);
            Frefs.push_back(c);
        } else {
            r->Setinstance(instance);
        }
        return true;
    }
    return false;
}

void TOriginalItem::clear_instances() {
    std::unique_lock l(Flock);
    for (const auto& r : Frefs)
        if (r->Getsource() == lss_component) r->Setinstance(nullptr);
}

bool TOriginalItem::remove_instance(TLiveObject* instance) {
    std::unique_lock l(Flock);
    bool removed = false;
    // Walks from the back, so erasing an element moves just those already visited and none is
    // skipped.
    for (size_t i = Frefs.size(); i-- > 0;) {
        if (Frefs[i]->Getsource() == lss_component && Frefs[i]->Getinstance() == instance) {
            Frefs.erase(Frefs.begin() + ptrdiff_t(i));
            removed = true;
        }
    }
    return removed;
}

bool TOriginalItem::add_reference(const IOriginalReferenceInternalPtr& ref, bool replace_same) {
    std::unique_lock l(Flock);
    for (auto& r : Frefs) {
        // Same is asked on the new reference with the stored one as argument, so the stored one's
        // source decides the comparison. False means that an equal reference was there, whether or
        // not it was replaced.
        if (ref->Same(r)) {
            if (replace_same) r = ref;
            return false;
        }
    }
    Frefs.push_back(ref);
    return true;
}

void TOriginalItem::remove_references(ESourceRefs sources) {
    if (sources.empty()) return;
    std::unique_lock l(Flock);
    if (sources == ESourceRefs{lss_component, lss_code}) {
        Frefs.clear();
        return;
    }
    // Reached with a non-empty set other than the pair tested above; references whose source is in
    // the set go, and the rest keep their order.
    std::erase_if(Frefs, [&](const auto& r) { return sources.contains(r->Getsource()); });
}

bool TOriginalItem::remove_reference(const IOriginalReferencePtr& ref) {
    std::unique_lock l(Flock);
    for (auto it = Frefs.begin(); it != Frefs.end(); ++it) {
        // Compares by object, not by content: an equal clone is not removed. The cast brings both
        // pointers to the same interface type before they are compared.
        if (static_cast<IOriginalReference*>(it->get()) == ref.get()) {
            Frefs.erase(it);
            return true;
        }
    }
    return false;
}

bool TOriginalItem::set_value(const TOriginalValue& value) {
    // The lines are built before the lock is taken and before a member changes, so a kind that
    // raises leaves the item as it was.
    std::vector<std::string> lines;
    switch (value.kind) {
        case TOriginalValue::Kind::value:
            check_set_kind(value.value, lines);
            break;
        case TOriginalValue::Kind::font:
            // A font becomes three "name=value" lines, such as "Family=Arial", "Size=9.5" and
            // "Style=[bold,italic]".
            lines = {"Family=" + value.font.family,
                     "Size=" + base::format("%g", {value.font.size}, base::invariant_format_settings()),
                     "Style=[" + join(value.font.style, ",") + "]"};
            break;
        case TOriginalValue::Kind::strings:
            lines = value.strings;
            break;
        case TOriginalValue::Kind::none:
            throw base::EAssertionFailed("ToDo");
    }
    std::unique_lock l(Flock);
    FValue = value;
    FTextArray = std::move(lines);
    return true;
}

bool TOriginalItem::AddReferenceFromCapture(const TCapturedEntity& capture, std::span<const TCapturedEntity> comments,
                                            const std::string& filename, int64_t aRevision) {
    std::string unit = filename;
    // Keeps just the file name, accepting both kinds of slash: "src/ui/main.cpp" becomes
    // "main.cpp".
    if (auto p = unit.find_last_of("/\\"); p != std::string::npos) unit.erase(0, p + 1);
    auto ref = TOriginalReference::CreateFromSourceCode(unit, int32_t(capture.line), int32_t(capture.col), aRevision);
    // Replacing an equal reference gives a place that is scanned again the new revision and fresh
    // infos. Either way the list now holds this very ref, so the infos added below reach the
    // stored reference.
    bool added = add_reference(ref, true);
    ETranslationFlags extra;
    for (const auto& c : comments) {
        if (c.content.rfind("flags:", 0) == 0) {
            // Six is the length of "flags:". Unknown words are passed over here, whereas
            // CreateFromCapture raises for them. A word with a leading "-" matches no row, so this
            // method can add flags but not remove them.
            for (const auto& piece : split_drop_empty(std::string_view(c.content).substr(6), "\r\n\t, ;"))
                for (const auto& row : translation_flag_captures())
                    if (same_text_ascii(row.name, piece)) extra.include(row.flag);
        }
        if (c.content.rfind("log_kind:", 0) == 0) extra.include(tf_logging);
        ref->add_info(c.content);
    }
    std::unique_lock l(Flock);
    FFlags.bits |= extra.bits;
    return added;
}

json TOriginalItem::build_json(bool all_infos) {
    // Getid takes the item's lock for writing, so it must run before the read lock below is taken.
    std::string id = Getid();
    std::shared_lock l(Flock);
    json j = json::object();
    j["id"] = id;
    json refs = json::array();
    for (const auto& r : Frefs) refs.push_back(r->build_json(all_infos));
    j["refs"] = std::move(refs);
    j["flags"] = translation_flags_text(FFlags);
    j["revn"] = Frevision;
    j["text"] = FTextArray;
    return j;
}

bool TOriginalItem::load_json(const json* src) {
    if (!src || !src->is_object()) return false;
    const json& j = *src;
    std::vector<IOriginalReferenceInternalPtr> refs;
    if (auto it = j.find("refs"); it != j.end() && it->is_array())
        for (const auto& e : *it) {
            auto r = std::make_shared<TOriginalReference>();
            // A reference without a path is dropped and the rest of the original still loads.
            if (r->load_json(&e)) refs.push_back(r);
        }
    // An unknown flag name raises here, before the lock and the first assignment, so the item
    // keeps its former content.
    ETranslationFlags flags = translation_flags_from_text(jstr(j, "flags"));
    std::vector<std::string> lines;
    // An element that is not text becomes an empty line instead of being skipped, so the lines
    // after it keep their index.
    if (auto it = j.find("text"); it != j.end() && it->is_array())
        for (const auto& e : *it) lines.push_back(e.is_string() ? e.get<std::string>() : std::string{});
    std::unique_lock l(Flock);
    Fid = jstr(j, "id");
    Frefs = std::move(refs);
    FFlags = flags;
    Frevision = jnum<int64_t>(j, "revn");
    FTextArray = std::move(lines);
    return true;
}

bool TOriginalItem::referenced_since(int64_t revision) const {
    std::shared_lock l(Flock);
    return std::any_of(Frefs.begin(), Frefs.end(), [&](const auto& r) { return r->Getrevision() >= revision; });
}

// The entry an original holds refers back to it weakly (held_by_original), so
// an original the store lets go is freed with its entry. The entries are told
// without the original's lock held.
void TOriginalItem::attach_translation(const ITranslatedItemInternalPtr& tx) {
    ITranslatedItemInternalPtr old;  // released after the lock
    {
        std::unique_lock l(Flock);
        old = std::move(FTranslation);
        FTranslation = tx;
    }
    // Attaching the entry that is already held, or null over null, changes nothing and must not
    // tell the entry about it a second time.
    if (old == tx) return;
    if (tx) tx->held_by_original(this, true);
    if (old) old->held_by_original(this, false);
}

void TOriginalItem::detach_translation(const ITranslatedItemInternalPtr& tx) {
    ITranslatedItemInternalPtr old;
    {
        std::unique_lock l(Flock);
        // Lets go of tx just when it is still the held entry. A late call for an entry that was
        // already replaced leaves its successor in place.
        if (FTranslation == tx) old = std::move(FTranslation);
    }
    if (old) old->held_by_original(this, false);
}

ITranslatedItemInternalPtr TOriginalItem::ensure_translation(const ITranslationInternalPtr& parent) {
    {
        std::shared_lock l(Flock);
        if (FTranslation) return FTranslation;
    }
    // The entry is made without the lock, so two threads may both get here. The first to store its
    // entry wins; the other's is dropped and both return the stored one.
    auto tx = new_localised_item(parent, shared_from_this());
    ITranslatedItemInternalPtr result;
    {
        std::unique_lock l(Flock);
        if (!FTranslation) FTranslation = tx;
        result = FTranslation;
    }
    // Only the thread whose entry was stored tells it that it is held, so held_by_original is
    // called once for it.
    if (result == tx) tx->held_by_original(this, true);
    return result;
}

void TOriginalItem::apply_translation(TTranslationStats& stats) {
    stats.original_count++;
    ITranslatedItemInternalPtr tx;
    bool has_refs;
    {
        std::shared_lock l(Flock);
        has_refs = !Frefs.empty();
        tx = FTranslation;
    }
    // An original that nothing refers to counts as an orphan even when it has no entry. The entry
    // is applied outside the lock, on the copy of the pointer taken above.
    if (!has_refs) stats.orphan_translation++;
    else if (tx) tx->apply_translation(stats);
}

bool TOriginalItem::tx_avail(ITranslatedItemInternalPtr& tx) const {
    std::shared_lock l(Flock);
    tx = FTranslation;
    return tx != nullptr;
}

// ---- Store ------------------------------------------------------------------

TNakedOriginalProvider::TNakedOriginalProvider(IComponentLocaliser* aControlLocaliser)
    : FComponentLocaliser(aControlLocaliser) {}

TNakedOriginalProvider::~TNakedOriginalProvider() {
    // An entry that lives on elsewhere keeps its original; the rest go with
    // their originals.
    for (const auto& o : FAll) o->attach_translation(nullptr);
}

INakedOriginalProviderPtr new_naked_original_provider(IComponentLocaliser* aControlLocaliser) {
    return std::make_shared<TNakedOriginalProvider>(aControlLocaliser);
}

IComponentLocaliser* TNakedOriginalProvider::localiser() {
    // The lock covers just the reading of the pointer. The forwarding methods below call the
    // localiser without it, so the localiser may call back into the store.
    std::shared_lock l(Flock);
    return FComponentLocaliser;
}

std::string TNakedOriginalProvider::build_originals_qpath() {
    auto* c = localiser();
    return c ? c->build_originals_qpath() : std::string{};
}
bool TNakedOriginalProvider::save_originals(const std::string& fqpath) {
    auto* c = localiser();
    return c && c->save_originals(fqpath);
}
bool TNakedOriginalProvider::localise_control(TLiveObject* control) {
    auto* c = localiser();
    return c && c->localise_control(control);
}
void TNakedOriginalProvider::start_apply_translation(const ITranslationPtr& aTx) {
    if (auto* c = localiser()) c->start_apply_translation(aTx);
}
void TNakedOriginalProvider::crawl_comps(TLiveObject* aComp, bool reconnect_only, const std::string& aFilePath) {
    if (auto* c = localiser()) c->crawl_comps(aComp, reconnect_only, aFilePath);
}
void TNakedOriginalProvider::crawl_styles(const std::string& path_prefix, TLiveObject* aStyle, bool reconnect_only,
                                          const std::string& aFilePath) {
    if (auto* c = localiser()) c->crawl_styles(path_prefix, aStyle, reconnect_only, aFilePath);
}
void TNakedOriginalProvider::begin_crawl(const std::shared_ptr<IComponentCrawlNotifClient>& aClient) {
    if (auto* c = localiser()) c->begin_crawl(aClient);
}
void TNakedOriginalProvider::end_crawl() {
    if (auto* c = localiser()) c->end_crawl();
}

int32_t TNakedOriginalProvider::count() {
    std::shared_lock l(Flock);
    // Counts strings, not originals: an array original of three lines adds 3, as string_count told
    // when the item was added.
    return Fstrings_count;
}

int32_t TNakedOriginalProvider::reference_count() {
    int32_t n = 0;
    for (const auto& o : original_items()) n += o->reference_count();
    return n;
}

std::string TNakedOriginalProvider::Getlookup_folder() {
    std::shared_lock l(Flock);
    return FLookup_folder;
}
void TNakedOriginalProvider::Setlookup_folder(const std::string& v) {
    std::unique_lock l(Flock);
    FLookup_folder = v;
}

int32_t TNakedOriginalProvider::load_originals_json(const json* jo) {
    // The store is emptied before jo is looked at, so it is empty after both -1 (no JSON) and 0
    // (no "originals" array).
    clear();
    if (!jo) return -1;
    auto it = jo->find("originals");
    if (it == jo->end() || !it->is_array()) return 0;
    SetCapacity(int32_t(it->size()));
    int32_t added = 0;
    // An entry that is not an object raises ELocalisationError out of the loop; the entries added
    // before it stay in the store.
    for (const auto& e : *it)
        if (TryAdd(TOriginalItem::CreateFromJSON(&e))) ++added;
    return added;
}

int32_t TNakedOriginalProvider::save_originals_json(json* jo) {
    if (!jo) return -1;
    auto items = original_items();
    json arr = json::array();
    for (const auto& o : items) arr.push_back(o->build_json(true));
    (*jo)["originals"] = std::move(arr);
    return int32_t(items.size());
}

// Returns the original for a captured text, either a known one that gains a reference or a new
// one. Look-up goes by the hash of the text first, then by a custom id from the comments.
IOriginalItemInternalPtr TNakedOriginalProvider::add_source_original(const TCapturedEntity& Captured,
                                                                     std::span<const TCapturedEntity> Comments,
                                                                     const std::string& aFilePath,
                                                                     int64_t aRevision) {
    // A negative revision stands for the present time as std::time gives it.
    if (aRevision < 0) aRevision = int64_t(std::time(nullptr));
    IOriginalItemInternalPtr found;
    if (ByID(Captured.content_MD5(), found)) {
        found->AddReferenceFromCapture(Captured, Comments, aFilePath, aRevision);
        return found;
    }
    auto item = TOriginalItem::CreateFromCapture(Captured, Comments, aFilePath, aRevision);
    auto place = [&](const char* fmt, const std::string& id) {
        return base::format(fmt, {id, aFilePath, int32_t(Captured.line), int32_t(Captured.col)},
                            base::invariant_format_settings());
    };
    // An original with a custom id is stored under that id, so the hash look-up above misses it.
    // When "Save" with id btn_save is captured twice, the second capture finds the first one here
    // and only adds its reference.
    if (item->custom_id() && ByID(item->Getid(), found)) {
        // One custom id may not stand for two texts, as a look-up by id could then answer just one
        // of them.
        if (found->Getas_string() != item->Getas_string())
            throw ELocalisationError(place("Conflicting ID \"%s\" in %s (%d:%d)", item->Getid()));
        found->AddReferenceFromCapture(Captured, Comments, aFilePath, aRevision);
        return found;
    }
    if (!TryAdd(item)) throw ELocalisationError(place("Unable to add original with ID \"%s\" in %s (%d:%d)", item->Getid()));
    return item;
}

bool TNakedOriginalProvider::TryAdd(const IOriginalItemInternalPtr& item) {
    if (!item) return false;
    std::string id = item->Getid();
    std::string text = item->Getas_string();
    int32_t n = item->string_count();
    std::unique_lock l(Flock);
    // Refuses the same object twice, not an equal one. When another item shares the id or text,
    // both stay in FAll and the two maps answer the newer one.
    if (std::find(FAll.begin(), FAll.end(), item) != FAll.end()) return false;
    FAll.push_back(item);
    Fstrings_count += n;
    FByID[id] = item;
    FByText[text] = item;
    return true;
}

bool TNakedOriginalProvider::TryRemoveReference(const IOriginalReferencePtr& aRef) {
    // A reference object is looked for by identity, so the search can end at the first original
    // that held it.
    for (const auto& o : original_items())
        if (o->remove_reference(aRef)) return true;
    return false;
}

void TNakedOriginalProvider::clear() {
    std::vector<IOriginalItemInternalPtr> all;
    ITranslationInternalPtr active;
    {
        std::unique_lock l(Flock);
        // The items move into a local list, so their entries are told and the items freed after
        // the store's lock is released. The active translation is let go in the same way.
        all.swap(FAll);
        FByID.clear();
        FByText.clear();
        Fstrings_count = 0;
        active = std::move(Factive_translation);
    }
    for (const auto& o : all) o->attach_translation(nullptr);
}

void TNakedOriginalProvider::clear_instances() {
    for (const auto& o : original_items()) o->clear_instances();
}

void TNakedOriginalProvider::clear_control_localiser() {
    std::unique_lock l(Flock);
    // From here on the forwarding methods do nothing and answer false or "".
    FComponentLocaliser = nullptr;
}

int32_t TNakedOriginalProvider::count_orphan(bool and_clear) {
    // Counts the originals without references and, with and_clear, takes them out. The store's
    // lock is held throughout, so the item methods called here must not call back into the store.
    std::unique_lock l(Flock);
    int32_t n = 0;
    std::vector<IOriginalItemInternalPtr> keep;
    for (const auto& o : FAll) {
        if (o->reference_count() != 0) {
            keep.push_back(o);
            continue;
        }
        ++n;
        if (!and_clear) continue;
        // The map may point to a newer item with the same id or text, so an entry is erased only
        // if it belongs to this orphan. Otherwise the newer item could no longer be found.
        if (auto it = FByID.find(o->Getid()); it != FByID.end() && it->second == o) FByID.erase(it);
        if (auto it = FByText.find(o->Getas_string()); it != FByText.end() && it->second == o) FByText.erase(it);
        Fstrings_count -= o->string_count();
    }
    if (and_clear) FAll.swap(keep);
    return n;
}

bool TNakedOriginalProvider::ByID(const std::string& id, IOriginalItemInternalPtr& item) {
    std::shared_lock l(Flock);
    auto it = FByID.find(id);
    item = it == FByID.end() ? nullptr : it->second;
    return item != nullptr;
}

bool TNakedOriginalProvider::ByString(const std::string& text, IOriginalItemInternalPtr& item) {
    std::shared_lock l(Flock);
    auto it = FByText.find(text);
    item = it == FByText.end() ? nullptr : it->second;
    return item != nullptr;
}

bool TNakedOriginalProvider::ByArray(const std::vector<std::string>&, IOriginalItemInternalPtr& item) {
    // Look-up by lines is not supported: callers look up by the joined text.
    item = nullptr;
    throw base::EAssertionFailed("ToDo");
}

std::vector<IOriginalItemInternalPtr> TNakedOriginalProvider::original_items() {
    std::shared_lock l(Flock);
    // Returns a copy so that callers can work on the items without holding the store's lock. Items
    // added later are not in it.
    return FAll;
}

std::vector<ITranslatedItemInternalPtr> TNakedOriginalProvider::translations(bool avail_only) {
    auto items = original_items();
    std::vector<ITranslatedItemInternalPtr> r;
    if (avail_only) {
        for (const auto& o : items) {
            ITranslatedItemInternalPtr tx;
            // avail_only means that an entry exists; how complete its translation is plays no
            // part. Without it, each original lacking an entry gets one below, with the active
            // translation as parent.
            if (o->tx_avail(tx)) r.push_back(tx);
        }
        return r;
    }
    auto active = active_translation();
    for (const auto& o : items) r.push_back(o->ensure_translation(active));
    if (r.size() != items.size()) throw base::EAssertionFailed("Echec de l'assertion");
    return r;
}

void TNakedOriginalProvider::SetCapacity(int32_t n) {
    if (n < 0) n = 0;
    std::unique_lock l(Flock);
    FByID.reserve(size_t(n));
    FByText.reserve(size_t(n));
    if (FAll.size() > size_t(n)) FAll.resize(size_t(n));
    FAll.reserve(size_t(n));
}

std::vector<std::shared_ptr<ITranslationChangeNotificationClient>> TNakedOriginalProvider::clients() {
    std::shared_lock l(Flock);
    return FOnChange;
}

ITranslationInternalPtr TNakedOriginalProvider::active_translation() {
    std::shared_lock l(Flock);
    return Factive_translation;
}

void TNakedOriginalProvider::DoBeforeApply(const ITranslationInternalPtr& new_translation) {
    auto old = active_translation();
    try {
        // The localiser is told first, then the registered clients. An EAbort ends the round, so
        // later clients are not told, and the caller does not learn of it; other exceptions pass
        // through.
        if (auto* n = dynamic_cast<ITranslationChangeNotificationClient*>(localiser()))
            n->translation_before_apply(old, new_translation);
        // clients() returns a copy, so a client may register or unregister while it is being told.
        for (const auto& c : clients()) c->translation_before_apply(old, new_translation);
    } catch (const base::EAbort&) {
    }
}

void TNakedOriginalProvider::DoAfterApply(const ITranslationInternalPtr& new_translation) {
    bool is_changed;
    {
        std::unique_lock l(Flock);
        // Comparing and storing under one lock keeps is_changed true to the switch made here. The
        // new translation is in place before the clients are told, so active_translation already
        // answers it to them.
        is_changed = new_translation != Factive_translation;
        Factive_translation = new_translation;
    }
    try {
        if (auto* n = dynamic_cast<ITranslationChangeNotificationClient*>(localiser()))
            n->translation_after_apply(new_translation, is_changed);
        for (const auto& c : clients()) c->translation_after_apply(new_translation, is_changed);
    } catch (const base::EAbort&) {
    }
}

void TNakedOriginalProvider::RegisterChangeNotification(
    const std::shared_ptr<ITranslationChangeNotificationClient>& notif) {
    if (!notif) return;
    std::unique_lock l(Flock);
    // A client registered twice is kept once, so one UnregisterChangeNotification is enough to
    // remove it.
    if (std::find(FOnChange.begin(), FOnChange.end(), notif) == FOnChange.end()) FOnChange.push_back(notif);
}

void TNakedOriginalProvider::UnregisterChangeNotification(
    const std::shared_ptr<ITranslationChangeNotificationClient>& notif) {
    std::unique_lock l(Flock);
    // Null removes the whole list of clients, so a caller whose pointer may be empty must check it
    // first.
    if (!notif) {
        FOnChange.clear();
        return;
    }
    if (auto it = std::find(FOnChange.begin(), FOnChange.end(), notif); it != FOnChange.end()) FOnChange.erase(it);
}

}  // namespace orvid::l10n
