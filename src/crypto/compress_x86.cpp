// Vector compress variants, their selection by the processor record and the
// table of all variants.
#include <x86intrin.h>

#include <atomic>

#include "crypto/compress.h"
#include "crypto/compress_tables.h"

namespace orvid::crypto {

namespace v_ssse3 {
// The same include is expanded once per namespace, so functions such as sha1_blocks exist in
// separate copies that differ in the target attribute SIMD_FN carries. The namespaces keep the
// equal names apart, and the macro has to be undefined before the next one gives it another value.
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
// XOP is named together with AVX, and SIMD_XOP is defined for the span of this one include so that
// it cannot reach another copy. Of this namespace the wrappers below call just sha512_blocks,
// which is one reason for the unused attribute.
#define SIMD_FN __attribute__((target("avx,xop"), unused))
#define SIMD_XOP 1
#include "crypto/compress_simd.inc"
#undef SIMD_XOP
#undef SIMD_FN
}  // namespace v_xop

// AVX2 with BMI2: the message schedules of two blocks are made side by side
// in the two halves of 256-bit registers (the per-lane shuffles of AVX2 keep
// the halves apart), interleaved with the rounds of the first block; the
// second block's rounds then only read their words. The rounds use BMI2's
// non-destructive rotations (RORX) and ANDN.
namespace v_avx2 {
// The target is set per function, not for the whole file, so code that runs before the processor
// is checked does not need AVX2. The helpers carry it too, since the intrinsics need it and they
// are meant to be inlined into the block functions.
#define A2_FN __attribute__((target("avx2,bmi,bmi2"), unused))

// n has to lie in 1 to 31: with 0 the opposite shift would be by 32, which is undefined for a
// 32-bit value. The rounds pass constants from 2 to 30.
A2_FN static inline uint32_t rol(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }
A2_FN static inline uint32_t ror(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }
template <int N>
A2_FN static inline __m256i vrol(__m256i x) {
    return _mm256_or_si256(_mm256_slli_epi32(x, N), _mm256_srli_epi32(x, 32 - N));
}
template <int N>
A2_FN static inline __m256i vror(__m256i x) {
    return _mm256_or_si256(_mm256_srli_epi32(x, N), _mm256_slli_epi32(x, 32 - N));
}
// Sixteen bytes of each block, byte-swapped to big-endian words.
A2_FN static inline __m256i load_pair(const uint8_t* a, const uint8_t* b, int off, __m256i bswap) {
    // The cast leaves the upper half undefined until the insert fills it with b's bytes, so a ends
    // in the low half and b in the high half. The loads are unaligned because the message may
    // start at any address. off counts bytes from the start of a block.
    const __m256i v = _mm256_inserti128_si256(
        _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + off))),
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + off)), 1);
    // The byte shuffle works within each 128-bit half, which is why the callers' mask holds the
    // same sixteen indices twice.
    return _mm256_shuffle_epi8(v, bswap);
}
// The round constants of words t..t+3, for both halves.
A2_FN static inline __m256i kpair(int t) {
    // This is an aligned load, so t must be a multiple of 4: kSha256K is aligned to 64 bytes, and
    // four words are 16 bytes. The broadcast gives both blocks the same four constants.
    return _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(kSha256K + t)));
}
// The last term is a plain shift, not a rotation, so the top three bits get two terms only. sigma1
// does the same with its top ten bits.
A2_FN static inline __m256i sigma0(__m256i x) {
    return _mm256_xor_si256(_mm256_xor_si256(vror<7>(x), vror<18>(x)), _mm256_srli_epi32(x, 3));
}
A2_FN static inline __m256i sigma1(__m256i x) {
    return _mm256_xor_si256(_mm256_xor_si256(vror<17>(x), vror<19>(x)), _mm256_srli_epi32(x, 10));
}
// The schedule of word group t/4 of both blocks lies at wk[2t .. 2t+7]: the
// first block's four words, then the second's.
#define A2_W(wk, t, second) (wk)[2 * ((t) & ~3) + ((second) ? 4 : 0) + ((t) & 3)]

// h holds the eight state words and is updated in place; p points to n whole blocks of 64 bytes.
// With n of zero or less the loop does not run and h stays as it was. Padding and length are the
// caller's business.
A2_FN static void sha256_blocks(uint32_t* h, const uint8_t* p, int32_t n) {
    const __m256i bswap = _mm256_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12, 3, 2, 1, 0, 7, 6,
                                           5, 4, 11, 10, 9, 8, 15, 14, 13, 12);
    // 64 rounds for two blocks make 128 words. The aligned 256-bit stores below need at least
    // 32-byte alignment.
    alignas(64) uint32_t wk[128];
    // Blocks are taken in pairs. For n = 3 the passes see n = 3 and n = 1, then n = -1 ends the
    // loop.
    for (; n > 0; n -= 2, p += 128) {
        // Pointing q back at p keeps load_pair from reading 64 bytes beyond the end of the message
        // when no second block exists.
        const uint8_t* q = n > 1 ? p + 64 : p;  // an odd last block is scheduled twice, run once
        __m256i x0 = load_pair(p, q, 0, bswap), x1 = load_pair(p, q, 16, bswap), x2 = load_pair(p, q, 32, bswap),
                x3 = load_pair(p, q, 48, bswap);
        // What is stored is the word plus its round constant, so a round adds a single value. The
        // plain words stay in x0 to x3, because the schedule recurrence needs them without the
        // constant.
        _mm256_store_si256(reinterpret_cast<__m256i*>(wk + 0), _mm256_add_epi32(x0, kpair(0)));
        _mm256_store_si256(reinterpret_cast<__m256i*>(wk + 8), _mm256_add_epi32(x1, kpair(4)));
        _mm256_store_si256(reinterpret_cast<__m256i*>(wk + 16), _mm256_add_epi32(x2, kpair(8)));
        _mm256_store_si256(reinterpret_cast<__m256i*>(wk + 24), _mm256_add_epi32(x3, kpair(12)));
        V_KEEP_IN_MEMORY();
// Makes words t to t+3 from a window in which x0 starts at W[t-16] and x3 ends at W[t-1]. w15
// starts at W[t-15] and w7 at W[t-7]. The sigma1 term needs W[t-2], so it takes two steps: x3's
// upper two words finish lanes 0 and 1, then those fresh words, shifted up, finish lanes 2 and 3.
// The zero lanes add nothing, as sigma1(0) is 0. From t = 64 on it does nothing.
#define A2_SCHED256(t)                                                                         \
    if ((t) < 64) {                                                                            \
        const __m256i w15 = _mm256_alignr_epi8(x1, x0, 4);                                     \
        const __m256i w7 = _mm256_alignr_epi8(x3, x2, 4);                                      \
        __m256i r = _mm256_add_epi32(_mm256_add_epi32(x0, sigma0(w15)), w7);                   \
        r = _mm256_add_epi32(r, sigma1(_mm256_srli_si256(x3, 8)));                             \
        r = _mm256_add_epi32(r, sigma1(_mm256_slli_si256(r, 8)));                              \
        _mm256_store_si256(reinterpret_cast<__m256i*>(wk + 2 * (t)), _mm256_add_epi32(r, kpair(t))); \
        V_KEEP_IN_MEMORY();                                                                    \
        x0 = x1;                                                                               \
        x1 = x2;                                                                               \
        x2 = x3;                                                                               \
        x3 = r;                                                                                \
    }
        // Ch as two disjoint halves added; Maj as b ^ ((a ^ b) & (b ^ c)),
        // whose b ^ c is the a ^ b of the round before.
#define A2_R256(a, b, c, d, e, f, g, hh, w)                                                  \
    {                                                                                        \
        const uint32_t t1 = hh + (w) + (ror(e, 6) ^ ror(e, 11) ^ ror(e, 25)) + ((e & f) + (~e & g)); \
        const uint32_t ab = a ^ b;                                                           \
        const uint32_t t2 = (ror(a, 2) ^ ror(a, 13) ^ ror(a, 22)) + (b ^ (ab & bc));         \
        bc = ab;                                                                             \
        d += t1;                                                                             \
        hh = t1 + t2;                                                                        \
    }
        {
            // The extra braces limit these names to the first block, so that the second can
            // declare its own from the updated h.
            uint32_t A = h[0], B = h[1], C = h[2], D = h[3], E = h[4], F = h[5], G = h[6], H = h[7];
            // Round 0 has no round before it to leave b ^ c behind, so it is worked out here. From
            // then on the round macro carries it forward in bc.
            uint32_t bc = B ^ C;
#pragma GCC unroll 8
            // Eight passes of eight rounds, unrolled fully. t is then a constant in each copy, so
            // the bounds test in the schedule macro and the index arithmetic of A2_W can be folded
            // away.
            for (int t = 0; t < 64; t += 8) {
                // The schedule runs 16 words ahead of the rounds: at t = 0 it stores words 16 to
                // 19 while the rounds read words 0 to 3. At t = 48 it is asked for word 64 and
                // stops producing.
                A2_SCHED256(t + 16);
                // The variables are not moved between rounds; the argument list turns by one place
                // instead, and after eight rounds the names are back where they began. A2_W finds
                // the word: for t + 5 at t = 0 the index is 2 * 4 + 1 = 9 for the first block and
                // 13 for the second.
                A2_R256(A, B, C, D, E, F, G, H, A2_W(wk, t + 0, false));
                A2_R256(H, A, B, C, D, E, F, G, A2_W(wk, t + 1, false));
                A2_R256(G, H, A, B, C, D, E, F, A2_W(wk, t + 2, false));
                A2_R256(F, G, H, A, B, C, D, E, A2_W(wk, t + 3, false));
                A2_SCHED256(t + 20);
                A2_R256(E, F, G, H, A, B, C, D, A2_W(wk, t + 4, false));
                A2_R256(D, E, F, G, H, A, B, C, A2_W(wk, t + 5, false));
                A2_R256(C, D, E, F, G, H, A, B, A2_W(wk, t + 6, false));
                A2_R256(B, C, D, E, F, G, H, A, A2_W(wk, t + 7, false));
            }
            h[0] += A; h[1] += B; h[2] += C; h[3] += D; h[4] += E; h[5] += F; h[6] += G; h[7] += H;
        }
        // The second block must start from h after the first block's sums were added, as the
        // chaining demands. That is why only its schedule, which does not depend on the state,
        // could be made in advance.
        if (n > 1) {
            uint32_t A = h[0], B = h[1], C = h[2], D = h[3], E = h[4], F = h[5], G = h[6], H = h[7];
            uint32_t bc = B ^ C;
#pragma GCC unroll 8
            for (int t = 0; t < 64; t += 8) {
                A2_R256(A, B, C, D, E, F, G, H, A2_W(wk, t + 0, true));
                A2_R256(H, A, B, C, D, E, F, G, A2_W(wk, t + 1, true));
                A2_R256(G, H, A, B, C, D, E, F, A2_W(wk, t + 2, true));
                A2_R256(F, G, H, A, B, C, D, E, A2_W(wk, t + 3, true));
                A2_R256(E, F, G, H, A, B, C, D, A2_W(wk, t + 4, true));
                A2_R256(D, E, F, G, H, A, B, C, A2_W(wk, t + 5, true));
                A2_R256(C, D, E, F, G, H, A, B, A2_W(wk, t + 6, true));
                A2_R256(B, C, D, E, F, G, H, A, A2_W(wk, t + 7, true));
            }
            h[0] += A; h[1] += B; h[2] += C; h[3] += D; h[4] += E; h[5] += F; h[6] += G; h[7] += H;
        }
#undef A2_SCHED256
#undef A2_R256
    }
}

// The same pairing of blocks as in sha256_blocks, with five state words and 80 rounds. h is
// updated in place and n counts blocks of 64 bytes.
A2_FN static void sha1_blocks(uint32_t* h, const uint8_t* p, int32_t n) {
    const __m256i bswap = _mm256_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12, 3, 2, 1, 0, 7, 6,
                                           5, 4, 11, 10, 9, 8, 15, 14, 13, 12);
    // One constant for each run of twenty rounds, picked by t / 20.
    static constexpr uint32_t k[4] = {0x5a827999u, 0x6ed9eba1u, 0x8f1bbcdcu, 0xca62c1d6u};
    alignas(64) uint32_t wk[160];
    for (; n > 0; n -= 2, p += 128) {
        const uint8_t* q = n > 1 ? p + 64 : p;
        __m256i x0 = load_pair(p, q, 0, bswap), x1 = load_pair(p, q, 16, bswap), x2 = load_pair(p, q, 32, bswap),
                x3 = load_pair(p, q, 48, bswap);
        // The sixteen message words all belong to rounds 0 to 19, so they take the first constant
        // alone.
        const __m256i k0 = _mm256_set1_epi32(static_cast<int>(k[0]));
        _mm256_store_si256(reinterpret_cast<__m256i*>(wk + 0), _mm256_add_epi32(x0, k0));
        _mm256_store_si256(reinterpret_cast<__m256i*>(wk + 8), _mm256_add_epi32(x1, k0));
        _mm256_store_si256(reinterpret_cast<__m256i*>(wk + 16), _mm256_add_epi32(x2, k0));
        _mm256_store_si256(reinterpret_cast<__m256i*>(wk + 24), _mm256_add_epi32(x3, k0));
        V_KEEP_IN_MEMORY();
        // As the SSSE3 form, per 128-bit half: words 16 to 31 by the defining
        // recurrence (the last lane fixed after the vector step), 32 to 79 by
        // W[t] = rol2(W[t-6] ^ W[t-16] ^ W[t-28] ^ W[t-32]).
        __m256i x4 = x0, x5 = x1, x6 = x2, x7 = x3;
        // x0 to x7 form a window over the last 32 words. At t = 16 just x4 to x7 hold real words;
        // the zeros are placeholders that are never read, because the branch using x0 and x1
        // starts at t = 32. By then four shifts have moved words 0 to 15 into x0 to x3.
        x0 = x1 = x2 = x3 = _mm256_setzero_si256();
// Below t = 32 the inputs are W[t-16], W[t-14], W[t-8] and W[t-3]. Lane 3 would need W[t], which
// is being made in lane 0, so that lane is moved up, rotated once more and mixed in. From 32 on
// the nearest input is W[t-6], for lane 3 W[t-3], so all four lanes are ready at once. Groups
// start at multiples of 4 and so never straddle a change of constant: t = 36 takes k[1], t = 40
// takes k[2].
#define A2_SCHED1(t)                                                                                 \
    if ((t) < 80) {                                                                                  \
        __m256i r;                                                                                   \
        if ((t) < 32) {                                                                              \
            const __m256i tmp = _mm256_xor_si256(_mm256_xor_si256(x4, _mm256_alignr_epi8(x5, x4, 8)), \
                                                 _mm256_xor_si256(x6, _mm256_srli_si256(x7, 4)));    \
            r = vrol<1>(tmp);                                                                        \
            r = _mm256_xor_si256(r, vrol<1>(_mm256_slli_si256(r, 12)));                              \
        } else {                                                                                     \
            const __m256i far = _mm256_xor_si256(_mm256_xor_si256(x0, x1), x4);                      \
            r = vrol<2>(_mm256_xor_si256(far, _mm256_alignr_epi8(x7, x6, 8)));                       \
        }                                                                                            \
        _mm256_store_si256(reinterpret_cast<__m256i*>(wk + 2 * (t)),                                 \
                           _mm256_add_epi32(r, _mm256_set1_epi32(static_cast<int>(k[(t) / 20]))));   \
        V_KEEP_IN_MEMORY();                                                                          \
        x0 = x1;                                                                                     \
        x1 = x2;                                                                                     \
        x2 = x3;                                                                                     \
        x3 = x4;                                                                                     \
        x4 = x5;                                                                                     \
        x5 = x6;                                                                                     \
        x6 = x7;                                                                                     \
        x7 = r;                                                                                      \
    }
#define A2_R1(f, a, b, c, d, e, w)      \
    e += rol(a, 5) + f(b, c, d) + (w); \
    b = rol(b, 30)
        // Ch and Maj as sums of disjoint parts (ANDN for the first).
#define A2_F1(b, c, d) ((b & c) + (~b & d))
// Parity, used for rounds 20 to 39 and 60 to 79.
#define A2_F2(b, c, d) (b ^ c ^ d)
// The two parts never have the same bit set, since b & c needs equal bits and b ^ c unequal ones.
// The sum therefore has no carries: for bits b = 1, c = 0, d = 1 it is 0 + 1 = 1.
#define A2_F3(b, c, d) ((b & c) + (d & (b ^ c)))
// Twenty rounds on the a to e of the enclosing block. The names turn by one place per round and
// are back in order after five, so calls can follow one another directly. With sched set, one
// group of four words is made before each four rounds, again 16 ahead: the call with t = 0 makes
// words 16 to 35, and the one with t = 60 makes 76 to 79 and skips the rest.
#define A2_20(f, t, second, sched)                                                                      \
    if (sched) A2_SCHED1(t + 16);                                                                       \
    A2_R1(f, a, b, c, d, e, A2_W(wk, t, second)); A2_R1(f, e, a, b, c, d, A2_W(wk, t + 1, second));     \
    A2_R1(f, d, e, a, b, c, A2_W(wk, t + 2, second)); A2_R1(f, c, d, e, a, b, A2_W(wk, t + 3, second)); \
    if (sched) A2_SCHED1(t + 20);                                                                       \
    A2_R1(f, b, c, d, e, a, A2_W(wk, t + 4, second)); A2_R1(f, a, b, c, d, e, A2_W(wk, t + 5, second)); \
    A2_R1(f, e, a, b, c, d, A2_W(wk, t + 6, second)); A2_R1(f, d, e, a, b, c, A2_W(wk, t + 7, second)); \
    if (sched) A2_SCHED1(t + 24);                                                                       \
    A2_R1(f, c, d, e, a, b, A2_W(wk, t + 8, second)); A2_R1(f, b, c, d, e, a, A2_W(wk, t + 9, second)); \
    A2_R1(f, a, b, c, d, e, A2_W(wk, t + 10, second)); A2_R1(f, e, a, b, c, d, A2_W(wk, t + 11, second)); \
    if (sched) A2_SCHED1(t + 28);                                                                       \
    A2_R1(f, d, e, a, b, c, A2_W(wk, t + 12, second)); A2_R1(f, c, d, e, a, b, A2_W(wk, t + 13, second)); \
    A2_R1(f, b, c, d, e, a, A2_W(wk, t + 14, second)); A2_R1(f, a, b, c, d, e, A2_W(wk, t + 15, second)); \
    if (sched) A2_SCHED1(t + 32);                                                                       \
    A2_R1(f, e, a, b, c, d, A2_W(wk, t + 16, second)); A2_R1(f, d, e, a, b, c, A2_W(wk, t + 17, second)); \
    A2_R1(f, c, d, e, a, b, A2_W(wk, t + 18, second)); A2_R1(f, b, c, d, e, a, A2_W(wk, t + 19, second))
        {
            uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
            A2_20(A2_F1, 0, false, true);
            A2_20(A2_F2, 20, false, true);
            A2_20(A2_F3, 40, false, true);
            A2_20(A2_F2, 60, false, true);
            h[0] += a; h[1] += b; h[2] += c; h[3] += d; h[4] += e;
        }
        // With sched false the rounds just read the second block's half of wk, which the pass
        // above filled. h already includes the first block.
        if (n > 1) {
            uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
            A2_20(A2_F1, 0, true, false);
            A2_20(A2_F2, 20, true, false);
            A2_20(A2_F3, 40, true, false);
            A2_20(A2_F2, 60, true, false);
            h[0] += a; h[1] += b; h[2] += c; h[3] += d; h[4] += e;
        }
#undef A2_SCHED1
#undef A2_R1
#undef A2_F1
#undef A2_F2
#undef A2_F3
#undef A2_20
    }
}
#undef A2_W
#undef A2_FN
}  // namespace v_avx2

// The SHA extensions: SHA256RNDS2 runs two rounds on the state held as
// ABEF and CDGH, SHA1RNDS4 four rounds on ABCD with E beside it; the
// MSG1/MSG2 instructions make the message schedule four words at a time
// (SHA-1's by the rule of its recurrence, with the middle term added by a
// plain exclusive or). Round group g covers rounds 4g to 4g+3; the four
// message registers hold the words of groups g to g+3 in turn.
namespace v_shani {
#define NI_FN __attribute__((target("sha,sse4.1"), unused))

NI_FN static void sha256_blocks(uint32_t* h, const uint8_t* p, int32_t n) {
    // Reverses the bytes inside each 32-bit word and leaves the order of the words alone.
    // sha1_blocks needs a different mask.
    const __m128i bswap = _mm_set_epi64x(0x0c0d0e0f08090a0bLL, 0x0405060700010203LL);
    // DCBA and HGFE as stored, rearranged into ABEF and CDGH.
    __m128i tmp = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(h)), 0xB1);  // CDAB
    // The letters in these notes run from the highest lane down. state0 has to be built before
    // state1 is overwritten, because both take their half from the EFGH order made here.
    __m128i state1 = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(h + 4)), 0x1B);  // EFGH
    __m128i state0 = _mm_alignr_epi8(tmp, state1, 8);  // ABEF
    state1 = _mm_blend_epi16(state1, tmp, 0xF0);      // CDGH
    // The state stays in the ABEF and CDGH form from block to block; the rearranging is paid for
    // once per call, not once per block.
    for (; n > 0; --n, p += 64) {
        const __m128i abef = state0, cdgh = state1;
        __m128i m[4], msg;
        // Words of group g+1 finished (MSG2) from g = 3, words of group g+3
        // begun (MSG1) up to g = 12.
#define NI_R256(g)                                                                                      \
    if ((g) < 4) m[(g)] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * (g))), bswap); \
    msg = _mm_add_epi32(m[(g) & 3], _mm_load_si128(reinterpret_cast<const __m128i*>(kSha256K + 4 * (g))));          \
    state1 = _mm_sha256rnds2_epu32(state1, state0, msg);                                                 \
    if ((g) >= 3 && (g) <= 14) {                                                                         \
        m[((g) + 1) & 3] = _mm_add_epi32(m[((g) + 1) & 3], _mm_alignr_epi8(m[(g) & 3], m[((g) + 3) & 3], 4)); \
        m[((g) + 1) & 3] = _mm_sha256msg2_epu32(m[((g) + 1) & 3], m[(g) & 3]);                         \
    }                                                                                                    \
    state0 = _mm_sha256rnds2_epu32(state0, state1, _mm_shuffle_epi32(msg, 0x0E));                       \
    if ((g) >= 1 && (g) <= 12) m[((g) + 3) & 3] = _mm_sha256msg1_epu32(m[((g) + 3) & 3], m[(g) & 3]);
        // SHA256RNDS2 reads the low two words of msg, so the 0x0E shuffle brings the upper two
        // down for the second half of a group. The two state registers swap roles with each
        // instruction and are back after two. Group 4, for example, is begun by MSG1 at g = 1,
        // then at g = 3 gets W[t-7] through the alignr and is finished by MSG2. MSG1 must stay
        // last in a group: it overwrites group g-1, which the alignr still reads.
        NI_R256(0) NI_R256(1) NI_R256(2) NI_R256(3) NI_R256(4) NI_R256(5) NI_R256(6) NI_R256(7)
        NI_R256(8) NI_R256(9) NI_R256(10) NI_R256(11) NI_R256(12) NI_R256(13) NI_R256(14) NI_R256(15)
#undef NI_R256
        state0 = _mm_add_epi32(state0, abef);
        state1 = _mm_add_epi32(state1, cdgh);
    }
    // Undoes the rearranging at the top so that h is again in plain word order. tmp has to be
    // taken before state0 is reused for DCBA, since the HGFE step needs its upper half.
    tmp = _mm_shuffle_epi32(state0, 0x1B);                  // FEBA
    state1 = _mm_shuffle_epi32(state1, 0xB1);               // DCHG
    state0 = _mm_blend_epi16(tmp, state1, 0xF0);            // DCBA
    state1 = _mm_alignr_epi8(state1, tmp, 8);               // HGFE
    _mm_storeu_si128(reinterpret_cast<__m128i*>(h), state0);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(h + 4), state1);
}

NI_FN static void sha1_blocks(uint32_t* h, const uint8_t* p, int32_t n) {
    // Reverses all sixteen bytes, so the words become big-endian and the first of them also lands
    // in the highest lane, where the SHA-1 instructions expect it.
    const __m128i bswap = _mm_set_epi64x(0x0001020304050607LL, 0x08090a0b0c0d0e0fLL);
    // A goes to the highest lane in the same way, and E below sits alone in the highest lane of
    // e0.
    __m128i abcd = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(h)), 0x1B);
    __m128i e0 = _mm_set_epi32(static_cast<int>(h[4]), 0, 0, 0);
    for (; n > 0; --n, p += 64) {
        const __m128i abcd_save = abcd, e0_save = e0;
        __m128i m[4], e1;
        // E of group g (its message words added by SHA1NEXTE from g = 1)
        // alternates between e0 and e1; the other keeps ABCD for the next
        // group. Words of group g+1 finished (MSG2) from g = 3, the middle
        // term of group g+2 added up to g = 17, group g+3 begun (MSG1) up
        // to g = 16.
#define NI_LOAD(g) m[(g)] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * (g))), bswap)
// EG enters holding ABCD as it was before the previous group. Four rounds later E is that A
// rotated left by 30, which SHA1NEXTE computes while adding the message words. EO must copy abcd
// before the rounds change it. The round function number is g / 5, an immediate: groups 5 to 9 use
// 1. Group 4 shows the schedule: MSG1 at g = 1, the exclusive or with group 2 at g = 2, MSG2 at g
// = 3.
#define NI_R1(g, EG, EO)                                                                                 \
    if ((g) < 4) NI_LOAD(g);                                                                             \
    EG = _mm_sha1nexte_epu32(EG, m[(g) & 3]);                                                            \
    EO = abcd;                                                                                           \
    if ((g) >= 3 && (g) <= 18) m[((g) + 1) & 3] = _mm_sha1msg2_epu32(m[((g) + 1) & 3], m[(g) & 3]);     \
    abcd = _mm_sha1rnds4_epu32(abcd, EG, (g) / 5);                                                       \
    if ((g) <= 16) m[((g) + 3) & 3] = _mm_sha1msg1_epu32(m[((g) + 3) & 3], m[(g) & 3]);                 \
    if ((g) >= 2 && (g) <= 17) m[((g) + 2) & 3] = _mm_xor_si128(m[((g) + 2) & 3], m[(g) & 3]);
        // Group 0 stands apart because its E comes straight from the state and must not be
        // rotated; a plain addition takes the place of SHA1NEXTE.
        NI_LOAD(0);
        e0 = _mm_add_epi32(e0, m[0]);
        e1 = abcd;
        abcd = _mm_sha1rnds4_epu32(abcd, e0, 0);
        // Odd groups take E from e1, even ones from e0. Group 19 leaves in e0 the ABCD from before
        // it, so the SHA1NEXTE after the groups both derives the final E and adds the saved one.
        NI_R1(1, e1, e0) NI_R1(2, e0, e1) NI_R1(3, e1, e0) NI_R1(4, e0, e1) NI_R1(5, e1, e0)
        NI_R1(6, e0, e1) NI_R1(7, e1, e0) NI_R1(8, e0, e1) NI_R1(9, e1, e0) NI_R1(10, e0, e1)
        NI_R1(11, e1, e0) NI_R1(12, e0, e1) NI_R1(13, e1, e0) NI_R1(14, e0, e1) NI_R1(15, e1, e0)
        NI_R1(16, e0, e1) NI_R1(17, e1, e0) NI_R1(18, e0, e1) NI_R1(19, e1, e0)
#undef NI_R1
#undef NI_LOAD
        e0 = _mm_sha1nexte_epu32(e0, e0_save);
        abcd = _mm_add_epi32(abcd, abcd_save);
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(h), _mm_shuffle_epi32(abcd, 0x1B));
    // E was kept in the highest lane throughout, so lane 3 is the one to take; this extract is an
    // SSE4.1 instruction.
    h[4] = static_cast<uint32_t>(_mm_extract_epi32(e0, 3));
}
#undef NI_FN
}  // namespace v_shani

// The void pointers give these wrappers the common TCompressProc signature. CurrentHash must point
// to the state words, and nBuffers counts blocks, not bytes. Nothing here checks the processor: on
// one without the instructions the call faults, so go through the select functions or test the
// variant's predicate first.
void sha1_compress_shani(void* CurrentHash, const void* HashBuffer, int32_t nBuffers) {
    v_shani::sha1_blocks(static_cast<uint32_t*>(CurrentHash), static_cast<const uint8_t*>(HashBuffer), nBuffers);
}
void sha256_compress_shani(void* CurrentHash, const void* HashBuffer, int32_t nBuffers) {
    v_shani::sha256_blocks(static_cast<uint32_t*>(CurrentHash), static_cast<const uint8_t*>(HashBuffer), nBuffers);
}

void sha1_compress_avx2(void* CurrentHash, const void* HashBuffer, int32_t nBuffers) {
    v_avx2::sha1_blocks(static_cast<uint32_t*>(CurrentHash), static_cast<const uint8_t*>(HashBuffer), nBuffers);
}
void sha256_compress_avx2(void* CurrentHash, const void* HashBuffer, int32_t nBuffers) {
    v_avx2::sha256_blocks(static_cast<uint32_t*>(CurrentHash), static_cast<const uint8_t*>(HashBuffer), nBuffers);
}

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
// SHA-512 works on 64-bit state words, hence the different cast; its blocks are 128 bytes.
void sha512_compress_avx(void* CurrentHash, const void* HashBuffer, int32_t nBuffers) {
    v_avx::sha512_blocks(static_cast<uint64_t*>(CurrentHash), static_cast<const uint8_t*>(HashBuffer), nBuffers);
}
void sha512_compress_xop(void* CurrentHash, const void* HashBuffer, int32_t nBuffers) {
    v_xop::sha512_blocks(static_cast<uint64_t*>(CurrentHash), static_cast<const uint8_t*>(HashBuffer), nBuffers);
}

// The SHA instructions take their operands in SSE registers and the byte
// order is fixed with SSSE3's shuffle; SSE4.1 supplies the blend and extract.
static bool sha_usable(const base::TCpuInfo& cpu) {
    return cpu.sha != 0 && cpu.has(base::kInsSsse3) && cpu.has(base::kInsSse41);
}

// The tests run in order of preference and the first match wins, so a processor with both SHA and
// AVX2 gets the SHA form. BMI2 is tested beside AVX2 because the AVX2 functions are compiled for
// both.
TCompressProc select_sha1_compress(const base::TCpuInfo& cpu) {
    if (sha_usable(cpu)) return sha1_compress_shani;
    if (cpu.has(base::kInsAvx2) && cpu.has(base::kInsBmi2)) return sha1_compress_avx2;
    if (cpu.has(base::kInsAvx)) return sha1_compress_avx;
    // A processor marked slow_ssse3 falls through to sha1_compress although it could run the SSSE3
    // form. The variant table still reports that form as available there, because its predicate
    // asks what can run, not what is preferred.
    if (cpu.has(base::kInsSsse3) && !cpu.slow_ssse3()) return sha1_compress_ssse3;
    return sha1_compress;
}

TCompressProc select_sha256_compress(const base::TCpuInfo& cpu) {
    if (sha_usable(cpu)) return sha256_compress_shani;
    if (cpu.has(base::kInsAvx2) && cpu.has(base::kInsBmi2)) return sha256_compress_avx2;
    if (cpu.has(base::kInsAvx)) return sha256_compress_avx;
    if (cpu.has(base::kInsSsse3) && !cpu.slow_ssse3()) return sha256_compress_ssse3;
    return sha256_compress;
}

// XOP is tested before AVX, otherwise a processor with both would get the AVX form. There is no
// SSSE3 step here, so without either the choice is sha512_compress.
TCompressProc select_sha512_compress(const base::TCpuInfo& cpu) {
    if (cpu.xop != 0) return sha512_compress_xop;
    if (cpu.has(base::kInsAvx)) return sha512_compress_avx;
    return sha512_compress;
}

namespace {

// One slot per algorithm, filled by its first caller. The processor record
// never changes after start-up, so a race only stores the same value twice.
std::atomic<TCompressProc> g_sha1_slot{nullptr};
// Null means not yet resolved, in all three slots.
std::atomic<TCompressProc> g_sha256_slot{nullptr};
std::atomic<TCompressProc> g_sha512_slot{nullptr};

// Returns the slot's pointer and calls select only while it is null. A pointer put there by
// TScopedCompressOverride is therefore returned as it stands, without a look at the processor.
TCompressProc resolve(std::atomic<TCompressProc>& slot, TCompressProc (*select)(const base::TCpuInfo&)) {
    TCompressProc p = slot.load(std::memory_order_acquire);
    if (!p) {
        p = select(base::cpu_info());
        slot.store(p, std::memory_order_release);
    }
    return p;
}

// Gives the rows that need no special instructions a predicate of the same type as the others.
bool always() { return true; }
bool has_ssse3() { return base::cpu_info().has(base::kInsSsse3); }
bool has_avx() { return base::cpu_info().has(base::kInsAvx); }
bool has_xop() { return base::cpu_info().xop != 0 && has_avx(); }
bool has_avx2_bmi2() { return base::cpu_info().has(base::kInsAvx2) && base::cpu_info().has(base::kInsBmi2); }
bool has_sha() { return sha_usable(base::cpu_info()); }

// Test the predicate of a row before calling its procedure. The last field is true exactly in the
// rows whose predicate is always. A new variant needs a row here to be listed and a line in the
// matching select function to be chosen.
constexpr TCompressVariant kVariants[] = {
    {"md5_compress", ECompressAlgo::md5, md5_compress, always, true},
    {"sha1_compress", ECompressAlgo::sha1, sha1_compress, always, true},
    {"sha1_compress_ssse3", ECompressAlgo::sha1, sha1_compress_ssse3, has_ssse3, false},
    {"sha1_compress_avx", ECompressAlgo::sha1, sha1_compress_avx, has_avx, false},
    {"sha1_compress_avx2", ECompressAlgo::sha1, sha1_compress_avx2, has_avx2_bmi2, false},
    {"sha1_compress_shani", ECompressAlgo::sha1, sha1_compress_shani, has_sha, false},
    {"sha256_compress", ECompressAlgo::sha256, sha256_compress, always, true},
    {"sha256_compress_ssse3", ECompressAlgo::sha256, sha256_compress_ssse3, has_ssse3, false},
    {"sha256_compress_avx", ECompressAlgo::sha256, sha256_compress_avx, has_avx, false},
    {"sha256_compress_avx2", ECompressAlgo::sha256, sha256_compress_avx2, has_avx2_bmi2, false},
    {"sha256_compress_shani", ECompressAlgo::sha256, sha256_compress_shani, has_sha, false},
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

// The caller gets a plain pointer, so one fetched earlier is not affected by an override made or
// ended later.
TCompressProc current_sha1_compress() { return resolve(g_sha1_slot, select_sha1_compress); }
TCompressProc current_sha256_compress() { return resolve(g_sha256_slot, select_sha256_compress); }
TCompressProc current_sha512_compress() { return resolve(g_sha512_slot, select_sha512_compress); }

// A null argument leaves that algorithm's slot alone: (nullptr, sha256_compress, nullptr) changes
// just SHA-256. The slots are global, so the override holds for all threads, and nested overrides
// have to end in reverse order for the right values to come back.
TScopedCompressOverride::TScopedCompressOverride(TCompressProc sha1, TCompressProc sha256, TCompressProc sha512) {
    std::atomic<TCompressProc>* slots[3] = {&g_sha1_slot, &g_sha256_slot, &g_sha512_slot};
    const TCompressProc procs[3] = {sha1, sha256, sha512};
    for (int i = 0; i < 3; ++i) {
        // Saved even when the slot is not replaced, because the destructor writes back all three.
        // The index order of SHA-1, SHA-256, SHA-512 must match there.
        saved_[i] = slots[i]->load();
        if (procs[i]) slots[i]->store(procs[i]);
    }
}

TScopedCompressOverride::~TScopedCompressOverride() {
    // Back to what was there: an unresolved slot resolves again on first use.
    g_sha1_slot.store(saved_[0]);
    // A slot that was null at construction becomes null again, even if it was resolved in the
    // meantime; the cost is one more call of select.
    g_sha256_slot.store(saved_[1]);
    g_sha512_slot.store(saved_[2]);
}

// The span refers to a table with static storage, so it stays valid for the whole run.
std::span<const TCompressVariant> compress_variants() { return kVariants; }

// Size of the state a compress procedure updates. The HAVAL entries share 32 bytes, since the
// number of passes does not change the state. SHA-512 has eight words of 8 bytes, 64 in all.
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
    // Reached only by a value outside the listed algorithms. Without a default label the compiler
    // can warn when a new one is not handled above.
    return 0;
}

// Bytes per counted block, needed to turn a length into nBuffers: 256 bytes are two SHA-512 blocks
// but four SHA-256 blocks. HAVAL takes 32 words of 4 bytes. Unlike the state size, an algorithm
// not named here silently gets 64.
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
