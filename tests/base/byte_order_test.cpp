/*
 * Checks the variable-length integers, the byte swaps and the bit-field reads against fixed tables
 * and random values. In an encoded integer the highest set bit marks the length: in the first byte
 * for one to eight bytes, at the top of the second byte for nine. The bits after it hold the
 * value, 7 per byte of length. Tables pin the exact bytes in both directions, and the random tests
 * use fixed seeds, so a failure can be repeated.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "base/bitstream.h"
#include "base/byte_order.h"

using namespace orvid::base;

namespace {

std::vector<uint8_t> hex(const std::string& text) {
    std::vector<uint8_t> out;
    // Blanks between the pairs are skipped; a single digit at the end of the text is dropped.
    for (size_t i = 0; i + 1 < text.size();) {
        if (text[i] == ' ') {
            ++i;
            continue;
        }
        out.push_back(static_cast<uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
        i += 2;
    }
    return out;
}

// n must stay below 64, since a wider shift is undefined.
constexpr uint64_t P(int n) { return uint64_t{1} << n; }

// The unsigned form keeps the all-ones pattern out: 126 is FE, but 127 would be FF and so takes
// two bytes, 40 7F. min_size asks for a longer form than needed: 5 in three bytes is 20 00 05.
struct UCase { uint64_t value; uint32_t min_size; const char* bytes; };
const UCase kUnsigned[] = {
    {0, 0, "80"},
    {1, 0, "81"},
    {126, 0, "FE"},
    {127, 0, "40 7F"},
    {128, 0, "40 80"},
    {300, 0, "41 2C"},
    {16382, 0, "7F FE"},
    {16383, 0, "20 3F FF"},
    {2097151, 0, "10 1F FF FF"},
    {268435455, 0, "08 0F FF FF FF"},
    {P(56) - 2, 0, "01 FF FF FF FF FF FF FE"},
    {P(56) - 1, 0, "00 80 FF FF FF FF FF FF FF"},
    {P(63) - 2, 0, "00 FF FF FF FF FF FF FF FE"},
    {0, 2, "40 00"},
    {5, 3, "20 00 05"},
    {126, 9, "00 80 00 00 00 00 00 00 7E"},
};

// Signed values are two's complement within the value bits, so one byte holds -64 (C0) to 63 (BF).
// All ones is in use here: -1 is FF. For -65 the 14 value bits are 3FBF, and with the marker 4000
// that makes 7F BF.
struct SCase { int64_t value; uint32_t min_size; const char* bytes; };
const SCase kSigned[] = {
    {0, 0, "80"},
    {-1, 0, "FF"},
    {63, 0, "BF"},
    {64, 0, "40 40"},
    {-64, 0, "C0"},
    {-65, 0, "7F BF"},
    {8191, 0, "5F FF"},
    {8192, 0, "20 20 00"},
    {-8192, 0, "60 00"},
    {-8193, 0, "3F DF FF"},
    {static_cast<int64_t>(P(55)) - 1, 0, "01 7F FF FF FF FF FF FF"},
    {static_cast<int64_t>(P(55)), 0, "00 80 80 00 00 00 00 00 00"},
    {-static_cast<int64_t>(P(55)), 0, "01 80 00 00 00 00 00 00"},
    {-static_cast<int64_t>(P(55)) - 1, 0, "00 FF 7F FF FF FF FF FF FF"},
    {static_cast<int64_t>(P(62)) - 1, 0, "00 BF FF FF FF FF FF FF FF"},
    {-static_cast<int64_t>(P(62)), 0, "00 C0 00 00 00 00 00 00 00"},
    {-1, 3, "3F FF FF"},
    {-5, 9, "00 FF FF FF FF FF FF FF FB"},
    {-100, 8, "01 FF FF FF FF FF FF 9C"},
};

}  // namespace

TEST(Varint, UnsignedTableBothWays) {
    for (const auto& c : kUnsigned) {
        SCOPED_TRACE(c.bytes);
        const auto want = hex(c.bytes);
        uint8_t buf[16] = {};
        const uint32_t n = vint_encode(c.value, buf, c.min_size);
        EXPECT_EQ(std::vector<uint8_t>(buf, buf + n), want);
        // Without a buffer the encoder only tells the length.
        EXPECT_EQ(vint_encode(c.value, nullptr, c.min_size), want.size());
        // vint_size takes no minimum size, so the padded rows cannot be compared with it.
        if (c.min_size == 0) {
            EXPECT_EQ(vint_size(c.value), want.size());
        }
        uint32_t size = 0;
        EXPECT_EQ(vint_decode(want.data(), &size), c.value);
        EXPECT_EQ(size, want.size());
        EXPECT_EQ(vint_length(want.data()), want.size());
    }
}

TEST(Varint, SignedTableBothWays) {
    for (const auto& c : kSigned) {
        SCOPED_TRACE(c.bytes);
        const auto want = hex(c.bytes);
        uint8_t buf[16] = {};
        const uint32_t n = svint_encode(c.value, buf, c.min_size);
        EXPECT_EQ(std::vector<uint8_t>(buf, buf + n), want);
        if (c.min_size == 0) {
            EXPECT_EQ(svint_size(c.value), want.size());
        }
        uint32_t size = 0;
        EXPECT_EQ(svint_decode(want.data(), &size), c.value);
        EXPECT_EQ(size, want.size());
        EXPECT_EQ(vint_length(want.data()), want.size());
    }
}

TEST(Varint, NotEncodableWritesNothing) {
    // Nine bytes carry 63 value bits: P(63) - 1 is their all-ones pattern, and P(63) needs a 64th
    // bit.
    const uint64_t unsigned_bad[] = {P(63) - 1, UINT64_MAX, P(63)};
    for (uint64_t v : unsigned_bad) {
        // The filler byte shows whether a refused value still wrote something.
        uint8_t buf[10] = {0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA};
        EXPECT_EQ(vint_size(v), 0u);
        EXPECT_EQ(vint_encode(v, buf), 0u);
        EXPECT_EQ(buf[0], 0xAA);
    }
    // The first values past either end of the 63-bit signed range, then the extremes of the type.
    const int64_t signed_bad[] = {static_cast<int64_t>(P(62)), -static_cast<int64_t>(P(62)) - 1,
                                  INT64_MAX, INT64_MIN};
    for (int64_t v : signed_bad) {
        uint8_t buf[10] = {0xAA};
        EXPECT_EQ(svint_size(v), 0u);
        EXPECT_EQ(svint_encode(v, buf), 0u);
        EXPECT_EQ(buf[0], 0xAA);
    }
}

TEST(Varint, DecodingEdges) {
    uint32_t size = 77;
    EXPECT_EQ(vint_decode(nullptr, &size), UINT64_MAX);
    EXPECT_EQ(svint_decode(nullptr, &size), -1);
    EXPECT_EQ(size, 77u) << "size_out untouched for a null source";
    EXPECT_EQ(vint_length(nullptr), 0u);

    // The second byte, 7F, lacks its top bit, so there is no marker at all; this reads as 0 with a
    // length of nine.
    const auto no_marker = hex("00 7F FF FF FF FF FF FF FF");
    EXPECT_EQ(vint_decode(no_marker.data(), &size), 0u);
    EXPECT_EQ(size, 9u);
    EXPECT_EQ(svint_decode(no_marker.data(), &size), 0);
    EXPECT_EQ(size, 9u);

    // After the marker the seven bits are 1000000: 64 unsigned, and 64 - 128 = -64 signed.
    const uint8_t c0 = 0xC0;
    EXPECT_EQ(vint_decode(&c0), 64u);
    EXPECT_EQ(svint_decode(&c0), -64);
    const uint8_t ff = 0xFF;
    EXPECT_EQ(vint_decode(&ff), 127u) << "all-ones pattern is not rejected";
    // A non-negative signed encoding reads back unchanged through the
    // unsigned decoder (string length prefixes rely on it).
    const auto signed64 = hex("40 40");
    EXPECT_EQ(vint_decode(signed64.data()), 64u);
}

TEST(Varint, RandomRoundTripsAndMinimalSizes) {
    std::mt19937_64 rng(12345);
    for (int i = 0; i < 20000; ++i) {
        const int bits = static_cast<int>(rng() % 64);
        // Leaves a value of at most the chosen number of bits. The shift is split in two because
        // zero bits would need a shift by 64, which is undefined.
        const uint64_t u = rng() >> (63 - bits) >> 1;
        uint8_t buf[9];
        const uint32_t n = vint_encode(u, buf);
        if (u >= P(63) - 1) {
            EXPECT_EQ(n, 0u);
            continue;
        }
        uint32_t size = 0;
        ASSERT_EQ(vint_decode(buf, &size), u);
        ASSERT_EQ(size, n);
        // Minimal: one byte less cannot hold value + 1.
        if (n > 1 && n < 9) {
            // For example 127 takes two bytes, and 127 + 1 reaches P(7).
            ASSERT_GE(u + 1, P(7 * (n - 1)));
        }

        // The arithmetic shift keeps the sign. With 63 bits nothing is shifted away, and about
        // half of those values fall outside the encodable range, which exercises the refusal
        // below.
        const auto s = static_cast<int64_t>(rng()) >> (63 - bits);
        const uint32_t sn = svint_encode(s, buf);
        if (s >= static_cast<int64_t>(P(62)) || s < -static_cast<int64_t>(P(62))) {
            EXPECT_EQ(sn, 0u);
            continue;
        }
        ASSERT_EQ(svint_decode(buf, &size), s);
        ASSERT_EQ(size, sn);
        if (s >= 0) {
            ASSERT_EQ(vint_decode(buf), static_cast<uint64_t>(s));
        }
    }
}

TEST(ByteOrder, SwapsScanAndShift) {
    EXPECT_EQ(swap16(0x1234), 0x3412);
    EXPECT_EQ(swap32(0x12345678u), 0x78563412u);
    EXPECT_EQ(swap64(0x0102030405060708ull), 0x0807060504030201ull);
    uint16_t a16[3] = {0x0102, 0x0304, 0x0506};
    swap16_array(a16, a16, 3);  // in place
    EXPECT_EQ(a16[2], 0x0605);
    uint32_t a32[2] = {0x01020304, 0x05060708}, b32[2] = {};
    swap32_array(a32, b32, 2);
    EXPECT_EQ(b32[1], 0x08070605u);
    uint64_t a64[1] = {1};
    swap64_array(a64, a64, 0);
    EXPECT_EQ(a64[0], 1u) << "count 0 touches nothing";
    // The bytes of 1.0 as an IEEE 754 double, highest byte first.
    const uint8_t be_one[8] = {0x3F, 0xF0, 0, 0, 0, 0, 0, 0};
    double d = 0;
    swap_double(be_one, &d);
    EXPECT_EQ(d, 1.0);

    EXPECT_EQ(find_first_set(0), 0u);
    EXPECT_EQ(find_first_set(1), 1u);
    EXPECT_EQ(find_first_set(P(63)), 64u);
    // Positions count from 1 and 0 means no bit set: 12 is 1100 in binary, so its lowest set bit
    // is the third.
    EXPECT_EQ(find_first_set(12), 3u);
    EXPECT_EQ(sar32(-8, 1), -4);
    EXPECT_EQ(sar32(-8, 33), -4) << "count taken mod 32";
    EXPECT_EQ(sar32(INT32_MIN, 31), -1);
}

TEST(BitField, ReadBitsAndPadding) {
    // Bit 0 is the lowest bit of the first byte, so the bytes 34 12 read as 0x1234, and eight bits
    // from bit 4 give 0x23.
    const uint8_t b[] = {0x34, 0x12, 0, 0};
    EXPECT_EQ(read_bits(b, 0, 16), 0x1234u);
    EXPECT_EQ(read_bits(b, 4, 8), 0x23u);
    const uint32_t v = 0xDEADBEEF;
    uint8_t le[4];
    for (int k = 0; k < 4; ++k) le[k] = static_cast<uint8_t>(v >> (8 * k));
    EXPECT_EQ(read_bits(le, 22, 10), v >> 22);
    EXPECT_EQ(read_bits(le, 0, 32), v);
    // Against a bit-by-bit reference over random offsets and counts.
    std::mt19937 rng(7);
    uint8_t buf[16];
    for (auto& x : buf) x = static_cast<uint8_t>(rng());
    for (int i = 0; i < 2000; ++i) {
        const uint32_t count = 1 + rng() % 32;
        // The furthest bit read is 63 + 31 = 94, in byte 11, so the reads asked for stay inside
        // the 16-byte buffer.
        const uint64_t off = rng() % (8 * 8);
        uint32_t want = 0;
        for (uint32_t k = 0; k < count; ++k)
            want |= static_cast<uint32_t>((buf[(off + k) / 8] >> ((off + k) % 8)) & 1) << k;
        ASSERT_EQ(read_bits(buf, off, count), want) << off << " " << count;
    }

    struct Case { uint32_t value, alignment, pad; };
    // The padding leads up to the next multiple: 1000 + 24 = 1024 and 17 + 15 = 32. A value
    // already on a multiple, 0 included, needs none.
    const Case cases[] = {{1000, 512, 24}, {1024, 512, 0}, {0, 16, 0}, {17, 16, 15}};
    for (const auto& c : cases) EXPECT_EQ(align_padding(c.value, c.alignment), c.pad);
}
