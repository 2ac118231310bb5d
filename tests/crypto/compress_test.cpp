// Compress variants against the portable procedure, and the selection rules.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "crypto/compress.h"

namespace orvid::crypto {
namespace {

// Finds the reference implementation for an algorithm. Null means the table has no portable entry
// for it, which the caller treats as a failure.
const TCompressVariant* portable_of(ECompressAlgo algo) {
    for (const auto& v : compress_variants())
        if (v.algo == algo && v.portable) return &v;
    return nullptr;
}

TEST(CompressVariants, EveryRunnableVariantEqualsPortableAtOddAddresses) {
    // A fixed seed, so a mismatch at a given block count and trial comes back on the next run.
    std::mt19937_64 rng(12345);
    int checked = 0;
    for (const auto& v : compress_variants()) {
        if (v.portable) continue;
        SCOPED_TRACE(v.name);
        // This must come before any call of proc: running an instruction the processor does not
        // have would end the whole test program.
        if (!v.runnable()) {
            std::printf("[ SKIPPED  ] %s: this processor lacks its instruction set\n", v.name);
            continue;
        }
        const TCompressVariant* ref = portable_of(v.algo);
        ASSERT_NE(ref, nullptr);
        const int state = compress_state_bytes(v.algo);
        const int block = compress_block_bytes(v.algo);
        // Up to five blocks: the AVX2 forms take blocks in pairs (an odd
        // last one alone).
        for (int blocks = 1; blocks <= 5; ++blocks) {
            for (int trial = 0; trial < 20; ++trial) {
                // Data at an odd address with a guard byte after it.
                std::vector<uint8_t> mem(static_cast<size_t>(blocks * block + 3));
                for (auto& b : mem) b = static_cast<uint8_t>(rng());
                // The vector's storage starts at an even address, so one byte in is odd. A variant
                // that used aligned loads on the data would fault here.
                const uint8_t* data = mem.data() + 1;
                const std::vector<uint8_t> before = mem;
                // 64 bytes hold the largest state, the eight 64-bit words of SHA-512. Only the
                // state is aligned to 16; the data deliberately is not.
                alignas(16) uint8_t h1[64], h2[64];
                for (int i = 0; i < state; ++i) h1[i] = h2[i] = static_cast<uint8_t>(rng());
                // The bytes past the state get a known filler, and the comparison covers all 64
                // bytes. For SHA-1 that is 20 bytes of state and 44 of filler, so a store that
                // runs past the state shows up too.
                std::memset(h1 + state, 0xAA, sizeof h1 - static_cast<size_t>(state));
                std::memset(h2 + state, 0xAA, sizeof h2 - static_cast<size_t>(state));
                ref->proc(h1, data, blocks);
                v.proc(h2, data, blocks);
                ASSERT_EQ(0, std::memcmp(h1, h2, sizeof h1)) << blocks << " blocks, trial " << trial;
                ASSERT_EQ(mem, before) << "the data block was written";
                ++checked;
            }
        }
    }
    // Skipped variants do not fail, so without this count a run that compared nothing would pass.
    EXPECT_GT(checked, 0) << "no vector variant could run here";
}

TEST(CompressVariants, ZeroCountLeavesRipemdAndHavalUnchanged) {
    for (TCompressProc p : {rmd128_compress, rmd160_compress, haval3_compress, haval4_compress, haval5_compress}) {
        // Eight words cover the longest of these states, that of HAVAL. For the shorter ones the
        // remaining words show that nothing beyond the state is touched. The null data pointer
        // means a read of even one block would crash.
        uint32_t h[8] = {1, 2, 3, 4, 5, 6, 7, 8};
        p(h, nullptr, 0);
        for (uint32_t i = 0; i < 8; ++i) EXPECT_EQ(h[i], i + 1);
    }
}

TEST(CompressSelection, FollowsTheProcessorRecord) {
    using namespace base;
    struct Case {
        uint16_t instructions;
        bool xop;
        TCompressProc sha1, sha256, sha512;
        const char* why;
        // The default lets rows that do not concern the SHA extensions leave this field out.
        bool sha = false;  // the record's SHA extensions flag
    };
    constexpr uint16_t kModern = kInsSsse3 | kInsSse41 | kInsSse42 | kInsAvx | kInsAvx2 | kInsBmi2;
    // For SHA-1 and SHA-256 the rows pin down this order: SHA extensions if SSSE3 and SSE4.1 are
    // there, AVX2 with BMI2, AVX, SSSE3 with SSE4.2, portable. SHA-512 goes from XOP to AVX to
    // portable.
    const Case cases[] = {
        {0, false, sha1_compress, sha256_compress, sha512_compress, "nothing: portable"},
        {kInsSsse3, false, sha1_compress, sha256_compress, sha512_compress, "ssse3 without sse4.2 counts as slow"},
        {kInsSsse3 | kInsSse4A, false, sha1_compress, sha256_compress, sha512_compress, "sse4A without sse4.2 is slow too"},
        {kInsSsse3 | kInsSse42, false, sha1_compress_ssse3, sha256_compress_ssse3, sha512_compress,
         "ssse3 with sse4.2; no ssse3 variant for sha512"},
        {kInsSsse3 | kInsSse42 | kInsAvx, false, sha1_compress_avx, sha256_compress_avx, sha512_compress_avx, "avx"},
        {kInsSsse3 | kInsAvx, false, sha1_compress_avx, sha256_compress_avx, sha512_compress_avx, "avx wins over slow ssse3"},
        {kInsSsse3 | kInsSse42 | kInsAvx, true, sha1_compress_avx, sha256_compress_avx, sha512_compress_xop, "xop for sha512"},
        {kInsSsse3 | kInsSse42 | kInsAvx | kInsAvx2 | kInsBmi2, false, sha1_compress_avx2, sha256_compress_avx2,
         sha512_compress_avx, "avx2 with bmi2: two schedules at once"},
        {kInsSsse3 | kInsSse42 | kInsAvx | kInsAvx2, false, sha1_compress_avx, sha256_compress_avx, sha512_compress_avx,
         "avx2 without bmi2 keeps the avx forms"},
        {kModern, false, sha1_compress_shani, sha256_compress_shani, sha512_compress_avx,
         "SHA extensions before every vector form; none for sha512", true},
        {kInsSsse3 | kInsSse41 | kInsSse42, false, sha1_compress_shani, sha256_compress_shani, sha512_compress,
         "SHA extensions without AVX (Atom-class cores)", true},
        {kInsSsse3 | kInsSse42, false, sha1_compress_ssse3, sha256_compress_ssse3, sha512_compress,
         "SHA extensions without SSE4.1 are not used", true},
        {0, false, sha1_compress, sha256_compress, sha512_compress, "SHA flag without SSSE3: portable", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        // The choice depends on the record passed in, so made-up processors can be tested on any
        // machine. The chosen procedures are only compared, not called, and need no support here.
        base::TCpuInfo cpu;
        cpu.instructions = c.instructions;
        cpu.xop = c.xop ? 1 : 0;
        cpu.sha = c.sha ? 1 : 0;
        EXPECT_EQ(select_sha1_compress(cpu), c.sha1);
        EXPECT_EQ(select_sha256_compress(cpu), c.sha256);
        EXPECT_EQ(select_sha512_compress(cpu), c.sha512);
    }
}

TEST(CompressSelection, ResolvedSlotMatchesThisProcessor) {
    const base::TCpuInfo& cpu = base::cpu_info();
    // The slots must hold what the selection rules give for the real processor. An override still
    // in force at this point would make the comparison fail.
    EXPECT_EQ(current_sha1_compress(), select_sha1_compress(cpu));
    EXPECT_EQ(current_sha256_compress(), select_sha256_compress(cpu));
    EXPECT_EQ(current_sha512_compress(), select_sha512_compress(cpu));
}

TEST(CompressSelection, OverrideReplacesTheSlotsAndRestoresThem) {
    // Read before the override exists, since these are the values it has to bring back.
    const TCompressProc sha1 = current_sha1_compress(), sha256 = current_sha256_compress(),
                        sha512 = current_sha512_compress();
    {
        // The inner block limits the override's lifetime; its destructor has run by the time the
        // checks after the block look at the slots.
        TScopedCompressOverride use(sha1_compress, sha256_compress);
        EXPECT_EQ(current_sha1_compress(), sha1_compress);
        EXPECT_EQ(current_sha256_compress(), sha256_compress);
        EXPECT_EQ(current_sha512_compress(), sha512) << "null leaves an algorithm alone";
    }
    EXPECT_EQ(current_sha1_compress(), sha1);
    EXPECT_EQ(current_sha256_compress(), sha256);
}

}  // namespace
}  // namespace orvid::crypto
