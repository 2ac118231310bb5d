// src/platform/process.h
#pragma once
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace orvid::platform {

// The raw process, pipe and wait calls the child-process runner stands on.
// Every descriptor made here carries O_CLOEXEC (or its equivalent), so a
// child started by another thread at the same moment never inherits one: a
// child receives exactly the three descriptors its spawn request names, on
// 0, 1 and 2. Failures return errno values (0 for success); nothing raises.

// A descriptor closed when the holder goes away.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
    UniqueFd& operator=(UniqueFd&& o) noexcept {
        if (this != &o) reset(o.release());
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release() {
        int f = fd_;
        fd_ = -1;
        return f;
    }
    void reset(int fd = -1);

private:
    int fd_ = -1;
};

// A pipe whose two ends are close-on-exec. 0 or errno.
int make_pipe(UniqueFd& read_end, UniqueFd& write_end);

// A manual-reset event over an eventfd, so that it can be waited on together
// with descriptors in one poll. Thread-safe.
class TEventFd {
public:
    TEventFd();  // not signalled; valid() tells whether the eventfd was made
    bool valid() const { return fd_.valid(); }
    // Why it was not made (an errno value: EMFILE, ENFILE); 0 when it was.
    int error() const { return error_; }
    int fd() const { return fd_.get(); }
    void set();
    void reset();
    bool is_set() const;
    // true when signalled within timeout_ms (negative: no limit).
    bool wait(int timeout_ms) const;

private:
    UniqueFd fd_;
    int error_ = 0;
};

struct SpawnRequest {
    std::vector<std::string> argv;     // argv[0] is what the child sees as its name
    std::string program;               // file to run; empty: argv[0]
    bool search_path = true;           // a program without "/" is looked up on $PATH
    const std::vector<std::string>* env = nullptr;  // "NAME=value" entries; null inherits
    std::string cwd;                   // empty inherits
    int stdin_fd = -1, stdout_fd = -1, stderr_fd = -1;  // put on 0, 1 and 2
    // A descriptor the child also gets, as its descriptor 3 (a lock it then
    // holds with us for as long as it lives); -1 for none.
    int shared_fd = -1;
    // The child is killed (SIGKILL) when this program ends, however it ends
    // (kill -9 included). Off for programs meant to outlive us (an installer
    // that restarts us, a shell launch).
    bool end_with_parent = false;
};

// Starts a child: the three descriptors on 0/1/2 (and the shared one on 3)
// and no other descriptor (also none inherited from our own parent), every
// signal disposition back to default and an empty signal mask. 0 and pid
// set, or the errno of the failure (ENOENT for a missing program, EACCES for
// one that cannot be executed). A program without "/" is looked up on our
// own $PATH.
//
// With end_with_parent the child gets a parent-death signal before it runs
// the program. The kernel sends it when the thread that created the child
// ends, so such children are created by one process-wide spawner thread
// that lives as long as the program; a request waits for it.
int spawn_process(const SpawnRequest& req, pid_t& pid);

// A pidfd for pid (close-on-exec). 0 or errno (ESRCH when there is none).
int open_pidfd(pid_t pid, UniqueFd& pidfd);
// Sends sig through the pidfd. 0 or errno.
int pidfd_signal(int pidfd, int sig);
// Reaps our ended child behind pidfd without blocking. 0 with the wait
// status in status; EAGAIN while it runs; ECHILD when it is not our child.
int reap_pidfd(int pidfd, int& status);
// As reap_pidfd, but the child stays a zombie (its status can be read again
// and its pid is not reused until it is reaped).
int peek_pidfd(int pidfd, int& status);

// Waits until one of fds is readable (or hung up). The index of the first
// ready descriptor, -1 on time-out (timeout_ms < 0: no limit), -2 on error
// (errno in err). EINTR is retried with the remaining time.
int wait_readable(const int* fds, size_t count, int timeout_ms, int& err);

// Polls fds for reading (or hang-up): ready[i] tells which are. The number
// ready, 0 on time-out (timeout_ms < 0: no limit), -1 on error (errno in
// err). EINTR is retried with the remaining time.
int poll_readable(const int* fds, bool* ready, size_t count, int timeout_ms, int& err);

// Writes all bytes, blocking while the pipe is full; a reader that went away
// gives EPIPE and never raises SIGPIPE. 0 or errno.
int write_all(int fd, std::string_view data);

// The monotonic clock in milliseconds (real time, not the injectable tick
// source: poll time-outs are real).
int64_t monotonic_ms();

// The exit code for a wait status: the code of a normal exit, 128 + the
// signal number for a child ended by a signal.
uint32_t exit_code_from_status(int status);

}  // namespace orvid::platform
