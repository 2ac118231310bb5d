/*
 * Opens files and moves whole files in and out of memory on top of the platform layer's descriptor
 * calls. Streams get their descriptors from open_file_handle, which retries passing failures.
 * Whole-file reads go through TRegularFileReader, which opens without blocking, checks the
 * descriptor and then reads the size seen at that moment. Whole-file writes are staged under a
 * temporary name, renamed into place and followed by a sync of the folder. Failure reasons travel
 * in one status per thread, t_last_error, which a caller reads right after the failing call; some
 * functions return an errno value instead or as well.
 */
#include "fs/file_ops.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "base/countdown.h"
#include "base/platform_marshall.h"
#include "base/utf16.h"
#include "fs/file_names.h"
#include "fs/file_stream.h"
#include "fs/known_folders.h"
#include "fs/node_info.h"
#include "fs/writability.h"
#include "platform/file_ops.h"
#include "platform/own_temp.h"
#include "platform/fs_node.h"
#include "platform/sys_error.h"

namespace orvid::fs {

namespace {

// Successful opens, regular-file reads and replacements reset this to 0, while delete_file and
// force_directories store a status just when an attempt fails. After a success of those two it may
// still hold an older status, so test the function's result first.
thread_local int32_t t_last_error = 0;

// Errors not listed here end the retry loops of open_file_handle and delete_file at once, whatever
// time is left.
bool transient(int err) { return err == EAGAIN || err == EINTR || err == EBUSY || err == ETXTBSY; }

// The attribute accesses and no_access fall to the default and open O_RDONLY: Linux has no
// attribute-only open, and fchmod works on a read-only descriptor.
int access_flags(EFileAccess a) {
    switch (a) {
        case write_access: return O_WRONLY;
        case rw_access:
        case all_access: return O_RDWR;
        default: return O_RDONLY;
    }
}

bool writes(EFileAccess a) {
    return a == write_access || a == rw_attr_access || a == rw_access || a == all_access;
}

bool creates(EFileOpenMode m) { return m == fom_create_always || m == fom_create_new || m == fom_open_always; }

int mode_flags(EFileOpenMode m) {
    switch (m) {
        case fom_create_always: return O_CREAT | O_TRUNC;
        case fom_create_new: return O_CREAT | O_EXCL;
        case fom_open_always: return O_CREAT;
        case fom_truncate_existing: return O_TRUNC;
        default: return 0;
    }
}

// ENOENT on a path whose folder is missing is "path not found".
int32_t open_status(int err, const std::string& path) {
    if (err == EEXIST) return platform::ERROR_FILE_EXISTS;
    if (err == ENOENT) {
        // The folder is examined after the open has failed, so the usual successful open pays
        // nothing for it. For /data/a/b.txt with /data/a missing the answer is "path not found";
        // with /data/a present, or with a name that has no folder part, it stays "file not found".
        const std::string folder = extract_file_dir(path);
        if (!folder.empty() && !directory_exists(folder, true)) return platform::ERROR_PATH_NOT_FOUND;
    }
    return platform::status_from_errno(err);
}

// enc goes in as the wanted encoding and comes out as the one used, so te_default is gone on
// return. When the caller names an encoding, just the mark of that same encoding is skipped; a
// different mark is decoded as ordinary text.
std::string decode_text(const base::TBytes& bytes, ETextEncoding& enc) {
    size_t skip = 0;
    const size_t n = bytes.size();
    // At most one of the three tests can hold because their first bytes differ (EF, FF, FE), and
    // the length checks keep short or empty files from being read past their end.
    const bool bom8 = n >= 3 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF;
    const bool bomle = n >= 2 && bytes[0] == 0xFF && bytes[1] == 0xFE;
    const bool bombe = n >= 2 && bytes[0] == 0xFE && bytes[1] == 0xFF;
    if (enc == te_default) {
        if (bom8) enc = te_utf8, skip = 3;
        else if (bomle) enc = te_utf16le, skip = 2;
        else if (bombe) enc = te_utf16be, skip = 2;
        else enc = te_utf8;
    } else if ((enc == te_utf8 && bom8)) {
        skip = 3;
    } else if ((enc == te_utf16le && bomle) || (enc == te_utf16be && bombe)) {
        skip = 2;
    }
    switch (enc) {
        case te_utf16le:
        case te_utf16be: {
            std::u16string u;
            u.reserve((n - skip) / 2);
            // The condition i + 1 < n takes whole pairs. For FF FE 41 00 42 with skip 2, the pair
            // 41 00 gives U+0041 and the lone 42 is left for the check after the loop.
            for (size_t i = skip; i + 1 < n; i += 2) {
                const uint16_t lo = bytes[i], hi = bytes[i + 1];
                // lo and hi mean first and second byte of the pair, whichever order the encoding
                // has: 41 00 read little-endian and 00 41 read big-endian both give 0x0041.
                u.push_back(static_cast<char16_t>(enc == te_utf16le ? (lo | hi << 8) : (lo << 8 | hi)));
            }
            // A dangling last byte becomes one replacement character, so a truncated file shows
            // its damage instead of losing the byte silently.
            if ((n - skip) % 2) u.push_back(u'\uFFFD');
            return base::utf16_to_utf8(u);
        }
        case te_latin1: {
            std::string out;
            // A Latin-1 byte value is its code point, so no table is needed: E9 becomes U+00E9,
            // which takes the two UTF-8 bytes C3 A9.
            for (size_t i = skip; i < n; ++i) base::append_utf8(out, bytes[i]);
            return out;
        }
        default:
            return base::utf8_sanitize(
                std::string_view(reinterpret_cast<const char*>(bytes.data()) + skip, n - skip));
    }
}

// te_default is written as UTF-8, and with_bom has no effect for te_latin1, which has no
// byte-order mark.
base::TBytes encode_text(const std::string& text, ETextEncoding enc, bool with_bom) {
    base::TBytes out;
    switch (enc) {
        case te_utf16le:
        case te_utf16be: {
            if (with_bom) {
                if (enc == te_utf16le) out = {0xFF, 0xFE};
                else out = {0xFE, 0xFF};
            }
            // The loop runs over UTF-16 units, not characters, so a character outside the basic
            // plane is written as its two surrogates, each in the chosen byte order.
            for (char16_t c : base::utf8_to_utf16(text)) {
                const uint8_t lo = c & 0xFF, hi = c >> 8;
                if (enc == te_utf16le) out.push_back(lo), out.push_back(hi);
                else out.push_back(hi), out.push_back(lo);
            }
            return out;
        }
        case te_latin1:
            // Units above 255 have no Latin-1 form and turn into '?'. A character held as a
            // surrogate pair therefore gives two question marks.
            for (char16_t c : base::utf8_to_utf16(text)) out.push_back(c < 256 ? static_cast<uint8_t>(c) : '?');
            return out;
        default:
            if (with_bom) out = {0xEF, 0xBB, 0xBF};
            out.insert(out.end(), text.begin(), text.end());
            return out;
    }
}

}  // namespace

int32_t get_last_file_error() { return t_last_error; }
void set_last_file_error(int32_t status) { t_last_error = status; }

int open_file_handle(const std::string& path, std::string& full_path, EFileAccess access, EFileShareMode share,
                     EFileOpenMode open_mode, EFileFlagSet flags, uint32_t io_timeout) {
    if (access > all_access || share > share_allow_all || open_mode > fom_truncate_existing)
        throw EArgumentOutOfRangeException(
            "Access privileges, Sharing mode or open mode arguments are out of range.");
    (void)base::TPlatformMarshall::PathCreate(path);
    // Filled in before the first attempt, so the caller has the full name even when the open
    // fails. TYuqFileStream keeps it for Clone and for deleting on close.
    full_path = expand_universal_path(path);
    // All three conditions are needed: a read, or a mode that expects the file to exist, must not
    // leave new folders behind when it fails.
    if (flags.has(flag_force_directories) && writes(access) && creates(open_mode)) {
        if (!force_file_directory(full_path)) {
            // force_directories can answer false without storing a status, for example for a lone
            // relative name. This keeps the failure from being reported with status 0.
            if (t_last_error == 0) t_last_error = platform::ERROR_PATH_NOT_FOUND;
            return -1;
        }
    }
    int oflags = access_flags(access) | mode_flags(open_mode);
    // POSIX leaves O_TRUNC together with O_RDONLY undefined, so a truncating open with a reading
    // access is raised to O_WRONLY. The descriptor then cannot be read from.
    if (open_mode == fom_truncate_existing && (oflags & O_ACCMODE) == O_RDONLY) oflags = (oflags & ~O_ACCMODE) | O_WRONLY;
    // With O_DSYNC each write returns after its data has reached the storage, which is what
    // write-through asks for.
    if (flags.has(flag_write_through)) oflags |= O_DSYNC;
    if (flags.has(flag_open_reparse_point)) oflags |= O_NOFOLLOW | O_NONBLOCK;
    // The creation mode governs later opens, not this one: a file created here with 0444 is still
    // writable through the returned descriptor. It has no effect on a file that already exists.
    const uint32_t create_mode = flags.has(attr_readonly) ? 0444 : 0666;
    base::THRTimeout timeout;
    timeout.start(io_timeout);
    // The attempt comes before the time check, so there is at least one try even with a time-out
    // of 0. Each failure stores its status, so the last one is in place when the loop gives up.
    for (;;) {
        int fd = -1;
        const int err = platform::fd_open(path, oflags, create_mode, fd);
        if (err == 0) {
            t_last_error = 0;
            return fd;
        }
        t_last_error = open_status(err, path);
        if (!transient(err) || timeout.expired()) return -1;
        timeout.sleep_step();
    }
}

namespace {

bool share_choice(uint8_t share, EFileShareMode& mode) {
    switch (share) {
        case 0: mode = share_deny; return true;
        case 1: mode = share_allow_read; return true;
        case 2: mode = share_allow_all; return true;
        default: return false;
    }
}

bool open_stream(const std::string& path, std::unique_ptr<base::Stream>& stream, uint8_t share, bool cached,
                 EFileAccess access, EFileOpenMode mode, EFileFlagSet flags) {
    EFileShareMode sm;
    if (!share_choice(share, sm)) return false;
    // Both kinds retry for 2000 ms: the plain stream gets the value here, the cached one sets it
    // in its own constructor.
    std::unique_ptr<TYuqFileStream> s;
    if (cached) s = std::make_unique<TYUQCachedFileStream>(path, access, sm, mode, flags, 32678);
    else s = std::make_unique<TYuqFileStream>(path, access, sm, mode, flags, 2000);
    if (!s->opened()) {
        // Drops whatever stream the caller passed in, so that after a failed open it cannot go on
        // using an earlier file by mistake.
        stream.reset();
        return false;
    }
    stream = std::move(s);
    return true;
}

// Writes bytes under a temporary name beside path (platform/own_temp.h),
// syncs, renames over it.
int replace_file(const std::string& path, const base::TBytes& bytes) {
    // The temporary file and the rename must use the same expanded name: a rename replaces its
    // target in one step just within one file system, and staging beside the target ensures that.
    const std::string full = expand_universal_path(path);
    platform::TOwnTempFile tmp;
    int err = stage_replacement(
        full, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), tmp, false);
    if (err == 0) err = tmp.commit(full);
    if (err) {
        t_last_error = platform::status_from_errno(err);
        return err;
    }
    // The rename is an entry in the folder, so the folder has to be synced too before the new name
    // is sure to outlast a power failure.
    platform::sync_parent_dir(full);
    t_last_error = 0;
    return 0;
}

}  // namespace

// Answers in errno values, while force_file_directory leaves a status; hence the conversion back
// on the first failure.
int stage_replacement(const std::string& full, std::string_view bytes, platform::TOwnTempFile& tmp,
                      bool close_after) {
    if (!force_file_directory(full)) {
        const int e = platform::errno_from_status(t_last_error);
        // A status of 0, or one without an errno, must not come out as 0, which callers take for
        // success.
        return e != 0 ? e : EIO;
    }
    platform::NodeStat old{};
    // The old file's mode is read before the staging, and a missing old file is no error: the new
    // one then keeps the mode it was created with.
    const bool had_old = platform::stat_node(full, true, old) == 0;
    int err = tmp.create(full, 0666);
    // The mask drops the file type bits and keeps the permission, set-id and sticky bits: 0100644
    // becomes 0644. The mode is set before the contents are written, so the data does not spend
    // time under wider rights than the file it replaces had.
    if (err == 0 && had_old) platform::fd_chmod(tmp.fd(), old.mode & 07777);
    if (err == 0)
        err = close_after ? tmp.write_and_close(bytes.data(), bytes.size()) : tmp.write_all(bytes.data(), bytes.size());
    return err;
}

bool open_file_read(const std::string& path, std::unique_ptr<base::Stream>& stream, uint8_t share, bool cached) {
    return open_stream(path, stream, share, cached, read_access, fom_open_existing, {});
}

bool open_file_write(const std::string& path, std::unique_ptr<base::Stream>& stream, uint8_t share, bool cached) {
    return open_stream(path, stream, share, cached, rw_access, fom_open_always, {flag_force_directories});
}

bool open_regular_file_write(const std::string& path, std::unique_ptr<base::Stream>& stream, std::string& why) {
    stream.reset();
    why.clear();
    // On Linux a FIFO opened for reading and writing succeeds without another end, so a successful
    // open does not yet prove a regular file. That is why the descriptor is examined again below.
    auto s = std::make_unique<TYuqFileStream>(path, rw_access, share_deny, fom_open_always,
                                              EFileFlagSet{flag_force_directories, flag_open_reparse_point}, 2000);
    if (!s->opened()) {
        // What is at the name says more than the open's error (a folder is
        // refused as "Permission denied").
        platform::NodeStat st;
        // The false asks about the name itself and not a link's target; otherwise the "is a link"
        // case could not be told apart. This look only words the refusal, it does not decide it.
        const bool there = platform::stat_node(path, false, st) == 0;
        if (there && S_ISLNK(st.mode))
            why = "is a link";
        else if (there && !S_ISREG(st.mode))
            why = std::string("is not a regular file (") + node_kind_text(st.mode) + ")";
        else
            why = "cannot be opened: " + platform::status_text(s->last_error());
        return false;
    }
    // Judged on the open descriptor, because the name could by now point to something else. On
    // each refusal below, s is destroyed on return and closes the descriptor, and stream stays
    // empty.
    platform::NodeStat st;
    if (const int err = platform::stat_fd(s->Handle(), st)) {
        why = "cannot be opened: " + platform::errno_text(err);
        return false;
    }
    if (!S_ISREG(st.mode)) {
        why = std::string("is not a regular file (") + node_kind_text(st.mode) + ")";
        return false;
    }
    stream = std::move(s);
    return true;
}

bool load_text_file(const std::string& path, std::string& text, ETextEncoding* encoding) {
    std::string why;
    return load_text_file(path, text, encoding, kMaxProgramTextFile, why);
}

bool load_text_file(const std::string& path, std::string& text, ETextEncoding* encoding, int64_t max_size,
                    std::string& why) {
    text.clear();
    base::TBytes bytes;
    if (!load_regular_file(path, bytes, max_size, why)) return false;
    // A null encoding means the same as te_default. The caller's variable is written after a
    // successful load, so a failure leaves it as it was.
    ETextEncoding enc = encoding ? *encoding : te_default;
    text = decode_text(bytes, enc);
    if (encoding) *encoding = enc;
    return true;
}

std::vector<std::string> load_text_lines(const std::string& path, ETextEncoding encoding) {
    std::vector<std::string> lines;
    std::string text;
    ETextEncoding enc = encoding;
    // This helper reports nothing: a refused file and an exception both give an empty list, the
    // same as an empty file does.
    try {
        if (!load_text_file(path, text, &enc)) return lines;
    } catch (const base::Exception&) {
        return lines;
    }
    size_t start = 0;
    // The loop goes one past the last character so that a final line without a line break is kept.
    // For "a\r\nb", index 1 yields "a", index 2 finds an empty piece and just moves start to 3,
    // and index 4, the end, yields "b".
    for (size_t i = 0; i <= text.size(); ++i) {
        if (i == text.size() || text[i] == '\r' || text[i] == '\n') {
            if (i > start) lines.push_back(text.substr(start, i - start));
            start = i + 1;
        }
    }
    return lines;
}

bool load_file_bytes(const std::string& path, base::TBytes& bytes, int32_t max_size) {
    std::string why;
    return load_regular_file(path, bytes, max_size, why);
}

namespace {

// A regular file opened for reading without blocking (a FIFO or a device
// never holds the caller up) and judged on the opened descriptor, so that no
// other node can take its place in between: the descriptor (closed with the
// object) and its size, or false with why as load_regular_file says it.
struct TRegularFileReader {
    // The -1 tells the destructor that there is nothing to close after a failed open. Call open
    // once per object and before read, since a second open would overwrite the descriptor.
    int fd = -1;
    int64_t size = 0;
    ~TRegularFileReader() {
        if (fd >= 0) platform::fd_close(fd);
    }
    bool open(const std::string& path, std::string& why) {
        // O_NOCTTY keeps a terminal device from becoming the process's controlling terminal before
        // its type has been looked at and refused.
        if (const int err = platform::fd_open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY, 0, fd)) {
            t_last_error = open_status(err, path);
            why = "cannot be opened: " + platform::errno_text(err);
            return false;
        }
        platform::NodeStat st;
        if (const int err = platform::stat_fd(fd, st)) {
            t_last_error = platform::status_from_errno(err);
            why = "cannot be read: " + platform::errno_text(err);
            return false;
        }
        if (!S_ISREG(st.mode)) {
            t_last_error = platform::ERROR_ACCESS_DENIED;
            why = std::string("is not a regular file (") + node_kind_text(st.mode) + ")";
            return false;
        }
        // A snapshot: callers plan their read from this size, so bytes appended to the file
        // afterwards are not picked up.
        size = static_cast<int64_t>(st.size);
        return true;
    }
    // Up to count bytes from offset (fewer when the file shrank meanwhile).
    bool read(int64_t offset, int64_t count, base::TBytes& bytes, std::string& why) {
        int64_t at = 0;
        if (const int err = platform::fd_seek(fd, offset, SEEK_SET, at)) {
            t_last_error = platform::status_from_errno(err);
            why = "cannot be read: " + platform::errno_text(err);
            return false;
        }
        // The buffer is sized once up front and trimmed at the end to what arrived, because one
        // read may deliver fewer bytes than asked.
        bytes.resize(static_cast<size_t>(count));
        int64_t got = 0;
        while (got < count) {
            int64_t n = 0;
            if (const int err = platform::fd_read(fd, bytes.data() + got, count - got, n)) {
                // Bytes already read are dropped on an error, so a caller that ignores the result
                // cannot take a fragment for the file.
                bytes.clear();
                t_last_error = platform::status_from_errno(err);
                why = "cannot be read: " + platform::errno_text(err);
                return false;
            }
            if (n == 0) break;  // the file shrank while it was read
            got += n;
        }
        bytes.resize(static_cast<size_t>(got));
        t_last_error = 0;
        return true;
    }
};

}  // namespace

bool load_regular_file(const std::string& path, base::TBytes& bytes, int64_t max_size, std::string& why) {
    bytes.clear();
    why.clear();
    TRegularFileReader file;
    if (!file.open(path, why)) return false;
    // Checked before read allocates the buffer, so the limit also bounds the memory used. With
    // max_size 0 or less even an empty file is refused.
    if (max_size <= 0 || file.size > max_size) {
        t_last_error = platform::ERROR_ACCESS_DENIED;
        why = "is too large (" + std::to_string(file.size) + " bytes, at most " + std::to_string(max_size) + ")";
        return false;
    }
    return file.read(0, file.size, bytes, why);
}

bool load_regular_file_tail(const std::string& path, base::TBytes& bytes, int64_t max_bytes, std::string& why) {
    bytes.clear();
    why.clear();
    TRegularFileReader file;
    if (max_bytes <= 0 || !file.open(path, why)) return false;
    // A 1000-byte file with max_bytes 300 is read from offset 700; a 200-byte file is read whole
    // from 0. The cut is by bytes and may fall inside a line or a multi-byte character.
    const int64_t from = file.size > max_bytes ? file.size - max_bytes : 0;
    return file.read(from, file.size - from, bytes, why);
}

int append_to_file(const std::string& path, std::string_view bytes, bool* opened) {
    if (opened) *opened = false;
    int fd = -1;
    // The system call takes a C string and would stop at an embedded NUL, opening a different,
    // shorter name than the caller passed.
    if (path.find('\0') != std::string::npos) return EINVAL;
    // Without O_CREAT a missing file fails with ENOENT. O_APPEND makes the kernel move to the end
    // for each write, so several appenders do not overwrite each other.
    if (const int err = platform::fd_open(path, O_WRONLY | O_APPEND | O_NONBLOCK | O_NOCTTY, 0, fd)) return err;
    if (opened) *opened = true;
    int err = 0;
    size_t done = 0;
    while (err == 0 && done < bytes.size()) {
        int64_t n = 0;
        err = platform::fd_write(fd, bytes.data() + done, static_cast<int64_t>(bytes.size() - done), n);
        // A write that reports success but takes nothing would repeat forever, so it is turned
        // into an error.
        if (err == 0 && n <= 0) err = EIO;
        done += static_cast<size_t>(n > 0 ? n : 0);
    }
    const int closed = platform::fd_close(fd);
    // The first write error wins. The result of the close counts when the writes went well,
    // because some file systems report a failed write that late.
    return err ? err : closed;
}

bool load_regular_text(const std::string& path, std::string& text, int64_t max_size, std::string& why) {
    base::TBytes bytes;
    text.clear();
    if (!load_regular_file(path, bytes, max_size, why)) return false;
    text.assign(bytes.begin(), bytes.end());
    return true;
}

bool save_text_file(const std::string& path, const std::string& text, ETextEncoding encoding, bool with_bom) {
    if (path.empty()) return false;
    return replace_file(path, encode_text(text, encoding, with_bom)) == 0;
}

bool save_file_bytes(const std::string& path, const base::TBytes& bytes) {
    if (path.empty()) return false;
    return replace_file(path, bytes) == 0;
}

int save_file_bytes_errno(const std::string& path, const base::TBytes& bytes) {
    // The same errno value that the system gives for an empty path.
    if (path.empty()) return ENOENT;
    return replace_file(path, bytes);
}

std::string create_temp_file(const std::string& prefix, bool delete_it, const std::string& folder) {
    t_last_error = 0;
    const std::string dir = folder.empty() ? get_known_folder(KF_TEMP) : folder;
    if (dir.empty()) return {};
    for (int attempt = 0; attempt < 32; ++attempt) {
        const std::string name = combine_path(dir, prefix + random_alnum_text(12) + ".tmp");
        int fd = -1;
        // O_EXCL makes the check for an existing name and the creation one step, so two processes
        // drawing the same name cannot both get it; the loser tries another name, up to 32 times.
        // Mode 0600 keeps the file to its owner.
        const int err = platform::fd_open(name, O_WRONLY | O_CREAT | O_EXCL, 0600, fd);
        if (err == EEXIST) continue;
        if (err) {
            t_last_error = platform::status_from_errno(err);
            return {};
        }
        platform::fd_close(fd);
        // From here the name is no longer reserved, and another process could take it before the
        // caller creates the file.
        if (delete_it) platform::remove_file(name);
        return name;
    }
    t_last_error = platform::ERROR_FILE_EXISTS;
    return {};
}

namespace {
std::atomic<TDeleteHook> g_delete_hook{nullptr};
void before_delete(const std::string& path) {
    // The hook is loaded once into a local, so a set_delete_hook(nullptr) on another thread
    // between the test and the call cannot lead to a call through null.
    if (const TDeleteHook hook = g_delete_hook.load()) hook(path);
}
}  // namespace

void set_delete_hook(TDeleteHook hook) { g_delete_hook.store(hook); }

// The status is the return value; it is not stored in t_last_error, unlike the failures of the
// timed branch of delete_file.
int32_t delete_file_code(const std::string& path) {
    if (path.empty()) return -1;
    before_delete(path);
    const int err = platform::remove_file(path);
    if (err == ENOENT) return platform::ERROR_FILE_NOT_FOUND;
    return platform::status_from_errno(err);
}

bool delete_file(const std::string& path, uint32_t timeout_ms) {
    if (path.empty()) return true;
    if (timeout_ms == 0) return delete_file_code(path) == 0;
    // Called once ahead of the loop, so the hook sees one deletion however many attempts it takes.
    before_delete(path);
    base::THRTimeout timeout;
    timeout.start(timeout_ms);
    // 400 ms gives a step of 50 ms and 40 ms gives 5 ms. Below that the division would shrink the
    // pause, down to 0 for less than 8 ms, and the loop would spin without sleeping.
    const uint32_t step = timeout_ms < 40 ? 5 : timeout_ms / 8;
    for (;;) {
        const int err = platform::remove_file(path);
        if (err == 0 || err == ENOENT) return true;
        t_last_error = platform::status_from_errno(err);
        if (!transient(err) || timeout.expired()) return false;
        base::hr_sleep(step);
    }
}

bool force_directories(const std::string& folder) {
    if (folder.empty()) return false;
    // This test also ends the recursion, at the nearest ancestor that exists.
    if (directory_exists(folder, true)) return true;
    // With a trailing slash left on, the last slash would be the end of the name and the "parent"
    // of /a/b/ would be /a/b itself.
    const std::string stripped = exclude_trailing_delimiters(folder);
    const auto slash = stripped.find_last_of('/');
    if (slash == std::string::npos) return false;
    // Parents are made first: for /a/b/c with just /a present, the calls reach /a, then make /a/b
    // and last /a/b/c. A slash at position 0 means the parent is the root, which needs no making.
    if (slash > 0 && !force_directories(stripped.substr(0, slash))) return false;
    const int err = platform::make_dir(stripped);
    if (err == 0) return true;
    // Another process may have made it in between: that is success too.
    if (err == EEXIST && directory_exists(stripped, true)) return true;
    t_last_error = platform::status_from_errno(err);
    return false;
}

bool force_file_directory(const std::string& file_path) {
    return force_directories(extract_file_dir(file_path));
}

}  // namespace orvid::fs
