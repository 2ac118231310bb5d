// Portable block compress procedures: plain integer code for base x86-64.
#include <cstring>

#include "crypto/compress.h"
#include "crypto/compress_tables.h"

namespace orvid::crypto {

namespace {

// Masking the left-over shift count with 31 keeps n = 0 defined: a shift by 32 is undefined in
// C++, while here 0 gives x | x, which is x. n must lie in 0..31.
inline uint32_t rol32(uint32_t x, int n) { return (x << n) | (x >> ((32 - n) & 31)); }
inline uint32_t ror32(uint32_t x, int n) { return (x >> n) | (x << ((32 - n) & 31)); }
// Same masking as the 32-bit rotations, with 63, so n must lie in 0..63.
inline uint64_t ror64(uint64_t x, int n) { return (x >> n) | (x << ((64 - n) & 63)); }
// memcpy rather than a pointer cast, because the block data may start at any address. On x86-64
// the bytes already form the little-endian value.
inline uint32_t load_le32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
// Bytes 01 02 03 04 load as 0x04030201 and are swapped to 0x01020304, the big-endian reading that
// the SHA procedures need.
inline uint32_t load_be32(const uint8_t* p) { return __builtin_bswap32(load_le32(p)); }
inline uint64_t load_be64(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return __builtin_bswap64(v);
}

}  // namespace

// ---------------------------------------------------------------- MD5

void md5_compress(void* CurrentHash, const void* HashBuffer, int32_t nBuffers) {
    auto* h = static_cast<uint32_t*>(CurrentHash);
    auto* p = static_cast<const uint8_t*>(HashBuffer);
    // All state between blocks lives in h, so one call over several blocks gives the same result
    // as several calls over one block each.
    for (int32_t blk = 0; blk < nBuffers; ++blk, p += 64) {
        uint32_t x[16];
        for (int i = 0; i < 16; ++i) x[i] = load_le32(p + 4 * i);
        // The steps work on copies, since the old chaining words are needed again for the
        // additions at the end of the block.
        uint32_t a = h[0], b = h[1], c = h[2], d = h[3];
// One step changes only the register passed as a. Instead of moving four values, the next call
// names the registers one place further round: (a, b, c, d), then (d, a, b, c). f is itself a
// macro name, expanded after substitution.
#define MD5_STEP(f, a, b, c, d, k, s, t) a = b + rol32(a + f(b, c, d) + x[k] + t, s)
// A bitwise select: where x has a 1 the result is z ^ y ^ z = y, where it has a 0 the result is z.
// This saves one operation against (x & y) | (~x & z).
#define MD5_F(x, y, z) (z ^ (x & (y ^ z)))
// The same select with z as the selector: x where z has a 1, otherwise y.
#define MD5_G(x, y, z) (y ^ (z & (x ^ y)))
#define MD5_H(x, y, z) (x ^ y ^ z)
#define MD5_I(x, y, z) (y ^ (x | ~z))
        // First round: the message words are taken in order 0 to 15, and the rotations repeat 7,
        // 12, 17, 22.
        MD5_STEP(MD5_F, a, b, c, d, 0, 7, 0xd76aa478u);
        MD5_STEP(MD5_F, d, a, b, c, 1, 12, 0xe8c7b756u);
        MD5_STEP(MD5_F, c, d, a, b, 2, 17, 0x242070dbu);
        MD5_STEP(MD5_F, b, c, d, a, 3, 22, 0xc1bdceeeu);
        MD5_STEP(MD5_F, a, b, c, d, 4, 7, 0xf57c0fafu);
        MD5_STEP(MD5_F, d, a, b, c, 5, 12, 0x4787c62au);
        MD5_STEP(MD5_F, c, d, a, b, 6, 17, 0xa8304613u);
        MD5_STEP(MD5_F, b, c, d, a, 7, 22, 0xfd469501u);
        MD5_STEP(MD5_F, a, b, c, d, 8, 7, 0x698098d8u);
        MD5_STEP(MD5_F, d, a, b, c, 9, 12, 0x8b44f7afu);
        MD5_STEP(MD5_F, c, d, a, b, 10, 17, 0xffff5bb1u);
        MD5_STEP(MD5_F, b, c, d, a, 11, 22, 0x895cd7beu);
        MD5_STEP(MD5_F, a, b, c, d, 12, 7, 0x6b901122u);
        MD5_STEP(MD5_F, d, a, b, c, 13, 12, 0xfd987193u);
        MD5_STEP(MD5_F, c, d, a, b, 14, 17, 0xa679438eu);
        MD5_STEP(MD5_F, b, c, d, a, 15, 22, 0x49b40821u);
        // Second round: the word index starts at 1 and advances by 5 modulo 16, giving 1, 6, 11,
        // 0, 5 and so on.
        MD5_STEP(MD5_G, a, b, c, d, 1, 5, 0xf61e2562u);
        MD5_STEP(MD5_G, d, a, b, c, 6, 9, 0xc040b340u);
        MD5_STEP(MD5_G, c, d, a, b, 11, 14, 0x265e5a51u);
        MD5_STEP(MD5_G, b, c, d, a, 0, 20, 0xe9b6c7aau);
        MD5_STEP(MD5_G, a, b, c, d, 5, 5, 0xd62f105du);
        MD5_STEP(MD5_G, d, a, b, c, 10, 9, 0x02441453u);
        MD5_STEP(MD5_G, c, d, a, b, 15, 14, 0xd8a1e681u);
        MD5_STEP(MD5_G, b, c, d, a, 4, 20, 0xe7d3fbc8u);
        MD5_STEP(MD5_G, a, b, c, d, 9, 5, 0x21e1cde6u);
        MD5_STEP(MD5_G, d, a, b, c, 14, 9, 0xc33707d6u);
        MD5_STEP(MD5_G, c, d, a, b, 3, 14, 0xf4d50d87u);
        MD5_STEP(MD5_G, b, c, d, a, 8, 20, 0x455a14edu);
        MD5_STEP(MD5_G, a, b, c, d, 13, 5, 0xa9e3e905u);
        MD5_STEP(MD5_G, d, a, b, c, 2, 9, 0xfcefa3f8u);
        MD5_STEP(MD5_G, c, d, a, b, 7, 14, 0x676f02d9u);
        MD5_STEP(MD5_G, b, c, d, a, 12, 20, 0x8d2a4c8au);
        // Third round: the word index starts at 5 and advances by 3 modulo 16, giving 5, 8, 11,
        // 14, 1 and so on.
        MD5_STEP(MD5_H, a, b, c, d, 5, 4, 0xfffa3942u);
        MD5_STEP(MD5_H, d, a, b, c, 8, 11, 0x8771f681u);
        MD5_STEP(MD5_H, c, d, a, b, 11, 16, 0x6d9d6122u);
        MD5_STEP(MD5_H, b, c, d, a, 14, 23, 0xfde5380cu);
        MD5_STEP(MD5_H, a, b, c, d, 1, 4, 0xa4beea44u);
        MD5_STEP(MD5_H, d, a, b, c, 4, 11, 0x4bdecfa9u);
        MD5_STEP(MD5_H, c, d, a, b, 7, 16, 0xf6bb4b60u);
        MD5_STEP(MD5_H, b, c, d, a, 10, 23, 0xbebfbc70u);
        MD5_STEP(MD5_H, a, b, c, d, 13, 4, 0x289b7ec6u);
        MD5_STEP(MD5_H, d, a, b, c, 0, 11, 0xeaa127fau);
        MD5_STEP(MD5_H, c, d, a, b, 3, 16, 0xd4ef3085u);
        MD5_STEP(MD5_H, b, c, d, a, 6, 23, 0x04881d05u);
        MD5_STEP(MD5_H, a, b, c, d, 9, 4, 0xd9d4d039u);
        MD5_STEP(MD5_H, d, a, b, c, 12, 11, 0xe6db99e5u);
        MD5_STEP(MD5_H, c, d, a, b, 15, 16, 0x1fa27cf8u);
        MD5_STEP(MD5_H, b, c, d, a, 2, 23, 0xc4ac5665u);
        // Fourth round: the word index starts at 0 and advances by 7 modulo 16, giving 0, 7, 14,
        // 5, 12 and so on.
        MD5_STEP(MD5_I, a, b, c, d, 0, 6, 0xf4292244u);
        MD5_STEP(MD5_I, d, a, b, c, 7, 10, 0x432aff97u);
        MD5_STEP(MD5_I, c, d, a, b, 14, 15, 0xab9423a7u);
        MD5_STEP(MD5_I, b, c, d, a, 5, 21, 0xfc93a039u);
        MD5_STEP(MD5_I, a, b, c, d, 12, 6, 0x655b59c3u);
        MD5_STEP(MD5_I, d, a, b, c, 3, 10, 0x8f0ccc92u);
        MD5_STEP(MD5_I, c, d, a, b, 10, 15, 0xffeff47du);
        MD5_STEP(MD5_I, b, c, d, a, 1, 21, 0x85845dd1u);
        MD5_STEP(MD5_I, a, b, c, d, 8, 6, 0x6fa87e4fu);
        MD5_STEP(MD5_I, d, a, b, c, 15, 10, 0xfe2ce6e0u);
        MD5_STEP(MD5_I, c, d, a, b, 6, 15, 0xa3014314u);
        MD5_STEP(MD5_I, b, c, d, a, 13, 21, 0x4e0811a1u);
        MD5_STEP(MD5_I, a, b, c, d, 4, 6, 0xf7537e82u);
        MD5_STEP(MD5_I, d, a, b, c, 11, 10, 0xbd3af235u);
        MD5_STEP(MD5_I, c, d, a, b, 2, 15, 0x2ad7d2bbu);
        MD5_STEP(MD5_I, b, c, d, a, 9, 21, 0xeb86d391u);
#undef MD5_STEP
#undef MD5_F
#undef MD5_G
#undef MD5_H
#undef MD5_I
        // 64 steps are a multiple of four, so the names are back in their first positions and a
        // belongs to h[0] again. The sums wrap modulo 2^32. Adding the old words keeps the block
        // function from being undone by running the steps backwards.
        h[0] += a;
        h[1] += b;
        h[2] += c;
        h[3] += d;
    }
}

// ---------------------------------------------------------------- SHA-1

void sha1_compress(void* CurrentHash, const void* HashBuffer, int32_t nBuffers) {
    auto* h = static_cast<uint32_t*>(CurrentHash);
    auto* p = static_cast<const uint8_t*>(HashBuffer);
    for (int32_t blk = 0; blk < nBuffers; ++blk, p += 64) {
        // A ring of 16 words replaces the full 80-word schedule, because a new word depends only
        // on the 16 before it.
        uint32_t w[16];
        for (int i = 0; i < 16; ++i) w[i] = load_be32(p + 4 * i);
        uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
// From t = 16 on, this computes the word and stores it over the one 16 places older. Modulo 16,
// the offsets 13, 8 and 2 mean t-3, t-8 and t-14; for t = 16 the inputs are w[13], w[8], w[2] and
// w[0]. As it writes to w, it must be expanded exactly once per t, in ascending order.
#define SHA1_W(t) ((t) < 16 ? w[(t)] : (w[(t) & 15] = rol32(w[((t) + 13) & 15] ^ w[((t) + 8) & 15] ^ w[((t) + 2) & 15] ^ w[(t) & 15], 1)))
// The sum is built in e, which plays the part of a in the next round, so only e and b change. It
// expands to two statements and therefore cannot stand as the body of an unbraced if or loop.
#define SHA1_R(f, k, a, b, c, d, e, t)             \
    e += rol32(a, 5) + f(b, c, d) + k + SHA1_W(t); \
    b = rol32(b, 30)
// Bitwise select: c where b has a 1, otherwise d.
#define SHA1_F1(b, c, d) (d ^ (b & (c ^ d)))
#define SHA1_F2(b, c, d) (b ^ c ^ d)
// Bitwise majority: a result bit is 1 when at least two of the three inputs have a 1 there.
#define SHA1_F3(b, c, d) ((b & c) | (d & (b | c)))
// After five rounds the five names have gone full circle, so each group can start again from a, b,
// c, d, e. Sixteen groups make the 80 rounds.
#define SHA1_5(f, k, t)                 \
    SHA1_R(f, k, a, b, c, d, e, t);     \
    SHA1_R(f, k, e, a, b, c, d, t + 1); \
    SHA1_R(f, k, d, e, a, b, c, t + 2); \
    SHA1_R(f, k, c, d, e, a, b, t + 3); \
    SHA1_R(f, k, b, c, d, e, a, t + 4)
        SHA1_5(SHA1_F1, 0x5a827999u, 0);
        SHA1_5(SHA1_F1, 0x5a827999u, 5);
        SHA1_5(SHA1_F1, 0x5a827999u, 10);
        // This group crosses from loaded to computed words: round 15 still reads w[15], rounds 16
        // to 19 extend the schedule.
        SHA1_5(SHA1_F1, 0x5a827999u, 15);
        SHA1_5(SHA1_F2, 0x6ed9eba1u, 20);
        SHA1_5(SHA1_F2, 0x6ed9eba1u, 25);
        SHA1_5(SHA1_F2, 0x6ed9eba1u, 30);
        SHA1_5(SHA1_F2, 0x6ed9eba1u, 35);
        SHA1_5(SHA1_F3, 0x8f1bbcdcu, 40);
        SHA1_5(SHA1_F3, 0x8f1bbcdcu, 45);
        SHA1_5(SHA1_F3, 0x8f1bbcdcu, 50);
        SHA1_5(SHA1_F3, 0x8f1bbcdcu, 55);
        // The last 20 rounds return to the XOR function of rounds 20 to 39 and differ from them in
        // the constant.
        SHA1_5(SHA1_F2, 0xca62c1d6u, 60);
        SHA1_5(SHA1_F2, 0xca62c1d6u, 65);
        SHA1_5(SHA1_F2, 0xca62c1d6u, 70);
        SHA1_5(SHA1_F2, 0xca62c1d6u, 75);
#undef SHA1_W
#undef SHA1_R
#undef SHA1_F1
#undef SHA1_F2
#undef SHA1_F3
#undef SHA1_5
        h[0] += a;
        h[1] += b;
        h[2] += c;
        h[3] += d;
        h[4] += e;
    }
}

// ---------------------------------------------------------------- SHA-256

void sha256_compress(void* CurrentHash, const void* HashBuffer, int32_t nBuffers) {
    auto* h = static_cast<uint32_t*>(CurrentHash);
    auto* p = static_cast<const uint8_t*>(HashBuffer);
    for (int32_t blk = 0; blk < nBuffers; ++blk, p += 64) {
        uint32_t w[16];
        uint32_t s[8];
        for (int i = 0; i < 8; ++i) s[i] = h[i];
#define S256_CH(x, y, z) (z ^ (x & (y ^ z)))
// Bitwise majority of the three inputs.
#define S256_MAJ(x, y, z) ((x & y) | (z & (x | y)))
#define S256_E0(x) (ror32(x, 2) ^ ror32(x, 13) ^ ror32(x, 22))
#define S256_E1(x) (ror32(x, 6) ^ ror32(x, 11) ^ ror32(x, 25))
// Unlike the two functions above, the schedule functions end in a plain shift, which drops bits.
// Turning it into a rotation would change every hash.
#define S256_S0(x) (ror32(x, 7) ^ ror32(x, 18) ^ (x >> 3))
#define S256_S1(x) (ror32(x, 17) ^ ror32(x, 19) ^ (x >> 10))
// The braces give each expansion its own t1 and t2, so eight can follow one another in one scope.
// wt must appear only once in the body, because its expansion writes to w. Only d and hh change;
// the other moves are done by renaming the arguments.
#define S256_R(a, b, c, d, e, f, g, hh, t, wt)                        \
    {                                                                 \
        uint32_t t1 = hh + S256_E1(e) + S256_CH(e, f, g) + kSha256K[t] + wt; \
        uint32_t t2 = S256_E0(a) + S256_MAJ(a, b, c);                 \
        d += t1;                                                      \
        hh = t1 + t2;                                                 \
    }
// W is the name of a macro that supplies the schedule word, so the same eight rounds serve both
// loading and extending. After eight rounds the names are back in place.
#define S256_8(t, W)                                      \
    S256_R(A, B, C, D, E, F, G, H, t + 0, W(t + 0));      \
    S256_R(H, A, B, C, D, E, F, G, t + 1, W(t + 1));      \
    S256_R(G, H, A, B, C, D, E, F, t + 2, W(t + 2));      \
    S256_R(F, G, H, A, B, C, D, E, t + 3, W(t + 3));      \
    S256_R(E, F, G, H, A, B, C, D, t + 4, W(t + 4));      \
    S256_R(D, E, F, G, H, A, B, C, t + 5, W(t + 5));      \
    S256_R(C, D, E, F, G, H, A, B, t + 6, W(t + 6));      \
    S256_R(B, C, D, E, F, G, H, A, t + 7, W(t + 7))
// Loads a message word in the round that uses it and keeps it in the ring, where the later
// schedule words need it.
#define S256_WLOAD(t) (w[(t) & 15] = load_be32(p + 4 * ((t) & 15)))
// Before the addition the slot holds the word of t-16; offsets 14, 9 and 1 are t-2, t-7 and t-15.
// For t = 18, w[2] gains terms from w[0], w[11] and w[3], and w[0] must already hold the word of
// round 16, so rounds have to run in ascending order.
#define S256_WNEXT(t)                                                                           \
    (w[(t) & 15] += S256_S1(w[((t) + 14) & 15]) + w[((t) + 9) & 15] + S256_S0(w[((t) + 1) & 15]))
        // Upper-case names keep the eighth working word apart from the pointer h.
        uint32_t A = s[0], B = s[1], C = s[2], D = s[3], E = s[4], F = s[5], G = s[6], H = s[7];
        S256_8(0, S256_WLOAD);
        S256_8(8, S256_WLOAD);
        // Three turns, at t = 16, 32 and 48, each replace the whole ring once and complete the 64
        // rounds.
        for (int t = 16; t < 64; t += 16) {
            S256_8(t, S256_WNEXT);
            S256_8(t + 8, S256_WNEXT);
        }
        // The old chaining words are added only now; until here h still holds the values from
        // before the block.
        h[0] += A;
        h[1] += B;
        h[2] += C;
        h[3] += D;
        h[4] += E;
        h[5] += F;
        h[6] += G;
        h[7] += H;
#undef S256_R
#undef S256_8
#undef S256_WLOAD
#undef S256_WNEXT
    }
}

// ---------------------------------------------------------------- SHA-512

void sha512_compress(void* CurrentHash, const void* HashBuffer, int32_t nBuffers) {
    auto* h = static_cast<uint64_t*>(CurrentHash);
    auto* p = static_cast<const uint8_t*>(HashBuffer);
    // Blocks are 128 bytes: sixteen big-endian words of 64 bits.
    for (int32_t blk = 0; blk < nBuffers; ++blk, p += 128) {
        uint64_t w[16];
#define S512_CH(x, y, z) (z ^ (x & (y ^ z)))
#define S512_MAJ(x, y, z) ((x & y) | (z & (x | y)))
#define S512_E0(x) (ror64(x, 28) ^ ror64(x, 34) ^ ror64(x, 39))
#define S512_E1(x) (ror64(x, 14) ^ ror64(x, 18) ^ ror64(x, 41))
// As in SHA-256, the last term is a shift and not a rotation; the counts are those for 64-bit
// words.
#define S512_S0(x) (ror64(x, 1) ^ ror64(x, 8) ^ (x >> 7))
#define S512_S1(x) (ror64(x, 19) ^ ror64(x, 61) ^ (x >> 6))
// Same structure as the SHA-256 round, in 64-bit arithmetic: wt is expanded once because it
// updates the ring, and the braces keep t1 and t2 local.
#define S512_R(a, b, c, d, e, f, g, hh, t, wt)                                \
    {                                                                         \
        uint64_t t1 = hh + S512_E1(e) + S512_CH(e, f, g) + kSha512K[t] + wt;  \
        uint64_t t2 = S512_E0(a) + S512_MAJ(a, b, c);                         \
        d += t1;                                                              \
        hh = t1 + t2;                                                         \
    }
#define S512_8(t, W)                                 \
    S512_R(A, B, C, D, E, F, G, H, t + 0, W(t + 0)); \
    S512_R(H, A, B, C, D, E, F, G, t + 1, W(t + 1)); \
    S512_R(G, H, A, B, C, D, E, F, t + 2, W(t + 2)); \
    S512_R(F, G, H, A, B, C, D, E, t + 3, W(t + 3)); \
    S512_R(E, F, G, H, A, B, C, D, t + 4, W(t + 4)); \
    S512_R(D, E, F, G, H, A, B, C, t + 5, W(t + 5)); \
    S512_R(C, D, E, F, G, H, A, B, t + 6, W(t + 6)); \
    S512_R(B, C, D, E, F, G, H, A, t + 7, W(t + 7))
#define S512_WLOAD(t) (w[(t) & 15] = load_be64(p + 8 * ((t) & 15)))
// The ring offsets match SHA-256: t-2, t-7 and t-15 are added to the word of t-16 already in the
// slot.
#define S512_WNEXT(t)                                                                           \
    (w[(t) & 15] += S512_S1(w[((t) + 14) & 15]) + w[((t) + 9) & 15] + S512_S0(w[((t) + 1) & 15]))
        uint64_t A = h[0], B = h[1], C = h[2], D = h[3], E = h[4], F = h[5], G = h[6], H = h[7];
        S512_8(0, S512_WLOAD);
        S512_8(8, S512_WLOAD);
        // Four turns, from t = 16 to t = 64, bring the total to 80 rounds, so kSha512K is indexed
        // from 0 to 79.
        for (int t = 16; t < 80; t += 16) {
            S512_8(t, S512_WNEXT);
            S512_8(t + 8, S512_WNEXT);
        }
        h[0] += A;
        h[1] += B;
        h[2] += C;
        h[3] += D;
        h[4] += E;
        h[5] += F;
        h[6] += G;
        h[7] += H;
#undef S512_R
#undef S512_8
#undef S512_WLOAD
#undef S512_WNEXT
    }
}

// ---------------------------------------------------------------- RIPEMD

namespace {

// Message word index per step of the left line. Each row of 16 is a permutation of 0..15, so a
// round uses every word of the block once. RIPEMD-128 reads only the first four rows, here and in
// the next three tables.
constexpr uint8_t kRmdR[80] = {
    0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15,  //
    7, 4, 13, 1, 10, 6, 15, 3, 12, 0, 9, 5, 2, 14, 11, 8,  //
    3, 10, 14, 4, 9, 15, 8, 1, 2, 7, 0, 6, 13, 11, 5, 12,  //
    1, 9, 11, 10, 0, 8, 12, 4, 13, 3, 7, 15, 14, 5, 6, 2,  //
    4, 0, 5, 9, 7, 12, 2, 10, 14, 1, 3, 8, 11, 6, 15, 13};
// Word order of the right line, again one permutation per row.
constexpr uint8_t kRmdRR[80] = {
    5, 14, 7, 0, 9, 2, 11, 4, 13, 6, 15, 8, 1, 10, 3, 12,  //
    6, 11, 3, 7, 0, 13, 5, 10, 14, 15, 8, 12, 4, 9, 1, 2,  //
    15, 5, 1, 3, 7, 14, 6, 9, 11, 8, 12, 2, 10, 0, 4, 13,  //
    8, 6, 4, 1, 3, 11, 15, 0, 5, 12, 2, 13, 9, 7, 10, 14,  //
    12, 15, 10, 4, 1, 5, 8, 7, 6, 2, 13, 14, 0, 3, 9, 11};
// Rotation counts of the left line, one per step and not per message word.
constexpr uint8_t kRmdS[80] = {
    11, 14, 15, 12, 5, 8, 7, 9, 11, 13, 14, 15, 6, 7, 9, 8,  //
    7, 6, 8, 13, 11, 9, 7, 15, 7, 12, 15, 9, 11, 7, 13, 12,  //
    11, 13, 6, 7, 14, 9, 13, 15, 14, 8, 13, 6, 5, 12, 7, 5,  //
    11, 12, 14, 15, 14, 15, 9, 8, 9, 14, 5, 6, 8, 6, 5, 12,  //
    9, 15, 5, 11, 6, 8, 13, 12, 5, 12, 13, 14, 11, 8, 5, 6};
constexpr uint8_t kRmdSR[80] = {
    8, 9, 9, 11, 13, 15, 15, 5, 7, 7, 8, 11, 14, 14, 12, 6,  //
    9, 13, 15, 7, 12, 8, 9, 11, 7, 7, 12, 7, 6, 15, 13, 11,  //
    9, 7, 15, 11, 8, 6, 6, 14, 12, 13, 5, 14, 13, 13, 7, 5,  //
    15, 5, 8, 11, 14, 14, 6, 14, 6, 9, 12, 9, 12, 5, 15, 8,  //
    8, 5, 12, 9, 12, 5, 14, 6, 8, 13, 6, 5, 15, 13, 11, 11};
// One constant per round of the left line; RIPEMD-128 stops after the fourth.
constexpr uint32_t kRmdKL[5] = {0x00000000u, 0x5a827999u, 0x6ed9eba1u, 0x8f1bbcdcu, 0xa953fd4eu};
constexpr uint32_t kRmd160KR[5] = {0x50a28be6u, 0x5c4dd124u, 0x6d703ef3u, 0x7a6d76e9u, 0x00000000u};
// A table of its own, because the right line's zero constant belongs to the last round, which is
// the fourth here and the fifth in RIPEMD-160.
constexpr uint32_t kRmd128KR[4] = {0x50a28be6u, 0x5c4dd124u, 0x6d703ef3u, 0x00000000u};

// The left line goes through these functions upwards and the right line downwards. Cases 1 and 3
// are selects: by x between y and z, and by z between x and y. The default is function 4, which
// only RIPEMD-160 reaches.
inline uint32_t rmd_f(int j, uint32_t x, uint32_t y, uint32_t z) {
    switch (j) {
        case 0: return x ^ y ^ z;
        case 1: return (x & y) | (~x & z);
        case 2: return (x | ~y) ^ z;
        case 3: return (x & z) | (y & ~z);
        default: return x ^ (y | ~z);
    }
}

}  // namespace

void rmd128_compress(void* CurrentHash, const void* HashBuffer, int32_t nBuffers) {
    auto* h = static_cast<uint32_t*>(CurrentHash);
    auto* p = static_cast<const uint8_t*>(HashBuffer);
    for (int32_t blk = 0; blk < nBuffers; ++blk, p += 64) {
        uint32_t x[16];
        for (int i = 0; i < 16; ++i) x[i] = load_le32(p + 4 * i);
        uint32_t al = h[0], bl = h[1], cl = h[2], dl = h[3];
        // Both lines start from the same chaining value and do not meet until the block's final
        // additions.
        uint32_t ar = al, br = bl, cr = cl, dr = dl;
        for (int j = 0; j < 64; ++j) {
            // For j = 37 the round is 2: the left line uses function 2, word 15 and rotation 9,
            // the right line function 1, word 14 and rotation 6.
            const int round = j >> 4;
            uint32_t t = rol32(al + rmd_f(round, bl, cl, dl) + x[kRmdR[j]] + kRmdKL[round], kRmdS[j]);
            // The registers move from the far end, so each value is copied before it is
            // overwritten; t already holds the new bl.
            al = dl;
            dl = cl;
            cl = bl;
            bl = t;
            t = rol32(ar + rmd_f(3 - round, br, cr, dr) + x[kRmdRR[j]] + kRmd128KR[round], kRmdSR[j]);
            ar = dr;
            dr = cr;
            cr = br;
            br = t;
        }
        // Each new word adds an old chaining word, a left register and a right register, shifted
        // by one position. The new h[0] waits in t because the line for h[3] still needs the old
        // one, and the order lets every line read its h before it is replaced.
        const uint32_t t = h[1] + cl + dr;
        h[1] = h[2] + dl + ar;
        h[2] = h[3] + al + br;
        h[3] = h[0] + bl + cr;
        h[0] = t;
    }
}

void rmd160_compress(void* CurrentHash, const void* HashBuffer, int32_t nBuffers) {
    auto* h = static_cast<uint32_t*>(CurrentHash);
    auto* p = static_cast<const uint8_t*>(HashBuffer);
    for (int32_t blk = 0; blk < nBuffers; ++blk, p += 64) {
        uint32_t x[16];
        for (int i = 0; i < 16; ++i) x[i] = load_le32(p + 4 * i);
        uint32_t al = h[0], bl = h[1], cl = h[2], dl = h[3], el = h[4];
        uint32_t ar = al, br = bl, cr = cl, dr = dl, er = el;
        // Five rounds of 16 steps, so round runs from 0 to 4 and all 80 table entries are used.
        for (int j = 0; j < 80; ++j) {
            const int round = j >> 4;
            // el is added after the rotation, outside rol32; moving it inside would change the
            // result.
            uint32_t t = rol32(al + rmd_f(round, bl, cl, dl) + x[kRmdR[j]] + kRmdKL[round], kRmdS[j]) + el;
            al = el;
            el = dl;
            // Unlike RIPEMD-128, the third register is rotated by 10 on its way to the fourth.
            dl = rol32(cl, 10);
            cl = bl;
            bl = t;
            // Counting down from 4 makes the right line begin with the default case of rmd_f.
            t = rol32(ar + rmd_f(4 - round, br, cr, dr) + x[kRmdRR[j]] + kRmd160KR[round], kRmdSR[j]) + er;
            ar = er;
            er = dr;
            dr = rol32(cr, 10);
            cr = br;
            br = t;
        }
        // Same crosswise addition as in RIPEMD-128 with five words; t again protects the old h[0]
        // until h[4] has been computed.
        const uint32_t t = h[1] + cl + dr;
        h[1] = h[2] + dl + er;
        h[2] = h[3] + el + ar;
        h[3] = h[4] + al + br;
        h[4] = h[0] + bl + cr;
        h[0] = t;
    }
}

// ---------------------------------------------------------------- HAVAL

namespace {

// The five pass functions work bit by bit on seven registers. Parameters run from x6 down to x0,
// so the argument order in phi decides which register plays which part.
inline uint32_t hf1(uint32_t x6, uint32_t x5, uint32_t x4, uint32_t x3, uint32_t x2, uint32_t x1, uint32_t x0) {
    return (x1 & (x0 ^ x4)) ^ (x2 & x5) ^ (x3 & x6) ^ x0;
}
inline uint32_t hf2(uint32_t x6, uint32_t x5, uint32_t x4, uint32_t x3, uint32_t x2, uint32_t x1, uint32_t x0) {
    return (x2 & ((x1 & ~x3) ^ (x4 & x5) ^ x6 ^ x0)) ^ (x4 & (x1 ^ x5)) ^ (x3 & x5) ^ x0;
}
inline uint32_t hf3(uint32_t x6, uint32_t x5, uint32_t x4, uint32_t x3, uint32_t x2, uint32_t x1, uint32_t x0) {
    return (x3 & ((x1 & x2) ^ x6 ^ x0)) ^ (x1 & x4) ^ (x2 & x5) ^ x0;
}
inline uint32_t hf4(uint32_t x6, uint32_t x5, uint32_t x4, uint32_t x3, uint32_t x2, uint32_t x1, uint32_t x0) {
    return (x4 & ((x5 & ~x2) ^ (x3 & ~x6) ^ x1 ^ x6 ^ x0)) ^ (x3 & ((x1 & x2) ^ x5 ^ x6)) ^ (x2 & x6) ^ x0;
}
inline uint32_t hf5(uint32_t x6, uint32_t x5, uint32_t x4, uint32_t x3, uint32_t x2, uint32_t x1, uint32_t x0) {
    return (x0 & ((x1 & x2 & x3) ^ ~x5)) ^ (x1 & x4) ^ (x2 & x5) ^ (x3 & x6);
}

// The pass functions with their input permutations, per number of passes:
// phi(passes, pass, t6..t0).
template <int Passes, int Pass>
inline uint32_t phi(uint32_t x6, uint32_t x5, uint32_t x4, uint32_t x3, uint32_t x2, uint32_t x1, uint32_t x0) {
    // The same pass function gets a different permutation for each pass count, so the first pass
    // of the 3-, 4- and 5-pass variants already differs. The choice is made at compile time.
    if constexpr (Passes == 3) {
        if constexpr (Pass == 1) return hf1(x1, x0, x3, x5, x6, x2, x4);
        if constexpr (Pass == 2) return hf2(x4, x2, x1, x0, x5, x3, x6);
        if constexpr (Pass == 3) return hf3(x6, x1, x2, x3, x4, x5, x0);
    } else if constexpr (Passes == 4) {
        if constexpr (Pass == 1) return hf1(x2, x6, x1, x4, x5, x3, x0);
        if constexpr (Pass == 2) return hf2(x3, x5, x2, x0, x1, x6, x4);
        if constexpr (Pass == 3) return hf3(x1, x4, x3, x6, x0, x2, x5);
        if constexpr (Pass == 4) return hf4(x6, x4, x0, x5, x2, x1, x3);
    } else {
        if constexpr (Pass == 1) return hf1(x3, x4, x1, x0, x5, x2, x6);
        if constexpr (Pass == 2) return hf2(x6, x2, x1, x0, x3, x4, x5);
        if constexpr (Pass == 3) return hf3(x2, x6, x0, x4, x3, x1, x5);
        if constexpr (Pass == 4) return hf4(x1, x5, x3, x2, x0, x4, x6);
        if constexpr (Pass == 5) return hf5(x2, x5, x0, x6, x4, x3, x1);
    }
    // Reached only for a pass number above Passes, which haval_compress does not instantiate.
    return 0;
}

// Runs one pass of 32 steps over the eight registers in t, in place. 32 is four full turns, so the
// registers end where they started and the next pass can begin again at i = 0.
template <int Passes, int Pass>
inline void haval_pass(uint32_t (&t)[8], const uint32_t* w) {
    for (int i = 0; i < 32; ++i) {
        // Step i works on the registers rotated by i: x7 is t[(7 - i) & 7].
        uint32_t& x7 = t[(7 - i) & 7];
        // The mask wraps negative indices: at i = 3, x7 is t[4], x6 is t[3] and x0 is t[5]. Only
        // x7 is a reference, since it is the one register a step writes.
        const uint32_t x6 = t[(6 - i) & 7], x5 = t[(5 - i) & 7], x4 = t[(4 - i) & 7], x3 = t[(3 - i) & 7],
                       x2 = t[(2 - i) & 7], x1 = t[(1 - i) & 7], x0 = t[(0 - i) & 7];
        const uint32_t f = phi<Passes, Pass>(x6, x5, x4, x3, x2, x1, x0);
        const int wi = kHavalOrder[Pass - 1][i];
        // The first pass has no constants, so the table begins with pass 2: pass 3 at i = 5 reads
        // entry 37. The test also keeps pass 1 from forming a negative index.
        const uint32_t k = Pass == 1 ? 0 : kHavalK[(Pass - 2) * 32 + i];
        // The x7 on the right is still the old value; the result replaces it and becomes x6 of the
        // next step.
        x7 = ror32(f, 7) + ror32(x7, 11) + w[wi] + k;
    }
}

// Shared body of the three HAVAL procedures. The pass count is a template argument, so each
// variant gets its own code without testing it at run time.
template <int Passes>
void haval_compress(void* CurrentHash, const void* HashBuffer, int32_t nBuffers) {
    auto* h = static_cast<uint32_t*>(CurrentHash);
    auto* p = static_cast<const uint8_t*>(HashBuffer);
    for (int32_t blk = 0; blk < nBuffers; ++blk, p += 128) {
        uint32_t w[32];
        for (int i = 0; i < 32; ++i) w[i] = load_le32(p + 4 * i);
        uint32_t t[8];
        for (int i = 0; i < 8; ++i) t[i] = h[i];
        // Passes must run in this order, each continuing from the registers the previous one left
        // in t; w stays unchanged throughout.
        haval_pass<Passes, 1>(t, w);
        haval_pass<Passes, 2>(t, w);
        haval_pass<Passes, 3>(t, w);
        if constexpr (Passes >= 4) haval_pass<Passes, 4>(t, w);
        if constexpr (Passes >= 5) haval_pass<Passes, 5>(t, w);
        // Adds the result to the chaining words that t was copied from. All eight words are
        // updated, whatever the pass count.
        for (int i = 0; i < 8; ++i) h[i] += t[i];
    }
}

}  // namespace

// With nBuffers of 0 the block loop does not run and the chaining words stay as they are; this
// holds for all three HAVAL entry points.
void haval3_compress(void* CurrentHash, const void* HashBuffer, int32_t nBuffers) {
    haval_compress<3>(CurrentHash, HashBuffer, nBuffers);
}
void haval4_compress(void* CurrentHash, const void* HashBuffer, int32_t nBuffers) {
    haval_compress<4>(CurrentHash, HashBuffer, nBuffers);
}
void haval5_compress(void* CurrentHash, const void* HashBuffer, int32_t nBuffers) {
    haval_compress<5>(CurrentHash, HashBuffer, nBuffers);
}

}  // namespace orvid::crypto
