// src/crypto/bigint.h
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "base/exception.h"
#include "crypto/hash.h"  // TBytes, Trng_function, Trng_function_ref

namespace orvid::crypto {

// Error codes of the big-integer code.
enum : int32_t {
    BN_SUCCESS = 0,
    BN_ERR_FILE_IO = -2,
    BN_ERR_BAD_INPUT_DATA = -4,
    BN_ERR_INVALID_CHARACTER = -6,
    BN_ERR_BUFFER_TOO_SMALL = -8,
    BN_ERR_NEGATIVE_VALUE = -10,
    BN_ERR_DIVISION_BY_ZERO = -12,
    BN_ERR_NOT_ACCEPTABLE = -14,
    BN_ERR_ALLOC_FAILED = -16,
    BN_ERR_NOT_IMPLEMENTED = -32766,
};

// Every failure of a big-integer operation; err_code is one of the codes
// above. The message is "huge integer math error: " and the code's text.
class EBnError : public base::Exception {
public:
    explicit EBnError(int32_t Error_code);
    int32_t err_code() const { return Ferr_code; }
    static std::string code_text(int32_t code);

private:
    int32_t Ferr_code;
};

// Largest number of 64-bit limbs a number may hold (640,000 bits).
constexpr int64_t BN_MAX_LIMBS = 10000;

// A signed integer of up to 640,000 bits: sign and magnitude, 64-bit limbs
// least significant first. Copying copies the limbs; destruction wipes them
// (numbers often hold key material). Every operation accepts the number
// itself as an argument. A number belongs to one thread.
struct BigInt {
    int32_t sign = 1;  // +1 or -1; zero is +1
    int64_t nb_limbs = 0;
    uint64_t* limbs_ptr = nullptr;

    BigInt() = default;
    BigInt(const BigInt& other);
    BigInt(BigInt&& other) noexcept;
    BigInt& operator=(const BigInt& other);
    BigInt& operator=(BigInt&& other) noexcept;
    ~BigInt();

    // ---- memory and assignment ----
    void init();
    void free(bool zeroize = false);
    // At least new_size limbs, the new ones zero; EBnError -16 above the limit.
    void grow(int64_t new_size);
    void grow_bytes(int64_t nb_bytes);
    void grow_bits(int64_t nb_bits);
    // Keeps the low nb_bits bits.
    void truncate(int64_t nb_bits);
    void assign(const BigInt& Y);
    void swap(BigInt& Y) noexcept;
    void lset(int64_t z);
    void lset(uint64_t z);
    void lset(int z) { lset(static_cast<int64_t>(z)); }
    void lzero();
    int64_t limb_count() const;
    int64_t get_int() const;
    uint64_t get_abs() const;

    // ---- bits ----
    int get_bit(int64_t pos) const;
    void set_bit(int64_t pos, int val);
    int64_t lsb() const;
    int64_t msb() const;
    int64_t size() const;
    void shift_l(int64_t count);
    void shift_l(const BigInt& A, int64_t count);
    void shift_r(int64_t count);
    void shift_r(const BigInt& A, int64_t count);

    // ---- comparison and arithmetic ----
    int cmp_abs(const BigInt& Y) const;
    int cmp_bn(const BigInt& Y) const;
    int cmp_int(int64_t z) const;
    bool is_zero() const;
    bool is_one() const;
    void add_abs(const BigInt& A, const BigInt& B);
    void sub_abs(const BigInt& A, const BigInt& B);
    void add_bn(const BigInt& A, const BigInt& B);
    void sub_bn(const BigInt& A, const BigInt& B);
    void add_int(const BigInt& A, int64_t b);
    void sub_int(const BigInt& A, int64_t b);
    void mul_bn(const BigInt& A, const BigInt& B);
    void mul_int(const BigInt& A, uint64_t b);
    void sqr_bn(const BigInt& A);
    // Quotient truncated toward zero; R gets A - X*B (the sign of A).
    void div_bn(const BigInt& A, const BigInt& B, BigInt& R);
    void div_bn(const BigInt& A, const BigInt& B);
    void div_int(const BigInt& A, int64_t b, BigInt& R);
    void div_int(const BigInt& A, int64_t b);
    // X := A mod B in [0, B).
    void mod_bn(const BigInt& A, const BigInt& B);
    // X mod b in [0, b).
    uint64_t mod_int(int64_t b) const;
    void pow(const BigInt& A, uint64_t exponent);
    void mul_mod(const BigInt& A, const BigInt& B, const BigInt& N);
    // X := A^E mod N. _RR, when given, caches R^2 mod N between calls with
    // the same modulus (filled on the first call).
    void exp_mod(const BigInt& A, const BigInt& E, const BigInt& N, BigInt* _RR = nullptr);
    void gcd(const BigInt& A, const BigInt& B);
    void inv_mod(const BigInt& A, const BigInt& N);

    // ---- conversions ----
    void read_string(std::string_view s, int radix);
    void write_string(std::string& s, int radix) const;
    std::string to_string(int radix) const {
        std::string s;
        write_string(s, radix);
        return s;
    }
    void read_binary(const void* buf, int64_t buflen, bool little_endian = false);
    void write_binary(void* buf, int64_t buflen, bool little_endian = false) const;
    void read(const TBytes& buf, bool little_endian = false);
    void write(TBytes& buf, bool little_endian = false) const;
    bool read_b64(std::string_view s);

    // ---- random numbers and primes ----
    void fill_random(int64_t size, const Trng_function_ref& rng_f);
    void fill_random(int64_t size, Trng_function rng_f, void* opaque);
    void random(int64_t bit_size, int64_t top_bits, int64_t bottom_bits, bool secure);
    void random_range(const BigInt& range, bool secure);
    bool is_prime() const;
    // nbits from 3 to 16,384; dh_flag asks for a safe prime (P - 1)/2 prime;
    // msb_set forces that many top bits.
    void gen_prime(int64_t nbits, bool dh_flag, int64_t msb_set, bool multithreaded);

    // The numbers of the small-divisor sieve of is_prime (441 of them).
    static const uint16_t* small_divisors(int* count);
};

}  // namespace orvid::crypto
