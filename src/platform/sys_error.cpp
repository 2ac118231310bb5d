#include "platform/sys_error.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace orvid::platform {

namespace {

struct Row {
    int err;         // 0: the status has no errno counterpart
    int32_t status;
    const char* words;  // the text of a status without an errno counterpart
};

// Every status this code base defines has a row: with its errno value (its
// text is the system's text of that errno), or with words of its own. Several
// errno values may share a status; the first row of a status is the one
// errno_from_status and status_text answer.
constexpr Row kRows[] = {
    {0, ERROR_INVALID_FUNCTION, "Invalid function"},
    {ENOENT, ERROR_FILE_NOT_FOUND, nullptr},
    {ENOTDIR, ERROR_PATH_NOT_FOUND, nullptr},
    {EMFILE, ERROR_TOO_MANY_OPEN_FILES, nullptr},
    {ENFILE, ERROR_TOO_MANY_OPEN_FILES, nullptr},
    {EACCES, ERROR_ACCESS_DENIED, nullptr},
    {EPERM, ERROR_ACCESS_DENIED, nullptr},
    {EISDIR, ERROR_ACCESS_DENIED, nullptr},
    {EBADF, ERROR_INVALID_HANDLE, nullptr},
    {ENOMEM, ERROR_NOT_ENOUGH_MEMORY, nullptr},
    {EXDEV, ERROR_NOT_SAME_DEVICE, nullptr},
    {EROFS, ERROR_WRITE_PROTECT, nullptr},
    {ENXIO, ERROR_NOT_READY, nullptr},
    {ETXTBSY, ERROR_SHARING_VIOLATION, nullptr},
    {0, ERROR_HANDLE_EOF, "End of file reached"},
    {ENOTSUP, ERROR_NOT_SUPPORTED, nullptr},
    {EINVAL, ERROR_INVALID_PARAMETER, nullptr},
    {EPIPE, ERROR_BROKEN_PIPE, nullptr},
    {ENOSPC, ERROR_DISK_FULL, nullptr},
    {EDQUOT, ERROR_DISK_FULL, nullptr},
    {ENOSYS, ERROR_CALL_NOT_IMPLEMENTED, nullptr},
    {EILSEQ, ERROR_INVALID_NAME, nullptr},
    {ENOTEMPTY, ERROR_DIR_NOT_EMPTY, nullptr},
    {EBUSY, ERROR_BUSY, nullptr},
    {EEXIST, ERROR_ALREADY_EXISTS, nullptr},
    {EEXIST, ERROR_FILE_EXISTS, nullptr},  // a copy that must not replace its target
    {ENAMETOOLONG, ERROR_FILENAME_EXCED_RANGE, nullptr},
    {EFBIG, ERROR_FILE_TOO_LARGE, nullptr},
    // Without an errno of their own: EAGAIN means these only where a local
    // socket connects or accepts.
    {0, ERROR_PIPE_BUSY, "Every connection slot of the listener is busy"},
    {0, ERROR_NO_DATA, "No connection is waiting"},
    {ENOTCONN, ERROR_PIPE_NOT_CONNECTED, nullptr},
    {0, ERROR_MORE_DATA, "More data than the buffer holds"},
    {0, ERROR_DIRECTORY, "Invalid folder name"},
    {EINTR, ERROR_OPERATION_ABORTED, nullptr},
    {EIO, ERROR_IO_DEVICE, nullptr},
    {ECANCELED, ERROR_CANCELLED, nullptr},
    {ECONNREFUSED, ERROR_CONNECTION_REFUSED, nullptr},
    // A copy is stopped this way when the program ends or its work is
    // cancelled.
    {0, ERROR_REQUEST_ABORTED, "Stopped: the program is ending or the work was cancelled"},
    {ETIMEDOUT, ERROR_TIMEOUT, nullptr},
    {ELOOP, ERROR_CANT_RESOLVE_FILENAME, nullptr},
    {0, ERROR_NOT_A_REPARSE_POINT, "Not a link"},
    {0, E_UNEXPECTED_STATUS, "File ended before its expected size"},
};

const Row* first_row(int32_t status) {
    for (const Row& r : kRows)
        if (r.status == status) return &r;
    return nullptr;
}

}  // namespace

int32_t status_from_errno(int err) {
    if (err == 0) return ERROR_SUCCESS;
    for (const Row& r : kRows)
        if (r.err == err) return r.status;
    return STATUS_ERRNO_FLAG | err;
}

int errno_from_status(int32_t status) {
    if (status == ERROR_SUCCESS) return 0;
    if (status & STATUS_ERRNO_FLAG) return status & ~STATUS_ERRNO_FLAG;
    const Row* r = first_row(status);
    return r ? r->err : 0;
}

std::string errno_text(int err) {
    char buf[256];
    // GNU strerror_r: returns either buf or a static text, both safe to copy.
    const char* text = strerror_r(err, buf, sizeof buf);
    return text ? std::string(text) : std::string();
}

std::string status_text(int32_t status) {
    if (status == ERROR_SUCCESS) return errno_text(0);
    if (const Row* r = first_row(status); r && r->err == 0) return r->words;
    const int err = errno_from_status(status);
    if (err == 0) return "System error " + std::to_string(status);
    return errno_text(err);
}

std::string signal_text(int sig) {
    if (const char* text = ::sigdescr_np(sig)) return text;
    char buf[32];
    snprintf(buf, sizeof buf, "Signal %d", sig);
    return buf;
}

}  // namespace orvid::platform
