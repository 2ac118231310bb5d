/*
 * Reverses the byte order of arrays and doubles, and writes and reads variable-length integers of
 * one to nine bytes. Encoding has two steps: a size function picks the shortest size, or 0 for a
 * value out of range, then encode_sized widens it to min_size and write_layout places the value
 * bits and the marker. Decoding collects the plain bits in raw_decode, to which svint_decode adds
 * sign extension.
 */
#include "base/byte_order.h"

#include <cstring>

namespace orvid::base {
namespace {

// v must not be 0, for which __builtin_clzll is undefined; the callers deal with zero first.
int highest_bit(uint64_t v) { return 63 - __builtin_clzll(v); }

uint32_t write_layout(uint64_t bits, uint8_t* target, uint32_t size) {
    if (size == 9) {
        target[0] = 0x00;
        for (int k = 0; k < 8; ++k) target[1 + k] = static_cast<uint8_t>(bits >> (56 - 8 * k));
        target[1] |= 0x80;
        return 9;
    }
    for (uint32_t k = 0; k < size; ++k)
        target[k] = static_cast<uint8_t>(bits >> (8 * (size - 1 - k)));
    // Clears whatever the value put into the length bits, which matters for negative values with
    // their leading ones. Size 2 keeps 0x3F and then gets marker 0x40; size 8 has no value bits in
    // this byte.
    if (size < 8) target[0] &= static_cast<uint8_t>((0x80u >> (size - 1)) - 1);
    else target[0] = 0;
    target[0] |= static_cast<uint8_t>(0x80u >> (size - 1));
    return size;
}

uint32_t encode_sized(uint64_t bits, uint32_t size, uint8_t* target, uint32_t min_size) {
    // Must precede the widening, or an unencodable value would get a valid size from min_size.
    if (size == 0) return 0;
    if (min_size > 9) min_size = 9;
    if (size < min_size) size = min_size;
    if (target == nullptr) return size;
    return write_layout(bits, target, size);
}

// Value bits of the varint at source (without sign handling) and its size.
uint64_t raw_decode(const uint8_t* source, uint32_t& size, bool& marker_ok) {
    marker_ok = true;
    const uint8_t b = source[0];
    if (b == 0) {
        size = 9;
        uint64_t v = 0;
        for (int k = 1; k <= 8; ++k) v = (v << 8) | source[k];
        if ((v >> 63) == 0) {
            marker_ok = false;
            return 0;
        }
        return v & ~(uint64_t{1} << 63);
    }
    const uint32_t n = vint_length_of_first(b);
    size = n;
    uint64_t v = n == 8 ? 0 : (b & ((0x80u >> (n - 1)) - 1));
    for (uint32_t k = 1; k < n; ++k) v = (v << 8) | source[k];
    return v;
}

}  // namespace

void swap16_array(const uint16_t* source, uint16_t* target, uint64_t count) {
    for (uint64_t i = 0; i < count; ++i) target[i] = swap16(source[i]);
}
void swap32_array(const uint32_t* source, uint32_t* target, uint64_t count) {
    for (uint64_t i = 0; i < count; ++i) target[i] = swap32(source[i]);
}
void swap64_array(const uint64_t* source, uint64_t* target, uint64_t count) {
    for (uint64_t i = 0; i < count; ++i) target[i] = swap64(source[i]);
}
void swap_double(const void* source, void* target) {
    uint8_t tmp[8];
    // The copy lets source and target be the same address and needs no alignment.
    std::memcpy(tmp, source, 8);
    auto* out = static_cast<uint8_t*>(target);
    for (int k = 0; k < 8; ++k) out[k] = tmp[7 - k];
}

uint32_t vint_size(uint64_t value) {
    if (value == 0) return 1;
    // Adding 1 moves an all-ones pattern to the next size: 126 gives 127 and one byte, 127 gives
    // 128 and two.
    const uint64_t v1 = value + 1;
    if (v1 == 0) return 0;
    const int h = highest_bit(v1);
    if (h > 62) return 0;
    return static_cast<uint32_t>((h + 7) / 7);
}

uint32_t vint_encode(uint64_t value, uint8_t* target, uint32_t min_size) {
    return encode_sized(value, vint_size(value), target, min_size);
}

uint64_t vint_decode(const uint8_t* source, uint32_t* size_out) {
    if (source == nullptr) return ~uint64_t{0};
    uint32_t size;
    bool marker_ok;
    const uint64_t v = raw_decode(source, size, marker_ok);
    if (size_out) *size_out = size;
    return v;
}

uint32_t vint_length(const uint8_t* source) {
    return source == nullptr ? 0 : vint_length_of_first(source[0]);
}

uint32_t svint_size(int64_t value) {
    if (value == 0) return 1;
    // The complement of a negative value needs as many bits as the value without its sign: -64
    // becomes 63 and fits one byte, while 64 needs two.
    const uint64_t m = value >= 0 ? static_cast<uint64_t>(value) : ~static_cast<uint64_t>(value);
    const int h = m == 0 ? 0 : highest_bit(m);
    if (h >= 62) return 0;
    return static_cast<uint32_t>((h + 1) / 7 + 1);
}

uint32_t svint_encode(int64_t value, uint8_t* target, uint32_t min_size) {
    return encode_sized(static_cast<uint64_t>(value), svint_size(value), target, min_size);
}

int64_t svint_decode(const uint8_t* source, uint32_t* size_out) {
    if (source == nullptr) return -1;
    uint32_t size;
    bool marker_ok;
    uint64_t v = raw_decode(source, size, marker_ok);
    if (size_out) *size_out = size;
    if (size == 9) {
        if (!marker_ok) return 0;
        // raw_decode has removed the marker at bit 63, so the sign at bit 62 is copied there.
        if (v & (uint64_t{1} << 62)) v |= uint64_t{1} << 63;
        return static_cast<int64_t>(v);
    }
    const uint32_t bits = 7 * size;
    // One byte 0xC0 leaves v = 0x40; its sign bit 6 is set, so the result is -64.
    if (v & (uint64_t{1} << (bits - 1))) v |= ~uint64_t{0} << bits;
    return static_cast<int64_t>(v);
}

}  // namespace orvid::base
