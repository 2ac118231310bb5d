/*
 * Checks processor detection from two sides. Made-up register tables are replayed to detect_cpu,
 * so the decoding for several vendors can be tested on whatever machine runs the tests, and
 * records filled by hand test the traits, feature word and feature text derived from them. The
 * CpuMachine tests then take the process-wide record of the real processor and compare it with
 * what the kernel and nproc report, skipping where such a source is absent. The stock tables are
 * returned by value, so a case can change one bit without touching the others.
 */
#include "base/cpu_info.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <utility>

#include "support/temp_dir.h"

namespace orvid::base {
namespace {

// Replays CPUID answers from a register table; leaves it does not hold read
// as zeros (what AMD processors answer above their highest leaf).
class TableSource final : public ICpuidSource {
public:
    // The order is EAX, EBX, ECX, EDX; the braced lists passed to set rely on it.
    struct Regs {
        std::uint32_t a = 0, b = 0, c = 0, d = 0;
    };
    bool cpuid_present = true;
    std::uint64_t xcr0 = 0;
    // Counts the XCR0 reads, so a test can show that none happened. On a real processor XGETBV
    // faults when the system has not enabled it.
    int xgetbv_calls = 0;
    std::map<std::pair<std::uint32_t, std::uint32_t>, Regs> leaves;

    // The subleaf comes last and defaults to 0, as only leaf 4 here uses several.
    void set(std::uint32_t leaf, Regs r, std::uint32_t sub = 0) { leaves[{leaf, sub}] = r; }
    // id must have at least 12 characters. CPUID spreads them over EBX, EDX, ECX in that order, so
    // the second word goes to EDX and the third to ECX: "Genu", "ineI", "ntel". max is the highest
    // basic leaf the processor claims.
    void vendor(const char* id, std::uint32_t max) {
        std::uint32_t w[3];
        std::memcpy(w, id, 12);
        set(0, {max, w[0], w[2], w[1]});
    }
    // Needs 48 readable bytes, which is why the shorter text of intel_server is filled up with
    // zeros. Leaves 0x80000002 to 0x80000004 take 16 bytes each.
    void brand(const char* text48) {
        std::uint32_t w[12];
        std::memcpy(w, text48, 48);
        for (std::uint32_t i = 0; i < 3; ++i) set(0x80000002u + i, {w[4 * i], w[4 * i + 1], w[4 * i + 2], w[4 * i + 3]});
    }

    bool has_cpuid() override { return cpuid_present; }
    void cpuid(std::uint32_t leaf, std::uint32_t sub, std::uint32_t& a, std::uint32_t& b, std::uint32_t& c,
               std::uint32_t& d) override {
        // Looked up with find, so a question about an absent leaf adds no entry. An absent leaf-4
        // subleaf reads as cache type 0, which in CPUID means that no further cache follows.
        auto it = leaves.find({leaf, sub});
        const Regs r = it == leaves.end() ? Regs{} : it->second;
        a = r.a, b = r.b, c = r.c, d = r.d;
    }
    std::uint64_t read_xcr(std::uint32_t index) override {
        // XCR0 is the only extended control register the detection may ask for.
        EXPECT_EQ(index, 0u);
        ++xgetbv_calls;
        return xcr0;
    }
};

constexpr std::uint32_t B(int n) { return 1u << n; }

// Leaf-1 EAX from its fields.
constexpr std::uint32_t version(std::uint32_t ext_family, std::uint32_t ext_model, std::uint32_t family,
                                std::uint32_t model, std::uint32_t stepping) {
    // version(0, 5, 6, 5, 4) gives 0x50654. The extended model counts sixteens, so this is model 5
    // * 16 + 5 = 85 of family 6, stepping 4.
    return (ext_family << 20) | (ext_model << 16) | (family << 8) | (model << 4) | stepping;
}
// Leaf-4 subleaf registers of one cache.
TableSource::Regs leaf4(std::uint32_t type, std::uint32_t level, std::uint32_t ways, std::uint32_t line,
                        std::uint32_t sets, std::uint32_t cores_minus1 = 0) {
    // Leaf 4 stores line size, ways, sets and cores less one. The cache size is the product of the
    // first three: 8 ways * 64 bytes * 64 sets = 32 KiB.
    return {type | (level << 5) | (cores_minus1 << 26), (line - 1) | ((ways - 1) << 22), sets - 1, 0};
}

constexpr std::uint32_t kEdxCommon = B(0) | B(4) | B(15) | B(23) | B(25) | B(26);  // fpu tsc cmov mmx sse sse2
// In bit order: SSE3, SSSE3, FMA, SSE4.1, SSE4.2, AES, OSXSAVE, AVX. Cases below clear bit 27 or
// 28 to take the last two away.
constexpr std::uint32_t kEcxModern = B(0) | B(9) | B(12) | B(19) | B(20) | B(25) | B(27) | B(28);  // .. osxsave avx

// A current Intel server processor with AVX-512 F, DQ, CD, BW, VL.
TableSource intel_server() {
    TableSource t;
    t.vendor("GenuineIntel", 0x16);
    // EBX bits 16 to 23 hold 0x10, the 16 logical processors the record test expects.
    t.set(1, {version(0, 5, 6, 5, 4), 0x00100800, kEcxModern, kEdxCommon | B(28)});
    // The descriptor 0xFF refers the reader to leaf 4 for the caches.
    t.set(2, {0x00FEFF01, 0, 0, 0x00C30000});
    t.set(4, leaf4(1, 1, 8, 64, 64, 27), 0);
    t.set(4, leaf4(2, 1, 8, 64, 64, 27), 1);
    t.set(4, leaf4(3, 2, 16, 64, 1024, 27), 2);
    t.set(4, leaf4(3, 3, 11, 64, 57344, 27), 3);
    // EBX bits: BMI1 (3), AVX2 (5), BMI2 (8), AVX-512 F (16) and DQ (17), RDSEED (18), AVX-512 CD
    // (28), BW (30) and VL (31).
    t.set(7, {0, B(3) | B(5) | B(8) | B(16) | B(17) | B(18) | B(28) | B(30) | B(31), 0, 0});
    t.set(0x80000000u, {0x80000008u, 0, 0, 0});
    t.set(0x80000001u, {0, 0, B(0) | B(5), B(20) | B(29)});
    t.brand("       Intel(R) Xeon(R) Test CPU @ 2.00GHz\0\0\0\0\0");
    // The upper half of ECX is the level-2 size in KiB: 0x0400 is 1024, the same as leaf 4 gives.
    t.set(0x80000006u, {0, 0, 0x04008040u, 0});
    t.set(0x80000008u, {0x3030, 0, 0, 0});
    // Bits 0 to 2 are the x87, SSE and YMM states, bits 5 to 7 the three AVX-512 states; AVX-512
    // counts as usable only with them saved by the system.
    t.xcr0 = 0xE7;
    return t;
}

// A current AMD processor (family 25 with SSE4A, SSSE3, FMA3, AVX-512, SHA).
TableSource amd_zen() {
    TableSource t;
    t.vendor("AuthenticAMD", 0x10);
    // Base family 15 has the extended family added, 15 + 10 = 25; the model is 1 * 16 + 1 = 17.
    t.set(1, {version(10, 1, 15, 1, 1), 0x00100800, kEcxModern, kEdxCommon | B(28)});
    // Beside the Intel table's bits, EBX has AVX-512 IFMA (21) and SHA (29), and ECX bit 1 is
    // VBMI.
    t.set(7, {0, B(3) | B(5) | B(8) | B(16) | B(17) | B(18) | B(21) | B(28) | B(29) | B(30) | B(31), B(1), 0});
    t.set(0x80000000u, {0x80000021u, 0, 0, 0});
    // ECX bit 6 is SSE4A and EDX bit 22 the MMX extensions, both from AMD's extended leaf.
    t.set(0x80000001u, {version(10, 1, 15, 1, 1), 0, B(0) | B(5) | B(6), B(20) | B(22) | B(29)});
    t.brand("AMD Test 16-Core Processor                     ");
    // The top byte is the level-1 size in KiB, 0x20 = 32, for data in ECX and instructions in EDX.
    t.set(0x80000005u, {0, 0, 0x20080140u, 0x20080140u});
    t.set(0x80000006u, {0, 0, 0x04006140u, 0x02009140u});  // L3: 128 units of 512 KiB
    // The low byte of ECX is the core count less one: 0x0F gives 16.
    t.set(0x80000008u, {0x3030, 0, 0x0F, 0});
    t.xcr0 = 0xE7;
    return t;
}

TCpuInfo detect(TableSource& t) {
    TCpuInfo info;
    detect_cpu(info, t);
    return info;
}

TEST(CpuDetect, IntelServerRecord) {
    TableSource t = intel_server();
    const TCpuInfo c = detect(t);
    EXPECT_EQ(c.vendor, cpu_vendor_intel);
    EXPECT_STREQ(c.manufacturer, "Intel");
    EXPECT_EQ(std::string(c.vendor_id, 12), "GenuineIntel");
    EXPECT_EQ(c.family, 6);
    EXPECT_EQ(c.model, 85);
    EXPECT_EQ(c.stepping, 4);
    EXPECT_EQ(c.logical_cpus, 16);
    // Leaf 4 gives 27 + 1 cores while leaf 1 gives 16 logical processors. The two fields are
    // decoded apart and not reconciled.
    EXPECT_EQ(c.cores, 28);
    EXPECT_EQ(c.htt, 1);
    // Leaf 4 alone gives the caches: the descriptors (0xFF, 0xC3) are ignored.
    EXPECT_EQ(c.l1d_kb, 32u);
    EXPECT_EQ(c.l1d_line, 64);
    EXPECT_EQ(c.l1d_ways, 8);
    EXPECT_EQ(c.l1i_kb, 32u);
    EXPECT_EQ(c.l2_kb, 1024u);
    EXPECT_EQ(c.l2_ways, 16);
    // 39424 KiB; the number of ways need not be a power of two.
    EXPECT_EQ(c.l3_kb, 11u * 64 * 57344 / 1024);
    EXPECT_EQ(c.l3_sets, 57344);
    EXPECT_EQ(c.xcr0, 0xE7u);
    EXPECT_EQ(c.avx512, kAvx512F | kAvx512Dq | kAvx512Cd | kAvx512Bw | kAvx512Vl);
    EXPECT_EQ(c.rdseed, 1);
    EXPECT_EQ(c.long_mode, 1);
    EXPECT_EQ(c.nx, 1);
    EXPECT_TRUE(c.has_lzcnt());
    EXPECT_TRUE(c.avx512_usable());
    // The blanks at the front of the brand string are kept.
    EXPECT_STREQ(c.cpu_name, "       Intel(R) Xeon(R) Test CPU @ 2.00GHz");
    // The feature text of exactly this set of extensions.
    EXPECT_EQ(c.features_text(),
              "MMX,sse,sse2,sse3,ssse3,sse41,sse42,avx,avx2,bmi1,bmi2,aes,Fma3,avx512[f,dq,cd,bw,vl]");
    const std::uint64_t expected = kCpuCmov | kCpuMmx | kCpuSse | kCpuSse2 | kCpuSse3 | kCpuSsse3 | kCpuSse41 |
                                   kCpuSse42 | kCpuLzcnt | kCpuAvx | kCpuAvx2 | kCpuFma3 | kCpuBmi1 | kCpuBmi2 |
                                   kCpuCacheLine64 | kCpuSse2Fast | kCpuFastUnalignedSse | kCpuFastAvx | kCpuAvx512 |
                                   kCpuAvx512Bw;
    // The whole word is compared, so a bit too many fails as well as one missing.
    EXPECT_EQ(compute_cpu_features(c), expected);
}

TEST(CpuDetect, AmdCurrentProcessorReadsIntelStyleBits) {
    TableSource t = amd_zen();
    const TCpuInfo c = detect(t);
    EXPECT_EQ(c.vendor, cpu_vendor_amd);
    EXPECT_EQ(c.family, 25);
    EXPECT_EQ(c.model, 17);
    EXPECT_EQ(c.cores, 16);
    EXPECT_EQ(c.l1d_kb, 32u);
    EXPECT_EQ(c.l2_kb, 1024u);
    EXPECT_EQ(c.l2_ways, 6);  // raw associativity code
    // 128 units * 512 KiB.
    EXPECT_EQ(c.l3_kb, 65536u);
    EXPECT_TRUE(c.has(kInsSsse3));
    EXPECT_TRUE(c.has(kInsSse4A));
    EXPECT_EQ(c.fma3, 1);
    EXPECT_EQ(c.sha, 1);
    EXPECT_EQ(c.rdseed, 1);
    EXPECT_EQ(c.avx512, kAvx512F | kAvx512Dq | kAvx512Fma | kAvx512Cd | kAvx512Bw | kAvx512Vl | kAvx512Vbmi);
    EXPECT_FALSE(c.sse2_slow());
    EXPECT_FALSE(c.slow_ssse3());
    EXPECT_EQ(c.features_text(),
              "MMX,ExMMX,sse,sse2,sse3,ssse3,sse41,sse42,sse4A,avx,avx2,bmi1,bmi2,aes,Fma3,"
              "avx512[f,dq,fma,cd,bw,vl,vbmi]");
    const std::uint64_t f = compute_cpu_features(c);
    // The mask limits the check to these four bits; the others are left open here.
    EXPECT_EQ(f & (kCpuAvx512 | kCpuAvx512Bw | kCpuFastAvx | kCpuFastUnalignedSse),
              kCpuAvx512 | kCpuAvx512Bw | kCpuFastAvx | kCpuFastUnalignedSse);
}

TEST(CpuDetect, EdgeCasesOfTheLeafDecoding) {
    {
        SCOPED_TRACE("extended family 8 + base 15 = 23; extended model 1, base 10 = 26");
        TableSource t;
        t.vendor("GenuineIntel", 1);
        t.set(1, {version(8, 1, 15, 10, 2), 0, 0, 0});
        const TCpuInfo c = detect(t);
        EXPECT_EQ(c.family, 23);
        EXPECT_EQ(c.model, 26);
        EXPECT_EQ(c.stepping, 2);
    }
    {
        SCOPED_TRACE("AMD leaf 0x80000006 EDX bits 18-31 = 64 gives 32768 KiB");
        TableSource t;
        t.vendor("AuthenticAMD", 1);
        t.set(0x80000000u, {0x80000006u, 0, 0, 0});
        t.set(0x80000006u, {0, 0, 0, 64u << 18});
        EXPECT_EQ(detect(t).l3_kb, 32768u);
    }
    {
        SCOPED_TRACE("AVX reported but XCR0 lacks the YMM state: neither avx nor avx2");
        TableSource t = intel_server();
        // x87 and SSE state only. OSXSAVE is still set, so XCR0 is read once, and its value is
        // what turns AVX off.
        t.xcr0 = 0x3;
        const TCpuInfo c = detect(t);
        EXPECT_EQ(t.xgetbv_calls, 1);
        EXPECT_FALSE(c.has(kInsAvx));
        EXPECT_FALSE(c.has(kInsAvx2));
        EXPECT_FALSE(c.avx512_usable());
    }
    {
        SCOPED_TRACE("OSXSAVE clear: XGETBV never runs, xcr0 stays 0");
        TableSource t = intel_server();
        // Bit 27 is OSXSAVE. The AVX bit stays set, so the processor offers AVX but the system has
        // not enabled it.
        t.leaves[{1, 0}].c &= ~B(27);
        const TCpuInfo c = detect(t);
        EXPECT_EQ(t.xgetbv_calls, 0);
        EXPECT_EQ(c.xcr0, 0u);
        EXPECT_FALSE(c.has(kInsAvx));
    }
    {
        SCOPED_TRACE("no AVX: leaf 7 gives the SHA bit alone (Atom-class cores)");
        TableSource t = intel_server();
        // Leaf 7 still claims AVX2, BMI1, RDSEED and AVX-512; with the AVX bit of leaf 1 gone,
        // none of them may reach the record.
        t.leaves[{1, 0}].c &= ~B(28);
        t.leaves[{7, 0}].b |= B(29);
        const TCpuInfo c = detect(t);
        EXPECT_EQ(c.sha, 1);
        EXPECT_FALSE(c.has(kInsAvx2));
        EXPECT_FALSE(c.has(kInsBmi1));
        EXPECT_EQ(c.avx512, 0);
        EXPECT_EQ(c.rdseed, 0);
    }
    {
        SCOPED_TRACE("unknown vendor string: version fields only, names Unknown");
        TableSource t = intel_server();
        // The other leaves stay Intel's, brand string included, so what the record lacks is due to
        // the vendor text alone.
        t.vendor("SomeNewVendr", 0x16);
        const TCpuInfo c = detect(t);
        EXPECT_EQ(c.vendor, cpu_vendor_unknown);
        EXPECT_EQ(c.family, 6);
        EXPECT_EQ(c.model, 85);
        // The raw leaf-1 bits are still stored, though no instruction set is derived from them.
        EXPECT_NE(c.features_edx, 0u);
        EXPECT_EQ(c.instructions, 0);
        EXPECT_EQ(c.features_text(), "");
        EXPECT_STREQ(c.manufacturer, "Unknown");
        EXPECT_STREQ(c.cpu_name, "Unknown");
    }
    {
        SCOPED_TRACE("no CPUID: family 4, names Unknown");
        TableSource t;
        t.cpuid_present = false;
        const TCpuInfo c = detect(t);
        EXPECT_EQ(c.has_cpuid, 0);
        EXPECT_EQ(c.family, 4);
        EXPECT_EQ(c.logical_cpus, 1);
        EXPECT_EQ(c.cores, 1);
        EXPECT_STREQ(c.cpu_name, "Unknown");
    }
}

TEST(CpuDetect, IntelDescriptorFallback) {
    struct Case {
        std::uint32_t ecx_80000006;
        std::uint32_t l2_kb;
        const char* why;
    };
    const Case cases[] = {
        {0, 2048, "no leaf 0x80000006 size: descriptor 0x7D gives the level-2 cache"},
        {0x01008040u, 256, "leaf 0x80000006 ECX wins over the level-2 descriptors"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.why);
        TableSource t;
        // The highest basic leaf is 2, so leaf 4 is out of reach and the caches have to come from
        // the leaf-2 descriptors.
        t.vendor("GenuineIntel", 2);
        t.set(1, {version(0, 0, 15, 4, 1), 0, 0, kEdxCommon});
        // Leaf 2 packs one descriptor into each byte, except the lowest byte of EAX, which is a
        // count (01 here).
        t.set(2, {0x2C300001u, 0x0000007Du, 0x00000022u, 0});
        t.set(0x80000000u, {0x80000006u, 0, 0, 0});
        t.set(0x80000006u, {0, 0, k.ecx_80000006, 0});
        const TCpuInfo c = detect(t);
        EXPECT_EQ(c.has_cache_info, 1);
        EXPECT_EQ(c.l1d_kb, 32u);
        EXPECT_EQ(c.l1d_ways, 8);
        EXPECT_EQ(c.l1i_kb, 32u);
        EXPECT_EQ(c.l2_kb, k.l2_kb);
        EXPECT_EQ(c.l3_kb, 512u);
        EXPECT_EQ(c.l3_sets, 2);  // lines per sector of descriptor 0x22
    }
}

TEST(CpuDetect, NameTablesWithoutBrandString) {
    struct Case {
        const char* vendor;
        std::uint32_t eax1;
        std::uint32_t ebx1;
        const char* name;
    };
    // No extended leaf is set, so there is no brand string and the name comes from vendor, family
    // and model. Intel rows may also use the brand index in the low byte of EBX: 3 makes family 6,
    // model 8 a Pentium III Xeon. A model without a name of its own gets its number, as in "P6
    // (Model 12)".
    const Case cases[] = {
        {"GenuineIntel", version(0, 0, 6, 8, 0), 3, "Pentium III Xeon"},
        {"GenuineIntel", version(0, 0, 6, 12, 0), 0, "P6 (Model 12)"},
        {"GenuineIntel", version(0, 0, 4, 8, 0), 0, "Intel DX4 Processor"},
        {"GenuineIntel", version(0, 0, 15, 2, 0), 14, "Xeon"},
        {"AuthenticAMD", version(0, 0, 5, 8, 0), 0, "AMD-K6\u00AE-2 (Model 8)"},
        {"AuthenticAMD", version(0, 0, 6, 6, 0), 0, "AMD Athlon\u2122 XP (Model 6)"},
        {"AuthenticAMD", version(0, 0, 6, 9, 0), 0, "AMD (Model 9)"},
        {"CyrixInstead", version(0, 0, 5, 2, 0), 0, "Cyrix 6x86"},
        {"CyrixInstead", version(0, 0, 7, 0, 0), 0, "7x86"},
        {"CentaurHauls", version(0, 0, 6, 7, 0), 0, "C3"},
        {"GenuineTMx86", version(0, 0, 5, 4, 0), 0, "Crusoe"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        TableSource t;
        t.vendor(k.vendor, 2);
        t.set(1, {k.eax1, k.ebx1, 0, kEdxCommon});
        EXPECT_STREQ(detect(t).cpu_name, k.name);
    }
}

TEST(CpuDetect, RoundMhz) {
    // This is not rounding to the nearest ten: 3041 becomes 3033 and 3010 becomes 3020, while 3333
    // and 1666 stay as they are.
    const std::pair<int, int> cases[] = {{2999, 3000}, {3015, 3020}, {3010, 3020}, {3041, 3033}, {3100, 3100},
                                         {3598, 3600}, {2394, 2390}, {3333, 3333}, {1666, 1666}, {2096, 2100}};
    for (auto [in, out] : cases) EXPECT_EQ(round_mhz(in), out) << in;
}

// Fills a record without detection. The remaining fields keep their defaults, so the traits see
// only vendor, family, model and the kIns bits in ins.
TCpuInfo made(cpu_vendor v, int family, int model, std::uint16_t ins) {
    TCpuInfo c;
    c.vendor = v;
    c.family = static_cast<std::uint16_t>(family);
    c.model = static_cast<std::uint16_t>(model);
    c.instructions = ins;
    return c;
}

TEST(CpuTraits, Tables) {
    constexpr std::uint16_t sse2 = kInsSse | kInsSse2;
    {
        SCOPED_TRACE("AMD family 20 with sse4A: bobcat, fast and slow sse2 at once");
        // Both traits hold at once, so code that asks only one of them gets half the answer; the
        // feature text marks sse2 as slow.
        const TCpuInfo c = made(cpu_vendor_amd, 20, 1, sse2 | kInsSse4A);
        EXPECT_TRUE(c.is_bobcat());
        EXPECT_TRUE(c.sse2_fast());
        EXPECT_TRUE(c.sse2_slow());
        EXPECT_FALSE(c.fast_unaligned_sse());
        EXPECT_EQ(c.features_text(), "sse,sse2 (slow),sse4A");
        EXPECT_TRUE(compute_cpu_features(c) & kCpuBobcat);
    }
    {
        SCOPED_TRACE("AMD family 16 with sse4A and sse2: sse2 slow");
        const TCpuInfo c = made(cpu_vendor_amd, 16, 2, sse2 | kInsSse4A);
        EXPECT_FALSE(c.sse2_fast());
        EXPECT_TRUE(c.sse2_slow());
        EXPECT_TRUE(c.slow_ssse3());  // sse4A without sse42
    }
    {
        SCOPED_TRACE("AMD family 25 with sse4A: sse2 fast");
        // The SSE4A bit alone does not make SSE2 slow: the family decides between this case and
        // family 16 above.
        const TCpuInfo c = made(cpu_vendor_amd, 25, 1, sse2 | kInsSse4A | kInsSse42);
        EXPECT_TRUE(c.sse2_fast());
        EXPECT_FALSE(c.sse2_slow());
    }
    // Pairs like this one pin both sides of a limit. Model 23 with SSE4.1 shuffles fast, model 15
    // with SSSE3 alone does not.
    EXPECT_FALSE(made(cpu_vendor_intel, 6, 23, sse2 | kInsSsse3 | kInsSse41).slow_shuffle());
    EXPECT_TRUE(made(cpu_vendor_intel, 6, 15, sse2 | kInsSsse3).slow_shuffle());
    // For Intel the change to fast AVX lies between models 58 and 60 of family 6, for AMD between
    // families 21 and 23.
    EXPECT_FALSE(made(cpu_vendor_intel, 6, 58, sse2 | kInsAvx).fast_avx());
    EXPECT_TRUE(made(cpu_vendor_intel, 6, 60, sse2 | kInsAvx).fast_avx());
    EXPECT_FALSE(made(cpu_vendor_amd, 21, 2, sse2 | kInsAvx).fast_avx());
    EXPECT_TRUE(made(cpu_vendor_amd, 23, 8, sse2 | kInsAvx).fast_avx());
    EXPECT_TRUE(made(cpu_vendor_intel, 6, 28, sse2).is_atom());
    EXPECT_FALSE(made(cpu_vendor_intel, 6, 28, sse2).fast_unaligned_sse());
    EXPECT_TRUE(made(cpu_vendor_intel, 6, 26, sse2).fast_unaligned_sse());
    EXPECT_FALSE(made(cpu_vendor_amd, 22, 0, sse2).fast_unaligned_sse());
    EXPECT_TRUE(made(cpu_vendor_via, 15, 0, sse2).fast_unaligned_sse());
    EXPECT_TRUE(made(cpu_vendor_intel, 6, 13, sse2).sse2_slow());
    EXPECT_TRUE(made(cpu_vendor_intel, 6, 13, sse2).features_text() == "sse,sse2 (slow)");
    // The slow mark belongs to one extension: here SSSE3 carries it and SSE2 does not.
    EXPECT_EQ(made(cpu_vendor_intel, 6, 15, sse2 | kInsSsse3).features_text(), "sse,sse2,ssse3 (slow)");
    {
        SCOPED_TRACE("Atom sets both of its feature bits");
        const std::uint64_t f = compute_cpu_features(made(cpu_vendor_intel, 6, 28, sse2));
        EXPECT_EQ(f & (kCpuAtom | kCpuAtom2), kCpuAtom | kCpuAtom2);
    }
}

TEST(CpuTraits, FeatureTextForms) {
    TCpuInfo none;
    EXPECT_EQ(none.features_text(), "");
    TCpuInfo f_only;
    f_only.avx512 = kAvx512F;
    EXPECT_EQ(f_only.features_text(), "avx512[f]");
    TCpuInfo legacy;
    // These extensions have fields of their own and do not appear in the instructions word, which
    // stays 0.
    legacy.mmx = legacy.mmx_ext = legacy.three_dnow = legacy.three_dnow_ext = 1;
    legacy.fma4 = legacy.xop = legacy.tbm = 1;
    EXPECT_EQ(legacy.features_text(), "MMX,ExMMX,3DNow!,Ex3DNow,tbm,xop,Fma4");
    {
        SCOPED_TRACE("AVX-512 F without the OS saving its state: no AVX-512 feature bits");
        TCpuInfo c;
        c.avx512 = kAvx512F | kAvx512Bw;
        // The YMM state is there, but of the three AVX-512 states (bits 5 to 7) two are missing;
        // one alone is not enough.
        c.xcr0 = 0x27;  // bit 5 only
        EXPECT_FALSE(c.avx512_usable());
        EXPECT_EQ(compute_cpu_features(c) & (kCpuAvx512 | kCpuAvx512Bw), 0u);
        c.xcr0 = 0xE7;
        EXPECT_EQ(compute_cpu_features(c) & (kCpuAvx512 | kCpuAvx512Bw), kCpuAvx512 | kCpuAvx512Bw);
    }
}

// ---- the real processor against the kernel's view ----

std::map<std::string, std::string> first_cpuinfo_block() {
    std::ifstream in("/proc/cpuinfo");
    std::map<std::string, std::string> kv;
    std::string line;
    while (std::getline(in, line)) {
        // The file has one block per logical processor, parted by empty lines; the first is
        // enough. A file that cannot be opened gives an empty map, which the caller turns into a
        // skip.
        if (line.empty()) break;
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        auto trim = [](std::string s) {
            s.erase(0, s.find_first_not_of(" \t"));
            s.erase(s.find_last_not_of(" \t") + 1);
            return s;
        };
        // Only the first colon splits the line, so a value may hold others. The trimming is needed
        // because tabs stand before the colon.
        kv[trim(line.substr(0, colon))] = trim(line.substr(colon + 1));
    }
    return kv;
}

#if defined(__x86_64__)
TEST(CpuMachine, AgreesWithProcCpuinfo) {
    auto kv = first_cpuinfo_block();
    if (kv.empty()) GTEST_SKIP() << "/proc/cpuinfo is not readable here";
    const TCpuInfo& c = cpu_info();
    // A key the kernel does not list reads as an empty string, so the comparison fails instead of
    // raising.
    EXPECT_EQ(std::string(c.vendor_id, 12), kv["vendor_id"]);
    EXPECT_EQ(std::to_string(c.family), kv["cpu family"]);
    EXPECT_EQ(std::to_string(c.model), kv["model"]);
    EXPECT_EQ(std::to_string(c.stepping), kv["stepping"]);

    std::set<std::string> flags;
    std::istringstream fs(kv["flags"]);
    for (std::string f; fs >> f;) flags.insert(f);
    // The kernel's names come first and differ in places: "pni" is SSE3, "lm" long mode,
    // "avx512ifma" the record's kAvx512Fma.
    const std::pair<const char*, bool> ours[] = {
        {"mmx", c.mmx != 0},
        {"cmov", c.cmov != 0},
        {"sse", c.has(kInsSse)},
        {"sse2", c.has(kInsSse2)},
        {"pni", c.has(kInsSse3)},
        {"ssse3", c.has(kInsSsse3)},
        {"sse4_1", c.has(kInsSse41)},
        {"sse4_2", c.has(kInsSse42)},
        {"avx", c.has(kInsAvx)},
        {"avx2", c.has(kInsAvx2)},
        {"bmi1", c.has(kInsBmi1)},
        {"bmi2", c.has(kInsBmi2)},
        {"aes", c.aes != 0},
        {"fma", c.fma3 != 0},
        {"sha_ni", c.sha != 0},
        {"rdseed", c.rdseed != 0},
        {"avx512f", (c.avx512 & kAvx512F) != 0},
        {"avx512dq", (c.avx512 & kAvx512Dq) != 0},
        {"avx512ifma", (c.avx512 & kAvx512Fma) != 0},
        {"avx512cd", (c.avx512 & kAvx512Cd) != 0},
        {"avx512bw", (c.avx512 & kAvx512Bw) != 0},
        {"avx512vl", (c.avx512 & kAvx512Vl) != 0},
        {"avx512vbmi", (c.avx512 & kAvx512Vbmi) != 0},
        {"lm", c.long_mode != 0},
        {"nx", c.nx != 0},
        {"ht", c.htt != 0},
        {"xop", c.xop != 0},
        {"fma4", c.fma4 != 0},
        {"tbm", c.tbm != 0},
    };
    // Compared in both directions: a flag that only one side has is a failure.
    for (const auto& [name, has] : ours) EXPECT_EQ(flags.count(name) == 1, has) << "flag " << name;
    // Some kernels withhold AMD-only flags they do not use (seen here for
    // sse4a under virtualisation): a flag the kernel lists must be ours too.
    if (flags.count("sse4a")) {
        EXPECT_TRUE(c.has(kInsSse4A));
    }
    if (c.vendor == cpu_vendor_amd) {
        EXPECT_EQ(flags.count("mmxext") == 1, c.mmx_ext != 0);
    }

    // "cache size" is the level-2 size on AMD and the last level on Intel.
    const std::string size = kv["cache size"];
    if (!size.empty()) {
        // stoul stops at the first character that is not a digit, so "1024 KB" gives 1024.
        const unsigned kb = static_cast<unsigned>(std::stoul(size));
        if (c.vendor == cpu_vendor_amd) {
            EXPECT_EQ(c.l2_kb, kb);
        } else if (c.vendor == cpu_vendor_intel) {
            EXPECT_EQ(c.l3_kb ? c.l3_kb : c.l2_kb, kb);
        }
    }
    // The measured counter frequency against the kernel's.
    if (flags.count("constant_tsc") && !kv["cpu MHz"].empty()) {
        // Compared only with a constant-rate counter, and within 5 percent, since one side is
        // measured.
        const double mhz = std::stod(kv["cpu MHz"]);
        EXPECT_NEAR(static_cast<double>(c.clock.mhz_raw), mhz, mhz * 0.05);
    }
}

TEST(CpuMachine, CachesAgreeWithSysfs) {
    namespace fs = std::filesystem;
    const fs::path root = "/sys/devices/system/cpu/cpu0/cache";
    if (!fs::exists(root)) GTEST_SKIP() << root << " does not exist on this machine (virtual CPU without cache topology)";
    const TCpuInfo& c = cpu_info();
    // Reads a single word, without the line end; a size such as "32K" then goes through stoul,
    // which stops at the K.
    auto read = [](const fs::path& p) {
        std::ifstream in(p);
        std::string s;
        in >> s;
        return s;
    };
    int checked = 0;
    for (const auto& e : fs::directory_iterator(root)) {
        // rfind from position 0 is a test for the prefix, which passes over other entries of the
        // folder.
        if (e.path().filename().string().rfind("index", 0) != 0) continue;
        const std::string level = read(e.path() / "level"), type = read(e.path() / "type");
        const unsigned kb = static_cast<unsigned>(std::stoul(read(e.path() / "size")));
        const unsigned line = static_cast<unsigned>(std::stoul(read(e.path() / "coherency_line_size")));
        SCOPED_TRACE(level + " " + type);
        unsigned got_kb = 0, got_line = 0;
        if (level == "1" && type == "Data") {
            got_kb = c.l1d_kb, got_line = c.l1d_line;
        } else if (level == "1" && type == "Instruction") {
            got_kb = c.l1i_kb, got_line = c.l1i_line;
        } else if (level == "2") {
            got_kb = c.l2_kb, got_line = c.l2_line;
        } else if (level == "3" && c.vendor == cpu_vendor_intel) {
            // AMD's level-3 field counts 512 KiB units for the whole package,
            // sysfs the slice this core shares: only Intel's agree.
            got_kb = c.l3_kb, got_line = c.l3_line;
        } else {
            // Leaves out AMD's level 3 and caches the record has no field for, before checked is
            // raised.
            continue;
        }
        EXPECT_EQ(got_kb, kb);
        EXPECT_EQ(got_line, line);
        ++checked;
    }
    // Without this the test would pass when no cache was compared at all.
    EXPECT_GT(checked, 0);
}
#endif

TEST(CpuMachine, AffinityAgreesWithNproc) {
    std::string out;
    if (orvid::test::run_capture({"nproc"}, &out) != 0) GTEST_SKIP() << "nproc did not run";
    // nproc counts the processors its affinity allows, and a child process inherits that from this
    // one, so both see the same set.
    EXPECT_EQ(cpu_info().process_cpus, std::stoul(out));
    EXPECT_GE(cpu_info().system_cpus, cpu_info().process_cpus);
}

TEST(CpuMachine, ProcessWideRecordIsStable) {
    // The first use detects; every later reader sees the same record and word.
    const TCpuInfo* first = &cpu_info();
    // The same address, not merely equal contents: callers may keep the reference.
    EXPECT_EQ(first, &cpu_info());
    EXPECT_EQ(cpu_features(), compute_cpu_features(*first));
    const std::uint64_t t1 = read_tsc();
    // Strictly greater: two reads in a row must not give the same count.
    EXPECT_GT(read_tsc(), t1);
}

}  // namespace
}  // namespace orvid::base
