// Single-instance control, with a small program started several times.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/file_lock.h"
#include "platform/runtime_dir.h"
#include "platform/unix_socket.h"
#include "proc/guid_text.h"
#include "proc/message_channel.h"
#include "proc/single_instance.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

// These tests check single-instance control from outside, by starting a probe program as child
// processes and reading its output lines and exit codes through pipes. Runs that share a GUID
// compete for the same server role, so the tests make fresh GUIDs to keep their runs apart. Where
// the roles must be fixed, a test waits for the first run's "server" line before it starts a later
// one, and it ends the first by closing its input. Other tests use the message channel or the
// controller directly in the test process.
extern char** environ;

using namespace orvid;
using namespace orvid::proc;
using orvid::base::TBytes;

namespace {

// One run of the probe program with pipes on its standard input and output.
class ProbeRun {
public:
    ProbeRun(const std::string& guid, int max, const char* answer = nullptr,
             const std::vector<std::string>& args = {}) {
        int in[2], out[2];
        // Close-on-exec keeps these ends out of probes started later. A second probe that
        // inherited the first one's write end would hold it open, and close_input() would no
        // longer bring the first its end of input.
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        std::vector<std::string> env_text;
        // Settings for the probe in the outer environment are dropped, so that only those added
        // below count. The 12 is the length of the prefix.
        for (char** e = environ; *e; ++e)
            if (std::strncmp(*e, "ORVID_PROBE_", 12) != 0) env_text.emplace_back(*e);
        env_text.push_back("ORVID_PROBE_GUID=" + guid);
        env_text.push_back("ORVID_PROBE_MAX=" + std::to_string(max));
        // Without an answer the variable is absent altogether, not empty.
        if (answer) env_text.push_back(std::string("ORVID_PROBE_ANSWER=") + answer);
        orvid::test::ChildStdio io;
        io.in = in[0];
        io.out = out[1];
        try {
            std::vector<std::string> argv = {ORVID_SINGLE_INSTANCE_PROBE};
            argv.insert(argv.end(), args.begin(), args.end());
            child_ = orvid::test::start_child(argv, io, &env_text);
        } catch (...) {
            // The destructor does not run for an object whose constructor throws, so all four ends
            // have to be closed here.
            for (int fd : {in[0], in[1], out[0], out[1]}) ::close(fd);
            throw;
        }
        ::close(in[0]);
        ::close(out[1]);
        // Only the far ends are kept. With the child's ends closed above, stdout_ reaches its end
        // once the last process holding the other side has gone.
        stdin_ = in[1];
        stdout_ = out[0];
    }
    // The output is closed last, so that a probe still writing while it is being ended does not
    // meet a pipe without a reader.
    ~ProbeRun() {
        close_input();
        child_.end(std::chrono::milliseconds(0));
        ::close(stdout_);
    }
    // The caller supplies the newline. A failed write is ignored and shows up as a missing output
    // line or a wrong exit code.
    void send(const std::string& line) { [[maybe_unused]] auto n = ::write(stdin_, line.data(), line.size()); }
    // May be called repeatedly: the -1 makes later calls, such as the destructor's, do nothing.
    void close_input() {
        if (stdin_ >= 0) ::close(stdin_);
        stdin_ = -1;
    }
    // The next output line, "" at the end of the output or at the deadline.
    std::string line(int ms = 20000) {
        // One deadline covers the whole call, so output that arrives in small pieces does not
        // extend the wait.
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            // The buffer is searched before reading, as one read may bring several lines: after
            // "a\nb\n" this call returns "a" and the next returns "b" without touching the pipe.
            auto nl = buffer_.find('\n');
            if (nl != std::string::npos) {
                std::string l = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                return l;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0) return "";
            pollfd p {stdout_, POLLIN, 0};
            // Polling first keeps the read from blocking past the deadline. Text without a newline
            // stays in the buffer and is not returned.
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return "";
            char buf[512];
            auto n = ::read(stdout_, buf, sizeof buf);
            if (n <= 0) return "";
            buffer_.append(buf, static_cast<size_t>(n));
        }
    }
    // Exit code, -1 when it was killed or did not end within ms.
    int wait_exit(int ms = 20000) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (child_.running()) {
            if (std::chrono::steady_clock::now() >= end) return -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));  // polling interval, not an assertion
        }
        // Codes from 128 up count as killed: 7 is returned as 7, while 137 becomes -1.
        return child_.exit_code() < 128 ? child_.exit_code() : -1;
    }

private:
    orvid::test::ChildProcess child_;
    int stdin_ = -1, stdout_ = -1;
    // Bytes already read from the pipe but not yet returned by line().
    std::string buffer_;
};

// Returns 0 when flock(1) got the exclusive lock and ran "true". With -n it fails at once instead
// of waiting for a holder. It creates the file if there is none.
int test_run_flock(const std::string& path) {
    std::string out;
    return test::run_capture({"flock", "-n", "-x", path, "true"}, &out);
}

// Searching backwards from position 0 can match only at the start, so the rest of the string is
// not scanned.
bool starts_with(const std::string& s, const char* p) { return s.rfind(p, 0) == 0; }

}  // namespace

TEST(SingleInstance, LaterInstanceEndsWithTheAnsweredCode) {
    const std::string guid = new_guid_text();
    ProbeRun first(guid, 1, "7");
    ASSERT_TRUE(starts_with(first.line(), "server"));
    // This run is given no answer of its own, so an exit code of 7 can only have come from the
    // first.
    ProbeRun second(guid, 1);
    EXPECT_EQ(second.wait_exit(), 7);
    EXPECT_EQ(first.line(), "new instance 1 params, count 0")
        << "the program path is the only param; the client could read the controller from another thread";
    first.close_input();
    EXPECT_EQ(first.wait_exit(), 0);
}

// A later instance's arguments reach the first as the bytes they are, also
// a file name that is no UTF-8.
TEST(SingleInstance, ArgumentsReachTheFirstInstanceAsBytes) {
    const std::string guid = new_guid_text();
    ProbeRun first(guid, 1, "5");
    ASSERT_TRUE(starts_with(first.line(), "server"));
    ProbeRun second(guid, 1, nullptr, {"/m/vid\xe9os/caf\xe9.mkv", "caf\xc3\xa9 \"2\".mkv"});
    EXPECT_EQ(second.wait_exit(), 5) << "handed over, not ended by a fault";
    // The program path and the two arguments make 3; the lines that follow show the arguments in
    // hex.
    EXPECT_EQ(first.line(), "new instance 3 params, count 0");
    EXPECT_EQ(first.line(), "param 2f6d2f766964e96f732f636166e92e6d6b76") << "Latin-1 bytes kept";
    EXPECT_EQ(first.line(), "param 636166c3a9202232222e6d6b76") << "UTF-8 as it was";
    first.close_input();
    EXPECT_EQ(first.wait_exit(), 0);
}

TEST(SingleInstance, IdleLocalClientsCannotStopTheHandOver) {
    const std::string guid = new_guid_text();
    ProbeRun first(guid, 1, "5");
    ASSERT_TRUE(starts_with(first.line(), "server"));
    // Four local processes' worth of connections that never say anything:
    // as many as the server serves at once.
    std::string path;
    int32_t status = 0;
    // The socket on which the first run's server listens, so the idle connections go to the same
    // place as a real hand-over.
    ASSERT_TRUE(platform::runtime_socket_path("YUQPIPE_" + guid, path, status));
    std::vector<int> idle;
    for (int i = 0; i < 4; ++i) {
        int fd = platform::unix_connect(path, status);
        ASSERT_GE(fd, 0) << status;
        idle.push_back(fd);
    }
    ProbeRun second(guid, 1);
    EXPECT_EQ(second.wait_exit(), 5) << "the later instance ran alone instead of handing over";
    EXPECT_EQ(first.line(), "new instance 1 params, count 0");
    // Closed only after the hand-over has been checked, since the connections must be open while
    // the second run tries to connect.
    for (int fd : idle) platform::close_fd(fd);
    first.close_input();
    EXPECT_EQ(first.wait_exit(), 0);
}

TEST(SingleInstance, MaxOneAdmitsOneLaterInstanceAndRefusesTheNext) {
    const std::string guid = new_guid_text();
    ProbeRun first(guid, 1);
    ASSERT_TRUE(starts_with(first.line(), "server"));
    ProbeRun second(guid, 1);
    EXPECT_EQ(second.wait_exit(), 0) << "admitted: count 1, id 1";
    // The second run has already ended, yet its place still counts: a third would make 2 with a
    // limit of 1.
    ProbeRun third(guid, 1);
    EXPECT_EQ(third.wait_exit(), 1) << "over the limit";
    first.close_input();
    EXPECT_EQ(first.wait_exit(), 0);
}

TEST(SingleInstance, SimultaneousStartsMakeExactlyOneServer) {
    // Who wins depends on timing, so the race is run several times, each with a new GUID that no
    // earlier round has used.
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        const std::string guid = new_guid_text();
        ProbeRun a(guid, 1), b(guid, 1);
        // Neither run is waited for before the other starts. The one that does not serve may end
        // without a line, which reads as "".
        const std::string la = a.line(), lb = b.line();
        const int servers = starts_with(la, "server") + starts_with(lb, "server");
        EXPECT_EQ(servers, 1) << la << " / " << lb;
        ProbeRun& other = starts_with(la, "server") ? b : a;
        EXPECT_EQ(other.wait_exit(), 0) << "the other one was admitted and ended";
        a.close_input();
        b.close_input();
    }
}

TEST(SingleInstance, ServerAnswersRawMessages) {
    const std::string guid = new_guid_text();
    ProbeRun first(guid, 2);
    ASSERT_TRUE(starts_with(first.line(), "server"));
    auto c = new_pipe_client(guid);
    // Kept short because one message below is meant to get no answer.
    c->set_message_timeout(300);
    TBytes answer;
    const std::string not_json = "hello, not JSON";
    ASSERT_TRUE(c->send_message(TBytes(not_json.begin(), not_json.end()), answer));
    EXPECT_EQ(std::string(answer.begin(), answer.end()), not_json) << "not JSON: the bytes come back";

    const std::string request = R"({"new_instance":true,"params":["/x","caf\u00e9"]})";
    ASSERT_TRUE(c->send_message(TBytes(request.begin(), request.end()), answer));
    EXPECT_EQ(std::string(answer.begin(), answer.end()), R"({"instance_count":1,"instance_id":1,"exit_code":0})");

    const std::string leave = R"({"bye":1})";
    EXPECT_FALSE(c->send_message(TBytes(leave.begin(), leave.end()), answer)) << "no answer to other JSON";
    // The count went from 0 to 1 with the first request and back to 0 with the "bye", so this
    // request makes it 1 again, while the id moves on from 1 to 2.
    ASSERT_TRUE(c->send_message(TBytes(request.begin(), request.end()), answer));
    EXPECT_EQ(std::string(answer.begin(), answer.end()), R"({"instance_count":1,"instance_id":2,"exit_code":0})")
        << "the count went down by one, the id keeps growing";
    first.close_input();
    EXPECT_EQ(first.wait_exit(), 0);
}

TEST(SingleInstance, LaterInstanceDoesNotHangOnASilentServer) {
    const std::string guid = new_guid_text();
    auto silent = new_pipe_server(guid);
    // Emptying the buffer leaves nothing to send back, so the server accepts messages but stays
    // silent.
    silent->set_OnMessageCallb([](const std::shared_ptr<IPipeServer>&, int32_t, int32_t, TBytes& io, bool&) { io.clear(); });
    ASSERT_TRUE(silent->start());
    ProbeRun late(guid, 1);
    // Waits longer than the default, as the line comes only after the probe's own time-out.
    EXPECT_TRUE(starts_with(late.line(30000), "free")) << "runs on by itself after the message time-out";
    late.close_input();
    EXPECT_EQ(late.wait_exit(), 0);
    silent->stop(3000);
}

TEST(SingleInstance, RestartedCopyWaitsForTheOldInstanceAndTakesOver) {
    const std::string guid = new_guid_text();
    ProbeRun first(guid, 1);
    // Kept whole to compare with the copy's line, which must differ.
    const std::string role = first.line();
    ASSERT_TRUE(starts_with(role, "server"));
    first.send("restart\n");
    EXPECT_EQ(first.line(), "restart started");
    first.send("restart\n");
    EXPECT_EQ(first.line(), "restart started") << "a second call starts nothing more";
    // The copy shares the probe's input and output; it stays blocked until
    // the first one has ended, then serves.
    first.send("quit\n");
    EXPECT_EQ(first.wait_exit(), 0);
    // This comes through the same pipe, but from the copy: the process that child_ stands for has
    // ended.
    const std::string copy = first.line();
    ASSERT_TRUE(starts_with(copy, "server")) << copy;
    EXPECT_NE(copy, role) << "another process";
    ProbeRun later(guid, 1);
    EXPECT_EQ(later.wait_exit(), 0) << "the copy answers later instances";
    // The copy is reached only through the shared pipes, so closing the input is what ends it.
    first.close_input();
    EXPECT_EQ(first.line(), "") << "the copy ends at the end of its input";
}

// Needs a process without a controller at this point; the test below, which creates one, releases
// it before it ends.
TEST(SingleInstance, ProcessWideControllerMustBeCreatedFirst) {
    try {
        AppInstanceControl();
        ADD_FAILURE() << "no exception";
    } catch (const EAppInstanceControlError& e) {
        EXPECT_STREQ(e.what(), "AppInstanceControl with a valid app_GUID must be called first");
    }
}

TEST(SingleInstance, InstallerMutexIsVisibleToOtherProcesses) {
    const std::string guid = new_guid_text();
    auto control = AppInstanceControl(guid, 0);
    EXPECT_EQ(control->max_instances(), 1) << "0 counts as 1";
    EXPECT_EQ(control->UID(), guid);
    EXPECT_TRUE(control->is_server());
    EXPECT_EQ(AppInstanceControl(), control) << "the first one created is the process-wide one";
    std::string path;
    int32_t status = 0;
    ASSERT_TRUE(platform::runtime_socket_path(guid + ".mutex", path, status));
    // Nothing is held yet, so there is nothing to close.
    EXPECT_FALSE(control->close_uid_mutex());
    ASSERT_TRUE(control->create_installer_mutex(""));
    EXPECT_TRUE(control->create_installer_mutex("")) << "already held";
    // flock(1) as the outside tester: an exclusive lock cannot be had.
    EXPECT_NE(test_run_flock(path), 0);
    EXPECT_TRUE(control->close_uid_mutex());
    EXPECT_NE(::access(path.c_str(), F_OK), 0) << "the named mutex's file stays after its release";
    // With the mutex released the lock can be had. This call makes the file anew, hence the
    // removal that follows.
    EXPECT_EQ(test_run_flock(path), 0);
    ::unlink(path.c_str());  // made by flock(1)
    std::string server_lock;
    ASSERT_TRUE(platform::runtime_socket_path("YUQPIPE_" + guid, server_lock, status));
    server_lock = platform::unix_socket_lock_path(server_lock);
    // Checked while the server runs, so that its absence at the end shows a removal and not a
    // wrong path.
    EXPECT_EQ(::access(server_lock.c_str(), F_OK), 0);
    // The local control is still in scope here, and the server must stop all the same.
    release_app_instance_control();
    EXPECT_FALSE(pipe_server_runs(guid));
    EXPECT_NE(::access(server_lock.c_str(), F_OK), 0) << "the server's lock file stays after it stopped";
}
