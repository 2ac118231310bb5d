// src/proc/run_and_wait.cpp
#include "proc/run_and_wait.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <sstream>

#include "base/countdown.h"
#include "base/utf16.h"
#include "fs/process_helpers.h"
#include "platform/process.h"
#include "platform/sys_error.h"
#include "platform/xdg.h"
#include "proc/generic_wait.h"
#include "proc/run_app.h"


namespace orvid::proc {

namespace {

// Starts programs directly or through the desktop's opener, or picks up one already running, and
// wraps each in a TRunWait that watches it through a pidfd. The launch functions prepare the
// capture files, start the child and hand pid, pidfd and file names to the object, which from then
// on owns them. Queries, waits and the watcher thread find the end through refresh_state and
// poll_process, which reap the child, store state and exit code, and then call the client. FSync
// guards the changing fields and FReap lets one thread at a time reap; where both are needed,
// FReap is taken first.
constexpr const char* kElevationMessage =
    "Running a program with administrator rights (\"runas\") is not available on this system";

// Returns -1 on failure. Otherwise release() takes the descriptor out of its guard, so the caller
// must close it; here TRunWait's destructor does.
int pidfd_open_cloexec(pid_t pid) {
    platform::UniqueFd fd;
    if (platform::open_pidfd(pid, fd) != 0) return -1;
    return fd.release();
}

// True when the pidfd is readable (the process ended) within timeout_ms
// (negative: no limit).
bool pidfd_ended(int pidfd, int timeout_ms) {
    pollfd p{pidfd, POLLIN, 0};
    for (;;) {
        const int r = ::poll(&p, 1, timeout_ms);
        // A signal handler may interrupt poll; that says nothing about the process, so the wait is
        // repeated. Other errors count as "not ended".
        if (r < 0 && errno == EINTR) continue;
        return r > 0;
    }
}

// The leading bytes choose the decoding: a UTF-8 mark is cut off, FF FE means little-endian
// UTF-16, and without a mark the bytes pass through utf8_sanitize. False only when the file cannot
// be opened; an empty file gives an empty text and true.
bool read_text_file(const std::string& path, std::string& value) {
    std::ifstream f(path, std::ios::binary);
    if (!f) return false;
    std::stringstream ss;
    ss << f.rdbuf();
    std::string bytes = ss.str();
    if (bytes.size() >= 3 && bytes.compare(0, 3, "\xEF\xBB\xBF") == 0) {
        value = bytes.substr(3);
    } else if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
               static_cast<unsigned char>(bytes[1]) == 0xFE) {
        std::u16string u;
        // Starts after the two mark bytes and takes pairs, low byte first. With FF FE 41 00 42,
        // i=2 gives 0x0041 ("A"); at i=4 the test 5 < 5 fails, so the lone last byte is dropped
        // instead of read past the end.
        for (size_t i = 2; i + 1 < bytes.size(); i += 2)
            u += static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                       (static_cast<unsigned char>(bytes[i + 1]) << 8));
        value = base::utf16_to_utf8(u);
    } else {
        value = base::utf8_sanitize(bytes);
    }
    return true;
}

// Owns only the two descriptors: the destructor closes them but leaves folder and files in place.
// Those are removed by the TRunWait that receives their names, or by remove_capture when no object
// takes them over.
struct Capture {
    std::string folder, out_file, err_file;
    int out_fd = -1, err_fd = -1;
    ~Capture() {
        if (out_fd >= 0) ::close(out_fd);
        if (err_fd >= 0) ::close(err_fd);
    }
    // A private folder and two files only this user can read.
    bool make(int& err) {
        std::string tmpl = platform::temp_dir();
        if (!tmpl.empty() && tmpl.back() != '/') tmpl += '/';
        tmpl += "srun_XXXXXX";
        // mkdtemp writes the chosen name over the XXXXXX, so it needs a writable buffer ending in
        // a null byte.
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        if (!::mkdtemp(buf.data())) {  // mode 0700
            err = errno;
            return false;
        }
        // Set only once the folder exists: after a failed mkdtemp all three names are still empty
        // and remove_capture has nothing to do.
        folder = buf.data();
        out_file = folder + "/srun_output.log";
        err_file = folder + "/srun_output.err";
        out_fd = ::open(out_file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        // Tried only after the first open succeeded, so that errno below belongs to the open that
        // failed.
        if (out_fd >= 0) err_fd = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (out_fd < 0 || err_fd < 0) {
            err = errno;
            return false;
        }
        return true;
    }
};

// The files go before the folder because rmdir removes only an empty one. Empty names are skipped,
// and a file that was not created merely makes unlink fail, so a half-made capture can be passed
// too.
void remove_capture(const std::string& folder, const std::string& out_file, const std::string& err_file) {
    if (!out_file.empty()) ::unlink(out_file.c_str());
    if (!err_file.empty()) ::unlink(err_file.c_str());
    if (!folder.empty()) ::rmdir(folder.c_str());
}

// Starts argv with the capture descriptors on 1 and 2 (when given) and
// nothing to read on 0. 0 or errno.
int spawn_child(const std::vector<std::string>& argv, const std::string& folder, int out_fd, int err_fd, pid_t& pid) {
    platform::UniqueFd null_in(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    platform::SpawnRequest req;
    req.argv = argv;
    req.cwd = folder;
    req.stdin_fd = null_in.get();
    req.stdout_fd = out_fd;
    req.stderr_fd = err_fd;
    return platform::spawn_process(req, pid);
}

// Builds the object for a launch that produced no process: pid 0 makes the constructor set
// ptsError with the given code. With a capture, the object also takes over its files.
std::shared_ptr<TRunWait> failed_launch(const std::vector<std::string>& argv, const std::string& folder,
                                        bool elevated, uint32_t code, const std::string& message,
                                        Capture* cap) {
    std::string cf, of, ef;
    if (cap) {
        // The message goes into the error capture, so that a caller who only looks at read_stderr
        // finds the reason there.
        if (cap->err_fd >= 0) {
            const std::string text = message + "\n";
            ssize_t w = ::write(cap->err_fd, text.data(), text.size());
            (void)w;
        }
        cf = cap->folder;
        of = cap->out_file;
        ef = cap->err_file;
    }
    return std::make_shared<TRunWait>(0, -1, false, argv, folder, cf, of, ef, elevated, code, message);
}

}  // namespace

// ---------------------------------------------------------------- TRunWait
TRunWait::TRunWait(pid_t pid, int pidfd, bool child, std::vector<std::string> args, std::string folder,
                   std::string capture_folder, std::string stdout_file, std::string stderr_file, bool elevated,
                   uint32_t error_code, std::string error_message)
    : FPid(pid),
      FPidfd(pidfd),
      FChild(child),
      Fargs(std::move(args)),
      Fworking_folder(std::move(folder)),
      Fcapture_folder(std::move(capture_folder)),
      Fstdout_file(std::move(stdout_file)),
      Fstderr_file(std::move(stderr_file)),
      Felevated(elevated),
      Ferror_text(std::move(error_message)) {
    // Without a process there is no end to wait for, so the object is born finished. With a
    // process it stays in ptsRunning until a refresh sees otherwise.
    if (pid == 0) {
        FExit_code = error_code;
        Fstate = ptsError;
    }
}

// Letting go of the object does not end the program; kill does that. The reaping works through the
// pidfd and so must come before the close. The capture files disappear here, so their texts must
// be read earlier.
TRunWait::~TRunWait() {
    if (FChild && FPidfd >= 0) {
        int status = 0;
        platform::reap_pidfd(FPidfd, status);  // no zombie when it already ended
    }
    if (FPidfd >= 0) ::close(FPidfd);
    remove_capture(Fcapture_folder, Fstdout_file, Fstderr_file);
}

// Hands out the client only when the state really changes, so storing the same state twice tells
// nobody twice. The client is copied under the lock and called later by notify, after the lock is
// released.
bool TRunWait::store_state(eProcessTermState s, uint32_t code, std::shared_ptr<IRunTerminationEvent>& client) {
    std::lock_guard<std::recursive_mutex> l(FSync);
    const bool changed = s != Fstate;
    Fstate = s;
    FExit_code = code;
    client = changed ? Fterm_event : nullptr;
    return changed;
}

void TRunWait::notify(const std::shared_ptr<IRunTerminationEvent>& client) {
    if (!client) return;
    // The client gets a shared pointer to this object, so the object must be owned by a
    // shared_ptr; a constructor or destructor could not do this.
    auto self = shared_from_this();
    if (client->call_in_main_thread()) call_in_main_thread([&] { client->process_ended(self); });
    else client->process_ended(self);
}

bool TRunWait::change_state(eProcessTermState s, uint32_t code) {
    std::shared_ptr<IRunTerminationEvent> client;
    const bool changed = store_state(s, code, client);
    notify(client);
    return changed;
}

// Looks once, without blocking, whether the process ended. FReap is held from the state check
// until the result is stored: a child can be reaped only once, and a second thread coming in
// between would get an error and store ptsError over the true exit code.
eProcessTermState TRunWait::poll_process() {
    std::unique_lock<std::mutex> reap(FReap);
    {
        std::lock_guard<std::recursive_mutex> l(FSync);
        if (Fstate != ptsRunning && Fstate != ptsStopped) return Fstate;  // seen by the other thread
    }
    eProcessTermState s = ptsRunning;
    uint32_t code = 0;
    if (FChild) {
        int status = 0;
        const int r = platform::reap_pidfd(FPidfd, status);
        // 0 means the child was reaped, EAGAIN that it still runs; other results mean its end can
        // no longer be learned, which becomes ptsError.
        if (r == 0) {
            s = ptsExited;
            std::lock_guard<std::recursive_mutex> l(FSync);
            // FKilled alone is not enough, as the program may end by itself just before the signal
            // takes effect. After kill(7), a death by SIGKILL reports 7, but a normal exit with 3
            // fails WIFSIGNALED and goes through exit_code_from_status.
            if (FKilled && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) code = FKill_code;
            else code = platform::exit_code_from_status(status);
        } else if (r != EAGAIN) {
            s = ptsError;
        }
    } else if (pidfd_ended(FPidfd, 0)) {
        // Not our child: its exit code is not ours to read.
        s = ptsExited;
        std::lock_guard<std::recursive_mutex> l(FSync);
        if (FKilled) code = FKill_code;
    }
    if (s == ptsRunning) return s;
    // The end is stored before the next thread may look; the client hears
    // of it with no lock held.
    std::shared_ptr<IRunTerminationEvent> client;
    // change_state would not do here: it calls the client straight away, while FReap is still
    // held.
    store_state(s, code, client);
    reap.unlock();
    notify(client);
    return s;
}

// True means finished, in whatever end state. The state is read under the lock but polled without
// it; poll_process checks again, since another thread may have stored the end meanwhile.
bool TRunWait::refresh_state() {
    eProcessTermState s;
    {
        std::lock_guard<std::recursive_mutex> l(FSync);
        s = Fstate;
    }
    if (s != ptsRunning && s != ptsStopped) return true;
    // Nothing can be watched without a pidfd, so the object ends as ptsInvalid rather than seeming
    // to run for ever.
    if (FPid <= 0 || FPidfd < 0) {
        change_state(ptsInvalid, static_cast<uint32_t>(FPid));
        return true;
    }
    return poll_process() != ptsRunning;
}

uint32_t TRunWait::exit_code() { std::lock_guard<std::recursive_mutex> l(FSync); return FExit_code; }
eProcessTermState TRunWait::state() { std::lock_guard<std::recursive_mutex> l(FSync); return Fstate; }
std::string TRunWait::command_line() { std::lock_guard<std::recursive_mutex> l(FSync); return args_to_command_line(Fargs); }
std::string TRunWait::working_folder() { std::lock_guard<std::recursive_mutex> l(FSync); return Fworking_folder; }
bool TRunWait::killed() { std::lock_guard<std::recursive_mutex> l(FSync); return FKilled; }
std::vector<std::string> TRunWait::Args() { std::lock_guard<std::recursive_mutex> l(FSync); return Fargs; }
std::string TRunWait::error_text() { std::lock_guard<std::recursive_mutex> l(FSync); return Ferror_text; }

// A wait of 0 ms is one poll, so asking can itself discover the end, reap the child and call the
// client.
bool TRunWait::running() { return state() == ptsRunning && wait(0, nullptr) == 1; }

void TRunWait::mark_exited(uint32_t code) { change_state(ptsExited, code); }

uint8_t TRunWait::wait(uint32_t milliseconds, std::shared_ptr<base::IGuiMessageProcessor> processor) {
    // With a processor the wait is cut into 20 ms slices: 50 ms become about 20, 20 and 10. A
    // shorter time, or a wait without a processor, is one slice.
    const uint32_t slice = (processor && milliseconds >= 20) ? 20 : milliseconds;
    base::THRTimeout timeout;
    timeout.start(milliseconds);
    for (;;) {
        if (refresh_state()) return 0;
        const uint32_t left = timeout.remaining_ms();
        // Without a limit, a processor still needs its 20 ms slices, while a plain wait can block
        // in poll (-1) until the process ends.
        const int ms = left == base::kInfiniteMs ? (processor ? 20 : -1) : static_cast<int>(std::min(slice, left));
        if (!pidfd_ended(FPidfd, ms) && processor) processor->HandleMessage();
        // Checked before the time-out, so that a program ending in the last slice gives 0 and not
        // 1.
        if (refresh_state()) return 0;
        if (timeout.expired()) return 1;
    }
}

// Only sends the signal: the state stays as it is until a later refresh reaps the process, so wait
// must follow when the end itself matters. FSync is held throughout, so poll_process cannot read
// FKilled between the signal and the two assignments.
bool TRunWait::kill(uint32_t code) {
    std::lock_guard<std::recursive_mutex> l(FSync);
    if (Fstate != ptsRunning && Fstate != ptsStopped) return false;
    if (FPidfd < 0) return false;
    // Signals go through the pidfd: a recycled pid can never be hit.
    if (platform::pidfd_signal(FPidfd, SIGKILL) != 0) return false;
    FKilled = true;
    FKill_code = code;
    return true;
}

// Body of the watcher thread. The blocking poll only wakes it; refresh_state does the reaping and
// calls the client, unless another thread was faster, and then the loop simply ends.
void TRunWait::completion_wait() {
    while (!refresh_state()) {
        // poll ignores a negative descriptor, so an unlimited wait on one would never return.
        if (FPidfd < 0) break;
        pidfd_ended(FPidfd, -1);
    }
}

void TRunWait::SetCompletionEvent(std::shared_ptr<IRunTerminationEvent> aEvent) {
    std::lock_guard<std::recursive_mutex> l(FSync);
    if (aEvent == Fterm_event) return;
    Fterm_event = aEvent;
    // One watcher serves all later clients: store_state reads Fterm_event when the end is stored,
    // so replacing or clearing the client needs no new thread.
    if (Fthread_started || !aEvent) return;
    Fthread_started = true;
    // The thread's own reference keeps the destructor from closing the pidfd while the thread is
    // waiting on it.
    auto self = shared_from_this();
    start_owned_thread([self] { self->completion_wait(); });
}

bool TRunWait::read_stdout(std::string& value) {
    value.clear();
    std::string f;
    {
        std::lock_guard<std::recursive_mutex> l(FSync);
        // Only the name is copied under the lock; a long file is read without holding up other
        // callers. While the program runs, the text is what it has written so far.
        f = Fstdout_file;
    }
    return !f.empty() && read_text_file(f, value);
}

bool TRunWait::read_stderr(std::string& value) {
    value.clear();
    std::string f;
    {
        std::lock_guard<std::recursive_mutex> l(FSync);
        f = Fstderr_file;
    }
    return !f.empty() && read_text_file(f, value);
}

// ---------------------------------------------------------------- launches
bool shell_execute_argv(std::shared_ptr<IRunWait>& rw, const std::vector<std::string>& argv, const std::string& folder,
                        bool elevated, bool capture_output, bool hidden) {
    (void)hidden;  // programs started here never open a console window
    rw.reset();
    if (argv.empty() || argv[0].empty()) return false;
    // Closes this process's copies of the capture descriptors on every return; the child writes
    // through its own.
    Capture cap;
    if (capture_output) {
        int err = 0;
        if (!cap.make(err)) {
            const int32_t st = platform::status_from_errno(err);
            rw = failed_launch(argv, folder, elevated, static_cast<uint32_t>(st),
                               "Cannot create the output capture files: " + platform::errno_text(err), nullptr);
            // The object above got no capture (nullptr), so whatever make left behind has to be
            // removed here.
            remove_capture(cap.folder, cap.out_file, cap.err_file);
            return false;
        }
    }
    if (elevated) {
        rw = failed_launch(argv, folder, true, static_cast<uint32_t>(platform::ERROR_NOT_SUPPORTED), kElevationMessage,
                           capture_output ? &cap : nullptr);
        return false;
    }
    // A lone document or folder opens with the desktop's program.
    struct stat st{};
    // A name without a slash is left to the PATH lookup, and arguments rule out a document.
    // Folders need their own test because X_OK on a folder means it may be entered: /tmp would
    // otherwise pass as a program, while a plain /tmp/report.pdf is caught by access.
    if (argv.size() == 1 && argv[0].find('/') != std::string::npos && ::stat(argv[0].c_str(), &st) == 0 &&
        (S_ISDIR(st.st_mode) || ::access(argv[0].c_str(), X_OK) != 0)) {
        const bool ok = fs::open_document(argv[0]);
        auto obj = std::make_shared<TRunWait>(0, -1, false, argv, folder, cap.folder, cap.out_file, cap.err_file,
                                              false, ok ? 0u : static_cast<uint32_t>(platform::ERROR_NOT_SUPPORTED),
                                              ok ? "" : "No program could open " + argv[0]);
        // The opened document has no process to watch. Pid 0 made the object ptsError, and this
        // turns it into ptsExited with code 0.
        if (ok) obj->mark_exited(0);
        rw = obj;
        return ok;
    }
    pid_t pid = 0;
    const int err = spawn_child(argv, folder, cap.out_fd, cap.err_fd, pid);
    if (err != 0) {
        rw = failed_launch(argv, folder, false, static_cast<uint32_t>(platform::status_from_errno(err)),
                           "Cannot start " + argv[0] + ": " + platform::errno_text(err),
                           capture_output ? &cap : nullptr);
        return false;
    }
    // Opening by pid after the start is sound even for a child that has already ended, since an
    // unreaped child keeps its pid.
    const int pidfd = pidfd_open_cloexec(pid);
    rw = std::make_shared<TRunWait>(pid, pidfd, true, argv, folder, cap.folder, cap.out_file, cap.err_file, false, 0,
                                    "");
    return true;
}

bool shell_execute_cmdline(std::shared_ptr<IRunWait>& rw, const std::string& cmd_line, const std::string& folder,
                           bool elevated, bool capture_output, bool hidden) {
    rw.reset();
    return shell_execute_argv(rw, split_command_line(cmd_line), folder, elevated, capture_output, hidden);
}

bool shell_execute_notify(const std::string& cmd_line, const std::string& folder, bool elevated, bool capture_output,
                          bool hidden, std::shared_ptr<IRunTerminationEvent> completion) {
    std::shared_ptr<IRunWait> rw;
    const bool ok = shell_execute_cmdline(rw, cmd_line, folder, elevated, capture_output, hidden);
    // The local rw is the only other owner: with a client the watcher thread keeps the object
    // alive after the return, with a null one it is destroyed here and the program runs on
    // unwatched.
    if (rw) rw->SetCompletionEvent(std::move(completion));
    return ok;
}

bool find_running_process_wait(const std::string& exe_name, std::shared_ptr<IRunWait>& rw) {
    rw.reset();
    if (exe_name.empty()) return false;
    // Keeps what follows the last slash: in /usr/bin/vim it is at 8, so the name starts at 9 and
    // is "vim".
    const std::string name = exe_name.substr(exe_name.rfind('/') == std::string::npos ? 0 : exe_name.rfind('/') + 1);
    const uint32_t pid = fs::find_process(name, true);
    if (pid == fs::kNoProcess) return false;
    const int pidfd = pidfd_open_cloexec(static_cast<pid_t>(pid));
    // The process may have ended since it was found; that counts as not running.
    if (pidfd < 0) return false;
    const std::string image = fs::get_process_image_name(pid);
    // Passed as no child of ours (false), so it is polled but not reaped, and its exit code reads
    // 0 unless this object killed it.
    rw = std::make_shared<TRunWait>(static_cast<pid_t>(pid), pidfd, false, std::vector<std::string>{image}, "", "", "",
                                    "", false, 0, "");
    return true;
}

}  // namespace orvid::proc
