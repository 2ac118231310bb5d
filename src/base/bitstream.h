// src/base/bitstream.h
#pragma once
#include <cstdint>

namespace orvid::base {

// The `count` bits (1..32) that start at bit `bit_offset` of `data`, bits
// numbered from the least significant bit of byte 0 upwards; the first bit
// read becomes bit 0 of the result. After the bits of a partial first byte,
// the rest is taken from one little-endian unit of 1, 2 or 4 bytes, so the
// caller's buffer must hold that whole unit.
uint32_t read_bits(const void* data, uint64_t bit_offset, uint32_t count);

// Bytes that bring `value` to the next multiple of `alignment` (a power of
// two): 0 when already aligned.
inline uint32_t align_padding(uint32_t value, uint32_t alignment) {
    const uint32_t rem = value & (alignment - 1);
    return rem == 0 ? 0 : alignment - rem;
}

}  // namespace orvid::base
