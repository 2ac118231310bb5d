/*
 * Identifies the processor, its caches and its instruction sets through an ICpuidSource, measures
 * the clock rate and counts the usable CPUs. detect_cpu clears the record, reads the vendor string
 * and hands over to one vendor routine, which stores raw registers and then derives sizes, names
 * and flags from them. init_cpu_info adds the clock and the affinity masks of the running machine.
 * compute_cpu_features condenses the finished record into a bit mask by way of the trait methods.
 * A function-local static runs all this once, and cpu_info and cpu_features read its result.
 */
#include "base/cpu_info.h"

#include "base/bitstream.h"

#include <pthread.h>
#include <sched.h>
#include <sys/sysinfo.h>
#include <time.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <x86intrin.h>
#define ORVID_X86 1
#endif

namespace orvid::base {
namespace {

constexpr std::uint32_t bit(std::uint32_t v, int n) { return (v >> n) & 1u; }
// A full-width request uses the shift alone, because shifting 1u by 32 is undefined.
// bits(0x000306A9, 4, 4) shifts right by 4 and masks with 15, giving 10.
constexpr std::uint32_t bits(std::uint32_t v, int lo, int count) {
    return count >= 32 ? (v >> lo) : ((v >> lo) & ((1u << count) - 1u));
}

struct Regs {
    std::uint32_t a = 0, b = 0, c = 0, d = 0;
};

// The subleaf goes into every query because leaves such as 4 and 7 choose their answer by it.
Regs query(ICpuidSource& src, std::uint32_t leaf, std::uint32_t subleaf = 0) {
    Regs r;
    src.cpuid(leaf, subleaf, r.a, r.b, r.c, r.d);
    return r;
}

// Cuts text to cap - 1 bytes and always terminates it. cap must be at least 1, or cap - 1 would
// wrap.
void set_text(char* dst, std::size_t cap, const char* text) {
    std::size_t n = std::strlen(text);
    if (n >= cap) n = cap - 1;
    std::memcpy(dst, text, n);
    dst[n] = 0;
}

// Each of the three leaves carries 16 bytes of the name, up to 48 in all. Reading stops at the
// first leaf above xmax, and the bytes of leaves not read keep what they held.
void read_brand(TCpuInfo& info, ICpuidSource& src, std::uint32_t xmax) {
    for (std::uint32_t i = 0; i < 3; ++i) {
        if (xmax < 0x80000002u + i) break;
        Regs r = query(src, 0x80000002u + i);
        std::uint32_t w[4] = {r.a, r.b, r.c, r.d};
        std::memcpy(info.cpu_name + 16 * i, w, 16);
    }
}

// One row of Intel's leaf-2 descriptor encoding. Only the cache rows are kept:
// TLB and trace-cache descriptors have no effect on the record.
struct CacheDescriptor {
    // The search key, compared with each descriptor byte kept from leaf 2.
    std::uint8_t code;
    std::uint8_t kind;  // 2 L1 instruction, 3 L1 data, 4 L2, 6 L3
    std::int32_t size_kb;
    std::uint8_t ways;
    std::uint8_t line;
    // intel_path reads this for L3 rows only, where it goes into l3_sets.
    std::uint8_t lines_per_sector;
};

// A code may appear only once: the search in intel_path goes on after a match, so a repeated row
// would add its size twice.
constexpr CacheDescriptor intel_cache_descriptors[] = {
    {0x06, 2, 8, 4, 32, 0},      {0x08, 2, 16, 4, 32, 0},     {0x09, 2, 32, 4, 64, 0},
    {0x0A, 3, 8, 2, 32, 0},      {0x0C, 3, 16, 4, 32, 0},     {0x0D, 3, 16, 4, 64, 0},
    {0x0E, 3, 24, 6, 64, 0},     {0x1D, 4, 128, 2, 64, 0},    {0x21, 4, 256, 8, 64, 0},
    {0x22, 6, 512, 4, 64, 2},    {0x23, 6, 1024, 8, 64, 2},   {0x24, 4, 1024, 16, 64, 0},
    {0x25, 6, 2048, 8, 64, 2},   {0x29, 6, 4096, 8, 64, 2},   {0x2C, 3, 32, 8, 64, 0},
    {0x30, 2, 32, 8, 64, 0},     {0x39, 4, 128, 4, 64, 2},    {0x3A, 4, 192, 6, 64, 2},
    {0x3B, 4, 128, 2, 64, 2},    {0x3C, 4, 256, 4, 64, 2},    {0x3D, 4, 384, 6, 64, 2},
    {0x3E, 4, 512, 4, 64, 2},    {0x41, 4, 128, 4, 32, 0},    {0x42, 4, 256, 4, 32, 0},
    {0x43, 4, 512, 4, 32, 0},    {0x44, 4, 1024, 4, 32, 0},   {0x45, 4, 2048, 4, 32, 0},
    {0x46, 6, 4096, 4, 64, 0},   {0x47, 6, 8192, 8, 64, 0},   {0x48, 4, 3072, 12, 64, 0},
    {0x49, 4, 4096, 16, 64, 0},  {0x4A, 6, 6144, 12, 64, 0},  {0x4B, 6, 8192, 16, 64, 0},
    {0x4C, 6, 12288, 12, 64, 0}, {0x4D, 6, 16384, 16, 64, 0}, {0x4E, 4, 6144, 24, 64, 0},
    {0x60, 3, 16, 8, 64, 0},     {0x66, 3, 8, 4, 64, 0},      {0x67, 3, 16, 4, 64, 0},
    {0x68, 3, 32, 4, 64, 0},     {0x78, 4, 1024, 4, 64, 0},   {0x79, 4, 128, 8, 64, 2},
    {0x7A, 4, 256, 8, 64, 2},    {0x7B, 4, 512, 8, 64, 2},    {0x7C, 4, 1024, 8, 64, 2},
    {0x7D, 4, 2048, 8, 64, 0},   {0x7F, 4, 512, 2, 64, 0},    {0x80, 4, 512, 8, 64, 0},
    {0x82, 4, 256, 8, 32, 0},    {0x83, 4, 512, 8, 32, 0},    {0x84, 4, 1024, 8, 32, 0},
    {0x85, 4, 2048, 8, 32, 0},   {0x86, 4, 512, 4, 64, 0},    {0x87, 4, 1024, 8, 64, 0},
    {0xD0, 6, 512, 4, 64, 0},    {0xD1, 6, 1024, 4, 64, 0},   {0xD2, 6, 2048, 4, 64, 0},
    {0xD6, 6, 1024, 8, 64, 0},   {0xD7, 6, 2048, 8, 64, 0},   {0xD8, 6, 4096, 8, 64, 0},
    {0xDC, 6, 1536, 12, 64, 0},  {0xDD, 6, 3072, 12, 64, 0},  {0xDE, 6, 6144, 12, 64, 0},
    {0xE2, 6, 2048, 16, 64, 0},  {0xE3, 6, 4096, 16, 64, 0},  {0xE4, 6, 8192, 16, 64, 0},
    {0xEA, 6, 12288, 24, 64, 0}, {0xEB, 6, 18432, 24, 64, 0}, {0xEC, 6, 24576, 24, 64, 0},
};

// Family, model, stepping of leaf 1 / 0x80000001 EAX (extended parts added).
void decode_version(TCpuInfo& info, std::uint32_t eax) {
    // The extended fields are added whatever the base family is. 0x000306A9 gives family 6, model
    // 10 + 16 * 3 = 58 and stepping 9; 0x00800F82 gives family 15 + 8 = 23.
    info.family = static_cast<std::uint16_t>(bits(eax, 8, 4) + bits(eax, 20, 8));
    info.model = static_cast<std::uint16_t>(bits(eax, 4, 4) + 16 * bits(eax, 16, 4));
    info.stepping = static_cast<std::uint8_t>(bits(eax, 0, 4));
}

// Saves the parts of leaf 1 that later steps need, such as the ECX feature bits and the brand
// index for intel_name. EDX isn't stored whole here, so the callers put it into features_edx
// themselves.
void keep_leaf1(TCpuInfo& info, const Regs& r) {
    info.vendor_regs.leaf1_ecx = r.c;
    info.vendor_regs.brand_index = static_cast<std::uint8_t>(bits(r.b, 0, 8));
    info.vendor_regs.clflush_line = static_cast<std::uint8_t>(bits(r.b, 8, 8));
    info.vendor_regs.apic_id = static_cast<std::uint8_t>(bits(r.b, 24, 8));
    info.htt = static_cast<std::uint8_t>(bit(r.d, 28));
    if (info.htt) {
        // The count is taken only when the HTT flag is set, and a field of 0 is stored as 1.
        std::uint32_t n = bits(r.b, 16, 8);
        info.logical_cpus = static_cast<std::uint16_t>(n == 0 ? 1 : n);
    }
}

// Reads the version and feature bits of leaf 1. With intel false it stops there, which is enough
// for unknown vendors and for processors without extended leaves. With intel true it also keeps
// the details of leaf 1 and the descriptor bytes of leaf 2.
void generic_leaf_reader(TCpuInfo& info, ICpuidSource& src, std::uint32_t max, bool intel) {
    if (max == 0) return;
    Regs r = query(src, 1);
    info.cpu_type = static_cast<std::uint8_t>(bits(r.a, 12, 2));
    decode_version(info, r.a);
    info.features_edx = r.d;
    if (!intel) return;
    keep_leaf1(info, r);
    if (max >= 2) {
        // The bytes are only stored here; intel_path looks them up later if leaf 4 gave no L1 data
        // size.
        info.has_cache_info = 1;
        Regs d = query(src, 2);
        std::uint32_t w[4] = {d.a, d.b, d.c, d.d};
        std::memcpy(info.vendor_regs.descriptors.data(), w, 16);
    }
}

// Chooses a name by family and model for processors that report no extended leaves. Some models
// share a number and are told apart by L2 size or brand index, so both must be in the record
// before the call.
void intel_name(TCpuInfo& info) {
    const char* name = nullptr;
    // Declared at function level because name may point into it until set_text copies the text at
    // the end.
    char buf[50];
    const unsigned m = info.model;
    const unsigned l2 = info.l2_kb;
    switch (info.family) {
        case 4:
            switch (m) {
                case 1: name = "Intel 486DX Processor"; break;
                case 2: name = "Intel 486SX Processor"; break;
                case 3: name = "Intel DX2 Processor"; break;
                case 5: name = "Intel SX2 Processor"; break;
                case 7: name = "Write-Back Enhanced Intel DX2 Processor"; break;
                case 8: name = "Intel DX4 Processor"; break;
                default: name = "Intel 486 Processor";
            }
            break;
        case 5: name = "Pentium"; break;
        case 6:
            switch (m) {
                case 1: name = "Pentium Pro"; break;
                case 3: name = "Pentium II"; break;
                // With no L2 this is a Celeron, with 1024 or 2048 KB a Pentium II Xeon, and with
                // any other size, such as 512 KB, a Pentium II.
                case 5: name = l2 == 0 ? "Celeron" : (l2 == 1024 || l2 == 2048) ? "Pentium II Xeon" : "Pentium II"; break;
                case 6: name = (l2 == 0 || l2 == 128) ? "Celeron" : "Pentium II"; break;
                case 7: name = (l2 == 1024 || l2 == 2048) ? "Pentium III Xeon" : "Pentium III"; break;
                case 8: {
                    unsigned b = info.vendor_regs.brand_index;
                    name = b == 1 ? "Celeron" : b == 3 ? "Pentium III Xeon" : "Pentium III";
                    break;
                }
                case 10: name = "Pentium III Xeon"; break;
                case 11: name = "Pentium III"; break;
                default:
                    std::snprintf(buf, sizeof buf, "P6 (Model %u)", m);
                    name = buf;
            }
            break;
        case 15: {
            unsigned b = info.vendor_regs.brand_index;
            name = b == 1 ? "Celeron" : b == 14 ? "Xeon" : "Pentium 4";
            break;
        }
        default:
            std::snprintf(buf, sizeof buf, "P%u", static_cast<unsigned>(info.family));
            name = buf;
    }
    set_text(info.cpu_name, sizeof info.cpu_name, name);
}

void amd_name(TCpuInfo& info) {
    // The system code page here is UTF-8, so the registered and trade marks
    // are stored in UTF-8.
    const char* name = nullptr;
    char buf[50];
    const unsigned m = info.model;
    if (info.family == 4) {
        name = "Am486(R) or Am5x86";
    } else if (info.family == 5 || info.family == 6) {
        static const char* const k5[] = {"AMD-K5 (Model 0)", "AMD-K5 (Model 1)", "AMD-K5 (Model 2)",
                                         "AMD-K5 (Model 3)"};
        static const char* const k6[] = {"AMD-K6\u00AE (Model 6)", "AMD-K6\u00AE (Model 7)",
                                         "AMD-K6\u00AE-2 (Model 8)", "AMD-K6\u00AE-III (Model 9)"};
        // Indexed by model number. The null entries lead to the generic "AMD (Model n)" text
        // below.
        static const char* const k7[] = {nullptr,
                                         "AMD Athlon\u2122 (Model 1)",
                                         "AMD Athlon\u2122 (Model 2)",
                                         "AMD Duron\u2122 (Model 3)",
                                         "AMD Athlon\u2122 (Model 4)",
                                         nullptr,
                                         "AMD Athlon\u2122 XP (Model 6)",
                                         "AMD Duron\u2122 (Model 7)",
                                         "AMD Athlon\u2122 XP (Model 8)",
                                         nullptr,
                                         "AMD Athlon\u2122 XP (Model 10)"};
        if (info.family == 5 && m <= 3) name = k5[m];
        else if (info.family == 5 && m >= 6 && m <= 9) name = k6[m - 6];
        else if (info.family == 6 && m <= 10) name = k7[m];
        if (!name) {
            std::snprintf(buf, sizeof buf, "AMD (Model %u)", m);
            name = buf;
        }
    } else if (info.family == 8) {
        // Leaves cpu_name as it was.
        return;
    } else {
        name = "Unknown AMD Chip";
    }
    set_text(info.cpu_name, sizeof info.cpu_name, name);
}

// Names by family, and by model within family 5. A family 5 model other than 2 or 4 leaves name
// null, and cpu_name then stays as it was.
void cyrix_name(TCpuInfo& info) {
    char buf[50];
    const char* name = nullptr;
    if (info.family == 4) name = "Cyrix MediaGX";
    else if (info.family == 5) name = info.model == 2 ? "Cyrix 6x86" : info.model == 4 ? "Cyrix GXm" : nullptr;
    else if (info.family == 6) name = "6x86MX";
    else {
        std::snprintf(buf, sizeof buf, "%ux86", static_cast<unsigned>(info.family));
        name = buf;
    }
    if (name) set_text(info.cpu_name, sizeof info.cpu_name, name);
}

// Leaf 1 ECX bit 28 (AVX) set: OS support through XCR0, then leaf 7.
// Without AVX only the SHA bit is taken from leaf 7: the Atom-class cores
// (Goldmont and later) have the SHA extensions and no AVX.
void read_avx_and_leaf7(TCpuInfo& info, ICpuidSource& src, std::uint32_t ecx1, std::uint32_t max, bool amd) {
    if (!bit(ecx1, 28)) {
        if (max >= 7) info.sha = static_cast<std::uint8_t>(bit(query(src, 7, 0).b, 29));
        return;
    }
    // ECX bit 27 says that the operating system has enabled XGETBV. Without this test read_xcr
    // could raise an invalid-opcode fault.
    if (bit(ecx1, 27)) {
        info.xcr0 = src.read_xcr(0);
        // Bits 1 and 2 stand for the saved SSE and AVX register state. Both must be set, or a task
        // switch would lose the upper halves of the AVX registers.
        if ((info.xcr0 & 6) == 6) info.instructions |= kInsAvx;
    }
    if (max < 7) return;
    Regs r = query(src, 7, 0);
    // Builds on the AVX flag just set, so AVX2 also depends on operating-system support. The BMI
    // flags use general registers and need no such test.
    if ((info.instructions & kInsAvx) && bit(r.b, 5)) info.instructions |= kInsAvx2;
    if (bit(r.b, 3)) info.instructions |= kInsBmi1;
    // For AMD, BMI2 counts only together with BMI1, so the BMI1 line has to run first.
    if (bit(r.b, 8) && (!amd || (info.instructions & kInsBmi1))) info.instructions |= kInsBmi2;
    std::uint16_t w = 0;
    // Gathers scattered EBX bits into consecutive bits of w: EBX bit 16 becomes bit 0 and EBX bit
    // 30 becomes bit 6. features_text names the bits by position, so a change of order here must
    // be repeated there.
    const int ebx_bits[8] = {16, 17, 21, 26, 27, 28, 30, 31};
    for (int i = 0; i < 8; ++i)
        if (bit(r.b, ebx_bits[i])) w |= static_cast<std::uint16_t>(1u << i);
    if (bit(r.c, 1)) w |= kAvx512Vbmi;
    info.avx512 = w;
    info.prefetchwt1 = static_cast<std::uint8_t>(bit(r.c, 0));
    info.sha = static_cast<std::uint8_t>(bit(r.b, 29));
    info.rdseed = static_cast<std::uint8_t>(bit(r.b, 18));
    info.erms = static_cast<std::uint8_t>(bit(r.b, 9));
    info.fsrm = static_cast<std::uint8_t>(bit(r.d, 4));
}

// Only adds bits, so the callers clear info.instructions first. It stops at SSSE3; the SSE4 bits
// are set by the callers, as their conditions differ.
void set_sse_levels(TCpuInfo& info, std::uint32_t ecx1, std::uint32_t edx1) {
    if (bit(edx1, 25)) info.instructions |= kInsSse;
    if (bit(edx1, 26)) info.instructions |= kInsSse2;
    if (bit(ecx1, 0)) info.instructions |= kInsSse3;
    if (bit(ecx1, 9)) info.instructions |= kInsSsse3;
}

// The order of steps matters: leaves are stored first, caches are settled next, with the
// descriptor bytes as a fallback, and the name and flags are derived last from what was stored.
void intel_path(TCpuInfo& info, ICpuidSource& src, std::uint32_t max) {
    info.vendor = cpu_vendor_intel;
    set_text(info.manufacturer, sizeof info.manufacturer, "Intel");
    generic_leaf_reader(info, src, max, true);
    if (max >= 4) {
        // Each subleaf describes one cache; type 0 marks the end of the list, and at most eight
        // are read.
        for (std::uint32_t s = 0; s < 8; ++s) {
            Regs r = query(src, 4, s);
            std::uint32_t* leaf = info.cache_leaves[s];
            leaf[0] = r.a, leaf[1] = r.b, leaf[2] = r.c, leaf[3] = r.d;
            // The field holds the count less one, and it is taken from the first subleaf alone.
            if (s == 0) info.cores = static_cast<std::uint16_t>(bits(r.a, 26, 6) + 1);
            // The registers as the little-endian bytes they are on x86.
            const std::uint32_t raw[4] = {r.a, r.b, r.c, r.d};
            // read_bits counts bit positions across the four registers, so 32 is the start of EBX
            // and 64 the start of ECX. Line size, partitions, ways and sets are stored less one,
            // hence the additions.
            const std::uint32_t type = read_bits(raw, 0, 5);
            if (type == 0) break;
            const std::uint32_t level = read_bits(raw, 5, 3);
            const std::uint32_t line = read_bits(raw, 32, 12) + 1;
            const std::uint32_t parts = read_bits(raw, 44, 10) + 1;
            const std::uint32_t ways = read_bits(raw, 54, 10) + 1;
            const std::uint32_t sets = read_bits(raw, 64, 32) + 1;
            // The product is in bytes: 8 ways, 1 partition, 64-byte lines and 64 sets make 32768,
            // which the shift turns into 32 KB.
            const std::uint32_t kb = (ways * parts * line * sets) >> 10;
            if (level == 1 && type == 1) {
                info.l1d_kb = kb;
                info.l1d_line = static_cast<std::uint8_t>(line);
                info.l1d_ways = static_cast<std::uint8_t>(ways);
            } else if (level == 1 && type == 2) {
                info.l1i_kb = kb;
                info.l1i_line = static_cast<std::uint16_t>(line);
                info.l1i_ways = static_cast<std::uint16_t>(ways);
            } else if (level == 2) {
                // Levels 2 and 3 aren't told apart by type, so a later subleaf of the same level
                // replaces an earlier one.
                info.l2_kb = kb;
                info.l2_line = static_cast<std::uint16_t>(line);
                info.l2_ways = static_cast<std::uint16_t>(ways);
            } else if (level == 3) {
                info.l3_kb = kb;
                info.l3_line = static_cast<std::uint16_t>(line);
                info.l3_ways = static_cast<std::uint16_t>(ways);
                info.l3_sets = static_cast<std::uint16_t>(sets);
            }
        }
    }
    if (max >= 6) info.vendor_regs.leaf6_eax = query(src, 6).a;
    const std::uint32_t xmax = query(src, 0x80000000u).a;
    if (xmax >= 0x80000001u) {
        // Later decides whether the long-mode and NX bits may be read and whether the name must be
        // made up from family and model.
        info.has_extended = 1;
        Regs r = query(src, 0x80000001u);
        info.vendor_regs.ext_ecx = r.c;
        info.vendor_regs.ext_edx = r.d;
    }
    read_brand(info, src, xmax);
    if (xmax >= 0x80000006u) info.vendor_regs.leaf_80000006[2] = query(src, 0x80000006u).c;
    if (xmax >= 0x80000008u) {
        std::uint32_t a = query(src, 0x80000008u).a;
        info.vendor_regs.phys_addr_bits = static_cast<std::uint8_t>(bits(a, 0, 8));
        info.vendor_regs.lin_addr_bits = static_cast<std::uint8_t>(bits(a, 8, 8));
    }
    // Fallback for processors where leaf 4 is absent or gave no L1 data cache. L2 comes from leaf
    // 0x80000006 if that is filled, and the rest from the descriptor bytes.
    if (info.has_cache_info && info.l1d_kb == 0) {
        const std::uint32_t ecx6 = info.vendor_regs.leaf_80000006[2];
        if (ecx6 != 0) {
            info.l2_kb = bits(ecx6, 16, 16);
            info.l2_line = static_cast<std::uint16_t>(bits(ecx6, 0, 8));
            info.l2_ways = static_cast<std::uint16_t>(bits(ecx6, 12, 4));
        }
        for (std::uint8_t code : info.vendor_regs.descriptors) {
            if (code == 0) continue;
            for (const auto& row : intel_cache_descriptors) {
                if (row.code != code) continue;
                switch (row.kind) {
                    case 2:
                        // Sizes add up over several descriptors of the same kind, while line and
                        // ways come from the last one matched.
                        info.l1i_kb += row.size_kb, info.l1i_line = row.line, info.l1i_ways = row.ways;
                        break;
                    case 3:
                        info.l1d_kb += row.size_kb, info.l1d_line = row.line, info.l1d_ways = row.ways;
                        break;
                    case 4:
                        // Skipped when leaf 0x80000006 has already given the L2 size, which would
                        // otherwise be counted twice.
                        if (ecx6 == 0) info.l2_kb += row.size_kb, info.l2_line = row.line, info.l2_ways = row.ways;
                        break;
                    case 6:
                        info.l3_kb += row.size_kb, info.l3_line = row.line, info.l3_ways = row.ways;
                        info.l3_sets = row.lines_per_sector;
                        break;
                }
            }
        }
    }
    // Has to follow the cache steps, because intel_name looks at l2_kb. With extended leaves the
    // name is left to read_brand.
    if (!info.has_extended) intel_name(info);
    const std::uint32_t ecx1 = info.vendor_regs.leaf1_ecx, edx1 = info.features_edx;
    info.aes = static_cast<std::uint8_t>(bit(ecx1, 25));
    info.mmx = static_cast<std::uint8_t>(bit(edx1, 23));
    info.cmov = static_cast<std::uint8_t>(bit(edx1, 15));
    // Cleared before the helpers below, which only add bits and test bits already set.
    info.instructions = 0;
    info.fma3 = static_cast<std::uint8_t>(bit(ecx1, 12));
    info.fma4 = info.xop = info.tbm = 0;
    set_sse_levels(info, ecx1, edx1);
    if (bit(ecx1, 19)) info.instructions |= kInsSse41;
    if (bit(ecx1, 20)) info.instructions |= kInsSse42;
    read_avx_and_leaf7(info, src, ecx1, max, false);
    // EDX bits 29 and 20 of leaf 0x80000001 mean something only if that leaf was read, hence the
    // has_extended test.
    info.long_mode = static_cast<std::uint8_t>(info.has_extended && bit(info.vendor_regs.ext_edx, 29));
    info.nx = static_cast<std::uint8_t>(info.has_extended && bit(info.vendor_regs.ext_edx, 20));
}

// L1 fields from leaf 0x80000005 ECX/EDX and L2 from leaf 0x80000006 ECX.
void amd_style_l1_l2(TCpuInfo& info) {
    // Both stored leaves must be filled before the call. An L1 register holds the size in KB in
    // its top byte, then ways, and the line size in its low byte: 0x20080140 means 32 KB, 8 ways
    // and 64-byte lines.
    const auto& l5 = info.vendor_regs.leaf_80000005;
    info.l1d_kb = bits(l5[2], 24, 8);
    info.l1d_line = static_cast<std::uint8_t>(bits(l5[2], 0, 8));
    info.l1d_ways = static_cast<std::uint8_t>(bits(l5[2], 16, 8));
    info.l1i_kb = bits(l5[3], 24, 8);
    info.l1i_line = static_cast<std::uint16_t>(bits(l5[3], 0, 8));
    info.l1i_ways = static_cast<std::uint16_t>(bits(l5[3], 16, 8));
    const std::uint32_t c6 = info.vendor_regs.leaf_80000006[2];
    info.l2_line = static_cast<std::uint16_t>(bits(c6, 0, 8));
    info.l2_ways = static_cast<std::uint16_t>(bits(c6, 12, 4));
    info.l2_kb = bits(c6, 16, 16);
}

// Leaf 1 is read first in every case, because the flags at the end draw on its ECX and EDX whether
// or not extended leaves exist.
void amd_path(TCpuInfo& info, ICpuidSource& src, std::uint32_t max) {
    info.vendor = cpu_vendor_amd;
    set_text(info.manufacturer, sizeof info.manufacturer, "AMD");
    std::uint32_t ecx1 = 0;
    if (max >= 1) {
        Regs r = query(src, 1);
        keep_leaf1(info, r);
        info.features_edx = r.d;
        ecx1 = r.c;
    }
    const std::uint32_t xmax = query(src, 0x80000000u).a;
    // Without extended leaves there is no brand string, so the version comes from leaf 1 and
    // amd_name makes up a name. Otherwise leaf 0x80000001 gives the version and read_brand the
    // name.
    if (xmax == 0) {
        generic_leaf_reader(info, src, max, false);
        amd_name(info);
    } else {
        info.has_extended = 1;
        if (xmax >= 0x80000001u) {
            Regs r = query(src, 0x80000001u);
            decode_version(info, r.a);
            info.vendor_regs.ext_brand_id = static_cast<std::uint16_t>(r.b);
            info.vendor_regs.ext_ecx = r.c;
            info.vendor_regs.ext_edx = r.d;
        }
        read_brand(info, src, xmax);
        if (xmax >= 0x80000005u) {
            info.has_cache_info = 1;
            Regs r = query(src, 0x80000005u);
            info.vendor_regs.leaf_80000005 = {r.a, r.b, r.c, r.d};
        }
        if (xmax >= 0x80000006u) {
            Regs r = query(src, 0x80000006u);
            info.vendor_regs.leaf_80000006 = {r.a, r.b, r.c, r.d};
        }
        if (info.has_cache_info) {
            amd_style_l1_l2(info);
            const std::uint32_t d6 = info.vendor_regs.leaf_80000006[3];
            info.l3_line = static_cast<std::uint16_t>(bits(d6, 0, 8));
            info.l3_ways = static_cast<std::uint16_t>(bits(d6, 12, 4));
            // The field counts units of 512 KB, so 64 means 32768 KB.
            info.l3_kb = bits(d6, 18, 14) * 512;
        }
        if (xmax >= 0x80000007u) info.vendor_regs.leaf_80000007_edx = query(src, 0x80000007u).d;
        if (xmax >= 0x80000008u) {
            Regs r = query(src, 0x80000008u);
            info.vendor_regs.phys_addr_bits = static_cast<std::uint8_t>(bits(r.a, 0, 8));
            info.vendor_regs.lin_addr_bits = static_cast<std::uint8_t>(bits(r.a, 8, 8));
            // ECX holds the number of cores less one.
            info.cores = static_cast<std::uint16_t>(bits(r.c, 0, 8) + 1);
        }
    }
    const std::uint32_t edx1 = info.features_edx;
    info.aes = static_cast<std::uint8_t>(bit(ecx1, 25));
    info.mmx = static_cast<std::uint8_t>(bit(edx1, 23));
    info.cmov = static_cast<std::uint8_t>(bit(edx1, 15));
    // These flags exist only in the extended leaf, so without it they keep the cleared values of
    // the record.
    if (info.has_extended) {
        const std::uint32_t xe = info.vendor_regs.ext_edx, xc = info.vendor_regs.ext_ecx;
        info.mmx_ext = static_cast<std::uint8_t>(bit(xe, 22));
        info.three_dnow = static_cast<std::uint8_t>(bit(xe, 31));
        info.three_dnow_ext = static_cast<std::uint8_t>(bit(xe, 30));
        info.fma4 = static_cast<std::uint8_t>(bit(xc, 16));
        info.xop = static_cast<std::uint8_t>(bit(xc, 11));
        info.tbm = static_cast<std::uint8_t>(bit(xc, 21));
    }
    info.instructions = 0;
    // Current AMD processors have SSSE3, FMA3, AVX-512 and SHA: they are read
    // from the same bits as on Intel.
    info.fma3 = static_cast<std::uint8_t>(bit(ecx1, 12));
    set_sse_levels(info, ecx1, edx1);
    // SSE4 and AVX are looked for only on processors with extended leaves. The last argument of
    // read_avx_and_leaf7 turns on the rule that BMI2 needs BMI1.
    if (info.has_extended) {
        if (bit(info.vendor_regs.ext_ecx, 6)) info.instructions |= kInsSse4A;
        if (bit(ecx1, 19)) info.instructions |= kInsSse41;
        if (bit(ecx1, 20)) info.instructions |= kInsSse42;
        read_avx_and_leaf7(info, src, ecx1, max, true);
    }
    info.long_mode = static_cast<std::uint8_t>(info.has_extended && bit(info.vendor_regs.ext_edx, 29));
    info.nx = static_cast<std::uint8_t>(info.has_extended && bit(info.vendor_regs.ext_edx, 20));
}

// Family, model and stepping without extended parts (Cyrix, Via, Transmeta).
void decode_plain_version(TCpuInfo& info, std::uint32_t eax, int type_bits) {
    // The width of the type field differs between callers: cyrix_path passes 4 bits, the others 2.
    info.cpu_type = static_cast<std::uint8_t>(bits(eax, 12, type_bits));
    info.family = static_cast<std::uint16_t>(bits(eax, 8, 4));
    info.model = static_cast<std::uint16_t>(bits(eax, 4, 4));
    info.stepping = static_cast<std::uint8_t>(bits(eax, 0, 4));
}

// With extended leaves, version and features come from leaf 0x80000001 and leaf 1 isn't read at
// all. The cache registers are only stored raw; no sizes are worked out from them.
void cyrix_path(TCpuInfo& info, ICpuidSource& src, std::uint32_t max) {
    info.vendor = cpu_vendor_cyrix;
    set_text(info.manufacturer, sizeof info.manufacturer, "Cyrix");
    const std::uint32_t xmax = query(src, 0x80000000u).a;
    if (xmax != 0) {
        info.has_extended = 1;
        if (xmax >= 0x80000001u) {
            Regs r = query(src, 0x80000001u);
            decode_plain_version(info, r.a, 4);
            info.features_edx = r.d;
        }
        read_brand(info, src, xmax);
        if (xmax >= 0x80000005u) {
            info.has_cache_info = 1;
            Regs r = query(src, 0x80000005u);
            info.vendor_regs.leaf_80000005[1] = r.b;
            info.vendor_regs.leaf_80000005[2] = r.c;
        }
    } else {
        generic_leaf_reader(info, src, max, false);
        cyrix_name(info);
    }
}

void via_path(TCpuInfo& info, ICpuidSource& src, std::uint32_t max) {
    info.vendor = cpu_vendor_via;
    set_text(info.manufacturer, sizeof info.manufacturer, "Via");
    const std::uint32_t xmax = query(src, 0x80000000u).a;
    if (xmax != 0) {
        if (xmax >= 0x80000001u) {
            info.has_extended = 1;
            Regs r = query(src, 0x80000001u);
            decode_plain_version(info, r.a, 2);
            info.vendor_regs.ext_edx = r.d;
        }
        read_brand(info, src, xmax);
        if (xmax >= 0x80000005u) {
            info.has_cache_info = 1;
            Regs r = query(src, 0x80000005u);
            info.vendor_regs.leaf_80000005 = {0, r.b, r.c, r.d};
        }
        if (xmax >= 0x80000006u) info.vendor_regs.leaf_80000006[2] = query(src, 0x80000006u).c;
        if (info.has_cache_info) amd_style_l1_l2(info);
        // This vendor has a leaf range of its own. The first query gives its highest leaf, and if
        // 0xC0000001 is within it, that leaf's EDX replaces the one stored from 0x80000001.
        if (query(src, 0xC0000000u).a >= 0xC0000001u) info.vendor_regs.ext_edx = query(src, 0xC0000001u).d;
    } else {
        generic_leaf_reader(info, src, max, false);
    }
    if (!info.has_extended) set_text(info.cpu_name, sizeof info.cpu_name, "C3");
    info.mmx = static_cast<std::uint8_t>(bit(info.features_edx, 23));
    if (bit(info.features_edx, 25)) info.instructions = kInsSse;
    info.three_dnow = static_cast<std::uint8_t>(bit(info.features_edx, 31));
}

void transmeta_path(TCpuInfo& info, ICpuidSource& src, std::uint32_t max) {
    info.vendor = cpu_vendor_transmeta;
    set_text(info.manufacturer, sizeof info.manufacturer, "Transmeta");
    if (max >= 1) {
        Regs r = query(src, 1);
        decode_plain_version(info, r.a, 2);
        info.features_edx = r.d;
    }
    Regs x = query(src, 0x80000000u);
    // The text lies in EBX, EDX, ECX order, as in leaf 0. It is a provisional name: read_brand
    // overwrites it when brand leaves exist, and "Crusoe" replaces it when there are no extended
    // leaves.
    std::uint32_t w[3] = {x.b, x.d, x.c};
    std::memcpy(info.cpu_name, w, 12);
    const std::uint32_t xmax = x.a;
    if (xmax != 0) {
        info.has_extended = 1;
        if (xmax >= 0x80000001u) info.vendor_regs.ext_edx = query(src, 0x80000001u).d;
        read_brand(info, src, xmax);
        if (xmax >= 0x80000005u) {
            info.has_cache_info = 1;
            Regs r = query(src, 0x80000005u);
            info.vendor_regs.leaf_80000005 = {0, r.b, r.c, r.d};
        }
        if (xmax >= 0x80000006u) info.vendor_regs.leaf_80000006[2] = query(src, 0x80000006u).c;
        if (info.has_cache_info) amd_style_l1_l2(info);
    } else {
        set_text(info.cpu_name, sizeof info.cpu_name, "Crusoe");
    }
    const std::uint32_t tmax = query(src, 0x80860000u).a;
    if (tmax != 0) {
        for (std::uint32_t n = 1; n <= 7; ++n) {
            const std::uint32_t leaf = 0x80860000u + n;
            if (leaf > tmax) break;
            // Leaf 7 of this range is read only if bit 1 of EDX from its leaf 1 is set. The loop
            // has stored that leaf in transmeta[0] by then, so the ascending order is needed.
            if (n == 7 && !bit(info.vendor_regs.transmeta[0][3], 1)) break;
            Regs r = query(src, leaf);
            info.vendor_regs.transmeta[n - 1] = {r.a, r.b, r.c, r.d};
        }
    }
    info.mmx = static_cast<std::uint8_t>(bit(info.features_edx, 23));
}

// Passes the queries on to the real processor. Since detect_cpu sees only the ICpuidSource
// interface, another source can supply registers of a different processor.
class HardwareSource final : public ICpuidSource {
public:
    bool has_cpuid() override { return has_cpuid_instruction(); }
    void cpuid(std::uint32_t leaf, std::uint32_t subleaf, std::uint32_t& a, std::uint32_t& b, std::uint32_t& c,
               std::uint32_t& d) override {
        cpuid_query(leaf, subleaf, &a, &b, &c, &d);
    }
    // The qualified name is needed: inside the class, plain read_xcr would find this method and
    // call itself.
    std::uint64_t read_xcr(std::uint32_t index) override { return orvid::base::read_xcr(index); }
};

// Counts units of 100 ns, so 2 s and 500 ns give 20000005. A result of -1 tells measure_clock that
// there is no usable clock.
std::int64_t monotonic_ticks() {
    timespec ts{};
    if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) return -1;
    return static_cast<std::int64_t>(ts.tv_sec) * 10000000 + ts.tv_nsec / 100;
}

// Raises the calling thread to the highest real-time priority for one round
// and restores it; without the privilege the priority is left as it is.
class PriorityBoost {
public:
    // If the current policy can't be read, nothing is raised, because the destructor would have
    // nothing to restore.
    PriorityBoost() {
        if (pthread_getschedparam(pthread_self(), &policy_, &param_) != 0) return;
        sched_param p{};
        p.sched_priority = sched_get_priority_max(SCHED_FIFO);
        raised_ = pthread_setschedparam(pthread_self(), SCHED_FIFO, &p) == 0;
    }
    ~PriorityBoost() {
        // Restores only after a successful raise, so a thread without the privilege isn't touched.
        if (raised_) pthread_setschedparam(pthread_self(), policy_, &param_);
    }
    PriorityBoost(const PriorityBoost&) = delete;
    PriorityBoost& operator=(const PriorityBoost&) = delete;

private:
    int policy_ = 0;
    sched_param param_{};
    bool raised_ = false;
};

// Rounds to nearest, with halves going to the even number in the default rounding mode: 2.5 gives
// 2 and 3.5 gives 4.
std::int64_t round_even(double v) { return static_cast<std::int64_t>(std::nearbyint(v)); }

}  // namespace

ICpuidSource& hardware_cpuid_source() {
    static HardwareSource src;
    return src;
}

void cpuid_query(std::uint32_t leaf, std::uint32_t subleaf, std::uint32_t* eax, std::uint32_t* ebx,
                 std::uint32_t* ecx, std::uint32_t* edx) {
#ifdef ORVID_X86
    unsigned a, b, c, d;
    __cpuid_count(leaf, subleaf, a, b, c, d);
    *eax = a, *ebx = b, *ecx = c, *edx = d;
#else
    (void)leaf, (void)subleaf;
    *eax = *ebx = *ecx = *edx = 0;
#endif
}

bool has_cpuid_instruction() {
#if defined(__x86_64__)
    return true;  // every x86-64 processor has it
#elif defined(ORVID_X86)
    return __get_cpuid_max(0, nullptr) != 0;  // toggles the ID flag
#else
    return false;
#endif
}

#ifdef ORVID_X86
__attribute__((target("xsave")))
#endif
std::uint64_t read_xcr(std::uint32_t index) {
#ifdef ORVID_X86
    std::uint32_t lo, hi;
    // XGETBV returns the register in two halves, EDX above EAX. The operating system must have
    // enabled it, which read_avx_and_leaf7 tests before calling.
    __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(index));
    return (static_cast<std::uint64_t>(hi) << 32) | lo;
#else
    (void)index;
    return 0;
#endif
}

std::uint64_t read_tsc() {
#ifdef ORVID_X86
    return __rdtsc();
#else
    // Other processors count in 100 ns units instead, so the rate of this counter depends on the
    // platform.
    return static_cast<std::uint64_t>(monotonic_ticks());
#endif
}

// Folds the upper half into the lower with XOR, so 0x0000000100000002 gives 3. The result isn't a
// shortened counter: the difference of two results isn't a time.
std::uint32_t read_tsc32() {
    const std::uint64_t t = read_tsc();
    return static_cast<std::uint32_t>(t) ^ static_cast<std::uint32_t>(t >> 32);
}

void detect_cpu(TCpuInfo& info, ICpuidSource& src) {
    // The vendor routines rely on a cleared record: some add to cache sizes or leave fields alone
    // when a leaf is absent.
    info = TCpuInfo{};
    if (!src.has_cpuid()) {
        // A processor without the CPUID instruction is recorded as family 4, and the names become
        // "Unknown" below.
        info.family = 4;
    } else {
        info.has_cpuid = 1;
        Regs r = query(src, 0);
        const std::uint32_t max = r.a;
        // The vendor string lies in EBX, EDX, ECX order. The comparison uses exactly these 12
        // bytes and needs no terminator.
        std::uint32_t w[3] = {r.b, r.d, r.c};
        std::memcpy(info.vendor_id, w, 12);
        const std::string_view id(info.vendor_id, 12);
        if (id == "GenuineIntel") intel_path(info, src, max);
        else if (id == "AuthenticAMD") amd_path(info, src, max);
        else if (id == "CyrixInstead") cyrix_path(info, src, max);
        else if (id == "CentaurHauls") via_path(info, src, max);
        else if (id == "GenuineTMx86") transmeta_path(info, src, max);
        else generic_leaf_reader(info, src, max, false);
    }
    // Reached for vendors not in the list above, and without CPUID. Family, model and features
    // read by generic_leaf_reader stay in place.
    if (info.vendor == cpu_vendor_unknown) {
        set_text(info.manufacturer, sizeof info.manufacturer, "Unknown");
        set_text(info.cpu_name, sizeof info.cpu_name, "Unknown");
    }
}

void detect_cpu(TCpuInfo& info) { detect_cpu(info, hardware_cpuid_source()); }

// Moves the last two digits to the nearest usual step, upwards on a tie: 2397 becomes 2400, 2667
// becomes 2666 and 2993 becomes 2990.
std::int32_t round_mhz(std::int32_t mhz) {
    static constexpr std::int32_t steps[9] = {0, 20, 33, 50, 60, 66, 80, 90, 100};
    const std::int32_t r = mhz % 100;
    for (int i = 1; i < 9; ++i) {
        if (r < steps[i]) {
            const std::int32_t up = steps[i] - r, down = r - steps[i - 1];
            return up <= down ? mhz + up : mhz - down;
        }
    }
    return mhz;
}

// Compares the time-stamp counter with the monotonic clock in up to 20 rounds of at least 100
// microseconds, ending early once three estimates in a row agree. It returns false only if the
// clock can't be read, and clock is then left cleared.
bool measure_clock(TClockInfo& clock) {
    clock = TClockInfo{};
    constexpr double frequency = 10000000.0;
    if (monotonic_ticks() < 0) return false;
    double total_us = 0;
    std::int64_t total_ticks = 0;
    std::int64_t est[3] = {0, 0, 0};
    for (int round = 1; round <= 20; ++round) {
        // Shifts the window, so est holds the three latest estimates; it is full from round 3 on.
        est[0] = est[1], est[1] = est[2];
        std::uint64_t t0 = 0, t1 = 0;
        std::int64_t s = 0, now = 0;
        {
            // The block ends before the arithmetic, so the thread is back at its own priority
            // between rounds.
            PriorityBoost boost;
            s = monotonic_ticks();
            do {
                // Lets at least 5 microseconds pass before measuring. At both ends the counter is
                // read straight after the clock, so the small gap between the two reads largely
                // cancels out.
                now = monotonic_ticks();
                t0 = read_tsc();
            } while (now - s < 50);
            s = now;
            do {
                now = monotonic_ticks();
                t1 = read_tsc();
            } while (now - s < 1000);
        }
        const std::int64_t ticks = static_cast<std::int64_t>(t1 - t0);
        // Comes down to a tenth of the tick count: 1000 ticks of 100 ns are 100 microseconds.
        const double us = static_cast<double>(now - s) * 100000.0 / (frequency / 10.0);
        total_us += us;
        total_ticks += ticks;
        est[2] = us == 0 ? std::numeric_limits<std::int64_t>::max() : round_even(ticks / us);
        if (round >= 3) {
            const std::int64_t sum = est[0] + est[1] + est[2];
            bool stable = true;
            // Asks whether each estimate is within 1 MHz of the mean without dividing: for 2999,
            // 3000 and 3001 the sum is 9000, and 3 * 2999 differs from it by 3.
            for (std::int64_t e : est) stable = stable && std::llabs(3 * e - sum) <= 3;
            if (stable) break;
        }
    }
    if (total_us == 0) {
        clock.mhz_raw = clock.mhz = std::numeric_limits<std::int64_t>::max();
        clock.tsc_ticks = total_ticks;
        return true;
    }
    // Uses the totals of all rounds, not just the last three, which evens out single disturbances.
    // Ticks per microsecond are MHz.
    const double ratio = static_cast<double>(total_ticks) / total_us;
    clock.mhz_raw = round_even(ratio);
    std::int64_t tenths = round_even(10 * ratio);
    const std::int64_t hundredths = round_even(100 * ratio);
    clock.mhz = clock.mhz_raw;
    if (hundredths - 10 * tenths >= 6) ++tenths;
    if (tenths - 10 * clock.mhz_raw >= 6) ++clock.mhz;
    clock.measured_us = round_even(total_us);
    clock.tsc_ticks = total_ticks;
    // mhz becomes the rounded rate while mhz_raw keeps the measured one, such as 2990 next to
    // 2993.
    clock.mhz = round_mhz(static_cast<std::int32_t>(clock.mhz));
    return true;
}

void count_affinity(TCpuInfo& info) {
    cpu_set_t set;
    CPU_ZERO(&set);
    // On failure the counts are 1, so code that divides work by them still gets a usable number,
    // while the masks are 0.
    if (sched_getaffinity(0, sizeof set, &set) != 0) {
        info.process_mask = info.system_mask = 0;
        info.process_cpus = info.system_cpus = 1;
        return;
    }
    std::uint64_t pm = 0;
    // The mask has 64 bits, so CPUs numbered 64 and above aren't counted.
    for (int i = 0; i < 64; ++i)
        if (CPU_ISSET(i, &set)) pm |= std::uint64_t{1} << i;
    const int conf = get_nprocs_conf();
    // Shifting by 64 would be undefined, so 64 or more CPUs give a full mask; 8 give 0xFF.
    const std::uint64_t sm = conf >= 64 ? ~std::uint64_t{0} : ((std::uint64_t{1} << conf) - 1);
    info.process_mask = pm;
    // An allowed CPU may have a number above the configured count. Adding pm keeps the process
    // mask within the system mask.
    info.system_mask = sm | pm;
    info.process_cpus = static_cast<std::uint32_t>(std::popcount(info.process_mask));
    info.system_cpus = static_cast<std::uint32_t>(std::popcount(info.system_mask));
}

// Detection works on a local record, and info is replaced only once that is complete. Clock and
// affinity are filled in afterwards, and only on a processor with CPUID.
void init_cpu_info(TCpuInfo& info) {
    TCpuInfo local;
    detect_cpu(local);
    info = local;
    if (info.has_cpuid) {
        // EDX bit 4 reports the time-stamp counter that the measurement reads. A failed
        // measurement leaves the clock fields cleared.
        if (bit(info.features_edx, 4)) measure_clock(info.clock);
        count_affinity(info);
    }
}

// ---- traits ----

bool TCpuInfo::is_bobcat() const { return has(kInsSse4A) && family == 20; }

bool TCpuInfo::sse2_fast() const {
    // Family 21 and later (Bulldozer, Jaguar, Zen) execute 128-bit SSE at full
    // width, like the family-20 rule already says.
    if (vendor == cpu_vendor_amd && has(kInsSse4A)) return family >= 20;
    // For the rest, SSSE3 or SSE4A is taken as the sign of a core that runs SSE2 quickly.
    return has(kInsSsse3) || has(kInsSse4A);
}

bool TCpuInfo::is_atom() const { return vendor == cpu_vendor_intel && family == 6 && model == 28; }

bool TCpuInfo::fast_unaligned_sse() const {
    if (!has(kInsSse2)) return false;
    switch (vendor) {
        // Model 28 is left out although it is above 26; it is the one is_atom recognises.
        case cpu_vendor_intel: return family >= 6 && model >= 26 && model != 28;
        case cpu_vendor_amd: return !is_bobcat() && family >= 16 && family != 22;
        case cpu_vendor_via: return family >= 15;
        // For vendors without a rule, SSE2 itself is enough.
        default: return true;
    }
}

bool TCpuInfo::fast_avx() const {
    if (!has(kInsAvx)) return false;
    switch (vendor) {
        // Within family 6 the limit is model 59, so model 58 has AVX but isn't counted as fast.
        case cpu_vendor_intel: return family != 6 || model >= 59;
        case cpu_vendor_amd: return family >= 22 && model >= 5;
        default: return true;
    }
}

bool TCpuInfo::slow_shuffle() const {
    return vendor == cpu_vendor_intel && has(kInsSsse3) && !has(kInsSse41) && model < 23;
}

// Not the opposite of sse2_fast. An AMD family 20 processor with SSE4A answers true to both, and
// an Intel family 15 one with SSE2 but no SSSE3 answers false to both.
bool TCpuInfo::sse2_slow() const {
    if (is_bobcat()) return true;
    if (vendor == cpu_vendor_amd && has(kInsSse2) && !sse2_fast()) return true;
    return vendor == cpu_vendor_intel && family == 6 && (model == 9 || model == 13 || model == 14);
}

bool TCpuInfo::has_lzcnt() const {
    // Bit 5 of ext_ecx is used only for the two vendors whose routines store that register.
    return (vendor == cpu_vendor_intel || vendor == cpu_vendor_amd) && bit(vendor_regs.ext_ecx, 5);
}

// A missing SSE4.2 is taken as the sign of an older core whose SSSE3 is slow.
bool TCpuInfo::slow_ssse3() const { return (has(kInsSsse3) || has(kInsSse4A)) && !has(kInsSse42); }

// The avx512 field tells what the processor offers. The XCR0 bits tell whether the operating
// system saves the wider state, and xcr0 is still 0 if read_avx_and_leaf7 couldn't read it.
bool TCpuInfo::avx512_usable() const { return (avx512 & kAvx512F) && (xcr0 & 0x60) == 0x60; }

// Each name is added with a comma after it, and the last comma is removed at the end, so no entry
// has to know whether it is the first. No features give an empty text.
std::string TCpuInfo::features_text() const {
    std::string t;
    auto add = [&t](bool on, const char* name) {
        if (on) t.append(name).push_back(',');
    };
    add(mmx, "MMX");
    add(mmx_ext, "ExMMX");
    add(three_dnow, "3DNow!");
    add(three_dnow_ext, "Ex3DNow");
    add(has(kInsSse), "sse");
    if (has(kInsSse2)) add(true, sse2_slow() ? "sse2 (slow)" : "sse2");
    add(has(kInsSse3), "sse3");
    if (has(kInsSsse3)) add(true, slow_ssse3() ? "ssse3 (slow)" : "ssse3");
    add(has(kInsSse41), "sse41");
    add(has(kInsSse42), "sse42");
    add(has(kInsSse4A), "sse4A");
    add(has(kInsAvx), "avx");
    add(has(kInsAvx2), "avx2");
    add(has(kInsBmi1), "bmi1");
    add(has(kInsBmi2), "bmi2");
    add(aes, "aes");
    add(tbm, "tbm");
    add(xop, "xop");
    add(fma3, "Fma3");
    add(fma4, "Fma4");
    if (avx512 != 0) {
        // The position in this list is the bit number in avx512, so it must follow the order of
        // ebx_bits in read_avx_and_leaf7.
        static const char* const names[9] = {"f", "dq", "fma", "pf", "er", "cd", "bw", "vl", "vbmi"};
        std::string sub;
        for (int i = 0; i < 9; ++i)
            if (avx512 & (1u << i)) sub.append(names[i]).push_back(',');
        // Needs at least one of the low nine bits set, since pop_back on an empty string is
        // undefined. Bits 0 and 6 give "avx512[f,bw],".
        sub.pop_back();
        t += "avx512[" + sub + "],";
    }
    if (!t.empty()) t.pop_back();
    return t;
}

// Depends on nothing but the record, so it can also be used on one filled from another
// ICpuidSource. The traits combine vendor, model and instruction bits, so the record must be
// complete before the call.
std::uint64_t compute_cpu_features(const TCpuInfo& c) {
    std::uint64_t f = 0;
    auto set = [&f](bool on, std::uint64_t b) {
        if (on) f |= b;
    };
    set(c.cmov, kCpuCmov);
    set(c.mmx, kCpuMmx);
    set(c.mmx_ext, kCpuMmxExt);
    set(c.has(kInsSse), kCpuSse);
    set(c.has(kInsSse2), kCpuSse2);
    set(c.has(kInsSse3), kCpuSse3);
    set(c.has(kInsSsse3), kCpuSsse3);
    set(c.has(kInsSse41), kCpuSse41);
    set(c.has(kInsSse42), kCpuSse42);
    set(c.has_lzcnt(), kCpuLzcnt);
    set(c.has(kInsAvx), kCpuAvx);
    set(c.xop, kCpuXop);
    set(c.fma4, kCpuFma4);
    set(c.has(kInsAvx2), kCpuAvx2);
    set(c.fma3, kCpuFma3);
    set(c.has(kInsBmi1), kCpuBmi1);
    set(c.has(kInsBmi2), kCpuBmi2);
    set(c.l1d_line == 32, kCpuCacheLine32);
    set(c.l1d_line == 64, kCpuCacheLine64);
    set(c.sse2_slow(), kCpuSse2Slow);
    set(c.sse2_fast(), kCpuSse2Fast);
    set(c.slow_shuffle(), kCpuSlowShuffle);
    set(c.is_atom(), kCpuAtom);
    set(c.is_atom(), kCpuAtom2);
    set(c.is_bobcat(), kCpuBobcat);
    set(c.fast_unaligned_sse(), kCpuFastUnalignedSse);
    set(c.fast_avx(), kCpuFastAvx);
    set(c.avx512_usable(), kCpuAvx512);
    set(c.avx512_usable() && (c.avx512 & kAvx512Bw), kCpuAvx512Bw);
    return f;
}

namespace {
struct GlobalCpu {
    TCpuInfo info;
    std::uint64_t features = 0;
    // The order is fixed: the features are worked out from info, which must be filled first.
    GlobalCpu() {
        init_cpu_info(info);
        features = compute_cpu_features(info);
    }
};
const GlobalCpu& global_cpu() {
    static const GlobalCpu g;  // thread-safe one-time initialisation
    return g;
}
}  // namespace

const TCpuInfo& cpu_info() { return global_cpu().info; }
std::uint64_t cpu_features() { return global_cpu().features; }
// Brings the detection forward to a chosen moment. Otherwise the first cpu_info or cpu_features
// call pays for it, including up to 20 clock rounds of about 105 microseconds each.
void cpu_info_init() { (void)global_cpu(); }

}  // namespace orvid::base
