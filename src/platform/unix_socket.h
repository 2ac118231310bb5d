// src/platform/unix_socket.h
#pragma once
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace orvid::platform {

// Local stream sockets (AF_UNIX, SOCK_STREAM). Every descriptor made here is
// close-on-exec and non-blocking; waits go through wait_socket so that an
// owner can wake them with a WakeEvent. Failures return -1 / false and a
// status value of sys_error.h.

// Binds and listens at path (which must not exist). EADDRINUSE gives
// ERROR_ALREADY_EXISTS.
int unix_listen(const std::string& path, int backlog, int32_t& status);
// Listens at path as the one server of that name: takes the exclusive lock of
// the lock file path + ".lock" first (ERROR_ALREADY_EXISTS when another server
// holds it), then removes a socket left by a server that ended without
// cleaning up, then binds. On success lock_fd holds the lock; release it with
// lock_file_release after closing the socket and removing its path.
int unix_listen_exclusive(const std::string& path, int backlog, int& lock_fd, int32_t& status);
// The lock file of the server socket at path.
std::string unix_socket_lock_path(const std::string& path);
// Connects to the socket at path: ERROR_FILE_NOT_FOUND when there is none,
// ERROR_CONNECTION_REFUSED when nobody listens on it, ERROR_PIPE_BUSY when the
// listener's queue is full. Never blocks.
int unix_connect(const std::string& path, int32_t& status);
// Takes one pending connection; -1 with ERROR_NO_DATA when none waits.
int unix_accept(int listen_fd, int32_t& status);

// The process at the other end of a connected socket (SO_PEERCRED).
struct PeerCred {
    pid_t pid = 0;
    uid_t uid = 0;
    gid_t gid = 0;
};
bool unix_peer_cred(int fd, PeerCred& cred);
// True when the peer runs as the same effective user as this process.
bool unix_peer_is_same_user(int fd);

// A wake-up flag that poll can watch (an eventfd). set() makes it readable
// until reset(). Thread-safe. When the system gives no descriptor (the
// process's limit of open files reached) the flag is not valid(): fd() is -1,
// which a wait does not watch, so its owner must not start the work the flag
// would stop; error() tells why (an errno value).
class WakeEvent {
public:
    WakeEvent();
    ~WakeEvent();
    WakeEvent(const WakeEvent&) = delete;
    WakeEvent& operator=(const WakeEvent&) = delete;
    void set();
    void reset();
    bool is_set() const;
    int fd() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int error() const { return error_; }

private:
    int fd_;
    int error_ = 0;
};

enum class SocketWait : uint8_t { ready, woken, timeout, failed };
// Waits until fd is readable (or writable with for_write), or wake_fd (when
// not -1) is readable, or timeout_ms passes (-1: no limit). A set wake_fd wins
// over a ready fd, so shut-down is never starved by a busy peer.
SocketWait wait_socket(int fd, bool for_write, int wake_fd, int timeout_ms);

// Reads what is there (at most len bytes): the count, 0 at the end of the
// stream, -1 with errno (EAGAIN when nothing is pending).
ptrdiff_t socket_read(int fd, void* buf, size_t len);
// Writes what fits (never raises SIGPIPE): the count or -1 with errno.
ptrdiff_t socket_write(int fd, const void* buf, size_t len);

void close_fd(int fd);
// Removes a file; true when it is gone (also when it never existed).
bool remove_path(const std::string& path);

}  // namespace orvid::platform
