// tests/support/child_process.h
#pragma once
#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace orvid::test {

// The child's standard streams: a descriptor of this process (the caller
// keeps it open until the start returns), else for output a file at that
// path (created or truncated), else input from /dev/null and output kept
// by the guard. No other descriptor of this process reaches the child.
struct ChildStdio {
    int in = -1, out = -1, err = -1;
    std::string out_file, err_file;
};

// A process the test started, owned until it has been reaped: when the
// object goes away (the test's end, a failed assertion, an exception) a child
// still running gets SIGTERM, SIGKILL once it has not ended within the bound,
// and is reaped. A child whose output the guard keeps (see ChildStdio) has
// that output copied to the test's standard error when it is reaped, so that
// what it said (a sanitizer's report too) is in the test's output without the
// child holding the test's own descriptors.
class ChildProcess {
public:
    static constexpr std::chrono::seconds kEndBound {10};

    ChildProcess() = default;
    // Takes over a child this process started by other means (fork).
    explicit ChildProcess(pid_t pid) : pid_(pid), owned_(pid > 0) {}
    ~ChildProcess();
    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&& other) noexcept;  // ends the one held before
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    // True until the child has ended (reaping it then).
    bool running();
    // Sends sig while the child is not reaped; false when there is none.
    bool signal(int sig);
    // Its exit code (128 + the signal for a child a signal ended) once it
    // ends within `seconds`; -1 when it does not (then it is killed).
    int wait_exit(int seconds);
    // SIGTERM, SIGKILL after `bound`; reaped. Its code as wait_exit gives it
    // (of the first end, when it had ended before).
    int end(std::chrono::milliseconds bound = kEndBound);
    // The code once reaped, -1 before.
    int exit_code() const { return code_; }
    // Gives the child up unreaped (the caller reaps it); its pid.
    pid_t release();

private:
    friend ChildProcess start_child(const std::vector<std::string>&, const ChildStdio&,
                                    const std::vector<std::string>*);
    bool ended_within(std::chrono::milliseconds bound);
    void reaped(int status);
    void forward_output();
    void reset_from(ChildProcess& other);
    pid_t pid_ = -1;
    bool owned_ = false;  // started and neither reaped nor given up
    int code_ = -1;
    int kept_output_ = -1;  // the unlinked file behind the child's kept output
    std::string name_;
};

// Starts argv (argv[0] looked up on $PATH when it has no "/") with `env`
// ("NAME=value" each; null: this process's environment), every signal at
// its default. The child is killed when this process ends, however it ends.
// Throws std::runtime_error when it cannot be started.
ChildProcess start_child(const std::vector<std::string>& argv, const ChildStdio& io = {},
                         const std::vector<std::string>* env = nullptr);

}  // namespace orvid::test
