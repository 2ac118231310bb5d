/*
 * Local stream sockets for a server and its clients, with an event that can interrupt a wait.
 * Listening, connecting and accepting give non-blocking, close-on-exec descriptors that the caller
 * owns, or -1 with the reason in status. Since reads and writes then return at once, wait_socket
 * is where a caller blocks until there is something to do. Reads and writes report through errno
 * instead of a status.
 */
#include "platform/unix_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/file_lock.h"
#include "platform/sys_error.h"

namespace orvid::platform {

namespace {

bool fill_address(const std::string& path, sockaddr_un& addr, int32_t& status) {
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    // A path as long as sun_path is refused too, so the zeroed buffer always keeps a terminating
    // zero: of 108 bytes, 107 are usable.
    if (path.empty() || path.size() >= sizeof addr.sun_path) {
        status = path.empty() ? ERROR_INVALID_NAME : ERROR_FILENAME_EXCED_RANGE;
        return false;
    }
    std::memcpy(addr.sun_path, path.data(), path.size());
    return true;
}

}  // namespace

int unix_listen(const std::string& path, int backlog, int32_t& status) {
    sockaddr_un addr;
    if (!fill_address(path, addr, status)) return -1;
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        status = status_from_errno(errno);
        return -1;
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd, backlog) != 0) {
        int err = errno;
        ::close(fd);
        // A socket file left by an ended server also gives EADDRINUSE, since bind never replaces
        // an existing path.
        status = err == EADDRINUSE ? ERROR_ALREADY_EXISTS : status_from_errno(err);
        return -1;
    }
    status = ERROR_SUCCESS;
    return fd;
}

std::string unix_socket_lock_path(const std::string& path) { return path + ".lock"; }

// The order matters: lock, remove the old socket, then bind. Removing without the lock could
// unlink the socket of a running server. The lock sits on a separate file because the socket file
// itself is deleted and made anew. On success the caller holds both descriptors and must keep
// lock_fd as long as it serves; on failure lock_fd is negative.
int unix_listen_exclusive(const std::string& path, int backlog, int& lock_fd, int32_t& status) {
    lock_fd = lock_file_try(unix_socket_lock_path(path), true, status);
    if (lock_fd < 0) return -1;
    // Holding the lock, any socket at path belongs to a server that is gone.
    if (!remove_path(path)) {
        status = status_from_errno(errno);
        lock_file_release(lock_fd);
        lock_fd = -1;
        return -1;
    }
    int fd = unix_listen(path, backlog, status);
    if (fd < 0) {
        lock_file_release(lock_fd);
        lock_fd = -1;
    }
    return fd;
}

int unix_connect(const std::string& path, int32_t& status) {
    sockaddr_un addr;
    if (!fill_address(path, addr, status)) return -1;
    // Non-blocking from the start: a listener whose backlog is full answers
    // EAGAIN at once instead of holding the caller.
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        status = status_from_errno(errno);
        return -1;
    }
    int rc;
    do {
        rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        int err = errno;
        ::close(fd);
        // EAGAIN has no row in the errno table, so its meaning here, a full backlog, is given
        // directly.
        status = err == EAGAIN ? ERROR_PIPE_BUSY : status_from_errno(err);
        return -1;
    }
    status = ERROR_SUCCESS;
    return fd;
}

int unix_accept(int listen_fd, int32_t& status) {
    int fd;
    do {
        // The flags are given again because an accepted socket does not inherit them from the
        // listener on Linux.
        fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        // An empty queue is a normal outcome on a non-blocking listener, so it gets its own
        // status.
        status = (errno == EAGAIN || errno == EWOULDBLOCK) ? ERROR_NO_DATA : status_from_errno(errno);
        return -1;
    }
    status = ERROR_SUCCESS;
    return fd;
}

// The kernel supplies these values, not the peer's messages. cred is left untouched on failure.
bool unix_peer_cred(int fd, PeerCred& cred) {
    ucred uc {};
    socklen_t len = sizeof uc;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &uc, &len) != 0 || len != sizeof uc) return false;
    cred.pid = uc.pid;
    cred.uid = uc.uid;
    cred.gid = uc.gid;
    return true;
}

// A peer whose credentials cannot be read counts as another user.
bool unix_peer_is_same_user(int fd) {
    PeerCred cred;
    return unix_peer_cred(fd, cred) && cred.uid == ::geteuid();
}

WakeEvent::WakeEvent() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (fd_ < 0) error_ = errno;
}

WakeEvent::~WakeEvent() {
    if (fd_ >= 0) ::close(fd_);
}

// Adds one to the counter, which stays readable until reset, so setting it repeatedly is harmless.
void WakeEvent::set() {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(fd_, &one, sizeof one);
}

// One read takes the whole counter to zero: after three calls of set, a single reset clears the
// event. When it is not set, the non-blocking read returns at once.
void WakeEvent::reset() {
    uint64_t value;
    [[maybe_unused]] ssize_t n = ::read(fd_, &value, sizeof value);
}

// Polls without reading, so the event stays set. poll ignores a negative descriptor, so an event
// that could not be made reads as not set.
bool WakeEvent::is_set() const {
    pollfd p {fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
}

SocketWait wait_socket(int fd, bool for_write, int wake_fd, int timeout_ms) {
    pollfd p[2];
    nfds_t n = 0;
    p[n++] = pollfd {fd, static_cast<short>(for_write ? POLLOUT : POLLIN), 0};
    if (wake_fd >= 0) p[n++] = pollfd {wake_fd, POLLIN, 0};
    for (;;) {
        int rc = ::poll(p, n, timeout_ms);
        if (rc < 0) {
            if (errno == EINTR) continue;
            return SocketWait::failed;
        }
        if (rc == 0) return SocketWait::timeout;
        // Checked first, so a wake-up wins when the socket is ready too. The event is not reset
        // here.
        if (n == 2 && (p[1].revents & POLLIN)) return SocketWait::woken;
        // Errors and hang-ups count as ready: the read or write reports them.
        return SocketWait::ready;
    }
}

// 0 means the peer closed its side; -1 with EAGAIN means no data yet.
ptrdiff_t socket_read(int fd, void* buf, size_t len) {
    ssize_t n;
    do {
        n = ::recv(fd, buf, len, 0);
    } while (n < 0 && errno == EINTR);
    return n;
}

// May take fewer than len bytes, so the caller must send the rest. MSG_NOSIGNAL turns a vanished
// peer into EPIPE instead of a SIGPIPE that could end the process.
ptrdiff_t socket_write(int fd, const void* buf, size_t len) {
    ssize_t n;
    do {
        n = ::send(fd, buf, len, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return n;
}

void close_fd(int fd) {
    if (fd >= 0) ::close(fd);
}

// A missing file counts as removed. On failure errno is still that of unlink, which
// unix_listen_exclusive reads.
bool remove_path(const std::string& path) { return ::unlink(path.c_str()) == 0 || errno == ENOENT; }

}  // namespace orvid::platform
