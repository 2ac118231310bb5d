// src/platform/sys_error.h
#pragma once
#include <cstdint>
#include <string>

namespace orvid::platform {

// Status values that results of this code base carry (the numbers callers,
// logs and stored files know: 2 file not found, 5 access denied, ...). One
// table maps errno to them; errno values without a row become
// STATUS_ERRNO_FLAG | errno, so no information is lost and no row of the
// table is ever impersonated. The errno text stays available for messages.
// Every status defined here has words for the log and the windows
// (status_text): the errno text of its row, or words of its own.
inline constexpr int32_t ERROR_SUCCESS = 0;
inline constexpr int32_t ERROR_INVALID_FUNCTION = 1;
inline constexpr int32_t ERROR_FILE_NOT_FOUND = 2;
inline constexpr int32_t ERROR_PATH_NOT_FOUND = 3;
inline constexpr int32_t ERROR_TOO_MANY_OPEN_FILES = 4;
inline constexpr int32_t ERROR_ACCESS_DENIED = 5;
inline constexpr int32_t ERROR_INVALID_HANDLE = 6;
inline constexpr int32_t ERROR_NOT_ENOUGH_MEMORY = 8;
inline constexpr int32_t ERROR_NOT_SAME_DEVICE = 17;
inline constexpr int32_t ERROR_WRITE_PROTECT = 19;
inline constexpr int32_t ERROR_NOT_READY = 21;
inline constexpr int32_t ERROR_SHARING_VIOLATION = 32;
inline constexpr int32_t ERROR_HANDLE_EOF = 38;
inline constexpr int32_t ERROR_NOT_SUPPORTED = 50;
inline constexpr int32_t ERROR_FILE_EXISTS = 80;
inline constexpr int32_t ERROR_INVALID_PARAMETER = 87;
inline constexpr int32_t ERROR_BROKEN_PIPE = 109;
inline constexpr int32_t ERROR_DISK_FULL = 112;
inline constexpr int32_t ERROR_CALL_NOT_IMPLEMENTED = 120;
inline constexpr int32_t ERROR_INVALID_NAME = 123;
inline constexpr int32_t ERROR_DIR_NOT_EMPTY = 145;
inline constexpr int32_t ERROR_BUSY = 170;
inline constexpr int32_t ERROR_ALREADY_EXISTS = 183;
inline constexpr int32_t ERROR_FILENAME_EXCED_RANGE = 206;
inline constexpr int32_t ERROR_FILE_TOO_LARGE = 223;
// A local socket's listener has no room for another connection.
inline constexpr int32_t ERROR_PIPE_BUSY = 231;
// A listening local socket has no connection waiting to be taken.
inline constexpr int32_t ERROR_NO_DATA = 232;
inline constexpr int32_t ERROR_PIPE_NOT_CONNECTED = 233;
inline constexpr int32_t ERROR_MORE_DATA = 234;
inline constexpr int32_t ERROR_DIRECTORY = 267;
inline constexpr int32_t ERROR_OPERATION_ABORTED = 995;
inline constexpr int32_t ERROR_IO_DEVICE = 1117;
inline constexpr int32_t ERROR_CANCELLED = 1223;
inline constexpr int32_t ERROR_CONNECTION_REFUSED = 1225;
inline constexpr int32_t ERROR_REQUEST_ABORTED = 1235;
inline constexpr int32_t ERROR_TIMEOUT = 1460;
inline constexpr int32_t ERROR_CANT_RESOLVE_FILENAME = 1921;
inline constexpr int32_t ERROR_NOT_A_REPARSE_POINT = 4390;
// A copy whose source gave fewer bytes than its size promised.
inline constexpr int32_t E_UNEXPECTED_STATUS = static_cast<int32_t>(0x8000FFFFu);

// Marks a status that carries an errno value without a row of the table.
inline constexpr int32_t STATUS_ERRNO_FLAG = 0x20000000;

// The status for an errno value (0 gives ERROR_SUCCESS).
int32_t status_from_errno(int err);
// The errno value behind a status: the errno of its row (the first row when
// several errno values share a status), the carried errno for
// STATUS_ERRNO_FLAG values, 0 when the status has no errno counterpart.
int errno_from_status(int32_t status);
// The system's text for an errno value ("No such file or directory").
// Thread-safe.
std::string errno_text(int err);
// The text for a status: the errno text of errno_from_status, the status's
// own words where it has no errno counterpart, or "System error <n>" for a
// number this code base does not define.
std::string status_text(int32_t status);
// The system's description of a signal ("Killed", "Segmentation fault");
// "Signal <n>" for a number it does not know. Thread-safe.
std::string signal_text(int sig);

}  // namespace orvid::platform
