// src/crypto/random.h
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace orvid::crypto {

// Random-number generators of the big-number code.
//
// TRng is the abstract source with typed draws; the WELL generators of
// Panneton, L'Ecuyer and Matsumoto (WELL512a, WELL19937a/c, WELL44497a/b)
// are fast, reproducible after burn + seed, and NOT secure; TSecure_Rng draws
// from the kernel (getrandom) and falls back to WELL44497a when the kernel
// source is unavailable. A generator object belongs to one thread.
class TRng {
public:
    virtual ~TRng() = default;

    // Mixes fresh entropy (built-in constants and the time-stamp counter)
    // into the state.
    virtual void init() = 0;
    // XORs data into the state bytes, repeating the shorter of the two.
    virtual void seed(const void* data, int32_t size) = 0;
    // Zeroes the state.
    virtual void burn() = 0;
    // Runs count steps, discarding them.
    virtual void eat(int32_t count) = 0;
    virtual uint8_t get_byte() = 0;
    virtual uint16_t get_word() = 0;
    virtual uint32_t get_cardinal() = 0;
    virtual uint64_t get_uint64() = 0;
    // In [0, 1).
    virtual double get_double() = 0;
    // size random bytes; unless allow_zero, no byte of the result is zero.
    virtual void get_buffer(void* data, int32_t size, bool allow_zero) = 0;
    // size random bytes XORed into data.
    virtual void xor_buffer(void* data, int32_t size) = 0;

    // The bytes of an 8-bit string as they are.
    void seed(std::string_view S);
    // The Windows-1252 bytes of a (UTF-8) text; characters outside that
    // code page count as "?".
    void seed_text(std::string_view S);

    // Draw modulo maxval; 0 when maxval is 0.
    uint64_t get_range(uint64_t maxval);
    uint32_t get_range(uint32_t maxval);
    uint16_t get_range(uint16_t maxval);
    uint8_t get_range(uint8_t maxval);
    bool get_bool();
    // 1..127.
    char get_ansichar();
    // A non-zero, assigned UTF-16 code unit (anything below 256 counts).
    char16_t get_widechar();
    // A non-zero, assigned code point value (any 32-bit draw that is one).
    uint32_t get_ucs4char();
};

// Common WELL machinery: the state words, the step routine, and every draw
// built on one 32-bit step.
class TWELL_Rng : public TRng {
public:
    using TRng::seed;
    ~TWELL_Rng() override;

    void init() override;
    void seed(const void* data, int32_t size) override;
    void burn() override;
    void eat(int32_t count) override;
    uint8_t get_byte() override;
    uint16_t get_word() override;
    uint32_t get_cardinal() override;
    uint64_t get_uint64() override;
    double get_double() override;
    void get_buffer(void* data, int32_t size, bool allow_zero) override;
    void xor_buffer(void* data, int32_t size) override;

    // The state words (tests and seeding look at them).
    const std::vector<uint32_t>& state() const { return STATE; }

protected:
    TWELL_Rng() = default;
    using StepFn = uint32_t (TWELL_Rng::*)();
    uint32_t step() { return (this->*WELLRNG)(); }

    std::vector<uint32_t> STATE;
    StepFn WELLRNG = nullptr;
};

// WELL512a: 16 state words.
class TWELL512_Rng : public TWELL_Rng {
public:
    TWELL512_Rng();

protected:
    struct no_init {};
    explicit TWELL512_Rng(no_init) {}
    uint32_t step512();

    uint32_t z0 = 0, z1 = 0, z2 = 0;
    uint32_t state_i = 0;
};

// WELL19937a, or WELL19937c with Tempering: 624 state words.
class TWELL19337_Rng : public TWELL512_Rng {
public:
    TWELL19337_Rng();
    bool Tempering() const { return FTempering; }
    void set_Tempering(bool v) { FTempering = v; }

protected:
    using TWELL512_Rng::TWELL512_Rng;
    bool FTempering = false;

private:
    uint32_t step19937();
};

// WELL44497a, or WELL44497b with Tempering: 1391 state words.
class TWELL44497_Rng : public TWELL19337_Rng {
public:
    TWELL44497_Rng();

private:
    uint32_t step44497();
};

// The kernel's cryptographic source (getrandom); when that cannot be used the
// inherited WELL44497a draws stand in. init, seed and burn act on the WELL
// state only.
class TSecure_Rng : public TWELL44497_Rng {
public:
    TSecure_Rng();
    // use_provider false: behave as when the kernel source is missing.
    explicit TSecure_Rng(bool use_provider);

    bool has_provider() const { return hprov != 0; }

    void eat(int32_t count) override;
    uint8_t get_byte() override;
    uint16_t get_word() override;
    uint32_t get_cardinal() override;
    uint64_t get_uint64() override;
    double get_double() override;
    void get_buffer(void* data, int32_t size, bool allow_zero) override;
    void xor_buffer(void* data, int32_t size) override;

private:
    bool provider_fill(void* data, size_t size);
    uint64_t hprov = 0;
};

}  // namespace orvid::crypto
