// src/base/string_hash.h
#pragma once
#include <cstdint>
#include <string_view>

namespace orvid::base {

// 64-bit hash of a memory block: SeaHash with the seed mixed into the first
// lane and the result byte-reversed. The result is also the seed of a
// following call, so long inputs are hashed in pieces (a chain gives a
// different value from hashing the joined pieces). Stored in log files: the
// bits must never change. len 0 never reads data.
uint64_t hash64(const void* data, uint64_t len, uint64_t seed);
inline uint64_t hash64_default_seed() { return 0xFFFFFFFFFFFFFFC5ull; }  // -59
inline uint32_t hash64_low32(const uint64_t& h) { return static_cast<uint32_t>(h); }
inline uint64_t hash64_value(const uint64_t& h) { return h; }

// 32-bit hash of a byte string (a MurmurHash2 variant) for in-memory hash
// buckets; not stored anywhere.
uint32_t murmur32_text(std::string_view data, uint32_t seed);

}  // namespace orvid::base
