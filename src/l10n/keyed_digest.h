// src/l10n/keyed_digest.h
#pragma once
#include <string>
#include <string_view>

namespace orvid::l10n {

// HMAC (RFC 2104) with SHA-1 of data keyed with key, as 40 lower-case
// hexadecimal digits. Built on the SHA-1 hash object of the crypto layer.
std::string hmac_sha1_hex(std::string_view key, std::string_view data);

}  // namespace orvid::l10n
