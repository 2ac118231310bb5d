/*
 * Turns byte spans into text in three independent functions: fixed-width hex digits, base64 taken
 * three bytes at a time, and object identifiers decoded from base-128 groups. No state is kept
 * between calls, and an empty span gives an empty string.
 */
#include "crypto/text_codec.h"

namespace orvid::crypto::detail {

std::string bytes_to_hex(std::span<const uint8_t> bytes, bool upcase) {
    const char* digits = upcase ? "0123456789ABCDEF" : "0123456789abcdef";
    std::string out(bytes.size() * 2, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) {
        out[2 * i] = digits[bytes[i] >> 4];
        out[2 * i + 1] = digits[bytes[i] & 15];
    }
    return out;
}

std::string base64_encode(std::span<const uint8_t> bytes, bool url_safe) {
    const char* alphabet = url_safe ? "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"
                                    : "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const uint32_t v = (uint32_t{bytes[i]} << 16) | (uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
        out += alphabet[v >> 18];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += alphabet[v & 63];
    }
    const size_t rest = bytes.size() - i;
    if (rest > 0) {
        // The one or two bytes left fill the top of the 24-bit group, with zeros below. A single
        // 0x4D gives v = 0x4D0000 and the text "TQ==".
        uint32_t v = uint32_t{bytes[i]} << 16;
        if (rest == 2) v |= uint32_t{bytes[i + 1]} << 8;
        out += alphabet[v >> 18];
        out += alphabet[(v >> 12) & 63];
        out += rest == 2 ? alphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

std::string oid_to_text(std::span<const uint8_t> oid) {
    std::string out;
    uint64_t arc = 0;
    bool first = true;
    for (uint8_t b : oid) {
        // A set high bit means the number goes on: 86 48 gives (6 << 7) | 72 = 840. A number cut
        // off by the end of the span is not written.
        arc = (arc << 7) | (b & 0x7F);
        if (b & 0x80) continue;
        if (first) {
            // The first number packs two arcs as 40 * top + second: 2A is 42, hence "1.2". Top 2
            // takes everything from 80 up, so its second arc may exceed 39.
            const uint64_t top = arc < 40 ? 0 : arc < 80 ? 1 : 2;
            out += std::to_string(top) + "." + std::to_string(arc - 40 * top);
            first = false;
        } else {
            out += "." + std::to_string(arc);
        }
        arc = 0;
    }
    return out;
}

}  // namespace orvid::crypto::detail
