/*
 * Sixteen random bytes become GUID text once the fixed version and variant bits are set.
 */
#include "proc/guid_text.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <random>

namespace orvid::proc {

std::string new_guid_text() {
    uint8_t b[16];
    size_t got = 0;
    while (got < sizeof b) {
        // The kernel may give fewer bytes than asked, so each pass fills on from got.
        ssize_t n = ::getrandom(b + got, sizeof b - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            std::random_device rd;
            for (auto& x : b) x = static_cast<uint8_t>(rd());
            break;
        }
        got += static_cast<size_t>(n);
    }
    // Only the high half changes: 0xAB becomes 0x4B, and below 0xFF becomes 0xBF.
    b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);
    char text[39];
    std::snprintf(text, sizeof text, "{%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X}", b[0],
                  b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
    return text;
}

}  // namespace orvid::proc
