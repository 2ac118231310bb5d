/*
 * Tests helpers that read and write typed values on a stream: exact transfers, variable-length
 * integers, prefixed strings, size fields, fixed-size values, padding, comparison and copying.
 * Much of it concerns failure: which exception is raised, which offset it names, and which calls
 * return false instead. Two small stream classes provoke conditions a plain memory stream does
 * not, a full target and an unknown size. error_text turns an expected exception into its message
 * for comparison.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "base/stream_helper.h"

using namespace orvid::base;

namespace {

// Taking int lets byte values and characters stand in one list without narrowing errors; the cast
// keeps the low 8 bits.
TBytes B(std::initializer_list<int> v) {
    TBytes out;
    for (int x : v) out.push_back(static_cast<uint8_t>(x));
    return out;
}

// A memory stream that stores at most `limit` bytes in all.
class LimitedStream : public TMemoryStream {
public:
    explicit LimitedStream(int64_t limit) : limit_(limit) {}
    // The limit counts bytes over all calls, whatever the position. With limit 10, a write of 100
    // stores 10 and returns 10, and later writes return 0. Callers must therefore check the
    // returned count.
    int64_t write(const void* buffer, int64_t count) override {
        const int64_t room = std::max<int64_t>(0, limit_ - written_);
        const int64_t n = std::min(count, room);
        written_ += n;
        return n > 0 ? TMemoryStream::write(buffer, n) : 0;
    }

private:
    int64_t limit_;
    int64_t written_ = 0;
};

// A stream that cannot tell its size, like a pipe.
class PipeLikeStream : public TMemoryStream {
public:
    using TMemoryStream::TMemoryStream;
    // With -1, a stored length cannot be compared with the bytes that remain, which forces the
    // reading helpers onto their other path.
    int64_t size() override { return -1; }
};

// Other exception types than E pass through and fail the test. The fallback text matches no
// expected message, so a missing exception is noticed too.
template <typename E, typename F>
std::string error_text(F&& f) {
    try {
        f();
    } catch (const E& e) {
        return e.what();
    }
    return "<no error>";
}

}  // namespace

TEST(StreamHelper, ExactTransfersAndTheirTexts) {
    TMemoryStream s(B({1, 2, 3}));
    s.seek(0, SeekOrigin::End);
    uint8_t buf[4];
    EXPECT_EQ(read_exact(s, buf, 0), 0) << "0 bytes at the end succeed";
    s.set_position(0);
    // The offset is where the transfer stopped, not where it began: three bytes were consumed from
    // position 0.
    EXPECT_EQ(error_text<EReadError>([&] { read_exact(s, buf, 4); }),
              "Read error at offset 3. Expected size 4, got 3");

    LimitedStream full(0);
    EXPECT_EQ(error_text<EWriteError>([&] { write_exact(full, buf, 4); }),
              "Write error at offset 0. Expected size 4, got 0");
}

TEST(StreamHelper, VarintsThroughTheStream) {
    TMemoryStream s;
    // The highest set bit of the first byte gives the length, leaving 7 value bits per byte. One
    // byte holds up to 127, so 300 takes two. Signed values reach from -64 to 63 in one byte, so
    // -65 takes two as well.
    EXPECT_EQ(write_vuint(s, 300), 2u);
    EXPECT_EQ(write_vint(s, -65), 2u);
    EXPECT_EQ(write_vuint(s, UINT64_MAX), 0u) << "not encodable: nothing written";
    // Five bytes carry 35 value bits, too few for 2^40; six carry 42. UINT64_MAX exceeds even the
    // 56 bits of eight bytes.
    EXPECT_EQ(write_vuint(s, uint64_t{1} << 40), 6u);
    EXPECT_EQ(s.bytes().size(), 10u);
    s.set_position(0);
    uint32_t u32 = 0;
    int32_t i32 = 0;
    uint64_t u64 = 0;
    EXPECT_EQ(read_vuint32(s, u32), 2u);
    EXPECT_EQ(u32, 300u);
    EXPECT_EQ(read_vint32(s, i32), 2u);
    EXPECT_EQ(i32, -65);
    EXPECT_EQ(read_vuint64(s, u64), 6u);
    EXPECT_EQ(u64, uint64_t{1} << 40);
}

TEST(StreamHelper, VarintsThatDoNotFitOrAreShortRaise) {
    struct Case { TBytes bytes; int reader; const char* text; const char* why; };
    // Reader 0 stands for read_vuint32 and 1 for read_vint32. A first byte of 0x08 or 0x09
    // announces five bytes, and the lowest bit of 0x09 is bit 32 of the value, hence 4294967296.
    // 0x20 announces three bytes, so two more are expected after it and one is found.
    const Case cases[] = {
        {B({0x09, 0x00, 0x00, 0x00, 0x00}), 0,
         "Read error at offset 5. Stored value 4294967296 does not fit 32 bits",
         "2^32 is not truncated to 0"},
        {B({0x08, 0x80, 0x00, 0x00, 0x00}), 1,
         "Read error at offset 5. Stored value 2147483648 does not fit 32 bits",
         "2^31 does not fit a signed 32-bit value"},
        {B({0x20, 0x01}), 0, "Read error at offset 2. Expected size 2, got 1",
         "first byte announces 3 bytes, 2 present"},
        {B({}), 1, "Read error at offset 0. Expected size 1, got 0", "empty stream"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        TMemoryStream s(c.bytes);
        uint32_t u = 0;
        int32_t i = 0;
        EXPECT_EQ(error_text<EReadError>([&] {
                      if (c.reader == 0) read_vuint32(s, u);
                      else read_vint32(s, i);
                  }),
                  c.text);
    }
    // The largest values that fit still read.
    TMemoryStream ok;
    // These are the outermost values of both 32-bit ranges, so a check that is one too strict
    // would raise here.
    write_vuint(ok, UINT32_MAX);
    write_vint(ok, INT32_MIN);
    ok.set_position(0);
    uint32_t u = 0;
    int32_t i = 0;
    read_vuint32(ok, u);
    read_vint32(ok, i);
    EXPECT_EQ(u, UINT32_MAX);
    EXPECT_EQ(i, INT32_MIN);
}

TEST(StreamHelper, LengthPrefixedStrings) {
    const std::string hundred(100, 'x');
    TMemoryStream s;
    // Two prefix bytes plus 100 characters. The signed prefix needs the second byte because 100 is
    // above 63.
    EXPECT_EQ(write_utf8string(s, hundred), 102);
    EXPECT_EQ(s.bytes()[0], 0x40);
    EXPECT_EQ(s.bytes()[1], 0x64) << "signed prefix for 100";
    EXPECT_EQ(write_rawstring(s, ""), 1);
    // The first string fills indexes 0 to 101, so the second begins at 102.
    EXPECT_EQ(s.bytes()[102], 0x80) << "the empty string is the single byte 80";
    s.set_position(0);
    std::string out;
    EXPECT_EQ(read_utf8string(s, out), 102);
    EXPECT_EQ(out, hundred);
    EXPECT_EQ(read_rawstring(s, out), 1);
    EXPECT_EQ(out, "");

    // 0xE4 is the one-byte marker 0x80 plus 0x64. Read as signed it would be -28, so the reader
    // has to take the prefix as unsigned; the longer form 40 64 gives 100 either way.
    TBytes unsigned_prefix = B({0xE4});
    unsigned_prefix.insert(unsigned_prefix.end(), 100, 'y');
    TMemoryStream u(unsigned_prefix);
    EXPECT_EQ(read_rawstring(u, out), 101) << "the unsigned prefix E4 also reads as 100";
    EXPECT_EQ(out, std::string(100, 'y'));

    // Ill-formed UTF-8 is replaced, valid text (astral too) kept.
    TMemoryStream bad(B({0x86, 'a', 0xFF, 0xF0, 0x9F, 0x98, 0x80}));
    // The prefix 0x86 covers six bytes. The lone 0xFF becomes the three bytes of U+FFFD, so the
    // result has eight bytes, more than were stored.
    read_utf8string(bad, out);
    EXPECT_EQ(out, "a\xEF\xBF\xBD\xF0\x9F\x98\x80");
}

TEST(StreamHelper, StoredLengthsAreCheckedBeforeAllocation) {
    // A prefix claiming 2^31 - 2 bytes over a 3-byte rest: refused with what
    // the read would have reported, without reserving 2 GiB.
    TMemoryStream s;
    // The value needs 31 bits and hence a five-byte prefix; with the three bytes of text the
    // stream ends at offset 8.
    write_vuint(s, 0x7FFFFFFE);
    s.write("abc", 3);
    s.set_position(0);
    std::string out = "keep";
    EXPECT_EQ(error_text<EReadError>([&] { read_rawstring(s, out); }),
              "Read error at offset 8. Expected size 2147483646, got 3");
    // A refused length leaves the caller's string as it was.
    EXPECT_EQ(out, "keep");

    TMemoryStream over;
    write_vuint(over, 0xFFFFFFF0ull);
    over.set_position(0);
    EXPECT_NE(error_text<EReadError>([&] { read_rawstring(over, out); }), "<no error>")
        << "lengths of 2^31 and more are refused";

    // A stream of unknown size: the text grows as bytes arrive, and a short
    // stream raises after what it had.
    TBytes piped;
    {
        TMemoryStream w;
        // 5 << 20 is 5242880, stored in a four-byte prefix, so the data runs out at offset 7.
        write_vuint(w, 5u << 20);
        w.write("abc", 3);
        piped = w.bytes();
    }
    PipeLikeStream p(piped);
    EXPECT_EQ(error_text<EReadError>([&] { read_rawstring(p, out); }),
              "Read error at offset 7. Expected size 5242880, got 3");
}

TEST(StreamHelper, SizeFieldsPatchedAfterTheBlock) {
    TMemoryStream s;
    // Four bytes are reserved for the size, and the position after them is returned. end_size32
    // needs that value to find the field again and to work out the block length.
    const int64_t start = begin_size32(s);
    EXPECT_EQ(start, 4);
    s.write("0123456789", 10);
    // The size is 14 - 4 = 10, written little-endian over the reserved bytes. The position must
    // then return to 14, or the next write would overwrite the block.
    end_size32(s, start);
    EXPECT_EQ(s.position(), 14) << "back after the block";
    EXPECT_EQ(s.bytes(), (TBytes{0x0A, 0, 0, 0, '0', '1', '2', '3', '4', '5', '6', '7', '8', '9'}));
    s.set_position(0);
    // The result is the end position of the block, 4 + 10, and not its size.
    EXPECT_EQ(read_size32_end(s), 14);

    // A block beyond 4 GiB cannot be sized (seeking past the end of a memory
    // stream allocates nothing).
    TMemoryStream big;
    const int64_t st = begin_size32(big);
    // The distance is exactly 2^32, one more than a 32-bit field can hold.
    big.seek(st + (int64_t{1} << 32), SeekOrigin::Begin);
    EXPECT_EQ(error_text<EWriteError>([&] { end_size32(big, st); }),
              "Write error at offset 4. Distance exceed 4 Gb. Use 64 bits values");
}

TEST(StreamHelper, PositionedErrors) {
    TMemoryStream s(TBytes(1234, 0));
    s.seek(0, SeekOrigin::End);
    uint32_t v = 0;
    // errno is set by hand to make the system part of the message predictable: 38 is 0x26, and
    // position 1234 is 0x4D2. strerror supplies the wording because it differs between systems.
    errno = 38;
    const std::string with_code = error_text<EReadError>([&] { read_u32_checked(s, v); });
    EXPECT_EQ(with_code, std::string("Read error at position 1234(0x000004D2) syserror: 0x00000026 [") +
                             std::strerror(38) + "]");
    // Without this reset the following messages would carry the syserror part as well; with errno
    // at 0 it is left out.
    errno = 0;
    EXPECT_EQ(error_text<EReadError>([&] { read_byte(s); }), "Read error at position 1234(0x000004D2)");
    uint64_t v64 = 0;
    EXPECT_EQ(error_text<EReadError>([&] { read_be64_checked(s, v64); }),
              "Read error at position 1234(0x000004D2)");
    TBytes want(5);
    EXPECT_NE(error_text<EReadError>([&] { read_bytes(s, want); }), "<no error>");

    // The first two bytes use up the limit, so the writes below all fail at position 2. The
    // checked forms raise, the try forms return false.
    LimitedStream w(2);
    w.write("ab", 2);
    EXPECT_EQ(error_text<EWriteError>([&] { write_u32_checked(w, 7); }),
              "Write error at position 2(0x00000002)");
    EXPECT_FALSE(try_write_u32(w, 7));
    EXPECT_FALSE(try_write_byte(w, 1));
    EXPECT_EQ(error_text<EWriteError>([&] { write_zeros_checked(w, 3); }),
              "Write error at position 2(0x00000002)");
}

TEST(StreamHelper, FixedSizeValues) {
    // The data is laid out in reading order: a 2-, a 4- and an 8-byte big-endian value, a 4-byte
    // little-endian one and a final single byte. Each read must consume exactly its size for the
    // next to match.
    TMemoryStream s(B({0x12, 0x34, 0x12, 0x34, 0x56, 0x78, 1, 2, 3, 4, 5, 6, 7, 8, 0xEF, 0xBE,
                       0xAD, 0xDE, 0x99}));
    uint16_t v16 = 0;
    uint32_t v32 = 0;
    uint64_t v64 = 0;
    uint8_t b = 0;
    EXPECT_TRUE(read_be16(s, v16));
    EXPECT_EQ(v16, 0x1234);
    EXPECT_TRUE(read_be32(s, v32));
    EXPECT_EQ(v32, 0x12345678u);
    EXPECT_TRUE(read_be64(s, v64));
    EXPECT_EQ(v64, 0x0102030405060708ull);
    EXPECT_TRUE(try_read_u32(s, v32));
    EXPECT_EQ(v32, 0xDEADBEEFu) << "native order is little-endian";
    EXPECT_TRUE(try_read_byte(s, b));
    EXPECT_EQ(b, 0x99);
    // The stream is now used up, and these three calls report that with false instead of an
    // exception.
    EXPECT_FALSE(try_read_byte(s, b));
    EXPECT_FALSE(read_be16(s, v16));
    EXPECT_FALSE(try_read_u32(s, v32));

    TMemoryStream w;
    write_byte(w, 0xAB);
    write_u32_checked(w, 0x01020304);
    EXPECT_TRUE(try_write_byte_value(w, 0xCD));
    write_widechars(w, "a\xF0\x9F\x98\x80");  // U+1F600: a surrogate pair
    // The text has neither length prefix nor terminator. U+1F600 becomes the surrogates D83D and
    // DE00, each stored low byte first.
    EXPECT_EQ(w.bytes(), B({0xAB, 4, 3, 2, 1, 0xCD, 'a', 0, 0x3D, 0xD8, 0x00, 0xDE}));
}

TEST(StreamHelper, PaddingSkippingAndComparison) {
    TMemoryStream s;
    s.seek(1000, SeekOrigin::Begin);
    // 1000 is 488 past a multiple of 512, so 24 bytes are missing to 1024. On a boundary nothing
    // is added, not a full block.
    EXPECT_EQ(write_padding(s, 512), 24u);
    EXPECT_EQ(s.size(), 1024);
    EXPECT_EQ(write_padding(s, 512), 0u);
    EXPECT_EQ(s.size(), 1024);
    EXPECT_TRUE(std::all_of(s.bytes().begin(), s.bytes().end(), [](uint8_t x) { return x == 0; }))
        << "the gap and the padding are zeros";

    EXPECT_TRUE(skip(s, 0));
    s.set_position(10);
    EXPECT_TRUE(skip(s, -4));
    EXPECT_EQ(s.position(), 6);
    // The position is 6, so the target would be -1.
    EXPECT_FALSE(skip(s, -7)) << "cannot go before 0";
    EXPECT_TRUE(seek_to(s, 3));
    // The stream already stands at 3, so false here does not mean that the position is wrong.
    EXPECT_FALSE(seek_to(s, 3));

    struct Case { TBytes stream; int64_t pos; TBytes bytes; bool whole; bool equal; const char* why; };
    // In whole mode the position is ignored and the sizes must agree. Otherwise the bytes are
    // compared from the current position.
    const Case cases[] = {
        {B({}), 0, B({}), true, true, "empty vs empty, whole"},
        {B({1}), 0, B({}), true, false, "whole needs equal sizes"},
        {B({1}), 1, B({}), false, true, "empty array from the position"},
        {B({1, 2, 3}), 1, B({2, 3}), false, true, "the rest matches"},
        {B({1, 2, 3}), 2, B({2, 3}), false, false, "too little left"},
        {B({1, 2, 3}), 2, B({1, 2, 3}), true, true, "whole rewinds"},
        {B({1, 2, 4}), 0, B({1, 2, 3}), true, false, "last byte differs"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        TMemoryStream m(c.stream);
        m.set_position(c.pos);
        EXPECT_EQ(stream_equals_bytes(m, c.bytes, c.whole), c.equal);
    }
    // Chunked comparison over more than 128 KiB.
    TBytes big(300000);
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7);
    TMemoryStream m(big);
    EXPECT_TRUE(stream_equals_bytes(m, big, true));
    // Byte 200000 lies past the first 128 KiB (131072 bytes), so a comparison that stopped there
    // would miss the change.
    big[200000] ^= 1;
    EXPECT_FALSE(stream_equals_bytes(m, big, true));
}

TEST(StreamHelper, CopyStreamProgressAndCancel) {
    TBytes data(10000);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i);
    TMemoryStream src(data);
    // Starting at 500 proves that a count of 0 rewinds the source; otherwise 9500 bytes would be
    // copied.
    src.seek(500, SeekOrigin::Begin);

    std::vector<std::pair<int64_t, int64_t>> calls;
    TMemoryStream dst;
    const int64_t n = copy_stream(
        dst, src,
        [&](Stream&, Stream&, int64_t copied, int64_t total) { calls.emplace_back(copied, total); },
        0, 4096);
    EXPECT_EQ(n, 10000) << "count 0 copies the whole source from its start";
    EXPECT_EQ(dst.bytes(), data);
    // The callback runs before each chunk with the bytes copied so far. After the last chunk of
    // 1808 bytes there is no further call, so a progress display never receives 10000 here.
    const std::vector<std::pair<int64_t, int64_t>> want = {{0, 10000}, {4096, 10000}, {8192, 10000}};
    EXPECT_EQ(calls, want);

    int call = 0;
    TMemoryStream dst2;
    const int64_t cancelled = copy_stream(
        dst2, src,
        [&](Stream&, Stream&, int64_t, int64_t) {
            // The second call comes after one full chunk. EAbort does not leave copy_stream: it
            // ends the copy, and the 4096 bytes already transferred are returned and stay in the
            // target.
            if (++call == 2) throw orvid::base::EAbort("stop");
        },
        0, 4096);
    EXPECT_EQ(cancelled, 4096);
    EXPECT_EQ(dst2.size(), 4096);

    // A partial count from the current position, default buffer.
    src.set_position(100);
    TMemoryStream dst3;
    // An empty callback is accepted, and a count other than 0 starts at the current position, here
    // 100.
    EXPECT_EQ(copy_stream(dst3, src, {}, 50), 50);
    EXPECT_EQ(dst3.bytes(), TBytes(data.begin() + 100, data.begin() + 150));

    // A short source is an error, not a short copy.
    src.set_position(9990);
    TMemoryStream dst4;
    // Ten bytes remain from 9990 where 100 are asked for.
    EXPECT_EQ(error_text<EReadError>([&] { copy_stream(dst4, src, {}, 100); }), "Stream read error");
    LimitedStream full(10);
    src.set_position(0);
    // The target takes 10 of the 100 bytes, and that short write is raised as an error.
    EXPECT_EQ(error_text<EWriteError>([&] { copy_stream(full, src, {}, 100); }), "Stream write error");
}
