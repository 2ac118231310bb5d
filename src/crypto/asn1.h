// src/crypto/asn1.h
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/exception.h"
#include "crypto/bigint.h"
#include "crypto/hash.h"

namespace orvid::crypto {

// Reader of the DER subset that RSA keys and PKCS #1 signatures use: PEM or
// bare base64 text to DER bytes, DER bytes to a tree of values. Parsing
// reports failure by its result and never raises; whatever was read before a
// failure stays in the tree. Objects belong to one thread.

// GetValues with an index outside the children.
ORVID_EXCEPTION(EASN1IndexError, BaseException);

// One primitive value: its tag byte and content octets.
class TASN1BaseValue {
public:
    TASN1BaseValue() = default;
    TASN1BaseValue(const TASN1BaseValue&) = delete;
    TASN1BaseValue& operator=(const TASN1BaseValue&) = delete;
    virtual ~TASN1BaseValue() = default;

    uint8_t Tag() const { return FTag; }
    const TBytes& Data() const { return FData; }

    // Dotted text of the content as an object identifier.
    std::string GetAsOID() const;
    void SetAsOID(std::string_view text);
    // The first up to 8 content bytes, content byte 0 the lowest.
    uint64_t GetAsInteger() const;
    // The value's bytes lowest first, as few as needed, at least one.
    void SetAsInteger(uint64_t value);

    virtual void Clear();
    // BOOLEAN, INTEGER, BIT/OCTET STRING, NULL, OID and the string types.
    virtual bool valid_tag(uint8_t Tag) const;
    // One value from Buf at offset, after any 0x00 bytes there; what
    // follows the value is ignored. False at the end of Buf.
    virtual bool Parse(const TBytes& Buf, int64_t offset);
    // One value at Buf within Remain bytes; on success both move past it.
    virtual bool parse_ptr(const uint8_t*& Buf, uint64_t& Remain);

    // Dest := the content as an unsigned big-endian number.
    void Write(BigInt& Dest) const;
    // Content := Src's magnitude big-endian, no leading zero bytes.
    void Read(const BigInt& Src);

protected:
    // Header of one value: tag, content length, header size. False when the
    // header is malformed or the content does not fit in Remain.
    bool read_header(const uint8_t* Buf, uint64_t Remain, uint64_t& content, uint64_t& header);
    virtual bool parse_at(const uint8_t*& Buf, uint64_t& Remain, int depth);
    friend class TASN1Sequence;

    uint8_t FTag = 0;
    TBytes FData;
};

// A SEQUENCE or SET and its children, in the order read.
class TASN1Sequence : public TASN1BaseValue {
public:
    // Deepest nesting accepted; deeper input fails to parse.
    static constexpr int max_depth = 64;

    TASN1Sequence() = default;
    ~TASN1Sequence() override = default;

    void Clear() override;
    bool valid_tag(uint8_t Tag) const override;
    bool parse_ptr(const uint8_t*& Buf, uint64_t& Remain) override;

    int Count() const { return static_cast<int>(FValues.size()); }
    // The child at index; EASN1IndexError outside the children.
    TASN1BaseValue* GetValues(int index) const;
    // The index-th (from 0) child with that tag; nullptr when none.
    TASN1BaseValue* GetTagValues(uint8_t tag, int index) const;
    int GetTagCount(uint8_t tag) const;

protected:
    bool parse_at(const uint8_t*& Buf, uint64_t& Remain, int depth) override;

private:
    std::vector<std::unique_ptr<TASN1BaseValue>> FValues;
};

// PEM (header line, base64 body, closing marker) or bare base64 text into
// sequence (made when null, cleared otherwise); header gets the first line of
// a PEM text. False when the text does not decode or does not parse.
bool parse_pem(std::string_view text, std::string& header, std::unique_ptr<TASN1Sequence>& sequence);

// EMSA-PKCS1-v1_5 encoding of msg into k bytes with the named hash:
// 00 01 FF.. 00 DigestInfo. Empty when the hash is not registered or k is
// shorter than the DigestInfo plus 11.
TBytes pkcs1_encode(const uint8_t* msg, int64_t len, std::string_view hash, int64_t k);

}  // namespace orvid::crypto
