/*
 * Builds typed values, strings, size fields, comparison and copying from the raw stream calls.
 * Varints go through the exact transfers, which raise on a short count. Fixed-size values have a
 * trying form that returns false, and a checked form that passes this result to check_read or
 * check_write to raise. The stream's position is the state the calls share, and a failed call may
 * leave it advanced.
 */
#include "base/stream_helper.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>

#include "base/bitstream.h"
#include "base/byte_order.h"
#include "base/utf16.h"

namespace orvid::base {
namespace {

// Upper bound of one transfer in the block loops: 3,000,000,000 bytes go as 2,147,483,647 and then
// 852,516,353.
constexpr int64_t kPiece = INT32_MAX;

std::string offset_text(const char* what, int64_t offset, int64_t expected, int64_t got) {
    return std::string(what) + " error at offset " + std::to_string(offset) + ". Expected size " +
           std::to_string(expected) + ", got " + std::to_string(got);
}

// Position 255 with code 0 gives "Read error at position 255(0x000000FF)"; a nonzero code adds the
// system error part.
std::string positioned_text(const char* what, int64_t pos, int code) {
    char head[96];
    std::snprintf(head, sizeof head, "%s error at position %" PRId64 "(0x%08" PRIX64 ")", what, pos,
                  static_cast<uint64_t>(pos));
    std::string text = head;
    if (code != 0) {
        char num[48];
        std::snprintf(num, sizeof num, " syserror: 0x%08X [", static_cast<unsigned>(code));
        char buf[256];
        // This is the GNU form of strerror_r: the returned pointer may refer to a static text
        // instead of buf, so the text must be taken from msg.
        const char* msg = strerror_r(code, buf, sizeof buf);
        text += num;
        text += msg;
        text += "]";
    }
    return text;
}

// Bytes left between the position and the end, -1 when the stream cannot say.
int64_t remaining(Stream& s) {
    const int64_t size = s.size();
    const int64_t pos = s.position();
    if (size < 0 || pos < 0) return -1;
    // A position past the end counts as nothing left, which keeps -1 free to mean unknown.
    return size > pos ? size - pos : 0;
}

// The first byte alone gives the length of the code, so it is read by itself and then just the
// missing bytes. Asking for 9 at once would consume data that follows the varint.
uint32_t read_varint_bytes(Stream& s, uint8_t (&buf)[9]) {
    read_exact(s, buf, 1);
    const uint32_t n = vint_length_of_first(buf[0]);
    if (n > 1) read_exact(s, buf + 1, static_cast<int32_t>(n - 1));
    return n;
}

[[noreturn]] void raise_not_32(Stream& s, const std::string& value) {
    throw EReadError("Read error at offset " + std::to_string(s.position()) + ". Stored value " +
                     value + " does not fit 32 bits");
}

}  // namespace

int32_t read_exact(Stream& s, void* buffer, int32_t count) {
    const int64_t got = count > 0 ? s.read(buffer, count) : 0;
    // The position is asked after the transfer, so the error names the offset where the stream
    // stopped, not where the read began. A negative count moves nothing, differs from 0 and raises
    // too.
    if (got != count) throw EReadError(offset_text("Read", s.position(), count, got));
    return count;
}

int32_t write_exact(Stream& s, const void* buffer, int32_t count) {
    const int64_t put = count > 0 ? s.write(buffer, count) : 0;
    if (put != count) throw EWriteError(offset_text("Write", s.position(), count, put));
    return count;
}

int64_t read_block(Stream& s, void* buffer, int64_t count) {
    auto* p = static_cast<uint8_t*>(buffer);
    int64_t done = 0;
    while (done < count) {
        const int64_t want = std::min(count - done, kPiece);
        const int64_t got = s.read(p + done, want);
        // A negative result must not reduce the total; it still differs from want, so the loop
        // ends on the next line.
        if (got > 0) done += got;
        if (got != want) break;
    }
    return done;
}

int64_t write_block(Stream& s, const void* buffer, int64_t count) {
    const auto* p = static_cast<const uint8_t*>(buffer);
    int64_t done = 0;
    while (done < count) {
        const int64_t want = std::min(count - done, kPiece);
        const int64_t put = s.write(p + done, want);
        if (put > 0) done += put;
        if (put != want) break;
    }
    return done;
}

uint32_t read_vuint32(Stream& s, uint32_t& value) {
    uint8_t buf[9];
    const uint32_t n = read_varint_bytes(s, buf);
    const uint64_t v = vint_decode(buf);
    // The whole code has been consumed by now, so the offset in the error lies behind it. The
    // caller's value is left unchanged.
    if (v > UINT32_MAX) raise_not_32(s, std::to_string(v));
    value = static_cast<uint32_t>(v);
    return n;
}

uint32_t read_vuint64(Stream& s, uint64_t& value) {
    uint8_t buf[9];
    const uint32_t n = read_varint_bytes(s, buf);
    value = vint_decode(buf);
    return n;
}

uint32_t read_vint32(Stream& s, int32_t& value) {
    uint8_t buf[9];
    const uint32_t n = read_varint_bytes(s, buf);
    const int64_t v = svint_decode(buf);
    // The signed decode is done in 64 bits and narrowed after this test, so a large stored value
    // raises instead of wrapping.
    if (v < INT32_MIN || v > INT32_MAX) raise_not_32(s, std::to_string(v));
    value = static_cast<int32_t>(v);
    return n;
}

uint32_t write_vuint(Stream& s, uint64_t value) {
    uint8_t buf[9];
    const uint32_t n = vint_encode(value, buf);
    if (n > 0) write_exact(s, buf, static_cast<int32_t>(n));
    return n;
}

uint32_t write_vint(Stream& s, int64_t value) {
    uint8_t buf[9];
    const uint32_t n = svint_encode(value, buf);
    if (n > 0) write_exact(s, buf, static_cast<int32_t>(n));
    return n;
}

int32_t read_rawstring(Stream& s, std::string& out) {
    uint32_t len = 0;
    const uint32_t prefix = read_vuint32(s, len);
    // read_exact and the returned count use int32_t, so a longer text is refused before any of it
    // is read.
    if (len > static_cast<uint32_t>(INT32_MAX)) raise_not_32(s, std::to_string(len));
    const int64_t left = remaining(s);
    // With a stored length of 300 and 100 bytes left, this reports expected 300, got 100, at the
    // offset where the data ends. An unknown size (-1) skips the test and is handled by the chunk
    // loop below.
    if (left >= 0 && len > left) {
        // What the read would report, without allocating for a length the
        // stream cannot hold.
        throw EReadError(offset_text("Read", s.position() + left, len, left));
    }
    std::string result;
    if (left >= 0) {
        result.resize(len);
        if (len > 0) read_exact(s, result.data(), static_cast<int32_t>(len));
    } else {
        // A stream of unknown size grows the text as the bytes arrive.
        constexpr uint32_t kChunk = 1u << 20;
        // Memory grows by at most 1 MiB ahead of the bytes received, so a false length costs
        // little. A length of 2,500,000 is read as 1,048,576 twice and then 402,848.
        while (result.size() < len) {
            const size_t at = result.size();
            const uint32_t want = std::min<uint32_t>(kChunk, len - static_cast<uint32_t>(at));
            result.resize(at + want);
            const int64_t got = s.read(result.data() + at, want);
            if (got != want)
                throw EReadError(offset_text("Read", s.position(), len,
                                             static_cast<int64_t>(at) + std::max<int64_t>(got, 0)));
        }
    }
    // Handed over after the last read, so an error leaves the caller's string as it was.
    out = std::move(result);
    return static_cast<int32_t>(prefix + len);
}

int32_t read_utf8string(Stream& s, std::string& out) {
    std::string raw;
    const int32_t n = read_rawstring(s, raw);
    // n counts the bytes taken from the stream; out may have another length, since replacing
    // ill-formed bytes can change it.
    out = utf8_sanitize(raw);
    return n;
}

int32_t write_rawstring(Stream& s, std::string_view bytes) {
    // Tested before the prefix goes out, so a text that is too long leaves nothing written.
    if (bytes.size() > static_cast<size_t>(INT32_MAX))
        throw EWriteError(offset_text("Write", s.position(), INT32_MAX, 0));
    const auto len = static_cast<int32_t>(bytes.size());
    const uint32_t prefix = write_vint(s, len);
    if (len > 0) write_exact(s, bytes.data(), len);
    return static_cast<int32_t>(prefix) + len;
}

int32_t write_utf8string(Stream& s, std::string_view utf8) { return write_rawstring(s, utf8); }

int32_t write_widechars(Stream& s, std::u16string_view text) {
    // Each code unit is split by shifts, low byte first, so the output does not depend on the
    // host's byte order: 0x20AC is written as AC 20.
    std::string le(text.size() * 2, '\0');
    for (size_t i = 0; i < text.size(); ++i) {
        le[2 * i] = static_cast<char>(text[i] & 0xFF);
        le[2 * i + 1] = static_cast<char>(text[i] >> 8);
    }
    return write_exact(s, le.data(), static_cast<int32_t>(le.size()));
}

int32_t write_widechars(Stream& s, std::string_view utf8) {
    return write_widechars(s, std::u16string_view(utf8_to_utf16(utf8)));
}

bool read_be16(Stream& s, uint16_t& value) {
    const bool ok = s.read(&value, 2) == 2;
    // The bytes arrive high byte first. On a little-endian host, stored 12 34 is loaded as 0x3412
    // and the swap makes it 0x1234.
    value = swap16(value);
    return ok;
}
bool read_be32(Stream& s, uint32_t& value) {
    const bool ok = s.read(&value, 4) == 4;
    value = swap32(value);
    return ok;
}
bool read_be64(Stream& s, uint64_t& value) {
    const bool ok = s.read(&value, 8) == 8;
    value = swap64(value);
    return ok;
}
void read_be64_checked(Stream& s, uint64_t& value) { check_read(s, read_be64(s, value)); }

bool try_read_u32(Stream& s, uint32_t& value) {
    uint8_t b[4];
    // Reads into a local array first, so value changes only when all four bytes have arrived.
    if (s.read(b, 4) != 4) return false;
    value = static_cast<uint32_t>(b[0]) | (static_cast<uint32_t>(b[1]) << 8) |
            (static_cast<uint32_t>(b[2]) << 16) | (static_cast<uint32_t>(b[3]) << 24);
    return true;
}
void read_u32_checked(Stream& s, uint32_t& value) { check_read(s, try_read_u32(s, value)); }
bool try_write_u32(Stream& s, uint32_t value) {
    const uint8_t b[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                          static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
    return s.write(b, 4) == 4;
}
void write_u32_checked(Stream& s, uint32_t value) { check_write(s, try_write_u32(s, value)); }

bool try_read_byte(Stream& s, uint8_t& b) { return s.read(&b, 1) == 1; }
void read_byte_checked(Stream& s, uint8_t& b) { check_read(s, try_read_byte(s, b)); }
uint8_t read_byte(Stream& s) {
    uint8_t b = 0;
    read_byte_checked(s, b);
    return b;
}
uint8_t read_byte_value(Stream& s) { return read_byte(s); }
bool try_write_byte(Stream& s, uint8_t b) { return s.write(&b, 1) == 1; }
bool try_write_byte_value(Stream& s, uint8_t b) { return try_write_byte(s, b); }
void write_byte(Stream& s, uint8_t b) { check_write(s, try_write_byte(s, b)); }
void write_byte_checked(Stream& s, uint8_t b) { write_byte(s, b); }

bool try_read_block(Stream& s, void* buffer, int32_t count) {
    return read_block(s, buffer, count) == count;
}

void read_bytes(Stream& s, TBytes& bytes) {
    const auto n = static_cast<int64_t>(bytes.size());
    // The length test comes first and short-circuits: an array that is too long raises without any
    // read.
    check_read(s, n < INT32_MAX && read_block(s, bytes.data(), n) == n);
}

bool write_zeros(Stream& s, int64_t count) {
    // Zero is a success with nothing to do; a negative count is reported as a failure.
    if (count <= 0) return count == 0;
    static const uint8_t zeros[65536] = {};
    int64_t left = count;
    while (left > 0) {
        // Pieces come from one shared zero block: 150,000 bytes go as 65,536 twice and then
        // 18,928.
        const int64_t n = std::min<int64_t>(left, sizeof zeros);
        if (s.write(zeros, n) != n) return false;
        left -= n;
    }
    return true;
}

void write_zeros_checked(Stream& s, int64_t count) { check_write(s, write_zeros(s, count)); }

uint32_t write_padding(Stream& s, uint32_t alignment) {
    // At position 13 with alignment 8, 3 zeros are written. Cutting the position to 32 bits does
    // no harm, because a power of two that fits 32 bits divides 2^32.
    const uint32_t pad = align_padding(static_cast<uint32_t>(s.position()), alignment);
    check_write(s, write_zeros(s, pad));
    return pad;
}

bool skip(Stream& s, int64_t count) {
    if (count == 0) return true;
    const int64_t old = s.position();
    const int64_t now = s.seek(count, SeekOrigin::Current);
    // Reaching some other position than the requested one counts as failure too, not just a
    // refused seek.
    return now >= 0 && now == old + count;
}

bool seek_to(Stream& s, int64_t pos) {
    if (s.position() == pos) return false;
    s.seek(pos, SeekOrigin::Begin);
    return true;
}

// With the size field at 100, this returns 104. If the block ends at 124, end_size32 stores 20 at
// 100 and goes back to 124. Keep the returned value: it is the start that end_size32 needs.
int64_t begin_size32(Stream& s) {
    s.seek(4, SeekOrigin::Current);
    return s.position();
}

void end_size32(Stream& s, int64_t start) {
    const int64_t here = s.position();
    const int64_t distance = here - start;
    // Checked before the first seek, so on this error the position is still the end of the block.
    if (distance > static_cast<int64_t>(UINT32_MAX) || distance < 0)
        throw EWriteError("Write error at offset " + std::to_string(start) +
                          ". Distance exceed 4 Gb. Use 64 bits values");
    s.seek(start - 4, SeekOrigin::Begin);
    write_u32_checked(s, static_cast<uint32_t>(distance));
    s.seek(here, SeekOrigin::Begin);
}

int64_t read_size32_end(Stream& s) {
    uint32_t size = 0;
    read_u32_checked(s, size);
    // The position is read after the size field, so it is the block's start: a field at 100
    // holding 20 gives 104 + 20 = 124.
    return s.position() + size;
}

bool stream_equals_bytes(Stream& s, const TBytes& bytes, bool whole) {
    const auto len = static_cast<int64_t>(bytes.size());
    if (whole) {
        // The rewind comes before the size test, so a stream of another size is left at its start.
        s.set_position(0);
        if (s.size() != len) return false;
    } else if (remaining(s) < len) {
        // An unknown size arrives as -1, which is below every length, so such a stream compares
        // unequal here even with an empty array.
        return false;
    }
    const int64_t chunk = std::min<int64_t>(len, 131072);
    if (chunk == 0) return true;
    std::unique_ptr<uint8_t[]> buf(new uint8_t[chunk]);
    int64_t done = 0;
    while (done < len) {
        const int64_t n = std::min(chunk, len - done);
        if (s.read(buf.get(), n) != n) return false;
        // A mismatch returns at once, leaving the position behind the whole piece just read, not
        // at the differing byte.
        if (std::memcmp(buf.get(), bytes.data() + done, static_cast<size_t>(n)) != 0) return false;
        done += n;
    }
    return true;
}

int64_t copy_stream(Stream& target, Stream& source, const TCopyProgressCallback& progress,
                    int64_t count, int32_t buffer_size) {
    if (buffer_size < 1) buffer_size = 4096;
    if (count < 1) {
        source.set_position(0);
        // A source of unknown size reports -1 and becomes 0, so nothing is copied.
        count = std::max<int64_t>(source.size(), 0);
    }
    const int64_t total = count;
    // Avoids a buffer larger than the copy; the allocation below still takes at least one byte
    // when count is 0.
    if (count < buffer_size) buffer_size = static_cast<int32_t>(count);
    std::unique_ptr<uint8_t[]> buf(new uint8_t[std::max<int32_t>(buffer_size, 1)]);
    int64_t copied = 0;
    try {
        while (count != 0) {
            // For 10,000 bytes and a 4096 buffer, the calls report 0, 4096 and 8192 copied.
            // Raising EAbort here stops before the next piece is read, so source and target stay
            // in step.
            if (progress) progress(source, target, copied, total);
            const int64_t n = std::min<int64_t>(count, buffer_size);
            source.read_buffer(buf.get(), n);
            target.write_buffer(buf.get(), n);
            count -= n;
            // Counted after the write has succeeded, so the result covers complete pieces.
            copied += n;
        }
    } catch (const EAbort&) {
    }
    return copied;
}

void check_read(Stream& s, bool ok) {
    if (ok) return;
    // errno is saved first, because asking the position may make a system call that overwrites it.
    const int code = errno;
    throw EReadError(positioned_text("Read", s.position(), code));
}

void check_write(Stream& s, bool ok) {
    if (ok) return;
    const int code = errno;
    throw EWriteError(positioned_text("Write", s.position(), code));
}

}  // namespace orvid::base
