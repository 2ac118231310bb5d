// src/crypto/file_digest.h
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "crypto/hash.h"

namespace orvid::crypto {

// SHA-1 of a file's whole content, read in 64 KiB pieces (never loaded
// whole). Raises EFOpenError when the file cannot be opened and EHashReadError
// when a read fails, so a truncated read never passes for the file's digest.
// These are the integrity digests of the system (downloads, program files).
TBytes sha1_file_digest(const std::string& path);
// The same as 40 lower-case hexadecimal digits.
std::string sha1_file_digest_hex(const std::string& path);
// The same digest text, read in 4 KiB blocks; same failures.
std::string sha1_file_hex(const std::string& path);

// One-call digests of a memory block.
std::array<uint8_t, 16> md5_digest(const void* data, size_t len);
std::array<uint8_t, 20> sha1_digest(const void* data, size_t len);

}  // namespace orvid::crypto
