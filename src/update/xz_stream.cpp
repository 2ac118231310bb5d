/*
 * Reads an ".xz" file as a plain byte stream through liblzma. Two positions drive it: fposition
 * counts the bytes decoded so far, fskip_to is where the caller wants to be; seek moves only the
 * second and read closes the gap. Each decoding step refills in_buff from the base file stream,
 * runs the decoder once and leaves its result in flzma_last, which check_lzma turns into going on,
 * stopping or raising. size reads footers and indexes through the same file handle, so it must put
 * the raw file position back or the decoder would go on from the wrong bytes.
 */
#include "update/xz_stream.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "base/format.h"

namespace orvid::update {

namespace {

// An index larger than this is taken for damage rather than read into memory.
constexpr int64_t kMaxIndexBytes = int64_t{64} << 20;
// Bounds the decoded index, which kMaxIndexBytes does not: an index that needs more memory fails
// in size as "Corrupt stream index".
constexpr uint64_t kIndexMemoryLimit = uint64_t{32} << 20;

}  // namespace

int init_lzma_stream(lzma_stream& strm) {
    strm = LZMA_STREAM_INIT;
    return 0;
}

std::string lzma_ret_text(int code) {
    // The numbers are liblzma's lzma_ret values, from LZMA_OK (0) to LZMA_PROG_ERROR (11).
    switch (code) {
        case 0: return "Operation completed successfully";
        case 1: return "End of stream was reached";
        case 2: return "Input stream has no integrity check";
        case 3: return "Cannot calculate the integrity check";
        case 4: return "Integrity check type is now available";
        case 5: return "Cannot allocate memory";
        case 6: return "Memory usage limit was reached";
        case 7: return "File format not recognized";
        case 8: return "Invalid or unsupported options";
        case 9: return "Data is corrupt";
        case 10: return "No progress is possible";
        case 11: return "Programming error";
        default: return "Unknown LZMA error code (" + std::to_string(code) + ")";
    }
}

TXZFileReaderStream::TXZFileReaderStream(const std::string& filename)
    // A pack of the program's folders: never read through a link or from a
    // FIFO or a device.
    : fs::TYuqFileStream(filename, fs::read_access, fs::share_allow_all, fs::fom_open_existing,
                         fs::EFileFlagSet{fs::flag_open_reparse_point}, 2000) {
    init_lzma_stream(strm);
    // When this answers false the decoder never starts: fstarted stays false, read gives 0 and the
    // destructor has nothing to free.
    if (keep_if_regular_file()) start_decoder();
    fsize = -1;
    fskip_to = 0;
}

TXZFileReaderStream::~TXZFileReaderStream() {
    if (fstarted) lzma_end(&strm);
}

std::unique_ptr<TXZFileReaderStream> TXZFileReaderStream::CreateReader(const std::string& filename) {
    return std::make_unique<TXZFileReaderStream>(filename);
}

void TXZFileReaderStream::start_decoder() {
    init_lzma_stream(strm);
    // With LZMA_CONCATENATED the decoder reports LZMA_STREAM_END only after it was given
    // LZMA_FINISH, so refill has to notice the end of the file.
    if (lzma_stream_decoder(&strm, kXzMemoryLimit, LZMA_CONCATENATED) != LZMA_OK)
        throw base::EStreamError("lzma internal error");
    fstarted = true;
    action = LZMA_RUN;
    fposition = 0;
    flzma_last = LZMA_OK;
}

void TXZFileReaderStream::restart() {
    if (fstarted) lzma_end(&strm);
    // Cleared before the steps that can raise, so the destructor does not end a decoder that is
    // already gone. start_decoder also drops the input left over from the old position.
    fstarted = false;
    fs::TYuqFileStream::seek(0, base::SeekOrigin::Begin);
    start_decoder();
}

void TXZFileReaderStream::refill() {
    // strm.next_in points into in_buff, so the buffer may be overwritten only once its input is
    // used up.
    if (strm.avail_in != 0) return;
    if (action == LZMA_FINISH) {
        strm.next_in = nullptr;
        return;
    }
    const int64_t n = fs::TYuqFileStream::read(in_buff, sizeof in_buff);
    // A short read marks the end of the file. A file of 40000 bytes gives 32768, then 7232 with
    // LZMA_FINISH; one of exactly 32768 needs a second read that gives 0. The action then stays
    // LZMA_FINISH, as liblzma demands, until a restart.
    if (n < static_cast<int64_t>(sizeof in_buff)) action = LZMA_FINISH;
    strm.next_in = n > 0 ? in_buff : nullptr;
    strm.avail_in = n > 0 ? static_cast<size_t>(n) : 0;
}

int64_t TXZFileReaderStream::decode(uint8_t* out, int64_t count) {
    strm.next_out = out;
    strm.avail_out = static_cast<size_t>(count);
    refill();
    flzma_last = lzma_code(&strm, action);
    // Bytes can come out of the same call that reports the end or an error, so read counts them
    // before it looks at flzma_last.
    return count - static_cast<int64_t>(strm.avail_out);
}

bool TXZFileReaderStream::check_lzma(lzma_ret r, const char* context) {
    flzma_last = r;
    if (r == LZMA_OK) return true;
    if (r == LZMA_STREAM_END) return false;
    if (ignore_error()) return false;
    throw base::EStreamError(base::format("decoder: %s (%s)", {context, lzma_ret_text(r)}));
}

int64_t TXZFileReaderStream::read(void* buffer, int64_t count) {
    if (!fstarted || count <= 0) return 0;
    auto* out = static_cast<uint8_t*>(buffer);
    if (fskip_to < fposition) restart();
    while (fposition < fskip_to) {
        if (flzma_last == LZMA_STREAM_END) return 0;
        // The caller's buffer serves as scratch space for skipped bytes, so one step takes at most
        // count: a gap of 250 with a count of 100 goes 100, 100, 50.
        fposition += decode(out, std::min(count, fskip_to - fposition));
        if (!check_lzma(flzma_last, "skip error")) return 0;
    }
    if (flzma_last == LZMA_STREAM_END) return 0;
    int64_t total = 0;
    for (;;) {
        const int64_t n = decode(out, count);
        if (n > 0) {
            fposition += n;
            fskip_to = fposition;
            if (fsize > 0 && fsize < fposition) fsize = fposition;
            total += n;
            out += n;
            count -= n;
        }
        const bool more = check_lzma(flzma_last, "read error");
        // One decoder call may stop early because its input ran out, so the loop goes on until
        // count is filled or the data ends.
        if (count == 0 || !more) break;
    }
    return total;
}

int64_t TXZFileReaderStream::write(const void*, int64_t) { return 0; }

void TXZFileReaderStream::set_size(int64_t) { throw base::EStreamError("An xz reader stream can't change its size"); }

int64_t TXZFileReaderStream::seek(int64_t offset, base::SeekOrigin origin) {
    int64_t target = fskip_to;
    switch (origin) {
        case base::SeekOrigin::Begin: target = offset; break;
        case base::SeekOrigin::Current: target = fskip_to + offset; break;
        case base::SeekOrigin::End: target = offset + size(); break;
    }
    // A negative target leaves the position alone. One past the end is accepted; the next read
    // then gives 0.
    if (target < 0) return -1;
    fskip_to = target;
    return fskip_to;
}

int64_t TXZFileReaderStream::size() {
    if (fsize >= 0) return fsize;
    fsize = 0;
    if (!opened()) return fsize;
    const int64_t saved = fs::TYuqFileStream::seek(0, base::SeekOrigin::Current);
    // check_lzma overwrites flzma_last, which read uses to know that the data has ended. It is put
    // back after a complete walk; otherwise the failure stays for last_error.
    const lzma_ret saved_last = flzma_last;
    bool complete = true;
    auto raw_read_at = [this](int64_t at, void* buf, int64_t n) {
        if (fs::TYuqFileStream::seek(at, base::SeekOrigin::Begin) != at) return int64_t{0};
        return fs::TYuqFileStream::read(buf, n);
    };
    try {
        // Walk the streams from the end: padding, footer, index, and back by
        // the stream's whole size to the end of the stream before it.
        int64_t pos = fs::TYuqFileStream::size();
        bool first = true;
        // The first pass runs even for an empty file, which is then reported as lacking a footer.
        while (pos > 0 || first) {
            first = false;
            uint8_t pad[4];
            while (pos >= 16 && raw_read_at(pos - 4, pad, 4) == 4 && std::memcmp(pad, "\0\0\0\0", 4) == 0) pos -= 4;
            uint8_t footer[LZMA_STREAM_HEADER_SIZE];
            if (pos < LZMA_STREAM_HEADER_SIZE || raw_read_at(pos - LZMA_STREAM_HEADER_SIZE, footer, sizeof footer) !=
                                                      static_cast<int64_t>(sizeof footer)) {
                complete = check_lzma(LZMA_BUF_ERROR, "Unable to read the stream footer");
                break;
            }
            lzma_stream_flags flags;
            if (!check_lzma(lzma_stream_footer_decode(&flags, footer), "Corrupt stream footer")) {
                complete = false;
                break;
            }
            const int64_t index_size = static_cast<int64_t>(flags.backward_size);
            // For a stream ending at 1000 with an index of 24 bytes: 1000 - 12 - 24 = 964. At
            // least the 12-byte stream header must fit before it, and the size is checked before
            // memory is taken.
            const int64_t index_at = pos - LZMA_STREAM_HEADER_SIZE - index_size;
            if (index_at < LZMA_STREAM_HEADER_SIZE || index_size > kMaxIndexBytes) {
                complete = check_lzma(LZMA_BUF_ERROR, "Unable to read the stream index");
                break;
            }
            std::vector<uint8_t> index(static_cast<size_t>(index_size));
            if (raw_read_at(index_at, index.data(), index_size) != index_size) {
                complete = check_lzma(LZMA_BUF_ERROR, "Unable to read the stream index");
                break;
            }
            lzma_index* idx = nullptr;
            uint64_t memlimit = kIndexMemoryLimit;
            size_t in_pos = 0;
            if (!check_lzma(lzma_index_buffer_decode(&idx, &memlimit, nullptr, index.data(), &in_pos, index.size()),
                            "Corrupt stream index")) {
                complete = false;
                break;
            }
            const int64_t stream_size = static_cast<int64_t>(lzma_index_file_size(idx));
            fsize += static_cast<int64_t>(lzma_index_uncompressed_size(idx));
            lzma_index_end(idx, nullptr);
            pos -= stream_size;
        }
    } catch (...) {
        fs::TYuqFileStream::seek(saved, base::SeekOrigin::Begin);
        throw;
    }
    fs::TYuqFileStream::seek(saved, base::SeekOrigin::Begin);
    if (complete) flzma_last = saved_last;
    return fsize;
}

int32_t TXZFileReaderStream::last_error() const {
    // Corrupt data (9) gives 4105; a file read to its end gives 4097, for LZMA_STREAM_END.
    if (flzma_last != LZMA_OK) return 4096 + static_cast<int32_t>(flzma_last);
    return fs::TYuqFileStream::last_error();
}

}  // namespace orvid::update
