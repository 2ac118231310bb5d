// src/base/html.cpp
#include "base/html.h"

#include <array>

#include "base/utf16_text.h"

namespace orvid::base {

namespace {

// One source row: the name as written between "&" and ";", and its code point. The names are
// string literals, so the string_view that Index later takes of them stays valid for the whole
// run.
struct RawEntity {
    const char* name;
    char32_t value;
};

// Names are case-sensitive ("Prime" is U+2033, "prime" is U+2032). The look-up does not rely on
// the sorting, so a new row may go anywhere, but its name must be 2 to 8 ASCII characters long:
// the length is used as an index into by_len, which ends at 8, and html_decode_entity refuses
// other lengths.
const RawEntity kEntities[] = {
    {"AElig", 0x00C6}, {"Aacute", 0x00C1}, {"Acirc", 0x00C2}, {"Agrave", 0x00C0}, {"Alpha", 0x0391},
    {"Aring", 0x00C5}, {"Atilde", 0x00C3}, {"Auml", 0x00C4}, {"Beta", 0x0392}, {"Ccedil", 0x00C7},
    {"Chi", 0x03A7}, {"Dagger", 0x2021}, {"Delta", 0x0394}, {"ETH", 0x00D0}, {"Eacute", 0x00C9},
    {"Ecirc", 0x00CA}, {"Egrave", 0x00C8}, {"Epsilon", 0x0395}, {"Eta", 0x0397}, {"Euml", 0x00CB},
    {"Gamma", 0x0393}, {"Iacute", 0x00CD}, {"Icirc", 0x00CE}, {"Igrave", 0x00CC}, {"Iota", 0x0399},
    {"Iuml", 0x00CF}, {"Kappa", 0x039A}, {"Lambda", 0x039B}, {"Mu", 0x039C}, {"Ntilde", 0x00D1},
    {"Nu", 0x039D}, {"OElig", 0x0152}, {"Oacute", 0x00D3}, {"Ocirc", 0x00D4}, {"Ograve", 0x00D2},
    {"Omega", 0x03A9}, {"Omicron", 0x039F}, {"Oslash", 0x00D8}, {"Otilde", 0x00D5}, {"Ouml", 0x00D6},
    {"Phi", 0x03A6}, {"Pi", 0x03A0}, {"Prime", 0x2033}, {"Psi", 0x03A8}, {"Rho", 0x03A1}, {"Scaron", 0x0160},
    {"Sigma", 0x03A3}, {"THORN", 0x00DE}, {"Tau", 0x03A4}, {"Theta", 0x0398}, {"Uacute", 0x00DA},
    {"Ucirc", 0x00DB}, {"Ugrave", 0x00D9}, {"Upsilon", 0x03A5}, {"Uuml", 0x00DC}, {"Xi", 0x039E},
    {"Yacute", 0x00DD}, {"Yuml", 0x0178}, {"Zeta", 0x0396}, {"aacute", 0x00E1}, {"acirc", 0x00E2},
    {"acute", 0x00B4}, {"aelig", 0x00E6}, {"agrave", 0x00E0}, {"alefsym", 0x2135}, {"alpha", 0x03B1},
    {"amp", 0x0026}, {"and", 0x2227}, {"ang", 0x2220}, {"aring", 0x00E5}, {"asymp", 0x2248},
    {"atilde", 0x00E3}, {"auml", 0x00E4}, {"bdquo", 0x201E}, {"beta", 0x03B2}, {"brvbar", 0x00A6},
    {"bull", 0x2022}, {"cap", 0x2229}, {"ccedil", 0x00E7}, {"cedil", 0x00B8}, {"cent", 0x00A2},
    {"chi", 0x03C7}, {"circ", 0x02C6}, {"clubs", 0x2663}, {"cong", 0x2245}, {"copy", 0x00A9},
    {"crarr", 0x21B5}, {"cup", 0x222A}, {"curren", 0x00A4}, {"dArr", 0x21D3}, {"dagger", 0x2020},
    {"darr", 0x2193}, {"deg", 0x00B0}, {"delta", 0x03B4}, {"diams", 0x2666}, {"divide", 0x00F7},
    {"eacute", 0x00E9}, {"ecirc", 0x00EA}, {"egrave", 0x00E8}, {"empty", 0x2205}, {"emsp", 0x2003},
    {"ensp", 0x2002}, {"epsilon", 0x03B5}, {"equiv", 0x2261}, {"eta", 0x03B7}, {"eth", 0x00F0},
    {"euml", 0x00EB}, {"euro", 0x20AC}, {"exist", 0x2203}, {"fnof", 0x0192}, {"forall", 0x2200},
    {"frac12", 0x00BD}, {"frac14", 0x00BC}, {"frac34", 0x00BE}, {"frasl", 0x2044}, {"gamma", 0x03B3},
    {"ge", 0x2265}, {"gt", 0x003E}, {"hArr", 0x21D4}, {"harr", 0x2194}, {"hearts", 0x2665},
    {"hellip", 0x2026}, {"iacute", 0x00ED}, {"icirc", 0x00EE}, {"iexcl", 0x00A1}, {"igrave", 0x00EC},
    {"image", 0x2111}, {"infin", 0x221E}, {"int", 0x222B}, {"iota", 0x03B9}, {"iquest", 0x00BF},
    {"isin", 0x2208}, {"iuml", 0x00EF}, {"kappa", 0x03BA}, {"lArr", 0x21D0}, {"lambda", 0x03BB},
    {"lang", 0x2329}, {"laquo", 0x00AB}, {"larr", 0x2190}, {"lceil", 0x2308}, {"ldquo", 0x201C},
    {"le", 0x2264}, {"lfloor", 0x230A}, {"lowast", 0x2217}, {"loz", 0x25CA}, {"lrm", 0x200E},
    {"lsaquo", 0x2039}, {"lsquo", 0x2018}, {"lt", 0x003C}, {"macr", 0x00AF}, {"mdash", 0x2014},
    {"micro", 0x00B5}, {"middot", 0x00B7}, {"minus", 0x2212}, {"mu", 0x03BC}, {"nabla", 0x2207},
    {"nbsp", 0x00A0}, {"ndash", 0x2013}, {"ne", 0x2260}, {"ni", 0x220B}, {"not", 0x00AC}, {"notin", 0x2209},
    {"nsub", 0x2284}, {"ntilde", 0x00F1}, {"nu", 0x03BD}, {"oacute", 0x00F3}, {"ocirc", 0x00F4},
    {"oelig", 0x0153}, {"ograve", 0x00F2}, {"oline", 0x203E}, {"omega", 0x03C9}, {"omicron", 0x03BF},
    {"oplus", 0x2295}, {"or", 0x2228}, {"ordf", 0x00AA}, {"ordm", 0x00BA}, {"oslash", 0x00F8},
    {"otilde", 0x00F5}, {"otimes", 0x2297}, {"ouml", 0x00F6}, {"para", 0x00B6}, {"part", 0x2202},
    {"permil", 0x2030}, {"perp", 0x22A5}, {"phi", 0x03C6}, {"pi", 0x03C0}, {"piv", 0x03D6},
    {"plusmn", 0x00B1}, {"pound", 0x00A3}, {"prime", 0x2032}, {"prod", 0x220F}, {"prop", 0x221D},
    {"psi", 0x03C8}, {"quot", 0x0022}, {"rArr", 0x21D2}, {"radic", 0x221A}, {"rang", 0x232A},
    {"raquo", 0x00BB}, {"rarr", 0x2192}, {"rceil", 0x2309}, {"rdquo", 0x201D}, {"real", 0x211C},
    {"reg", 0x00AE}, {"rfloor", 0x230B}, {"rho", 0x03C1}, {"rlm", 0x200F}, {"rsaquo", 0x203A},
    {"rsquo", 0x2019}, {"sbquo", 0x201A}, {"scaron", 0x0161}, {"sdot", 0x22C5}, {"sect", 0x00A7},
    {"shy", 0x00AD}, {"sigma", 0x03C3}, {"sigmaf", 0x03C2}, {"sim", 0x223C}, {"spades", 0x2660},
    {"sub", 0x2282}, {"sube", 0x2286}, {"sum", 0x2211}, {"sup", 0x2283}, {"sup1", 0x00B9}, {"sup2", 0x00B2},
    {"sup3", 0x00B3}, {"supe", 0x2287}, {"szlig", 0x00DF}, {"tau", 0x03C4}, {"there4", 0x2234},
    {"theta", 0x03B8}, {"thetasym", 0x03D1}, {"thinsp", 0x2009}, {"thorn", 0x00FE}, {"tilde", 0x02DC},
    {"times", 0x00D7}, {"trade", 0x2122}, {"uArr", 0x21D1}, {"uacute", 0x00FA}, {"uarr", 0x2191},
    {"ucirc", 0x00FB}, {"ugrave", 0x00F9}, {"uml", 0x00A8}, {"upsih", 0x03D2}, {"upsilon", 0x03C5},
    {"uuml", 0x00FC}, {"weierp", 0x2118}, {"xi", 0x03BE}, {"yacute", 0x00FD}, {"yen", 0x00A5},
    {"yuml", 0x00FF}, {"zeta", 0x03B6}, {"zwj", 0x200D}, {"zwnj", 0x200C}, {"apos", 0x0027},
    {"vellip", 0x22EE},
};

// Derives the standard from the name first and the code point second. The names must come first:
// "quot", "amp", "lt" and "gt" lie below 0xA0 and would otherwise fall through to HTML_4_0.
// Examples: "eacute" (0xE9) gives HTML_2_0, "nbsp" (0xA0) gives HTML_3_2, "euro" (0x20AC) gives
// HTML_4_0.
EXHTMLStandard standard_of(std::string_view name, char32_t v) {
    if (name == "apos") return EXHTMLStandard::XML_1;
    if (name == "vellip") return EXHTMLStandard::HTML_5_0;
    if (name == "quot" || name == "amp" || name == "lt" || name == "gt") return EXHTMLStandard::HTML_2_0;
    // 0xD7 and 0xF7 are the multiplication and division signs, which sit among the accented
    // letters; they are left out here so that the next test can claim them.
    if (v >= 0xC0 && v <= 0xFF && v != 0xD7 && v != 0xF7) return EXHTMLStandard::HTML_2_0;
    if ((v >= 0xA0 && v <= 0xBF) || v == 0xD7 || v == 0xF7) return EXHTMLStandard::HTML_3_2;
    return EXHTMLStandard::HTML_4_0;
}

// The look-up index: one list per name length 2..8, in table order.
struct Index {
    // Owns the entries. by_len points into this vector, so it must not grow once the constructor
    // is done, and a copied Index would still point at the original's entries.
    std::vector<TCharEntity> table;
    // Slot n holds the names of n characters; slots 0 and 1 stay empty.
    std::array<std::vector<const TCharEntity*>, 9> by_len;
    Index() {
        for (const auto& e : kEntities) {
            TCharEntity c;
            c.name = e.name;
            c.nlen = static_cast<int32_t>(c.name.size());
            c.value = e.value;
            c.Standard = standard_of(c.name, e.value);
            table.push_back(c);
        }
        // A second pass, because push_back may move the entries while the table is growing, which
        // would leave pointers taken in the first loop dangling.
        for (const auto& c : table) by_len[static_cast<size_t>(c.nlen)].push_back(&c);
    }
};

// Built on the first call; C++ makes the initialisation of a local static thread-safe, and the
// object is const afterwards, so readers need no lock.
const Index& index() {
    static const Index idx;
    return idx;
}

// Value 0 to 15, or -1 for any other character; callers test for a negative result before they add
// the digit.
int hex_digit(char16_t c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Four hexadecimal digits at text[pos..pos+4), or -1.
int32_t hex4(std::u16string_view text, size_t pos, size_t end) {
    // The test of end against 4 must come first, since end - 4 is unsigned and would wrap. With
    // end = 10, pos = 6 is the last start accepted. The caller guarantees that end is within the
    // text.
    if (end < 4 || pos > end - 4) return -1;
    int32_t v = 0;
    for (size_t i = 0; i < 4; ++i) {
        int d = hex_digit(text[pos + i]);
        if (d < 0) return -1;
        // Four digits give at most 65535, so a valid result is never negative and cannot be
        // confused with -1. "00e9" runs 0, 0, 14, 233.
        v = v * 16 + d;
    }
    return v;
}

// Values from 0x10000 up become a surrogate pair: 0x1F600 less 0x10000 is 0xF600, whose upper bits
// 0x3D give 0xD83D and lower ten bits 0x200 give 0xDE00. cp must not exceed 0x10FFFF, or the first
// half would leave the high surrogate range; html_decode_entity sees to that.
void append_code_point(std::u16string& out, char32_t cp) {
    if (cp >= 0x10000) {
        cp -= 0x10000;
        out += static_cast<char16_t>(0xD800 + (cp >> 10));
        out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    } else {
        out += static_cast<char16_t>(cp);
    }
}

std::string quoted_id(std::string_view id) {
    std::string q = "\"";
    for (char c : id) {
        if (c == '"') q += '"';
        q += c;
    }
    return q + "\"";
}

}  // namespace

const std::vector<TCharEntity>& html_entity_table() { return index().table; }

// Finds the ";" first, then decodes what lies between as a number or looks it up by name. entity
// and pos are written only just before returning true. For "&amp;" at pos 0 the ";" is at 4, the
// name is "amp" and pos becomes 5.
bool html_decode_entity(std::u16string_view text, size_t& pos, TCharEntity& entity, bool strict) {
    if (pos >= text.size() || text[pos] != u'&') return false;
    // The character right after "&" is never the end of the name.
    size_t semi = std::u16string_view::npos;
    // Starting at pos + 2 means the name has at least one character, so "&;" alone is
    // unterminated. A NUL ends the search as the end of the text does.
    for (size_t i = pos + 2; i < text.size() && text[i] != 0; ++i) {
        if (text[i] == u';') {
            semi = i;
            break;
        }
    }
    if (semi == std::u16string_view::npos) {
        if (strict) throw EHtmlException("unterminated entity. \";\" expected");
        return false;
    }
    std::u16string_view name = text.substr(pos + 1, semi - pos - 1);
    const auto L = static_cast<int32_t>(name.size());
    if (!name.empty() && name[0] == u'#') {
        const bool hex = name.size() > 1 && (name[1] == u'x' || name[1] == u'X');
        uint64_t value = 0;
        for (size_t i = hex ? 2 : 1; i < name.size(); ++i) {
            int d = hex ? hex_digit(name[i]) : (name[i] >= '0' && name[i] <= '9' ? name[i] - '0' : -1);
            // In lenient mode the digits before the first bad one make up the value and the rest
            // up to ";" is skipped: "&#65z;" gives 65.
            if (d < 0) {
                if (strict)
                    throw EHtmlException(hex ? "invalid character in hex entity" : "invalid character in decimal entity");
                break;
            }
            value = value * (hex ? 16 : 10) + static_cast<uint64_t>(d);
            // Without the cap a long run of digits could wrap around 64 bits and come out as a
            // valid code point. Capped, the next step stays small and is capped again.
            if (value > 0x10FFFF) value = 0x110000;  // saturate: far beyond any code point
        }
        if (value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
            if (strict) throw EHtmlException("unreachable codepoint in hex entity");
            value = 0xFFFD;
        }
        // nlen counts the "#" and the "x" as well: "&#x41;" gives 4 and the value 0x41.
        entity = TCharEntity{hex ? "hex" : "dec", L, static_cast<char32_t>(value), EXHTMLStandard::HTML_NONSTANDARD};
        pos = semi + 1;
        return true;
    }
    // Also keeps the index into by_len within its nine slots.
    if (L < 2 || L > 8) {
        if (strict) throw EHtmlException("invalid entity");
        return false;
    }
    // Only names of the same length are compared, unit by unit, because the table holds char and
    // the input UTF-16. The names are ASCII, so widening each char is exact.
    for (const TCharEntity* e : index().by_len[static_cast<size_t>(L)]) {
        bool eq = true;
        for (int32_t i = 0; i < L && eq; ++i) eq = static_cast<char16_t>(e->name[static_cast<size_t>(i)]) == name[static_cast<size_t>(i)];
        if (eq) {
            entity = *e;
            pos = semi + 1;
            return true;
        }
    }
    if (strict) throw EHtmlException("entity not found");
    return false;
}

// A single pass that picks a rule by the character at pos. What has been decoded is not scanned
// again, so "&amp;lt;" yields "&lt;". pos is left where decoding stopped.
bool html_decode_range(std::u16string_view text, size_t& pos, size_t end, std::u16string& decoded) {
    decoded.clear();
    bool ok = true;
    if (end > text.size()) end = text.size();
    while (pos < end) {
        const char16_t c = text[pos];
        // A NUL ends decoding early with pos still on it; this alone does not make the result
        // false.
        if (c == 0) break;
        if (c == u'\n' || c == u'\r') {
            decoded += u'\n';
            const char16_t other = c == u'\n' ? u'\r' : u'\n';
            // Only two different characters form a pair, so "\n\n" stays two line feeds while
            // "\r\n" becomes one.
            pos += (pos + 1 < end && text[pos + 1] == other) ? 2 : 1;
        } else if (c == u'&') {
            TCharEntity e;
            // Cutting the text at end hides a ";" beyond the range, and cutting nothing at the
            // front keeps pos valid in both views.
            if (html_decode_entity(text.substr(0, end), pos, e, false)) {
                append_code_point(decoded, e.value);
            } else {
                decoded += u'&';  // not a reference: kept as written
                // Only the "&" is consumed, so a reference right after it is still found: "&&amp;"
                // gives "&&" with a false result.
                ++pos;
                ok = false;
            }
        } else if (c == u'\\' && pos + 1 < end && text[pos + 1] == u'u') {
            int32_t v = hex4(text, pos + 2, end);
            if (v < 0) {
                decoded += u"\\u";
                pos += 2;
                ok = false;
            } else {
                // The value is a UTF-16 code unit, not a code point, so a character above U+FFFF
                // takes two escapes whose halves join up in the output.
                decoded += static_cast<char16_t>(v);
                pos += 6;
            }
        } else {
            decoded += c;
            ++pos;
        }
    }
    return ok;
}

// The input is converted before decoded is assigned, so text may be a view of decoded itself.
bool html_decode(std::string_view text, std::string& decoded) {
    const std::u16string u = utf8_to_utf16(text);
    size_t pos = 0;
    std::u16string out;
    bool ok = html_decode_range(u, pos, u.size(), out);
    decoded = utf16_to_utf8(out);
    return ok;
}

int32_t json_unescape_unicode(std::u16string& text) {
    size_t r = 0, w = 0;
    const size_t n = text.size();
    // A NUL in the input ends the text; it and everything after it are dropped by the resize. A
    // NUL produced by an escape does not stop the loop, since it is written behind r.
    while (r < n && text[r] != 0) {
        if (text[r] == u'\\' && r + 1 < n && text[r + 1] == u'u') {
            int32_t v = hex4(text, r + 2, n);
            if (v >= 0) {
                text[w++] = static_cast<char16_t>(v);
                r += 6;
                continue;
            }
        }
        text[w++] = text[r++];
    }
    text.resize(w);
    return static_cast<int32_t>(w);
}

// content is inserted as given, so it may itself be markup and nested elements can be built from
// the inside out.
std::string html_element(std::string_view content, std::string_view tag, std::string_view id) {
    std::string out = "<" + std::string(tag);
    if (!id.empty()) out += " id=" + quoted_id(id);
    out += ">" + std::string(content) + "</" + std::string(tag) + ">";
    return out;
}

std::string html_div(std::string_view content, std::string_view id) { return html_element(content, "div", id); }

}  // namespace orvid::base
