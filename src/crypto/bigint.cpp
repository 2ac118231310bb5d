// src/crypto/bigint.cpp
#include "crypto/bigint.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/encoding.h"
#include "crypto/random.h"

namespace orvid::crypto {

using u128 = unsigned __int128;
using s128 = __int128;

// ---- errors ----

std::string EBnError::code_text(int32_t code) {
    switch (code) {
        case 0: return "SUCCESS";
        case -2: return "An error occurred while reading from or writing to a file or stream.";
        case -4: return "Bad input parameters.";
        case -6: return "There is an invalid character in the digit string.";
        case -8: return "The buffer is too small to write to.";
        case -10: return "The input arguments are negative or result in illegal output.";
        case -12: return "The input argument for division is zero, which is not allowed.";
        case -14: return "The input arguments are not acceptable.";
        case -16: return "Memory allocation failed, out of memory or limit reached.";
        case -32766: return "Feature is not yet implemented.";
        default: return "Unknown error.";
    }
}

EBnError::EBnError(int32_t Error_code)
    : base::Exception((Error_code == 0 ? "huge integer math: " : "huge integer math error: ") +
                      code_text(Error_code)),
      Ferr_code(Error_code) {}

namespace {

[[noreturn]] void fail(int32_t code) { throw EBnError(code); }

void wipe(void* p, size_t n) {
    if (p == nullptr || n == 0) return;
    // The volatile stores keep the compiler from dropping the loop as dead writes to memory that
    // is about to be released.
    volatile uint8_t* v = static_cast<volatile uint8_t*>(p);
    while (n--) *v++ = 0;
}

// Working limbs that are wiped when released (they may hold key material).
template <class T>
struct WipingAllocator {
    using value_type = T;
    WipingAllocator() = default;
    template <class U>
    WipingAllocator(const WipingAllocator<U>&) {}
    T* allocate(size_t n) { return std::allocator<T>().allocate(n); }
    // n is the vector's capacity, not its size, so limbs cut off earlier by trim are wiped as
    // well.
    void deallocate(T* p, size_t n) {
        wipe(p, n * sizeof(T));
        std::allocator<T>().deallocate(p, n);
    }
    // The allocator has no state, so any instance may release what another allocated and vectors
    // can hand over their buffers when moved.
    bool operator==(const WipingAllocator&) const { return true; }
};
using Limbs = std::vector<uint64_t, WipingAllocator<uint64_t>>;

// Number of limbs without the zero limbs at the high end; 0 stands for the value zero. The other
// helpers rely on it, since limb arrays may be longer than their value.
size_t used(const uint64_t* p, size_t n) {
    while (n > 0 && p[n - 1] == 0) --n;
    return n;
}
void trim(Limbs& v) { v.resize(used(v.data(), v.size())); }

// Copies the magnitude without its high zero limbs. Since the arithmetic methods work on such
// copies and assign *this last, their result may be the same object as an operand.
Limbs mag(const BigInt& x) {
    const int64_t n = x.limb_count();
    return Limbs(x.limbs_ptr, x.limbs_ptr + n);
}

int cmp_mag(const Limbs& a, const Limbs& b) {
    const size_t an = used(a.data(), a.size()), bn = used(b.data(), b.size());
    if (an != bn) return an < bn ? -1 : 1;
    for (size_t i = an; i-- > 0;)
        if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
    return 0;
}

Limbs add_mag(const Limbs& a, const Limbs& b) {
    const Limbs& l = a.size() >= b.size() ? a : b;
    const Limbs& s = a.size() >= b.size() ? b : a;
    // One limb more than the longer operand, for the final carry; trim removes it when the carry
    // is 0.
    Limbs r(l.size() + 1, 0);
    uint64_t carry = 0;
    for (size_t i = 0; i < l.size(); ++i) {
        const u128 t = static_cast<u128>(l[i]) + (i < s.size() ? s[i] : 0) + carry;
        r[i] = static_cast<uint64_t>(t);
        carry = static_cast<uint64_t>(t >> 64);
    }
    r[l.size()] = carry;
    trim(r);
    return r;
}

// a - b with a >= b.
Limbs sub_mag(const Limbs& a, const Limbs& b) {
    Limbs r(a.size(), 0);
    uint64_t borrow = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        const uint64_t bi = i < b.size() ? b[i] : 0;
        // A borrow arises either from a[i] < bi or from taking the old borrow off d = 0. Both
        // cannot happen in one limb, because d is non-zero when a[i] < bi. The last borrow is 0 as
        // long as a >= b holds.
        const uint64_t d = a[i] - bi;
        const uint64_t b1 = a[i] < bi;
        r[i] = d - borrow;
        borrow = b1 | (d < borrow);
    }
    trim(r);
    return r;
}

// r[0..n) += a[0..n) * b, returns the carry limb.
inline uint64_t mac_row(uint64_t* r, const uint64_t* a, size_t n, uint64_t b) {
    // The 128-bit sum cannot overflow: (2^64 - 1)^2 plus two further limbs of at most 2^64 - 1 is
    // exactly 2^128 - 1. The first loop takes limbs in blocks of eight, the second the remaining
    // ones.
    uint64_t carry = 0;
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        for (size_t k = 0; k < 8; ++k) {
            const u128 t = static_cast<u128>(a[i + k]) * b + r[i + k] + carry;
            r[i + k] = static_cast<uint64_t>(t);
            carry = static_cast<uint64_t>(t >> 64);
        }
    }
    for (; i < n; ++i) {
        const u128 t = static_cast<u128>(a[i]) * b + r[i] + carry;
        r[i] = static_cast<uint64_t>(t);
        carry = static_cast<uint64_t>(t >> 64);
    }
    return carry;
}

Limbs mul_mag(const Limbs& a, const Limbs& b) {
    const size_t an = used(a.data(), a.size()), bn = used(b.data(), b.size());
    if (an == 0 || bn == 0) return {};
    Limbs r(an + bn, 0);
    // Schoolbook rows: row j adds a * b[j] at offset j. r[j + an] has not been touched by earlier
    // rows, so the carry can be stored there instead of added.
    for (size_t j = 0; j < bn; ++j) r[j + an] = mac_row(&r[j], a.data(), an, b[j]);
    trim(r);
    return r;
}

// Knuth's algorithm D: q = u / v, rem = u % v, v non-zero.
void divmod_mag(const Limbs& u_in, const Limbs& v_in, Limbs& q, Limbs& rem) {
    // Working copies without high zero limbs: the top limb of v must be non-zero for the shift
    // count below, and the copies allow q or rem to be the same object as an input.
    Limbs u(u_in.begin(), u_in.begin() + static_cast<ptrdiff_t>(used(u_in.data(), u_in.size())));
    Limbs v(v_in.begin(), v_in.begin() + static_cast<ptrdiff_t>(used(v_in.data(), v_in.size())));
    const size_t n = v.size(), m = u.size();
    if (cmp_mag(u, v) < 0) {
        q.clear();
        rem = u;
        return;
    }
    // A one-limb divisor is handled apart because the general loop reads vn[n - 2]. r stays below
    // v[0], so each partial quotient fits in one limb.
    if (n == 1) {
        q.assign(m, 0);
        uint64_t r = 0;
        for (size_t i = m; i-- > 0;) {
            const u128 num = (static_cast<u128>(r) << 64) | u[i];
            q[i] = static_cast<uint64_t>(num / v[0]);
            r = static_cast<uint64_t>(num % v[0]);
        }
        trim(q);
        rem.assign(1, r);
        trim(rem);
        return;
    }
    // Shifts both numbers left until the divisor's top bit is set, which keeps the quotient
    // estimates below close to the true digit. The quotient is unaffected and the remainder is
    // shifted back at the end. The tests on s avoid a shift by 64, which is undefined.
    const int s = __builtin_clzll(v[n - 1]);
    Limbs vn(n), un(m + 1);
    for (size_t i = n - 1; i > 0; --i) vn[i] = (v[i] << s) | (s ? v[i - 1] >> (64 - s) : 0);
    vn[0] = v[0] << s;
    un[m] = s ? u[m - 1] >> (64 - s) : 0;
    for (size_t i = m - 1; i > 0; --i) un[i] = (u[i] << s) | (s ? u[i - 1] >> (64 - s) : 0);
    un[0] = u[0] << s;
    q.assign(m - n + 1, 0);
    const u128 B = static_cast<u128>(1) << 64;
    for (size_t j = m - n + 1; j-- > 0;) {
        // Estimates one quotient digit from the top two limbs of the running remainder, then
        // corrects it downwards with the next limb of each number. Once rhat reaches B the test
        // can no longer succeed, and rhat << 64 would overflow, so the loop stops.
        const u128 num = (static_cast<u128>(un[j + n]) << 64) | un[j + n - 1];
        u128 qhat = num / vn[n - 1];
        u128 rhat = num % vn[n - 1];
        while (qhat >= B || qhat * vn[n - 2] > ((rhat << 64) | un[j + n - 2])) {
            --qhat;
            rhat += vn[n - 1];
            if (rhat >= B) break;
        }
        // Subtracts qhat * vn from the current window of un in place. k carries the high half of
        // each product plus the borrow; t >> 64 is negative when the limb underflowed, so
        // subtracting it raises k.
        s128 k = 0, t = 0;
        for (size_t i = 0; i < n; ++i) {
            const u128 p = qhat * vn[i];
            t = static_cast<s128>(un[i + j]) - k - static_cast<s128>(static_cast<uint64_t>(p));
            un[i + j] = static_cast<uint64_t>(t);
            k = static_cast<s128>(p >> 64) - (t >> 64);
        }
        t = static_cast<s128>(un[j + n]) - k;
        un[j + n] = static_cast<uint64_t>(t);
        // A negative result means that qhat was still one too large. Adding the divisor back once
        // repairs the remainder, and the carry out of that addition cancels the borrow in the top
        // limb.
        if (t < 0) {
            --qhat;
            u128 c = 0;
            for (size_t i = 0; i < n; ++i) {
                const u128 sum = static_cast<u128>(un[i + j]) + vn[i] + c;
                un[i + j] = static_cast<uint64_t>(sum);
                c = sum >> 64;
            }
            un[j + n] += static_cast<uint64_t>(c);
        }
        q[j] = static_cast<uint64_t>(qhat);
    }
    trim(q);
    rem.assign(n, 0);
    // Undoes the normalising shift. un[i + 1] stays in bounds because un has m + 1 limbs and m >=
    // n here.
    for (size_t i = 0; i < n; ++i) rem[i] = (un[i] >> s) | (s ? un[i + 1] << (64 - s) : 0);
    trim(rem);
}

// -N^-1 mod 2^64 for odd N0.
uint64_t mont_prime(uint64_t n0) {
    // For n0 = 3 this gives 8 + 3 = 11, and 3 * 11 = 33 = 1 modulo 16. Four rounds then take the
    // correct bits from 4 to 8, 16, 32 and 64. An even n0 has no inverse, so callers must pass an
    // odd modulus.
    uint64_t x = (((n0 + 2) & 4) << 1) + n0;  // inverse modulo 2^4
    for (int i = 0; i < 4; ++i) x *= 2 - n0 * x;  // doubles the correct bits
    return ~x + 1;
}

// r := a * b * R^-1 mod N (n limbs each; t holds 2n+2 limbs of work space).
void mont_mul(uint64_t* r, const uint64_t* a, const uint64_t* b, const uint64_t* N, size_t n,
              uint64_t mp, uint64_t* t) {
    // Interleaves multiplication and reduction: each round adds a[i] * b, then a multiple of N
    // that clears the lowest limb, and drops that limb. a and b must be below N. r is written
    // after the last read of a and b, so it may be either of them.
    std::memset(t, 0, (n + 2) * sizeof(uint64_t));
    for (size_t i = 0; i < n; ++i) {
        uint64_t c = mac_row(t, b, n, a[i]);
        u128 s = static_cast<u128>(t[n]) + c;
        t[n] = static_cast<uint64_t>(s);
        t[n + 1] += static_cast<uint64_t>(s >> 64);
        // Since mp is -N^-1 modulo 2^64, t[0] + m * N[0] is 0 modulo 2^64, which makes the
        // division by 2^64 exact.
        const uint64_t m = t[0] * mp;
        c = mac_row(t, N, n, m);
        s = static_cast<u128>(t[n]) + c;
        t[n] = static_cast<uint64_t>(s);
        t[n + 1] += static_cast<uint64_t>(s >> 64);
        // t[0] is zero now: shift down one limb.
        std::memmove(t, t + 1, (n + 1) * sizeof(uint64_t));
        t[n + 1] = 0;
    }
    // With operands below N the result is below 2N, so one subtraction is enough. A set t[n] means
    // it exceeds n limbs, and the final borrow then cancels that limb. Equality counts as ge, so N
    // itself becomes 0.
    bool ge = t[n] != 0;
    if (!ge) {
        ge = true;
        for (size_t i = n; i-- > 0;) {
            if (t[i] != N[i]) {
                ge = t[i] > N[i];
                break;
            }
        }
    }
    if (ge) {
        uint64_t borrow = 0;
        for (size_t i = 0; i < n; ++i) {
            const uint64_t d = t[i] - N[i];
            const uint64_t b1 = t[i] < N[i];
            r[i] = d - borrow;
            borrow = b1 | (d < borrow);
        }
    } else {
        std::memcpy(r, t, n * sizeof(uint64_t));
    }
}

BigInt from_limbs(const Limbs& v, int32_t sgn) {
    BigInt x;
    // At least one limb is allocated even for an empty v, and zero gets sign 1 whatever sgn says,
    // so no negative zero leaves the arithmetic.
    x.grow(std::max<int64_t>(1, static_cast<int64_t>(v.size())));
    if (!v.empty()) std::memcpy(x.limbs_ptr, v.data(), v.size() * sizeof(uint64_t));
    x.sign = x.is_zero() ? 1 : sgn;
    return x;
}

}  // namespace

// ---- memory and assignment ----

BigInt::BigInt(const BigInt& other) { assign(other); }
BigInt::BigInt(BigInt&& other) noexcept { swap(other); }
BigInt& BigInt::operator=(const BigInt& other) {
    assign(other);
    return *this;
}
BigInt& BigInt::operator=(BigInt&& other) noexcept {
    // Without this test a self-move would free its own value. Afterwards other holds the state set
    // by init, which is zero without limbs.
    if (this != &other) {
        free(true);
        swap(other);
    }
    return *this;
}
BigInt::~BigInt() { free(true); }

void BigInt::init() {
    sign = 1;
    nb_limbs = 0;
    limbs_ptr = nullptr;
}

// Ends in init, so a second call finds a null pointer and does nothing, and the object can be used
// again as zero.
void BigInt::free(bool zeroize) {
    if (limbs_ptr != nullptr) {
        if (zeroize) wipe(limbs_ptr, static_cast<size_t>(nb_limbs) * sizeof(uint64_t));
        std::free(limbs_ptr);
    }
    init();
}

// nb_limbs is the allocated size, not the length of the value, and it does not shrink here. calloc
// zeroes the new high limbs, so the value stays the same. Both failures are raised before the
// object changes.
void BigInt::grow(int64_t new_size) {
    if (new_size > BN_MAX_LIMBS) fail(BN_ERR_ALLOC_FAILED);
    if (new_size <= nb_limbs) return;
    auto* p = static_cast<uint64_t*>(std::calloc(static_cast<size_t>(new_size), sizeof(uint64_t)));
    if (p == nullptr) fail(BN_ERR_ALLOC_FAILED);
    if (limbs_ptr != nullptr) {
        std::memcpy(p, limbs_ptr, static_cast<size_t>(nb_limbs) * sizeof(uint64_t));
        // The old block is wiped before its release, which realloc would not do when it moves the
        // data.
        wipe(limbs_ptr, static_cast<size_t>(nb_limbs) * sizeof(uint64_t));
        std::free(limbs_ptr);
    }
    limbs_ptr = p;
    nb_limbs = new_size;
}

void BigInt::grow_bytes(int64_t nb_bytes) { grow((nb_bytes + 7) / 8); }
void BigInt::grow_bits(int64_t nb_bits) { grow((nb_bits + 63) / 64); }

// Keeps the low nb_bits bits of the magnitude. With nb_bits = 70 limb 0 stays whole, limb 1 is
// masked with 2^6 - 1 = 63 and higher limbs become 0.
void BigInt::truncate(int64_t nb_bits) {
    if (nb_bits < 0) nb_bits = 0;
    for (int64_t i = 0; i < nb_limbs; ++i) {
        const int64_t lo = i * 64;
        if (lo >= nb_bits)
            limbs_ptr[i] = 0;
        else if (nb_bits - lo < 64)
            limbs_ptr[i] &= (uint64_t{1} << (nb_bits - lo)) - 1;
    }
    if (is_zero()) sign = 1;
}

void BigInt::assign(const BigInt& Y) {
    // Assigning to itself must stop here, as lzero below would erase the source.
    if (this == &Y) return;
    const int64_t n = Y.limb_count();
    grow(std::max<int64_t>(1, n));
    // Clears the whole allocation, because a shorter Y would otherwise leave old limbs above its
    // own.
    lzero();
    if (n > 0) std::memcpy(limbs_ptr, Y.limbs_ptr, static_cast<size_t>(n) * sizeof(uint64_t));
    sign = n == 0 ? 1 : Y.sign;
}

void BigInt::swap(BigInt& Y) noexcept {
    std::swap(sign, Y.sign);
    std::swap(nb_limbs, Y.nb_limbs);
    std::swap(limbs_ptr, Y.limbs_ptr);
}

void BigInt::lset(int64_t z) {
    grow(1);
    lzero();
    // Negates in unsigned arithmetic, so the lowest int64_t, whose magnitude has no signed form,
    // correctly gives 2^63.
    limbs_ptr[0] = z < 0 ? (~static_cast<uint64_t>(z) + 1) : static_cast<uint64_t>(z);
    sign = z < 0 ? -1 : 1;
}

void BigInt::lset(uint64_t z) {
    grow(1);
    lzero();
    limbs_ptr[0] = z;
    sign = 1;
}

void BigInt::lzero() {
    if (limbs_ptr != nullptr) std::memset(limbs_ptr, 0, static_cast<size_t>(nb_limbs) * sizeof(uint64_t));
    sign = 1;
}

int64_t BigInt::limb_count() const {
    return static_cast<int64_t>(used(limbs_ptr, static_cast<size_t>(nb_limbs)));
}

// Looks at the lowest limb alone: a value of 2^64 + 5 gives 5, so the result stands for the whole
// number just when that fits.
int64_t BigInt::get_int() const {
    if (nb_limbs == 0) return 0;
    return sign * static_cast<int64_t>(limbs_ptr[0]);
}

uint64_t BigInt::get_abs() const { return nb_limbs == 0 ? 0 : limbs_ptr[0]; }

// ---- bits ----

int BigInt::get_bit(int64_t pos) const {
    // Bits above the allocated limbs read as 0, so callers may ask for positions beyond the value.
    if (pos < 0 || pos / 64 >= nb_limbs) return 0;
    return static_cast<int>((limbs_ptr[pos / 64] >> (pos % 64)) & 1);
}

void BigInt::set_bit(int64_t pos, int val) {
    if ((val != 0 && val != 1) || pos < 0) fail(BN_ERR_BAD_INPUT_DATA);
    if (pos / 64 >= nb_limbs) {
        // Bits beyond the allocation are 0 already, so clearing one needs no memory.
        if (val == 0) return;
        grow(pos / 64 + 1);
    }
    const uint64_t bit = uint64_t{1} << (pos % 64);
    if (val)
        limbs_ptr[pos / 64] |= bit;
    else
        limbs_ptr[pos / 64] &= ~bit;
    if (is_zero()) sign = 1;
}

// Index of the lowest set bit, which is also the number of trailing zero bits: 12 gives 2. Zero
// has no set bit and gives the allocated size in bits.
int64_t BigInt::lsb() const {
    for (int64_t i = 0; i < nb_limbs; ++i)
        if (limbs_ptr[i] != 0) return i * 64 + __builtin_ctzll(limbs_ptr[i]);
    return 64 * nb_limbs;
}

// Bit length, one more than the index of the highest set bit: 5 gives 3, and zero gives 0.
int64_t BigInt::msb() const {
    const int64_t n = limb_count();
    if (n == 0) return 0;
    return (n - 1) * 64 + (64 - __builtin_clzll(limbs_ptr[n - 1]));
}

int64_t BigInt::size() const { return (msb() + 7) / 8; }

void BigInt::shift_l(int64_t count) {
    if (count < 0) fail(BN_ERR_BAD_INPUT_DATA);
    const int64_t bits = msb();
    if (bits == 0 || count == 0) return;
    // Makes room for the result first, so no set bit is lost at the top.
    grow((bits + count + 63) / 64);
    const int64_t ls = count / 64;
    const int bs = static_cast<int>(count % 64);
    // Goes from the highest limb down, because each limb is built from lower ones that must still
    // hold their old contents. A count of 70 means ls = 1 and bs = 6; the bs != 0 test avoids a
    // shift by 64.
    for (int64_t i = nb_limbs - 1; i >= 0; --i) {
        uint64_t v = 0;
        if (i - ls >= 0) {
            v = limbs_ptr[i - ls] << bs;
            if (bs != 0 && i - ls - 1 >= 0) v |= limbs_ptr[i - ls - 1] >> (64 - bs);
        }
        limbs_ptr[i] = v;
    }
}

void BigInt::shift_l(const BigInt& A, int64_t count) {
    assign(A);
    shift_l(count);
}

void BigInt::shift_r(int64_t count) {
    if (count < 0) fail(BN_ERR_BAD_INPUT_DATA);
    if (count == 0) return;
    if (count >= msb()) {
        lzero();
        return;
    }
    const int64_t ls = count / 64;
    const int bs = static_cast<int>(count % 64);
    // Goes upwards, as each limb is built from higher ones not yet overwritten. The magnitude is
    // shifted and the sign kept, so -5 shifted by 1 gives -2.
    for (int64_t i = 0; i < nb_limbs; ++i) {
        uint64_t v = 0;
        if (i + ls < nb_limbs) {
            v = limbs_ptr[i + ls] >> bs;
            if (bs != 0 && i + ls + 1 < nb_limbs) v |= limbs_ptr[i + ls + 1] << (64 - bs);
        }
        limbs_ptr[i] = v;
    }
}

void BigInt::shift_r(const BigInt& A, int64_t count) {
    assign(A);
    shift_r(count);
}

// ---- comparison and arithmetic ----

int BigInt::cmp_abs(const BigInt& Y) const {
    const int64_t an = limb_count(), bn = Y.limb_count();
    if (an != bn) return an < bn ? -1 : 1;
    for (int64_t i = an; i-- > 0;)
        if (limbs_ptr[i] != Y.limbs_ptr[i]) return limbs_ptr[i] < Y.limbs_ptr[i] ? -1 : 1;
    return 0;
}

int BigInt::cmp_bn(const BigInt& Y) const {
    // Zero is compared without regard to its stored sign, so two zeros are equal even if one of
    // them carries sign -1.
    const bool xz = is_zero(), yz = Y.is_zero();
    if (xz && yz) return 0;
    const int xs = xz ? 1 : sign, ys = yz ? 1 : Y.sign;
    if (xs != ys) {
        if (xz) return -ys;
        if (yz) return xs;
        return xs < ys ? -1 : 1;
    }
    const int c = cmp_abs(Y);
    // For two negative numbers the larger magnitude is the smaller value, so the result is turned
    // round.
    return xs > 0 ? c : -c;
}

int BigInt::cmp_int(int64_t z) const {
    BigInt t;
    t.lset(z);
    return cmp_bn(t);
}

bool BigInt::is_zero() const { return limb_count() == 0; }
bool BigInt::is_one() const { return limb_count() == 1 && limbs_ptr[0] == 1; }

void BigInt::add_abs(const BigInt& A, const BigInt& B) { *this = from_limbs(add_mag(mag(A), mag(B)), 1); }

void BigInt::sub_abs(const BigInt& A, const BigInt& B) {
    // The result cannot be negative here, and sub_mag needs the first operand to be at least as
    // large as the second.
    if (A.cmp_abs(B) < 0) fail(BN_ERR_NEGATIVE_VALUE);
    *this = from_limbs(sub_mag(mag(A), mag(B)), 1);
}

namespace {
// Equal signs add magnitudes; otherwise the smaller magnitude is taken from the larger, whose sign
// wins: 5 + (-8) gives 3 with the sign of B, so -3. The signs are passed separately so that sub_bn
// can negate B without copying it.
BigInt signed_add(const BigInt& A, int32_t as, const BigInt& B, int32_t bs) {
    const Limbs a = mag(A), b = mag(B);
    if (as == bs) return from_limbs(add_mag(a, b), as);
    const int c = cmp_mag(a, b);
    if (c >= 0) return from_limbs(sub_mag(a, b), as);
    return from_limbs(sub_mag(b, a), bs);
}
}  // namespace

void BigInt::add_bn(const BigInt& A, const BigInt& B) { *this = signed_add(A, A.sign, B, B.sign); }
void BigInt::sub_bn(const BigInt& A, const BigInt& B) { *this = signed_add(A, A.sign, B, -B.sign); }

void BigInt::add_int(const BigInt& A, int64_t b) {
    BigInt t;
    t.lset(b);
    add_bn(A, t);
}

void BigInt::sub_int(const BigInt& A, int64_t b) {
    BigInt t;
    t.lset(b);
    sub_bn(A, t);
}

void BigInt::mul_bn(const BigInt& A, const BigInt& B) {
    *this = from_limbs(mul_mag(mag(A), mag(B)), A.sign * B.sign);
}

void BigInt::mul_int(const BigInt& A, uint64_t b) {
    BigInt t;
    t.lset(b);
    mul_bn(A, t);
}

void BigInt::sqr_bn(const BigInt& A) { mul_bn(A, A); }

// Division truncates toward zero and the remainder takes the sign of A: -7 / 2 gives -3 and
// remainder -1. Both results are built in locals before anything is stored, so *this and R may be
// A or B.
void BigInt::div_bn(const BigInt& A, const BigInt& B, BigInt& R) {
    if (B.is_zero()) fail(BN_ERR_DIVISION_BY_ZERO);
    Limbs q, r;
    divmod_mag(mag(A), mag(B), q, r);
    const int32_t as = A.sign, bs = B.sign;
    BigInt Q = from_limbs(q, as * bs);
    BigInt Rm = from_limbs(r, as);
    // When the caller passes the same object for both results, it receives the remainder and the
    // quotient is dropped.
    if (&R == this) {
        *this = std::move(Rm);
        return;
    }
    *this = std::move(Q);
    R = std::move(Rm);
}

void BigInt::div_bn(const BigInt& A, const BigInt& B) {
    BigInt R;
    div_bn(A, B, R);
}

void BigInt::div_int(const BigInt& A, int64_t b, BigInt& R) {
    BigInt t;
    t.lset(b);
    div_bn(A, t, R);
}

void BigInt::div_int(const BigInt& A, int64_t b) {
    BigInt t;
    t.lset(b);
    div_bn(A, t);
}

// Unlike the remainder of div_bn, the result lies in [0, B) for a negative A too: for -7 modulo 3
// the magnitudes leave 1, and 3 - 1 = 2.
void BigInt::mod_bn(const BigInt& A, const BigInt& B) {
    if (B.cmp_int(0) < 0) fail(BN_ERR_NEGATIVE_VALUE);
    if (B.is_zero()) fail(BN_ERR_DIVISION_BY_ZERO);
    Limbs q, r;
    divmod_mag(mag(A), mag(B), q, r);
    BigInt R = from_limbs(r, 1);
    if (A.sign < 0 && !R.is_zero()) R = from_limbs(sub_mag(mag(B), r), 1);
    *this = std::move(R);
}

uint64_t BigInt::mod_int(int64_t b) const {
    if (b == 0) fail(BN_ERR_DIVISION_BY_ZERO);
    if (b < 0) fail(BN_ERR_NEGATIVE_VALUE);
    const uint64_t ub = static_cast<uint64_t>(b);
    if (ub == 1) return 0;
    uint64_t r;
    if (ub == 2) {
        r = get_abs() & 1;
    } else {
        r = 0;
        // Folds the limbs from the highest down as digits in base 2^64; r stays below ub, so r *
        // 2^64 plus a limb fits 128 bits.
        for (int64_t i = limb_count(); i-- > 0;)
            r = static_cast<uint64_t>(((static_cast<u128>(r) << 64) | limbs_ptr[i]) % ub);
    }
    // Brings the result for a negative number into [0, b), in line with mod_bn.
    if (sign < 0 && r != 0) r = ub - r;
    return r;
}

// Square-and-multiply from the lowest exponent bit, on a copy of A so that A may be *this.
// Exponent 0 gives 1, also for A = 0. The signs follow from the multiplications.
void BigInt::pow(const BigInt& A, uint64_t exponent) {
    BigInt base(A), result;
    result.lset(int64_t{1});
    if (A.is_zero() && exponent != 0) {
        lzero();
        grow(1);
        return;
    }
    while (exponent != 0) {
        if (exponent & 1) result.mul_bn(result, base);
        exponent >>= 1;
        // The square after the last exponent bit would not be used and would be the largest one,
        // so it is skipped.
        if (exponent != 0) base.sqr_bn(base);
    }
    *this = std::move(result);
}

void BigInt::mul_mod(const BigInt& A, const BigInt& B, const BigInt& N) {
    BigInt t;
    if (&A == &B)
        t.sqr_bn(A);
    else
        t.mul_bn(A, B);
    mod_bn(t, N);
}

// _RR is an optional cache for R^2 modulo N: it is filled when zero and used as it stands
// otherwise. It must therefore be zero or come from a call with the same N. *this is written last,
// so it may be A, E or N.
void BigInt::exp_mod(const BigInt& A, const BigInt& E, const BigInt& N, BigInt* _RR) {
    if (N.cmp_int(0) < 0 || E.cmp_int(0) < 0) fail(BN_ERR_BAD_INPUT_DATA);
    if (N.is_zero()) fail(BN_ERR_DIVISION_BY_ZERO);
    // The base, reduced into [0, N): a negative base is taken modulo N.
    BigInt a;
    a.mod_bn(A, N);
    if ((N.get_abs() & 1) == 0) {
        // Montgomery needs an odd modulus; an even one is served by plain
        // square-and-multiply with division so the result stays right.
        BigInt r;
        r.lset(int64_t{1});
        r.mod_bn(r, N);
        // Handles exponent bits from the top: square each time, multiply by a for a set bit. E =
        // 5, binary 101, runs through a, a^2, a^4 and a^5.
        for (int64_t i = E.msb(); i-- > 0;) {
            r.mul_mod(r, r, N);
            if (E.get_bit(i)) r.mul_mod(r, a, N);
        }
        *this = std::move(r);
        return;
    }
    // R is 2^(64 * n), with n counted without high zero limbs. Np points into N, so N must not
    // change until the result is stored.
    const size_t n = static_cast<size_t>(N.limb_count());
    const uint64_t* Np = N.limbs_ptr;
    const uint64_t mp = mont_prime(Np[0]);

    BigInt RRlocal;
    const BigInt* RR = nullptr;
    if (_RR != nullptr && !_RR->is_zero()) {
        RR = _RR;
    } else {
        // Computes R^2 modulo N as 2^(128 * n) modulo N. Multiplying by it with mont_mul turns a
        // plain number into its Montgomery form.
        RRlocal.lset(int64_t{1});
        RRlocal.shift_l(static_cast<int64_t>(2 * 64 * n));
        RRlocal.mod_bn(RRlocal, N);
        if (_RR != nullptr) _RR->assign(RRlocal);
        RR = &RRlocal;
    }

    const int64_t ebits = E.msb();
    // Window width: wider windows save multiplications but need a larger table. A 2048-bit
    // exponent uses 6 bits and 64 slots; 65537 has 17 bits and uses width 1.
    const int w = ebits >= 672 ? 6 : ebits >= 240 ? 5 : ebits >= 80 ? 4 : ebits >= 24 ? 3 : 1;

    // mont_mul reads exactly n limbs from each operand, whereas a BigInt may hold fewer, so values
    // are zero-extended first.
    auto padded = [n](const BigInt& x) {
        Limbs v(n, 0);
        const size_t c = std::min<size_t>(n, static_cast<size_t>(x.limb_count()));
        if (c > 0) std::memcpy(v.data(), x.limbs_ptr, c * sizeof(uint64_t));
        return v;
    };
    Limbs work(2 * n + 2, 0);
    const Limbs rr = padded(*RR);
    std::vector<Limbs> W(size_t{1} << w);
    W[1] = Limbs(n, 0);
    {
        const Limbs av = padded(a);
        // a * R^2 * R^-1 leaves a * R modulo N, the Montgomery form of the base.
        mont_mul(W[1].data(), av.data(), rr.data(), Np, n, mp, work.data());
    }
    if (w > 1) {
        // A window begins with a set bit, so just the upper half of the table is needed. For w =
        // 3, two squarings give a^4 in W[4], and multiplying by W[1] fills W[5] to W[7].
        const size_t first = size_t{1} << (w - 1);
        W[first] = W[1];
        for (int i = 0; i < w - 1; ++i)
            mont_mul(W[first].data(), W[first].data(), W[first].data(), Np, n, mp, work.data());
        for (size_t j = first + 1; j < (size_t{1} << w); ++j) {
            W[j] = Limbs(n, 0);
            mont_mul(W[j].data(), W[j - 1].data(), W[1].data(), Np, n, mp, work.data());
        }
    }
    // X := R mod N, the Montgomery form of 1.
    Limbs X(n, 0);
    {
        Limbs one(n, 0);
        one[0] = 1;
        mont_mul(X.data(), rr.data(), one.data(), Np, n, mp, work.data());
    }
    // state is 0 before the first set bit, 1 between windows and 2 while a window is being
    // collected. nbits counts the bits collected and wbits holds them, aligned to the top of the
    // window.
    int state = 0, nbits = 0;
    size_t wbits = 0;
    for (int64_t i = ebits; i-- > 0;) {
        const int ei = E.get_bit(i);
        if (ei == 0 && state == 0) continue;
        if (ei == 0 && state == 1) {
            // A zero bit between windows costs one squaring and no multiplication.
            mont_mul(X.data(), X.data(), X.data(), Np, n, mp, work.data());
            continue;
        }
        state = 2;
        ++nbits;
        // With w = 3 the bits 1, 0, 1 make wbits 4, 4 and then 5, followed by three squarings and
        // one multiplication by W[5].
        wbits |= static_cast<size_t>(ei) << (w - nbits);
        if (nbits == w) {
            for (int k = 0; k < w; ++k) mont_mul(X.data(), X.data(), X.data(), Np, n, mp, work.data());
            mont_mul(X.data(), X.data(), W[wbits].data(), Np, n, mp, work.data());
            state = 1;
            nbits = 0;
            wbits = 0;
        }
    }
    // The exponent can end inside a window, whose value may have no table entry. These bits are
    // taken one by one: with w = 3 and leftover bits 1, 0, wbits goes from 4 to 8, which
    // multiplies, then to 16, which just squares.
    for (int k = 0; k < nbits; ++k) {
        mont_mul(X.data(), X.data(), X.data(), Np, n, mp, work.data());
        wbits <<= 1;
        if (wbits & (size_t{1} << w)) mont_mul(X.data(), X.data(), W[1].data(), Np, n, mp, work.data());
    }
    // Leave Montgomery form.
    {
        Limbs one(n, 0);
        one[0] = 1;
        mont_mul(X.data(), X.data(), one.data(), Np, n, mp, work.data());
    }
    trim(X);
    *this = from_limbs(X, 1);
}

void BigInt::gcd(const BigInt& A, const BigInt& B) {
    BigInt a, b;
    a.assign(A);
    a.sign = 1;
    b.assign(B);
    b.sign = 1;
    if (a.is_zero()) {
        *this = std::move(b);
        return;
    }
    if (b.is_zero()) {
        *this = std::move(a);
        return;
    }
    // Common factors of two are counted in k and put back at the end; the other twos do not affect
    // the result. For 12 and 18, k is 1, the loop runs on 3 and 9 and leaves 3, and the shift
    // gives 6.
    const int64_t za = a.lsb(), zb = b.lsb();
    const int64_t k = std::min(za, zb);
    a.shift_r(za);
    b.shift_r(zb);
    while (!b.is_zero()) {
        // a is odd throughout. Making b odd as well means that their difference is even, so b
        // loses at least one bit in the next round. The swap keeps b >= a, which sub_abs requires.
        b.shift_r(b.lsb());
        if (a.cmp_abs(b) > 0) a.swap(b);
        b.sub_abs(b, a);
    }
    a.shift_l(k);
    *this = std::move(a);
}

void BigInt::inv_mod(const BigInt& A, const BigInt& N) {
    if (N.cmp_int(0) <= 0) fail(BN_ERR_BAD_INPUT_DATA);
    BigInt g;
    // An inverse exists just when A and N have no common factor, so other input is refused before
    // *this changes.
    g.gcd(A, N);
    if (!g.is_one()) fail(BN_ERR_NOT_ACCEPTABLE);
    // Extended Euclid on (a mod N, N), tracking the coefficient of a.
    BigInt r0, r1, t0, t1, q, tmp;
    r0.assign(N);
    r1.mod_bn(A, N);
    t0.lset(int64_t{0});
    t1.lset(int64_t{1});
    // Each r is congruent to its t times A modulo N, and every step keeps that true. When r1
    // reaches 0, r0 is the gcd, 1, so t0 is the inverse. For A = 3 and N = 7, t0 ends as -2.
    while (!r1.is_zero()) {
        BigInt rem;
        q.div_bn(r0, r1, rem);
        r0 = std::move(r1);
        r1 = std::move(rem);
        tmp.mul_bn(q, t1);
        tmp.sub_bn(t0, tmp);
        t0 = std::move(t1);
        t1 = std::move(tmp);
    }
    // t0 can be negative; this moves it into [0, N), so -2 modulo 7 becomes 5, and 3 * 5 = 15 = 1
    // modulo 7.
    mod_bn(t0, N);
}

// ---- conversions ----

void BigInt::read_string(std::string_view s, int radix) {
    if (radix < 2 || radix > 35) fail(BN_ERR_BAD_INPUT_DATA);
    int32_t sg = 1;
    if (!s.empty() && s[0] == '-') {
        sg = -1;
        s.remove_prefix(1);
    }
    // Built in a local, so a bad character leaves *this as it was. An empty string or a lone minus
    // sign gives 0.
    BigInt r;
    r.lset(int64_t{0});
    for (char ch : s) {
        int d;
        if (ch >= '0' && ch <= '9')
            d = ch - '0';
        else if (ch >= 'a' && ch <= 'z')
            d = ch - 'a' + 10;
        else if (ch >= 'A' && ch <= 'Z')
            d = ch - 'A' + 10;
        else
            fail(BN_ERR_BAD_INPUT_DATA);
        if (d >= radix) fail(BN_ERR_BAD_INPUT_DATA);
        // Each digit shifts the number by one place: "1F" in radix 16 goes from 1 to 1 * 16 + 15 =
        // 31.
        r.mul_int(r, static_cast<uint64_t>(radix));
        r.add_int(r, d);
    }
    r.sign = r.is_zero() ? 1 : sg;
    *this = std::move(r);
}

void BigInt::write_string(std::string& s, int radix) const {
    if (radix < 2 || radix > 35) fail(BN_ERR_BAD_INPUT_DATA);
    static const char digits[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
    s.clear();
    const bool neg = sign < 0 && !is_zero();
    // Radix 16 prints whole bytes, so there are two digits per byte and 10 becomes "0A". Zero has
    // no bytes and gives an empty string here.
    if (radix == 16) {
        TBytes b;
        write(b, false);
        if (neg) s += '-';
        for (uint8_t v : b) {
            s += digits[v >> 4];
            s += digits[v & 15];
        }
        return;
    }
    if (is_zero()) {
        s = "0";
        return;
    }
    // Divides by the radix until nothing is left. The remainders are the digits from the lowest
    // up, so they are gathered in rev and appended backwards.
    Limbs m = mag(*this);
    std::string rev;
    const Limbs div{static_cast<uint64_t>(radix)};
    while (!m.empty()) {
        Limbs q, r;
        divmod_mag(m, div, q, r);
        // trim turns a remainder of 0 into an empty vector, hence the test before r[0] is read.
        rev += digits[r.empty() ? 0 : r[0]];
        m = std::move(q);
    }
    if (neg) s += '-';
    s.append(rev.rbegin(), rev.rend());
}

void BigInt::read_binary(const void* buf, int64_t buflen, bool little_endian) {
    const auto* p = static_cast<const uint8_t*>(buf);
    if (buflen < 0 || (buflen > 0 && p == nullptr)) fail(BN_ERR_BAD_INPUT_DATA);
    // Leading zero bytes (the high end) are ignored.
    int64_t len = buflen;
    if (little_endian) {
        while (len > 0 && p[len - 1] == 0) --len;
    } else {
        while (len > 0 && *p == 0) {
            ++p;
            --len;
        }
    }
    // Uses the length after the zero bytes were dropped, so a long buffer with a small value needs
    // little memory. Zero still gets one limb.
    const int64_t limbs = std::max<int64_t>(1, (len + 7) / 8);
    if (limbs > BN_MAX_LIMBS) fail(BN_ERR_ALLOC_FAILED);
    grow(limbs);
    lzero();
    for (int64_t i = 0; i < len; ++i) {
        // i counts from the lowest byte in either order: big-endian 01 02 takes 02 first, then 01,
        // and gives 0x0102.
        const uint8_t v = little_endian ? p[i] : p[len - 1 - i];
        limbs_ptr[i / 8] |= static_cast<uint64_t>(v) << (8 * (i % 8));
    }
    sign = 1;
}

void BigInt::write_binary(void* buf, int64_t buflen, bool little_endian) const {
    const int64_t n = size();
    // Checked before the buffer is touched. The sign is not written, so a negative number gives
    // the bytes of its magnitude.
    if (buflen < n) fail(BN_ERR_BUFFER_TOO_SMALL);
    auto* p = static_cast<uint8_t*>(buf);
    if (buflen > 0) std::memset(p, 0, static_cast<size_t>(buflen));
    for (int64_t i = 0; i < n; ++i) {
        const uint8_t v = static_cast<uint8_t>(limbs_ptr[i / 8] >> (8 * (i % 8)));
        if (little_endian)
            p[i] = v;
        else
            p[buflen - 1 - i] = v;
    }
}

void BigInt::read(const TBytes& buf, bool little_endian) {
    read_binary(buf.data(), static_cast<int64_t>(buf.size()), little_endian);
}

void BigInt::write(TBytes& buf, bool little_endian) const {
    // The buffer gets exactly the bytes the magnitude needs, so zero gives an empty one.
    buf.assign(static_cast<size_t>(size()), 0);
    if (!buf.empty()) write_binary(buf.data(), static_cast<int64_t>(buf.size()), little_endian);
}

bool BigInt::read_b64(std::string_view s) {
    TBytes data;
    // A failed decode returns before read, so the old value is kept.
    if (!base::base64_decode(s, data)) return false;
    read(data, false);
    return true;
}

// ---- random numbers and primes ----

void BigInt::fill_random(int64_t size, const Trng_function_ref& rng_f) {
    if (size < 0) fail(BN_ERR_BAD_INPUT_DATA);
    grow(std::max<int64_t>(1, (size + 7) / 8));
    lzero();
    std::vector<uint8_t> buf(static_cast<size_t>(size));
    if (size > 0) {
        if (rng_f) {
            rng_f(buf.data(), static_cast<int32_t>(size));
        } else {
            TWELL44497_Rng rng;
            rng.get_buffer(buf.data(), static_cast<int32_t>(size), true);
        }
    }
    for (int64_t i = 0; i < size; ++i) limbs_ptr[i / 8] |= static_cast<uint64_t>(buf[i]) << (8 * (i % 8));
    // The temporary bytes equal the new number, which may be secret, so they are wiped before the
    // vector releases them.
    wipe(buf.data(), buf.size());
}

void BigInt::fill_random(int64_t size, Trng_function rng_f, void* opaque) {
    if (rng_f != nullptr) {
        // Binds opaque into a callable, so both kinds of generator go through the same filling
        // code. The callable refers to locals, which is fine because it is used during this call.
        fill_random(size, Trng_function_ref([&](uint8_t* b, int32_t n) { rng_f(opaque, b, n); }));
        return;
    }
    TSecure_Rng rng;
    fill_random(size, Trng_function_ref([&](uint8_t* b, int32_t n) { rng.get_buffer(b, n, true); }));
}

void BigInt::random(int64_t bit_size, int64_t top_bits, int64_t bottom_bits, bool secure) {
    if (bit_size < 0) fail(BN_ERR_BAD_INPUT_DATA);
    grow(std::max<int64_t>(1, (bit_size + 63) / 64));
    lzero();
    const int64_t nbytes = (bit_size + 7) / 8;
    if (secure) {
        TSecure_Rng rng;
        fill_random(nbytes, Trng_function_ref([&](uint8_t* b, int32_t n) { rng.get_buffer(b, n, true); }));
    } else {
        TWELL44497_Rng rng;
        fill_random(nbytes, Trng_function_ref([&](uint8_t* b, int32_t n) { rng.get_buffer(b, n, true); }));
    }
    // Random data comes in whole bytes: 13 bits draw two bytes, and this removes the three bits
    // too many.
    truncate(bit_size);
    for (int64_t i = 0; i < top_bits && i < bit_size; ++i) set_bit(bit_size - 1 - i, 1);
    // Leaves at least one bit between the forced ends to chance. With bit_size 8, top_bits 2 and
    // bottom_bits 8, bottom is 5, so bits 7, 6 and 4 to 0 are set and bit 5 stays random.
    const int64_t bottom = std::min(bottom_bits, bit_size - top_bits - 1);
    for (int64_t i = 0; i < bottom; ++i) set_bit(i, 1);
}

void BigInt::random_range(const BigInt& range, bool secure) {
    const int64_t b = range.msb();
    // A range of 0 or 1 has no choice to offer, so the result is 0 without drawing.
    if (b <= 1) {
        lset(int64_t{0});
        return;
    }
    BigInt r;
    // A set second or third bit means the range is at least 5/8 of 2^b, so plain redrawing
    // succeeds soon. Redrawing, rather than reducing modulo range, keeps all values equally
    // likely.
    if ((b >= 2 && range.get_bit(b - 2)) || (b >= 3 && range.get_bit(b - 3))) {
        do r.random(b, 0, 0, secure);
        while (r.cmp_abs(range) >= 0);
    } else {
        for (;;) {
            // The range is just above 2^(b - 1) here, so one more bit is drawn and up to two
            // ranges are taken off. Draws below 3 * range are kept, at least 3/4 of them, and each
            // result arises from exactly three draws.
            r.random(b + 1, 0, 0, secure);
            for (int k = 0; k < 2 && r.cmp_abs(range) >= 0; ++k) r.sub_abs(r, range);
            if (r.cmp_abs(range) < 0) break;
        }
    }
    *this = std::move(r);
}

const uint16_t* BigInt::small_divisors(int* count) {
    // Built once on first use; initialisation of a local static is thread-safe, which the worker
    // threads of gen_prime depend on.
    static const std::vector<uint16_t> table = [] {
        std::vector<uint16_t> t;
        for (int v = 3; v <= 997; v += 2) {
            bool prime = true;
            for (int d = 3; d * d <= v; d += 2)
                if (v % d == 0) {
                    prime = false;
                    break;
                }
            if (prime) t.push_back(static_cast<uint16_t>(v));
        }
        // The second part holds numbers without a factor up to 11, not just primes: 1003 = 17 * 59
        // is in it. For trial division such an entry is merely redundant.
        for (int v = 1003; v <= 2311; ++v)
            if (v % 2 && v % 3 && v % 5 && v % 7 && v % 11) t.push_back(static_cast<uint16_t>(v));
        return t;
    }();
    if (count != nullptr) *count = static_cast<int>(table.size());
    return table.data();
}

bool BigInt::is_prime() const {
    BigInt X;
    X.assign(*this);
    X.sign = 1;
    if (X.is_zero() || X.is_one()) return false;
    if (X.cmp_int(2) == 0) return true;
    if ((X.get_abs() & 1) == 0) return false;
    int nd = 0;
    const uint16_t* div = small_divisors(&nd);
    for (int i = 0; i < nd; ++i) {
        // Must come before the division, since a prime divides itself. Reaching a divisor not
        // below X means no smaller one divided it: 7 passes 3 and 5 and is accepted at 7, while 9
        // has already failed at 3.
        if (X.cmp_int(div[i]) <= 0) return true;
        if (X.mod_int(div[i]) == 0) return false;
    }
    BigInt W, R;
    // Miller-Rabin setup: X - 1 = R * 2^s with R odd. For 13 that is 12 = 3 * 2^2.
    W.sub_int(X, 1);
    const int64_t s = W.lsb();
    R.shift_r(W, s);
    const int64_t bits = X.msb();
    // Fewer rounds suffice for larger numbers, because a random composite of that size is less
    // likely to pass a round; 1024 bits get 3.
    const int rounds =
        bits >= 1300 ? 2 : bits >= 850 ? 3 : bits >= 650 ? 4 : bits >= 350 ? 8 : bits >= 250 ? 12 : bits >= 150 ? 18 : 27;
    // Bases are drawn from [2, W - 1): 0, 1 and W prove nothing and would
    // make a prime look composite (0) or pass trivially.
    BigInt span;
    span.sub_int(W, 2);
    // RR lives outside the loop so that exp_mod computes it in the first round and reuses it
    // later; the modulus X stays the same.
    BigInt RR, A, Y;
    for (int round = 0; round < rounds; ++round) {
        A.random_range(span, false);
        A.add_int(A, 2);
        Y.exp_mod(A, R, X, &RR);
        if (Y.is_one() || Y.cmp_bn(W) == 0) continue;
        bool pass = false;
        // Squares up to s - 1 times in search of X - 1. Reaching 1 first shows a square root of 1
        // other than 1 and X - 1, which a prime modulus does not have.
        for (int64_t j = 1; j < s; ++j) {
            Y.mul_mod(Y, Y, X);
            if (Y.cmp_bn(W) == 0) {
                pass = true;
                break;
            }
            if (Y.is_one()) break;
        }
        if (!pass) return false;
    }
    return true;
}

namespace {

bool safe_prime_candidate(const BigInt& P) {
    BigInt Q;
    // P is odd, so the shift gives (P - 1) / 2. The cheap parity test comes before the two costly
    // prime tests.
    Q.shift_r(P, 1);
    if ((Q.get_abs() & 1) == 0) return false;
    return Q.is_prime() && P.is_prime();
}

}  // namespace

void BigInt::gen_prime(int64_t nbits, bool dh_flag, int64_t msb_set, bool multithreaded) {
    if (nbits < 3 || nbits > 16384) fail(BN_ERR_BAD_INPUT_DATA);
    // At least the highest bit is forced, so the start has exactly nbits bits.
    const int64_t top = std::max<int64_t>(msb_set, 1);
    // A candidate that has outgrown nbits is never taken: the search draws
    // a new start instead.
    if (!multithreaded) {
        for (;;) {
            BigInt P;
            P.random(nbits, top, 1, true);
            for (int k = 0; k <= 200000 && P.msb() == nbits; ++k) {
                if (dh_flag ? safe_prime_candidate(P) : P.is_prime()) {
                    *this = std::move(P);
                    return;
                }
                P.add_int(P, dh_flag ? 4 : 2);
            }
        }
    }
    // hardware_concurrency may return 0 when the number is unknown, hence the minimum of one
    // worker.
    unsigned workers = std::max(1u, std::thread::hardware_concurrency());
    const int64_t stride = std::max<int64_t>(1, (dh_flag ? 100000 : 1000000) / workers);
    for (;;) {
        BigInt start;
        start.random(nbits, top, 1, true);
        std::atomic<bool> stop{false};
        std::mutex lock;
        bool found = false;
        BigInt result;
        std::vector<std::thread> pool;
        pool.reserve(workers);
        for (unsigned w = 0; w < workers; ++w) {
            pool.emplace_back([&, w] {
                BigInt P;
                {
                    std::lock_guard<std::mutex> g(lock);
                    P.assign(start);
                }
                BigInt off;
                // Worker w begins 4 * stride * w above start and advances by 4, so the stretches
                // do not overlap. With 8 workers and dh_flag off, stride is 125000 and worker 1
                // covers start + 500000 to start + 999996.
                off.lset(static_cast<uint64_t>(4 * stride) * w);
                P.add_bn(P, off);
                for (int64_t k = 0; k < stride; ++k) {
                    // Relaxed order is enough, as the flag just tells workers to give up; result
                    // is protected by the lock and by the joins.
                    if (stop.load(std::memory_order_relaxed)) return;
                    if (P.msb() != nbits) return;
                    if (dh_flag ? safe_prime_candidate(P) : P.is_prime()) {
                        std::lock_guard<std::mutex> g(lock);
                        // Two workers may find a prime before seeing stop; the first to take the
                        // lock keeps its result.
                        if (!found) {
                            found = true;
                            stop = true;
                            result.assign(P);
                        }
                        return;
                    }
                    P.add_int(P, 4);
                }
            });
        }
        // All workers must end before found and result are read without the lock, and before the
        // locals they refer to go out of scope. If none succeeded, the outer loop draws a new
        // start.
        for (auto& t : pool) t.join();
        if (found) {
            *this = std::move(result);
            return;
        }
    }
}

}  // namespace orvid::crypto
