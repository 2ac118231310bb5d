// src/proc/png_splitter.h
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>

#include "base/stream.h"  // TBytes

namespace orvid::proc {

// One PNG image cut out of a stream, with the fields of its IHDR chunk.
struct TPngTransportRecord {
    int32_t index = 0;  // running number of the image in its splitter, from 1
    uint32_t width = 0;
    uint32_t height = 0;
    uint8_t bpp = 0;  // bit depth
    uint8_t color = 0;
    uint8_t compression = 0;
    uint8_t filter = 0;
    uint8_t interlace = 0;
    base::TBytes data;  // the whole image, signature to the end of IEND
};

// Cuts a byte stream of consecutive PNG images (ffmpeg's image2pipe output
// with the png codec) into whole images. Bytes arrive in arbitrary chunks.
// Bytes before a signature are dropped. CRCs are not checked; an image whose
// chunk lengths are impossible (above 2^31-1) or that grows past the buffer
// cap without reaching its IEND chunk is given up, and the search starts
// again behind its signature. Not thread-safe: one owner thread.
class IPngDemuxer {
public:
    virtual ~IPngDemuxer() = default;
    // Appends bytes; true when the buffer now starts with a PNG signature
    // (at least 46 bytes from it buffered).
    virtual bool push_data(const uint8_t* bin_data, size_t len) = 0;
    bool push_data(const base::TBytes& bin_data) { return push_data(bin_data.data(), bin_data.size()); }
    // True when a complete image is buffered; Transport then holds it with
    // the next index. With extract the image leaves the buffer.
    virtual bool have_png(TPngTransportRecord& Transport, bool extract) = 0;
    // Bytes held now (for owners that watch memory).
    virtual size_t buffered() const = 0;
};

// Largest number of bytes held for one image that has not completed yet.
inline constexpr size_t kDefaultPngBufferCap = size_t{64} << 20;

std::shared_ptr<IPngDemuxer> new_png_demuxer(size_t max_buffer = kDefaultPngBufferCap);

}  // namespace orvid::proc
