// src/engine/muxer_rewrites.cpp
#include "engine/muxer_rewrites.h"

#include <algorithm>
#include <optional>
#include <string>

#include "platform/file_ops.h"

namespace orvid::engine {

namespace {

// Works out which bytes at the head of a file still being written its muxer will rewrite when it
// ends, so that a comparison can leave them out. The head is walked as MP4 boxes and, if that
// gives nothing, as Matroska elements, up to where the media starts. An empty result covers
// another container, a size already written, a malformed head and too little media after the
// header. The overload for a descriptor only reads the head and passes it to the other one.
constexpr uint64_t kMinMediaBytes = 64 << 10;

// Does no bounds check: callers make sure that at + n lies within b and n is at most 8. The cast
// keeps bytes of 0x80 and above from being sign-extended.
uint64_t big_endian(std::string_view b, size_t at, size_t n) {
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) v = (v << 8) | static_cast<uint8_t>(b[at + i]);
    return v;
}

std::vector<fs::TByteRange> mp4_rewrites(std::string_view b) {
    uint64_t at = 0;
    uint64_t before_at = 0, before_size = 0;  // the box before
    bool first = true;
    while (at + 8 <= b.size()) {
        const uint64_t size32 = big_endian(b, at, 4);
        const std::string_view type = b.substr(at + 4, 4);
        // Only a file that opens with "ftyp" is walked. This also means that "mdat" always has a
        // box before it when its turn comes.
        if (first && type != "ftyp") return {};
        first = false;
        if (type == "mdat") {
            // Its size written: no muxer writes it again.
            if (size32 != 0) return {};
            const std::string_view before = b.substr(before_at + 4, 4);
            // An empty 8-byte box right before "mdat" is room for a 64-bit size, so both headers
            // may change: "free" at 32 and "mdat" at 40 give the 16 bytes from 32. Without it only
            // the 4 size bytes of "mdat" do.
            if (before_size == 8 && (before == "free" || before == "wide")) return {{before_at, 16}};
            return {{at, 4}};
        }
        uint64_t size = size32;
        // A 32-bit size of 1 means that the real size follows the type as 64 bits.
        if (size32 == 1) {
            if (at + 16 > b.size()) return {};
            size = big_endian(b, at + 8, 8);
        }
        // A box to the end of the file, no box at all, or one past the bytes
        // read, before the media.
        if (size < 8 || size > b.size() - at) return {};
        before_at = at;
        before_size = size;
        at += size;
    }
    return {};
}

// An EBML element's ID (its marker bits kept) or size (without them; an
// all-ones value is "unknown").
struct TVint {
    uint64_t value = 0;
    size_t length = 0;
    bool unknown = false;
};

std::optional<TVint> read_vint(std::string_view b, uint64_t at, bool id) {
    if (at >= b.size()) return std::nullopt;
    const auto first = static_cast<uint8_t>(b[at]);
    size_t length = 1;
    while (length <= 8 && !(first & (0x80 >> (length - 1)))) ++length;
    // The first set bit of the first byte gives the length: 0x1A gives 4, and 0x00 gives 9, which
    // is refused.
    if (length > (id ? 4u : 8u) || at + length > b.size()) return std::nullopt;
    TVint v;
    v.length = length;
    v.value = big_endian(b, at, length);
    if (!id) {
        const uint64_t bits = 7 * length;
        // Drops the marker bit: the size byte 0x81 gives 1, and 0xFF gives 127, all ones, so
        // unknown.
        v.value &= (uint64_t{1} << bits) - 1;
        v.unknown = v.value == (uint64_t{1} << bits) - 1;
    }
    return v;
}

constexpr uint64_t kEbml = 0x1A45DFA3, kSegment = 0x18538067, kCluster = 0x1F43B675;

std::vector<fs::TByteRange> matroska_rewrites(std::string_view b) {
    const auto ebml = read_vint(b, 0, true);
    if (!ebml || ebml->value != kEbml) return {};
    const auto ebml_size = read_vint(b, ebml->length, false);
    if (!ebml_size || ebml_size->unknown) return {};
    const uint64_t segment_at = ebml->length + ebml_size->length + ebml_size->value;
    const auto segment = read_vint(b, segment_at, true);
    if (!segment || segment->value != kSegment) return {};
    const uint64_t size_at = segment_at + segment->length;
    const auto segment_size = read_vint(b, size_at, false);
    // Its size written: the muxer has ended.
    if (!segment_size || !segment_size->unknown) return {};
    const uint64_t data_at = size_at + segment_size->length;
    for (uint64_t at = data_at; at < b.size();) {
        const auto id = read_vint(b, at, true);
        if (!id) return {};
        // Everything between the segment's size and the first cluster may be rewritten. With the
        // size at 44, 8 bytes long, and the cluster at 600, the ranges are 44 to 51 and 52 to 599.
        if (id->value == kCluster)
            return {{size_at, segment_size->length}, {data_at, at - data_at}};
        const auto size = read_vint(b, at + id->length, false);
        // An element of unknown size cannot be stepped over, so the first cluster cannot be found.
        if (!size || size->unknown) return {};
        at += id->length + size->length + size->value;
    }
    return {};
}

}  // namespace

std::vector<fs::TByteRange> bytes_rewritten_at_end(std::string_view head) {
    if (head.size() > static_cast<size_t>(fs::kFingerprintSpan)) head = head.substr(0, fs::kFingerprintSpan);
    auto r = mp4_rewrites(head);
    if (r.empty()) r = matroska_rewrites(head);
    // Every file of one muxer starts alike: only the media after the header
    // tells one from another, and too little of it tells nothing.
    if (!r.empty() && r.back().offset + r.back().length + kMinMediaBytes > head.size()) r.clear();
    return r;
}

std::vector<fs::TByteRange> bytes_rewritten_at_end(int fd, uint64_t size) {
    std::string head(static_cast<size_t>(std::min<uint64_t>(size, fs::kFingerprintSpan)), '\0');
    size_t have = 0;
    // A read may return less than asked for, so it is repeated until the head is full. An error or
    // an early end gives no ranges, and the zeros the buffer was filled with are never parsed as
    // file content.
    while (have < head.size()) {
        int64_t got = 0;
        if (platform::fd_pread(fd, head.data() + have, static_cast<int64_t>(head.size() - have),
                               static_cast<int64_t>(have), got) != 0 ||
            got <= 0)
            return {};
        have += static_cast<size_t>(got);
    }
    return bytes_rewritten_at_end(head);
}

}  // namespace orvid::engine
