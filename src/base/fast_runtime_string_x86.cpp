// x86 variants of the text primitives. Each is compiled for its own
// instruction set; the resolver in fast_runtime.cpp runs it only on a
// processor that has that set.
//
// Page rule: a scan may read past the bytes it needs only inside a memory
// page that holds a needed byte. Aligned block loads never cross a page;
// unaligned loads go through the load_* helpers, which fall back to unit
// copies next to a page end. Such over-reads are invisible to the program
// but not to the sanitizers, so the scanning functions are not instrumented
// (ORVID_OVERREADS; the guard-page tests check them instead).
#include "base/fast_runtime_impl.h"

#ifdef ORVID_FAST_X86
#include <immintrin.h>

#include <cstring>

// The target attribute lets the compiler emit these instructions in the marked function alone, so
// the rest of the file still builds for the baseline processor. A function with this mark must not
// be reached before the processor check.
#define ORVID_SSE42 __attribute__((target("sse4.2"))) ORVID_OVERREADS
#define ORVID_AVX2 __attribute__((target("avx2"))) ORVID_OVERREADS
#define ORVID_AVX512BW __attribute__((target("avx512f,avx512bw"))) ORVID_OVERREADS
// Forced inlining lets a helper without a target attribute take on the instruction set of its
// caller. A helper that carries a target can be inlined only into functions that have at least
// that target.
#define ORVID_INLINE inline __attribute__((always_inline))

namespace orvid::base::fastrt {
namespace {

// In the equal-each mode two positions that both lie past their terminators count as equal, and a
// position past just one of them counts as different. The scans and comparisons below rely on
// this.
constexpr int kEqualEachB = _SIDD_UBYTE_OPS | _SIDD_CMP_EQUAL_EACH;                          // 0x08
constexpr int kEqualEachW = _SIDD_UWORD_OPS | _SIDD_CMP_EQUAL_EACH;                          // 0x09
// Ordered mode looks for the first operand as a substring of the second and yields the first
// position where it starts. A match cut off by the end of the register still counts, so a hit near
// the end needs verification.
constexpr int kOrderedB = _SIDD_UBYTE_OPS | _SIDD_CMP_EQUAL_ORDERED;                         // 0x0C
constexpr int kOrderedW = _SIDD_UWORD_OPS | _SIDD_CMP_EQUAL_ORDERED;                         // 0x0D
// Negative polarity inverts the equal-each result, so the index returned is that of the first
// difference, or the unit count (8) when there is none.
constexpr int kDiffW = _SIDD_UWORD_OPS | _SIDD_CMP_EQUAL_EACH | _SIDD_NEGATIVE_POLARITY;     // 0x19
// The unit mask option expands the result to 0xFFFF or 0 for each unit instead of one bit, so it
// can be combined directly with the text vector. Masked polarity here leaves the range result as
// it is.
constexpr int kRangeMaskW = _SIDD_UWORD_OPS | _SIDD_CMP_RANGES | _SIDD_MASKED_POSITIVE_POLARITY |
                            _SIDD_UNIT_MASK;                                                 // 0x65

// True when width bytes from p would run past the 4096-byte page of p. For width 16, offset 4080
// gives false (the load ends at byte 4095) and 4081 gives true.
ORVID_INLINE bool crosses_page(const void* p, std::size_t width) {
    return (reinterpret_cast<std::uintptr_t>(p) & 4095) > 4096 - width;
}
// The alignment a must be a power of two, since a - 1 serves as the mask of the low address bits.
// The result may lie before the start of the text, so callers must discard what they find there.
template <class T>
ORVID_INLINE const T* align_down(const T* p, std::uintptr_t a) {
    return reinterpret_cast<const T*>(reinterpret_cast<std::uintptr_t>(p) & ~(a - 1));
}
ORVID_INLINE unsigned offset_in(const void* p, std::uintptr_t a) {
    return static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(p) & (a - 1));
}
// The result is undefined for zero, so callers test the mask first.
ORVID_INLINE unsigned ctz(std::uint32_t v) { return static_cast<unsigned>(__builtin_ctz(v)); }
// The byte masks of four 16-byte blocks as one 64-bit word.
ORVID_INLINE std::uint64_t mask64(__m128i x0, __m128i x1, __m128i x2, __m128i x3) {
    return static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm_movemask_epi8(x0))) |
           (static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm_movemask_epi8(x1))) << 16) |
           (static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm_movemask_epi8(x2))) << 32) |
           (static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm_movemask_epi8(x3))) << 48);
}

// 16 bytes of a zero-terminated text from p; next to a page end only up to
// the terminator is read (the rest is zero).
ORVID_OVERREADS ORVID_INLINE __m128i load_text16(const char* p) {
    // The fast path may bring in bytes that follow the terminator, so users of the result must
    // ignore what comes after the first zero. The comparison instructions with implicit lengths do
    // that themselves.
    if (!crosses_page(p, 16)) return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    alignas(16) char buf[16] = {};
    // The assignment inside the condition copies the terminator too and then stops, so no byte
    // after it is touched. The caller must not pass a p that already lies past the terminator.
    for (int i = 0; i < 16 && (buf[i] = p[i]) != 0; ++i) {
    }
    return _mm_load_si128(reinterpret_cast<const __m128i*>(buf));
}
ORVID_OVERREADS ORVID_INLINE __m128i load_wtext8(const char16_t* p) {
    if (!crosses_page(p, 16)) return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    alignas(16) char16_t buf[8] = {};
    // Same scheme in units: the copy ends with the terminator or after 8 units, and the
    // zero-filled buffer supplies the rest.
    for (int i = 0; i < 8 && (buf[i] = p[i]) != 0; ++i) {
    }
    return _mm_load_si128(reinterpret_cast<const __m128i*>(buf));
}
// `count` (< 8) units of a counted text, zero-extended.
ORVID_OVERREADS ORVID_INLINE __m128i load_units(const char16_t* p, std::size_t count) {
    // A counted text may hold zero units and need not end in one, so the length alone limits the
    // read. With 8 or more units left the whole vector lies inside the text; below that exactly
    // count units are copied.
    if (count >= 8) return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    alignas(16) char16_t buf[8] = {};
    for (std::size_t i = 0; i < count; ++i) buf[i] = p[i];
    return _mm_load_si128(reinterpret_cast<const __m128i*>(buf));
}

// Only a to z are folded (0x61 becomes 0x41). Other letters, accented ones included, stay as they
// are, and the vector versions below fold the same range.
ORVID_INLINE char16_t fold_upper(char16_t u) { return (u >= u'a' && u <= u'z') ? static_cast<char16_t>(u - 32) : u; }
// The attributes permit an 8-byte read at any address and over memory of another type; a plain
// uint64_t pointer would promise alignment and break the aliasing rules.
typedef std::uint64_t u64u __attribute__((aligned(1), may_alias));
ORVID_INLINE std::uint64_t get64(const char16_t* p) { return *reinterpret_cast<const u64u*>(p); }
ORVID_INLINE bool has_zero_unit(std::uint64_t x) {
    // Subtracting 1 from a zero unit borrows into its top bit, and ~x excludes units whose top bit
    // was already set. A borrow may flag a unit above a real zero as well, so the answer is good
    // for yes or no, not for the position.
    return ((x - 0x0001000100010001ull) & ~x & 0x8000800080008000ull) != 0;
}

}  // namespace

// ---- strlen ----

ORVID_OVERREADS std::size_t strlen_base(const char* s) {
    const __m128i z = _mm_setzero_si128();
    // Starting from the aligned block that contains s keeps the load inside the page of s. The
    // shift below drops the mask bits of the bytes before s: with s at offset 5 and a zero at
    // block byte 9, bit 9 becomes bit 4, the length.
    const char* a = align_down(s, 16);
    std::uint32_t m = static_cast<std::uint32_t>(
                          _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_load_si128(reinterpret_cast<const __m128i*>(a)), z))) >>
                      offset_in(s, 16);
    if (m) return ctz(m);
    // Single blocks are tested until a is 64-byte aligned, so that the main loop can use aligned
    // loads of 64 bytes that stay within one page.
    for (a += 16; offset_in(a, 64) != 0; a += 16) {
        m = static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_load_si128(reinterpret_cast<const __m128i*>(a)), z)));
        if (m) return static_cast<std::size_t>(a - s) + ctz(m);
    }
    for (;; a += 64) {
        const __m128i* v = reinterpret_cast<const __m128i*>(a);
        const __m128i v0 = _mm_load_si128(v), v1 = _mm_load_si128(v + 1), v2 = _mm_load_si128(v + 2),
                      v3 = _mm_load_si128(v + 3);
        // The unsigned minimum of four bytes is zero exactly when one of them is zero, so a single
        // compare covers all 64 bytes. It does not tell which block holds the zero, hence the
        // separate masks below.
        const __m128i mn = _mm_min_epu8(_mm_min_epu8(v0, v1), _mm_min_epu8(v2, v3));
        if (!_mm_movemask_epi8(_mm_cmpeq_epi8(mn, z))) continue;
        const std::uint64_t m0 = static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v0, z)));
        const std::uint64_t m1 = static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v1, z)));
        const std::uint64_t m2 = static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v2, z)));
        const std::uint64_t m3 = static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v3, z)));
        // The block masks are joined in address order, so the lowest set bit is the first
        // terminator. A zero in byte 3 of v2 becomes bit 32 + 3 = 35.
        const std::uint64_t all = m0 | (m1 << 16) | (m2 << 32) | (m3 << 48);
        return static_cast<std::size_t>(a - s) + static_cast<std::size_t>(__builtin_ctzll(all));
    }
}

ORVID_SSE42 std::size_t strlen_sse42(const char* s) {
    const __m128i z = _mm_setzero_si128();
    const char* a = align_down(s, 16);
    // The first block goes through a byte compare because zeros may stand before s. An
    // implicit-length instruction would take such a zero for the end, while the shifted mask
    // discards it.
    const std::uint32_t m = static_cast<std::uint32_t>(_mm_movemask_epi8(
                                _mm_cmpeq_epi8(_mm_load_si128(reinterpret_cast<const __m128i*>(a)), z))) >>
                            offset_in(s, 16);
    if (m) return ctz(m);
    for (a += 16;; a += 16) {
        // The zero operand is an empty string, so its positions are all past the end. They equal a
        // block position only when that is past the end too, which makes the index that of the
        // terminator, or 16 if the block has none.
        const int i = _mm_cmpistri(z, _mm_load_si128(reinterpret_cast<const __m128i*>(a)), kEqualEachB);
        if (i < 16) return static_cast<std::size_t>(a - s) + static_cast<std::size_t>(i);
    }
}

ORVID_AVX2 std::size_t strlen_avx2(const char* s) {
    const __m256i z = _mm256_setzero_si256();
    const char* a = align_down(s, 32);
    // Same first step as in strlen_base with 32-byte blocks. The unsigned cast matters here: the
    // mask uses bit 31, and a right shift of a negative int would pull in ones from the left.
    std::uint32_t m = static_cast<std::uint32_t>(_mm256_movemask_epi8(
                          _mm256_cmpeq_epi8(_mm256_load_si256(reinterpret_cast<const __m256i*>(a)), z))) >>
                      offset_in(s, 32);
    if (m) return ctz(m);
    // Aligning to 128 bytes lets the main loop load four vectors at once without leaving the page.
    for (a += 32; offset_in(a, 128) != 0; a += 32) {
        m = static_cast<std::uint32_t>(
            _mm256_movemask_epi8(_mm256_cmpeq_epi8(_mm256_load_si256(reinterpret_cast<const __m256i*>(a)), z)));
        if (m) return static_cast<std::size_t>(a - s) + ctz(m);
    }
    for (;; a += 128) {
        const __m256i* v = reinterpret_cast<const __m256i*>(a);
        const __m256i v0 = _mm256_load_si256(v), v1 = _mm256_load_si256(v + 1), v2 = _mm256_load_si256(v + 2),
                      v3 = _mm256_load_si256(v + 3);
        const __m256i mn = _mm256_min_epu8(_mm256_min_epu8(v0, v1), _mm256_min_epu8(v2, v3));
        if (!_mm256_movemask_epi8(_mm256_cmpeq_epi8(mn, z))) continue;
        // The cast to 32 bits before widening keeps a set bit 31 from being sign-extended over the
        // upper half, which belongs to v1.
        const std::uint64_t lo = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v0, z))) |
                                 (std::uint64_t{static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v1, z)))} << 32);
        if (lo) return static_cast<std::size_t>(a - s) + static_cast<std::size_t>(__builtin_ctzll(lo));
        const std::uint64_t hi = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v2, z))) |
                                 (std::uint64_t{static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v3, z)))} << 32);
        // The minimum showed a zero and lo had none, so hi cannot be zero here and the bit count
        // is defined. The 64 skips the bytes of v0 and v1.
        return static_cast<std::size_t>(a - s) + 64 + static_cast<std::size_t>(__builtin_ctzll(hi));
    }
}

// ---- wcslen (a text at an odd address is scanned unit by unit) ----

ORVID_OVERREADS std::size_t wcslen_base(const char16_t* s) {
    // At an odd address the units would straddle the 16-bit lanes of an aligned block, and a
    // compare by lanes would join halves of neighbouring units.
    if (offset_in(s, 2)) return wcslen_portable(s);
    const __m128i z = _mm_setzero_si128();
    const char16_t* a = align_down(s, 16);
    // The compare works on whole units because a unit such as 0x0041 has a zero byte of its own.
    // Each match sets two mask bits, so byte positions are halved: with s at offset 6 and the
    // terminator at byte 12, (12 - 6) / 2 gives 3 units.
    std::uint32_t m = static_cast<std::uint32_t>(_mm_movemask_epi8(
                          _mm_cmpeq_epi16(_mm_load_si128(reinterpret_cast<const __m128i*>(a)), z))) >>
                      offset_in(s, 16);
    if (m) return ctz(m) / 2;
    // Pointer steps count units: 8 of them are 16 bytes, and the 32 in the main loop are 64 bytes.
    for (a += 8; offset_in(a, 64) != 0; a += 8) {
        m = static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi16(_mm_load_si128(reinterpret_cast<const __m128i*>(a)), z)));
        if (m) return static_cast<std::size_t>(a - s) + ctz(m) / 2;
    }
    for (;; a += 32) {
        const __m128i* v = reinterpret_cast<const __m128i*>(a);
        const __m128i e0 = _mm_cmpeq_epi16(_mm_load_si128(v), z), e1 = _mm_cmpeq_epi16(_mm_load_si128(v + 1), z),
                      e2 = _mm_cmpeq_epi16(_mm_load_si128(v + 2), z), e3 = _mm_cmpeq_epi16(_mm_load_si128(v + 3), z);
        // Here the compare results themselves are kept and merged with OR, so the masks can be
        // built from them without comparing again.
        if (!_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(e0, e1), _mm_or_si128(e2, e3)))) continue;
        const std::uint64_t all = static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm_movemask_epi8(e0))) |
                                  (static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm_movemask_epi8(e1))) << 16) |
                                  (static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm_movemask_epi8(e2))) << 32) |
                                  (static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm_movemask_epi8(e3))) << 48);
        return static_cast<std::size_t>(a - s) + static_cast<std::size_t>(__builtin_ctzll(all)) / 2;
    }
}

ORVID_SSE42 std::size_t wcslen_sse42(const char16_t* s) {
    if (offset_in(s, 2)) return wcslen_portable(s);
    const __m128i z = _mm_setzero_si128();
    const char16_t* a = align_down(s, 16);
    const std::uint32_t m = static_cast<std::uint32_t>(_mm_movemask_epi8(
                                _mm_cmpeq_epi16(_mm_load_si128(reinterpret_cast<const __m128i*>(a)), z))) >>
                            offset_in(s, 16);
    if (m) return ctz(m) / 2;
    for (a += 8;; a += 8) {
        // In the word mode the index already counts units, so unlike the mask paths it is not
        // halved; 8 means that the block holds no terminator.
        const int i = _mm_cmpistri(z, _mm_load_si128(reinterpret_cast<const __m128i*>(a)), kEqualEachW);
        if (i < 8) return static_cast<std::size_t>(a - s) + static_cast<std::size_t>(i);
    }
}

ORVID_AVX2 std::size_t wcslen_avx2(const char16_t* s) {
    if (offset_in(s, 2)) return wcslen_portable(s);
    const __m256i z = _mm256_setzero_si256();
    const char16_t* a = align_down(s, 32);
    std::uint32_t m = static_cast<std::uint32_t>(_mm256_movemask_epi8(
                          _mm256_cmpeq_epi16(_mm256_load_si256(reinterpret_cast<const __m256i*>(a)), z))) >>
                      offset_in(s, 32);
    if (m) return ctz(m) / 2;
    for (a += 16; offset_in(a, 128) != 0; a += 16) {
        m = static_cast<std::uint32_t>(
            _mm256_movemask_epi8(_mm256_cmpeq_epi16(_mm256_load_si256(reinterpret_cast<const __m256i*>(a)), z)));
        if (m) return static_cast<std::size_t>(a - s) + ctz(m) / 2;
    }
    for (;; a += 64) {
        const __m256i* v = reinterpret_cast<const __m256i*>(a);
        const __m256i v0 = _mm256_load_si256(v), v1 = _mm256_load_si256(v + 1), v2 = _mm256_load_si256(v + 2),
                      v3 = _mm256_load_si256(v + 3);
        // The minimum must be taken over 16-bit units. A byte minimum could combine the low zero
        // byte of one unit with the high zero byte of another and report a terminator that is not
        // there.
        const __m256i mn = _mm256_min_epu16(_mm256_min_epu16(v0, v1), _mm256_min_epu16(v2, v3));
        if (!_mm256_movemask_epi8(_mm256_cmpeq_epi16(mn, z))) continue;
        const __m256i vs[4] = {v0, v1, v2, v3};
        // The vectors are searched in address order, and the minimum guarantees that one of them
        // returns. Each holds 16 units: bit 6 in the mask of v2 gives 2 * 16 + 3 = 35 units past
        // a.
        for (int k = 0; k < 4; ++k) {
            m = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi16(vs[k], z)));
            if (m) return static_cast<std::size_t>(a - s) + 16 * static_cast<std::size_t>(k) + ctz(m) / 2;
        }
    }
}

// ---- strstr (the entry point handles null operands) ----

ORVID_OVERREADS const char* strstr_sse2(const char* h, const char* n) {
    // An empty needle matches at the start of the haystack, even an empty one. The code below may
    // therefore assume that n[0] is not zero.
    if (!n[0]) return h;
    const __m128i first = _mm_set1_epi8(n[0]), z = _mm_setzero_si128();
    const char* a = align_down(h, 16);
    // Clears the candidates and zeros before h in the first block. The bits that the shift moves
    // above bit 15 do no harm, as they are combined with 16-bit masks.
    std::uint32_t valid = 0xFFFFu << offset_in(h, 16);
    for (;; a += 16, valid = 0xFFFFu) {
        const __m128i v = _mm_load_si128(reinterpret_cast<const __m128i*>(a));
        std::uint32_t cand = static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, first))) & valid;
        const std::uint32_t zero = static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, z))) & valid;
        // Isolating the lowest set bit and subtracting 1 leaves ones just below the terminator:
        // zero = 0xA0 gives 0x20 - 1 = 0x1F, so positions 0 to 4 remain. Bytes after the
        // terminator can no longer produce a match.
        if (zero) cand &= (zero & (0u - zero)) - 1;  // candidates before the terminator
        // Clearing the lowest set bit each time visits the candidates in ascending order, so the
        // first one verified is the leftmost match.
        for (; cand; cand &= cand - 1) {
            const char* p = a + ctz(cand);
            // Byte 0 is already known to match. The comparison cannot pass the end of the
            // haystack, because its terminator differs from the nonzero needle byte tested first.
            std::size_t k = 1;
            while (n[k] && p[k] == n[k]) ++k;
            if (!n[k]) return p;
            if (!p[k]) return nullptr;  // the haystack ended: no later match either
        }
        if (zero) return nullptr;
    }
}

namespace {
// An ended haystack is kept apart from a plain mismatch because it settles the whole search: a
// later start has even fewer bytes left than the needle needs.
enum class Verdict { match, mismatch, haystack_ended };

// Compares the needle with the haystack at c in 16-byte steps (PCMPISTRI,
// equal each, negative polarity: the first index where they differ or one
// of them ends).
ORVID_SSE42 ORVID_INLINE Verdict verify_sse42(const char* c, const char* n, __m128i needle_head) {
    constexpr int kDiffB = _SIDD_UBYTE_OPS | _SIDD_CMP_EQUAL_EACH | _SIDD_NEGATIVE_POLARITY;
    for (std::size_t k = 0;; k += 16) {
        // The first 16 needle bytes are loaded once by the caller and reused for each candidate.
        // Later parts are reached only after 16 equal nonzero bytes, so neither load starts past a
        // terminator.
        const __m128i vn = k == 0 ? needle_head : load_text16(n + k);
        const __m128i vh = load_text16(c + k);
        const int i = _mm_cmpistri(vn, vh, kDiffB);
        if (i < 16) {
            // The needle is tested first: if it ended at the differing index, all of it has
            // matched, whatever the haystack holds there. Only then does a zero in the haystack
            // mean that it was too short.
            if (n[k + static_cast<std::size_t>(i)] == 0) return Verdict::match;
            return c[k + static_cast<std::size_t>(i)] == 0 ? Verdict::haystack_ended : Verdict::mismatch;
        }
        if (_mm_cmpistrs(vn, vh, kDiffB)) return Verdict::match;  // both ended together
    }
}
}  // namespace

// Candidates are positions holding the first two (three for longer
// needles) needle bytes, found 64 haystack bytes per step in aligned 16-byte
// blocks; each is verified with PCMPISTRI.
namespace {
// Shifts the joined blocks by N bytes, so that position j holds the byte N places after j, taken
// from hi where lo runs out. The compare thus tests the N-th successor of all 16 positions at
// once.
template <int N>
ORVID_SSE42 ORVID_INLINE __m128i follows(__m128i lo, __m128i hi, __m128i want) {
    return _mm_cmpeq_epi8(_mm_alignr_epi8(hi, lo, N), want);
}
template <bool Three>
ORVID_SSE42 ORVID_INLINE const char* strstr_scan(const char* h, const char* n) {
    // Relies on the needle having at least two bytes, or three when Three is set, which
    // strstr_sse42 checks. With a shorter needle the successor test would look for the terminator
    // as if it were text.
    const __m128i needle = load_text16(n);
    const __m128i z = _mm_setzero_si128(), n0 = _mm_set1_epi8(n[0]), n1 = _mm_set1_epi8(n[1]),
                  n2 = _mm_set1_epi8(Three ? n[2] : 0);
    // The last bytes of a step have their successors in the next step: there
    // the successor tests are waived (all ones), verification decides.
    const __m128i tail1 = _mm_slli_si128(_mm_cmpeq_epi8(z, z), 15), tail2 = _mm_slli_si128(_mm_cmpeq_epi8(z, z), 14);
    const char* a = align_down(h, 64);
    // Bytes before h in the first block must yield neither a candidate nor a terminator. The quick
    // test below ignores this mask, so such bytes may only cause a needless closer look.
    std::uint64_t valid = ~std::uint64_t{0} << offset_in(h, 64);
    for (;; a += 64, valid = ~std::uint64_t{0}) {
        const __m128i* p = reinterpret_cast<const __m128i*>(a);
        const __m128i v0 = _mm_load_si128(p), v1 = _mm_load_si128(p + 1), v2 = _mm_load_si128(p + 2),
                      v3 = _mm_load_si128(p + 3);
        __m128i e0 = _mm_and_si128(_mm_cmpeq_epi8(v0, n0), follows<1>(v0, v1, n1));
        __m128i e1 = _mm_and_si128(_mm_cmpeq_epi8(v1, n0), follows<1>(v1, v2, n1));
        __m128i e2 = _mm_and_si128(_mm_cmpeq_epi8(v2, n0), follows<1>(v2, v3, n1));
        // Zeros stand in for the next block, which may lie in an unmapped page and has not been
        // read. They would reject byte 15, so tail1 accepts it there; a match starting at the last
        // byte would be lost otherwise.
        __m128i e3 = _mm_and_si128(_mm_cmpeq_epi8(v3, n0), _mm_or_si128(follows<1>(v3, z, n1), tail1));
        if (Three) {
            e0 = _mm_and_si128(e0, follows<2>(v0, v1, n2));
            e1 = _mm_and_si128(e1, follows<2>(v1, v2, n2));
            e2 = _mm_and_si128(e2, follows<2>(v2, v3, n2));
            // The second successor is unknown for the last two bytes, so tail2 covers bytes 14 and
            // 15. Byte 14 still had its first successor tested inside the block.
            e3 = _mm_and_si128(e3, _mm_or_si128(follows<2>(v3, z, n2), tail2));
        }
        // The terminator has to take part in the quick test, or a block without candidates would
        // be skipped and the scan would run on past the end of the text.
        const __m128i zero = _mm_cmpeq_epi8(_mm_min_epu8(_mm_min_epu8(v0, v1), _mm_min_epu8(v2, v3)), z);
        const __m128i any = _mm_or_si128(_mm_or_si128(_mm_or_si128(e0, e1), _mm_or_si128(e2, e3)), zero);
        if (!_mm_movemask_epi8(any)) continue;
        std::uint64_t cand = mask64(e0, e1, e2, e3) & valid;
        const std::uint64_t zm = mask64(_mm_cmpeq_epi8(v0, z), _mm_cmpeq_epi8(v1, z), _mm_cmpeq_epi8(v2, z),
                                        _mm_cmpeq_epi8(v3, z)) & valid;
        if (zm) cand &= (zm & (0 - zm)) - 1;  // candidates before the terminator
        for (; cand; cand &= cand - 1) {
            const char* c = a + __builtin_ctzll(cand);
            const Verdict v = verify_sse42(c, n, needle);
            if (v == Verdict::match) return c;
            if (v == Verdict::haystack_ended) return nullptr;  // no later match either
        }
        if (zm) return nullptr;
    }
}
}  // namespace

ORVID_SSE42 const char* strstr_sse42(const char* h, const char* n) {
    if (!n[0]) return h;
    if (!n[1]) return strstr_sse2(h, n);  // a one-byte needle is a plain search
    // The choice is made once here, so the scan loop holds no run-time test of the needle length.
    return n[2] ? strstr_scan<true>(h, n) : strstr_scan<false>(h, n);
}

// The wide forms: candidates are positions holding the needle's first byte
// whose k-th successor holds the needle's byte k (k = its last byte, at most
// 63 on), found 64 haystack bytes per step in aligned blocks; the masks of
// the next block supply successors that lie beyond the current one. The next
// block is read only when the current one holds no terminator, so no read
// leaves the pages of the text. Each candidate is verified byte by byte.
namespace {

// Compares the needle with the haystack at c from the needle's second byte.
ORVID_INLINE Verdict verify_bytes(const char* c, const char* n) {
    // The mask has already matched the first byte. The loop reads one byte at a time and stops at
    // whichever terminator comes first, so it needs no page check of its own.
    std::size_t i = 1;
    while (n[i] && c[i] == n[i]) ++i;
    if (!n[i]) return Verdict::match;
    return c[i] == 0 ? Verdict::haystack_ended : Verdict::mismatch;
}

// Loads the masks of the 64-byte aligned block at a: first needle byte,
// anchor byte, terminator.
ORVID_AVX2 ORVID_INLINE std::uint64_t mask_2x32(__m256i lo, __m256i hi) {
    // The mask of 32 bytes fills the sign bit of an int. Without the unsigned cast a hit in byte
    // 31 would set the whole upper half.
    return static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm256_movemask_epi8(lo))) |
           (static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm256_movemask_epi8(hi))) << 32);
}
ORVID_AVX2 ORVID_INLINE void block_masks_avx2(const char* a, __m256i first, __m256i anchor, std::uint64_t& f,
                                              std::uint64_t& l, std::uint64_t& z) {
    // The loads are aligned, so a must be a multiple of 64 here. The three masks are taken from
    // the same two loads, and bit j of each stands for the byte at a + j.
    const __m256i v0 = _mm256_load_si256(reinterpret_cast<const __m256i*>(a));
    const __m256i v1 = _mm256_load_si256(reinterpret_cast<const __m256i*>(a + 32));
    const __m256i zz = _mm256_setzero_si256();
    f = mask_2x32(_mm256_cmpeq_epi8(v0, first), _mm256_cmpeq_epi8(v1, first));
    l = mask_2x32(_mm256_cmpeq_epi8(v0, anchor), _mm256_cmpeq_epi8(v1, anchor));
    z = mask_2x32(_mm256_cmpeq_epi8(v0, zz), _mm256_cmpeq_epi8(v1, zz));
}

// The scan, for both widths (VEC the vector type, SET1 its broadcast, MASKS
// its block_masks).
#define ORVID_STRSTR_BLOCKS(VEC, SET1, MASKS)                                                          \
    const std::size_t m = std::strlen(n);                                                              \
    const unsigned k = static_cast<unsigned>(m - 1 < 63 ? m - 1 : 63);                                 \
    const VEC first = SET1(n[0]), anchor = SET1(n[k]);                                                 \
    const char* a = align_down(h, 64);                                                                 \
    std::uint64_t f, l, z, nf = 0, nl = 0, nz = 0;                                                     \
    MASKS(a, first, anchor, f, l, z);                                                                  \
    std::uint64_t valid = ~std::uint64_t{0} << offset_in(h, 64);                                       \
    for (;; valid = ~std::uint64_t{0}) {                                                               \
        const std::uint64_t zero = z & valid;                                                          \
        std::uint64_t cand;                                                                            \
        if (zero) {                                                                                    \
            /* The text ends here: a match ends before the terminator, its anchor in this block. */   \
            cand = f & valid & (l >> k) & ((zero & (0 - zero)) - 1);                                   \
        } else {                                                                                       \
            MASKS(a + 64, first, anchor, nf, nl, nz);                                                  \
            cand = f & valid & ((l >> k) | (nl << (64 - k)));                                          \
        }                                                                                              \
        for (; cand; cand &= cand - 1) {                                                               \
            const char* c = a + __builtin_ctzll(cand);                                                 \
            const Verdict v = verify_bytes(c, n);                                                      \
            if (v == Verdict::match) return c;                                                         \
            if (v == Verdict::haystack_ended) return nullptr; /* no later match either */              \
        }                                                                                              \
        if (zero) return nullptr;                                                                      \
        f = nf;                                                                                        \
        l = nl;                                                                                        \
        z = nz;                                                                                        \
        a += 64;                                                                                       \
    }

}  // namespace

ORVID_AVX2 const char* strstr_avx2(const char* h, const char* n) {
    if (!n[0]) return h;
    // A one-byte needle would give k = 0, and the macro would then shift by 64 - k = 64, which is
    // undefined for a 64-bit value. From here on k lies between 1 and 63.
    if (!n[1]) return strstr_sse2(h, n);
    // For a 10-byte needle k is 9: l >> 9 puts the anchor at byte 14 onto candidate bit 5, and nl
    // << 55 puts byte 5 of the next block onto bit 60. Needles over 64 bytes use byte 63 as anchor
    // and leave the rest to verification. The masks of the next block are carried over, so each
    // block is loaded once.
    ORVID_STRSTR_BLOCKS(__m256i, _mm256_set1_epi8, block_masks_avx2)
}

// With 64-byte blocks the anchor test is done on the block read again k
// bytes further on. That read may reach into the next page only from the
// last block of a page, and then only when that block holds no terminator,
// in which case the text goes on into the next page; a block that holds the
// terminator needs no byte beyond itself (a match ends before the
// terminator) and goes by its masks. Both tests are combined in the vector
// unit: (v ^ first) | (w ^ anchor) is zero in the bytes of a candidate, and
// its minimum with v also in the terminator, so the common step is two
// reads, three vector operations and one mask test.
namespace {
// The value found is returned together with the match address, end means that no match can follow,
// and next asks the caller to go on with the following block.
enum class Step { next, found, end };

// Scans one 64-byte aligned block at a and writes to the reference parameter found only on a
// match. It needs k between 1 and 63, and valid must exclude the bytes before the text.
ORVID_AVX512BW ORVID_INLINE Step strstr_step512(const char* a, std::uint64_t valid, unsigned k, __m512i first,
                                                __m512i anchor, const char* n, const char*& found) {
    const __m512i v = _mm512_load_si512(reinterpret_cast<const void*>(a));
    std::uint64_t cand, zero;
    // In an earlier block the second read ends at most 63 + 63 bytes past a, still in the page:
    // from offset 3968 it reaches 4094. A zero before h is masked out with valid, because it says
    // nothing about where the text ends.
    if (offset_in(a, 4096) != 4096 - 64 || !(_mm512_testn_epi8_mask(v, v) & valid)) {
        const __m512i w = _mm512_loadu_si512(reinterpret_cast<const void*>(a + k));
        const __m512i t = _mm512_ternarylogic_epi64(v, first, _mm512_xor_si512(w, anchor), 0xBE);  // (v^f) | x
        // The byte minimum is zero where either t or v is zero, so one test covers both the
        // candidates and the terminator. The two are told apart only in the rare case that the
        // test finds something.
        const __m512i u = _mm512_min_epu8(t, v);
        if (__builtin_expect(!(_mm512_testn_epi8_mask(u, u) & valid), 1)) return Step::next;
        cand = _mm512_testn_epi8_mask(t, t) & valid;
        zero = _mm512_testn_epi8_mask(v, v) & valid;
    } else {
        // The last block of a page, holding the terminator.
        zero = _mm512_testn_epi8_mask(v, v) & valid;
        // Shifting the anchor mask brings in zeros from above, which rejects candidates whose
        // anchor lies beyond the block. None of them could match, since the text ends inside it.
        cand = _mm512_cmpeq_epi8_mask(v, first) & valid & (_mm512_cmpeq_epi8_mask(v, anchor) >> k);
    }
    if (zero) cand &= (zero & (0 - zero)) - 1;  // a match ends before the terminator
    for (; cand; cand &= cand - 1) {
        const char* c = a + __builtin_ctzll(cand);
        const Verdict r = verify_bytes(c, n);
        if (r == Verdict::match) {
            found = c;
            return Step::found;
        }
        if (r == Verdict::haystack_ended) return Step::end;  // no later match either
    }
    // Reached when no candidate matched. With a terminator in this block the search is over.
    return zero ? Step::end : Step::next;
}
}  // namespace

ORVID_AVX512BW const char* strstr_avx512bw(const char* h, const char* n) {
    if (!n[0]) return h;
    if (!n[1]) return strstr_sse2(h, n);
    const std::size_t m = std::strlen(n);
    // The anchor is the last needle byte, at index m - 1, or byte 63 for a needle of more than 64
    // bytes. The limit keeps the second read within one block length of the first.
    const unsigned k = static_cast<unsigned>(m - 1 < 63 ? m - 1 : 63);
    const __m512i first = _mm512_set1_epi8(n[0]), anchor = _mm512_set1_epi8(n[k]);
    const char* a = align_down(h, 64);
    const char* found = nullptr;
    // The first block from h on, then whole blocks.
    Step r = strstr_step512(a, ~std::uint64_t{0} << offset_in(h, 64), k, first, anchor, n, found);
    // At the top of the loop a is the block scanned last. Each pass handles the two blocks after
    // it and moves a on by 128 bytes; leaving early does not update a, which is fine because the
    // result is already in r and found.
    while (r == Step::next) {
        r = strstr_step512(a + 64, ~std::uint64_t{0}, k, first, anchor, n, found);
        if (r != Step::next) break;
        a += 128;
        r = strstr_step512(a, ~std::uint64_t{0}, k, first, anchor, n, found);
    }
    return r == Step::found ? found : nullptr;
}
#undef ORVID_STRSTR_BLOCKS

// ---- wcschr ----

ORVID_OVERREADS const char16_t* wcschr_base(const char16_t* s, char16_t ch) {
    // Each unit is compared with ch before it is tested for the end, so a search for 0 returns the
    // address of the terminator. A unit is read only after its predecessor proved nonzero, so
    // nothing beyond the terminator is read.
    for (;; s += 4) {
        if (s[0] == ch) return s;
        if (!s[0]) return nullptr;
        if (s[1] == ch) return s + 1;
        if (!s[1]) return nullptr;
        if (s[2] == ch) return s + 2;
        if (!s[2]) return nullptr;
        if (s[3] == ch) return s + 3;
        if (!s[3]) return nullptr;
    }
}

ORVID_SSE42 const char16_t* wcschr_sse42(const char16_t* s, char16_t ch) {
    // Zero needs its own path: as an implicit-length operand it would be an empty string, which
    // ordered mode finds at position 0 of any block.
    if (ch == 0) return s + wcslen_sse42(s);
    // Must come before the alignment loop, which moves by 2 bytes and would never reach a multiple
    // of 16 from an odd address.
    if (offset_in(s, 2)) return wcschr_portable(s, ch);
    for (; offset_in(s, 16) != 0; ++s) {
        if (*s == ch) return s;
        if (!*s) return nullptr;
    }
    // The remaining units become zero, which makes the operand a string of exactly one unit.
    const __m128i one = _mm_cvtsi32_si128(ch);
    for (;; s += 8) {
        const __m128i v = _mm_load_si128(reinterpret_cast<const __m128i*>(s));
        const int i = _mm_cmpistri(one, v, kOrderedW);
        if (i < 8) return s + i;
        // Tested after the index, so a hit in front of the terminator in the same block still
        // counts. A hit behind the terminator is not reported, as those units are invalid to the
        // instruction.
        if (_mm_cmpistrz(one, v, kOrderedW)) return nullptr;
    }
}

// ---- wcscmp / wcsicmp (both operands non-null and different) ----

ORVID_OVERREADS std::int64_t wcscmp_base(const char16_t* a, const char16_t* b) {
    for (;; a += 4, b += 4) {
        // Both operands need the check, since they may sit at different offsets in their pages.
        // When either 8-byte read would cross, the unit loop takes over this step.
        if (!crosses_page(a, 8) && !crosses_page(b, 8)) {
            const std::uint64_t x = get64(a), y = get64(b);
            if (x == y) {
                // Equal words that contain a zero unit mean that both texts ended at the same
                // place with equal contents before it.
                if (has_zero_unit(x)) return 0;
                continue;
            }
        }
        // Differing words may differ only behind a common terminator, so the units decide in
        // order. At such a terminator the difference returned is 0; if four units pass without a
        // decision, the outer loop goes on.
        for (int k = 0; k < 4; ++k)
            if (a[k] != b[k] || !a[k]) return static_cast<std::int64_t>(a[k]) - static_cast<std::int64_t>(b[k]);
    }
}

ORVID_SSE42 std::int64_t wcscmp_sse42(const char16_t* a, const char16_t* b) {
    for (;; a += 8, b += 8) {
        const __m128i va = load_wtext8(a), vb = load_wtext8(b);
        const int i = _mm_cmpistri(va, vb, kDiffW);
        // The result is the difference of the two units as unsigned values, not just a sign: b
        // against a gives 98 - 97 = 1. If one text ended, its unit is 0 and the shorter text sorts
        // first.
        if (i < 8) return static_cast<std::int64_t>(a[i]) - static_cast<std::int64_t>(b[i]);
        // Index 8 also arises when both texts end at the same position, because positions past
        // both ends count as equal. The flags reveal such an end; without them the loop would read
        // on beyond the terminators.
        if (_mm_cmpistrz(va, vb, kDiffW) || _mm_cmpistrs(va, vb, kDiffW)) return 0;
    }
}

ORVID_OVERREADS std::int64_t wcsicmp_base(const char16_t* a, const char16_t* b) {
    for (;; a += 4, b += 4) {
        if (!crosses_page(a, 8) && !crosses_page(b, 8)) {
            const std::uint64_t x = get64(a), y = get64(b);
            // Identical raw units are equal after folding too, so folding is left to the words
            // that differ.
            if (x == y) {
                if (has_zero_unit(x)) return 0;
                continue;
            }
        }
        for (int k = 0; k < 4; ++k) {
            // Folding goes to upper case, which affects the order and not just equality: an
            // underscore (0x5F) sorts after a, since a is compared as 0x41.
            const char16_t ua = fold_upper(a[k]), ub = fold_upper(b[k]);
            if (ua != ub || !ua) return static_cast<std::int64_t>(ua) - static_cast<std::int64_t>(ub);
        }
    }
}

namespace {
ORVID_SSE42 ORVID_INLINE __m128i fold_step(__m128i v) {
    const __m128i range = _mm_setr_epi16('a', 'z', 0, 0, 0, 0, 0, 0);
    // The zeros after a and z end the range operand, leaving one pair of bounds. Units behind the
    // terminator in v are not marked and stay unfolded, which does not matter as the later
    // comparison ignores them.
    const __m128i lower = _mm_cmpistrm(range, v, kRangeMaskW);
    // For a marked unit bit 0x20 is known to be set, so the XOR clears it: 0x6B becomes 0x4B.
    return _mm_xor_si128(v, _mm_and_si128(lower, _mm_set1_epi16(0x20)));
}
ORVID_SSE42 ORVID_INLINE __m128i fold_counted(__m128i v, int len) {
    const __m128i range = _mm_setr_epi16('a', 'z', 0, 0, 0, 0, 0, 0);
    // Lengths are passed explicitly because a counted text may contain zero units; with implicit
    // lengths the letters after such a unit would remain unfolded.
    const __m128i lower = _mm_cmpestrm(range, 2, v, len, kRangeMaskW);
    return _mm_xor_si128(v, _mm_and_si128(lower, _mm_set1_epi16(0x20)));
}
}  // namespace

ORVID_SSE42 std::int64_t wcsicmp_sse42(const char16_t* a, const char16_t* b) {
    for (;; a += 8, b += 8) {
        const __m128i va = fold_step(load_wtext8(a)), vb = fold_step(load_wtext8(b));
        const int i = _mm_cmpistri(va, vb, kDiffW);
        if (i < 8) {
            // The difference must come from the folded units. The raw ones at index i could give
            // another sign, for example for a against B.
            alignas(16) char16_t fa[8], fb[8];
            _mm_store_si128(reinterpret_cast<__m128i*>(fa), va);
            _mm_store_si128(reinterpret_cast<__m128i*>(fb), vb);
            return static_cast<std::int64_t>(fa[i]) - static_cast<std::int64_t>(fb[i]);
        }
        if (_mm_cmpistrz(va, vb, kDiffW) || _mm_cmpistrs(va, vb, kDiffW)) return 0;
    }
}

ORVID_SSE42 bool wstarts_ci_sse42(const char16_t* text, const char16_t* prefix) {
    for (;; text += 8, prefix += 8) {
        const __m128i vp = fold_step(load_wtext8(prefix)), vt = fold_step(load_wtext8(text));
        // Only a match at position 0 is a prefix. A text that ends early fails here, as a prefix
        // unit facing the end of the text counts as unequal, while the empty rest of a finished
        // prefix matches anything.
        if (_mm_cmpistri(vp, vt, kOrderedW) != 0) return false;
        // Without a terminator in this part of the prefix, all 8 units matched nonzero text, so
        // advancing both pointers by 8 stays within both texts.
        if (_mm_cmpistrs(vp, vt, kOrderedW)) return true;  // the prefix ended in this step
    }
}

// ---- wpos / wpos_ci on counted texts (1 <= m <= n - from) ----

namespace {
// The callers have matched unit 0 already and ensure that the start is not past last, so t + m
// stays inside the counted text.
template <bool CI>
ORVID_INLINE bool verify_at(const char16_t* sub, std::size_t m, const char16_t* t) {
    for (std::size_t k = 1; k < m; ++k) {
        if (CI ? fold_upper(t[k]) != fold_upper(sub[k]) : t[k] != sub[k]) return false;
    }
    return true;
}
// Checks the starts from i to last inclusive, one at a time, and returns -1 at once if i is
// already past last.
template <bool CI>
ORVID_INLINE std::int64_t tail_scan(const char16_t* sub, std::size_t m, const char16_t* text, std::size_t i,
                                    std::size_t last) {
    const char16_t f = CI ? fold_upper(sub[0]) : sub[0];
    for (; i <= last; ++i) {
        if ((CI ? fold_upper(text[i]) : text[i]) == f && verify_at<CI>(sub, m, text + i))
            return static_cast<std::int64_t>(i);
    }
    return -1;
}
// Gives a letter its counterpart in the other case and returns anything else unchanged. For a
// non-letter the second compare in the scans then merely repeats the first.
ORVID_INLINE char16_t other_case(char16_t c) {
    if (c >= u'a' && c <= u'z') return static_cast<char16_t>(c - 32);
    if (c >= u'A' && c <= u'Z') return static_cast<char16_t>(c + 32);
    return c;
}

template <bool CI>
ORVID_OVERREADS ORVID_INLINE std::int64_t wpos_sse2_impl(const char16_t* sub, std::size_t m, const char16_t* text,
                                                     std::size_t n, std::size_t i) {
    // The last possible start, so that m units still fit. The subtraction is unsigned and relies
    // on m <= n.
    const std::size_t last = n - m;
    const __m128i f1 = _mm_set1_epi16(static_cast<short>(sub[0]));
    const __m128i f2 = _mm_set1_epi16(static_cast<short>(CI ? other_case(sub[0]) : sub[0]));
    // Only whole vectors inside the text are loaded; the rest goes to tail_scan. With n = 20 and m
    // = 3, last is 17, the vectors start at 0 and 8, and the tail checks starts 16 and 17.
    for (; i + 8 <= n && i <= last; i += 8) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + i));
        __m128i eq = _mm_cmpeq_epi16(v, f1);
        if (CI) eq = _mm_or_si128(eq, _mm_cmpeq_epi16(v, f2));
        // A matching unit sets two mask bits; keeping the even one means that each position is
        // visited once and that half its bit number is the unit index.
        for (std::uint32_t c = static_cast<std::uint32_t>(_mm_movemask_epi8(eq)) & 0x5555u; c; c &= c - 1) {
            const std::size_t pos = i + ctz(c) / 2;
            // Positions come in ascending order, so once one lies past last no later one can fit.
            if (pos > last) return -1;
            if (verify_at<CI>(sub, m, text + pos)) return static_cast<std::int64_t>(pos);
        }
    }
    return tail_scan<CI>(sub, m, text, i, last);
}

template <bool CI>
ORVID_AVX2 ORVID_INLINE std::int64_t wpos_avx2_impl(const char16_t* sub, std::size_t m, const char16_t* text,
                                                   std::size_t n, std::size_t i) {
    const std::size_t last = n - m;
    const __m256i f1 = _mm256_set1_epi16(static_cast<short>(sub[0]));
    const __m256i f2 = _mm256_set1_epi16(static_cast<short>(CI ? other_case(sub[0]) : sub[0]));
    // The same scheme with 16 units per step, so up to 15 units of the text may be left to the
    // tail scan.
    for (; i + 16 <= n && i <= last; i += 16) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(text + i));
        __m256i eq = _mm256_cmpeq_epi16(v, f1);
        if (CI) eq = _mm256_or_si256(eq, _mm256_cmpeq_epi16(v, f2));
        for (std::uint32_t c = static_cast<std::uint32_t>(_mm256_movemask_epi8(eq)) & 0x55555555u; c; c &= c - 1) {
            const std::size_t pos = i + ctz(c) / 2;
            if (pos > last) return -1;
            if (verify_at<CI>(sub, m, text + pos)) return static_cast<std::int64_t>(pos);
        }
    }
    return tail_scan<CI>(sub, m, text, i, last);
}

template <bool CI>
ORVID_SSE42 ORVID_INLINE std::int64_t wpos_sse42_impl(const char16_t* sub, std::size_t m, const char16_t* text,
                                                     std::size_t n, std::size_t i) {
    const std::size_t last = n - m;
    const int la = m < 8 ? static_cast<int>(m) : 8;
    // Up to 8 units of the needle serve as the search pattern. A shorter needle is copied by
    // count, so nothing past its end is read.
    __m128i head = load_units(sub, static_cast<std::size_t>(la));
    if (CI) head = fold_counted(head, la);
    while (i <= last) {
        // While i <= last at least m units remain, so lb is at least 1 and the loop always
        // advances.
        const int lb = n - i < 8 ? static_cast<int>(n - i) : 8;
        __m128i v = load_units(text + i, static_cast<std::size_t>(lb));
        if (CI) v = fold_counted(v, lb);
        const int idx = _mm_cmpestri(head, la, v, lb, kOrderedW);
        // No hit gives index 8, which is never below lb. Skipping the whole block loses nothing,
        // because a needle that starts in it and runs over its end is reported as a hit.
        if (idx >= lb) {
            i += static_cast<std::size_t>(lb);
            continue;
        }
        const std::size_t pos = i + static_cast<std::size_t>(idx);
        // The check also protects the comparison below, which reads m units from pos and would
        // otherwise run past the end of the text.
        if (pos > last) return -1;
        bool ok = true;
        std::size_t k = 0;
        // The exact search compares whole vectors as long as 8 needle units remain, and the unit
        // loop finishes the rest. The case-insensitive search leaves k at 0 and folds unit by unit
        // from the start.
        if (!CI) {
            for (; k + 8 <= m; k += 8) {
                const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(sub + k));
                const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + pos + k));
                if (_mm_movemask_epi8(_mm_cmpeq_epi16(x, y)) != 0xFFFF) {
                    ok = false;
                    break;
                }
            }
        }
        for (; ok && k < m; ++k) {
            if (CI ? fold_upper(text[pos + k]) != fold_upper(sub[k]) : text[pos + k] != sub[k]) ok = false;
        }
        if (ok) return static_cast<std::int64_t>(pos);
        // Only one unit is skipped after a failed hit, since a match may start inside the part
        // that was just compared.
        i = pos + 1;
    }
    return -1;
}
}  // namespace

// The start index f only sets where the scan begins; the result counts units from t itself, or is
// -1. These wrappers fix the case mode at compile time, so the inner loops carry no run-time test
// for it.
std::int64_t wpos_sse2(const char16_t* s, std::size_t m, const char16_t* t, std::size_t n, std::size_t f) {
    return wpos_sse2_impl<false>(s, m, t, n, f);
}
std::int64_t wpos_ci_sse2(const char16_t* s, std::size_t m, const char16_t* t, std::size_t n, std::size_t f) {
    return wpos_sse2_impl<true>(s, m, t, n, f);
}
ORVID_AVX2 std::int64_t wpos_avx2(const char16_t* s, std::size_t m, const char16_t* t, std::size_t n, std::size_t f) {
    return wpos_avx2_impl<false>(s, m, t, n, f);
}
ORVID_AVX2 std::int64_t wpos_ci_avx2(const char16_t* s, std::size_t m, const char16_t* t, std::size_t n,
                                     std::size_t f) {
    return wpos_avx2_impl<true>(s, m, t, n, f);
}
ORVID_SSE42 std::int64_t wpos_sse42(const char16_t* s, std::size_t m, const char16_t* t, std::size_t n,
                                    std::size_t f) {
    return wpos_sse42_impl<false>(s, m, t, n, f);
}
ORVID_SSE42 std::int64_t wpos_ci_sse42(const char16_t* s, std::size_t m, const char16_t* t, std::size_t n,
                                       std::size_t f) {
    return wpos_sse42_impl<true>(s, m, t, n, f);
}

}  // namespace orvid::base::fastrt
#endif
