/*
 * Reads a bit field in up to two parts, the remainder of a partly used byte and one little-endian
 * unit, and places the second above the first.
 */
#include "base/bitstream.h"

#include <cstring>

namespace orvid::base {

uint32_t read_bits(const void* data, uint64_t bit_offset, uint32_t count) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    uint64_t index = bit_offset / 8;
    const uint32_t shift = static_cast<uint32_t>(bit_offset % 8);
    uint32_t result = 0, taken = 0;
    if (shift != 0) {
        // Offset 5 with count 7 takes 3 bits here and leaves 4 for the next byte.
        taken = 8 - shift < count ? 8 - shift : count;
        result = (static_cast<uint32_t>(bytes[index]) >> shift) & ((1u << taken) - 1);
        count -= taken;
        ++index;
    }
    // Returning here avoids reading a next byte that may lie past the buffer.
    if (count == 0) return result;
    uint32_t unit;
    if (count <= 8) {
        unit = bytes[index];
    } else if (count <= 16) {
        unit = static_cast<uint32_t>(bytes[index]) | (static_cast<uint32_t>(bytes[index + 1]) << 8);
    } else {
        unit = static_cast<uint32_t>(bytes[index]) | (static_cast<uint32_t>(bytes[index + 1]) << 8) |
               (static_cast<uint32_t>(bytes[index + 2]) << 16) |
               (static_cast<uint32_t>(bytes[index + 3]) << 24);
    }
    // Shifting by 32 is undefined, so a full unit stays unmasked.
    if (count < 32) unit &= (1u << count) - 1;
    return result | (taken < 32 ? unit << taken : 0);
}

}  // namespace orvid::base
