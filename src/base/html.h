// src/base/html.h
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/exception.h"

namespace orvid::base {

// Decoding of HTML character references and "\u" escapes, and builders of one
// HTML element. The entity table is read-only: every routine may run on any
// thread.

ORVID_EXCEPTION(EHtmlException, Exception);

enum class EXHTMLStandard : uint8_t { XML_1, HTML_2_0, HTML_3_2, HTML_4_0, HTML_5_0, HTML_NONSTANDARD };

struct TCharEntity {
    std::string_view name;  // "amp"; "hex" or "dec" for a numeric reference
    int32_t nlen = 0;       // characters between "&" and ";"
    char32_t value = 0;     // the code point it stands for
    EXHTMLStandard Standard = EXHTMLStandard::HTML_NONSTANDARD;
};

// The 254 named entities: the 252 of HTML 4.01, "apos" and "vellip".
const std::vector<TCharEntity>& html_entity_table();

// Decodes the reference that starts at text[pos] ("&"). On success pos moves
// past its ";". Lenient mode answers false for anything it cannot decode
// (pos unchanged); strict mode raises EHtmlException instead. Numeric
// references give their real code point; one above U+10FFFF, or a surrogate,
// is refused (U+FFFD in lenient mode).
bool html_decode_entity(std::u16string_view text, size_t& pos, TCharEntity& entity, bool strict);
// Decodes references and "\uXXXX" escapes of text[pos, end) and turns CR,
// LF, CR LF and LF CR into one line feed. An "&" that starts no valid
// reference and a "\u" without four hexadecimal digits are kept as they are
// and decoding goes on; the result is then false.
bool html_decode_range(std::u16string_view text, size_t& pos, size_t end, std::u16string& decoded);
// The same over UTF-8 text.
bool html_decode(std::string_view text, std::string& decoded);

// Rewrites each "\u" and its four hexadecimal digits as that code unit, in
// place; returns (and resizes to) the new length. An escape without four
// hexadecimal digits is copied unchanged.
int32_t json_unescape_unicode(std::u16string& text);

// <tag id="id">content</tag> (no id attribute when id is empty).
std::string html_element(std::string_view content, std::string_view tag, std::string_view id);
std::string html_div(std::string_view content, std::string_view id);

}  // namespace orvid::base
