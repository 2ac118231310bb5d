// src/crypto/hash.h
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/exception.h"
#include "base/stream.h"

namespace orvid::crypto {

using TBytes = base::TBytes;

// Misuse of a hash object: unknown variant, finishing an uninitialised object,
// using an object without a description.
using BaseException = base::Exception;
ORVID_EXCEPTION(EHashException, BaseException);
// A stream or file that failed while it was being hashed: a digest of the
// bytes read so far would silently describe a truncated input, so the
// operation raises instead.
ORVID_EXCEPTION(EHashReadError, EHashException);
// A file that cannot be opened for hashing (missing, no access).
ORVID_EXCEPTION(EFOpenError, BaseException);

// Random-byte sources of the big-number and random-number code: fill buf
// with buf_size random bytes.
using Trng_function = void (*)(void* opaque, uint8_t* buf, int32_t buf_size);
using Trng_function_ref = std::function<void(uint8_t* buf, int32_t buf_size)>;
using pbi_uint = uint64_t*;

enum class EHashState : uint8_t { hashstate_burned = 0, hashstate_initialized = 1 };

// One variant computed by a hash class.
struct THashDescription {
    std::string name;  // matched exactly by creation ("sha256", "crc-32")
    TBytes OID;        // content octets of the object identifier
    int32_t BitLength;
    int32_t Tag;  // the class's own parameter (HAVAL: passes); 0 elsewhere
};

// A hash object: one computation, used by one thread at a time.
// Life cycle: burned after creation; Init (or the first Update) initialises;
// Finish (also through finalize and the one-call operations) writes the digest
// and burns. Every one-call operation starts with Init and so drops whatever
// the object held.
class IHash {
public:
    virtual ~IHash() = default;
    virtual EHashState hash_state() const = 0;
    virtual std::string hash_name() const = 0;
    virtual int32_t hash_bitsize() const = 0;
    virtual std::vector<THashDescription> GetHashList() const = 0;
    virtual void Init() = 0;
    // The class's own absorption; len of 0 or less hashes nothing.
    virtual void Update(const void* Buffer, int64_t len) = 0;
    // The bytes of a text (UTF-8) or 8-bit string.
    virtual void Update(std::string_view S) = 0;
    virtual void Update(const TBytes& src) = 0;
    // The stream from its position to its end (nothing when the position is
    // at or beyond the end). A read that stops short while the stream still
    // has bytes before its end is a failure: EHashReadError.
    virtual void Update(base::Stream& S) = 0;
    // At most len bytes of the stream, fewer when it ends first.
    virtual void Update(base::Stream& S, int64_t len) = 0;
    // Sizes digest to bit size / 8 bytes and finishes into it; returns that size.
    virtual int32_t finalize(TBytes& digest) = 0;
    // Copies at most maxlen digest bytes; returns the full digest size.
    virtual int32_t finalize(void* digest, int32_t maxlen) = 0;
    virtual void Burn() = 0;
    // Digest of the argument alone; with DER the DigestInfo of PKCS #1.
    virtual TBytes hash(std::string_view S, bool DER) = 0;
    virtual TBytes hash(const TBytes& src, bool DER) = 0;
    virtual TBytes hash(const void* Buffer, int64_t len, bool DER) = 0;
    // A FINGERPRINT, not a digest: files above 1 MiB are sampled (three
    // 32 KiB blocks). Never use it to check integrity; use sha1_file_digest.
    // False (Digest empty) when the file cannot be opened or read.
    virtual bool hash_file(const std::string& src, TBytes& Digest) = 0;
    virtual std::string hash_AsHex(std::string_view src, bool upcase) = 0;
    virtual std::string hash_AsHex(const TBytes& src, bool upcase) = 0;
    virtual std::string hash_AsB64(std::string_view src, bool safe_charset) = 0;
    virtual std::string hash_AsB64(const TBytes& src, bool safe_charset) = 0;
    virtual std::string hash_AsHex_rbs(const TBytes& src, bool upcase) = 0;
    virtual std::string hash_AsHex_rbs(std::string_view src, bool upcase) = 0;
    virtual std::string hash_AsB64_rbs(const TBytes& src, bool safe_charset) = 0;
};

// Base of every hash class: description, states, guards, creation by name,
// bit size or object identifier, and the one-call operations.
class THash : public IHash {
public:
    struct oid_tag {};
    static constexpr oid_tag by_oid{};

    ~THash() override = default;
    THash(const THash&) = delete;
    THash& operator=(const THash&) = delete;

    EHashState hash_state() const override { return FState; }
    std::string hash_name() const override { return FHash_name; }
    int32_t hash_bitsize() const override { return FHash_bitSize; }
    int32_t hash_tag() const { return FHash_Tag; }
    std::vector<THashDescription> GetHashList() const override;
    virtual std::span<const THashDescription> rows() const = 0;

    using IHash::Update;
    void Update(std::string_view S) override;
    void Update(const TBytes& src) override;
    void Update(base::Stream& S) override;
    void Update(base::Stream& S, int64_t len) override;
    int32_t finalize(TBytes& digest) override;
    int32_t finalize(void* digest, int32_t maxlen) override;

    // Writes bit size / 8 bytes and burns.
    virtual void Finish(void* Digest) = 0;
    virtual TBytes getoid() const = 0;

    // Finish and fold the digest into one word. A digest shorter than the
    // word is zero-padded; trailing bytes that do not fill a word are left out.
    uint64_t Finish64();
    uint32_t Finish32();
    uint16_t Finish16();
    uint8_t Finish08();

    TBytes hash(std::string_view S, bool DER) override;
    TBytes hash(const TBytes& src, bool DER) override;
    TBytes hash(const void* Buffer, int64_t len, bool DER) override;
    TBytes hash(base::Stream& S);
    // Writes bit size / 8 bytes to Digest; returns that size (nothing when 0).
    int32_t hash(const void* Buffer, int64_t len, void* Digest);
    bool hash_file(const std::string& src, TBytes& Digest) override;
    // Fingerprint into bit size / 8 bytes at Digest (see IHash::hash_file).
    bool hash_file(const std::string& src, void* Digest);

    std::string hash_AsHex(std::string_view src, bool upcase) override;
    std::string hash_AsHex(const TBytes& src, bool upcase) override;
    std::string hash_AsB64(std::string_view src, bool safe_charset) override;
    std::string hash_AsB64(const TBytes& src, bool safe_charset) override;
    std::string hash_AsHex_rbs(const TBytes& src, bool upcase) override;
    std::string hash_AsHex_rbs(std::string_view src, bool upcase) override;
    std::string hash_AsB64_rbs(const TBytes& src, bool safe_charset) override;

    // Finish, then the base64 (standard alphabet) or lower-case hex text of
    // the digest. Neither calls Init.
    std::string digest_string();
    std::string hex_string();

protected:
    // Chooses the row: empty name = first row; a decimal number = first row of
    // that bit size; otherwise the exact name. Raises EHashException.
    THash(std::span<const THashDescription> rows, std::string_view name);
    // Empty OID = first row; otherwise the row with the same bytes.
    THash(std::span<const THashDescription> rows, oid_tag, const TBytes& OID);
    // Nameless object of the given bit size (FastCreate).
    explicit THash(int32_t bit_size);

    void set_description(const THashDescription& row);
    // Raise on bit size 0; initialise a burned object.
    void check_update();
    // Raise on bit size 0 or a burned object.
    void check_finish() const;

    EHashState FState = EHashState::hashstate_burned;
    std::string FHash_name;
    int32_t FHash_bitSize = 0;
    int32_t FHash_Tag = 0;
};

// The hash classes, as rows of a registry: C++ has no class references, so a
// caller that picks a class at run time goes through these factories.
struct THashClass {
    std::string_view class_name;  // "TSha1", "THaval", ...
    std::span<const THashDescription> (*hash_support)();
    std::shared_ptr<THash> (*Create)(std::string_view name);
    std::shared_ptr<THash> (*Create_OID)(const TBytes& OID);
};
std::span<const THashClass> hash_classes();
const THashClass* find_hash_class(std::string_view class_name);

template <class T>
std::shared_ptr<T> hash_create(std::string_view name = {}) {
    return std::make_shared<T>(name);
}
template <class T>
std::shared_ptr<T> hash_create_oid(const TBytes& OID) {
    return std::make_shared<T>(THash::by_oid, OID);
}

}  // namespace orvid::crypto
