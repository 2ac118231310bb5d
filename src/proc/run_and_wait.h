// src/proc/run_and_wait.h
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/core_interfaces.h"

// Programs started outside a runner (through the desktop opener or as plain
// launches) and programs found already running, wrapped in an object that
// tells whether they still run, waits for them (optionally keeping the GUI
// responsive), kills them, reports the exit code, tells a completion client
// when they end and, when their output was captured, reads it back.
//
// Launches take an argument vector and never go through a shell. Captured
// output goes to two files created exclusively with mode 0600 in a private
// 0700 folder; they are read back as text and removed with the object.
// Elevation is not available here: an elevated launch fails with a clear
// message. Thread-safe: every method may be called from any thread; the
// client is called without the lock held.
namespace orvid::proc {

enum eProcessTermState : uint8_t { ptsRunning, ptsExited, ptsKilled, ptsDumped, ptsStopped, ptsInvalid, ptsError };

class IRunWait;

class IRunTerminationEvent {
public:
    virtual ~IRunTerminationEvent() = default;
    // True asks for process_ended on the GUI thread.
    virtual bool call_in_main_thread() = 0;
    virtual void process_ended(const std::shared_ptr<IRunWait>& sender) = 0;
};

class IRunWait {
public:
    virtual ~IRunWait() = default;
    // The exit code, or the status value of a failed launch. A program ended
    // by a signal other than the one kill sent reports 128 + the signal.
    virtual uint32_t exit_code() = 0;
    virtual eProcessTermState state() = 0;
    virtual bool elevated() = 0;
    // The process id (0 without a process).
    virtual pid_t handle() = 0;
    // The arguments joined for display; never used to start anything.
    virtual std::string command_line() = 0;
    virtual std::string working_folder() = 0;
    virtual bool killed() = 0;
    // Refreshes the state: true while the program runs.
    virtual bool running() = 0;
    virtual std::vector<std::string> Args() = 0;
    // 0 done, 1 time-out, 2 abandoned, 3 failed (0xFFFFFFFF: no limit). With
    // a processor, GUI messages are handled between 20 ms slices (GUI thread).
    virtual uint8_t wait(uint32_t milliseconds, std::shared_ptr<base::IGuiMessageProcessor> processor) = 0;
    // Ends the program; exit_code then reports `code`. False once it ended.
    virtual bool kill(uint32_t code) = 0;
    // Registers the client (nil silences it); the first client starts one
    // watcher thread, which keeps the object alive until the program ends.
    virtual void SetCompletionEvent(std::shared_ptr<IRunTerminationEvent> aEvent) = 0;
    // The captured texts; false without capture or when unreadable.
    virtual bool read_stdout(std::string& value) = 0;
    virtual bool read_stderr(std::string& value) = 0;
};

class TRunWait : public IRunWait, public std::enable_shared_from_this<TRunWait> {
public:
    // pid/pidfd: the process (pid 0: none, launch failed with error_code and
    // message). child: the process is our child (reaped here, exit code known).
    TRunWait(pid_t pid, int pidfd, bool child, std::vector<std::string> args, std::string folder,
             std::string capture_folder, std::string stdout_file, std::string stderr_file, bool elevated,
             uint32_t error_code, std::string error_message);
    ~TRunWait() override;

    uint32_t exit_code() override;
    eProcessTermState state() override;
    bool elevated() override { return Felevated; }
    pid_t handle() override { return FPid; }
    std::string command_line() override;
    std::string working_folder() override;
    bool killed() override;
    bool running() override;
    std::vector<std::string> Args() override;
    uint8_t wait(uint32_t milliseconds, std::shared_ptr<base::IGuiMessageProcessor> processor) override;
    bool kill(uint32_t code) override;
    void SetCompletionEvent(std::shared_ptr<IRunTerminationEvent> aEvent) override;
    bool read_stdout(std::string& value) override;
    bool read_stderr(std::string& value) override;
    // Why the launch failed (empty after a successful one).
    std::string error_text();
    // The private folder of the capture files (empty without capture).
    std::string capture_folder() { return Fcapture_folder; }
    // A program that is not ours as a finished object (document openings).
    void mark_exited(uint32_t code);

private:
    bool change_state(eProcessTermState s, uint32_t code);
    bool store_state(eProcessTermState s, uint32_t code, std::shared_ptr<IRunTerminationEvent>& client);
    void notify(const std::shared_ptr<IRunTerminationEvent>& client);
    eProcessTermState poll_process();
    bool refresh_state();
    void completion_wait();

    std::recursive_mutex FSync;
    // One thread at a time reaps the process (the watcher and a waiter may meet).
    std::mutex FReap;
    const pid_t FPid;
    int FPidfd;
    const bool FChild;
    uint32_t FExit_code = 0;
    std::vector<std::string> Fargs;
    std::string Fworking_folder;
    std::string Fcapture_folder, Fstdout_file, Fstderr_file;
    bool Fthread_started = false;
    bool FKilled = false;
    uint32_t FKill_code = 0;
    std::shared_ptr<IRunTerminationEvent> Fterm_event;
    const bool Felevated;
    eProcessTermState Fstate = ptsRunning;
    std::string Ferror_text;
};

// Starts argv (argv[0] looked up on PATH) in folder, or opens a document or
// folder with the desktop's program when argv holds only an existing path
// that is not an executable file. capture_output sends standard output and
// error to capture files. Elevated launches are refused. rw is empty only
// for an empty argv; after a failed launch it is in ptsError with the status
// value as exit code and the message in error_text (and in the standard-error
// capture when asked).
bool shell_execute_argv(std::shared_ptr<IRunWait>& rw, const std::vector<std::string>& argv, const std::string& folder,
                        bool elevated, bool capture_output, bool hidden);
// The same for a command line, split by split_command_line (blanks outside
// double quotes; the quotes of a quoted piece are removed).
bool shell_execute_cmdline(std::shared_ptr<IRunWait>& rw, const std::string& cmd_line, const std::string& folder,
                           bool elevated, bool capture_output, bool hidden);
// A launch whose object only the completion client keeps alive.
bool shell_execute_notify(const std::string& cmd_line, const std::string& folder, bool elevated, bool capture_output,
                          bool hidden, std::shared_ptr<IRunTerminationEvent> completion);
// The first running process of this user whose executable file name is
// exactly exe_name (a path counts by its file name). Processes of other users
// and names that merely contain exe_name never match.
bool find_running_process_wait(const std::string& exe_name, std::shared_ptr<IRunWait>& rw);

}  // namespace orvid::proc
