/*
 * Checks the 64-bit and 32-bit string hashes in two ways: against fixed values, and against a
 * Python copy of the same rules run on seeded random data. The Python script prints a row per
 * length with the bytes in hex, both seeds and both expected hashes. The C++ loop rebuilds the
 * bytes from each row and hashes them again.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "base/string_hash.h"
#include "support/temp_dir.h"

using namespace orvid::base;

TEST(Hash64, PublishedAndOwnValues) {
    const std::string tobe = "to be or not to be";
    // The published SeaHash value of this text is 0x1B993A826F4AE575; with
    // seed 0 this hash is it byte-reversed.
    EXPECT_EQ(hash64(tobe.data(), tobe.size(), 0), 0x75E54A6F823A991Bull);
    // The default seed is 2^64 - 59, which is -59 read as a signed 64-bit number.
    EXPECT_EQ(hash64_default_seed(), 0xFFFFFFFFFFFFFFC5ull);
    const uint64_t abc = hash64("abc", 3, hash64_default_seed());
    EXPECT_EQ(abc, 0x715305160AA75AA8ull);
    EXPECT_EQ(hash64_low32(abc), 0x0AA75AA8u);
    EXPECT_EQ(hash64_value(abc), abc);
    EXPECT_EQ(hash64(nullptr, 0, hash64_default_seed()), 0xE12238D3C778A3D1ull)
        << "len 0 never reads data";
    // Chaining differs from hashing at once.
    const uint64_t ab = hash64("ab", 2, hash64_default_seed());
    // The length goes into the last mixing step, so passing the hash of "ab" as a seed starts a
    // new hash instead of resuming the old one.
    EXPECT_NE(hash64("c", 1, ab), abc);
}

TEST(Murmur32Text, OwnValues) {
    EXPECT_EQ(murmur32_text("abc", 0), 0x1E0D2E06u);
    EXPECT_EQ(murmur32_text("abcd", 0), 0x9A65EE87u);
    // With seed 0 and length 0 the state starts at 0, and the closing shifts and multiplication
    // keep it there.
    EXPECT_EQ(murmur32_text("", 0), 0u);
}

// Every tail length (0..31 after 0..3 stripes) and the data's byte order,
// against a transcription of the same rules in Python's integers.
TEST(StringHashPeers, AgreeWithPythonTranscription) {
    std::string out;
    const int rc = orvid::test::run_capture({"/usr/bin/python3", "-c", R"PY(
import random
M = (1 << 64) - 1
def diffuse(x):
    x = (x * 0x6EED0E9DA4D94A4F) & M
    x ^= (x >> 32) >> (x >> 60)
    return (x * 0x6EED0E9DA4D94A4F) & M
def h64(data, seed):
    lanes = [0x16F11FE89B0D677C ^ seed, 0xB480A793D8E6C86C, 0x6FE2E5AAF078EBC9, 0x14F994A4C5259381]
    groups = [data[i:i + 8] for i in range(0, len(data), 8)]
    for k, g in enumerate(groups):
        lanes[k % 4] = diffuse(lanes[k % 4] ^ int.from_bytes(g, 'little'))
    h = diffuse(lanes[0] ^ lanes[1] ^ lanes[2] ^ lanes[3] ^ len(data))
    return int.from_bytes(h.to_bytes(8, 'little'), 'big')
def mm(data, seed):
    m = 0x5BD1E995
    W = 0xFFFFFFFF
    h = seed ^ ((len(data) * m) & W)
    n4 = len(data) // 4 * 4
    for i in range(0, n4, 4):
        k = int.from_bytes(data[i:i + 4], 'little')
        h = ((h * m) & W) ^ (((((k * m) & W) >> 24) * m) & W)
    if len(data) > n4:
        h = ((h * m) & W) ^ int.from_bytes(data[n4:], 'little')
    h ^= h >> 13
    h = (h * m) & W
    h ^= h >> 15
    return h
r = random.Random(5)
for n in range(0, 130):
    data = bytes(r.randrange(256) for _ in range(n))
    seed = r.randrange(1 << 64)
    s32 = r.randrange(1 << 32)
    print(data.hex() or '-', seed, h64(data, seed), s32, mm(data, s32))
)PY"}, &out);
    ASSERT_EQ(rc, 0) << out;
    std::istringstream in(out);
    std::string hex;
    uint64_t seed = 0, want = 0;
    uint32_t s32 = 0, want32 = 0;
    int rows = 0;
    // Reading stops quietly at the first row that does not parse, so the row count after the loop
    // is what exposes cut-off output.
    while (in >> hex >> seed >> want >> s32 >> want32) {
        std::string data;
        // The script prints a dash for empty data because >> skips blanks and would otherwise read
        // the seed as the hex text.
        if (hex == "-") hex.clear();  // empty data
        // Writing the bound as i + 1 < size keeps an empty string out of the loop; size - 1 would
        // wrap around.
        for (size_t i = 0; i + 1 < hex.size(); i += 2)
            data.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
        SCOPED_TRACE(data.size());
        EXPECT_EQ(hash64(data.data(), data.size(), seed), want);
        EXPECT_EQ(murmur32_text(data, s32), want32);
        ++rows;
    }
    EXPECT_EQ(rows, 130);
}
