// src/crypto/crc.h
#pragma once
#include <cstddef>
#include <cstdint>

namespace orvid::crypto {

// Cyclic redundancy checks of widths 1 to 32, most significant bit first or
// reflected, through slicing-by-four tables built once per (width, polynomial,
// form) and shared by the whole process; the reflected CRC-32C uses the
// processor's CRC32 instruction where SSE4.2 is present.
//
// Register conventions (nothing is inverted on entry or exit):
// - le true (reflected): the value is the reflected register in the low `bits`
//   bits. Standard CRC with initial I and final xor X: start = I, result =
//   returned value xor X.
// - le false: the value is the register left-aligned in 32 bits and byte-
//   swapped. Standard CRC of width w: start = bswap(I << (32 - w)), result =
//   (bswap(returned value) >> (32 - w)) xor X.

// The named models, in table order. The two 64-bit models cannot be bound.
enum class TCrcStyle : uint8_t {
    CRC1, CRC4_ITU, CRC5_EPC, CRC5_ITU, CRC5_USB, CRC6_ITU, CRC7, CRC8_CCIT, CRC8_Dallas, CRC8, CRC8_SAE,
    CRC8_WCDMA, CRC10, CRC11, CRC12, CRC15_CAN, CRC16_IBM, CRC16_CCITT, CRC16_T10_DIF, CRC16_DNP, CRC16_DECT,
    CRC24, CRC24_Radix_64, CRC30, CRC32_IEEE, CRC32C, CRC32K, CRC32Q, CRC64_ISO, CRC64_ECMA_182
};
inline constexpr int kCrcStyleCount = 30;

struct TCrcStyleRow {
    uint64_t width;
    uint64_t polynom;    // most significant bit first, without the top bit
    uint64_t reflected;  // the same reversed over the width
};
extern const TCrcStyleRow crc_style_table[kCrcStyleCount];

// One entry of the process-wide table cache. Entries keep their address until
// the process ends, because bound TFastCrc records point into them.
struct Tcrctable32 {
    bool initialized = false;
    bool little_endian = false;
    uint8_t nb_bits = 0;
    uint8_t reserved = 0;
    uint32_t polynom = 0;
    uint32_t table[4][256] = {};
    void init(int bits, uint32_t poly, bool le);
};

// The matching cache entry, built and appended on first use. Thread-safe: the
// cache is guarded by a mutex; built entries are read-only afterwards.
const Tcrctable32* get_crc_table(int bits, uint32_t poly, bool le);
// Number of cache entries (for tests of sharing).
size_t crc_table_cache_size();

// Register update through a table (T0..T3 consecutive), and through the
// processor's CRC32 instruction (reflected CRC-32C only; needs SSE4.2).
uint32_t crc_table_update(const uint32_t* table, const void* buffer, ptrdiff_t len, uint32_t crc);
uint32_t crc32c_hw_update(const void* buffer, ptrdiff_t len, uint32_t crc);
// Whether the processor record offers SSE4.2.
bool crc32c_hw_available();

// A CRC function bound to a model. Zero-initialised (or after Clear) it is
// unbound and must not be called. Binding reads the shared cache; calling the
// bound function is thread-safe.
struct TFastCrc {
    using Fn = uint32_t (*)(const TFastCrc* self, const void* buffer, ptrdiff_t len, uint32_t start_crc);
    Fn fn = nullptr;
    const uint32_t* pCrcTable = nullptr;

    // False (record unchanged) unless 1 <= bits <= 32 and poly < 2^bits.
    bool init(int32_t bits, uint32_t poly, bool le);
    // False for the 64-bit models.
    bool init(TCrcStyle style, bool le);
    void Clear() { *this = TFastCrc{}; }
    bool bound() const { return fn != nullptr; }
    bool uses_hardware() const { return fn != nullptr && pCrcTable == nullptr; }
    // Updates start_crc over len bytes; len of 0 or less returns start_crc.
    uint32_t Fcrcfunc(const void* buffer, ptrdiff_t len, uint32_t start_crc) const {
        return fn(this, buffer, len, start_crc);
    }
};

}  // namespace orvid::crypto
