// The bytes a muxer rewrites at its end, read from a container's structure:
// found only while the structure says they are still to be written and
// enough media follows to tell the file from another of that muxer, and
// never past the bytes read, however the sizes in a file point (the watch
// reads whatever is under the run's name). Real ffmpeg outputs are in
// tests/engine/ffmpeg/grown_by_muxer_test.cpp.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/muxer_rewrites.h"

using orvid::engine::bytes_rewritten_at_end;
using orvid::fs::TByteRange;

namespace {

std::string be32(uint32_t v) {
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}
std::string be64(uint64_t v) { return be32(static_cast<uint32_t>(v >> 32)) + be32(static_cast<uint32_t>(v)); }
std::string box(const std::string& type, const std::string& body) { return be32(8 + body.size()) + type + body; }

const std::string kFtyp = box("ftyp", "isom" + std::string(4, '\0') + "isomiso2mp41avc1");  // 32 bytes
const std::string kFree = box("free", "");
const std::string kMedia(70000, '\x5a');

// Matroska: an element of a 4-byte ID with a 1-byte size, or a raw size.
std::string element(const std::string& id, const std::string& body) {
    return id + std::string(1, static_cast<char>(0x80 | body.size())) + body;
}
const std::string kEbml = element("\x1a\x45\xdf\xa3", std::string(35, '\x42'));  // 40 bytes
const std::string kSegmentId = "\x18\x53\x80\x67";
const std::string kUnknownSize = "\x01\xff\xff\xff\xff\xff\xff\xff";
const std::string kVoid = std::string("\xec") + "\x01" + std::string(6, '\0') + "\x10" + std::string(16, '\0');
const std::string kInfo = element("\x15\x49\xa9\x66", std::string(20, '\x11'));
const std::string kCluster = "\x1f\x43\xb6\x75" + kUnknownSize + kMedia;

}  // namespace

TEST(MuxerRewrites, OnlyWhatTheStructureSaysIsStillToBeWritten) {
    const uint64_t seg_data = kEbml.size() + 4 + 8;
    const uint64_t header = kVoid.size() + kInfo.size();
    struct Case {
        std::string head;
        std::vector<TByteRange> rewritten;
        const char* why;
    };
    const Case cases[] = {
        {kFtyp + kFree + be32(0) + "mdat" + kMedia, {{32, 16}}, "MP4 while written: the free box and mdat's header"},
        {kFtyp + be32(0) + "mdat" + kMedia, {{32, 4}}, "an mdat size to come without room for 64 bits"},
        {kFtyp + kFree + be32(8 + kMedia.size()) + "mdat" + kMedia, {}, "MP4 finished: its size is written"},
        {kFtyp + kFree + be32(0) + "mdat" + kMedia.substr(0, 60000), {},
         "too little media after the header to tell the file from another of its muxer"},
        {kFtyp + be32(1) + "free" + be64(16) + be32(1) + "skip" + be64(~uint64_t{0} - 15) + kMedia, {},
         "a 64-bit size that points back before it: no loop"},
        {kFtyp + box("moov", std::string(100, 'm')).substr(0, 50), {}, "a box past the bytes read"},
        {be32(0) + "mdat" + kMedia, {}, "no ftyp first"},
        {std::string("just some text the user wrote, ") + kMedia, {}, "no container"},
        {kEbml + kSegmentId + kUnknownSize + kVoid + kInfo + kCluster,
         {{kEbml.size() + 4, 8}, {seg_data, header}},
         "Matroska while written: the Segment's size and what precedes the first Cluster"},
        {kEbml + kSegmentId + "\x01" + std::string(4, '\0') + be32(4096) + kVoid + kInfo + kCluster, {},
         "Matroska finished: the Segment's size is written"},
        {kEbml + kSegmentId + kUnknownSize + kVoid + kInfo, {}, "no Cluster within the bytes read"},
        {kEbml + kSegmentId + kUnknownSize + kVoid + kInfo + kCluster.substr(0, 12), {},
         "a Cluster begun, its media not yet written"},
        {kEbml + kSegmentId + kUnknownSize + "\x16\x54\xae\x6b" + kUnknownSize + kCluster, {},
         "an element of unknown size before the first Cluster"},
        {kEbml + kSegmentId + kUnknownSize + std::string("\x00\x00", 2) + kCluster, {}, "an ID that is none"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(bytes_rewritten_at_end(c.head), c.rewritten);
    }
}
