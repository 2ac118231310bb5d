/*
 * Waits for a process to end, restarts the running program and reads its own arguments, using a
 * pidfd and /proc/self; the three functions share no state.
 */
#include "platform/process_handover.h"

#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/sys_error.h"

extern char** environ;

namespace orvid::platform {

int32_t pidfd_wait_for_exit(pid_t pid, uint32_t timeout_ms) {
    int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0) return errno == ESRCH ? ERROR_SUCCESS : status_from_errno(errno);
    pollfd p {fd, POLLIN, 0};
    // poll takes a signed int, where 0x80000000 to 0xFFFFFFFE would turn negative and mean no
    // limit, so these are cut to 0x7FFFFFFF.
    int wait_ms = timeout_ms == 0xFFFFFFFFu ? -1 : static_cast<int>(std::min<uint32_t>(timeout_ms, 0x7FFFFFFF));
    int rc;
    do {
        rc = ::poll(&p, 1, wait_ms);
    } while (rc < 0 && errno == EINTR);
    // Saved first because close may overwrite errno.
    int err = errno;
    ::close(fd);
    if (rc < 0) return status_from_errno(err);
    return rc == 0 ? 258 : ERROR_SUCCESS;
}

pid_t spawn_own_executable(int32_t& status) {
    std::vector<char> buf(4096);
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
    if (n <= 0) {
        status = status_from_errno(errno);
        return -1;
    }
    std::string exe(buf.data(), static_cast<size_t>(n));
    char* argv[] = {exe.data(), nullptr};
    pid_t pid = 0;
    // Running the link rather than the path in exe starts this same program file even when another
    // now stands at that path. posix_spawn returns its error instead of setting errno.
    int rc = ::posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv, environ);
    if (rc != 0) {
        status = status_from_errno(rc);
        return -1;
    }
    status = ERROR_SUCCESS;
    return pid;
}

std::vector<std::string> own_command_line() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> items;
    size_t start = 0;
    // Empty arguments are kept: "a\0\0b\0" gives "a", "" and "b". The last terminator adds no
    // item, since start then equals the size.
    while (start < all.size()) {
        size_t end = all.find('\0', start);
        if (end == std::string::npos) end = all.size();
        items.emplace_back(all, start, end - start);
        start = end + 1;
    }
    return items;
}

}  // namespace orvid::platform
