// x86 variants of the block primitives (copy, move, fill, compare). Each is
// compiled for its own instruction set; the resolver in fast_runtime.cpp runs
// it only on a processor that has that set.
//
// Every form reads and writes only bytes of its blocks, except the SSE2 and
// SSSE3 copies, which read the source in aligned 16-byte blocks (never
// outside a page holding a needed byte); those are not instrumented by the
// sanitizers (ORVID_OVERREADS), the guard-page tests check them.
#include "base/fast_runtime_impl.h"

#ifdef ORVID_FAST_X86
#include <immintrin.h>

#include <array>
#include <cstring>
#include <utility>

// Forced inlining compiles a helper that has no target of its own with the instruction set of the
// function it lands in.
#define ORVID_INLINE inline __attribute__((always_inline))
// The target is set per function, not for the whole file, so the SSE2 forms beside it still run on
// any x86-64 processor.
#define ORVID_SSSE3 __attribute__((target("ssse3")))
#define ORVID_AVX __attribute__((target("avx")))
#define ORVID_AVX2 __attribute__((target("avx2")))
#define ORVID_AVX512F __attribute__((target("avx512f,avx2")))
// bmi2 is listed for the _bzhi_u64 in low_mask.
#define ORVID_AVX512BW __attribute__((target("avx512f,avx512bw,avx2,bmi2")))

namespace orvid::base::fastrt {
namespace {

using u8 = unsigned char;
// Addresses are handled as unsigned integers so that they can be masked, and so that a difference
// wraps instead of being undefined, which forward_ok uses.
inline std::uintptr_t addr(const void* p) { return reinterpret_cast<std::uintptr_t>(p); }

// Unaligned scalar accesses (plain loads and stores, no library calls).
typedef std::uint16_t u16u __attribute__((aligned(1), may_alias));
// aligned(1) allows any address and may_alias any object type; without them the compiler could
// assume an aligned, unaliased integer and reorder or vectorise accordingly.
typedef std::uint32_t u32u __attribute__((aligned(1), may_alias));
typedef std::uint64_t u64u __attribute__((aligned(1), may_alias));
// (Typedef attributes do not survive template arguments, hence one pair of
// functions per width.)
ORVID_INLINE std::uint16_t get16(const void* p) { return *static_cast<const u16u*>(p); }
ORVID_INLINE std::uint32_t get32(const void* p) { return *static_cast<const u32u*>(p); }
ORVID_INLINE std::uint64_t get64(const void* p) { return *static_cast<const u64u*>(p); }
// Takes 32 bits so that small_fill can pass its repeated-byte pattern; the upper half is dropped.
ORVID_INLINE void set16(void* p, std::uint32_t v) { *static_cast<u16u*>(p) = static_cast<std::uint16_t>(v); }
ORVID_INLINE void set32(void* p, std::uint32_t v) { *static_cast<u32u*>(p) = v; }
ORVID_INLINE void set64(void* p, std::uint64_t v) { *static_cast<u64u*>(p) = v; }

// One chunk loaded whole before it is stored (safe for overlap).
template <std::size_t N>
ORVID_INLINE void mv(u8* d, const u8* s) {
    if constexpr (N == 2) {
        set16(d, get16(s));
    } else if constexpr (N == 4) {
        set32(d, get32(s));
    } else if constexpr (N == 8) {
        set64(d, get64(s));
    } else if constexpr (N == 16) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d), _mm_loadu_si128(reinterpret_cast<const __m128i*>(s)));
    } else {
        static_assert(N == 32);
        // Both halves are loaded before either is stored. With a destination 8 bytes above the
        // source, storing the low half first would overwrite the start of the high half.
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 16));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d), a);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 16), b);
    }
}
ORVID_INLINE void mv16(u8* d, const u8* s) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d), _mm_loadu_si128(reinterpret_cast<const __m128i*>(s)));
}

// Below 64 bytes, ascending: 32 (two 16-byte moves), 16, 8, 4, 2, 1.
ORVID_INLINE void small_copy(u8* d, const u8* s, std::size_t n) {
    // After this step and the next, n is below 16 and its bits name the remaining moves: 45 bytes
    // go as 32, 8, 4 and 1. Going upwards also suits an overlapping destination below the source,
    // since a store then lands on source bytes already read; memmove relies on that.
    if (n >= 32) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 16));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d), a);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 16), b);
        d += 32, s += 32, n -= 32;
    }
    if (n >= 16) mv16(d, s), d += 16, s += 16, n -= 16;
    if (n & 8) mv<8>(d, s), d += 8, s += 8;
    if (n & 4) mv<4>(d, s), d += 4, s += 4;
    if (n & 2) mv<2>(d, s), d += 2, s += 2;
    if (n & 1) *d = *s;
}
// The SSE2 form of the small copy with 64-bit moves.
ORVID_INLINE void small_copy64(u8* d, const u8* s, std::size_t n) {
    if (n >= 32) {
        const std::uint64_t a = get64(s), b = get64(s + 8), c = get64(s + 16), e = get64(s + 24);
        set64(d, a), set64(d + 8, b), set64(d + 16, c), set64(d + 24, e);
        d += 32, s += 32, n -= 32;
    }
    if (n >= 16) {
        const std::uint64_t a = get64(s), b = get64(s + 8);
        set64(d, a), set64(d + 8, b);
        d += 16, s += 16, n -= 16;
    }
    if (n & 8) mv<8>(d, s), d += 8, s += 8;
    if (n & 4) mv<4>(d, s), d += 4, s += 4;
    if (n & 2) mv<2>(d, s), d += 2, s += 2;
    if (n & 1) *d = *s;
}
// Below 64 bytes, descending from the top: 32, 16, 8, 4, 2, 1.
ORVID_INLINE void small_move_down(u8* d, const u8* s, std::size_t n) {
    // p counts the bytes still to move. Working from the top keeps an overlapping destination
    // above the source correct. For n = 45 the steps move bytes 13 to 44, 5 to 12, 1 to 4, and
    // byte 0.
    std::size_t p = n;
    if (n & 32) p -= 32, mv<32>(d + p, s + p);
    if (n & 16) p -= 16, mv<16>(d + p, s + p);
    if (n & 8) p -= 8, mv<8>(d + p, s + p);
    if (n & 4) p -= 4, mv<4>(d + p, s + p);
    if (n & 2) p -= 2, mv<2>(d + p, s + p);
    if (n & 1) d[0] = s[0];
}
// Ascending 1, 2, 4, 8, 16 bytes by the bits of h (aligns the destination).
ORVID_INLINE void head_up(u8*& d, const u8*& s, std::size_t h) {
    // Taking the smallest step first keeps the stores naturally aligned. If d ends in 3, h is 13:
    // one byte reaches 4, four reach 8 and eight reach 16. d and s are references, so the caller
    // goes on from the boundary.
    if (h & 1) *d++ = *s++;
    if (h & 2) mv<2>(d, s), d += 2, s += 2;
    if (h & 4) mv<4>(d, s), d += 4, s += 4;
    if (h & 8) mv<8>(d, s), d += 8, s += 8;
    if (h & 16) mv16(d, s), d += 16, s += 16;
}
// Descending 1, 2, 4, 8, 16 bytes below p by the bits of t (top first).
ORVID_INLINE void top_down(u8* d, const u8* s, std::size_t& p, std::size_t t) {
    // Mirror of head_up. If the block's end has the offset 13, the steps of 1, 4 and 8 bytes bring
    // it down to 0. p is left as the count of bytes below that boundary.
    if (t & 1) p -= 1, d[p] = s[p];
    if (t & 2) p -= 2, mv<2>(d + p, s + p);
    if (t & 4) p -= 4, mv<4>(d + p, s + p);
    if (t & 8) p -= 8, mv<8>(d + p, s + p);
    if (t & 16) p -= 16, mv<16>(d + p, s + p);
}
// Moves what a 32-byte loop leaves over: only the low five bits of n are looked at.
ORVID_INLINE void tail_up(u8* d, const u8* s, std::size_t n) {
    if (n & 16) mv16(d, s), d += 16, s += 16;
    if (n & 8) mv<8>(d, s), d += 8, s += 8;
    if (n & 4) mv<4>(d, s), d += 4, s += 4;
    if (n & 2) mv<2>(d, s), d += 2, s += 2;
    if (n & 1) *d = *s;
}

// ---- SSE2 / SSSE3 block loops: the source read in aligned 16-byte blocks,
// each destination block combined from two of them. qa is the aligned block
// holding the first (forward) or one past the last (backward) source byte,
// M the source's offset in it.
using block_fn = void (*)(u8* d, const u8* qa, std::size_t blocks);

// NT picks a streaming store, which bypasses the cache. Both forms fault unless d is 16-byte
// aligned, so callers align the destination first, and they must end a streaming run with
// _mm_sfence.
template <bool NT>
ORVID_INLINE void put(u8* d, __m128i v) {
    if (NT) _mm_stream_si128(reinterpret_cast<__m128i*>(d), v);
    else _mm_store_si128(reinterpret_cast<__m128i*>(d), v);
}
// An aligned 16-byte block lies within one page, so the load cannot fault as long as one of its
// bytes is needed.
ORVID_INLINE __m128i ld(const u8* p) { return _mm_load_si128(reinterpret_cast<const __m128i*>(p)); }

// Builds the 16 bytes that start M bytes into lo. With M = 5, lo's bytes 5 to 15 move to the
// bottom and hi's bytes 0 to 4 fill the top five places. M is a template argument because the byte
// shifts take constants only.
template <int M>
ORVID_INLINE __m128i combine_sse2(__m128i lo, __m128i hi) {
    return _mm_or_si128(_mm_srli_si128(lo, M), _mm_slli_si128(hi, 16 - M));
}

// With M above 0 the loop reads blocks + 1 source blocks, and the last still holds M needed bytes.
// With M = 0 that extra block would hold none and might lie on an unmapped page, hence the
// separate branch.
template <int M, bool NT>
ORVID_OVERREADS void fwd_sse2(u8* d, const u8* qa, std::size_t blocks) {
    if constexpr (M == 0) {
        for (std::size_t i = 0; i < blocks; ++i) put<NT>(d + 16 * i, ld(qa + 16 * i));
    } else {
        __m128i lo = ld(qa);
        for (std::size_t i = 0; i < blocks; ++i) {
            const __m128i hi = ld(qa + 16 * (i + 1));
            put<NT>(d + 16 * i, combine_sse2<M>(lo, hi));
            lo = hi;
        }
    }
}
// Both pointers mark ends: d_end is the aligned address just past the destination, and the first M
// bytes at qa are the last source bytes. With M = 0 the block at qa holds no source byte, so
// reading starts 16 below it.
template <int M, bool NT>
ORVID_OVERREADS void bwd_sse2(u8* d_end, const u8* qa, std::size_t blocks) {
    if constexpr (M == 0) {
        for (std::size_t i = 1; i <= blocks; ++i) put<NT>(d_end - 16 * i, ld(qa - 16 * i));
    } else {
        __m128i hi = ld(qa);
        for (std::size_t i = 1; i <= blocks; ++i) {
            const __m128i lo = ld(qa - 16 * i);
            put<NT>(d_end - 16 * i, combine_sse2<M>(lo, hi));
            hi = lo;
        }
    }
}
// _mm_alignr_epi8 does the work of combine_sse2 in one instruction: it joins two blocks and takes
// 16 bytes from offset M.
template <int M, bool NT>
ORVID_SSSE3 ORVID_OVERREADS void fwd_ssse3(u8* d, const u8* qa, std::size_t blocks) {
    if constexpr (M == 0) {
        for (std::size_t i = 0; i < blocks; ++i) put<NT>(d + 16 * i, ld(qa + 16 * i));
    } else {
        __m128i lo = ld(qa);
        std::size_t i = 0;
        // Two blocks per round, with h2 carried over as the next lo, so each source block is
        // loaded once.
        for (; i + 2 <= blocks; i += 2) {
            const __m128i h1 = ld(qa + 16 * (i + 1)), h2 = ld(qa + 16 * (i + 2));
            put<NT>(d + 16 * i, _mm_alignr_epi8(h1, lo, M));
            put<NT>(d + 16 * (i + 1), _mm_alignr_epi8(h2, h1, M));
            lo = h2;
        }
        // An odd count leaves one block, which needs just one more source block.
        if (i < blocks) put<NT>(d + 16 * i, _mm_alignr_epi8(ld(qa + 16 * (i + 1)), lo, M));
    }
}
template <int M, bool NT>
ORVID_SSSE3 ORVID_OVERREADS void bwd_ssse3(u8* d_end, const u8* qa, std::size_t blocks) {
    if constexpr (M == 0) {
        for (std::size_t i = 1; i <= blocks; ++i) put<NT>(d_end - 16 * i, ld(qa - 16 * i));
    } else {
        __m128i hi = ld(qa);
        for (std::size_t i = 1; i <= blocks; ++i) {
            const __m128i lo = ld(qa - 16 * i);
            put<NT>(d_end - 16 * i, _mm_alignr_epi8(hi, lo, M));
            hi = lo;
        }
    }
}

// The index pack runs over 0 to 15, so entry M is the loop compiled for source offset M. A
// run-time offset thus selects code whose shift counts are constants.
template <bool NT, std::size_t... I>
constexpr std::array<block_fn, 16> fwd_sse2_table(std::index_sequence<I...>) {
    return {&fwd_sse2<static_cast<int>(I), NT>...};
}
template <bool NT, std::size_t... I>
constexpr std::array<block_fn, 16> bwd_sse2_table(std::index_sequence<I...>) {
    return {&bwd_sse2<static_cast<int>(I), NT>...};
}
template <bool NT, std::size_t... I>
constexpr std::array<block_fn, 16> fwd_ssse3_table(std::index_sequence<I...>) {
    return {&fwd_ssse3<static_cast<int>(I), NT>...};
}
template <bool NT, std::size_t... I>
constexpr std::array<block_fn, 16> bwd_ssse3_table(std::index_sequence<I...>) {
    return {&bwd_ssse3<static_cast<int>(I), NT>...};
}
constexpr auto kSeq = std::make_index_sequence<16>{};
// [non-temporal][source offset]; the SSSE3 forms use the SSE2 non-temporal set.
const std::array<block_fn, 16> k_fwd_sse2[2] = {fwd_sse2_table<false>(kSeq), fwd_sse2_table<true>(kSeq)};
const std::array<block_fn, 16> k_bwd_sse2[2] = {bwd_sse2_table<false>(kSeq), bwd_sse2_table<true>(kSeq)};
const std::array<block_fn, 16> k_fwd_ssse3[2] = {fwd_ssse3_table<false>(kSeq), fwd_sse2_table<true>(kSeq)};
const std::array<block_fn, 16> k_bwd_ssse3[2] = {bwd_ssse3_table<false>(kSeq), bwd_sse2_table<true>(kSeq)};

// Copy of n >= 64 bytes with an aligned-block loop family.
ORVID_INLINE void combined_copy(u8* d, const u8* s, std::size_t n, const std::array<block_fn, 16>* table) {
    // Bytes up to the next 16-byte boundary of d: an address ending in 3 gives 13, an aligned one
    // 0.
    const std::size_t h = (0 - addr(d)) & 15;
    head_up(d, s, h);
    n -= h;
    // For n = 100 and h = 13, 87 bytes remain: bulk is 64 and rest 23. As 23 holds another 16,
    // blocks becomes 5 and the last 7 bytes go as 4, 2 and 1.
    const std::size_t bulk = n & ~std::size_t{31};
    std::size_t rest = n - bulk;
    std::size_t blocks = bulk / 16;
    if (rest >= 16) ++blocks, rest -= 16;
    // A threshold of 0 makes this true for every copy that gets here, since bulk is at least 32.
    const bool nt = bulk > nt_threshold();
    // The head aligned d, not s. s - m is the aligned block holding the first source byte, and m
    // selects the loop built for that offset.
    const unsigned m = static_cast<unsigned>(addr(s) & 15);
    table[nt][m](d, s - m, blocks);
    // Streaming stores are weakly ordered. The fence makes them visible before any later store,
    // such as a flag telling another thread that the data is ready.
    if (nt) _mm_sfence();
    d += 16 * blocks, s += 16 * blocks;
    if (rest & 8) mv<8>(d, s), d += 8, s += 8;
    if (rest & 4) mv<4>(d, s), d += 4, s += 4;
    if (rest & 2) mv<2>(d, s), d += 2, s += 2;
    if (rest & 1) *d = *s;
}
// Descending move of n >= 64 bytes (dest above src, overlapping).
ORVID_INLINE void combined_move_down(u8* d, const u8* s, std::size_t n, const std::array<block_fn, 16>* table) {
    // With n = 100 and a destination end 5 bytes past a boundary, the top 5 bytes go first, 5
    // blocks take 80 of the remaining 95, and small_move_down finishes the lowest 15.
    std::size_t p = n;
    top_down(d, s, p, addr(d + n) & 15);
    const std::size_t blocks = p / 16;
    const bool nt = blocks * 16 > nt_threshold();
    const unsigned m = static_cast<unsigned>(addr(s + p) & 15);
    // The backward loops take the ends of both blocks. Here m is the offset of the source's end,
    // not of its start.
    table[nt][m](d + p, s + p - m, blocks);
    if (nt) _mm_sfence();
    p -= 16 * blocks;
    small_move_down(d, s, p);
}

// Asks for a misaligned source whose distance from d is 3585 to 4095 modulo 4096 and at least
// bulk. The last condition matters because memmove also gets here with d a little below an
// overlapping s, where descending would overwrite source bytes not yet read. At a distance of
// 3841, a bulk of 2048 qualifies and one of 4096 does not.
bool descend_for_aliasing(const u8* d, const u8* s, std::size_t bulk, std::uintptr_t align) {
    // A source 4 KiB-aliased just above the destination slows an ascending
    // loop down; descending avoids it when the blocks cannot interfere.
    return (addr(s) & (align - 1)) != 0 && ((addr(s) - addr(d)) & 4095) > 3584 &&
           static_cast<std::size_t>(addr(s) - addr(d)) >= bulk;
}

}  // namespace

// ---- copy ----

ORVID_OVERREADS void* memcpy_sse2(void* dv, const void* sv, std::size_t n) {
    auto* d = static_cast<u8*>(dv);
    auto* s = static_cast<const u8*>(sv);
    if (n < 64) small_copy64(d, s, n);
    else combined_copy(d, s, n, k_fwd_sse2);
    return dv;
}

ORVID_SSSE3 ORVID_OVERREADS void* memcpy_ssse3(void* dv, const void* sv, std::size_t n) {
    auto* d = static_cast<u8*>(dv);
    auto* s = static_cast<const u8*>(sv);
    if (n < 64) small_copy(d, s, n);
    else combined_copy(d, s, n, k_fwd_ssse3);
    return dv;
}

void* memcpy_sse_unaligned(void* dv, const void* sv, std::size_t n) {
    auto* d = static_cast<u8*>(dv);
    auto* s = static_cast<const u8*>(sv);
    if (n < 64) {
        small_copy(d, s, n);
        return dv;
    }
    const std::size_t h = (0 - addr(d)) & 15;
    head_up(d, s, h);
    n -= h;
    const std::size_t bulk = n & ~std::size_t{31};
    // Three loops for the same bulk: streaming when it exceeds the threshold, descending against
    // aliasing, else ascending. All need the 16-byte alignment that head_up gave d.
    if (bulk > nt_threshold()) {
        for (std::size_t i = 0; i < bulk; i += 32) {
            const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
            const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i + 16));
            _mm_stream_si128(reinterpret_cast<__m128i*>(d + i), a);
            _mm_stream_si128(reinterpret_cast<__m128i*>(d + i + 16), b);
        }
        _mm_sfence();
    } else if (descend_for_aliasing(d, s, bulk, 16)) {
        for (std::size_t i = bulk; i > 0; i -= 32) {
            const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i - 32));
            const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i - 16));
            _mm_store_si128(reinterpret_cast<__m128i*>(d + i - 32), a);
            _mm_store_si128(reinterpret_cast<__m128i*>(d + i - 16), b);
        }
    } else {
        for (std::size_t i = 0; i < bulk; i += 32) {
            const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
            const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i + 16));
            _mm_store_si128(reinterpret_cast<__m128i*>(d + i), a);
            _mm_store_si128(reinterpret_cast<__m128i*>(d + i + 16), b);
        }
    }
    tail_up(d + bulk, s + bulk, n - bulk);
    return dv;
}

namespace {
// An ascending byte copy by the processor's string instruction (exactly the
// bytes of both blocks; correct for a destination below an overlapping
// source as well).
ORVID_INLINE void rep_movsb(void* d, const void* s, std::size_t n) {
    // The instruction advances RDI and RSI and counts RCX down to 0, so the three are read-write
    // operands. The memory clobber tells the compiler that the bytes behind the pointers change.
    // The ABI keeps the direction flag clear, which makes the copy ascend.
    asm volatile("rep movsb" : "+D"(d), "+S"(s), "+c"(n) : : "memory");
}
// Applies from 8192 bytes up to the threshold, both included. With a threshold below 8192, 0
// included, the range is empty and the vector loops do the work.
ORVID_INLINE bool mid_size_string_copy(std::size_t n) {
    return n >= kRepMovsbMin && n <= nt_threshold() && rep_movsb_fast();
}
}  // namespace

ORVID_AVX void* memcpy_avx(void* dv, const void* sv, std::size_t n) {
    auto* d = static_cast<u8*>(dv);
    auto* s = static_cast<const u8*>(sv);
    if (n < 64) {
        small_copy(d, s, n);
        return dv;
    }
    // Tested before the head is aligned, because the string instruction copies the whole block,
    // head and tail included.
    if (mid_size_string_copy(n)) {
        rep_movsb(d, s, n);
        return dv;
    }
    // 32-byte stores need a 32-byte boundary, so the head can be up to 31 bytes, which leaves at
    // least 33 of the 64 or more.
    const std::size_t h = (0 - addr(d)) & 31;
    head_up(d, s, h);
    n -= h;
    const std::size_t bulk = n & ~std::size_t{31};
    if (bulk > nt_threshold()) {
        for (std::size_t i = 0; i < bulk; i += 32)
            _mm256_stream_si256(reinterpret_cast<__m256i*>(d + i),
                                _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i)));
        _mm_sfence();
    } else if (descend_for_aliasing(d, s, bulk, 32)) {
        for (std::size_t i = bulk; i > 0; i -= 32)
            _mm256_store_si256(reinterpret_cast<__m256i*>(d + i - 32),
                               _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i - 32)));
    } else {
        std::size_t i = 0;
        for (; i + 128 <= bulk; i += 128) {
            const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i));
            const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i + 32));
            const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i + 64));
            const __m256i e = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i + 96));
            _mm256_store_si256(reinterpret_cast<__m256i*>(d + i), a);
            _mm256_store_si256(reinterpret_cast<__m256i*>(d + i + 32), b);
            _mm256_store_si256(reinterpret_cast<__m256i*>(d + i + 64), c);
            _mm256_store_si256(reinterpret_cast<__m256i*>(d + i + 96), e);
        }
        for (; i < bulk; i += 32)
            _mm256_store_si256(reinterpret_cast<__m256i*>(d + i),
                               _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i)));
    }
    // Clears the upper register halves, so that legacy SSE code running afterwards pays no
    // transition penalty.
    _mm256_zeroupper();
    tail_up(d + bulk, s + bulk, n - bulk);
    return dv;
}

namespace {
// Above 128 bytes: the first and last 64 bytes saved, the 64-byte blocks
// between copied to aligned destinations, then the saved pair stored.
template <bool Down>
ORVID_AVX512F ORVID_INLINE void big_copy512(u8* d, const u8* s, std::size_t n) {
    // Both ends are read before anything is written, as the loop may overwrite them when the
    // blocks overlap.
    const __m512i first = _mm512_loadu_si512(s);
    const __m512i last = _mm512_loadu_si512(s + n - 64);
    // Example: d = 0x1010 and n = 200 give end = 0x10C0, bulk = 128 and start = 0x1040. The 48
    // bytes below start and the 24 from end on are left to the saved vectors.
    u8* end = reinterpret_cast<u8*>(addr(d + n) & ~std::uintptr_t{63});
    const std::size_t bulk = static_cast<std::size_t>(end - d) & ~std::size_t{63};
    u8* start = end - bulk;
    // The fixed distance from destination to source lets one aligned pointer drive both sides.
    const std::ptrdiff_t delta = s - d;
    if (bulk > nt_threshold()) {
        // Down is for a destination above an overlapping source: from the top, a store hits source
        // bytes that have already been loaded.
        if (Down) {
            for (u8* p = end; p > start; p -= 64) _mm512_stream_si512(reinterpret_cast<__m512i*>(p - 64), _mm512_loadu_si512(p - 64 + delta));
        } else {
            for (u8* p = start; p < end; p += 64) _mm512_stream_si512(reinterpret_cast<__m512i*>(p), _mm512_loadu_si512(p + delta));
        }
        _mm_sfence();
    } else if (Down) {
        for (u8* p = end; p > start; p -= 64) _mm512_store_si512(p - 64, _mm512_loadu_si512(p - 64 + delta));
    } else {
        u8* p = start;
        for (; p + 256 <= end; p += 256) {
            const __m512i a = _mm512_loadu_si512(p + delta), b = _mm512_loadu_si512(p + 64 + delta),
                          c = _mm512_loadu_si512(p + 128 + delta), e = _mm512_loadu_si512(p + 192 + delta);
            _mm512_store_si512(p, a);
            _mm512_store_si512(p + 64, b);
            _mm512_store_si512(p + 128, c);
            _mm512_store_si512(p + 192, e);
        }
        for (; p < end; p += 64) _mm512_store_si512(p, _mm512_loadu_si512(p + delta));
    }
    // These stores must come last. Made before the loop, they could overwrite source bytes that
    // the loop still has to read.
    _mm512_storeu_si512(d, first);
    _mm512_storeu_si512(d + n - 64, last);
}
// Takes 64 to 128 bytes as two vectors that may overlap: for n = 100 they cover bytes 0 to 63 and
// 36 to 99. As both are loaded before the first store, any overlap of source and destination comes
// out right.
ORVID_AVX512F ORVID_INLINE void pair_copy512(u8* d, const u8* s, std::size_t n) {
    const __m512i a = _mm512_loadu_si512(s);
    const __m512i b = _mm512_loadu_si512(s + n - 64);
    _mm512_storeu_si512(d, a);
    _mm512_storeu_si512(d + n - 64, b);
}
// Sets the low n bits: 5 gives 0x1F, 0 gives no bit. 64 and above is handled apart, because
// _bzhi_u64 looks only at the low 8 bits of its index.
ORVID_AVX512BW ORVID_INLINE __mmask64 low_mask(std::size_t n) {
    return n >= 64 ? ~__mmask64{0} : static_cast<__mmask64>(_bzhi_u64(~0ull, static_cast<unsigned>(n)));
}
}  // namespace


ORVID_AVX512BW void* memcpy_avx512bw(void* dv, const void* sv, std::size_t n) {
    auto* d = static_cast<u8*>(dv);
    auto* s = static_cast<const u8*>(sv);
    if (n <= 64) {
        // Bytes whose mask bit is 0 are neither read nor written and cannot fault, so a block
        // ending at a page border is fine. One load before one store also makes this branch
        // correct for any overlap.
        const __mmask64 k = low_mask(n);
        _mm512_mask_storeu_epi8(d, k, _mm512_maskz_loadu_epi8(k, s));
    } else if (n <= 128) {
        pair_copy512(d, s, n);
    } else if (mid_size_string_copy(n)) {
        rep_movsb(d, s, n);
    } else {
        big_copy512<false>(d, s, n);
    }
    return dv;
}

ORVID_AVX512F void* memcpy_avx512f(void* dv, const void* sv, std::size_t n) {
    auto* d = static_cast<u8*>(dv);
    auto* s = static_cast<const u8*>(sv);
    // Byte masks need AVX-512 BW, so short blocks take the stepwise copy here.
    if (n < 64) small_copy(d, s, n);
    else if (n <= 128) pair_copy512(d, s, n);
    else if (mid_size_string_copy(n)) rep_movsb(d, s, n);
    else big_copy512<false>(d, s, n);
    return dv;
}

// ---- move: the copy of the same level unless dest lies inside the source
// block above src, then a descending copy ----

namespace {
// One unsigned comparison covers both cases. With s = 1000 and n = 100, d = 1040 gives 40 and
// false, so the move must descend; d = 960 wraps to a huge value and gives true. With d equal to
// s, any n above 0 gives false, and the descending move rewrites the same bytes.
ORVID_INLINE bool forward_ok(const void* d, const void* s, std::size_t n) {
    return static_cast<std::size_t>(addr(d) - addr(s)) >= n;
}
}  // namespace

ORVID_OVERREADS void* memmove_sse2(void* dv, const void* sv, std::size_t n) {
    if (forward_ok(dv, sv, n)) return memcpy_sse2(dv, sv, n);
    auto* d = static_cast<u8*>(dv);
    auto* s = static_cast<const u8*>(sv);
    if (n < 64) small_move_down(d, s, n);
    else combined_move_down(d, s, n, k_bwd_sse2);
    return dv;
}

ORVID_SSSE3 ORVID_OVERREADS void* memmove_ssse3(void* dv, const void* sv, std::size_t n) {
    if (forward_ok(dv, sv, n)) return memcpy_ssse3(dv, sv, n);
    auto* d = static_cast<u8*>(dv);
    auto* s = static_cast<const u8*>(sv);
    if (n < 64) small_move_down(d, s, n);
    else combined_move_down(d, s, n, k_bwd_ssse3);
    return dv;
}

void* memmove_sse_unaligned(void* dv, const void* sv, std::size_t n) {
    if (forward_ok(dv, sv, n)) return memcpy_sse_unaligned(dv, sv, n);
    auto* d = static_cast<u8*>(dv);
    auto* s = static_cast<const u8*>(sv);
    if (n < 64) {
        small_move_down(d, s, n);
        return dv;
    }
    std::size_t p = n;
    // Aligns the end of the destination, not its start, because the loop below works down from
    // there.
    top_down(d, s, p, addr(d + n) & 15);
    const std::size_t bulk = p & ~std::size_t{31};
    const bool nt = bulk > nt_threshold();
    for (std::size_t i = 0; i < bulk; i += 32) {
        p -= 32;
        // With the destination above the source, the stores of a round touch only source bytes
        // read in this round or earlier ones.
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + p));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + p + 16));
        if (nt) {
            _mm_stream_si128(reinterpret_cast<__m128i*>(d + p + 16), b);
            _mm_stream_si128(reinterpret_cast<__m128i*>(d + p), a);
        } else {
            _mm_store_si128(reinterpret_cast<__m128i*>(d + p + 16), b);
            _mm_store_si128(reinterpret_cast<__m128i*>(d + p), a);
        }
    }
    if (nt) _mm_sfence();
    small_move_down(d, s, p);
    return dv;
}

ORVID_AVX void* memmove_avx(void* dv, const void* sv, std::size_t n) {
    if (forward_ok(dv, sv, n)) return memcpy_avx(dv, sv, n);
    auto* d = static_cast<u8*>(dv);
    auto* s = static_cast<const u8*>(sv);
    if (n < 64) {
        small_move_down(d, s, n);
        return dv;
    }
    std::size_t p = n;
    // As in the SSE form, but the loop's stores need a destination end on a 32-byte boundary.
    top_down(d, s, p, addr(d + n) & 31);
    const std::size_t bulk = p & ~std::size_t{31};
    const bool nt = bulk > nt_threshold();
    for (std::size_t i = 0; i < bulk; i += 32) {
        p -= 32;
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + p));
        if (nt) _mm256_stream_si256(reinterpret_cast<__m256i*>(d + p), v);
        else _mm256_store_si256(reinterpret_cast<__m256i*>(d + p), v);
    }
    if (nt) _mm_sfence();
    _mm256_zeroupper();
    small_move_down(d, s, p);
    return dv;
}

ORVID_AVX512BW void* memmove_avx512bw(void* dv, const void* sv, std::size_t n) {
    // Up to 128 bytes the copy loads everything before it stores, so it serves both directions.
    // Beyond that, an overlapping destination above the source needs the descending loop.
    if (forward_ok(dv, sv, n) || n <= 128) return memcpy_avx512bw(dv, sv, n);
    big_copy512<true>(static_cast<u8*>(dv), static_cast<const u8*>(sv), n);
    return dv;
}

ORVID_AVX512F void* memmove_avx512f(void* dv, const void* sv, std::size_t n) {
    if (forward_ok(dv, sv, n)) return memcpy_avx512f(dv, sv, n);
    auto* d = static_cast<u8*>(dv);
    auto* s = static_cast<const u8*>(sv);
    // Unlike the avx512bw move, blocks below 64 bytes need their own descending form, since
    // small_copy works upwards in several steps.
    if (n < 64) small_move_down(d, s, n);
    else if (n <= 128) pair_copy512(d, s, n);
    else big_copy512<true>(d, s, n);
    return dv;
}

// ---- fill ----

namespace {
// Up to 16 bytes from overlapping 4-, 2- and 1-byte stores.
ORVID_INLINE void small_fill(u8* d, std::uint32_t v4, std::size_t n) {
    // The stores from the front and from the back meet or overlap: for n = 11 they cover bytes 0
    // to 7 and 3 to 10, which leaves no gap up to n = 16.
    if (n >= 8) {
        set32(d, v4), set32(d + 4, v4), set32(d + n - 8, v4), set32(d + n - 4, v4);
    } else if (n >= 4) {
        set32(d, v4), set32(d + n - 4, v4);
    } else if (n >= 2) {
        set16(d, v4), set16(d + n - 2, v4);
    } else if (n == 1) {
        *d = static_cast<u8>(v4);
    }
}
}  // namespace

void* memset_sse2(void* dv, int value, std::size_t n) {
    auto* d = static_cast<u8*>(dv);
    // The multiplication repeats the low byte of value in all four places: 0xAB becomes
    // 0xABABABAB.
    const std::uint32_t v4 = 0x01010101u * static_cast<u8>(value);
    if (n <= 16) {
        small_fill(d, v4, n);
        return dv;
    }
    const __m128i v = _mm_set1_epi8(static_cast<char>(value));
    // These two stores fill the first 16 bytes at any alignment, which n > 16 allows. They cover
    // the gap up to p.
    _mm_storel_epi64(reinterpret_cast<__m128i*>(d), v);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(d + 8), v);
    // p is the first 16-byte boundary above d, and end leaves the last 1 to 16 bytes. With d =
    // 0x1003 and n = 40, p is 0x1010 and end 0x1020: one aligned store, then the closing pair
    // fills 0x101B to 0x102A.
    u8* p = reinterpret_cast<u8*>((addr(d) + 16) & ~std::uintptr_t{15});
    u8* end = reinterpret_cast<u8*>((addr(d) + n - 1) & ~std::uintptr_t{15});
    if (n > nt_threshold()) {
        for (; p < end; p += 16) _mm_stream_si128(reinterpret_cast<__m128i*>(p), v);
        _mm_sfence();
    } else {
        for (; p + 64 <= end; p += 64) {
            _mm_store_si128(reinterpret_cast<__m128i*>(p), v);
            _mm_store_si128(reinterpret_cast<__m128i*>(p + 16), v);
            _mm_store_si128(reinterpret_cast<__m128i*>(p + 32), v);
            _mm_store_si128(reinterpret_cast<__m128i*>(p + 48), v);
        }
        for (; p < end; p += 16) _mm_store_si128(reinterpret_cast<__m128i*>(p), v);
    }
    // Written from the block's end backwards, so it covers whatever lies behind end; rewriting
    // some bytes is harmless as the value is the same.
    _mm_storel_epi64(reinterpret_cast<__m128i*>(d + n - 16), v);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(d + n - 8), v);
    return dv;
}

namespace {
// Needs n of at least 64, since the unaligned first and last vectors are written whole. They cover
// the parts before p and from end on, so the loops between need aligned stores only.
ORVID_AVX512F ORVID_INLINE void big_fill512(u8* d, const __m512i v, std::size_t n) {
    _mm512_storeu_si512(d, v);
    u8* p = reinterpret_cast<u8*>((addr(d) + 64) & ~std::uintptr_t{63});
    u8* end = reinterpret_cast<u8*>((addr(d) + n) & ~std::uintptr_t{63});
    if (n > nt_threshold()) {
        for (; p < end; p += 64) _mm512_stream_si512(reinterpret_cast<__m512i*>(p), v);
        _mm_sfence();
    } else {
        for (; p + 256 <= end; p += 256) {
            _mm512_store_si512(p, v);
            _mm512_store_si512(p + 64, v);
            _mm512_store_si512(p + 128, v);
            _mm512_store_si512(p + 192, v);
        }
        for (; p < end; p += 64) _mm512_store_si512(p, v);
    }
    _mm512_storeu_si512(d + n - 64, v);
}
}  // namespace

ORVID_AVX512BW void* memset_avx512bw(void* dv, int value, std::size_t n) {
    auto* d = static_cast<u8*>(dv);
    const __m512i v = _mm512_set1_epi8(static_cast<char>(value));
    if (n <= 64) {
        // Count 0 gives an empty mask and writes nothing.
        _mm512_mask_storeu_epi8(d, low_mask(n), v);
    } else if (n <= 128) {
        _mm512_storeu_si512(d, v);
        // The mask holds n - 64 bits, so for n = 100 exactly bytes 64 to 99 are written here.
        _mm512_mask_storeu_epi8(d + 64, low_mask(n - 64), v);
    } else {
        big_fill512(d, v, n);
    }
    return dv;
}

ORVID_AVX512F void* memset_avx512f(void* dv, int value, std::size_t n) {
    auto* d = static_cast<u8*>(dv);
    if (n > 128) {
        // Broadcasting a single byte to 512 bits takes AVX-512 BW, so the byte is first repeated
        // into a doubleword, and that is broadcast.
        big_fill512(d, _mm512_set1_epi32(static_cast<int>(0x01010101u * static_cast<u8>(value))), n);
        return dv;
    }
    if (n <= 16) {
        small_fill(d, 0x01010101u * static_cast<u8>(value), n);
        return dv;
    }
    const __m128i v = _mm_set1_epi8(static_cast<char>(value));
    // For 17 to 32 bytes, the first and the last 16 bytes together cover the block.
    if (n <= 32) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d), v);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d + n - 16), v);
        return dv;
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d), v);
    // From here n is 33 to 128. The unaligned store reaches up to a16, and the aligned one covers
    // the 16 bytes that may lie between a16 and the 32-byte boundary p.
    const std::uintptr_t a16 = (addr(d) + 16) & ~std::uintptr_t{15};
    _mm_store_si128(reinterpret_cast<__m128i*>(a16), v);
    const __m256i v32 = _mm256_set1_epi8(static_cast<char>(value));
    u8* p = reinterpret_cast<u8*>((a16 + 31) & ~std::uintptr_t{31});
    u8* end = reinterpret_cast<u8*>((addr(d) + n) & ~std::uintptr_t{31});
    // With at most 128 bytes left here, streaming happens only for a threshold below that, such as
    // 0.
    const bool nt = n > nt_threshold();
    for (; p < end; p += 32) {
        if (nt) _mm256_stream_si256(reinterpret_cast<__m256i*>(p), v32);
        else _mm256_store_si256(reinterpret_cast<__m256i*>(p), v32);
    }
    if (nt) _mm_sfence();
    // end leaves at most 31 bytes, which these last 32 cover.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + n - 32), v);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + n - 16), v);
    return dv;
}

// ---- compare ----

namespace {
// Widening both bytes first treats them as unsigned and gives -255 to 255: 0x01 against 0xFF is
// -254, not 2.
ORVID_INLINE std::int32_t byte_diff(const u8* a, const u8* b, std::size_t i) {
    return static_cast<std::int32_t>(a[i]) - static_cast<std::int32_t>(b[i]);
}
// The 8-, 4-, 2- and 1-byte steps after the vector steps.
ORVID_INLINE std::int32_t cmp_tail(const u8* a, const u8* b, std::size_t n) {
    if (n & 8) {
        const std::uint64_t x = get64(a), y = get64(b);
        // x86 is little-endian, so the lowest differing bit lies in the first differing byte. If x
        // ^ y is 0x120000, 17 zero bits come first and 17 / 8 gives byte 2.
        if (x != y) return byte_diff(a, b, static_cast<std::size_t>(__builtin_ctzll(x ^ y)) / 8);
        a += 8, b += 8;
    }
    if (n & 4) {
        const std::uint32_t x = get32(a), y = get32(b);
        if (x != y) return byte_diff(a, b, static_cast<std::size_t>(__builtin_ctz(x ^ y)) / 8);
        a += 4, b += 4;
    }
    if (n & 2) {
        if (a[0] != b[0]) return byte_diff(a, b, 0);
        if (a[1] != b[1]) return byte_diff(a, b, 1);
        a += 2, b += 2;
    }
    if (n & 1) return byte_diff(a, b, 0);
    return 0;
}
// Returns a 16-bit mask with bit i set when byte i differs, so its trailing zeros give the first
// difference. The inversion also sets the upper 16 bits, and without the final mask equal blocks
// would look different.
ORVID_INLINE int neq16(const u8* a, const u8* b) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a));
    const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b));
    return static_cast<int>(~static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, y))) & 0xFFFFu);
}
}  // namespace

std::int32_t memcmp_sse2(const void* av, const void* bv, std::size_t n) {
    auto* a = static_cast<const u8*>(av);
    auto* b = static_cast<const u8*>(bv);
    std::size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        const int ne = neq16(a + i, b + i);
        if (ne) return byte_diff(a, b, i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(ne))));
    }
    // Fewer than 16 bytes remain, which is the range that cmp_tail covers with its steps.
    return cmp_tail(a + i, b + i, n - i);
}

ORVID_AVX2 std::int32_t memcmp_avx2(const void* av, const void* bv, std::size_t n) {
    auto* a = static_cast<const u8*>(av);
    auto* b = static_cast<const u8*>(bv);
    std::size_t i = 0;
    for (; i + 32 <= n; i += 32) {
        const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + i));
        const __m256i y = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + i));
        const unsigned eq = static_cast<unsigned>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(x, y)));
        // Here a set bit means equal, so all 32 bits must be set. Otherwise the lowest 0 bit,
        // found in ~eq, marks the first difference.
        if (eq != 0xFFFFFFFFu) {
            _mm256_zeroupper();
            return byte_diff(a, b, i + static_cast<std::size_t>(__builtin_ctz(~eq)));
        }
    }
    _mm256_zeroupper();
    // Fewer than 32 bytes are left, so at most one 16-byte step fits before cmp_tail.
    if (i + 16 <= n) {
        const int ne = neq16(a + i, b + i);
        if (ne) return byte_diff(a, b, i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(ne))));
        i += 16;
    }
    return cmp_tail(a + i, b + i, n - i);
}

namespace {
// First differing byte of a 64-byte group known to differ, found from the
// first differing doubleword (AVX-512 F has no byte compares).
ORVID_AVX512F ORVID_INLINE std::int32_t group_diff_f(const u8* a, const u8* b) {
    const __m512i x = _mm512_loadu_si512(a), y = _mm512_loadu_si512(b);
    const unsigned k = static_cast<unsigned>(_mm512_cmpneq_epi32_mask(x, y));
    // k must not be 0, as __builtin_ctz is undefined there; hence the callers' group_neq_f test.
    // If k is 4, lane is 2, and when bytes 8 to 11 differ first in their second byte, the index is
    // 9.
    const unsigned lane = static_cast<unsigned>(__builtin_ctz(k));
    const std::uint32_t xa = get32(a + 4 * lane), xb = get32(b + 4 * lane);
    return byte_diff(a, b, 4 * lane + static_cast<std::size_t>(__builtin_ctz(xa ^ xb)) / 8);
}
ORVID_AVX512F ORVID_INLINE bool group_neq_f(const u8* a, const u8* b) {
    return _mm512_cmpneq_epi32_mask(_mm512_loadu_si512(a), _mm512_loadu_si512(b)) != 0;
}
template <bool BW>
ORVID_AVX512F ORVID_INLINE std::int32_t big_compare512(const u8* a, const u8* b, std::size_t n) {
    // The unaligned first group covers the bytes below p. It needs n of at least 64, as does the
    // closing group at the end.
    if (group_neq_f(a, b)) return group_diff_f(a, b);
    // The boundary is that of a, so its loads in the first loop are aligned, while b is read
    // unaligned at the same distance.
    const u8* p = reinterpret_cast<const u8*>((addr(a) + 64) & ~std::uintptr_t{63});
    const u8* end = reinterpret_cast<const u8*>((addr(a) + n) & ~std::uintptr_t{63});
    const std::ptrdiff_t delta = b - a;
    for (; p + 128 <= end; p += 128) {
        const __mmask16 k = static_cast<__mmask16>(
            _mm512_cmpneq_epi32_mask(_mm512_load_si512(p), _mm512_loadu_si512(p + delta)) |
            _mm512_cmpneq_epi32_mask(_mm512_load_si512(p + 64), _mm512_loadu_si512(p + 64 + delta)));
        // Leaves p where it is: the loop below goes over the same two groups again and finds which
        // one differs.
        if (k) break;
    }
    for (; p < end; p += 64)
        if (group_neq_f(p, p + delta)) return group_diff_f(p, p + delta);
    // The last 64 bytes may overlap groups already found equal, so the first difference seen here
    // is still the first in the block.
    if (group_neq_f(a + n - 64, b + n - 64)) return group_diff_f(a + n - 64, b + n - 64);
    return 0;
}
}  // namespace

ORVID_AVX512BW std::int32_t memcmp_avx512bw(const void* av, const void* bv, std::size_t n) {
    auto* a = static_cast<const u8*>(av);
    auto* b = static_cast<const u8*>(bv);
    if (n <= 128) {
        std::size_t off = 0;
        if (n > 64) {
            const __mmask64 ne = _mm512_cmpneq_epu8_mask(_mm512_loadu_si512(a), _mm512_loadu_si512(b));
            if (ne) return byte_diff(a, b, static_cast<std::size_t>(__builtin_ctzll(ne)));
            off = 64;
        }
        // After a full first group, 1 to 64 bytes remain. Bytes outside the mask are loaded as 0
        // on both sides and so compare equal, and n = 0 gives 0 without touching memory.
        const __mmask64 k = low_mask(n - off);
        const __mmask64 ne = _mm512_cmpneq_epu8_mask(_mm512_maskz_loadu_epi8(k, a + off), _mm512_maskz_loadu_epi8(k, b + off));
        return ne ? byte_diff(a, b, off + static_cast<std::size_t>(__builtin_ctzll(ne))) : 0;
    }
    return big_compare512<true>(a, b, n);
}

ORVID_AVX512F std::int32_t memcmp_avx512f(const void* av, const void* bv, std::size_t n) {
    // The AVX2 form can be called because ORVID_AVX512F names avx2 as well; longer blocks meet the
    // minimum that big_compare512 needs.
    if (n < 128) return memcmp_avx2(av, bv, n);
    return big_compare512<false>(static_cast<const u8*>(av), static_cast<const u8*>(bv), n);
}

}  // namespace orvid::base::fastrt
#endif
