// src/crypto/rsa.h
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "crypto/bigint.h"
#include "crypto/hash.h"

namespace orvid::crypto {

// One RSA key: loading from PEM/DER text, files or raw bytes; RSASSA-PKCS1-v1_5
// signing (hash chosen by name) and checking (hash taken from the signature's
// DigestInfo); key-pair generation and test; source-text export of the key.
// Failures are reported by result (empty signature, false); arithmetic misuse
// raises EBnError. A key object is used by one thread at a time; its numbers
// are wiped when cleared or destroyed.
class TRSAKey {
public:
    TRSAKey() = default;
    TRSAKey(const TRSAKey&) = delete;
    TRSAKey& operator=(const TRSAKey&) = delete;
    ~TRSAKey() { clear(); }

    void clear();

    // PEM or base64 DER text: a PKCS #1 RSAPrivateKey (more than 8 INTEGERs)
    // or an X.509 SubjectPublicKeyInfo. True whenever the text parses, also
    // when neither shape matched: have_public_key / have_private_key tell.
    bool Load(std::string_view key);
    // The file as text (UTF-8, or UTF-16 when a byte-order mark says so).
    bool LoadFromFile(const std::string& name);
    // Big-endian bytes.
    void LoadPublicKey(const TBytes& Modulus, const TBytes& PublicExp);
    // Raw memory, least significant byte first (the form
    // ExtractKeysForBinStorage writes).
    void LoadPublicKey(const void* Modulus, int32_t mlen, const void* PublicExp, int32_t pelen);
    void LoadPrivateKey(const TBytes& Modulus, const TBytes& PrivateExp);
    // Raw memory, most significant byte first.
    void LoadPrivateKey(const void* Modulus, int32_t mlen, const void* PrivateExp, int32_t pelen);

    // The k-byte signature of msg (k = byte size of the modulus); empty when
    // the key cannot sign, the hash is unknown or k is too short for it.
    TBytes sign(const TBytes& msg, std::string_view hash);
    TBytes sign(std::string_view msg, std::string_view hash);
    TBytes sign(const uint8_t* msg, int64_t len, std::string_view hash);

    // Strict RSASSA-PKCS1-v1_5 verification: the signature is k bytes and
    // below n, and s^e mod n equals, byte for byte, the encoding of msg with
    // the hash its DigestInfo names, which must be one of the SHA-1/SHA-2
    // family.
    bool check_sign(const TBytes& msg, const TBytes& signature);
    bool check_sign(std::string_view msg, const TBytes& signature);
    // The bytes from msg_start up to, not including, next.
    bool check_sign(const uint8_t* msg_start, const uint8_t* next, const TBytes& signature);

    // A new pair of keysize bits, e = 65537; msb_min top bits of each prime
    // are set (2 makes n exactly keysize bits).
    bool Generate(int32_t keysize, int32_t msb_min);
    // nb_test rounds (at least one) of A -> A^d -> A^de on random A < n.
    bool check(int32_t nb_test);
    // Byte-array constants of the key as source text; empty without n.
    std::string ExtractKeysForBinStorage(std::string_view kn_prefix) const;

    bool have_public_key() const { return !Fmodulus.is_zero() && !FpublicExponent.is_zero(); }
    bool have_private_key() const { return !Fmodulus.is_zero() && !FprivateExponent.is_zero(); }
    // Key size in bytes.
    int64_t key_size() const { return Fmodulus.size(); }

    int32_t Fversion = 0;
    BigInt Fmodulus;
    BigInt FpublicExponent;
    BigInt FprivateExponent;
    BigInt Fprime1;
    BigInt Fprime2;
    BigInt Fexponent1;
    BigInt Fexponent2;
    BigInt Fcoefficient;
};

}  // namespace orvid::crypto
