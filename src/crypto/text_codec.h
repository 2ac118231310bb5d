// src/crypto/text_codec.h
// Small text forms of byte values used by the hash objects: hexadecimal,
// base64 and the dotted form of an object identifier.
#pragma once
#include <cstdint>
#include <span>
#include <string>

namespace orvid::crypto::detail {

// Two digits a byte, high nibble first.
std::string bytes_to_hex(std::span<const uint8_t> bytes, bool upcase);
// Base64 with "=" padding; url_safe uses "-" and "_" for "+" and "/".
std::string base64_encode(std::span<const uint8_t> bytes, bool url_safe);
// Dotted text of the content octets of an object identifier.
std::string oid_to_text(std::span<const uint8_t> oid);

}  // namespace orvid::crypto::detail
