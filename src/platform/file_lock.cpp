#include "platform/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>

#include "platform/fs_node.h"
#include "platform/sys_error.h"

namespace orvid::platform {

namespace {

// The path the descriptor was opened with ("" when it cannot be told).
std::string path_of(int fd) {
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char buf[PATH_MAX];
    const ssize_t n = ::readlink(link, buf, sizeof buf);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return {};
    return std::string(buf, static_cast<size_t>(n));
}

constexpr int kReopenRounds = 100;

}  // namespace

int lock_file_try(const std::string& path, bool exclusive, int32_t& status) {
    for (int round = 0; round < kReopenRounds; ++round) {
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
        // A releaser may have removed the file between our open and our
        // lock: the lock we got is then on a file nobody else will ever open
        // again. Only a lock on the file the path names now counts.
        if (same_file(fd, path, false)) {
            status = ERROR_SUCCESS;
            return fd;
        }
        ::close(fd);  // removed by its last holder meanwhile: take the new one
    }
    status = ERROR_ALREADY_EXISTS;
    return -1;
}

void lock_file_release(int fd) {
    if (fd < 0) return;
    // The last holder removes the file while it still holds the lock
    // exclusively, so nobody can be holding or taking a lock on that file:
    // whoever opened it meanwhile finds the name gone and starts over.
    // A holder that is not the last (a shared lock beside others, or a
    // prober that holds it for a moment) leaves it for a later release.
    const std::string path = path_of(fd);
    if (!path.empty() && ::flock(fd, LOCK_EX | LOCK_NB) == 0 && same_file(fd, path, false)) ::unlink(path.c_str());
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
