// src/base/encoding.h
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "base/stream.h"  // TBytes

namespace orvid::base {

// Base64, hexadecimal, object-identifier and form-URL encodings of bytes.
// Texts are UTF-8 std::string; where the decoding rules look at characters
// (stop positions, characters above U+00FF) they are applied to the UTF-16
// form of the text, so non-ASCII input behaves as it does on UTF-16 text.
// All routines are pure and re-entrant; none raises (besides memory
// exhaustion). Decoders report malformed input by their result and keep the
// bytes decoded before the stop.

// Base64 encoders: RFC 4648, always padded; url_safe selects "-" and "_" in
// place of "+" and "/". Each returns the text length (4 * ceil(n / 3)).
int64_t base64_encode_ansi(const TBytes& data, std::string& text, bool url_safe = false);
int64_t base64_encode_bytes(const TBytes& data, TBytes& text, bool url_safe = false);
int64_t base64_encode_buffer_bytes(const void* data, int64_t len, TBytes& text, bool url_safe = false);
int64_t base64_encode_into(const TBytes& data, std::string& text, bool url_safe = false);
int64_t base64_encode_buffer_into(const void* data, int64_t len, std::string& text,
                                  bool url_safe = false);
std::string base64_encode(const TBytes& data, bool url_safe = false);
std::string base64_encode_buffer(const void* data, int64_t len, bool url_safe = false);
std::string base64_encode_to_ansi(const TBytes& data, bool url_safe = false);
// The UTF-8 bytes of text (no byte-order mark), standard alphabet.
int32_t base64_encode_text(std::string_view text, TBytes& b64);

// Base64 decoders: both alphabets, tab/LF/CR/space skipped anywhere. Decoding
// stops at a pad, an invalid character or the end; a partial last group gives
// the bytes it holds (a lone symbol gives none). base64_decode_bytes is true
// when the stop is the end or the character after the one that stopped it is
// NUL or "="; the text forms also accept "-" there.
bool base64_decode_bytes(const TBytes& text, TBytes& data);
bool base64_decode_bytes(std::string_view text, TBytes& data);
// UTF-16 text; len < 1 means up to the first NUL. A character above U+00FF
// ends decoding at once and drops the group under way.
bool base64_decode_wide(const char16_t* text, int64_t len, TBytes& data);
bool base64_decode(std::string_view text, TBytes& data);

// Hexadecimal: two digits a byte, high nibble first.
int32_t bytes_to_hex_into(const TBytes& data, std::string& text, bool upper = false);
int64_t buffer_to_hex_into(const void* data, int64_t len, std::string& text, bool upper = false);
std::string bytes_to_hex(const TBytes& data, bool upper = false);
std::string buffer_to_hex(const void* data, int64_t len, bool upper = false);
int32_t bytes_to_hex_ansi_into(const TBytes& data, std::string& text, bool upper = false);
std::string bytes_to_hex_ansi(const TBytes& data, bool upper = false);
// Pairs of digits of either case; blanks skipped, also inside a pair; an
// invalid character ends decoding (a waiting first digit is dropped). True
// when decoding reached the end or was ended by the last character; a text
// shorter than 2 characters is true only when it is blank.
bool hex_to_bytes(std::string_view text, TBytes& data);

// Object identifiers: content bytes of an ASN.1 OID <-> dotted text.
std::string oid_to_text(const TBytes& oid);
TBytes text_to_oid(std::string_view text);

// Form-URL encoding of the UTF-8 bytes: A-Z a-z 0-9 "-" "_" "." as they are,
// space as "+", every other byte as "%" and two lower-case hex digits.
int64_t url_encoded_length(std::string_view text, std::string& utf8);
std::string url_encode_ansi(std::string_view text);
int64_t url_encode_to_bytes(std::string_view text, TBytes& encoded);
int64_t url_encode_bytes(const TBytes& data, TBytes& encoded);
// Decodes [first, last): "+" gives a space, "%" and the next two characters
// the byte of their hex values, anything else is copied. A "%" with fewer
// than two characters left in the range is copied as it is. Nothing outside
// the range is read. False (and an empty text) for an empty range.
bool url_decode_range(const char* first, const char* last, std::string& text);
// Decoded and read as UTF-8 (ill-formed sequences become U+FFFD).
std::string url_decode_ansi(std::string_view text);
std::string url_decode(std::string_view text);
std::string url_decode_bytes(const TBytes& data);

// Source-text dumps: "  (" CR LF "    $01, $02" ... CR LF "  );" (brace
// style: "{", "0x01", "}"), per_line bytes a line (0 means 16).
void dump_bytes(std::string& text, const void* data, int32_t len, int32_t per_line,
                bool brace_style);
std::string bytes_to_source_const(std::string_view name, const void* data, int32_t len);

}  // namespace orvid::base
