// src/base/byte_order.h
#pragma once
#include <cstdint>

namespace orvid::base {

// Byte-order helpers and the variable-length integer code.
//
// The varint occupies 1 to 9 bytes. A size of n bytes (1..8) is n - 1 zero
// bits then a 1 marker bit at the top of the first byte; the bits after the
// marker carry 7n value bits, big-endian. Size 9 is a first byte 0x00 whose
// next byte has its top bit set as marker, then 63 value bits. The unsigned
// form never produces a size's all-ones value pattern; the signed form holds
// two's complement with the sign right after the marker. The layout is a
// stored format (log files, record store, argument records).
//
// Pure functions: no allocation, no locks, no exceptions.

// value >> (count & 31), the sign bit copied into the vacated bits.
inline int32_t sar32(int32_t value, uint32_t count) { return value >> (count & 31); }

inline uint16_t swap16(uint16_t v) { return static_cast<uint16_t>((v >> 8) | (v << 8)); }
inline uint32_t swap32(uint32_t v) { return __builtin_bswap32(v); }
inline uint64_t swap64(uint64_t v) { return __builtin_bswap64(v); }

// target[i] = swapN(source[i]) for i < count; source and target may be the
// same array.
void swap16_array(const uint16_t* source, uint16_t* target, uint64_t count);
void swap32_array(const uint32_t* source, uint32_t* target, uint64_t count);
void swap64_array(const uint64_t* source, uint64_t* target, uint64_t count);
// The 8 bytes at source stored reversed at target (a big-endian double or
// date into native order).
void swap_double(const void* source, void* target);

// 1 + index of the lowest set bit (1..64), 0 for 0.
inline uint32_t find_first_set(uint64_t value) {
    return value == 0 ? 0 : static_cast<uint32_t>(__builtin_ctzll(value)) + 1;
}

// Bytes of the unsigned varint of value (1..9); 0 when it cannot be encoded
// (value >= 2^63 - 1).
uint32_t vint_size(uint64_t value);
// Writes the unsigned varint of value at target (at least min_size bytes,
// min_size clamped to 9) and returns its size; 0 and nothing written when the
// value cannot be encoded; with a null target only the size is returned.
uint32_t vint_encode(uint64_t value, uint8_t* target, uint32_t min_size = 0);
// Decodes the unsigned varint at source, which must hold the whole size its
// first byte announces. The size (1..9) goes to size_out when given. A null
// source gives all bits set and leaves size_out untouched.
uint64_t vint_decode(const uint8_t* source, uint32_t* size_out = nullptr);
// Size (1..9) of the varint at source from its first byte; 0 for null.
uint32_t vint_length(const uint8_t* source);
// Signed forms (range -2^62 .. 2^62 - 1).
uint32_t svint_size(int64_t value);
uint32_t svint_encode(int64_t value, uint8_t* target, uint32_t min_size = 0);
int64_t svint_decode(const uint8_t* source, uint32_t* size_out = nullptr);

// Size of a varint from its first byte alone (1..9).
inline uint32_t vint_length_of_first(uint8_t first) {
    return first == 0 ? 9 : static_cast<uint32_t>(__builtin_clz(first)) - 23;
}

}  // namespace orvid::base
