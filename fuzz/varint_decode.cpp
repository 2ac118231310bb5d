// Decodes arbitrary bytes as varints and checks that every value that its
// size can hold encodes back to the same bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "base/byte_order.h"

using namespace orvid::base;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    while (size > 0) {
        const uint32_t n = vint_length(data);
        if (n == 0 || n > 9) abort();
        if (n > size) break;
        // Exact-size copy so that a read past the announced size is caught.
        auto* buf = new uint8_t[n];
        std::memcpy(buf, data, n);
        uint32_t un = 0, sn = 0;
        const uint64_t u = vint_decode(buf, &un);
        const int64_t s = svint_decode(buf, &sn);
        if (un != n || sn != n) abort();
        const bool no_marker = n == 9 && (buf[1] & 0x80) == 0;
        uint8_t out[9];
        const uint32_t us = vint_size(u);
        if (!no_marker && us != 0 && us <= n) {
            if (vint_encode(u, out, n) != n || std::memcmp(out, buf, n) != 0) abort();
        }
        const uint32_t ss = svint_size(s);
        if (!no_marker && ss != 0 && ss <= n) {
            if (svint_encode(s, out, n) != n || std::memcmp(out, buf, n) != 0) abort();
        }
        delete[] buf;
        data += n;
        size -= n;
    }
    return 0;
}
