// src/platform/process.cpp
#include "platform/process.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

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

TEventFd::TEventFd() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (!fd_.valid()) error_ = errno;
}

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

namespace {

// ---- children that end with the program ----------------------------------
//
// posix_spawn cannot set a parent-death signal, so these children are made
// with vfork and set it themselves before exec. Everything the child needs
// is prepared by the parent; between vfork and exec the child only makes
// raw system calls (no allocation, no libc state, nothing a sanitizer
// intercepts), with every signal blocked until the dispositions are back to
// default.

struct Prepared {
    std::vector<std::string> candidates;  // full paths to try, in order
    std::vector<char*> argv;              // null-terminated
    char** envp = nullptr;
    const char* cwd = nullptr;            // null: inherit
    int fds[3] = {-1, -1, -1};
    int shared_fd = -1;                   // also put on 3; -1 none
};

struct KernelSigaction {  // the kernel's layout (x86-64, arm64)
    void (*handler)(int);
    unsigned long flags;
    void (*restorer)();
    uint64_t mask;
};

#if defined(__clang__) || defined(__GNUC__)
#define ORVID_CHILD_CODE __attribute__((noinline, no_sanitize("address", "thread", "undefined")))
#else
#define ORVID_CHILD_CODE
#endif

[[noreturn]] ORVID_CHILD_CODE void child_fail(int err_fd, long err) {
    const int code = static_cast<int>(err > 0 ? err : EINVAL);
    ::syscall(SYS_write, err_fd, &code, sizeof code);
    ::syscall(SYS_exit_group, 127);
    __builtin_unreachable();
}

[[noreturn]] ORVID_CHILD_CODE void child_after_vfork(const Prepared& p, pid_t parent, const char* const* paths,
                                                     size_t npaths, int err_fd) {
    // A failure goes to the parent through err_fd (close-on-exec: a
    // successful exec closes it unwritten). A pipe rather than shared memory,
    // so that it also holds where vfork is made a fork (thread sanitizer).
    auto fail = [err_fd](long err) { child_fail(err_fd, err); };
    // Targets that sit on 0..2 themselves are first moved out of the way, so
    // that putting one in place never overwrites another.
    int fds[3] = {p.fds[0], p.fds[1], p.fds[2]};
    int shared = p.shared_fd;
    if (shared >= 0 && shared < 3) {
        long moved = ::syscall(SYS_fcntl, shared, F_DUPFD_CLOEXEC, 4);
        if (moved < 0) fail(errno);
        for (int j = 0; j < 3; ++j)
            if (fds[j] == shared) fds[j] = static_cast<int>(moved);
        shared = static_cast<int>(moved);
    }
    for (int i = 0; i < 3; ++i)
        if (fds[i] >= 0 && fds[i] < 3) {
            long moved = ::syscall(SYS_fcntl, fds[i], F_DUPFD_CLOEXEC, 3);
            if (moved < 0) fail(errno);
            for (int j = i + 1; j < 3; ++j)
                if (fds[j] == fds[i]) fds[j] = static_cast<int>(moved);
            fds[i] = static_cast<int>(moved);
        }
    for (int i = 0; i < 3; ++i)
        if (fds[i] >= 0 && ::syscall(SYS_dup3, fds[i], i, 0) < 0) fail(errno);
    // The shared descriptor on 3, without close-on-exec (err_fd is above it).
    unsigned first_closed = 3;
    if (shared >= 0) {
        if (shared == 3) {
            if (::syscall(SYS_fcntl, 3, F_SETFD, 0) != 0) fail(errno);
        } else if (::syscall(SYS_dup3, shared, 3, 0) < 0) {
            fail(errno);
        }
        first_closed = 4;
    }
    // No other descriptor reaches the program, also none inherited from
    // whoever started us without close-on-exec (err_fd closes at exec).
    const unsigned errfd = static_cast<unsigned>(err_fd);
    if (errfd > first_closed && ::syscall(SYS_close_range, first_closed, errfd - 1, 0u) != 0)
        for (unsigned fd = first_closed; fd < errfd; ++fd) ::syscall(SYS_close, fd);
    if (::syscall(SYS_close_range, errfd + 1, ~0u, 0u) != 0)
        for (unsigned fd = errfd + 1; fd < 65536; ++fd) ::syscall(SYS_close, fd);
    if (p.cwd && ::syscall(SYS_chdir, p.cwd) != 0) fail(errno);
    if (::syscall(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0) fail(errno);
    // The program may have ended between vfork and prctl: then the signal
    // was never armed, and the child must not run on as an orphan.
    if (::syscall(SYS_getppid) != parent) fail(ESRCH);
    KernelSigaction dfl{};
    dfl.handler = SIG_DFL;
    for (int sig = 1; sig < 65; ++sig)
        if (sig != SIGKILL && sig != SIGSTOP) ::syscall(SYS_rt_sigaction, sig, &dfl, nullptr, sizeof(uint64_t));
    const uint64_t none = 0;
    ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, sizeof none);
    long err = ENOENT;
    bool denied = false;
    for (size_t i = 0; i < npaths; ++i) {
        ::syscall(SYS_execve, paths[i], p.argv.data(), p.envp);
        err = errno;
        if (err == EACCES) denied = true;
        if (err != ENOENT && err != ENOTDIR && err != EACCES) break;  // found but it cannot run
    }
    child_fail(err_fd, denied && (err == ENOENT || err == ENOTDIR) ? EACCES : err);
}

// Runs on the spawner thread (all signals blocked there).
int vfork_spawn(const Prepared& p, pid_t& pid) {
    std::vector<const char*> paths;
    paths.reserve(p.candidates.size());
    for (const auto& c : p.candidates) paths.push_back(c.c_str());
    UniqueFd err_r, err_w;
    if (int rc = make_pipe(err_r, err_w); rc != 0) return rc;
    // Never on 0..2, where the child's own go, nor on 3 when that is the
    // shared descriptor's place.
    const int lowest = p.shared_fd >= 0 ? 4 : 3;
    if (err_w.get() < lowest) {
        int high = ::fcntl(err_w.get(), F_DUPFD_CLOEXEC, lowest);
        if (high < 0) return errno;
        err_w.reset(high);
    }
    const pid_t parent = ::getpid();
    const pid_t child = ::vfork();
    if (child == 0) child_after_vfork(p, parent, paths.data(), paths.size(), err_w.get());
    if (child < 0) return errno;
    err_w.reset();
    int code = 0;
    ssize_t got;
    do {
        got = ::read(err_r.get(), &code, sizeof code);
    } while (got < 0 && errno == EINTR);
    if (got == static_cast<ssize_t>(sizeof code)) {
        int st;
        while (::waitpid(child, &st, 0) < 0 && errno == EINTR) {
        }
        return code != 0 ? code : EINVAL;
    }
    pid = child;
    return 0;
}

// The files an execvp-like search tries: the program itself when it has a
// "/", else each folder of our $PATH in order (an empty entry is the
// current folder).
std::vector<std::string> exec_candidates(const std::string& prog, bool search_path) {
    if (!search_path || prog.find('/') != std::string::npos) return {prog};
    const char* env_path = ::getenv("PATH");
    const std::string list = env_path ? env_path : "/bin:/usr/bin";
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        const size_t end = list.find(':', start);
        std::string dir = list.substr(start, end == std::string::npos ? std::string::npos : end - start);
        out.push_back(dir.empty() ? prog : dir + "/" + prog);
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return out;
}

// The thread that creates children which must end with the program. The
// parent-death signal is tied to the creating thread, so this thread lives
// as long as any child it made: it watches each child's pidfd (never reaping
// it: the runner does) and ends only when none is left and no request waits;
// the next request starts it again. So no thread of ours stays behind once
// the program's children are gone, and none of them outlives the program. A
// forked copy of the program makes its own.
class TSpawner {
public:
    static TSpawner& get() {
        static std::mutex make_lock;
        static TSpawner* current = nullptr;
        std::lock_guard g(make_lock);
        if (!current || current->owner_ != ::getpid()) current = new TSpawner;  // lives to the end
        return *current;
    }

    int spawn(const Prepared& p, pid_t& pid) {
        Job job{&p};
        std::unique_lock l(mu_);
        jobs_.push_back(&job);
        if (!running_) {
            // Its wake-up descriptor lives as long as the thread does.
            wake_ = std::make_unique<TEventFd>();
            if (!wake_->valid()) {
                wake_.reset();
                jobs_.pop_back();
                return EMFILE;
            }
            running_ = true;
            // Detached: it ends by itself once it has nothing to watch, and
            // then touches nothing of ours any more.
            std::thread([this] { loop(); }).detach();
        }
        wake_->set();
        cv_.wait(l, [&] { return job.done; });
        pid = job.pid;
        return job.rc;
    }

private:
    struct Job {
        const Prepared* p;
        int rc = 0;
        pid_t pid = -1;
        bool done = false;
    };

    TSpawner() : owner_(::getpid()) {}

    void loop() {
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, nullptr);
        std::vector<UniqueFd> children;  // pidfds of the living children we made
        for (;;) {
            std::deque<Job*> jobs;
            int wake_fd;
            {
                std::lock_guard l(mu_);
                wake_->reset();
                jobs.swap(jobs_);
                if (jobs.empty() && children.empty()) {
                    running_ = false;
                    wake_.reset();
                    return;
                }
                wake_fd = wake_->fd();
            }
            for (Job* job : jobs) {
                const int rc = vfork_spawn(*job->p, job->pid);
                if (rc == 0) {
                    UniqueFd watch;
                    // Opened before the caller learns the pid, so the child
                    // cannot have been reaped and its pid reused yet.
                    if (open_pidfd(job->pid, watch) == 0) children.push_back(std::move(watch));
                }
                std::lock_guard l(mu_);
                job->rc = rc;
                job->done = true;
                cv_.notify_all();
            }
            if (!jobs.empty()) continue;
            // Wait for a request or the end of a child.
            std::vector<pollfd> fds;
            fds.push_back(pollfd{wake_fd, POLLIN, 0});
            for (const auto& c : children) fds.push_back(pollfd{c.get(), POLLIN, 0});
            if (::poll(fds.data(), fds.size(), -1) < 0) continue;  // EINTR cannot happen: all blocked
            std::vector<UniqueFd> alive;
            for (size_t i = 1; i < fds.size(); ++i)
                if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)))
                    alive.push_back(std::move(children[i - 1]));
            children.swap(alive);
        }
    }

    const pid_t owner_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<Job*> jobs_;
    bool running_ = false;
    std::unique_ptr<TEventFd> wake_;  // while running_
};

}  // namespace

int spawn_process(const SpawnRequest& req, pid_t& pid) {
    pid = -1;
    if (req.argv.empty()) return EINVAL;
    if (req.end_with_parent) {
        Prepared p;
        const std::string& prog = req.program.empty() ? req.argv[0] : req.program;
        p.candidates = exec_candidates(prog, req.search_path);
        for (const std::string& a : req.argv) p.argv.push_back(const_cast<char*>(a.c_str()));
        p.argv.push_back(nullptr);
        std::vector<char*> envp;
        if (req.env) {
            for (const std::string& e : *req.env) envp.push_back(const_cast<char*>(e.c_str()));
            envp.push_back(nullptr);
            p.envp = envp.data();
        } else {
            p.envp = environ;
        }
        if (!req.cwd.empty()) p.cwd = req.cwd.c_str();
        p.fds[0] = req.stdin_fd;
        p.fds[1] = req.stdout_fd;
        p.fds[2] = req.stderr_fd;
        p.shared_fd = req.shared_fd;
        return TSpawner::get().spawn(p, pid);
    }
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
    // The shared descriptor goes on 3 from a copy above it: a dup2 onto its
    // own number would keep its close-on-exec flag.
    UniqueFd shared;
    if (rc == 0 && req.shared_fd >= 0) {
        const int copy = ::fcntl(req.shared_fd, F_DUPFD_CLOEXEC, 4);
        if (copy < 0) rc = errno;
        shared.reset(copy);
        if (rc == 0) rc = posix_spawn_file_actions_adddup2(&fa, shared.get(), 3);
    }
    // Descriptors this process inherited without close-on-exec (from whoever
    // started it) must not reach the child either.
    if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&fa, shared.valid() ? 4 : 3);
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
