// Fuzz target: the PEM/base64 text reader, the DER parser on raw bytes, and
// key loading on top of them.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "crypto/asn1.h"
#include "crypto/rsa.h"

namespace {
void walk(const orvid::crypto::TASN1BaseValue& v) {
    if (const auto* s = dynamic_cast<const orvid::crypto::TASN1Sequence*>(&v)) {
        for (int i = 0; i < s->Count(); ++i) walk(*s->GetValues(i));
        (void)s->GetTagValues(0x02, 1);
    } else {
        (void)v.GetAsInteger();
        if (v.Tag() == 0x06) (void)v.GetAsOID();
    }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace orvid::crypto;
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::string header;
    std::unique_ptr<TASN1Sequence> seq;
    if (parse_pem(text, header, seq) && seq) walk(*seq);
    TASN1Sequence raw;
    const TBytes bytes(data, data + size);
    raw.Parse(bytes, 0);
    walk(raw);
    TRSAKey key;
    if (key.Load(text) && key.have_public_key() && key.Fmodulus.msb() <= 4096 && (key.Fmodulus.get_abs() & 1)) {
        const TBytes sig(static_cast<size_t>(key.key_size()), 0x5A);
        (void)key.check_sign(std::string("m"), sig);
    }
    return 0;
}
