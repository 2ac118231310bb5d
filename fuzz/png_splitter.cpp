// The PNG stream splitter on arbitrary bytes pushed in arbitrary pieces:
// nothing may crash or read out of bounds, every image handed out starts
// with the signature and ends with an IEND chunk, indexes count up from 1,
// and the buffer stays within its cap between pushes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "proc/png_splitter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace orvid::proc;
    constexpr size_t kCap = 4096;
    auto d = new_png_demuxer(kCap);
    static const uint8_t sig[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
    static const uint8_t iend[8] = {0, 0, 0, 0, 0x49, 0x45, 0x4E, 0x44};
    int32_t expected = 0;
    size_t pos = 0;
    while (pos < size) {
        // The first byte of each piece sets its length.
        const size_t len = std::min<size_t>(size - pos, static_cast<size_t>(data[pos]) * 7 + 1);
        d->push_data(data + pos, len);
        pos += len;
        TPngTransportRecord r;
        while (d->have_png(r, true)) {
            if (r.index != ++expected) std::abort();
            if (r.data.size() < 45 || std::memcmp(r.data.data(), sig, 8) != 0) std::abort();
            if (std::memcmp(r.data.data() + r.data.size() - 12, iend, 8) != 0) std::abort();
        }
        if (d->buffered() > kCap) std::abort();
    }
    return 0;
}
