// src/log/button_script.cpp
#include "log/button_script.h"

#include <algorithm>
#include <charconv>

#include "base/core_interfaces.h"
#include "base/utf16.h"

namespace orvid::log {

namespace {

// Line ends are left out on purpose: the attribute reader treats them as the end of a block, not
// as space to skip.
bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Strips every byte up to 0x20 from both ends, so tabs, line ends and other control characters go
// as well as spaces. The unsigned casts keep UTF-8 bytes from 0x80 up, which would compare as
// negative where char is signed.
std::string trim(std::string_view s) {
    size_t b = 0, e = s.size();
    while (b < e && static_cast<unsigned char>(s[b]) <= 0x20) ++b;
    while (e > b && static_cast<unsigned char>(s[e - 1]) <= 0x20) --e;
    return std::string(s.substr(b, e - b));
}

// Changes only A to Z, so multi-byte UTF-8 characters pass through whole and the result does not
// depend on the locale.
std::string ascii_lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// The -1 doubles as the stop signal for the digit loop in read_escape.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Octal escapes take at most three digits and hexadecimal ones at most six
// (every code point fits); a code that is no character becomes U+FFFD.
constexpr int kMaxOctalDigits = 3;
// Because reading is greedy, a hex digit right after a short code is taken into it: \x41B is the
// single code 0x41B, while \x000041B is "A" followed by "B".
constexpr int kMaxHexDigits = 6;

// pos stands on the character after the backslash; it ends after the escape.
void read_escape(std::string_view s, size_t& pos, std::string& out) {
    // A backslash as the last character of the text ends up here and raises, so a cut-off escape
    // is not taken as a literal backslash.
    if (pos >= s.size()) throw EButtonScriptError("Unknown escape sequence");
    const char c = s[pos];
    switch (c) {
        case 'a': out += '\a'; ++pos; return;
        case 'b': out += '\b'; ++pos; return;
        case 'f': out += '\f'; ++pos; return;
        case 'n': out += '\n'; ++pos; return;
        case 'r': out += '\r'; ++pos; return;
        case 't': out += '\t'; ++pos; return;
        case 'v': out += '\v'; ++pos; return;
        case '\\': case '"': case '\'': case '?': case '<': case '>': out += c; ++pos; return;
        default: break;
    }
    if (c >= '0' && c <= '7') {
        uint32_t v = 0;
        int n = 0;
        // Example: \101 gives 1*64 + 0*8 + 1 = 65, "A". A fourth digit stays in the text as an
        // ordinary character.
        while (pos < s.size() && n < kMaxOctalDigits && s[pos] >= '0' && s[pos] <= '7') {
            v = v * 8 + static_cast<uint32_t>(s[pos] - '0');
            ++pos;
            ++n;
        }
        base::append_utf8(out, v);
        return;
    }
    if (c == 'x' || c == 'u') {
        ++pos;
        uint32_t v = 0;
        int n = 0;
        while (pos < s.size() && n < kMaxHexDigits && hex_digit(s[pos]) >= 0) {
            v = v * 16 + static_cast<uint32_t>(hex_digit(s[pos]));
            ++pos;
            ++n;
        }
        base::append_utf8(out, v);
        return;
    }
    throw EButtonScriptError("Unknown escape sequence");
}

// A value as the reader reads it back: backslashes and control characters
// escaped, double quotes dropped.
std::string script_value(std::string_view v) {
    std::string out;
    for (char c : v) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (c == '"') continue;
        if (c == '\\') {
            out += "\\\\";
        } else if (u < 0x20) {
            static const char* oct = "01234567";
            // Three digits are written even for small codes, because the reader takes up to three:
            // a line feed (10) followed by "7" becomes \0127, which reads back as \012 and then
            // "7". With fewer digits the "7" would be swallowed.
            out += '\\';
            out += oct[(u >> 6) & 7];
            out += oct[(u >> 3) & 7];
            out += oct[u & 7];
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace

// Reads one attribute and leaves pos on the character that ended it, so the caller can tell a
// closing '>' from a line end. False means there was no attribute before the end, a line end or
// '>'; a name without '=' is still true, with an empty value. A bad escape in the value raises
// EButtonScriptError.
bool read_button_attribute(std::string_view s, size_t& pos, std::string& name, std::string& value) {
    name.clear();
    value.clear();
    while (pos < s.size() && is_blank(s[pos])) ++pos;
    if (pos >= s.size() || s[pos] == '\r' || s[pos] == '\n' || s[pos] == '>') return false;
    const size_t name_start = pos;
    while (pos < s.size() && s[pos] != '=' && s[pos] != ',' && s[pos] != '>') ++pos;
    name.assign(s.substr(name_start, pos - name_start));
    if (pos >= s.size() || s[pos] != '=') return true;
    ++pos;  // '='
    while (pos < s.size() && is_blank(s[pos])) ++pos;
    if (pos >= s.size() || s[pos] == '\r' || s[pos] == '\n' || s[pos] == '>') return true;
    if (s[pos] == '"') {
        ++pos;
        while (pos < s.size()) {
            const char c = s[pos];
            if (c == '"') {
                ++pos;
                break;
            }
            // A control character, tab included, ends the value even without a closing quote, and
            // is not consumed.
            if (static_cast<unsigned char>(c) < 0x20) break;
            if (c == '\\') {
                ++pos;
                read_escape(s, pos, value);
                continue;
            }
            value += c;
            ++pos;
        }
    } else {
        while (pos < s.size()) {
            const char c = s[pos];
            // Without quotes the first space ends the value, so a value with spaces needs quotes.
            // A double quote further in is kept as an ordinary character.
            if (c == ' ' || c == '>' || static_cast<unsigned char>(c) < 0x20) break;
            if (c == '\\') {
                ++pos;
                read_escape(s, pos, value);
                continue;
            }
            value += c;
            ++pos;
        }
    }
    return true;
}

void TButtonRec::init() {
    Obj = nullptr;
    Caption.clear();
    Action.clear();
    props.clear();
}

// Writes the action first and then the properties in list order. A caption "Ok" with modalresult 1
// gives Ok<modalresult="1">; with neither action nor properties the angle brackets are left out.
std::string TButtonRec::GetScript() const {
    std::string out = trim(Caption);
    if (Action.empty() && props.empty()) return out;
    std::string block;
    if (!Action.empty()) block += "action=\"" + script_value(Action) + "\" ";
    for (const auto& p : props) block += p.name + "=\"" + script_value(p.value) + "\" ";
    // Each attribute was added with a trailing space as separator, so the last one is removed.
    if (!block.empty() && block.back() == ' ') block.pop_back();
    return out + "<" + block + ">";
}

// The first property named modalresult decides, even when its text is unusable. Text that is not
// entirely a number, or does not fit 32 bits, gives 0, the same as no property at all.
int32_t TButtonRec::ModalResult() const {
    for (const auto& p : props) {
        if (p.name != "modalresult") continue;
        const std::string v = trim(p.value);
        const char* b = v.data();
        const char* e = v.data() + v.size();
        // std::from_chars accepts a minus sign but no plus sign, so a leading plus is skipped
        // here.
        if (b != e && *b == '+') ++b;
        int32_t r = 0;
        auto [ptr, ec] = std::from_chars(b, e, r);
        if (ec != std::errc() || ptr != e || b == e) return 0;
        return r;
    }
    return 0;
}

// Works in two passes: the text is cut into items, then each item becomes one button. Buttons are
// appended to what the list already holds. A bad escape raises and leaves the buttons parsed
// before it in the list.
bool TButtonList::ParseButtons(std::string_view src) {
    // Items: cut at commas outside double quotes.
    std::vector<std::string> items;
    bool quoted = false;
    size_t start = 0;
    // Runs one step past the last character so that the final item is closed by the same code as
    // the others.
    for (size_t i = 0; i <= src.size(); ++i) {
        if (i < src.size() && src[i] == '"') quoted = !quoted;
        if (i == src.size() || (src[i] == ',' && !quoted)) {
            // Text that ends inside an open quote loses its last item: Ok,Run<action="a yields
            // only "Ok". Empty items between commas are dropped too.
            if (!(i == src.size() && quoted)) {
                std::string piece = trim(src.substr(start, i - start));
                if (!piece.empty()) items.push_back(std::move(piece));
            }
            start = i + 1;
        }
    }
    for (const std::string& item : items) {
        TButtonRec b;
        b.init();
        const size_t lt = item.find('<');
        // An item with no '<', or one that starts with it, is taken whole as the caption.
        if (lt == std::string::npos || lt == 0) {
            b.Caption = item;
            push_back(std::move(b));
            continue;
        }
        size_t pos = lt + 1;
        // Stays at the item's end unless a '>' is found, so in an unclosed block everything after
        // '<' is kept out of the caption.
        size_t block_end = item.size();
        std::string name, value;
        for (;;) {
            const size_t before = pos;
            const bool got = read_button_attribute(item, pos, name, value);
            if (got) {
                const std::string lname = ascii_lower(name);
                // Both names match in any letter case and set the same field, so the last one
                // wins. Other attributes keep their spelling and order.
                if (lname == "onclick" || lname == "action") b.Action = value;
                else b.props.push_back({name, value});
            }
            while (pos < item.size() && is_blank(item[pos])) ++pos;
            if (pos >= item.size()) break;
            if (item[pos] == '>') {
                block_end = pos + 1;
                break;
            }
            // A comma, a line end or no progress ends the block: the reader
            // would otherwise stand still on it.
            if (!got || pos == before || item[pos] == ',' || item[pos] == '\r' || item[pos] == '\n') break;
        }
        // Text on both sides of the block forms the caption: Save<action="x"> as becomes "Save
        // as".
        b.Caption = trim(item.substr(0, lt) + item.substr(std::min(block_end, item.size())));
        push_back(std::move(b));
    }
    return true;
}

std::string TButtonList::GetScript() const {
    std::string out;
    for (size_t i = 0; i < size(); ++i) {
        if (i) out += ',';
        out += (*this)[i].GetScript();
    }
    return out;
}

void TButtonList::SetDefault() {
    clear();
    TButtonRec b;
    b.Caption = "Ok";
    b.props.push_back({"modalresult", "1"});
    push_back(std::move(b));
}

TButtonSet TButtonList::GetButtonSet() const {
    static constexpr TButtonType kByResult[] = {OKButton,       CancelButton,   AbortButton, RetryButton,
                                                IgnoreButton,   YesButton,      NoButton,    CloseButton,
                                                HelpButton,     TryAgainButton, ContinueButton, AllButton,
                                                NoToAllButton,  YesToAllButton};
    TButtonSet set = 0;
    for (const auto& b : *this) {
        const int32_t mr = b.ModalResult();
        // The range check guards the table, where result 1 is index 0 and 14 is index 13. Buttons
        // with other results add nothing, and duplicates set the same bit.
        if (mr >= 1 && mr <= 14) set |= button_bit(kByResult[mr - 1]);
    }
    return set;
}

// Maps the set to a Windows message box button style. The match is exact, so one extra button, or
// any combination not listed, gives 0, the plain OK box.
uint32_t TButtonList::GetMSWindowsButtonSet() const {
    const TButtonSet s = GetButtonSet();
    if (s == (button_bit(OKButton) | button_bit(CancelButton))) return 1;
    if (s == (button_bit(AbortButton) | button_bit(RetryButton) | button_bit(IgnoreButton))) return 2;
    if (s == (button_bit(CancelButton) | button_bit(YesButton) | button_bit(NoButton))) return 3;
    if (s == (button_bit(YesButton) | button_bit(NoButton))) return 4;
    if (s == (button_bit(CancelButton) | button_bit(RetryButton))) return 5;
    return 0;
}

// Copies the first match into br, object pointer included; on a miss br is reset, so no old
// content remains. Asking for 0 finds the first button without a usable result.
bool TButtonList::GetButton(int32_t ModalRes, TButtonRec& br) const {
    for (const auto& b : *this)
        if (b.ModalResult() == ModalRes) {
            br = b;
            return true;
        }
    br = TButtonRec{};
    return false;
}

// Compares addresses only. A null o matches the first button that has no object set.
bool TButtonList::FindButton(const void* o, TButtonRec& br) const {
    for (const auto& b : *this)
        if (b.Obj == o) {
            br = b;
            return true;
        }
    br = TButtonRec{};
    return false;
}

void TButtonList::SetButtonObject(int i, void* o) {
    if (i < 0 || static_cast<size_t>(i) >= size()) throw EButtonScriptError("Button index out of range");
    (*this)[static_cast<size_t>(i)].Obj = o;
}

void TButtonList::ClearButtonObjects() {
    // Only forgets the pointers; the objects themselves are not freed.
    for (auto& b : *this) b.Obj = nullptr;
}

// The callback gets the stored record and may change it, but must not add or remove buttons while
// the loop walks the list. The call that clears go_on is counted too.
int TButtonList::ForEach(const TButtonRecEnumCallback& CB) {
    int calls = 0;
    bool go_on = true;
    for (auto& b : *this) {
        CB(b, go_on);
        ++calls;
        if (!go_on) break;
    }
    return calls;
}

}  // namespace orvid::log
