#include "platform/sys_error.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace orvid::platform {

namespace {

struct Row {
    int err;
    int32_t status;
};

// Several errno values may share a status; the first row of a status is the
// one errno_from_status answers.
constexpr Row kRows[] = {
    {ENOENT, ERROR_FILE_NOT_FOUND},
    {ENOTDIR, ERROR_PATH_NOT_FOUND},
    {EMFILE, ERROR_TOO_MANY_OPEN_FILES},
    {ENFILE, ERROR_TOO_MANY_OPEN_FILES},
    {EACCES, ERROR_ACCESS_DENIED},
    {EPERM, ERROR_ACCESS_DENIED},
    {EISDIR, ERROR_ACCESS_DENIED},
    {EBADF, ERROR_INVALID_HANDLE},
    {ENOMEM, ERROR_NOT_ENOUGH_MEMORY},
    {EXDEV, ERROR_NOT_SAME_DEVICE},
    {EROFS, ERROR_WRITE_PROTECT},
    {ENXIO, ERROR_NOT_READY},
    {ETXTBSY, ERROR_SHARING_VIOLATION},
    {ENOTSUP, ERROR_NOT_SUPPORTED},
    {EINVAL, ERROR_INVALID_PARAMETER},
    {EPIPE, ERROR_BROKEN_PIPE},
    {ENOSPC, ERROR_DISK_FULL},
    {EDQUOT, ERROR_DISK_FULL},
    {ENOSYS, ERROR_CALL_NOT_IMPLEMENTED},
    {EILSEQ, ERROR_INVALID_NAME},
    {ENOTEMPTY, ERROR_DIR_NOT_EMPTY},
    {EBUSY, ERROR_BUSY},
    {EEXIST, ERROR_ALREADY_EXISTS},
    {EEXIST, ERROR_FILE_EXISTS},  // a copy that must not replace its target
    {ENAMETOOLONG, ERROR_FILENAME_EXCED_RANGE},
    {EFBIG, ERROR_FILE_TOO_LARGE},
    {ENOTCONN, ERROR_PIPE_NOT_CONNECTED},
    {EINTR, ERROR_OPERATION_ABORTED},
    {EIO, ERROR_IO_DEVICE},
    {ECANCELED, ERROR_CANCELLED},
    {ECONNREFUSED, ERROR_CONNECTION_REFUSED},
    {ETIMEDOUT, ERROR_TIMEOUT},
    {ELOOP, ERROR_CANT_RESOLVE_FILENAME},
};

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
    for (const Row& r : kRows)
        if (r.status == status) return r.err;
    return 0;
}

std::string errno_text(int err) {
    char buf[256];
    // GNU strerror_r: returns either buf or a static text, both safe to copy.
    const char* text = strerror_r(err, buf, sizeof buf);
    return text ? std::string(text) : std::string();
}

std::string status_text(int32_t status) {
    if (status == ERROR_SUCCESS) return errno_text(0);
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
