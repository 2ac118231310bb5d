// src/fs/file_ops.h
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/exception.h"
#include "base/stream.h"
#include "fs/node_info.h"

namespace orvid::fs {

// The one checked open routine every file goes through, and the whole-file
// helpers built on the file streams (file_stream.h).
//
// Linux has no sharing modes: the share values are accepted and checked but
// lock nothing, and a refused access (EACCES) is final. The open routine and
// the stream transfers retry, within their time-out, only the failures that
// can pass: EAGAIN, EINTR, EBUSY and ETXTBSY.
//
// Failures are statuses of platform/sys_error.h (2 file not found, 3 path not
// found, 5 access denied, 80 file exists, ...) left in the calling thread's
// last file error (get_last_file_error), the counterpart of GetLastError.
// All routines are reentrant.

// Misuse of the open routine: enumeration values out of range.
using base::Exception;
ORVID_EXCEPTION(EArgumentOutOfRangeException, Exception);

enum EFileAccess : uint8_t {
    no_access,
    read_attr_access,
    read_access,
    write_attr_access,
    write_access,
    rw_attr_access,
    rw_access,
    all_access,
};

enum EFileShareMode : uint8_t {
    share_deny,
    share_allow_read,
    share_allow_write,
    share_allow_readwrite,
    share_allow_all,
};

enum EFileOpenMode : uint8_t {
    fom_create_always,
    fom_create_new,
    fom_open_always,
    fom_open_existing,
    fom_truncate_existing,
};

enum EFileFlags : uint8_t {
    attr_archive,
    attr_encrypted,
    attr_hidden,
    attr_normal,
    attr_offline,
    attr_readonly,
    attr_system,
    attr_temporary,
    flag_force_directories,
    flag_backup_semantics,
    flag_delete_on_close,
    flag_no_buffering,
    flag_open_reparse_point,
    flag_overlapped,
    flag_posix_semantics,
    flag_random_access,
    flag_sequential_scan,
    flag_write_through,
};
using EFileFlagSet = TEnumSet32<EFileFlags>;

// The text encodings of the text helpers. te_default is "none given":
// a byte-order mark decides, else UTF-8 (this system's default for text
// without a mark).
enum ETextEncoding : uint8_t { te_default, te_utf8, te_utf16le, te_utf16be, te_latin1 };

// The status of the calling thread's last failed file operation (0: none).
int32_t get_last_file_error();
void set_last_file_error(int32_t status);

// Opens path; the result is a descriptor (O_CLOEXEC), -1 on failure with the
// reason in get_last_file_error. full_path receives the full form of path.
// With flag_force_directories, a writing access and a creating mode, the
// missing folders are made first. With flag_open_reparse_point a link at the
// last name is not followed (the open fails, ERROR_CANT_RESOLVE_FILENAME)
// and the open does not wait for the other end of a FIFO. io_timeout (ms): 0
// one attempt, 0xFFFFFFFF no limit. Raises EArgumentOutOfRangeException
// "Access privileges, Sharing mode or open mode arguments are out of range."
// for values beyond the enumerations. A missing folder on the way gives
// ERROR_PATH_NOT_FOUND (3), a missing file ERROR_FILE_NOT_FOUND (2).
int open_file_handle(const std::string& path, std::string& full_path, EFileAccess access, EFileShareMode share,
                     EFileOpenMode open_mode, EFileFlagSet flags, uint32_t io_timeout);

// Share choices of the helpers: 0 share_deny, 1 share_allow_read,
// 2 share_allow_all; anything else fails.
bool open_file_read(const std::string& path, std::unique_ptr<base::Stream>& stream, uint8_t share, bool cached);
// Opens for reading and writing, creating the file and its folders when
// missing; an existing file is not truncated.
bool open_file_write(const std::string& path, std::unique_ptr<base::Stream>& stream, uint8_t share, bool cached);
// The same for a file written because of what a server answered: a link at
// the last name is never followed (flag_open_reparse_point) and anything but
// a regular file is refused, without waiting on a FIFO. False otherwise,
// with why saying it after "the file" in a log line: "is a link", "is not a
// regular file (a FIFO)" (or a folder, a device...), "cannot be opened:
// <the system's text>".
bool open_regular_file_write(const std::string& path, std::unique_ptr<base::Stream>& stream, std::string& why);

// The size bound of the text files the program keeps in its own folders
// (settings, task and encoder caches, translation files): far above what
// any of them holds, far below what would strain the memory.
inline constexpr int64_t kMaxProgramTextFile = 16 << 20;

// Reads the whole file as text, as load_regular_file reads it (a regular file
// of at most kMaxProgramTextFile bytes, opened without blocking). encoding
// in: te_default lets a byte-order mark decide (UTF-8 without one); out: the
// encoding used. A mark of the encoding is skipped. Invalid sequences become
// U+FFFD.
bool load_text_file(const std::string& path, std::string& text, ETextEncoding* encoding = nullptr);
// The same within max_size bytes, with why the file was refused (the texts
// of load_regular_file).
bool load_text_file(const std::string& path, std::string& text, ETextEncoding* encoding, int64_t max_size,
                    std::string& why);
// The non-empty lines of the text file (cut at every CR and LF); empty when
// the file cannot be read.
std::vector<std::string> load_text_lines(const std::string& path, ETextEncoding encoding = te_default);
// The whole file when its size is at most max_size (> 0), read as
// load_regular_file reads it.
bool load_file_bytes(const std::string& path, base::TBytes& bytes, int32_t max_size);
// The one reader of the files the program keeps in its own folders or that
// its deployment names (settings, caches, translation and ini files, keys,
// certificates): the whole file when it is a regular file of at most
// max_size (> 0) bytes. The file is opened without blocking (a FIFO or a
// device never holds the caller up) and judged on the opened descriptor, so
// no other node can take its place in between. False otherwise, with why
// saying it after "the file" in a log line: "cannot be opened: No such file
// or directory" (the system's text), "is not a regular file (a folder)" (a
// FIFO, a device, a socket), "is too large (N bytes, at most M)", "cannot be
// read: ..."; the last file error is set as well (5 for a refused node).
bool load_regular_file(const std::string& path, base::TBytes& bytes, int64_t max_size, std::string& why);
// The same bytes as a string, undecoded (JSON, ini and other UTF-8 texts).
bool load_regular_text(const std::string& path, std::string& text, int64_t max_size, std::string& why);
// The last max_bytes (> 0) bytes of a regular file of any size (all of a
// shorter one), opened and judged as load_regular_file does; false with why
// as there ("is too large" aside).
bool load_regular_file_tail(const std::string& path, base::TBytes& bytes, int64_t max_bytes, std::string& why);
// Appends bytes to the end of an existing file (never creating one), without
// blocking on a FIFO and without making a terminal the caller's: 0, or the
// errno value of the failure. opened (when given) says whether the file
// could be opened for it, telling a refused open from a failed write.
int append_to_file(const std::string& path, std::string_view bytes, bool* opened = nullptr);
// Replaces the file with the text (te_default: UTF-8), with the encoding's
// byte-order mark when with_bom. The text goes to a temporary file beside the
// target, is synced, and is renamed over it: a failure leaves the old file
// whole. Missing folders are made. The permission bits of a replaced file are
// kept.
bool save_text_file(const std::string& path, const std::string& text, ETextEncoding encoding = te_default,
                    bool with_bom = false);
// Bytes written the same way as save_text_file.
bool save_file_bytes(const std::string& path, const base::TBytes& bytes);
// The same, answering the system's reason (an errno value; 0 when written)
// for callers that say it in the system's words.
int save_file_bytes_errno(const std::string& path, const base::TBytes& bytes);

// A new empty file named prefix + random characters in folder (the
// temporary folder when empty), created exclusively; with delete only the
// name remains. Empty on failure.
std::string create_temp_file(const std::string& prefix, bool delete_it, const std::string& folder = {});

// unlink of a file: 0 or the status; -1 for an empty path. A read-only file
// goes (the folder's rights decide on Linux).
int32_t delete_file_code(const std::string& path);
// With timeout_ms 0 one attempt (true only when it removed the file);
// otherwise a missing file counts as deleted, and EBUSY/ETXTBSY-type
// failures are retried every timeout_ms / 8 ms (5 ms below 40) until the
// time-out.
bool delete_file(const std::string& path, uint32_t timeout_ms);
// Test seam: when set, called on the deleting thread with the path each time
// delete_file or delete_file_code is about to remove a file (a test holds a
// slow deletion there, or notes the thread). nullptr clears.
using TDeleteHook = void (*)(const std::string& path);
void set_delete_hook(TDeleteHook hook);

// Makes the folder and its missing parents; true when it exists afterwards,
// also when another process made a level in between. A relative single name
// gives false.
bool force_directories(const std::string& folder);
bool force_file_directory(const std::string& file_path);

}  // namespace orvid::fs

namespace orvid::platform {
class TOwnTempFile;
}

namespace orvid::fs {

// The first half of a file's replacement: makes the folder of full (an
// expanded path) and writes bytes under a temporary name beside it, with the
// mode of the file it replaces. close_after closes it written (its sync comes
// later, sync_closed); otherwise it stays open for the commit. 0 or an errno;
// on an error tmp holds nothing.
int stage_replacement(const std::string& full, std::string_view bytes, platform::TOwnTempFile& tmp,
                      bool close_after);

}  // namespace orvid::fs
