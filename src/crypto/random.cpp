// src/crypto/random.cpp
#include "crypto/random.h"

#include <sys/random.h>
#include <unicode/uchar.h>

#include <cerrno>
#include <algorithm>
#include <cstring>

#include "base/cpu_info.h"
#include "base/utf16.h"

namespace orvid::crypto {

namespace {

// Per-word constants mixed in by init: a fixed, well-spread sequence so that
// neighbouring words never start from related values.
uint32_t init_constant(size_t i) {
    // Unsigned arithmetic wraps modulo 2^32 here. Multiplying by an odd constant and xoring with a
    // right shift are both reversible, so different 32-bit indexes cannot give the same constant.
    // The addend makes index 0 enter the mixing as 0x7F4A7C15 instead of 0, which the later steps
    // would leave at 0.
    uint32_t x = static_cast<uint32_t>(i) * 0x9E3779B9u + 0x7F4A7C15u;
    x ^= x >> 16;
    x *= 0x85EBCA6Bu;
    x ^= x >> 13;
    x *= 0xC2B2AE35u;
    x ^= x >> 16;
    return x;
}

// Windows-1252 byte of a code point, '?' when the code page lacks it.
uint8_t to_cp1252(char32_t c) {
    if (c < 0x80 || (c >= 0xA0 && c <= 0xFF)) return static_cast<uint8_t>(c);
    // Entry k holds the code point of byte 0x80 + k, so 0x20AC at index 0 becomes 0x80. A zero
    // entry marks a byte with no character, so code point 0x81 ends up as '?'.
    static const char16_t high[32] = {
        0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
        0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
        0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};
    for (int k = 0; k < 32; ++k)
        if (high[k] != 0 && high[k] == c) return static_cast<uint8_t>(0x80 + k);
    return '?';
}

inline uint32_t mat0pos(int t, uint32_t v) { return v ^ (v >> t); }
// The neg forms take t as a negative number and shift left by -t: mat0neg(-16, 1) is 0x10001. A t
// of 0 or beyond 31 in size does not belong here.
inline uint32_t mat0neg(int t, uint32_t v) { return v ^ (v << -t); }
inline uint32_t mat3pos(int t, uint32_t v) { return v >> t; }
inline uint32_t mat3neg(int t, uint32_t v) { return v << -t; }
inline uint32_t mat4neg(int t, uint32_t b, uint32_t v) { return v ^ ((v << -t) & b); }
inline uint32_t mat5(int r, uint32_t a, uint32_t ds, uint32_t dt, uint32_t v) {
    // Rotates v left by r and keeps the bits in ds; a is then xored in only if v has a bit of dt
    // set. r must stay within 1 to 31, because a shift by 32 is undefined.
    const uint32_t rot = ((v << r) ^ (v >> (32 - r))) & ds;
    return (v & dt) ? (rot ^ a) : rot;
}

}  // namespace

// ---- TRng helpers ----

void TRng::seed(std::string_view S) { seed(S.data(), static_cast<int32_t>(S.size())); }

void TRng::seed_text(std::string_view S) {
    std::string bytes;
    const std::u16string units = base::utf8_to_utf16(S);
    bytes.reserve(units.size());
    for (size_t i = 0; i < units.size(); ++i) {
        const char16_t c = units[i];
        // A surrogate pair is one character outside the code page.
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
            units[i + 1] <= 0xDFFF)
            ++i;
        // An unpaired surrogate and the first half of a skipped pair both become 0xFFFD, which the
        // code page lacks, so each gives a single '?'.
        bytes.push_back(static_cast<char>(to_cp1252(c >= 0xD800 && c <= 0xDFFF ? 0xFFFD : c)));
    }
    seed(bytes.data(), static_cast<int32_t>(bytes.size()));
}

// Results run from 0 to maxval - 1, and the zero test prevents a division by zero. In the 8-bit
// form, a draw of 255 with maxval 200 gives 55.
uint64_t TRng::get_range(uint64_t maxval) { return maxval == 0 ? 0 : get_uint64() % maxval; }
uint32_t TRng::get_range(uint32_t maxval) { return maxval == 0 ? 0 : get_cardinal() % maxval; }
uint16_t TRng::get_range(uint16_t maxval) {
    return maxval == 0 ? 0 : static_cast<uint16_t>(get_word() % maxval);
}
uint8_t TRng::get_range(uint8_t maxval) {
    return maxval == 0 ? 0 : static_cast<uint8_t>(get_byte() % maxval);
}
bool TRng::get_bool() { return (get_byte() & 0x80) != 0; }

char TRng::get_ansichar() {
    for (;;) {
        // Masking leaves 0 to 127, and both 0x00 and 0x80 become 0. Drawing again, instead of
        // substituting a fixed value, keeps 1 to 127 equally likely for an even source.
        const uint8_t b = get_byte() & 0x7F;
        if (b != 0) return static_cast<char>(b);
    }
}

char16_t TRng::get_widechar() {
    for (;;) {
        const uint16_t w = get_word();
        if (w == 0) continue;
        // ICU gives surrogates a category of their own, not U_UNASSIGNED, so a lone surrogate can
        // be returned.
        if (w < 256 || u_charType(w) != U_UNASSIGNED) return static_cast<char16_t>(w);
    }
}

uint32_t TRng::get_ucs4char() {
    for (;;) {
        const uint32_t c = get_cardinal();
        if (c == 0) continue;
        if (c < 256) return c;
        // The range test must precede the cast, since UChar32 is signed. Only about one 32-bit
        // draw in 3855 is within 0x10FFFF, so a call usually consumes thousands of draws.
        if (c <= 0x10FFFF && u_charType(static_cast<UChar32>(c)) != U_UNASSIGNED) return c;
    }
}

// ---- TWELL_Rng ----

TWELL_Rng::~TWELL_Rng() { burn(); }

void TWELL_Rng::init() {
    for (size_t i = 0; i < STATE.size(); ++i) {
        const uint64_t tsc = base::read_tsc();
        // XOR adds to what the word already holds. The counter is read afresh for each word, and
        // both of its halves are folded into 32 bits.
        STATE[i] ^= init_constant(i) ^ static_cast<uint32_t>(tsc) ^ static_cast<uint32_t>(tsc >> 32);
    }
}

void TWELL_Rng::seed(const void* data, int32_t size) {
    // The size and empty-state tests also keep the modulo operations below from dividing by zero.
    if (size <= 0 || data == nullptr || STATE.empty()) return;
    const auto* src = static_cast<const uint8_t*>(data);
    auto* dst = reinterpret_cast<uint8_t*>(STATE.data());
    const int64_t n = static_cast<int64_t>(STATE.size());
    const int64_t count = std::max<int64_t>(size, n);
    for (int64_t k = 0; k < count; ++k) dst[k % n] ^= src[k % size];
}

void TWELL_Rng::burn() {
    if (!STATE.empty()) {
        // Writing through a volatile pointer keeps the compiler from dropping the stores as dead
        // when the destructor calls this. An all-zero state steps to zero again, so draws stay 0
        // until init or seed puts set bits back.
        volatile uint32_t* p = STATE.data();
        for (size_t i = 0; i < STATE.size(); ++i) p[i] = 0;
    }
}

void TWELL_Rng::eat(int32_t count) {
    for (int32_t i = 0; i < count; ++i) step();
}

uint8_t TWELL_Rng::get_byte() { return static_cast<uint8_t>(step()); }
uint16_t TWELL_Rng::get_word() { return static_cast<uint16_t>(step()); }
uint32_t TWELL_Rng::get_cardinal() { return step(); }
uint64_t TWELL_Rng::get_uint64() {
    // Two statements fix the order: the first step is the low half. Within one expression the
    // order of the two calls would be unspecified.
    const uint64_t lo = step();
    const uint64_t hi = step();
    return lo | (hi << 32);
}
double TWELL_Rng::get_double() { return static_cast<double>(step()) / 4294967296.0; }

void TWELL_Rng::get_buffer(void* data, int32_t size, bool allow_zero) {
    auto* p = static_cast<uint8_t*>(data);
    // One step is discarded before and one after the data, so the output does not line up with
    // successive get_cardinal calls. A size of 6 takes four steps: these two, one for bytes 0 to 3
    // and one whose low two bytes fill the rest.
    step();
    int32_t i = 0;
    for (; i + 4 <= size; i += 4) {
        // Words are stored low byte first by shifting, so the bytes do not depend on the host's
        // byte order.
        const uint32_t w = step();
        p[i] = static_cast<uint8_t>(w);
        p[i + 1] = static_cast<uint8_t>(w >> 8);
        p[i + 2] = static_cast<uint8_t>(w >> 16);
        p[i + 3] = static_cast<uint8_t>(w >> 24);
    }
    if (i < size) {
        uint32_t w = step();
        for (; i < size; ++i, w >>= 8) p[i] = static_cast<uint8_t>(w);
    }
    // Replacements are drawn after the whole buffer is filled, one step per try, so the number of
    // steps consumed depends on the data.
    if (!allow_zero)
        for (int32_t k = 0; k < size; ++k)
            while (p[k] == 0) p[k] = static_cast<uint8_t>(step());
    step();
}

void TWELL_Rng::xor_buffer(void* data, int32_t size) {
    auto* p = static_cast<uint8_t*>(data);
    // Steps exactly as get_buffer does with allow_zero set. Applying it twice from the same
    // generator state therefore restores the data.
    step();
    int32_t i = 0;
    for (; i + 4 <= size; i += 4) {
        const uint32_t w = step();
        p[i] ^= static_cast<uint8_t>(w);
        p[i + 1] ^= static_cast<uint8_t>(w >> 8);
        p[i + 2] ^= static_cast<uint8_t>(w >> 16);
        p[i + 3] ^= static_cast<uint8_t>(w >> 24);
    }
    if (i < size) {
        uint32_t w = step();
        for (; i < size; ++i, w >>= 8) p[i] ^= static_cast<uint8_t>(w);
    }
    step();
}

// ---- WELL512a ----

TWELL512_Rng::TWELL512_Rng() {
    // The words must exist before init, which loops over STATE.size().
    STATE.assign(16, 0);
    init();
    WELLRNG = static_cast<StepFn>(&TWELL512_Rng::step512);
    state_i = 0;
}

uint32_t TWELL512_Rng::step512() {
    uint32_t* S = STATE.data();
    const uint32_t i = state_i;
    // Index (i + 15) & 15 is i - 1 around the ring. From state_i 0 the step reads words 15, 0, 13
    // and 9, writes 0 and 15, and returns word 15. The old words must be read before S[i] is
    // overwritten, while the second write needs the new S[i].
    z0 = S[(i + 15) & 15];
    z1 = mat0neg(-16, S[i]) ^ mat0neg(-15, S[(i + 13) & 15]);
    z2 = mat0pos(11, S[(i + 9) & 15]);
    S[i] = z1 ^ z2;
    S[(i + 15) & 15] =
        mat0neg(-2, z0) ^ mat0neg(-18, z1) ^ mat3neg(-28, z2) ^ mat4neg(-5, 0xDA442D24u, S[i]);
    state_i = (i + 15) & 15;
    return S[state_i];
}

// ---- WELL19937a/c ----
// The reference code unrolls the index arithmetic into six cases chosen by
// state_i; the circular indexing below computes the same recurrence.

TWELL19337_Rng::TWELL19337_Rng() : TWELL512_Rng() {
    STATE.resize(624, 0);
    init();
    // The base constructor installed step512, which would use only the first 16 words. It also
    // left state_i at 0, as this step needs.
    WELLRNG = static_cast<StepFn>(&TWELL19337_Rng::step19937);
}

uint32_t TWELL19337_Rng::step19937() {
    constexpr uint32_t R = 624, M1 = 70, M2 = 179, M3 = 449;
    // MASKU is 0x7FFFFFFF, so z0 joins the top bit of word i - 1 to the low 31 bits of word i - 2.
    // That leaves 624 * 32 - 31 = 19937 state bits.
    constexpr uint32_t MASKU = 0xFFFFFFFFu >> (32 - 31), MASKL = ~MASKU;
    uint32_t* S = STATE.data();
    const uint32_t i = state_i;
    // R is added before subtracting because unsigned wraparound at 0 would not agree with modulo
    // 624.
    const uint32_t im1 = (i + R - 1) % R, im2 = (i + R - 2) % R;
    z0 = (S[im1] & MASKL) | (S[im2] & MASKU);
    z1 = mat0neg(-25, S[i]) ^ mat0pos(27, S[(i + M1) % R]);
    z2 = mat3pos(9, S[(i + M2) % R]) ^ mat0pos(1, S[(i + M3) % R]);
    S[i] = z1 ^ z2;
    S[im1] = z0 ^ mat0neg(-9, z1) ^ mat0neg(-21, z2) ^ mat0pos(21, S[i]);
    state_i = im1;
    uint32_t y = S[state_i];
    // Tempering changes only the returned copy, so switching it leaves the state sequence
    // unaltered.
    if (FTempering) {
        y ^= (y << 7) & 0xE46E1700u;
        y ^= (y << 15) & 0x9B868000u;
    }
    return y;
}

// ---- WELL44497a/b ----

TWELL44497_Rng::TWELL44497_Rng() : TWELL19337_Rng(no_init{}) {
    // The no_init base leaves STATE empty and WELLRNG null, so all setup, including the step
    // routine, happens here.
    STATE.assign(1391, 0);
    init();
    state_i = 0;
    WELLRNG = static_cast<StepFn>(&TWELL44497_Rng::step44497);
}

uint32_t TWELL44497_Rng::step44497() {
    constexpr uint32_t R = 1391, M1 = 23, M2 = 481, M3 = 229;
    // MASKU keeps the low 15 bits, giving 1391 * 32 - 15 = 44497 state bits.
    constexpr uint32_t MASKU = 0xFFFFFFFFu >> (32 - 15), MASKL = ~MASKU;
    uint32_t* S = STATE.data();
    const uint32_t i = state_i;
    const uint32_t im1 = (i + R - 1) % R, im2 = (i + R - 2) % R;
    z0 = (S[im1] & MASKL) | (S[im2] & MASKU);
    z1 = mat0neg(-24, S[i]) ^ mat0pos(30, S[(i + M1) % R]);
    z2 = mat0neg(-10, S[(i + M2) % R]) ^ mat3neg(-26, S[(i + M3) % R]);
    S[i] = z1 ^ z2;
    S[im1] = z0 ^ mat0pos(20, z1) ^ mat5(9, 0xB729FCECu, 0xFBFFFFFFu, 0x00020000u, z2) ^ S[i];
    state_i = im1;
    uint32_t y = S[state_i];
    if (FTempering) {
        y ^= (y << 7) & 0x93DD1400u;
        y ^= (y << 15) & 0xFA118000u;
    }
    return y;
}

// ---- TSecure_Rng ----

TSecure_Rng::TSecure_Rng() : TSecure_Rng(true) {}

TSecure_Rng::TSecure_Rng(bool use_provider) {
    // The base constructor has already initialised the WELL state, so the fallback is ready
    // whichever way this goes.
    if (!use_provider) return;
    uint8_t probe = 0;
    // A non-blocking probe: fails only where the kernel lacks the call or its
    // pool is not ready yet; the WELL state stands in then.
    if (getrandom(&probe, 1, GRND_NONBLOCK) == 1) hprov = 1;
}

bool TSecure_Rng::provider_fill(void* data, size_t size) {
    if (hprov == 0) return false;
    auto* p = static_cast<uint8_t*>(data);
    size_t done = 0;
    while (done < size) {
        // getrandom may return fewer bytes than asked, so done advances until the request is
        // complete. With flags 0 it waits for the pool. A signal is retried; another error returns
        // false, possibly with part of the buffer written, so callers must replace the whole
        // result.
        const ssize_t r = getrandom(p + done, size - done, 0);
        if (r < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<size_t>(r);
    }
    return true;
}

void TSecure_Rng::eat(int32_t count) {
    // The qualified call selects the WELL version; an unqualified one would dispatch back to this
    // override.
    if (hprov == 0) return TWELL44497_Rng::eat(count);
    for (int32_t i = 0; i < count; ++i) {
        uint32_t w;
        if (!provider_fill(&w, 4)) TWELL44497_Rng::eat(1);
    }
}

uint8_t TSecure_Rng::get_byte() {
    uint8_t v;
    return provider_fill(&v, 1) ? v : TWELL44497_Rng::get_byte();
}
uint16_t TSecure_Rng::get_word() {
    uint16_t v;
    return provider_fill(&v, 2) ? v : TWELL44497_Rng::get_word();
}
uint32_t TSecure_Rng::get_cardinal() {
    uint32_t v;
    return provider_fill(&v, 4) ? v : TWELL44497_Rng::get_cardinal();
}
uint64_t TSecure_Rng::get_uint64() {
    uint64_t v;
    return provider_fill(&v, 8) ? v : TWELL44497_Rng::get_uint64();
}
double TSecure_Rng::get_double() {
    uint32_t v;
    if (!provider_fill(&v, 4)) return TWELL44497_Rng::get_double();
    return static_cast<double>(v) / 4294967296.0;
}

void TSecure_Rng::get_buffer(void* data, int32_t size, bool allow_zero) {
    // A negative size must stop here, before the cast to size_t turns it into a huge count.
    if (size <= 0) return;
    if (!provider_fill(data, static_cast<size_t>(size)))
        return TWELL44497_Rng::get_buffer(data, size, allow_zero);
    if (allow_zero) return;
    auto* p = static_cast<uint8_t*>(data);
    for (int32_t k = 0; k < size; ++k)
        while (p[k] == 0)
            if (!provider_fill(&p[k], 1)) p[k] = TWELL44497_Rng::get_byte();
}

void TSecure_Rng::xor_buffer(void* data, int32_t size) {
    if (size <= 0) return;
    std::vector<uint8_t> tmp(static_cast<size_t>(size));
    // Filling a temporary first means data is still untouched if the kernel fails midway, so the
    // WELL fallback is the only mask applied.
    if (!provider_fill(tmp.data(), tmp.size())) return TWELL44497_Rng::xor_buffer(data, size);
    auto* p = static_cast<uint8_t*>(data);
    for (int32_t k = 0; k < size; ++k) p[k] ^= tmp[static_cast<size_t>(k)];
    std::memset(tmp.data(), 0, tmp.size());
}

}  // namespace orvid::crypto
