// src/proc/run_app.cpp
#include "proc/run_app.h"
#include "proc/program_end.h"

#include <signal.h>
#include <sys/wait.h>

#include <condition_variable>
#include <mutex>
#include <shared_mutex>
#include <system_error>
#include <thread>

#include "base/format.h"
#include "base/highres_time.h"
#include "fs/environment.h"
#include "log/log_module.h"
#include "platform/process.h"
#include "platform/sys_error.h"
#include "proc/child_reaper.h"
#include "proc/output_capture.h"
#include "proc/thread_registry.h"

namespace orvid::proc {

namespace {

using platform::TEventFd;
using platform::UniqueFd;

constexpr size_t kStdoutChunk = 65536;
constexpr size_t kStderrChunk = 32768;
// After the child has ended, output is still read until end of file on both
// pipes; a grandchild that keeps a pipe open is given this long without data,
// and at most kDrainCapMs in all.
constexpr int kDrainIdleMs = 250;
constexpr int kDrainCapMs = 2000;
// How long a child killed with SIGKILL may take to end before the run stops
// waiting for it and hands it to the reaper (proc/child_reaper.h): one that
// takes longer sleeps in a system call that a drive does not answer.
constexpr int kKilledGraceMs = 1000;

bool needs_quotes(const std::string& a) {
    if (a.empty()) return true;
    for (char c : a)
        switch (c) {
            case '\t': case ' ': case '"': case '*': case '?': case '<': case '>': case '|': return true;
            default: break;
        }
    return false;
}

std::string format_text(const char* fmt, base::Args args) { return base::format(fmt, args); }

}  // namespace

std::string args_to_command_line(const std::vector<std::string>& args) {
    std::string out;
    for (size_t i = 0; i < args.size(); ++i) {
        if (i) out += ' ';
        const std::string& a = args[i];
        if (!needs_quotes(a)) {
            out += a;
            continue;
        }
        out += '"';
        for (char c : a) {
            if (c == '"') out += '\\';
            out += c;
        }
        out += '"';
    }
    return out;
}

std::vector<std::string> split_command_line(const std::string& cmd_line) {
    std::vector<std::string> pieces;
    std::string cur;
    bool in_quotes = false;
    for (char c : cmd_line) {
        if (c == '"') in_quotes = !in_quotes;
        if ((c == ' ' || c == '\t') && !in_quotes) {
            if (!cur.empty()) pieces.push_back(std::move(cur));
            cur.clear();
            continue;
        }
        cur += c;
    }
    if (!cur.empty()) pieces.push_back(std::move(cur));
    for (std::string& p : pieces) {
        if (p.size() < 2 || p.front() != '"' || p.back() != '"') continue;
        std::string inner = p.substr(1, p.size() - 2);
        std::string out;
        for (size_t i = 0; i < inner.size(); ++i) {
            if (inner[i] == '"') {
                if (i + 1 < inner.size() && inner[i + 1] == '"') {
                    out += '"';
                    ++i;
                }
                continue;  // a lone quote is dropped
            }
            out += inner[i];
        }
        p = std::move(out);
    }
    return pieces;
}

class TRunApp final : public IRunApp, public std::enable_shared_from_this<TRunApp> {
public:
    TRunApp(std::vector<std::string> argv, std::string app_name, std::string current_dir)
        : FArgs(std::move(argv)), Fapplication_name(std::move(app_name)), Fcurrent_dir(std::move(current_dir)) {}
    ~TRunApp() override {
        run_thread_.join();
        kill_thread_.join();
    }

    int64_t Getid() override { return get(Fid); }
    void Setid(int64_t v) override { set(Fid, v); }
    int64_t Gettag() override { return get(Ftag); }
    void Settag(int64_t v) override { set(Ftag, v); }
    std::string Getcommand_line() override {
        std::shared_lock l(mu_);
        return args_to_command_line(FArgs);
    }
    void Setcommand_line(const std::string& v) override {
        auto a = split_command_line(v);
        std::unique_lock l(mu_);
        if (Fstate == runapp_ready) FArgs = std::move(a);
    }
    bool getis_running() override { return getstate() == runapp_running; }
    std::string Getdefault_dir() override { return get(Fcurrent_dir); }
    void Setdefault_dir(const std::string& v) override { set_ready(Fcurrent_dir, v); }
    bool getis_finished() override { return getstate() == runapp_terminated; }
    bool Getstderr_to_stdout() override { return get(Fstderr_to_stdout); }
    void Setstderr_to_stdout(bool v) override { set_ready(Fstderr_to_stdout, v); }
    bool Gethidden() override { return get(Fhidden); }
    void Sethidden(bool v) override { set_ready(Fhidden, v); }
    ERunAppState getstate() override { return get(Fstate); }
    std::string Getapplication_name() override { return get(Fapplication_name); }
    void Setapplication_name(const std::string& v) override { set_ready(Fapplication_name, v); }
    uint32_t getexit_code() override { return get(Fexit_Code); }
    bool Getrecord_stdout() override { return get(Frecord_stdout); }
    void Setrecord_stdout(bool v) override { set(Frecord_stdout, v); }
    bool Getrecord_stderr() override { return get(Frecord_stderr); }
    void Setrecord_stderr(bool v) override { set(Frecord_stderr, v); }
    TLines getstdout_rec() override { return get(FStdoutRec); }
    TLines getstderr_rec() override { return get(FStderrRec); }
    TLines getstdout_rec_utf8() override { return get(FStdoutRec); }
    TLines getstderr_rec_utf8() override { return get(FStderrRec); }
    bool Getline_split() override { return get(Fline_split); }
    void Setline_split(bool v) override { set_ready(Fline_split, v); }
    bool Getstderr_is_stdout() override { return get(Fstderr_is_stdout); }
    void Setstderr_is_stdout(bool v) override { set(Fstderr_is_stdout, v); }
    bool Getsudo() override { return false; }
    void Setsudo(bool) override {}
    std::string Getsudo_password() override { return {}; }
    void Setsudo_password(const std::string&) override {}
    std::string Getsudo_username() override { return {}; }
    void Setsudo_username(const std::string&) override {}
    uint32_t Getrun_timeout() override { return get(Frun_timeout); }
    void Setrun_timeout(uint32_t ms) override { set(Frun_timeout, ms); }
    bool Getends_with_program() override { return get(Fends_with_program); }
    void Setends_with_program(bool v) override { set(Fends_with_program, v); }
    std::map<std::string, std::string> getenv() override { return get(Fenv); }
    bool Getmerge_env() override { return get(Fmerge_env); }
    void Setmerge_env(bool v) override { set_ready(Fmerge_env, v); }
    std::vector<std::string> Getargs() override { return get(FArgs); }
    void Setargs(const std::vector<std::string>& v) override { set(FArgs, v); }
    base::TVarRec Gettag_value() override { return get(Ftag_value); }
    void Settag_value(const base::TVarRec& v) override { set(Ftag_value, v); }
    ERunAppTerminationReason Getterm_reason() override { return get(Fterm_reason); }
    bool killed() override { return Getterm_reason() == termreason_killed; }
    bool child_left() override { return get(Fchild_left); }
    void Setshared_fd(int fd) override { set(Fshared_fd, fd); }

    void WaitAppStop(int64_t& senderid, int64_t& sendertag, ERunAppTerminationReason& reason,
                     uint32_t& exit_code) override {
        {
            std::unique_lock l(stop_mu_);
            stop_cv_.wait(l, [this] { return Fapp_stopped; });
        }
        std::shared_lock l(mu_);
        senderid = Fid;
        sendertag = Ftag;
        reason = Fterm_reason;
        exit_code = Fexit_Code;
    }

    bool write_stdin(const std::string& data) override {
        std::shared_ptr<UniqueFd> fd;
        {
            std::shared_lock l(mu_);
            fd = FStdInWrite;
        }
        if (!fd || !fd->valid()) return false;
        return platform::write_all(fd->get(), data) == 0;
    }

    bool run(bool Async) override {
        if (!begin_run()) return getstate() != runapp_terminated && getstate() != runapp_error;
        if (!Async) {
            // The caller would only wait: the run happens on its thread.
            auto self = shared_from_this();
            internal_run();
            return getexit_code() == 0;
        }
        if (!start_run_thread([self = shared_from_this()]() mutable {
                self->internal_run();
                self.reset();
            }))
            fail_without_thread([this] { end_run(); });
        return true;
    }

    bool glue(uint32_t aPID, bool Async) override {
        if (!begin_run()) return getstate() != runapp_terminated && getstate() != runapp_error;
        if (!Async) {
            auto self = shared_from_this();
            internal_glue(static_cast<pid_t>(aPID));
            return getexit_code() == 0;
        }
        if (!start_run_thread([self = shared_from_this(), aPID]() mutable {
                self->internal_glue(static_cast<pid_t>(aPID));
                self.reset();
            }))
            fail_without_thread([this] { end_glue(); });
        return true;
    }

    bool reset(bool reset_env) override {
        std::unique_lock l(mu_);
        if (Fstate != runapp_error && Fstate != runapp_terminated) return false;
        Fstate = runapp_ready;
        FStdInWrite.reset();
        FPidfd.reset();
        FPid = 0;
        Fkill.reset();
        {
            // Re-armed, so that WaitAppStop of the next run waits for that run.
            std::lock_guard g(stop_mu_);
            Fapp_stopped = false;
        }
        Fterm_reason = termreason_none;
        Fchild_ended = false;
        Fchild_left = false;
        Fexit_Code = 0;
        Fhave_progress = false;
        Fprogress = 0;
        FStdoutRec.clear();
        FStderrRec.clear();
        if (reset_env) Fenv.clear();
        return true;
    }

    bool GenerateCtrlBreak() override { return signal_child(SIGTERM); }
    bool GenerateCtrlC() override { return signal_child(SIGINT); }
    bool suspend_process() override { return signal_child(SIGSTOP); }
    bool resume_process() override { return signal_child(SIGCONT); }

    bool kill(uint32_t aExit_code) override {
        {
            // Also while the run is starting: the run thread looks at the kill
            // event as soon as the child exists, so a job cancelled while its
            // child starts is not left running.
            std::unique_lock l(mu_);
            if (Fstate != runapp_running && Fstate != runapp_initrun) return false;
            if (Fstate == runapp_running && FPid == 0) return false;
            if (Fchild_ended) {
                // The program has exited and only its output is still being
                // read (a grandchild holds a pipe): the code it returned
                // stays; the kill only cuts the reading short.
                if (Fkill) Fkill->set();
                return false;
            }
            Fexit_Code = aExit_code;
            // Made with the run, which ends once the run thread is done
            // with it: set under the lock, it is the one the run watches.
            if (Fkill) Fkill->set();
        }
        return true;
    }

    bool schedule_kill(uint32_t aDelay, TAppShutdownProc acompletion, uint32_t aExit_code) override {
        ERunAppState st = getstate();
        if (st != runapp_initrun && st != runapp_running) {
            if (acompletion) acompletion(shared_from_this(), 0);
            return false;
        }
        std::lock_guard g(kill_thread_mu_);
        kill_thread_.join();
        kill_thread_ = TRegisteredThread(
            [self = shared_from_this(), aDelay, acompletion, aExit_code]() mutable {
                uint8_t result = 0;
                try {
                    uint32_t left = aDelay;
                    while (left > 0 && self->getis_running()) {
                        base::hr_sleep(100);
                        left -= std::min<uint32_t>(left, 100);
                    }
                    // 2 when this kill is what ends the child: the check right
                    // after it must not depend on how fast the child dies.
                    ERunAppState s = self->getstate();
                    bool killed = false;
                    if (s == runapp_initrun || s == runapp_running) killed = self->kill(aExit_code);
                    if (self->getis_running()) killed = self->kill(aExit_code) || killed;
                    result = killed ? 2 : 1;
                } catch (...) {
                }
                if (acompletion) acompletion(self, result);
                self.reset();
            },
            TThreadExit::leave_running);
        return true;
    }

    int register_sinks(std::shared_ptr<IAppStdHandleSink> handle_sink,
                       std::shared_ptr<IAppStartStopSink> startstop_sink) override {
        std::unique_lock l(mu_);
        if (Fstate != runapp_ready) return -1;
        int n = 0;
        if (handle_sink) {
            FStdHandleSink = std::move(handle_sink);
            ++n;
        }
        if (startstop_sink) {
            FStartStopSink = std::move(startstop_sink);
            ++n;
        }
        return n;
    }

    std::shared_ptr<IAppStartStopSink> register_startstop_sink(std::shared_ptr<IAppStartStopSink> asink) override {
        std::unique_lock l(mu_);
        std::swap(FStartStopSink, asink);
        return asink;
    }

    bool clear_sinks() override {
        std::unique_lock l(mu_);
        FStdHandleSink.reset();
        FStartStopSink.reset();
        return Fstate != runapp_terminated;
    }
    void clear_stdout_rec() override {
        std::unique_lock l(mu_);
        FStdoutRec.clear();
    }
    void clear_stderr_rec() override {
        std::unique_lock l(mu_);
        FStderrRec.clear();
    }
    int add_environment(const std::string& key, const std::string& value) override {
        std::unique_lock l(mu_);
        Fenv[key] = value;
        return static_cast<int>(Fenv.size());
    }

private:
    template <typename T>
    T get(const T& field) {
        std::shared_lock l(mu_);
        return field;
    }
    template <typename T, typename V>
    void set(T& field, V&& v) {
        std::unique_lock l(mu_);
        field = std::forward<V>(v);
    }
    template <typename T, typename V>
    void set_ready(T& field, V&& v) {
        std::unique_lock l(mu_);
        if (Fstate == runapp_ready) field = std::forward<V>(v);
    }

    // A run begins: ready becomes initrun (false in any other state, which
    // run and glue answer as before), with the run's kill event. The
    // descriptors a run needs exist only from here to its end, so that a
    // runner made long before it runs (a queued job) holds none.
    bool begin_run() {
        {
            std::unique_lock l(mu_);
            if (Fstate != runapp_ready) return false;
            Fstate = runapp_initrun;
            Fkill = std::make_shared<TEventFd>();
        }
        run_thread_.join();
        return true;
    }

    // The run thread; false when the system gives no thread (nothing started).
    bool start_run_thread(std::function<void()> body) {
        try {
            run_thread_ = TRegisteredThread(std::move(body), TThreadExit::leave_running);
            return true;
        } catch (const std::system_error&) {
            return false;
        }
    }

    // A run that got no thread ends on the caller's as a start that failed:
    // the owner hears about_to_start, then terminated, with the reason.
    template <typename End>
    void fail_without_thread(End end) {
        notify_about_to_start();
        fail_errno(EAGAIN);
        end();
    }

    // The run's kill event; a failed start when none could be made.
    std::shared_ptr<TEventFd> kill_event() {
        std::shared_lock l(mu_);
        return Fkill;
    }

    bool signal_child(int sig) {
        std::shared_ptr<UniqueFd> pidfd;
        {
            std::shared_lock l(mu_);
            if (Fstate != runapp_running || FPid == 0) return false;
            pidfd = FPidfd;
        }
        if (!pidfd || !pidfd->valid()) return false;
        return platform::pidfd_signal(pidfd->get(), sig) == 0;
    }

    // A start that failed: the status and the text, also when stderr is not
    // recorded; the handle sink does not see it.
    void fail_start(uint32_t code, std::string text) {
        std::unique_lock l(mu_);
        Fexit_Code = code;
        Fstate = runapp_error;
        FStderrRec.push_back(std::move(text));
        FStdInWrite.reset();
    }
    void fail_errno(int err) {
        int32_t st = platform::status_from_errno(err);
        if (st == 0) st = platform::ERROR_INVALID_FUNCTION;
        fail_start(static_cast<uint32_t>(st), platform::errno_text(err));
    }

    void notify_about_to_start() {
        std::shared_ptr<IAppStartStopSink> s = get(FStartStopSink);
        if (!s) return;
        try {
            s->about_to_start(shared_from_this());
        } catch (...) {
            // A sink must not raise here; the run goes on without harm.
        }
    }
    void notify_app_started() {
        std::shared_ptr<IAppStartStopSink> s = get(FStartStopSink);
        if (!s) return;
        try {
            s->started(shared_from_this());
        } catch (...) {
            std::unique_lock l(mu_);
            if (FStartStopSink == s) FStartStopSink.reset();
        }
    }
    void notify_app_terminated() {
        std::shared_ptr<IAppStartStopSink> s;
        {
            std::unique_lock l(mu_);
            s = std::move(FStartStopSink);
            FStartStopSink.reset();
            FStdHandleSink.reset();
        }
        if (s) {
            // What takes the run's end (a task's verdict, its records) must
            // not fail unsaid: the run has ended whatever it raised.
            try {
                s->terminated(shared_from_this());
            } catch (const std::exception& e) {
                log::log_to_root(log::LK_ERROR, "The end of a run of %s was not taken: %s",
                                 {FArgs.empty() ? std::string() : FArgs.front(), std::string(e.what())});
            } catch (...) {
                log::log_to_root(log::LK_ERROR, "The end of a run of %s was not taken: %s",
                                 {FArgs.empty() ? std::string() : FArgs.front(), std::string("unknown error")});
            }
        }
        {
            std::lock_guard g(stop_mu_);
            Fapp_stopped = true;
        }
        stop_cv_.notify_all();
    }

    void end_run() {
        {
            std::unique_lock l(mu_);
            FStdInWrite.reset();
            FPidfd.reset();
            FPid = 0;
            Fkill.reset();  // the run's descriptors end with it
            Fstate = runapp_terminated;
        }
        notify_app_terminated();
    }

    // Blocks until the child behind pidfd has ended and reaps it.
    static int wait_and_reap(int pidfd, int& status) {
        for (;;) {
            int err = 0;
            int r = platform::wait_readable(&pidfd, 1, -1, err);
            if (r == -2) return err;
            int rc = platform::reap_pidfd(pidfd, status);
            if (rc != EAGAIN) return rc;
        }
    }

    void process_output(std::string_view chunk, bool is_stderr, TFragEntry& frag, TLines& lines) {
        lines.clear();
        if (!split_output_chunk(chunk, frag, lines)) return;
        float pct = 0;
        bool have_pct = !chunk.empty() && parse_progress(chunk, pct);
        std::shared_ptr<IAppStdHandleSink> sink;
        bool as_stdout = true;
        {
            std::unique_lock l(mu_);
            if (have_pct) {
                Fhave_progress = true;
                Fprogress = pct;
            }
            sink = FStdHandleSink;
            if (is_stderr) {
                if (Frecord_stderr) FStderrRec.insert(FStderrRec.end(), lines.begin(), lines.end());
                if (Fstderr_to_stdout) {
                    if (Frecord_stdout) FStdoutRec.insert(FStdoutRec.end(), lines.begin(), lines.end());
                } else {
                    as_stdout = false;
                }
            } else if (Frecord_stdout) {
                FStdoutRec.insert(FStdoutRec.end(), lines.begin(), lines.end());
            }
        }
        if (!sink) return;
        auto self = shared_from_this();
        if (as_stdout)
            sink->stdout_lines(self, lines);
        else
            sink->stderr_lines(self, lines);
    }

    // Watches the child and reads both pipes in one loop: until end of file
    // on both, not only until the child ends, so nothing written right before
    // the end is lost. Kill and time-out end the child with SIGKILL; a failed
    // wait kills it too and stops reading.
    void watch_and_read(int pidfd, uint32_t timeout, int out_fd, int err_fd, bool have_stdout, bool split,
                        bool ends_with_program, const TEventFd& kill_ev) {
        struct Stream {
            int fd;
            bool is_stderr;
            size_t chunk;
            TFragEntry frag;
        };
        Stream streams[2];
        int n = 0;
        if (have_stdout) streams[n++] = Stream{out_fd, false, kStdoutChunk, TFragEntry{{}, split, false}};
        // Without a pipe of its own, standard error is delivered as output.
        streams[n++] = Stream{err_fd, have_stdout, have_stdout ? kStderrChunk : kStdoutChunk,
                              TFragEntry{{}, split, false}};
        std::string buf(kStdoutChunk, '\0');
        TLines lines;
        const int64_t start = platform::monotonic_ms();
        bool child_ended = false, signalled = false, drain_cut = false;
        int64_t ended_at = 0, last_data = 0, signalled_at = 0;
        // The program's end kills the child as a kill does, where asked.
        const int end_fd = ends_with_program ? program_end_fd() : -1;
        while (!drain_cut) {
            int fds[5];
            int role[5];  // stream index, -1 pidfd, -2 kill event (or the program's end)
            int m = 0;
            for (int i = 0; i < n; ++i)
                if (streams[i].fd >= 0) {
                    role[m] = i;
                    fds[m++] = streams[i].fd;
                }
            if (m == 0 && child_ended) break;
            if (!child_ended) {
                role[m] = -1;
                fds[m++] = pidfd;
            }
            if (!signalled) {
                // While draining, a kill ends the reading.
                role[m] = -2;
                fds[m++] = kill_ev.fd();
                if (end_fd >= 0) {
                    role[m] = -2;
                    fds[m++] = end_fd;
                }
            }
            int wait_ms = -1;
            const int64_t now = platform::monotonic_ms();
            if (signalled && !child_ended) {
                if (now - signalled_at >= kKilledGraceMs) {
                    // Killed and still there: not waited for any longer.
                    give_up_child();
                    break;
                }
                wait_ms = static_cast<int>(signalled_at + kKilledGraceMs - now);
            } else if (child_ended) {
                const int64_t left = std::min(last_data + kDrainIdleMs, ended_at + kDrainCapMs) - now;
                if (left <= 0) break;  // a grandchild holds a pipe open
                wait_ms = static_cast<int>(left);
            } else if (!signalled && timeout != kInfiniteTimeout) {
                int64_t left = static_cast<int64_t>(timeout) - (now - start);
                wait_ms = left < 0 ? 0 : static_cast<int>(std::min<int64_t>(left, INT32_MAX));
            }
            bool ready[5] = {};
            int err = 0;
            int r = platform::poll_readable(fds, ready, static_cast<size_t>(m), wait_ms, err);
            if (r < 0) {
                // The wait itself failed: the child must not outlive the run.
                if (!child_ended) {
                    platform::pidfd_signal(pidfd, SIGKILL);
                    int status;
                    wait_and_reap(pidfd, status);
                }
                int32_t st = platform::status_from_errno(err);
                fail_start(static_cast<uint32_t>(st ? st : platform::ERROR_INVALID_FUNCTION), platform::errno_text(err));
                break;
            }
            if (r == 0) {
                // The drain time and a killed child's grace are checked above.
                if (child_ended || signalled) continue;
                {
                    std::unique_lock l(mu_);
                    Fterm_reason = termreason_timedout;
                    Fexit_Code = kRunTimeoutExitCode;
                }
                platform::pidfd_signal(pidfd, SIGKILL);
                signalled = true;
                signalled_at = platform::monotonic_ms();
                continue;
            }
            // Standard output first when both have data; one read each.
            for (int k = 0; k < m; ++k) {
                if (!ready[k]) continue;
                if (role[k] == -1) {
                    // The code is read and made final before the child is
                    // reaped: once it is gone, no kill can replace the code.
                    int status = 0;
                    int rc = platform::peek_pidfd(pidfd, status);
                    if (rc == EAGAIN) continue;  // not ended after all
                    uint32_t code = rc == 0 ? platform::exit_code_from_status(status) : 0;
                    bool kill_asked = kill_ev.is_set() || (end_fd >= 0 && program_end_signalled());
                    {
                        std::unique_lock l(mu_);
                        if (Fterm_reason == termreason_none) {
                            // Ended by itself (or by a kill that raced with its end).
                            Fterm_reason = kill_asked ? termreason_killed : termreason_exited;
                            Fexit_Code = code;
                        }
                        Fchild_ended = true;
                    }
                    if (rc == 0) wait_and_reap(pidfd, status);
                    child_ended = true;
                    ended_at = last_data = platform::monotonic_ms();
                    continue;
                }
                if (role[k] == -2) {
                    if (child_ended) {
                        drain_cut = true;  // the exit code and reason stay the program's
                        break;
                    }
                    {
                        std::unique_lock l(mu_);
                        Fterm_reason = termreason_killed;  // exit code: the one kill stored
                    }
                    platform::pidfd_signal(pidfd, SIGKILL);
                    signalled = true;
                    signalled_at = platform::monotonic_ms();
                    continue;
                }
                Stream& s = streams[role[k]];
                ssize_t got = ::read(s.fd, buf.data(), s.chunk);
                if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
                if (got > 0) {
                    last_data = platform::monotonic_ms();
                    process_output(std::string_view(buf.data(), static_cast<size_t>(got)), s.is_stderr, s.frag, lines);
                    continue;
                }
                s.fd = -1;  // end of file (or a read error): the stream is over
                s.frag.last = true;
                process_output({}, s.is_stderr, s.frag, lines);
            }
        }
        for (int i = 0; i < n; ++i)
            if (streams[i].fd >= 0) {
                streams[i].frag.last = true;
                process_output({}, streams[i].is_stderr, streams[i].frag, lines);
            }
    }

    // The killed child did not end within the grace time: its reaping goes
    // to the reaper, and the run ends without it (see child_left).
    void give_up_child() {
        std::shared_ptr<UniqueFd> pidfd;
        {
            std::unique_lock l(mu_);
            pidfd = FPidfd;
            Fchild_left = true;
        }
        hand_child_to_reaper(std::move(pidfd));
    }

    void internal_run() {
        bool have_stdout = !get(Fstderr_is_stdout);
        notify_about_to_start();
        run_body(have_stdout);
        end_run();
    }

    void run_body(bool have_stdout) {
        const auto kill_ev = kill_event();
        if (!kill_ev || !kill_ev->valid()) {
            fail_errno(kill_ev && kill_ev->error() ? kill_ev->error() : EMFILE);
            return;
        }
        UniqueFd in_r, in_w, err_r, err_w, out_r, out_w;
        int rc = platform::make_pipe(in_r, in_w);
        if (rc == 0) rc = platform::make_pipe(err_r, err_w);
        if (rc == 0 && have_stdout) rc = platform::make_pipe(out_r, out_w);
        if (rc != 0) {
            fail_errno(rc);
            return;
        }
        std::vector<std::string> argv;
        std::string app, cwd;
        std::map<std::string, std::string> env;
        bool merge = false;
        int shared_fd = -1;
        {
            std::shared_lock l(mu_);
            argv = FArgs;
            app = Fapplication_name;
            cwd = Fcurrent_dir;
            env = Fenv;
            merge = Fmerge_env;
            shared_fd = Fshared_fd;
        }
        const std::string cmdline = args_to_command_line(argv);
        if (cmdline.size() > kMaxCommandLine) {
            fail_start(24, format_text("Command line is too long (%d). Limit is %d",
                                       {static_cast<int64_t>(cmdline.size()), static_cast<int64_t>(kMaxCommandLine)}));
            return;
        }
        if (argv.empty()) {
            if (app.empty()) {
                fail_start(platform::ERROR_INVALID_PARAMETER, "No program to run");
                return;
            }
            argv.push_back(app);
        }
        std::vector<std::string> envp;
        bool own_env = false;
        if (!env.empty() || merge) {
            for (const auto& [k, v] : env)
                if (!k.empty()) envp.push_back(k + "=" + v);
            if (merge)
                for (const auto& [k, v] : fs::get_environment(true)->GetEnumerator())
                    if (!k.empty() && env.find(k) == env.end()) envp.push_back(k + "=" + v);
            own_env = !envp.empty();
        }
        platform::SpawnRequest req;
        req.argv = argv;
        req.program = app;
        req.env = own_env ? &envp : nullptr;
        req.cwd = cwd;
        req.stdin_fd = in_r.get();
        req.stdout_fd = have_stdout ? out_w.get() : err_w.get();
        req.stderr_fd = err_w.get();
        req.shared_fd = shared_fd;
        // A program we run ends with us, also when we are killed outright:
        // an orphaned ffmpeg must not go on writing a working file.
        req.end_with_parent = true;
        pid_t pid = -1;
        rc = platform::spawn_process(req, pid);
        if (rc != 0) {
            fail_errno(rc);
            return;
        }
        // The child holds its ends now; ours must go, or end of file never comes.
        in_r.reset();
        err_w.reset();
        out_w.reset();
        UniqueFd pidfd_owned;
        rc = platform::open_pidfd(pid, pidfd_owned);
        if (rc != 0) {
            ::kill(pid, SIGKILL);
            int st;
            ::waitpid(pid, &st, 0);
            fail_errno(rc);
            return;
        }
        auto pidfd = std::make_shared<UniqueFd>(std::move(pidfd_owned));
        bool split, ends_with_program;
        uint32_t timeout;
        {
            std::unique_lock l(mu_);
            Fstate = runapp_running;
            FPid = static_cast<uint32_t>(pid);
            FPidfd = pidfd;
            split = Fline_split;
            ends_with_program = Fends_with_program;
            timeout = Frun_timeout;
            Fterm_reason = termreason_none;
            FStdInWrite = std::make_shared<UniqueFd>(std::move(in_w));
        }
        notify_app_started();
        watch_and_read(pidfd->get(), timeout, out_r.get(), err_r.get(), have_stdout, split, ends_with_program, *kill_ev);
    }

    // Waits for the end of a watched process (glue), its kill or its
    // time-out. own_child: reap it and read its exit status.
    void watch(int pidfd, uint32_t timeout, bool own_child, const TEventFd& kill_ev) {
        const int64_t start = platform::monotonic_ms();
        int fds[2] = {pidfd, kill_ev.fd()};
        for (;;) {
            int left = -1;
            if (timeout != kInfiniteTimeout) {
                int64_t l = static_cast<int64_t>(timeout) - (platform::monotonic_ms() - start);
                left = l < 0 ? 0 : static_cast<int>(std::min<int64_t>(l, INT32_MAX));
            }
            int err = 0;
            int r = platform::wait_readable(fds, 2, left, err);
            int status = 0;
            if (r == 0) {
                // Ended by itself (or by a kill that raced with its end).
                uint32_t code = 0;
                if (own_child) {
                    int rc = wait_and_reap(pidfd, status);
                    code = rc == 0 ? platform::exit_code_from_status(status) : 0;
                } else {
                    code = peek_exit(pidfd);
                }
                bool was_killed = kill_ev.is_set();
                std::unique_lock l(mu_);
                if (Fterm_reason == termreason_none) Fterm_reason = was_killed ? termreason_killed : termreason_exited;
                Fexit_Code = code;
                return;
            }
            if (r == 1 || r == -1) {
                {
                    std::unique_lock l(mu_);
                    if (r == 1) {
                        Fterm_reason = termreason_killed;
                    } else {
                        Fterm_reason = termreason_timedout;
                        Fexit_Code = kRunTimeoutExitCode;
                    }
                }
                platform::pidfd_signal(pidfd, SIGKILL);
                if (own_child)
                    wait_and_reap(pidfd, status);
                else
                    platform::wait_readable(&pidfd, 1, -1, err);
                return;
            }
            // The wait itself failed: the child must not outlive the run.
            platform::pidfd_signal(pidfd, SIGKILL);
            if (own_child) wait_and_reap(pidfd, status);
            int32_t st = platform::status_from_errno(err);
            fail_start(static_cast<uint32_t>(st ? st : platform::ERROR_INVALID_FUNCTION), platform::errno_text(err));
            return;
        }
    }

    // The exit code of a watched process that is not our child: readable only
    // when it is ours after all (without reaping it for its real parent).
    static uint32_t peek_exit(int pidfd) {
        siginfo_t si{};
        if (::waitid(static_cast<idtype_t>(3 /* P_PIDFD */), static_cast<id_t>(pidfd), &si,
                     WEXITED | WNOHANG | WNOWAIT) != 0 ||
            si.si_pid == 0)
            return 0;
        if (si.si_code == CLD_EXITED) return static_cast<uint32_t>(si.si_status);
        return 128u + static_cast<uint32_t>(si.si_status);
    }

    void internal_glue(pid_t pid) {
        notify_about_to_start();
        UniqueFd owned;
        const auto kill_ev = kill_event();
        int rc = !kill_ev || !kill_ev->valid() ? (kill_ev && kill_ev->error() ? kill_ev->error() : EMFILE)
                 : pid > 0                     ? platform::open_pidfd(pid, owned)
                                               : ESRCH;
        if (rc != 0) {
            fail_errno(rc);
        } else {
            auto pidfd = std::make_shared<UniqueFd>(std::move(owned));
            uint32_t timeout;
            {
                std::unique_lock l(mu_);
                Fstate = runapp_running;
                FPid = static_cast<uint32_t>(pid);
                FPidfd = pidfd;
                timeout = Frun_timeout;
                Fterm_reason = termreason_none;
            }
            notify_app_started();
            watch(pidfd->get(), timeout, /*own_child=*/false, *kill_ev);
        }
        end_glue();
    }

    void end_glue() {
        {
            std::unique_lock l(mu_);
            FPidfd.reset();
            Fkill.reset();
            Fstate = runapp_terminated;
        }
        notify_app_terminated();
    }

    std::shared_mutex mu_;
    ERunAppState Fstate = runapp_ready;
    int64_t Fid = 0;
    int64_t Ftag = 0;
    base::TVarRec Ftag_value;
    std::vector<std::string> FArgs;
    std::string Fapplication_name;
    std::string Fcurrent_dir;
    std::map<std::string, std::string> Fenv;
    bool Fmerge_env = false;
    int Fshared_fd = -1;
    bool Fstderr_to_stdout = true;
    bool Fstderr_is_stdout = false;
    bool Fhidden = true;
    bool Frecord_stderr = true;
    bool Frecord_stdout = true;
    bool Fline_split = false;
    uint32_t Frun_timeout = kInfiniteTimeout;
    bool Fends_with_program = false;
    std::shared_ptr<UniqueFd> FStdInWrite;
    std::shared_ptr<UniqueFd> FPidfd;
    uint32_t FPid = 0;
    // The kill event of the run under way (none before and after a run).
    std::shared_ptr<TEventFd> Fkill;
    ERunAppTerminationReason Fterm_reason = termreason_none;
    bool Fchild_ended = false;  // reaped; its exit code is final
    bool Fchild_left = false;   // the run ended without its killed child (child_left)
    // The terminated notification of the current (or last) run has returned.
    std::mutex stop_mu_;
    std::condition_variable stop_cv_;
    bool Fapp_stopped = false;
    uint32_t Fexit_Code = 0;
    bool Fhave_progress = false;
    float Fprogress = 0;
    TLines FStdoutRec;
    TLines FStderrRec;
    std::shared_ptr<IAppStdHandleSink> FStdHandleSink;
    std::shared_ptr<IAppStartStopSink> FStartStopSink;

    // Joined by the next run and the destructor; on the thread itself (a run
    // thread that resets and reruns its runner from a notification, or the
    // destructor running on the thread that released the last reference) let
    // go to the thread registry, being at its end.
    TRegisteredThread run_thread_;
    std::mutex kill_thread_mu_;
    TRegisteredThread kill_thread_;
};

std::shared_ptr<IRunApp> new_run_app(const std::vector<std::string>& aArgv, const std::string& app_name,
                                     const std::string& current_dir) {
    return std::make_shared<TRunApp>(aArgv, app_name, current_dir);
}

std::shared_ptr<IRunApp> new_run_app_cmdline(const std::string& cmd_line, const std::string& app_name,
                                             const std::string& current_dir) {
    return std::make_shared<TRunApp>(split_command_line(cmd_line), app_name, current_dir);
}

}  // namespace orvid::proc
