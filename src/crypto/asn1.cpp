// src/crypto/asn1.cpp
#include "crypto/asn1.h"

#include "base/encoding.h"
#include "base/utf16.h"
#include "crypto/hash_registry.h"

namespace orvid::crypto {

// ---- TASN1BaseValue ----

std::string TASN1BaseValue::GetAsOID() const { return base::oid_to_text(FData); }
void TASN1BaseValue::SetAsOID(std::string_view text) { FData = base::text_to_oid(text); }

// Content 34 12 gives 0x1234, since byte i lands at bit 8 * i. Stopping after eight bytes keeps
// the shift below 64; empty content gives 0.
uint64_t TASN1BaseValue::GetAsInteger() const {
    uint64_t v = 0;
    for (size_t i = 0; i < FData.size() && i < 8; ++i) v |= static_cast<uint64_t>(FData[i]) << (8 * i);
    return v;
}

void TASN1BaseValue::SetAsInteger(uint64_t value) {
    FData.clear();
    do {
        FData.push_back(static_cast<uint8_t>(value));
        value >>= 8;
    } while (value != 0);
}

void TASN1BaseValue::Clear() { FData.clear(); }

// read_header asks this through the virtual call, so one header reader serves both classes: here
// the primitive types pass, in TASN1Sequence just 0x30 and 0x31.
bool TASN1BaseValue::valid_tag(uint8_t Tag) const {
    switch (Tag) {
        case 0x01: case 0x02: case 0x03: case 0x04: case 0x05: case 0x06:
        case 0x0C: case 0x13: case 0x14: case 0x16: case 0x1E:
            return true;
        default:
            return false;
    }
}

bool TASN1BaseValue::Parse(const TBytes& Buf, int64_t offset) {
    if (offset < 0 || static_cast<uint64_t>(offset) >= Buf.size()) return false;
    size_t pos = static_cast<size_t>(offset);
    while (pos < Buf.size() && Buf[pos] == 0) ++pos;
    // If nothing but zero bytes was left, remain is 0 and read_header refuses the value. p and
    // remain are locals, so whatever follows the value is dropped here.
    const uint8_t* p = Buf.data() + pos;
    uint64_t remain = Buf.size() - pos;
    return parse_ptr(p, remain);
}

bool TASN1BaseValue::read_header(const uint8_t* Buf, uint64_t Remain, uint64_t& content, uint64_t& header) {
    if (Buf == nullptr || Remain < 2) return false;
    const uint8_t L = Buf[1];
    header = 2;
    if (L < 0x80) {
        content = L;
    } else {
        // Long form: the low seven bits count the length bytes that follow, highest first. 82 01
        // 00 gives nlen 2, content 256 and header 4; more than 8 length bytes would not fit in
        // content.
        const unsigned nlen = L & 0x7F;
        if (nlen > 8 || Remain < 2 + static_cast<uint64_t>(nlen)) return false;
        content = 0;
        for (unsigned i = 0; i < nlen; ++i) content = (content << 8) | Buf[2 + i];
        header += nlen;
    }
    // Written as a subtraction because header + content could wrap for a 64-bit length; Remain is
    // at least header by now.
    if (content > Remain - header) return false;
    return valid_tag(Buf[0]);
}

bool TASN1BaseValue::parse_at(const uint8_t*& Buf, uint64_t& Remain, int) {
    uint64_t content = 0, header = 0;
    if (!read_header(Buf, Remain, content, header)) return false;
    // Nothing has changed up to here, so a refused header leaves the value, Buf and Remain as they
    // were.
    FTag = Buf[0];
    FData.assign(Buf + header, Buf + header + content);
    Buf += header + content;
    Remain -= header + content;
    return true;
}

bool TASN1BaseValue::parse_ptr(const uint8_t*& Buf, uint64_t& Remain) { return parse_at(Buf, Remain, 0); }

void TASN1BaseValue::Write(BigInt& Dest) const { Dest.read(FData, false); }

void TASN1BaseValue::Read(const BigInt& Src) { Src.write(FData, false); }

// ---- TASN1Sequence ----

void TASN1Sequence::Clear() {
    FData.clear();
    FValues.clear();
}

bool TASN1Sequence::valid_tag(uint8_t Tag) const { return Tag == 0x30 || Tag == 0x31; }

bool TASN1Sequence::parse_ptr(const uint8_t*& Buf, uint64_t& Remain) { return parse_at(Buf, Remain, 0); }

bool TASN1Sequence::parse_at(const uint8_t*& Buf, uint64_t& Remain, int depth) {
    // The outermost value has depth 0, so this bounds the recursion, and with it the stack used
    // for deeply nested input.
    if (depth >= max_depth) return false;
    uint64_t content = 0, header = 0;
    if (!read_header(Buf, Remain, content, header)) return false;
    FTag = Buf[0];
    FData.assign(Buf + header, Buf + header + content);
    // Children are read through p and left, which cover just this value's content, so a child's
    // length cannot reach past its parent. Buf and Remain move over the whole value first and stay
    // moved even when a child fails.
    const uint8_t* p = Buf + header;
    uint64_t left = content;
    Buf += header + content;
    Remain -= header + content;
    bool ok = true;
    while (left > 0 && ok) {
        std::unique_ptr<TASN1BaseValue> child;
        if (*p == 0x30 || *p == 0x31)
            child = std::make_unique<TASN1Sequence>();
        else
            child = std::make_unique<TASN1BaseValue>();
        TASN1BaseValue* c = child.get();
        // Stored before it is parsed, so a child that fails halfway stays in the tree; c still
        // points at it after the move.
        FValues.push_back(std::move(child));
        ok = c->parse_at(p, left, depth + 1);
    }
    return ok;
}

TASN1BaseValue* TASN1Sequence::GetValues(int index) const {
    if (index < 0 || index >= Count()) throw EASN1IndexError("Argument out of range");
    return FValues[static_cast<size_t>(index)].get();
}

TASN1BaseValue* TASN1Sequence::GetTagValues(uint8_t tag, int index) const {
    // index drops only on a tag match, because && stops earlier: index 1 passes over the first
    // match and returns the second.
    for (const auto& v : FValues)
        if (v->Tag() == tag && index-- == 0) return v.get();
    return nullptr;
}

int TASN1Sequence::GetTagCount(uint8_t tag) const {
    int n = 0;
    for (const auto& v : FValues)
        if (v->Tag() == tag) ++n;
    return n;
}

// ---- PEM ----

bool parse_pem(std::string_view text, std::string& header, std::unique_ptr<TASN1Sequence>& sequence) {
    header.clear();
    size_t pos = 0;
    while (pos < text.size() && static_cast<uint8_t>(text[pos]) <= 32) ++pos;
    if (pos < text.size() && text[pos] == '-') {
        size_t end = pos;
        while (end < text.size() && text[end] != '\0' && text[end] != '\t' && text[end] != '\n' &&
               text[end] != '\r')
            ++end;
        header.assign(text.substr(pos, end - pos));
        pos = end;
    }
    // The body up to the closing marker line, without line breaks: the
    // decoder judges its stop by the character after a pad, which would be
    // a line break in a PEM body padded with one "=".
    std::string body;
    for (; pos < text.size() && text[pos] != '-' && text[pos] != '\0'; ++pos)
        if (static_cast<uint8_t>(text[pos]) > 32) body += text[pos];
    const std::u16string rest = base::utf8_to_utf16(body);
    TBytes der;
    if (!base::base64_decode_wide(rest.c_str(), static_cast<int64_t>(rest.size()), der)) return false;
    // A reused sequence must be emptied first, because parse_at appends to FValues and would keep
    // the old children in front.
    if (!sequence)
        sequence = std::make_unique<TASN1Sequence>();
    else
        sequence->Clear();
    return sequence->Parse(der, 0);
}

// ---- EMSA-PKCS1-v1_5 ----

TBytes pkcs1_encode(const uint8_t* msg, int64_t len, std::string_view hash, int64_t k) {
    std::shared_ptr<IHash> h;
    if (!hash_by_name(hash, h)) return {};
    const TBytes T = h->hash(msg, len, true);
    // The 11 bytes are 00 01, at least eight FF and the 00 separator. With k = 256 and a 51-byte
    // T, sep is 204 and the FF run covers bytes 2 to 203.
    if (T.empty() || k < static_cast<int64_t>(T.size()) + 11) return {};
    TBytes em(static_cast<size_t>(k), 0xFF);
    em[0] = 0x00;
    em[1] = 0x01;
    const size_t sep = static_cast<size_t>(k) - T.size() - 1;
    em[sep] = 0x00;
    std::copy(T.begin(), T.end(), em.begin() + static_cast<ptrdiff_t>(sep + 1));
    return em;
}

}  // namespace orvid::crypto
