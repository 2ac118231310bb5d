// Vector compress variants, their selection by the processor record and the
// table of all variants.
#include <x86intrin.h>

#include <atomic>

#include "crypto/compress.h"
#include "crypto/compress_tables.h"

namespace orvid::crypto {

namespace v_ssse3 {
#define SIMD_FN __attribute__((target("ssse3"), unused))
#include "crypto/compress_simd.inc"
#undef SIMD_FN
}  // namespace v_ssse3

namespace v_avx {
#define SIMD_FN __attribute__((target("avx"), unused))
#include "crypto/compress_simd.inc"
#undef SIMD_FN
}  // namespace v_avx

namespace v_xop {
#define SIMD_FN __attribute__((target("avx,xop"), unused))
#define SIMD_XOP 1
#include "crypto/compress_simd.inc"
#undef SIMD_XOP
#undef SIMD_FN
}  // namespace v_xop

void sha1_compress_ssse3(void* CurrentHash, const void* HashBuffer, int32_t nBuffers) {
    v_ssse3::sha1_blocks(static_cast<uint32_t*>(CurrentHash), static_cast<const uint8_t*>(HashBuffer), nBuffers);
}
void sha1_compress_avx(void* CurrentHash, const void* HashBuffer, int32_t nBuffers) {
    v_avx::sha1_blocks(static_cast<uint32_t*>(CurrentHash), static_cast<const uint8_t*>(HashBuffer), nBuffers);
}
void sha256_compress_ssse3(void* CurrentHash, const void* HashBuffer, int32_t nBuffers) {
    v_ssse3::sha256_blocks(static_cast<uint32_t*>(CurrentHash), static_cast<const uint8_t*>(HashBuffer), nBuffers);
}
void sha256_compress_avx(void* CurrentHash, const void* HashBuffer, int32_t nBuffers) {
    v_avx::sha256_blocks(static_cast<uint32_t*>(CurrentHash), static_cast<const uint8_t*>(HashBuffer), nBuffers);
}
void sha512_compress_avx(void* CurrentHash, const void* HashBuffer, int32_t nBuffers) {
    v_avx::sha512_blocks(static_cast<uint64_t*>(CurrentHash), static_cast<const uint8_t*>(HashBuffer), nBuffers);
}
void sha512_compress_xop(void* CurrentHash, const void* HashBuffer, int32_t nBuffers) {
    v_xop::sha512_blocks(static_cast<uint64_t*>(CurrentHash), static_cast<const uint8_t*>(HashBuffer), nBuffers);
}

TCompressProc select_sha1_compress(const base::TCpuInfo& cpu) {
    if (cpu.has(base::kInsAvx)) return sha1_compress_avx;
    if (cpu.has(base::kInsSsse3) && !cpu.slow_ssse3()) return sha1_compress_ssse3;
    return sha1_compress;
}

TCompressProc select_sha256_compress(const base::TCpuInfo& cpu) {
    if (cpu.has(base::kInsAvx)) return sha256_compress_avx;
    if (cpu.has(base::kInsSsse3) && !cpu.slow_ssse3()) return sha256_compress_ssse3;
    return sha256_compress;
}

TCompressProc select_sha512_compress(const base::TCpuInfo& cpu) {
    if (cpu.xop != 0) return sha512_compress_xop;
    if (cpu.has(base::kInsAvx)) return sha512_compress_avx;
    return sha512_compress;
}

namespace {

// One slot per algorithm, filled by its first caller. The processor record
// never changes after start-up, so a race only stores the same value twice.
std::atomic<TCompressProc> g_sha1_slot{nullptr};
std::atomic<TCompressProc> g_sha256_slot{nullptr};
std::atomic<TCompressProc> g_sha512_slot{nullptr};

TCompressProc resolve(std::atomic<TCompressProc>& slot, TCompressProc (*select)(const base::TCpuInfo&)) {
    TCompressProc p = slot.load(std::memory_order_acquire);
    if (!p) {
        p = select(base::cpu_info());
        slot.store(p, std::memory_order_release);
    }
    return p;
}

bool always() { return true; }
bool has_ssse3() { return base::cpu_info().has(base::kInsSsse3); }
bool has_avx() { return base::cpu_info().has(base::kInsAvx); }
bool has_xop() { return base::cpu_info().xop != 0 && has_avx(); }

constexpr TCompressVariant kVariants[] = {
    {"md5_compress", ECompressAlgo::md5, md5_compress, always, true},
    {"sha1_compress", ECompressAlgo::sha1, sha1_compress, always, true},
    {"sha1_compress_ssse3", ECompressAlgo::sha1, sha1_compress_ssse3, has_ssse3, false},
    {"sha1_compress_avx", ECompressAlgo::sha1, sha1_compress_avx, has_avx, false},
    {"sha256_compress", ECompressAlgo::sha256, sha256_compress, always, true},
    {"sha256_compress_ssse3", ECompressAlgo::sha256, sha256_compress_ssse3, has_ssse3, false},
    {"sha256_compress_avx", ECompressAlgo::sha256, sha256_compress_avx, has_avx, false},
    {"sha512_compress", ECompressAlgo::sha512, sha512_compress, always, true},
    {"sha512_compress_xop", ECompressAlgo::sha512, sha512_compress_xop, has_xop, false},
    {"sha512_compress_avx", ECompressAlgo::sha512, sha512_compress_avx, has_avx, false},
    {"rmd128_compress", ECompressAlgo::rmd128, rmd128_compress, always, true},
    {"rmd160_compress", ECompressAlgo::rmd160, rmd160_compress, always, true},
    {"haval3_compress", ECompressAlgo::haval3, haval3_compress, always, true},
    {"haval4_compress", ECompressAlgo::haval4, haval4_compress, always, true},
    {"haval5_compress", ECompressAlgo::haval5, haval5_compress, always, true},
};

}  // namespace

TCompressProc current_sha1_compress() { return resolve(g_sha1_slot, select_sha1_compress); }
TCompressProc current_sha256_compress() { return resolve(g_sha256_slot, select_sha256_compress); }
TCompressProc current_sha512_compress() { return resolve(g_sha512_slot, select_sha512_compress); }

std::span<const TCompressVariant> compress_variants() { return kVariants; }

int compress_state_bytes(ECompressAlgo algo) {
    switch (algo) {
        case ECompressAlgo::md5:
        case ECompressAlgo::rmd128: return 16;
        case ECompressAlgo::sha1:
        case ECompressAlgo::rmd160: return 20;
        case ECompressAlgo::sha256:
        case ECompressAlgo::haval3:
        case ECompressAlgo::haval4:
        case ECompressAlgo::haval5: return 32;
        case ECompressAlgo::sha512: return 64;
    }
    return 0;
}

int compress_block_bytes(ECompressAlgo algo) {
    switch (algo) {
        case ECompressAlgo::sha512:
        case ECompressAlgo::haval3:
        case ECompressAlgo::haval4:
        case ECompressAlgo::haval5: return 128;
        default: return 64;
    }
}

}  // namespace orvid::crypto
