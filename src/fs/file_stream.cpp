/*
 * Gives stream access to files in three layers: a plain stream over a descriptor, a cached stream
 * that adds one memory window on top of it, and a bounded view of another stream. Opening goes
 * through open_file_handle; the status is kept in Flast_error, and report_failure turns it into an
 * EStreamError unless Fignore_error is set. The cached stream keeps its own Fposition apart from
 * the descriptor's offset, so it seeks before its transfers and writes a dirty window back before
 * moving it. Callers check opened() after construction, and close or flush a cached stream
 * explicitly if they want to hear of a failed write.
 */
#include "fs/file_stream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/countdown.h"
#include "base/format.h"
#include "fs/file_times.h"
#include "platform/file_ops.h"
#include "platform/fs_node.h"
#include "platform/sys_error.h"

namespace orvid::fs {

namespace {

// The failures a retry can outlast; a refused access is final here.
bool transient(int err) { return err == EAGAIN || err == EINTR || err == EBUSY || err == ETXTBSY; }

// 32 MiB, used by SetCapacity when it is given zero or a negative value.
constexpr int64_t kDefaultCache = 33554432;

}  // namespace

// ---- TYuqFileStream ----------------------------------------------------------

TYuqFileStream::TYuqFileStream(const std::string& FileName, EFileAccess Access, EFileShareMode ShareMode,
                               EFileOpenMode OpenMode, EFileFlagSet Flags, uint32_t IoTimeout)
    : FAccess(Access), FShareMode(ShareMode), FOpenMode(OpenMode), FFlags(Flags), FioTimeout(IoTimeout) {
    // A failed open does not throw: the object exists with fd_ at -1 and the reason in
    // Flast_error. During construction this call reaches this class's own open, even when a
    // derived stream is being built.
    open(FileName);
}

TYuqFileStream::~TYuqFileStream() {
    try {
        // An exception leaving a destructor would end the program, so failures are silenced here,
        // and the catch below takes whatever else might be thrown.
        Fignore_error = true;
        TYuqFileStream::close();
    } catch (...) {
    }
}

std::unique_ptr<TYuqFileStream> TYuqFileStream::CreateToRead(const std::string& FileName) {
    return std::make_unique<TYuqFileStream>(FileName, read_access, share_allow_all, fom_open_existing,
                                            EFileFlagSet{}, 2000);
}

std::unique_ptr<TYuqFileStream> TYuqFileStream::CreateToWrite(const std::string& FileName, bool Allow_sharing,
                                                              bool no_retry) {
    // An existing file is emptied and missing folders are made. A no_retry of true gives a
    // time-out of 0, which applies to the later transfers as well as to the open.
    return std::make_unique<TYuqFileStream>(FileName, all_access,
                                            Allow_sharing ? share_allow_readwrite : share_deny, fom_create_always,
                                            EFileFlagSet{flag_force_directories}, no_retry ? 0 : 2000);
}

std::unique_ptr<TYuqFileStream> TYuqFileStream::CreateTemporary(const std::string& FileName, bool DeleteOnClose) {
    EFileFlagSet flags{attr_temporary, flag_force_directories};
    if (DeleteOnClose) flags.add(flag_delete_on_close);
    return std::make_unique<TYuqFileStream>(FileName, all_access, share_deny, fom_create_always, flags, 2000);
}

bool TYuqFileStream::open(const std::string& path) {
    // The object can be opened again under another name; the earlier descriptor is released first
    // or it would leak.
    if (fd_ >= 0) {
        platform::fd_close(fd_);
        fd_ = -1;
    }
    FFqPath.clear();
    fd_ = open_file_handle(path, FFqPath, FAccess, FShareMode, FOpenMode, FFlags, FioTimeout);
    // Copied into the object because the thread's status is overwritten by the next file operation
    // and cannot be seen from another thread.
    Flast_error = fd_ < 0 ? get_last_file_error() : 0;
    return fd_ >= 0;
}

// Asks the descriptor, not the name, so the answer concerns the file that was really opened. On a
// refusal the stream is closed.
bool TYuqFileStream::keep_if_regular_file() {
    if (fd_ < 0) return false;
    platform::NodeStat st;
    if (platform::stat_fd(fd_, st) == 0 && S_ISREG(st.mode)) return true;
    const bool ignoring = Fignore_error;
    Fignore_error = true;
    TYuqFileStream::close();
    Fignore_error = ignoring;
    // Set after the close, which may store a status of its own, so that the refusal is what the
    // caller finds.
    Flast_error = platform::ERROR_ACCESS_DENIED;
    return false;
}

bool TYuqFileStream::close() {
    if (fd_ < 0) return true;
    const int err = platform::fd_close(fd_);
    // Cleared before anything can throw. On Linux the descriptor is gone even when close reports
    // an error, and closing the number again could hit a file opened since by another thread.
    fd_ = -1;
    // The file is removed by its full name once the descriptor is closed, also when the close
    // failed.
    if (FFlags.has(flag_delete_on_close) && !FFqPath.empty()) platform::remove_file(FFqPath);
    if (err == 0) return true;
    Flast_error = platform::status_from_errno(err);
    report_failure("close failure");
    return false;
}

void TYuqFileStream::report_failure(const std::string& app_info) {
    // May return normally, when errors are ignored or there is no status, so callers still return
    // a failure value after it. The code is shown as eight hex digits: status 5 reads 0x00000005h.
    if (Flast_error == 0 || Fignore_error) return;
    std::string msg = base::format("File \"%s\" encountered an error 0x%.8Xh - \"%s\"",
                                   {Path(), Flast_error, platform::status_text(Flast_error)});
    if (!app_info.empty()) msg += "\r\nApp. info: " + app_info;
    throw base::EStreamError(msg);
}

// One successful transfer of up to count bytes: 0 means the end of the file and -1 a failure with
// its status in Flast_error. The retry time starts afresh with each call, and nothing is thrown
// here.
int64_t TYuqFileStream::raw_read(void* buffer, int64_t count) {
    base::THRTimeout timeout;
    timeout.start(FioTimeout);
    for (;;) {
        int64_t done = 0;
        const int err = platform::fd_read(fd_, buffer, count, done);
        if (err == 0) return done;
        Flast_error = platform::status_from_errno(err);
        if (!transient(err) || timeout.expired()) return -1;
        timeout.sleep_step();
    }
}

int64_t TYuqFileStream::raw_write(const void* buffer, int64_t count) {
    base::THRTimeout timeout;
    // One time-out covers the whole request, however many partial writes it takes.
    timeout.start(FioTimeout);
    int64_t total = 0;
    const auto* p = static_cast<const uint8_t*>(buffer);
    while (total < count) {
        int64_t done = 0;
        const int err = platform::fd_write(fd_, p + total, count - total, done);
        if (err == 0) {
            // A write that takes nothing without an error ends the loop, which would otherwise not
            // finish. write then sees the short count.
            if (done == 0) break;
            total += done;
            continue;
        }
        Flast_error = platform::status_from_errno(err);
        // Bytes already written are reported rather than -1, so the caller knows how far the
        // file's contents got.
        if (!transient(err) || timeout.expired()) return total > 0 ? total : -1;
        timeout.sleep_step();
    }
    return total;
}

int64_t TYuqFileStream::read(void* buffer, int64_t count) {
    if (count <= 0) return 0;
    if (fd_ < 0) {
        Flast_error = platform::ERROR_INVALID_HANDLE;
        report_failure("Read failure");
        return -1;
    }
    // Fill the request as far as the file goes: a short read only at its end.
    int64_t total = 0;
    auto* p = static_cast<uint8_t*>(buffer);
    while (total < count) {
        const int64_t n = raw_read(p + total, count - total);
        if (n < 0) {
            report_failure("Read failure");
            // Reached just when report_failure did not throw; the bytes that did arrive are then
            // returned, and -1 if there were none.
            return total > 0 ? total : -1;
        }
        if (n == 0) break;
        total += n;
    }
    return total;
}

int64_t TYuqFileStream::write(const void* buffer, int64_t count) {
    if (count <= 0) return 0;
    if (fd_ < 0) {
        Flast_error = platform::ERROR_INVALID_HANDLE;
        report_failure("write failure");
        return -1;
    }
    const int64_t n = raw_write(buffer, count);
    if (n < count) {
        // A short write without any status would pass report_failure unnoticed, since it ignores a
        // status of 0, so a full disk is given as the reason.
        if (n >= 0 && Flast_error == 0) Flast_error = platform::ERROR_DISK_FULL;
        report_failure("write failure");
    }
    return n;
}

int64_t TYuqFileStream::seek(int64_t offset, base::SeekOrigin origin) {
    if (fd_ < 0) return -1;
    const int whence = origin == base::SeekOrigin::Begin     ? SEEK_SET
                       : origin == base::SeekOrigin::Current ? SEEK_CUR
                                                             : SEEK_END;
    int64_t pos = -1;
    // A failed seek gives -1 and does not throw, which is why the cached stream compares the
    // result with the position it asked for.
    if (platform::fd_seek(fd_, offset, whence, pos) != 0) return -1;
    return pos;
}

int64_t TYuqFileStream::size() {
    if (fd_ < 0) return -1;
    int64_t s = -1;
    if (platform::fd_size(fd_, s) == 0) return s;
    return -1;
}

void TYuqFileStream::set_size(int64_t new_size) {
    // A closed stream gets EBADF here, so that it takes the same reporting path as a failed
    // truncation.
    const int err = fd_ < 0 ? EBADF : platform::fd_truncate(fd_, new_size);
    if (err == 0) return;
    Flast_error = platform::status_from_errno(err);
    report_failure("Set file size failure");
}

// Grows the file and does not shrink it: a file already at least that long is a success and stays
// unchanged. Failures are told by the result and Flast_error, without an exception.
bool TYuqFileStream::Preallocate(int64_t allocbytes) {
    Flast_error = 0;
    const int64_t current = size();
    if (current >= allocbytes) return true;
    const int err = fd_ < 0 ? EBADF : platform::fd_allocate(fd_, allocbytes);
    if (err == 0) return size() == allocbytes;
    // File systems without fallocate: an ordinary size change.
    if (platform::fd_truncate(fd_, allocbytes) == 0) return size() == allocbytes;
    // err still belongs to the allocation attempt, so a full disk found there is reported rather
    // than the outcome of the fallback.
    Flast_error = platform::status_from_errno(err);
    return false;
}

std::unique_ptr<base::Stream> TYuqFileStream::Clone() {
    if (FFqPath.empty()) return nullptr;
    EFileOpenMode mode = FOpenMode;
    // Reopening with fom_create_always or fom_truncate_existing would empty the file under the
    // original stream, and fom_create_new would fail because the file now exists.
    if (mode != fom_open_always) mode = fom_open_existing;
    EFileFlagSet flags = FFlags;
    // Otherwise closing the clone would remove the file while the original still uses it.
    flags.remove(flag_delete_on_close);
    // The clone opens the file anew, so it has a descriptor and a position of its own, starting at
    // 0 wherever this stream stands.
    auto clone = std::make_unique<TYuqFileStream>(FFqPath, FAccess, FShareMode, mode, flags, FioTimeout);
    if (!clone->opened()) return nullptr;
    return clone;
}

int32_t TYuqFileStream::chmod(uint32_t mode) {
    if (fd_ < 0) return platform::ERROR_INVALID_HANDLE;
    return platform::status_from_errno(platform::fd_chmod(fd_, mode));
}

bool TYuqFileStream::fileinfo(std::shared_ptr<IFileInformations>& Fi) {
    if (fd_ < 0) return false;
    Fi = new_file_informations(Path(), true);
    return true;
}

std::string TYuqFileStream::Path() {
    // Falls back to asking the system for the name behind the descriptor, and remembers the answer
    // for later calls.
    if (FFqPath.empty() && fd_ >= 0) FFqPath = get_handle_path(fd_);
    return FFqPath;
}

std::string TYuqFileStream::BaseDir() { return extract_file_dir(Path(), true); }

// ---- TYUQCachedFileStream --------------------------------------------------

TYUQCachedFileStream::TYUQCachedFileStream(const std::string& FileName, EFileAccess Access, EFileShareMode ShareMode,
                                           EFileOpenMode OpenMode, EFileFlagSet Flags, int32_t CacheSize)
    : TYuqFileStream(FileName, Access, ShareMode, OpenMode, Flags, 2000) {
    // A stream that failed to open gets no buffer. read and write test fd_ before touching the
    // buffer, so the missing one is not reached.
    if (!opened()) return;
    // The base class's size is needed here: it asks the descriptor, while this class's own size()
    // is computed from Fsize, which is just being set.
    Fsize = TYuqFileStream::size();
    if (Fsize < 0) Fsize = 0;
    SetCapacity(CacheSize);
}

TYUQCachedFileStream::~TYUQCachedFileStream() {
    try {
        // The write-back has to happen here, because the base destructor knows nothing of the
        // window. Once this has closed the descriptor, the base's own close finds fd_ at -1 and
        // does nothing.
        Fignore_error = true;
        TYUQCachedFileStream::close();
    } catch (...) {
    }
}

void TYUQCachedFileStream::SetCapacity(int32_t value) {
    const uint32_t cap = value <= 0 ? static_cast<uint32_t>(kDefaultCache) : static_cast<uint32_t>(value);
    // The same capacity with a buffer in place keeps the window and its contents.
    if (cap == FCapacity && Fcache) return;
    // Pending bytes go out before the buffer that holds them is replaced. The new window starts
    // empty at the current position.
    write_back();
    Fcache_size = 0;
    Fcache_position = Fposition;
    Fcache = std::make_unique<uint8_t[]>(cap);
    FCapacity = cap;
}

// Writes the window to its place in the file; the window is the Fcache_size bytes starting at file
// offset Fcache_position. One flag covers all of it, so bytes that were just read are written
// again along with the changed ones. It does not throw: callers report the failure.
bool TYUQCachedFileStream::write_back() {
    if (!FDirty || Fcache_size == 0) {
        FDirty = false;
        return true;
    }
    if (TYuqFileStream::seek(Fcache_position, base::SeekOrigin::Begin) != Fcache_position) {
        Flast_error = platform::status_from_errno(errno);
        return false;
    }
    const bool saved = Fignore_error;
    // Silences the base class's write, so that the failure reaches the caller as false and is
    // reported once, with the caller's text.
    Fignore_error = true;
    const int64_t n = TYuqFileStream::write(Fcache.get(), Fcache_size);
    Fignore_error = saved;
    // FDirty stays set on a short write, so a later flush writes the whole window again from its
    // start.
    if (n != static_cast<int64_t>(Fcache_size)) return false;
    // A window inside the file leaves the size alone; one past the end extends it. With Fsize
    // 1200, a window of 500 bytes at 1000 gives 1500.
    Fsize = std::max<int64_t>(Fsize, Fcache_position + Fcache_size);
    FDirty = false;
    return true;
}

bool TYUQCachedFileStream::flush() {
    if (write_back()) return true;
    report_failure("write back failure");
    return false;
}

bool TYUQCachedFileStream::close() {
    if (fd_ < 0) return true;
    bool ok = write_back();
    if (!ok) {
        // The descriptor is closed even though the data could not be saved, and the write error is
        // put back afterwards, because the close may replace it with a less telling one.
        const int32_t err = Flast_error;
        const bool saved = Fignore_error;
        Fignore_error = true;
        TYuqFileStream::close();
        Fignore_error = saved;
        Flast_error = err;
        report_failure("write back failure");
        return false;
    }
    return TYuqFileStream::close();
}

// Bytes still waiting in the window count as part of the file: with Fsize 100 and 30 bytes at
// offset 90 the answer is 120.
int64_t TYUQCachedFileStream::size() { return std::max<int64_t>(Fsize, Fcache_position + Fcache_size); }

void TYUQCachedFileStream::set_size(int64_t new_size) {
    // Pending bytes go out before the size is changed. Written back later, they could make the
    // file grow again past the new end.
    if (!write_back()) report_failure("write back failure");
    TYuqFileStream::set_size(new_size);
    Fsize = new_size;
    // The window may hold bytes past the new end: drop it.
    if (Fcache_position + Fcache_size > new_size) {
        Fcache_size = 0;
        Fcache_position = Fposition;
    }
}

// Alternates between copying from the window and moving it. With a window over offsets 0 to 99,
// position 90 and a request of 50, it copies 10 bytes, reloads the window at 100 and copies the
// other 40, provided the file goes that far.
int64_t TYUQCachedFileStream::read(void* buffer, int64_t count) {
    if (count <= 0 || fd_ < 0) return fd_ < 0 ? -1 : 0;
    auto* out = static_cast<uint8_t*>(buffer);
    int64_t delivered = 0;
    while (delivered < count) {
        const int64_t win_end = Fcache_position + Fcache_size;
        if (Fposition >= Fcache_position && Fposition < win_end) {
            const int64_t n = std::min<int64_t>(count - delivered, win_end - Fposition);
            std::memcpy(out + delivered, Fcache.get() + (Fposition - Fcache_position), static_cast<size_t>(n));
            delivered += n;
            Fposition += n;
            continue;
        }
        const int64_t want = count - delivered;
        // The window is about to be reused, and the file must hold the pending bytes before it is
        // read directly.
        if (!write_back()) {
            report_failure("write back failure");
            return delivered;
        }
        // A request at least as large as the buffer goes straight to the caller's memory, sparing
        // a copy. The window keeps its old place and contents, which match the file after the
        // write-back.
        if (want >= static_cast<int64_t>(FCapacity)) {
            if (TYuqFileStream::seek(Fposition, base::SeekOrigin::Begin) != Fposition) return delivered;
            const int64_t n = TYuqFileStream::read(out + delivered, want);
            if (n < 0) return delivered > 0 ? delivered : -1;
            delivered += n;
            Fposition += n;
            return delivered;
        }
        Fcache_position = Fposition;
        // Marked empty before the read, so a failure in between cannot leave old bytes passing for
        // those at the new position.
        Fcache_size = 0;
        if (TYuqFileStream::seek(Fposition, base::SeekOrigin::Begin) != Fposition) return delivered;
        // Asks for a full buffer however little is wanted, so that small reads that follow are
        // served from memory.
        const int64_t n = TYuqFileStream::read(Fcache.get(), FCapacity);
        if (n <= 0) return delivered;
        Fcache_size = static_cast<uint32_t>(n);
    }
    return delivered;
}

int64_t TYUQCachedFileStream::write(const void* buffer, int64_t count) {
    if (count <= 0 || fd_ < 0) return fd_ < 0 ? -1 : 0;
    const auto* in = static_cast<const uint8_t*>(buffer);
    int64_t accepted = 0;
    while (accepted < count) {
        const int64_t win_end = Fcache_position + Fcache_size;
        // Bytes may go into the window when the position lies inside it or exactly at its end,
        // with room left. Starting beyond the end would leave a gap of bytes that were never set,
        // and write_back would put them into the file.
        const bool continues = Fposition >= Fcache_position && Fposition <= win_end &&
                               Fposition < Fcache_position + static_cast<int64_t>(FCapacity);
        if (continues) {
            const int64_t offset = Fposition - Fcache_position;
            const int64_t n = std::min<int64_t>(count - accepted, static_cast<int64_t>(FCapacity) - offset);
            std::memcpy(Fcache.get() + offset, in + accepted, static_cast<size_t>(n));
            accepted += n;
            Fposition += n;
            // Overwriting in the middle must not shorten the window: 20 bytes at offset 10 of a
            // 100-byte window leave it at 100.
            Fcache_size = static_cast<uint32_t>(std::max<int64_t>(Fcache_size, offset + n));
            FDirty = true;
            continue;
        }
        if (!write_back()) {
            report_failure("write back failure");
            return accepted;
        }
        // The new window is not loaded from the file. It counts just the bytes written into it
        // from here on, so write_back touches nothing else.
        Fcache_position = Fposition;
        Fcache_size = 0;
        const int64_t want = count - accepted;
        // A smaller rest goes round the loop again and is taken by the window just moved; a larger
        // one skips the buffer.
        if (want >= static_cast<int64_t>(FCapacity)) {
            if (TYuqFileStream::seek(Fposition, base::SeekOrigin::Begin) != Fposition) return accepted;
            const int64_t n = TYuqFileStream::write(in + accepted, want);
            if (n > 0) {
                accepted += n;
                Fposition += n;
                Fsize = std::max(Fsize, Fposition);
                // The empty window follows the position, so a small write coming next continues in
                // it without another move.
                Fcache_position = Fposition;
            }
            return accepted;
        }
    }
    return accepted;
}

int64_t TYUQCachedFileStream::seek(int64_t offset, base::SeekOrigin origin) {
    int64_t target;
    switch (origin) {
        case base::SeekOrigin::Begin: target = offset; break;
        case base::SeekOrigin::Current: target = Fposition + offset; break;
        case base::SeekOrigin::End: target = size() + offset; break;
        default: return -1;
    }
    // Moves the logical position without touching the descriptor, and keeps it within the file:
    // with a size of 100, asking for 150 gives 100 and asking for -20 gives 0. Seeking past the
    // end to extend the file is therefore not possible here.
    Fposition = std::clamp<int64_t>(target, 0, size());
    return Fposition;
}

// ---- TsubStream ---------------------------------------------------------------

TsubStream::TsubStream(base::Stream* aSrc, int64_t astart_pos, int64_t asize, bool aOwned)
    : Fsrc(aSrc), Fowned(aOwned) {
    const int64_t src_size = std::max<int64_t>(Fsrc->size(), 0);
    // The view is cut to what the source has: start 800 and size 500 on a 1000-byte source give a
    // view of 200 bytes. A negative asize means up to the source's end.
    Fstart_pos = std::clamp<int64_t>(astart_pos, 0, src_size);
    Fsize = src_size - Fstart_pos;
    if (asize >= 0) Fsize = std::min(Fsize, asize);
    // read and write use the source's current position without seeking, so it must be set here and
    // must not be moved by others between calls.
    Fsrc->seek(Fstart_pos, base::SeekOrigin::Begin);
}

TsubStream::~TsubStream() {
    if (Fowned) delete Fsrc;
}

int64_t TsubStream::read(void* buffer, int64_t count) {
    // Requests are cut at the end of the view, even when the source goes on, and a read there
    // gives 0 as at the end of a file.
    count = std::min(count, Fsize - Fcur_pos);
    if (count <= 0) return 0;
    const int64_t n = Fsrc->read(buffer, count);
    if (n > 0) Fcur_pos += n;
    return n;
}

int64_t TsubStream::write(const void* buffer, int64_t count) {
    // A write cannot make the view longer: what does not fit is left out, and the caller sees that
    // from the returned count.
    count = std::min(count, Fsize - Fcur_pos);
    if (count <= 0) return 0;
    const int64_t n = Fsrc->write(buffer, count);
    if (n > 0) Fcur_pos += n;
    return n;
}

int64_t TsubStream::seek(int64_t offset, base::SeekOrigin origin) {
    int64_t target;
    switch (origin) {
        case base::SeekOrigin::Begin: target = offset; break;
        // Taken from the source's position and turned into a view position: with the view starting
        // at 800 and the source at 850, an offset of 10 gives 60.
        case base::SeekOrigin::Current: target = Fsrc->position() + offset - Fstart_pos; break;
        case base::SeekOrigin::End: target = Fsize + offset; break;
        default: return Fsize;
    }
    target = std::clamp<int64_t>(target, 0, Fsize);
    const int64_t pos = Fsrc->seek(Fstart_pos + target, base::SeekOrigin::Begin);
    if (pos < 0) return -1;
    // Computed from where the source really went, since a source such as the cached stream may
    // clamp the target.
    Fcur_pos = pos - Fstart_pos;
    return Fcur_pos;
}

// Moves the bound of the view and does not truncate or extend the source. For a view starting at
// 800 in a 1000-byte source, a new size of 500 becomes 200.
void TsubStream::set_size(int64_t new_size) {
    const int64_t rest = std::max<int64_t>(Fsrc->size() - Fstart_pos, 0);
    Fsize = std::clamp<int64_t>(new_size, 0, rest);
    Fcur_pos = std::min(Fcur_pos, Fsize);
}

}  // namespace orvid::fs
