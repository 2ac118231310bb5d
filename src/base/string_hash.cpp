/*
 * Computes two unrelated hashes of byte blocks. The 64-bit one spreads 8-byte words over four
 * lanes and folds them together at the end; the 32-bit one runs a single state over 4-byte words.
 * Both assemble words in little-endian order, so a given input hashes alike on every host.
 */
#include "base/string_hash.h"

#include <cstring>

#include "base/byte_order.h"

namespace orvid::base {
namespace {

inline uint64_t load64(const uint8_t* p) {
    uint64_t v;
    // memcpy allows p to have any alignment.
    std::memcpy(&v, p, 8);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    v = swap64(v);
#endif
    return v;
}

inline uint64_t diffuse(uint64_t x) {
    x *= 0x6EED0E9DA4D94A4Full;
    // The top four bits choose an extra shift of 0 to 15 for the high half, so the mixing depends
    // on the data.
    x ^= (x >> 32) >> (x >> 60);
    x *= 0x6EED0E9DA4D94A4Full;
    return x;
}

}  // namespace

uint64_t hash64(const void* data, uint64_t len, uint64_t seed) {
    const auto* p = static_cast<const uint8_t*>(data);
    uint64_t lanes[4] = {0x16F11FE89B0D677Cull ^ seed, 0xB480A793D8E6C86Cull,
                         0x6FE2E5AAF078EBC9ull, 0x14F994A4C5259381ull};
    uint64_t left = len;
    while (left >= 32) {
        lanes[0] = diffuse(lanes[0] ^ load64(p));
        lanes[1] = diffuse(lanes[1] ^ load64(p + 8));
        lanes[2] = diffuse(lanes[2] ^ load64(p + 16));
        lanes[3] = diffuse(lanes[3] ^ load64(p + 24));
        p += 32;
        left -= 32;
    }
    // At most 31 bytes remain, so lane stays below 4. With 20 left, lanes 0 and 1 take 8 each and
    // lane 2 takes 4 padded with zeros.
    for (int lane = 0; left > 0; ++lane) {
        const uint64_t n = left < 8 ? left : 8;
        uint8_t tail[8] = {};
        std::memcpy(tail, p, n);
        lanes[lane] = diffuse(lanes[lane] ^ load64(tail));
        p += n;
        left -= n;
    }
    // Mixing in len separates inputs that differ just in trailing zero bytes, which the padding
    // would make equal.
    uint64_t h = lanes[0] ^ lanes[1] ^ lanes[2] ^ lanes[3] ^ len;
    return swap64(diffuse(h));
}

uint32_t murmur32_text(std::string_view data, uint32_t seed) {
    constexpr uint32_t m = 0x5BD1E995u;
    const auto* p = reinterpret_cast<const uint8_t*>(data.data());
    const auto n = static_cast<uint32_t>(data.size());
    uint32_t h = seed ^ (n * m);
    size_t i = 0;
    for (; i + 4 <= data.size(); i += 4) {
        const uint32_t k = static_cast<uint32_t>(p[i]) | (static_cast<uint32_t>(p[i + 1]) << 8) |
                           (static_cast<uint32_t>(p[i + 2]) << 16) |
                           (static_cast<uint32_t>(p[i + 3]) << 24);
        const uint32_t t = ((k * m) >> 24) * m;
        h = (h * m) ^ t;
    }
    const size_t rest = data.size() - i;
    if (rest > 0) {
        uint32_t t = 0;
        // The last 1 to 3 bytes form one word, low byte first: 61 62 gives 0x6261.
        for (size_t k = 0; k < rest; ++k) t |= static_cast<uint32_t>(p[i + k]) << (8 * k);
        h = (h * m) ^ t;
    }
    h ^= h >> 13;
    h *= m;
    h ^= h >> 15;
    return h;
}

}  // namespace orvid::base
