/*
 * Starts programs for tests and sees them to their end. start_child chooses the three standard
 * descriptors, spawns the program and returns a ChildProcess that owns the pid. Once waitpid
 * reports the end, reaped stores the code, gives up ownership and copies any kept output to
 * stderr. While owned_ is true the pid is still this object's to signal and wait for; after that
 * the number may belong to another process and is left alone. Destroying or overwriting an owner
 * ends its child, while release hands the pid over.
 */
#include "support/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "platform/process.h"

namespace orvid::test {

namespace {

constexpr std::chrono::milliseconds kPoll {20};  // how often an end is looked for, not a bound
// Longer output is cut at the front: of 100000 bytes, the last 65536 are shown, from offset 34464.
constexpr off_t kForwardedTail = 64 * 1024;

// An unlinked file in the temporary folder: nothing of it is left behind,
// whatever ends the test.
int kept_output_file() {
    const char* base = std::getenv("TMPDIR");
    const std::string dir = base && *base ? base : "/tmp";
    int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) return fd;
    // Not every file system supports O_TMPFILE. mkostemp writes the real name over the X's, so the
    // unlink removes that very file, which lives on until its last descriptor closes.
    std::string name = dir + "/orvid-child-XXXXXX";
    fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd >= 0) ::unlink(name.c_str());
    return fd;
}

int open_or_throw(const std::string& path, int flags) {
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0644);
    if (fd < 0) throw std::runtime_error("cannot open " + path + ": " + std::strerror(errno));
    return fd;
}

}  // namespace

ChildProcess::~ChildProcess() {
    // The child must end before the file closes, because reaping it reads the kept output.
    end();
    if (kept_output_ >= 0) ::close(kept_output_);
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept { reset_from(other); }

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
        end();
        if (kept_output_ >= 0) ::close(kept_output_);
        reset_from(other);
    }
    return *this;
}

// Overwrites the fields without ending or closing what they held, so an assignment must do that
// first. The source is left with no process and no file, and its destructor then does nothing.
void ChildProcess::reset_from(ChildProcess& other) {
    pid_ = other.pid_;
    owned_ = other.owned_;
    code_ = other.code_;
    kept_output_ = other.kept_output_;
    name_ = std::move(other.name_);
    other.pid_ = -1;
    other.owned_ = false;
    other.kept_output_ = -1;
}

void ChildProcess::reaped(int status) {
    // Follows the shell's convention: exit status 3 gives 3, and a death by SIGKILL gives 128 + 9
    // = 137.
    code_ = WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? 128 + WTERMSIG(status) : 255;
    owned_ = false;
    forward_output();
}

bool ChildProcess::running() {
    if (!owned_) return false;
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    // With WNOHANG, 0 means still alive. An interrupted call says nothing about the child, so it
    // counts as running and the caller asks again.
    if (r == 0 || (r < 0 && errno == EINTR)) return true;
    if (r == pid_) reaped(status);
    else owned_ = false;  // not ours to wait for any more (reaped elsewhere)
    return false;
}

bool ChildProcess::signal(int sig) { return owned_ && ::kill(pid_, sig) == 0; }

// Whether the child has ended within `bound`, reaping it then. Woken by its
// pidfd at its end; polled where there is none.
bool ChildProcess::ended_within(std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    platform::UniqueFd pidfd;
    if (owned_) platform::open_pidfd(pid_, pidfd);
    while (running()) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // The child is checked before the time left, so one that has already ended is noticed even
        // with a bound of zero.
        if (left.count() <= 0) return false;
        if (pidfd.valid()) {
            int err = 0;
            const int fd = pidfd.get();
            // One wait lasts at most 50 * 20 ms, a second, after which the child is checked again
            // even without a wake-up.
            platform::wait_readable(&fd, 1, static_cast<int>(std::min<std::chrono::milliseconds>(left, kPoll * 50).count()),
                                    err);
        } else {
            std::this_thread::sleep_for(std::min(left, kPoll));
        }
    }
    return true;
}

int ChildProcess::wait_exit(int seconds) {
    if (ended_within(std::chrono::seconds(seconds))) return code_;
    // A zero bound skips SIGTERM and kills at once. The -1 reports the timeout in place of the
    // code that the kill leaves.
    end(std::chrono::milliseconds(0));
    return -1;
}

int ChildProcess::end(std::chrono::milliseconds bound) {
    // Repeated calls are harmless: a child that has already ended only gives its stored code
    // again.
    if (!running()) return code_;
    if (bound.count() > 0) {
        ::kill(pid_, SIGTERM);
        if (ended_within(bound)) return code_;
    }
    ::kill(pid_, SIGKILL);
    int status = 0;
    pid_t r;
    // SIGKILL cannot be caught, so a blocking wait is enough. Without the retry, a signal arriving
    // here would leave the child unreaped.
    while ((r = ::waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
    }
    if (r == pid_) reaped(status);
    else owned_ = false;
    return code_;
}

// The child keeps running and the caller takes over waiting for it. Its kept output is closed
// without being shown.
pid_t ChildProcess::release() {
    const pid_t pid = pid_;
    pid_ = -1;
    owned_ = false;
    if (kept_output_ >= 0) ::close(kept_output_);
    kept_output_ = -1;
    return pid;
}

void ChildProcess::forward_output() {
    if (kept_output_ < 0) return;
    const off_t size = ::lseek(kept_output_, 0, SEEK_END);
    if (size <= 0) return;
    const off_t from = size > kForwardedTail ? size - kForwardedTail : 0;
    std::string text(static_cast<size_t>(size - from), '\0');
    // pread takes its own offset and leaves the position shared with the child's copies of the
    // descriptor at the end. It may return fewer bytes than asked for, hence the resize.
    const ssize_t n = ::pread(kept_output_, text.data(), text.size(), from);
    if (n <= 0) return;
    text.resize(static_cast<size_t>(n));
    std::fprintf(stderr, "--- output of %s (pid %d, code %d)%s ---\n", name_.c_str(), pid_, code_,
                 from > 0 ? ", its end" : "");
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fprintf(stderr, "%s--- end of its output ---\n", text.back() == '\n' ? "" : "\n");
    std::fflush(stderr);
}

ChildProcess start_child(const std::vector<std::string>& argv, const ChildStdio& io,
                         const std::vector<std::string>* env) {
    if (argv.empty()) throw std::runtime_error("start_child: no program");
    ChildProcess child;
    child.name_ = argv[0];
    // The descriptors opened here close once the child has its copies.
    std::vector<platform::UniqueFd> opened;
    auto own = [&](int fd) {
        opened.emplace_back(fd);
        return fd;
    };
    platform::SpawnRequest req;
    req.argv = argv;
    req.env = env;
    req.end_with_parent = true;
    // Without a given input the child reads end of file at once instead of waiting on the test's
    // own input.
    req.stdin_fd = io.in >= 0 ? io.in : own(open_or_throw("/dev/null", O_RDONLY));
    // A given descriptor wins over a file name, and the kept file comes last. It is made once, so
    // stdout and stderr share it in the order written, and it belongs to the child object because
    // it must outlast this function.
    auto output = [&](int fd, const std::string& file) {
        if (fd >= 0) return fd;
        if (!file.empty()) return own(open_or_throw(file, O_WRONLY | O_CREAT | O_TRUNC));
        if (child.kept_output_ < 0) {
            child.kept_output_ = kept_output_file();
            if (child.kept_output_ < 0) throw std::runtime_error(std::string("no kept output: ") + std::strerror(errno));
        }
        return child.kept_output_;
    };
    req.stdout_fd = output(io.out, io.out_file);
    req.stderr_fd = output(io.err, io.err_file);
    pid_t pid = -1;
    // The error number is the return value, so errno is not consulted. Ownership is taken only
    // after a successful start.
    if (const int rc = platform::spawn_process(req, pid); rc != 0)
        throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
    child.pid_ = pid;
    child.owned_ = true;
    return child;
}

}  // namespace orvid::test
