#include "platform/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "platform/sys_error.h"

namespace orvid::platform {

int lock_file_try(const std::string& path, bool exclusive, int32_t& status) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        status = status_from_errno(errno);
        return -1;
    }
    int rc;
    do {
        rc = ::flock(fd, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        int err = errno;
        ::close(fd);
        status = err == EWOULDBLOCK ? ERROR_ALREADY_EXISTS : status_from_errno(err);
        return -1;
    }
    status = ERROR_SUCCESS;
    return fd;
}

void lock_file_release(int fd) {
    if (fd < 0) return;
    ::flock(fd, LOCK_UN);
    ::close(fd);
}

void lock_file_close(int fd) {
    if (fd >= 0) ::close(fd);
}

bool lock_file_is_held(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    return held;
}

}  // namespace orvid::platform
