// src/base/fast_runtime_impl.h: the variant functions behind fast_runtime.h.
// Internal to the base layer (the registry in fast_runtime.cpp lists them).
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>

#if defined(__x86_64__)
#define ORVID_FAST_X86 1
#endif

// Marks a routine that reads aligned blocks past the bytes it needs on
// purpose (never outside a page holding a needed byte). Such reads are
// invisible to the program, but AddressSanitizer sees them as overflows and
// ThreadSanitizer as races with a thread writing the neighbouring bytes, so
// neither instruments these routines; the guard-page and neighbour-writer
// tests of fast_runtime_test.cpp check them instead. (GCC and clang inline
// the always_inline helpers into them and leave those uninstrumented too.)
#define ORVID_OVERREADS __attribute__((no_sanitize_address, no_sanitize_thread))

namespace orvid::base::fastrt {

using strlen_fn = std::size_t (*)(const char*);
using wcslen_fn = std::size_t (*)(const char16_t*);
using strstr_fn = const char* (*)(const char*, const char*);
using wcschr_fn = const char16_t* (*)(const char16_t*, char16_t);
using wcscmp_fn = std::int64_t (*)(const char16_t*, const char16_t*);
using wmemcmp_fn = std::int64_t (*)(const char16_t*, const char16_t*, std::size_t);
// Position search on counted texts: returns the 0-based index of the first
// occurrence of sub (length m >= 1) in text (length n >= m) at or after
// `from`, or -1.
using wpos_fn = std::int64_t (*)(const char16_t* sub, std::size_t m, const char16_t* text, std::size_t n,
                                 std::size_t from);
using wstarts_fn = bool (*)(const char16_t*, const char16_t*);
using memcpy_fn = void* (*)(void*, const void*, std::size_t);
using memset_fn = void* (*)(void*, int, std::size_t);
using memcmp_fn = std::int32_t (*)(const void*, const void*, std::size_t);

// -1 until first use, then the byte count.
extern std::atomic<std::int64_t> g_nontemporal_threshold;
std::uint64_t nt_threshold();
// Copies of at least this many bytes and at most the non-temporal threshold
// use "rep movsb" where the processor runs it fast (ERMS): from there on its
// microcode beats a loop of vector moves on some processors and matches it
// on the others.
inline constexpr std::size_t kRepMovsbMin = 8192;
// -1 until first use, then 1 when the processor has ERMS, else 0.
extern std::atomic<int> g_rep_movsb;
bool rep_movsb_fast();

// Portable forms (the base of non-x86 builds).
std::size_t strlen_portable(const char*);
std::size_t wcslen_portable(const char16_t*);
const char* strstr_portable(const char*, const char*);
const char16_t* wcschr_portable(const char16_t*, char16_t);
std::int64_t wcscmp_portable(const char16_t*, const char16_t*);
std::int64_t wmemcmp_base(const char16_t*, const char16_t*, std::size_t);
std::int64_t wcsicmp_portable(const char16_t*, const char16_t*);
std::int64_t wpos_portable(const char16_t*, std::size_t, const char16_t*, std::size_t, std::size_t);
std::int64_t wpos_ci_portable(const char16_t*, std::size_t, const char16_t*, std::size_t, std::size_t);
bool wstarts_ci_portable(const char16_t*, const char16_t*);
void* memcpy_portable(void*, const void*, std::size_t);
void* memmove_portable(void*, const void*, std::size_t);
void* memset_portable(void*, int, std::size_t);
std::int32_t memcmp_portable(const void*, const void*, std::size_t);

#ifdef ORVID_FAST_X86
std::size_t strlen_avx2(const char*);
std::size_t strlen_sse42(const char*);
std::size_t strlen_base(const char*);
std::size_t wcslen_avx2(const char16_t*);
std::size_t wcslen_sse42(const char16_t*);
std::size_t wcslen_base(const char16_t*);
const char* strstr_avx512bw(const char*, const char*);
const char* strstr_avx2(const char*, const char*);
const char* strstr_sse42(const char*, const char*);
const char* strstr_sse2(const char*, const char*);
const char16_t* wcschr_sse42(const char16_t*, char16_t);
const char16_t* wcschr_base(const char16_t*, char16_t);
std::int64_t wcscmp_sse42(const char16_t*, const char16_t*);
std::int64_t wcscmp_base(const char16_t*, const char16_t*);
std::int64_t wcsicmp_sse42(const char16_t*, const char16_t*);
std::int64_t wcsicmp_base(const char16_t*, const char16_t*);
std::int64_t wpos_avx2(const char16_t*, std::size_t, const char16_t*, std::size_t, std::size_t);
std::int64_t wpos_sse42(const char16_t*, std::size_t, const char16_t*, std::size_t, std::size_t);
std::int64_t wpos_sse2(const char16_t*, std::size_t, const char16_t*, std::size_t, std::size_t);
std::int64_t wpos_ci_avx2(const char16_t*, std::size_t, const char16_t*, std::size_t, std::size_t);
std::int64_t wpos_ci_sse42(const char16_t*, std::size_t, const char16_t*, std::size_t, std::size_t);
std::int64_t wpos_ci_sse2(const char16_t*, std::size_t, const char16_t*, std::size_t, std::size_t);
bool wstarts_ci_sse42(const char16_t*, const char16_t*);

void* memcpy_avx512bw(void*, const void*, std::size_t);
void* memcpy_avx512f(void*, const void*, std::size_t);
void* memcpy_avx(void*, const void*, std::size_t);
void* memcpy_sse_unaligned(void*, const void*, std::size_t);
void* memcpy_ssse3(void*, const void*, std::size_t);
void* memcpy_sse2(void*, const void*, std::size_t);
void* memmove_avx512bw(void*, const void*, std::size_t);
void* memmove_avx512f(void*, const void*, std::size_t);
void* memmove_avx(void*, const void*, std::size_t);
void* memmove_sse_unaligned(void*, const void*, std::size_t);
void* memmove_ssse3(void*, const void*, std::size_t);
void* memmove_sse2(void*, const void*, std::size_t);
void* memset_avx512bw(void*, int, std::size_t);
void* memset_avx512f(void*, int, std::size_t);
void* memset_sse2(void*, int, std::size_t);
std::int32_t memcmp_avx512bw(const void*, const void*, std::size_t);
std::int32_t memcmp_avx512f(const void*, const void*, std::size_t);
std::int32_t memcmp_avx2(const void*, const void*, std::size_t);
std::int32_t memcmp_sse2(const void*, const void*, std::size_t);
#endif

}  // namespace orvid::base::fastrt
