// src/crypto/hashes.h
#pragma once
#include <memory>

#include "crypto/compress.h"
#include "crypto/crc.h"
#include "crypto/hash.h"

namespace orvid::crypto {

// Merkle–Damgård family with 64-byte blocks and 32-bit chaining words (MD5,
// RIPEMD, SHA-1, SHA-224/256). Finish writes the big-endian length and
// big-endian words; MD5 overrides it with the little-endian forms.
class TMd4Family_Hash : public THash {
public:
    using THash::Update;
    ~TMd4Family_Hash() override;
    void Update(const void* Buffer, int64_t len) override;
    void Finish(void* Digest) override;
    void Burn() override;

protected:
    using THash::THash;
    void finish_blocks(bool little_endian);

    uint64_t FLen = 0;
    uint32_t CurrentHash[8] = {};
    uint8_t HashBuffer[64] = {};
    TCompressProc compress_proc = nullptr;
};

// The SHA-512 family: 128-byte blocks, 64-bit words, a 128-bit byte count.
class T64BitsFamily_Hash : public THash {
public:
    using THash::Update;
    ~T64BitsFamily_Hash() override;
    void Update(const void* Buffer, int64_t len) override;
    void Finish(void* Digest) override;
    void Burn() override;

protected:
    using THash::THash;

    uint64_t FTotalHi = 0;
    uint64_t FTotalLo = 0;
    uint64_t CurrentHash[8] = {};
    uint8_t HashBuffer[128] = {};
    TCompressProc compress_proc = nullptr;
};

class TMD5 : public TMd4Family_Hash {
public:
    explicit TMD5(std::string_view name = {}) : TMD5(hash_support(), name) {}
    TMD5(oid_tag t, const TBytes& OID) : TMD5(hash_support(), t, OID) {}
    static std::span<const THashDescription> hash_support();
    std::span<const THashDescription> rows() const override { return hash_support(); }
    // A nameless 128-bit object.
    static std::shared_ptr<TMD5> FastCreate();
    void Init() override;
    void Finish(void* Digest) override;
    TBytes getoid() const override;

protected:
    TMD5(std::span<const THashDescription> rows, std::string_view name) : TMd4Family_Hash(rows, name) {}
    TMD5(std::span<const THashDescription> rows, oid_tag t, const TBytes& OID) : TMd4Family_Hash(rows, t, OID) {}
    explicit TMD5(int32_t bit_size) : TMd4Family_Hash(bit_size) {}
};

class TRipeMD : public TMD5 {
public:
    explicit TRipeMD(std::string_view name = {}) : TMD5(hash_support(), name) {}
    TRipeMD(oid_tag t, const TBytes& OID) : TMD5(hash_support(), t, OID) {}
    static std::span<const THashDescription> hash_support();
    std::span<const THashDescription> rows() const override { return hash_support(); }
    // A nameless 128-bit object: RIPEMD-128.
    static std::shared_ptr<TRipeMD> FastCreate();
    void Init() override;
    TBytes getoid() const override;

private:
    explicit TRipeMD(int32_t bit_size) : TMD5(bit_size) {}
};

class TSha1 : public TMd4Family_Hash {
public:
    explicit TSha1(std::string_view name = {}) : TMd4Family_Hash(hash_support(), name) {}
    TSha1(oid_tag t, const TBytes& OID) : TMd4Family_Hash(hash_support(), t, OID) {}
    static std::span<const THashDescription> hash_support();
    std::span<const THashDescription> rows() const override { return hash_support(); }
    void Init() override;
    TBytes getoid() const override;
};

class Tsha2 : public TMd4Family_Hash {
public:
    explicit Tsha2(std::string_view name = {}) : TMd4Family_Hash(hash_support(), name) {}
    Tsha2(oid_tag t, const TBytes& OID) : TMd4Family_Hash(hash_support(), t, OID) {}
    static std::span<const THashDescription> hash_support();
    std::span<const THashDescription> rows() const override { return hash_support(); }
    void Init() override;
    TBytes getoid() const override;
};

class TSha512 : public T64BitsFamily_Hash {
public:
    explicit TSha512(std::string_view name = {}) : T64BitsFamily_Hash(hash_support(), name) {}
    TSha512(oid_tag t, const TBytes& OID) : T64BitsFamily_Hash(hash_support(), t, OID) {}
    static std::span<const THashDescription> hash_support();
    std::span<const THashDescription> rows() const override { return hash_support(); }
    void Init() override;
    TBytes getoid() const override;
};

// CRC-32 (model CRC32_IEEE) as a hash class, without inversion on entry or
// exit: le false gives the register most significant byte first, le true the
// reflected register least significant byte first. Init starts from the start
// value (0 unless made by FastCreate).
class TCRC32 : public THash {
public:
    using THash::Update;
    explicit TCRC32(std::string_view name = {}) : THash(hash_support(), name) {}
    TCRC32(oid_tag t, const TBytes& OID) : THash(hash_support(), t, OID) {}
    ~TCRC32() override;
    static std::span<const THashDescription> hash_support();
    std::span<const THashDescription> rows() const override { return hash_support(); }
    static std::shared_ptr<TCRC32> FastCreate(uint32_t StartValue);
    bool le() const { return Fle; }
    void set_le(bool v) { Fle = v; }
    void Init() override;
    void Update(const void* Buffer, int64_t len) override;
    // Writes the register in little-endian byte order; no state check.
    void Finish(void* Digest) override;
    void Burn() override;
    TBytes getoid() const override;

private:
    explicit TCRC32(int32_t bit_size) : THash(bit_size) {}
    TFastCrc FastCRC;
    uint32_t FStartValue = 0;
    uint32_t FValue = 0;
    bool Fle = false;
};

// HAVAL, 3 to 5 passes, 128 to 256 bits. An object made by create_buggy
// ("haval256.5") writes 0x80 after the data, a running bit total as length and
// stays initialised after Finish: compatibility digests only.
class THaval : public THash {
public:
    using THash::Update;
    explicit THaval(std::string_view name = {}) : THash(hash_support(), name) {}
    THaval(oid_tag t, const TBytes& OID) : THash(hash_support(), t, OID) {}
    ~THaval() override;
    static std::span<const THashDescription> hash_support();
    std::span<const THashDescription> rows() const override { return hash_support(); }
    static std::shared_ptr<THaval> create_buggy();
    bool buggy() const { return Fbuggy; }
    void Init() override;
    void Update(const void* Buffer, int64_t len) override;
    void Finish(void* Digest) override;
    void Burn() override;
    TBytes getoid() const override;

private:
    uint64_t Flen = 0;
    uint32_t CurrentHash[8] = {};
    uint8_t HashBuffer[128] = {};
    bool Fbuggy = false;
    uint64_t FLen_Offset = 0;
    TCompressProc compress_proc = nullptr;
};

}  // namespace orvid::crypto
