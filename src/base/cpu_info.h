// src/base/cpu_info.h
#pragma once
#include <array>
#include <cstdint>
#include <string>

namespace orvid::base {

// What the processor the program runs on is and can execute, found once on
// first use and read-only afterwards. Every processor-dependent choice of the
// system (string and memory routines, hash compress procedures, the CRC
// instruction) reads this record or the feature word built from it, never
// probes instructions at the point of use.

// `instructions` bits.
constexpr std::uint16_t kInsSse = 0x1;
constexpr std::uint16_t kInsSse2 = 0x2;
constexpr std::uint16_t kInsSse3 = 0x4;
constexpr std::uint16_t kInsSsse3 = 0x8;
constexpr std::uint16_t kInsSse41 = 0x10;
constexpr std::uint16_t kInsSse42 = 0x20;
constexpr std::uint16_t kInsSse4A = 0x40;
constexpr std::uint16_t kInsAvx = 0x100;  // processor and operating system
constexpr std::uint16_t kInsAvx2 = 0x200;
constexpr std::uint16_t kInsBmi1 = 0x400;
constexpr std::uint16_t kInsBmi2 = 0x800;

// `avx512` bits (what the processor has; see avx512_usable for the OS side).
constexpr std::uint16_t kAvx512F = 0x1;
constexpr std::uint16_t kAvx512Dq = 0x2;
constexpr std::uint16_t kAvx512Fma = 0x4;
constexpr std::uint16_t kAvx512Pf = 0x8;
constexpr std::uint16_t kAvx512Er = 0x10;
constexpr std::uint16_t kAvx512Cd = 0x20;
constexpr std::uint16_t kAvx512Bw = 0x40;
constexpr std::uint16_t kAvx512Vl = 0x80;
constexpr std::uint16_t kAvx512Vbmi = 0x100;

// `cpu_features` bits.
constexpr std::uint64_t kCpuCmov = 0x1;
constexpr std::uint64_t kCpuMmx = 0x2;
constexpr std::uint64_t kCpuMmxExt = 0x4;
constexpr std::uint64_t kCpuSse = 0x8;
constexpr std::uint64_t kCpuSse2 = 0x10;
constexpr std::uint64_t kCpuSse3 = 0x20;
constexpr std::uint64_t kCpuSsse3 = 0x40;
constexpr std::uint64_t kCpuSse41 = 0x80;
constexpr std::uint64_t kCpuSse42 = 0x100;
constexpr std::uint64_t kCpuLzcnt = 0x200;
constexpr std::uint64_t kCpuAvx = 0x400;
constexpr std::uint64_t kCpuXop = 0x800;
constexpr std::uint64_t kCpuFma4 = 0x1000;
constexpr std::uint64_t kCpuAvx2 = 0x2000;
constexpr std::uint64_t kCpuFma3 = 0x4000;
constexpr std::uint64_t kCpuBmi1 = 0x8000;
constexpr std::uint64_t kCpuBmi2 = 0x10000;
constexpr std::uint64_t kCpuCacheLine32 = 0x20000;
constexpr std::uint64_t kCpuCacheLine64 = 0x40000;
constexpr std::uint64_t kCpuSse2Slow = 0x80000;
constexpr std::uint64_t kCpuSse2Fast = 0x100000;
constexpr std::uint64_t kCpuSlowShuffle = 0x200000;
constexpr std::uint64_t kCpuAtom = 0x1000000;
constexpr std::uint64_t kCpuAtom2 = 0x2000000;
constexpr std::uint64_t kCpuBobcat = 0x4000000;
constexpr std::uint64_t kCpuFastUnalignedSse = 0x8000000;
constexpr std::uint64_t kCpuFastAvx = 0x10000000;
constexpr std::uint64_t kCpuAvx512 = 0x20000000;
constexpr std::uint64_t kCpuAvx512Bw = 0x40000000;

enum cpu_vendor : std::uint8_t {
    cpu_vendor_unknown = 0,
    cpu_vendor_intel = 1,
    cpu_vendor_amd = 2,
    cpu_vendor_via = 3,
    cpu_vendor_cyrix = 4,
    cpu_vendor_transmeta = 5,
};

struct TClockInfo {
    std::int64_t mhz_raw = 0;
    std::int64_t mhz = 0;
    std::int64_t tsc_ticks = 0;
    std::int64_t measured_us = 0;
};

// Raw registers kept per vendor; only detection reads them (the traits read
// ext_ecx for lzcnt).
struct TCpuVendorRegs {
    std::uint32_t leaf1_ecx = 0;
    std::uint8_t brand_index = 0, clflush_line = 0, apic_id = 0;
    std::array<std::uint8_t, 16> descriptors{};  // leaf 2
    std::uint32_t ext_ecx = 0, ext_edx = 0;      // leaf 0x80000001
    std::uint16_t ext_brand_id = 0;
    std::array<std::uint32_t, 4> leaf_80000005{};
    std::array<std::uint32_t, 4> leaf_80000006{};
    std::uint32_t leaf_80000007_edx = 0;
    std::uint32_t leaf6_eax = 0;
    std::uint8_t phys_addr_bits = 0, lin_addr_bits = 0;
    std::array<std::array<std::uint32_t, 4>, 7> transmeta{};  // 0x80860001..7
};

struct TCpuInfo {
    std::uint8_t has_cpuid = 0;
    std::uint8_t prefetchwt1 = 0;
    std::uint8_t rdseed = 0;
    std::uint8_t sha = 0;
    // Enhanced and fast short "rep movsb" (leaf 7: EBX bit 9, EDX bit 4).
    std::uint8_t erms = 0;
    std::uint8_t fsrm = 0;
    std::uint8_t aes = 0;
    std::uint8_t mmx = 0;
    std::uint8_t cmov = 0;
    std::uint8_t mmx_ext = 0;
    std::uint8_t three_dnow = 0;
    std::uint8_t three_dnow_ext = 0;
    std::uint16_t instructions = 0;
    std::uint16_t avx512 = 0;
    std::uint8_t tbm = 0;
    std::uint8_t xop = 0;
    std::uint8_t fma3 = 0;
    std::uint8_t fma4 = 0;
    std::uint8_t long_mode = 0;
    std::uint8_t nx = 0;
    std::uint8_t has_cache_info = 0;
    std::uint8_t has_extended = 0;
    std::uint8_t cpu_type = 0;
    std::uint16_t family = 0;
    std::uint16_t model = 0;
    std::uint8_t stepping = 0;
    std::uint32_t features_edx = 0;
    TClockInfo clock;
    std::uint32_t l1d_kb = 0;
    std::uint8_t l1d_line = 0;
    std::uint8_t l1d_ways = 0;
    std::uint32_t l1i_kb = 0;
    std::uint16_t l1i_line = 0;
    std::uint16_t l1i_ways = 0;
    std::uint32_t l2_kb = 0;
    std::uint16_t l2_line = 0;
    std::uint16_t l2_ways = 0;
    std::uint32_t l3_kb = 0;
    std::uint16_t l3_line = 0;
    std::uint16_t l3_ways = 0;
    std::uint16_t l3_sets = 0;
    std::uint16_t logical_cpus = 1;
    std::uint16_t cores = 1;
    std::uint8_t htt = 0;
    std::uint64_t process_mask = 0;
    std::uint64_t system_mask = 0;
    std::uint32_t process_cpus = 0;
    std::uint32_t system_cpus = 0;
    std::uint64_t xcr0 = 0;
    char vendor_id[12] = {};
    char manufacturer[10] = {};
    char cpu_name[50] = {};
    std::uint32_t cache_leaves[8][4] = {};
    cpu_vendor vendor = cpu_vendor_unknown;
    TCpuVendorRegs vendor_regs;

    // The zero-terminated processor name (brand string as reported, leading
    // spaces included, or a name from the tables). Callers trim it.
    const char* brand() const { return cpu_name; }
    bool has(std::uint16_t instruction_bit) const { return (instructions & instruction_bit) != 0; }

    // Traits of known slow or fast processor families.
    bool is_bobcat() const;
    bool sse2_fast() const;
    bool is_atom() const;
    bool fast_unaligned_sse() const;
    bool fast_avx() const;
    bool slow_shuffle() const;
    bool sse2_slow() const;
    bool has_lzcnt() const;
    // ssse3 or sse4A present but no sse42: the SHA SSSE3 procedures are slow.
    bool slow_ssse3() const;
    // AVX-512 F present and the OS saves the upper ZMM state (XCR0 bits 5, 6).
    bool avx512_usable() const;

    // Comma-separated instruction-set names, e.g.
    // "MMX,sse,sse2,sse3,ssse3,sse41,sse42,avx,avx2,bmi1,bmi2,aes,Fma3,avx512[f,dq,cd,bw,vl]".
    std::string features_text() const;
};

// Where detection reads the processor from. The hardware source executes
// CPUID/XGETBV; tests replay register tables through their own source.
class ICpuidSource {
public:
    virtual ~ICpuidSource() = default;
    virtual bool has_cpuid() = 0;
    virtual void cpuid(std::uint32_t leaf, std::uint32_t subleaf, std::uint32_t& eax, std::uint32_t& ebx,
                       std::uint32_t& ecx, std::uint32_t& edx) = 0;
    // Only called after OSXSAVE was seen (the instruction faults otherwise).
    virtual std::uint64_t read_xcr(std::uint32_t index) = 0;
};

// The source that runs the real instructions (reports no CPUID off x86).
ICpuidSource& hardware_cpuid_source();

// Thin wrappers of the instructions.
void cpuid_query(std::uint32_t leaf, std::uint32_t subleaf, std::uint32_t* eax, std::uint32_t* ebx,
                 std::uint32_t* ecx, std::uint32_t* edx);
bool has_cpuid_instruction();
std::uint64_t read_xcr(std::uint32_t index);
std::uint64_t read_tsc();
std::uint32_t read_tsc32();

// Fills info from nothing using src (no clock, no affinity). Never fails.
void detect_cpu(TCpuInfo& info, ICpuidSource& src);
void detect_cpu(TCpuInfo& info);
// detect_cpu on the hardware, then the clock (when the TSC exists) and the
// affinity counts.
void init_cpu_info(TCpuInfo& info);
// Measures the time-stamp counter frequency into clock; false when the
// monotonic clock cannot be read.
bool measure_clock(TClockInfo& clock);
void count_affinity(TCpuInfo& info);
// Nearest "marketing" frequency: steps .00 .20 .33 .50 .60 .66 .80 .90 of
// each hundred; 3598 -> 3600, 2394 -> 2390, 3333 -> 3333.
std::int32_t round_mhz(std::int32_t mhz);

// The feature word of a record (bits kCpu* above).
std::uint64_t compute_cpu_features(const TCpuInfo& info);

// The process-wide record and feature word, detected on first use
// (thread-safe) and constant afterwards.
const TCpuInfo& cpu_info();
std::uint64_t cpu_features();
// Forces detection now (the module initialisation); repeated calls do nothing.
void cpu_info_init();

}  // namespace orvid::base
