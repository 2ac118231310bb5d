// Feeds arbitrary bytes to the base64, hex, form-URL and OID decoders (from
// exact-size copies, so reads past the end are caught) and checks that
// encoding the input and decoding it again gives the input back.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/encoding.h"

using namespace orvid::base;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const TBytes bytes(data, data + size);
    const std::string text(reinterpret_cast<const char*>(data), size);
    TBytes out;

    base64_decode_bytes(bytes, out);
    if (out.size() > size * 3 / 4) abort();
    base64_decode(text, out);
    {
        const size_t units = size / 2;
        auto* wide = new char16_t[units > 0 ? units : 1];
        std::memcpy(wide, data, units * 2);
        if (units > 0) base64_decode_wide(wide, static_cast<int64_t>(units), out);
        delete[] wide;
    }
    hex_to_bytes(text, out);
    {
        char* copy = new char[size > 0 ? size : 1];
        std::memcpy(copy, data, size);
        std::string decoded;
        url_decode_range(copy, copy + size, decoded);
        if (decoded.size() > size) abort();
        delete[] copy;
    }
    url_decode(text);
    oid_to_text(bytes);
    text_to_oid(text);

    TBytes back;
    if (!base64_decode(base64_encode(bytes, size % 2 == 0), back) || back != bytes) abort();
    if (!hex_to_bytes(bytes_to_hex(bytes, size % 3 == 0), back) || back != bytes) abort();
    std::string raw;
    const std::string enc = url_encode_ansi(text);
    if (!enc.empty() && (!url_decode_range(enc.data(), enc.data() + enc.size(), raw) || raw != text))
        abort();
    return 0;
}
