// src/crypto/compress.h
#pragma once
#include <cstdint>
#include <span>

#include "base/cpu_info.h"

namespace orvid::crypto {

// One block compress procedure: runs the compression function of its algorithm
// over nBuffers consecutive blocks starting at HashBuffer, updating the chaining
// words at CurrentHash in place. The data are only read (no alignment needed),
// exactly nBuffers * block size bytes. Callers pass nBuffers >= 1; the RIPEMD
// and HAVAL procedures also accept 0 and then do nothing. Reentrant.
using TCompressProc = void (*)(void* CurrentHash, const void* HashBuffer, int32_t nBuffers);

// Chaining words: MD5 and RIPEMD-128 four 32-bit words, SHA-1 and RIPEMD-160
// five, SHA-224/256 and HAVAL eight, the SHA-512 family eight 64-bit words.
// Blocks: 64 bytes, or 128 for the SHA-512 family and HAVAL.
void md5_compress(void* CurrentHash, const void* HashBuffer, int32_t nBuffers);
void sha1_compress(void* CurrentHash, const void* HashBuffer, int32_t nBuffers);
void sha1_compress_ssse3(void* CurrentHash, const void* HashBuffer, int32_t nBuffers);
void sha1_compress_avx(void* CurrentHash, const void* HashBuffer, int32_t nBuffers);
void sha1_compress_avx2(void* CurrentHash, const void* HashBuffer, int32_t nBuffers);
void sha1_compress_shani(void* CurrentHash, const void* HashBuffer, int32_t nBuffers);
void sha256_compress(void* CurrentHash, const void* HashBuffer, int32_t nBuffers);
void sha256_compress_ssse3(void* CurrentHash, const void* HashBuffer, int32_t nBuffers);
void sha256_compress_avx(void* CurrentHash, const void* HashBuffer, int32_t nBuffers);
void sha256_compress_avx2(void* CurrentHash, const void* HashBuffer, int32_t nBuffers);
void sha256_compress_shani(void* CurrentHash, const void* HashBuffer, int32_t nBuffers);
void sha512_compress(void* CurrentHash, const void* HashBuffer, int32_t nBuffers);
void sha512_compress_xop(void* CurrentHash, const void* HashBuffer, int32_t nBuffers);
void sha512_compress_avx(void* CurrentHash, const void* HashBuffer, int32_t nBuffers);
void rmd128_compress(void* CurrentHash, const void* HashBuffer, int32_t nBuffers);
void rmd160_compress(void* CurrentHash, const void* HashBuffer, int32_t nBuffers);
void haval3_compress(void* CurrentHash, const void* HashBuffer, int32_t nBuffers);
void haval4_compress(void* CurrentHash, const void* HashBuffer, int32_t nBuffers);
void haval5_compress(void* CurrentHash, const void* HashBuffer, int32_t nBuffers);

// Selection rules over a processor record (its instruction-set word, its xop
// flag and slow_ssse3), testable with any record:
// - SHA-1, SHA-256: the SHA extensions with SSE4.1 (the record's sha flag):
//   the _shani procedure (the rounds and the message schedule in the
//   processor's SHA instructions); else avx2 and bmi2: the _avx2 procedure
//   (two blocks' message schedules at once, RORX and ANDN in the rounds);
//   else avx: the _avx procedure; else ssse3 and not slow_ssse3: the _ssse3
//   one; else the portable one.
// - SHA-512: xop: the _xop procedure; else avx: the _avx one; else portable.
TCompressProc select_sha1_compress(const base::TCpuInfo& cpu);
TCompressProc select_sha256_compress(const base::TCpuInfo& cpu);
TCompressProc select_sha512_compress(const base::TCpuInfo& cpu);

// The procedure for this processor, resolved once (atomic slot) from the
// process-wide record base::cpu_info() and then returned directly.
// Thread-safe.
TCompressProc current_sha1_compress();
TCompressProc current_sha256_compress();
TCompressProc current_sha512_compress();

// Makes current_sha*_compress() return the given procedures (null leaves
// that algorithm as it is) for the lifetime of the object, so that tests run
// the hash objects on every path this processor has, the portable one
// included. Not for concurrent use with hashing on other threads.
class TScopedCompressOverride {
public:
    TScopedCompressOverride(TCompressProc sha1, TCompressProc sha256, TCompressProc sha512 = nullptr);
    ~TScopedCompressOverride();
    TScopedCompressOverride(const TScopedCompressOverride&) = delete;
    TScopedCompressOverride& operator=(const TScopedCompressOverride&) = delete;

private:
    TCompressProc saved_[3];
};

enum class ECompressAlgo : uint8_t { md5, sha1, sha256, sha512, rmd128, rmd160, haval3, haval4, haval5 };

// Every compiled variant, for direct tests and benchmarks. `runnable` tells
// whether this processor can execute it.
struct TCompressVariant {
    const char* name;
    ECompressAlgo algo;
    TCompressProc proc;
    bool (*runnable)();
    bool portable;
};
std::span<const TCompressVariant> compress_variants();

// Sizes per algorithm: chaining-word bytes and block bytes.
int compress_state_bytes(ECompressAlgo algo);
int compress_block_bytes(ECompressAlgo algo);

}  // namespace orvid::crypto
