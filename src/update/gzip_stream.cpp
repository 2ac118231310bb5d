/*
 * Reads or writes a gzip file as an ordinary stream by layering zlib's gz calls over a base file
 * stream. The constructor opens and checks the file through the base class, takes a reader's
 * uncompressed size from the last four bytes, then gives zlib a duplicate descriptor; read, write
 * and seek go through that zlib handle and fail at once without it. Failed zlib calls leave their
 * code and text in the object. A writer's output counts as complete only after close() has
 * succeeded.
 */
#include "update/gzip_stream.h"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <climits>

namespace orvid::update {

namespace {

gzFile gz(void* p) { return static_cast<gzFile>(p); }

// Refuses the accesses a gzip file cannot serve before the file is touched.
const std::string& checked_name(const std::string& name, fs::EFileAccess access) {
    switch (access) {
        case fs::rw_attr_access:
        case fs::rw_access:
        case fs::all_access:
            throw base::EStreamError("GZIP file stream can't be reading and writing at the same time.");
        case fs::no_access: throw base::EStreamError("GZIP file stream can't be opened with such access mode");
        default: return name;
    }
}

bool is_reading(fs::EFileAccess a) { return a == fs::read_attr_access || a == fs::read_access; }

}  // namespace

std::string TGzipStream::gzip_mode(fs::EFileAccess Access, fs::EFileOpenMode OpenMode, uint8_t aLevel,
                                   EGZIPStrategy aStrategy) {
    // Called for its exception alone; the reference it returns is to a temporary and must not be
    // kept.
    checked_name(std::string(), Access);
    std::string m;
    if (is_reading(Access)) {
        m = "rb";
    } else {
        const bool fresh = OpenMode == fs::fom_create_always || OpenMode == fs::fom_create_new ||
                           OpenMode == fs::fom_truncate_existing;
        m = fresh ? "wb" : "ab";
    }
    // zlib's "T" would write the bytes without any gzip framing; stored
    // deflate blocks (level 0) keep the output a gzip file.
    if (aStrategy == gzs_stored) return m + "0";
    // Level 0 or above 9 adds no digit, so zlib uses its default level; uncompressed output comes
    // from gzs_stored, not from level 0. Level 9 with gzs_filtered and fom_create_always gives
    // "wb9f".
    if (aLevel >= 1 && aLevel <= 9) m += static_cast<char>('0' + aLevel);
    switch (aStrategy) {
        case gzs_filtered: m += 'f'; break;
        case gzs_huffman: m += 'h'; break;
        case gzs_rle: m += 'R'; break;
        case gzs_fixed: m += 'F'; break;
        case gzs_stored: break;
        case gzs_default: break;
    }
    return m;
}

// checked_name runs while the base class arguments are evaluated, so a refused access throws
// before the file is opened, created or truncated.
TGzipStream::TGzipStream(const std::string& FileName, fs::EFileAccess Access, fs::EFileOpenMode OpenMode,
                         uint8_t aLevel, EGZIPStrategy aStrategy)
    // A pack is read only from a regular file, never through a link nor
    // from a FIFO or a device.
    : fs::TYuqFileStream(checked_name(FileName, Access), Access,
                         is_reading(Access) ? fs::share_allow_all : fs::share_allow_read, OpenMode,
                         is_reading(Access) ? fs::EFileFlagSet{fs::flag_open_reparse_point} : fs::EFileFlagSet{},
                         200),
      Fstrategy(aStrategy),
      Flevel(aLevel) {
    Fmode = gzip_mode(Access, OpenMode, aLevel, aStrategy);
    if (!opened() || (is_reading(Access) && !keep_if_regular_file())) return;
    // The uncompressed size from the trailer of the (last) member.
    const int64_t file_size = fs::TYuqFileStream::size();
    // A gzip member ends with its uncompressed length modulo 2^32, low byte first. In a file of
    // 1000 bytes, a trailer of 88 13 00 00 makes Fsize 5000, while a trailer value of 600 is below
    // the file's own size and makes it 4294967295. A file under 4 bytes leaves Fsize at 0.
    if (file_size >= 4 && fs::TYuqFileStream::seek(-4, base::SeekOrigin::End) == file_size - 4) {
        uint8_t t[4] = {};
        if (fs::TYuqFileStream::read(t, 4) == 4) {
            const uint32_t v = t[0] | (t[1] << 8) | (t[2] << 16) | (uint32_t{t[3]} << 24);
            Fsize = static_cast<int64_t>(v) < file_size ? 4294967295u : v;
        }
    }
    // The duplicate made below shares this file offset, and zlib reads from wherever it stands;
    // without the rewind a reader would start behind the trailer.
    fs::TYuqFileStream::seek(0, base::SeekOrigin::Begin);
    // zlib owns a duplicate of the descriptor; the stream's own stays open so
    // that opened() keeps its meaning.
    const int dup_fd = ::fcntl(Handle(), F_DUPFD_CLOEXEC, 0);
    if (dup_fd >= 0) {
        Fgz = gzdopen(dup_fd, Fmode.c_str());
        // gzdopen takes over the descriptor only when it succeeds, so after a failure it has to be
        // closed here.
        if (!Fgz) ::close(dup_fd);
    }
    if (!Fgz) {
        Fgz_error = Z_ERRNO;
        Fgz_text = "gzdopen failed";
        set_ignore_error(true);
        fs::TYuqFileStream::close();
        set_ignore_error(false);
        return;
    }
    // Has to come before gzdirect: that call allocates zlib's buffers to look at the header, and
    // gzbuffer fails once they exist.
    gzbuffer(gz(Fgz), 131072);
    note_error();
    // zlib would pass a file without the gzip signature through unchanged;
    // a pack that is not gzip is damaged.
    if (is_reading(Access) && gzdirect(gz(Fgz))) {
        Fnot_gzip = true;
        Fgz_error = Z_DATA_ERROR;
        Fgz_text = "not in gzip format";
    }
}

// An exception must not leave a destructor, so it is swallowed. The result of close() is lost as
// well: a writer that has to know its last data was flushed calls close() itself first.
TGzipStream::~TGzipStream() {
    try {
        set_ignore_error(true);
        TGzipStream::close();
    } catch (...) {
    }
}

std::unique_ptr<TGzipStream> TGzipStream::CreateReader(const std::string& filename) {
    return std::make_unique<TGzipStream>(filename, fs::read_access, fs::fom_open_existing, 0, gzs_default);
}

std::unique_ptr<TGzipStream> TGzipStream::CreateWriter(const std::string& filename, uint8_t aLevel,
                                                       EGZIPStrategy aStrategy) {
    return std::make_unique<TGzipStream>(filename, fs::write_access, fs::fom_create_always, aLevel, aStrategy);
}

void TGzipStream::note_error() {
    if (!Fgz) return;
    int err = Z_OK;
    // The returned string belongs to the zlib handle and does not outlive it, hence the copy into
    // Fgz_text.
    const char* text = gzerror(gz(Fgz), &err);
    Fgz_error = err;
    Fgz_text = text ? text : "";
}

int64_t TGzipStream::read(void* buffer, int64_t count) {
    if (!Fgz || Fnot_gzip) return -1;
    auto* p = static_cast<uint8_t*>(buffer);
    int64_t done = 0;
    while (done < count) {
        // gzread returns an int, so one request has to fit in it. A count of 3000000000 goes as
        // 1073741823, 1073741823 and 852516354 bytes.
        const unsigned piece = static_cast<unsigned>(std::min<int64_t>(count - done, INT_MAX / 2));
        const int n = gzread(gz(Fgz), p + done, piece);
        if (n < 0) {
            note_error();
            return done > 0 ? done : -1;
        }
        // Zero can be the plain end of the data or a cut stream; the gzerror check after the loop
        // tells them apart.
        if (n == 0) break;
        done += n;
    }
    // zlib reports a damaged or cut stream after delivering what it could.
    int err = Z_OK;
    gzerror(gz(Fgz), &err);
    if (err != Z_OK && err != Z_STREAM_END) {
        note_error();
        // Once some bytes were delivered the error is only recorded and the caller gets a short
        // count. A result of 0 for a positive count thus means the data ended without an error.
        if (done == 0) return -1;
    }
    return done;
}

// A full count means zlib accepted the bytes, not that they reached the file: it buffers them, so
// a disk error may first show in a later write or in close().
int64_t TGzipStream::write(const void* buffer, int64_t count) {
    if (!Fgz) return 0;
    const auto* p = static_cast<const uint8_t*>(buffer);
    int64_t done = 0;
    while (done < count) {
        const unsigned piece = static_cast<unsigned>(std::min<int64_t>(count - done, INT_MAX / 2));
        const int n = gzwrite(gz(Fgz), p + done, piece);
        if (n <= 0) {
            note_error();
            return done;
        }
        done += n;
    }
    return done;
}

int64_t TGzipStream::seek(int64_t offset, base::SeekOrigin origin) {
    if (!Fgz) return -1;
    if (origin == base::SeekOrigin::Current && offset == 0) return gztell(gz(Fgz));
    int whence;
    switch (origin) {
        case base::SeekOrigin::Begin: whence = SEEK_SET; break;
        case base::SeekOrigin::Current: whence = SEEK_CUR; break;
        default: return -1;
    }
    // gzseek only notes a forward skip and carries it out at the next read or write, so damage in
    // the skipped part shows up there. A writer can move forwards only, and the gap is filled with
    // zeros.
    const z_off_t r = gzseek(gz(Fgz), static_cast<z_off_t>(offset), whence);
    if (r < 0) note_error();
    return r;
}

void TGzipStream::set_size(int64_t) { throw base::EStreamError("GZIP file stream can't change its size"); }

bool TGzipStream::close() {
    bool ok = true;
    if (Fgz) {
        // zlib goes before the base stream: gzclose flushes pending output, writes the trailer and
        // closes the duplicate descriptor.
        const int r = gzclose(gz(Fgz));
        // The handle is freed even when the flush failed, so the pointer is dropped either way and
        // a second close() skips zlib.
        Fgz = nullptr;
        Fgz_error = r;
        if (r != Z_OK) {
            Fgz_text = "gzclose failed";
            ok = false;
        }
    }
    const bool base_ok = fs::TYuqFileStream::close();
    return ok && base_ok;
}

}  // namespace orvid::update
