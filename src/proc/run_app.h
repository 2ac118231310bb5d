// src/proc/run_app.h
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/var_rec.h"

namespace orvid::proc {

// A runner starts one external program (an argument vector, never a shell),
// which ends when this program ends, however it ends (a parent-death signal),
// watches it, hands its output to the owner as lines of UTF-8 text, keeps a
// copy of those lines on request and reports how the program ended. It can
// also watch a process that already runs (glue). A runner is reusable after
// reset.
//
// Threads: every method may be called from any thread. A run happens on the
// run thread: a thread of the runner's own for an asynchronous run, the
// caller's thread for a synchronous one (which would only wait otherwise).
// That one thread waits for the child, its kill and its time-out and reads
// both pipes in the same poll, so the start/stop sink and the handle sink are
// called on it, in order, never with the runner's lock held. While a run is
// in progress the run thread holds a reference to the runner, so an owner may
// drop its own at any time; the runner's destructor joins its thread.
//
// How a run ends (exit_code):
// - the program's own exit code; 128 + the signal number when a signal that
//   this runner did not send ended it;
// - the code given to kill (termreason_killed), 1460 after run_timeout
//   (termreason_timedout); both end the child with SIGKILL, and a child that
//   does not end within a second of it is no longer waited for (child_left);
// - a start that fails: the status value of the failure (2 for a missing
//   program, ...) with the system's text as the last line of stderr_rec,
//   also when no pipe could be made; never 0;
// - glue on a process that is not this program's child: 0 once it has ended
//   (its exit status cannot be read by a non-parent).
// Output is read until both pipes reach end of file, not only until the
// child ends, so what a child writes right before it exits is delivered
// whole; a grandchild that keeps a pipe open is given a short grace time.

enum ERunAppState : uint8_t {
    runapp_ready = 0,
    runapp_error = 1,
    runapp_initrun = 2,
    runapp_running = 3,
    runapp_terminated = 4,
};

enum ERunAppTerminationReason : uint8_t {
    termreason_none = 0,
    termreason_exited = 1,
    termreason_killed = 2,
    termreason_timedout = 3,
};

// Exit code of a run ended by its time-out.
inline constexpr uint32_t kRunTimeoutExitCode = 1460;
// A command line (as built by args_to_command_line) longer than this fails
// with exit code 24.
inline constexpr size_t kMaxCommandLine = 32766;
// run_timeout value meaning "no limit".
inline constexpr uint32_t kInfiniteTimeout = 0xFFFFFFFFu;

class IRunApp;
using TLines = std::vector<std::string>;

// The owner's receiver of output lines (called on the run thread).
class IAppStdHandleSink {
public:
    virtual ~IAppStdHandleSink() = default;
    virtual void stdout_lines(const std::shared_ptr<IRunApp>& sender, const TLines& lines) = 0;
    virtual void stderr_lines(const std::shared_ptr<IRunApp>& sender, const TLines& lines) = 0;
};

// The owner's receiver of the run's life (called on the run thread):
// about_to_start, then started unless the start failed, then terminated.
class IAppStartStopSink {
public:
    virtual ~IAppStartStopSink() = default;
    virtual void about_to_start(const std::shared_ptr<IRunApp>& sender) = 0;
    virtual void started(const std::shared_ptr<IRunApp>& sender) = 0;
    virtual void terminated(const std::shared_ptr<IRunApp>& sender) = 0;
};

// Called by schedule_kill when it is done: 0 the runner was not running when
// asked, 1 its child had ended by itself when the delay was over, 2 it was
// killed.
using TAppShutdownProc = std::function<void(const std::shared_ptr<IRunApp>& app, uint8_t result)>;

class IRunApp {
public:
    virtual ~IRunApp() = default;

    virtual int64_t Getid() = 0;
    virtual void Setid(int64_t v) = 0;
    virtual int64_t Gettag() = 0;
    virtual void Settag(int64_t v) = 0;
    // The arguments joined for logs and display (args_to_command_line); the
    // child always gets the argument vector. Writing splits the text
    // (split_command_line), only while ready.
    virtual std::string Getcommand_line() = 0;
    virtual void Setcommand_line(const std::string& v) = 0;
    virtual bool getis_running() = 0;
    // The child's working folder; empty inherits ours. Only while ready.
    virtual std::string Getdefault_dir() = 0;
    virtual void Setdefault_dir(const std::string& v) = 0;
    virtual bool getis_finished() = 0;
    virtual bool Getstderr_to_stdout() = 0;
    virtual void Setstderr_to_stdout(bool v) = 0;  // only while ready
    // Kept for the interface: a child has no window here, so it has no effect.
    virtual bool Gethidden() = 0;
    virtual void Sethidden(bool v) = 0;
    virtual ERunAppState getstate() = 0;
    // The file to run; empty lets the first argument name it (looked up on
    // $PATH when it has no "/"). Only while ready.
    virtual std::string Getapplication_name() = 0;
    virtual void Setapplication_name(const std::string& v) = 0;
    virtual uint32_t getexit_code() = 0;
    virtual bool Getrecord_stdout() = 0;
    virtual void Setrecord_stdout(bool v) = 0;
    virtual bool Getrecord_stderr() = 0;
    virtual void Setrecord_stderr(bool v) = 0;
    // Copies of the recorded lines (line ends kept). Text is UTF-8 throughout
    // this code base, so the plain and the _utf8 forms are the same.
    virtual TLines getstdout_rec() = 0;
    virtual TLines getstderr_rec() = 0;
    virtual TLines getstdout_rec_utf8() = 0;
    virtual TLines getstderr_rec_utf8() = 0;
    virtual bool Getline_split() = 0;
    virtual void Setline_split(bool v) = 0;  // only while ready
    // One pipe for both standard output and standard error.
    virtual bool Getstderr_is_stdout() = 0;
    virtual void Setstderr_is_stdout(bool v) = 0;
    // Elevation does not exist here: false and empty texts, setters ignored.
    virtual bool Getsudo() = 0;
    virtual void Setsudo(bool v) = 0;
    virtual std::string Getsudo_password() = 0;
    virtual void Setsudo_password(const std::string& v) = 0;
    virtual std::string Getsudo_username() = 0;
    virtual void Setsudo_username(const std::string& v) = 0;
    virtual uint32_t Getrun_timeout() = 0;
    virtual void Setrun_timeout(uint32_t ms) = 0;
    // The run is killed as soon as the program's end is signalled
    // (proc/program_end.h): for runs that only serve the start-up or the
    // engine's preparation, which the program does not wait for when it
    // ends. Off by default.
    virtual bool Getends_with_program() = 0;
    virtual void Setends_with_program(bool v) = 0;
    // A copy of the environment entries given to the child.
    virtual std::map<std::string, std::string> getenv() = 0;
    virtual bool Getmerge_env() = 0;
    virtual void Setmerge_env(bool v) = 0;  // only while ready
    virtual std::vector<std::string> Getargs() = 0;
    virtual void Setargs(const std::vector<std::string>& v) = 0;
    virtual base::TVarRec Gettag_value() = 0;
    virtual void Settag_value(const base::TVarRec& v) = 0;
    virtual ERunAppTerminationReason Getterm_reason() = 0;
    // A descriptor the next child also gets (as its descriptor 3), so that a
    // lock on it lasts as long as the child, even past our own end; -1 for
    // none. The owner keeps it open until the run has ended. Until the child
    // starts (also from about_to_start).
    virtual void Setshared_fd(int) {}

    // Waits until the terminated notification of the current (or last) run
    // has returned. reset re-arms it, so after a reset it waits for the next
    // run.
    virtual void WaitAppStop(int64_t& senderid, int64_t& sendertag, ERunAppTerminationReason& reason,
                             uint32_t& exit_code) = 0;
    // Writes to the child's standard input; false without a running child or
    // when not every byte was written.
    virtual bool write_stdin(const std::string& data) = 0;
    // Starts the run. While a run is in progress: true, nothing done. After
    // a run and before reset: false. Async returns at once; otherwise returns
    // once the run is over and terminated has been told, with exit_code == 0.
    virtual bool run(bool Async) = 0;
    // Watches the running process aPID instead of starting one (on the
    // caller's thread when not Async, as run does).
    virtual bool glue(uint32_t aPID, bool Async) = 0;
    // Makes an ended runner ready again (false in any other state).
    virtual bool reset(bool reset_env) = 0;
    // SIGTERM (Ctrl-Break) and SIGINT (Ctrl-C) to the running child.
    virtual bool GenerateCtrlBreak() = 0;
    virtual bool GenerateCtrlC() = 0;
    // Ends the running (or starting) child with SIGKILL; exit_code becomes
    // aExit_code. false when no run is in progress, and false once the child
    // has exited while its output is still read (a grandchild holding a
    // pipe): the code it returned stays, the reading ends at once.
    virtual bool kill(uint32_t aExit_code) = 0;
    virtual bool schedule_kill(uint32_t aDelay, TAppShutdownProc acompletion, uint32_t aExit_code) = 0;

    // Registers the sinks that `sink` offers (only while ready): the count of
    // kinds taken (0 to 2), -1 in another state. A kind it does not offer
    // keeps the sink registered before.
    template <typename T>
    int register_sink(const std::shared_ptr<T>& sink) {
        return register_sinks(std::dynamic_pointer_cast<IAppStdHandleSink>(sink),
                              std::dynamic_pointer_cast<IAppStartStopSink>(sink));
    }
    virtual int register_sinks(std::shared_ptr<IAppStdHandleSink> handle_sink,
                               std::shared_ptr<IAppStartStopSink> startstop_sink) = 0;
    // Puts asink (null allowed) in place of the start/stop sink, in any state,
    // and returns the one registered before.
    virtual std::shared_ptr<IAppStartStopSink> register_startstop_sink(std::shared_ptr<IAppStartStopSink> asink) = 0;
    // Drops every sink; true unless the run is over.
    virtual bool clear_sinks() = 0;
    virtual void clear_stdout_rec() = 0;
    virtual void clear_stderr_rec() = 0;
    // Adds or replaces one environment entry (exact name); the entry count.
    virtual int add_environment(const std::string& key, const std::string& value) = 0;

    // Stops (SIGSTOP) and continues (SIGCONT) the running child.
    virtual bool suspend_process() = 0;
    virtual bool resume_process() = 0;
    // term_reason is termreason_killed.
    virtual bool killed() = 0;
    // The run ended without its child: killed (kill, time-out, the
    // program's end), it did not end within a second, as a process asleep
    // in a system call on a drive that does not answer cannot, and was
    // handed to the reaper (proc/child_reaper.h), which reaps it once it
    // ends. Until then it may hold what it held (its files, a shared lock);
    // being killed, it runs none of its own code any more.
    virtual bool child_left() { return false; }
};

std::shared_ptr<IRunApp> new_run_app(const std::vector<std::string>& aArgv, const std::string& app_name = {},
                                     const std::string& current_dir = {});
std::shared_ptr<IRunApp> new_run_app_cmdline(const std::string& cmd_line, const std::string& app_name = {},
                                             const std::string& current_dir = {});

// Joins arguments with single spaces; an empty argument or one holding a
// tab, space, '"', '*', '?', '<', '>' or '|' is put in double quotes with
// each inner '"' written as \". For logs and display only.
std::string args_to_command_line(const std::vector<std::string>& args);
// Splits at spaces and tabs outside double quotes, dropping empty pieces; a
// piece that starts and ends with '"' loses them, '""' inside becomes '"'
// and a lone '"' inside is dropped.
std::vector<std::string> split_command_line(const std::string& cmd_line);

}  // namespace orvid::proc
