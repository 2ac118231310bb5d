#include "proc/png_splitter.h"

#include <algorithm>
#include <cstring>

namespace orvid::proc {

namespace {

constexpr uint8_t kSignature[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
constexpr uint8_t kIendStart[8] = {0, 0, 0, 0, 0x49, 0x45, 0x4E, 0x44};
// A signature is taken once this many bytes from it are buffered: the
// signature, IHDR and the first 8 bytes of the next chunk header.
constexpr uint64_t kMinHead = 46;
constexpr uint64_t kFirstChunk = 33;
constexpr uint64_t kMaxChunkLength = 0x7FFFFFFF;

uint32_t be32(const uint8_t* p) {
    return (uint32_t {p[0]} << 24) | (uint32_t {p[1]} << 16) | (uint32_t {p[2]} << 8) | uint32_t {p[3]};
}

class TSimplePngDemuxer final : public IPngDemuxer {
public:
    explicit TSimplePngDemuxer(size_t cap) : cap_(std::max<size_t>(cap, 1024)) {}

    bool push_data(const uint8_t* bin_data, size_t len) override {
        if (len > 0) FData.insert(FData.end(), bin_data, bin_data + len);
        if (!Fhdr_available) search();
        enforce_cap();
        return Fhdr_available;
    }

    bool have_png(TPngTransportRecord& Transport, bool extract) override {
        Transport = TPngTransportRecord {};
        for (;;) {
            if (!Fhdr_available) return false;
            Walk w = walk();
            if (w == Walk::incomplete) return false;
            if (w == Walk::corrupt) {
                give_up_image();
                continue;
            }
            break;
        }
        const uint8_t* p = FData.data();
        Transport.width = be32(p + 16);
        Transport.height = be32(p + 20);
        Transport.bpp = p[24];
        Transport.color = p[25];
        Transport.compression = p[26];
        Transport.filter = p[27];
        Transport.interlace = p[28];
        Transport.index = ++Findex;
        const auto size = static_cast<size_t>(image_end_);
        Transport.data.assign(FData.begin(), FData.begin() + static_cast<ptrdiff_t>(size));
        if (extract) {
            FData.erase(FData.begin(), FData.begin() + static_cast<ptrdiff_t>(size));
            Fhdr_available = false;
            reset_walk();
            search();
            enforce_cap();
        }
        return true;
    }

    size_t buffered() const override { return FData.size(); }

private:
    enum class Walk : uint8_t { complete, incomplete, corrupt };

    void reset_walk() {
        walk_pos_ = kFirstChunk;
        image_end_ = 0;
    }

    // Follows the chunk chain from where the last walk stopped. 64-bit
    // positions: a length near 2^32 cannot wrap around to a small offset.
    Walk walk() {
        if (image_end_ != 0) return Walk::complete;
        const uint64_t size = FData.size();
        const uint8_t* p = FData.data();
        while (walk_pos_ + 8 <= size) {
            if (std::memcmp(p + walk_pos_, kIendStart, 8) == 0) {
                const uint64_t end = walk_pos_ + 12;
                if (end > size) return Walk::incomplete;
                image_end_ = end;
                return Walk::complete;
            }
            const uint64_t len = be32(p + walk_pos_);
            if (len > kMaxChunkLength) return Walk::corrupt;
            walk_pos_ += len + 12;
        }
        return Walk::incomplete;
    }

    // An image start whose IEND has not come within the cap is given up; the
    // next signature behind it may meet the same fate. Afterwards the buffer
    // is within the cap unless a complete image waits at its head.
    void enforce_cap() {
        while (Fhdr_available && FData.size() > cap_ && walk() != Walk::complete) give_up_image();
    }

    // The image at the head cannot complete: search again behind its
    // signature.
    void give_up_image() {
        FData.erase(FData.begin());
        Fhdr_available = false;
        reset_walk();
        search();
    }

    // Looks for a signature with kMinHead bytes behind it. Every position
    // searched without a match can never start an image, so those bytes are
    // dropped: the buffer stays small while no image starts.
    bool search() {
        const uint64_t size = FData.size();
        if (size < kMinHead) return false;
        const uint64_t last = size - kMinHead;  // last position with 46 bytes behind it
        const uint8_t* p = FData.data();
        for (uint64_t pos = 0; pos <= last; ++pos) {
            const void* hit = std::memchr(p + pos, kSignature[0], static_cast<size_t>(last - pos + 1));
            if (hit == nullptr) break;
            pos = static_cast<uint64_t>(static_cast<const uint8_t*>(hit) - p);
            if (std::memcmp(p + pos, kSignature, 8) == 0) {
                FData.erase(FData.begin(), FData.begin() + static_cast<ptrdiff_t>(pos));
                Fhdr_available = true;
                reset_walk();
                return true;
            }
        }
        FData.erase(FData.begin(), FData.begin() + static_cast<ptrdiff_t>(last + 1));
        return false;
    }

    int32_t Findex = 0;
    bool Fhdr_available = false;
    base::TBytes FData;
    size_t cap_;
    uint64_t walk_pos_ = kFirstChunk;
    uint64_t image_end_ = 0;  // size of the complete image at the head, 0 while unknown
};

}  // namespace

std::shared_ptr<IPngDemuxer> new_png_demuxer(size_t max_buffer) {
    return std::make_shared<TSimplePngDemuxer>(max_buffer);
}

}  // namespace orvid::proc
