// src/platform/process.cpp
#include "platform/process.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#ifndef P_PIDFD
#define P_PIDFD 3
#endif

extern char** environ;

namespace orvid::platform {

void UniqueFd::reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

int make_pipe(UniqueFd& read_end, UniqueFd& write_end) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
    read_end.reset(fds[0]);
    write_end.reset(fds[1]);
    return 0;
}

TEventFd::TEventFd() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

void TEventFd::set() {
    if (is_set()) return;
    uint64_t one = 1;
    // A counter that is already above 0 stays signalled; the value is never
    // read as a count.
    [[maybe_unused]] ssize_t r = ::write(fd_.get(), &one, sizeof one);
}

void TEventFd::reset() {
    uint64_t v;
    while (::read(fd_.get(), &v, sizeof v) == static_cast<ssize_t>(sizeof v)) {
    }
}

bool TEventFd::is_set() const {
    pollfd p{fd_.get(), POLLIN, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
}

bool TEventFd::wait(int timeout_ms) const {
    int fd = fd_.get();
    int err = 0;
    return wait_readable(&fd, 1, timeout_ms, err) == 0;
}

int spawn_process(const SpawnRequest& req, pid_t& pid) {
    pid = -1;
    if (req.argv.empty()) return EINVAL;
    std::vector<char*> argv;
    argv.reserve(req.argv.size() + 1);
    for (const std::string& a : req.argv) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    char** env = environ;
    if (req.env) {
        envp.reserve(req.env->size() + 1);
        for (const std::string& e : *req.env) envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
        env = envp.data();
    }

    posix_spawn_file_actions_t fa;
    posix_spawnattr_t attr;
    int rc = posix_spawn_file_actions_init(&fa);
    if (rc != 0) return rc;
    rc = posix_spawnattr_init(&attr);
    if (rc != 0) {
        posix_spawn_file_actions_destroy(&fa);
        return rc;
    }
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    if (rc == 0) rc = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    if (rc == 0) rc = posix_spawnattr_setsigmask(&attr, &none);
    if (rc == 0) rc = posix_spawnattr_setsigdefault(&attr, &all);
    const int targets[3] = {req.stdin_fd, req.stdout_fd, req.stderr_fd};
    for (int i = 0; i < 3 && rc == 0; ++i)
        if (targets[i] >= 0) rc = posix_spawn_file_actions_adddup2(&fa, targets[i], i);
    // Descriptors this process inherited without close-on-exec (from whoever
    // started it) must not reach the child either.
    if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    if (rc == 0 && !req.cwd.empty()) rc = posix_spawn_file_actions_addchdir_np(&fa, req.cwd.c_str());
    if (rc == 0) {
        const std::string& prog = req.program.empty() ? req.argv[0] : req.program;
        if (req.search_path && prog.find('/') == std::string::npos)
            rc = posix_spawnp(&pid, prog.c_str(), &fa, &attr, argv.data(), env);
        else
            rc = posix_spawn(&pid, prog.c_str(), &fa, &attr, argv.data(), env);
    }
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) pid = -1;
    return rc;
}

int open_pidfd(pid_t pid, UniqueFd& pidfd) {
    long fd = ::syscall(SYS_pidfd_open, pid, 0);
    if (fd < 0) return errno;
    pidfd.reset(static_cast<int>(fd));
    return 0;
}

int pidfd_signal(int pidfd, int sig) {
    if (::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0) != 0) return errno;
    return 0;
}

namespace {
int wait_pidfd(int pidfd, int& status, int extra_flags) {
    siginfo_t si{};
    for (;;) {
        if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), &si,
                     WEXITED | WNOHANG | extra_flags) != 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        break;
    }
    if (si.si_pid == 0) return EAGAIN;
    switch (si.si_code) {
        case CLD_EXITED: status = W_EXITCODE(si.si_status, 0); break;
        default: status = si.si_status & 0x7f; break;  // killed or dumped: the signal
    }
    return 0;
}
}  // namespace

int reap_pidfd(int pidfd, int& status) { return wait_pidfd(pidfd, status, 0); }

int peek_pidfd(int pidfd, int& status) { return wait_pidfd(pidfd, status, WNOWAIT); }

int wait_readable(const int* fds, size_t count, int timeout_ms, int& err) {
    std::vector<pollfd> p(count);
    for (size_t i = 0; i < count; ++i) p[i] = pollfd{fds[i], POLLIN, 0};
    const int64_t deadline = timeout_ms < 0 ? 0 : monotonic_ms() + timeout_ms;
    for (;;) {
        int left = -1;
        if (timeout_ms >= 0) {
            int64_t d = deadline - monotonic_ms();
            left = d < 0 ? 0 : static_cast<int>(d);
        }
        int n = ::poll(p.data(), p.size(), left);
        if (n < 0) {
            if (errno == EINTR) continue;
            err = errno;
            return -2;
        }
        if (n == 0) return -1;
        for (size_t i = 0; i < count; ++i)
            if (p[i].revents != 0) return static_cast<int>(i);
    }
}

int poll_readable(const int* fds, bool* ready, size_t count, int timeout_ms, int& err) {
    pollfd p[8];
    if (count > 8) {
        err = EINVAL;
        return -1;
    }
    for (size_t i = 0; i < count; ++i) p[i] = pollfd{fds[i], POLLIN, 0};
    const int64_t deadline = timeout_ms < 0 ? 0 : monotonic_ms() + timeout_ms;
    for (;;) {
        int left = -1;
        if (timeout_ms >= 0) {
            int64_t d = deadline - monotonic_ms();
            left = d < 0 ? 0 : static_cast<int>(d);
        }
        int n = ::poll(p, count, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            err = errno;
            return -1;
        }
        for (size_t i = 0; i < count; ++i) ready[i] = p[i].revents != 0;
        return n;
    }
}

int write_all(int fd, std::string_view data) {
    // Block SIGPIPE on this thread only, and swallow the one a vanished reader
    // leaves pending, so that the process-wide disposition stays untouched.
    sigset_t pipe_set, old;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
    int result = 0;
    size_t done = 0;
    while (done < data.size()) {
        ssize_t w = ::write(fd, data.data() + done, data.size() - done);
        if (w < 0) {
            if (errno == EINTR) continue;
            result = errno;
            break;
        }
        done += static_cast<size_t>(w);
    }
    if (result == EPIPE && !sigismember(&old, SIGPIPE)) {
        timespec zero{0, 0};
        while (sigtimedwait(&pipe_set, nullptr, &zero) == -1 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return result;
}

int64_t monotonic_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000;
}

uint32_t exit_code_from_status(int status) {
    if (WIFEXITED(status)) return static_cast<uint32_t>(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return 128u + static_cast<uint32_t>(WTERMSIG(status));
    return 0;
}

}  // namespace orvid::platform
