// Cutting a PNG byte stream into images.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "proc/png_splitter.h"

using orvid::base::TBytes;
using orvid::proc::new_png_demuxer;
using orvid::proc::TPngTransportRecord;

namespace {

// Highest byte first, as PNG stores its numbers: 0x01020304 is written as 1, 2, 3, 4. The shift
// must be signed, since the loop ends when it drops below zero.
void put32(TBytes& out, uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(v >> s));
}

// The length counts the body alone, not the type or the CRC, so a chunk takes 12 bytes more than
// its body and an empty one takes exactly 12.
void put_chunk(TBytes& out, const char* type, const TBytes& body) {
    put32(out, static_cast<uint32_t>(body.size()));
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), body.begin(), body.end());
    put32(out, 0xDEADBEEF);  // the splitter does not check CRCs
}

// A PNG-shaped image: signature, IHDR, one IDAT of idat_size bytes, IEND.
TBytes make_png(uint32_t w, uint32_t h, size_t idat_size, uint8_t fill = 0x11) {
    // The sizes add up to 57 bytes plus the IDAT body: 8 for the signature, 25 for IHDR, 12 around
    // the IDAT body and 12 for IEND. Tests below rely on these offsets.
    TBytes png = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
    TBytes ihdr;
    put32(ihdr, w);
    put32(ihdr, h);
    // Bit depth 8 and colour type 2, then compression, filter and interlace at 0, which completes
    // the 13 bytes of an IHDR body.
    ihdr.insert(ihdr.end(), {8, 2, 0, 0, 0});
    put_chunk(png, "IHDR", ihdr);
    put_chunk(png, "IDAT", TBytes(idat_size, fill));
    put_chunk(png, "IEND", {});
    return png;
}

TBytes concat(std::initializer_list<TBytes> parts) {
    TBytes all;
    for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

}  // namespace

TEST(PngSplitter, TwoImagesInOneChunkComeOutInOrder) {
    const TBytes a = make_png(64, 48, 100, 0xAA), b = make_png(320, 240, 3000, 0xBB);
    auto d = new_png_demuxer();
    // The result says that an image's head has been taken, not that an image is complete; that is
    // asked separately.
    EXPECT_TRUE(d->push_data(concat({a, b})));
    TPngTransportRecord r;
    ASSERT_TRUE(d->have_png(r, true));
    EXPECT_EQ(r.index, 1);
    EXPECT_EQ(r.width, 64u);
    EXPECT_EQ(r.height, 48u);
    EXPECT_EQ(r.bpp, 8);
    EXPECT_EQ(r.color, 2);
    EXPECT_EQ(r.data, a);
    ASSERT_TRUE(d->have_png(r, true));
    EXPECT_EQ(r.index, 2);
    EXPECT_EQ(r.width, 320u);
    EXPECT_EQ(r.data, b);
    EXPECT_FALSE(d->have_png(r, true));
    EXPECT_EQ(r.index, 0) << "a failed look clears the record";
    EXPECT_EQ(d->buffered(), 0u);
}

// The image has 97 bytes, so every possible cut is tried. The head is reported from the 46th byte
// on, index 45, and the whole image only at index 96.
TEST(PngSplitter, OneByteAtATime) {
    const TBytes a = make_png(8, 8, 40);
    auto d = new_png_demuxer();
    TPngTransportRecord r;
    for (size_t i = 0; i < a.size(); ++i) {
        SCOPED_TRACE(i);
        const bool head = d->push_data(&a[i], 1);
        EXPECT_EQ(head, i + 1 >= 46) << "the head is taken once 46 bytes from the signature are in";
        EXPECT_EQ(d->have_png(r, false), i + 1 == a.size()) << "complete only with the last IEND byte";
    }
    ASSERT_TRUE(d->have_png(r, true));
    EXPECT_EQ(r.data, a);
}

TEST(PngSplitter, BytesBeforeTheSignatureAreDropped) {
    struct Case {
        std::string garbage;
        const char* why;
    };
    // The last two are the hard ones: they begin like a signature and then fail. With three stray
    // 0x89 bytes there are four in a row, and the search must still start the image at the fourth.
    const Case cases[] = {
        {"x", "one stray byte"},
        {std::string(5000, 'g'), "a long run pushed with the image"},
        {std::string("\x89PNG\r\n\x1a", 7), "a signature cut short"},
        {std::string("\x89\x89\x89"), "repeated first signature bytes"},
    };
    const TBytes a = make_png(16, 9, 10);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        auto d = new_png_demuxer();
        TBytes stream(c.garbage.begin(), c.garbage.end());
        stream.insert(stream.end(), a.begin(), a.end());
        EXPECT_TRUE(d->push_data(stream));
        TPngTransportRecord r;
        ASSERT_TRUE(d->have_png(r, true));
        EXPECT_EQ(r.data, a) << "data starts with the signature";
        EXPECT_EQ(r.width, 16u);
    }
}

TEST(PngSplitter, LookingWithoutExtractGivesTheSameImageWithTheNextIndex) {
    const TBytes a = make_png(4, 4, 10);
    auto d = new_png_demuxer();
    d->push_data(a);
    TPngTransportRecord r1, r2;
    ASSERT_TRUE(d->have_png(r1, false));
    ASSERT_TRUE(d->have_png(r2, false));
    // Each successful look takes a new number even when it leaves the image in place, so the index
    // counts looks, not distinct images.
    EXPECT_EQ(r1.index, 1);
    EXPECT_EQ(r2.index, 2);
    EXPECT_EQ(r1.data, r2.data);
    EXPECT_EQ(d->buffered(), a.size());
}

TEST(PngSplitter, GarbageWithoutAnySignatureIsNotHoarded) {
    auto d = new_png_demuxer();
    const TBytes junk(65536, 0x89);  // the signature's first byte, endlessly
    for (int i = 0; i < 64; ++i) EXPECT_FALSE(d->push_data(junk));
    // One byte less than the 46 that complete a head. The 64 pushes bring 4 MiB, so keeping
    // everything that might start a signature would show at once.
    EXPECT_LE(d->buffered(), 45u) << "only a possible signature start is kept";
    const TBytes a = make_png(2, 2, 5);
    EXPECT_TRUE(d->push_data(a));
    TPngTransportRecord r;
    ASSERT_TRUE(d->have_png(r, true));
    EXPECT_EQ(r.data, a);
}

TEST(PngSplitter, ImpossibleChunkLengthIsGivenUp) {
    // A chunk length near 2^32: in 32-bit arithmetic the walk would wrap to a
    // position before the chunk and never finish.
    TBytes bad = make_png(7, 7, 0);
    // The IDAT length follows the 8 signature bytes and the 25 of the IHDR chunk. The four bytes
    // set below make it 0xFFFFFFF8, eight less than 2^32.
    const size_t idat_len_at = 33;
    bad[idat_len_at] = 0xFF;
    bad[idat_len_at + 1] = 0xFF;
    bad[idat_len_at + 2] = 0xFF;
    bad[idat_len_at + 3] = 0xF8;
    const TBytes good = make_png(9, 9, 20);
    auto d = new_png_demuxer();
    d->push_data(concat({bad, good}));
    TPngTransportRecord r;
    ASSERT_TRUE(d->have_png(r, true));
    // The image given up takes no number, so the good one behind it is still the first.
    EXPECT_EQ(r.index, 1);
    EXPECT_EQ(r.data, good);
}

TEST(PngSplitter, ImageThatNeverEndsIsCappedAndTheStreamRecovers) {
    const size_t cap = 64 * 1024;
    auto d = new_png_demuxer(cap);
    TBytes start = make_png(5, 5, 10);
    // Cuts off the empty IEND chunk, exactly 12 bytes, leaving 55 that look like an image still
    // under way.
    start.resize(start.size() - 12);  // no IEND
    d->push_data(start);
    TBytes idat;
    put_chunk(idat, "IDAT", TBytes(4000, 0x22));
    TPngTransportRecord r;
    // Each push adds 4012 bytes, so the 17th would bring the total to 68259, past the cap of
    // 65536. The remaining pushes show that the buffer stays bounded after that.
    for (int i = 0; i < 100; ++i) {
        d->push_data(idat);
        EXPECT_FALSE(d->have_png(r, false));
        // One push is allowed on top of the cap, so the check does not demand that the limit is
        // applied before new bytes are added.
        ASSERT_LE(d->buffered(), cap + idat.size()) << "push " << i;
    }
    const TBytes good = make_png(6, 6, 30);
    d->push_data(good);
    ASSERT_TRUE(d->have_png(r, true));
    EXPECT_EQ(r.data, good);
}
