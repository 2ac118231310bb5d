/*
 * Computes CRC register updates for widths up to 32 bits. TFastCrc::init checks the model, then
 * binds either the hardware routine or a table taken from the process-wide cache, and the bound
 * call reaches crc32c_hw_update or crc_table_update through a function pointer. The mutex is taken
 * only while looking up, building or counting tables, so updates run without a lock.
 */
#include "crypto/crc.h"

#include <nmmintrin.h>

#include <cstring>
#include <deque>
#include <mutex>

#include "base/cpu_info.h"

namespace orvid::crypto {

// TFastCrc::init indexes these rows with the numeric value of TCrcStyle, so their order must
// follow the enum. The third column is the second with its bits reversed over the width: for width
// 4, 0x3 is 0011 and becomes 1100, or 0xC.
const TCrcStyleRow crc_style_table[kCrcStyleCount] = {
    {1, 0x1, 0x1},
    {4, 0x3, 0xC},
    {5, 0x09, 0x12},
    {5, 0x15, 0x15},
    {5, 0x05, 0x14},
    {6, 0x03, 0x30},
    {7, 0x09, 0x48},
    {8, 0x07, 0xE0},
    {8, 0x31, 0x8C},
    {8, 0xD5, 0xAB},
    {8, 0x1D, 0xB8},
    {8, 0x9B, 0xD9},
    {10, 0x233, 0x331},
    {11, 0x385, 0x50E},
    {12, 0x80F, 0xF01},
    {15, 0x4599, 0x4CD1},
    {16, 0x8005, 0xA001},
    {16, 0x1021, 0x8408},
    {16, 0x8BB7, 0xEDD1},
    {16, 0x3D65, 0xA6BC},
    {16, 0x0589, 0x91A0},
    {24, 0x5D6DCB, 0xD3B6BA},
    {24, 0x864CFB, 0xDF3261},
    {30, 0x2030B9C7, 0x38E74301},
    {32, 0x04C11DB7, 0xEDB88320},
    {32, 0x1EDC6F41, 0x82F63B78},
    {32, 0x741B8CD7, 0xEB31D82E},
    {32, 0x814141AB, 0xD5828281},
    {64, 0x000000000000001BULL, 0xD800000000000000ULL},
    {64, 0x42F0E1EBA9EA3693ULL, 0xC96C5795D7870F42ULL},
};

void Tcrctable32::init(int bits, uint32_t poly, bool le) {
    nb_bits = static_cast<uint8_t>(bits);
    polynom = poly;
    little_endian = le;
    if (le) {
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k) c = (c >> 1) ^ ((c & 1) ? poly : 0);
            table[0][i] = c;
        }
    } else {
        // Moves the polynomial to the top of the register so that one test of bit 31 serves each
        // width: width 8 with 0x07 gives 0x07000000.
        const uint32_t p = poly << ((32 - bits) % 32);
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i << 24;
            for (int k = 0; k < 8; ++k) c = (c << 1) ^ ((c & 0x80000000u) ? p : 0);
            // The byte swap puts the register's leading byte lowest, which lets crc_table_update
            // use the same right-shifting loop for both forms. For width 8 and polynomial 0x07,
            // entry 1 is 0x07000000 before the swap and 0x00000007 after it.
            table[0][i] = __builtin_bswap32(c);
        }
    }
    // Each further table advances the previous one by one zero byte, so table[k][i] is the effect
    // of byte i followed by k zero bytes. Table 0 must be complete first.
    for (int k = 0; k < 3; ++k)
        for (int i = 0; i < 256; ++i) table[k + 1][i] = (table[k][i] >> 8) ^ table[0][table[k][i] & 0xFF];
    initialized = true;
}

namespace {

// Covers search and append as one step, so two threads asking for the same model cannot both build
// it.
std::mutex g_cache_lock;
std::deque<Tcrctable32>& cache() {
    static std::deque<Tcrctable32> entries;  // deque: appending never moves an entry
    return entries;
}

uint32_t bound_table_update(const TFastCrc* self, const void* buffer, ptrdiff_t len, uint32_t crc) {
    return crc_table_update(self->pCrcTable, buffer, len, crc);
}

uint32_t bound_hw_update(const TFastCrc*, const void* buffer, ptrdiff_t len, uint32_t crc) {
    return crc32c_hw_update(buffer, len, crc);
}

}  // namespace

const Tcrctable32* get_crc_table(int bits, uint32_t poly, bool le) {
    std::lock_guard<std::mutex> lock(g_cache_lock);
    for (const auto& e : cache())
        if (e.nb_bits == bits && e.polynom == poly && e.little_endian == le) return &e;
    Tcrctable32& e = cache().emplace_back();
    e.init(bits, poly, le);
    return &e;
}

size_t crc_table_cache_size() {
    std::lock_guard<std::mutex> lock(g_cache_lock);
    return cache().size();
}

uint32_t crc_table_update(const uint32_t* table, const void* buffer, ptrdiff_t len, uint32_t crc) {
    const uint32_t* t0 = table;
    const uint32_t* t1 = table + 256;
    const uint32_t* t2 = table + 512;
    const uint32_t* t3 = table + 768;
    auto* p = static_cast<const uint8_t*>(buffer);
    if (len <= 0) return crc;
    while (len >= 4) {
        uint32_t w;
        std::memcpy(&w, p, 4);
        const uint32_t x = crc ^ w;
        // The lowest byte of x came first in the buffer and still has three bytes after it, hence
        // t3. With crc 0 and bytes 01 02 03 04, this is t3[1] ^ t2[2] ^ t1[3] ^ t0[4].
        crc = t3[x & 0xFF] ^ t2[(x >> 8) & 0xFF] ^ t1[(x >> 16) & 0xFF] ^ t0[x >> 24];
        p += 4;
        len -= 4;
    }
    while (len-- > 0) crc = (crc >> 8) ^ t0[(crc ^ *p++) & 0xFF];
    return crc;
}

// The attribute enables SSE4.2 for this function alone, so callers must check crc32c_hw_available
// first.
__attribute__((target("sse4.2"))) uint32_t crc32c_hw_update(const void* buffer, ptrdiff_t len, uint32_t crc) {
    auto* p = static_cast<const uint8_t*>(buffer);
    if (len <= 0) return crc;
    while (len >= 4) {
        uint32_t w;
        std::memcpy(&w, p, 4);
        crc = _mm_crc32_u32(crc, w);
        p += 4;
        len -= 4;
    }
    while (len-- > 0) crc = _mm_crc32_u8(crc, *p++);
    return crc;
}

bool crc32c_hw_available() { return base::cpu_info().has(base::kInsSse42); }

bool TFastCrc::init(int32_t bits, uint32_t poly, bool le) {
    if (bits < 1 || bits > 32) return false;
    // Width 32 is left out because shifting a 32-bit value by 32 is undefined; there, every
    // uint32_t is a valid polynomial.
    if (bits < 32 && poly >= (uint32_t{1} << bits)) return false;
    if (bits == 32 && poly == 0x82F63B78u && le && crc32c_hw_available()) {
        fn = bound_hw_update;
        // A null table is what uses_hardware tests, so it must also be cleared when a record is
        // bound again.
        pCrcTable = nullptr;
        return true;
    }
    const Tcrctable32* e = get_crc_table(bits, poly, le);
    fn = bound_table_update;
    pCrcTable = &e->table[0][0];
    return true;
}

bool TFastCrc::init(TCrcStyle style, bool le) {
    const auto i = static_cast<int>(style);
    if (i < 0 || i >= kCrcStyleCount) return false;
    const TCrcStyleRow& row = crc_style_table[i];
    // Must come before the casts below, which would cut a 64-bit polynomial down to its low half.
    if (row.width > 32) return false;
    return init(static_cast<int32_t>(row.width), static_cast<uint32_t>(le ? row.reflected : row.polynom), le);
}

}  // namespace orvid::crypto
