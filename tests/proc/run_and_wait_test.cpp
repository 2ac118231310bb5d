/*
 * Starts real programs through handles that can be waited on, killed and asked for state, exit
 * code and captured output. A launch puts the handle into the caller's pointer; wait returns 0
 * once the process has ended and 1 when the time runs out first. Captured output lies in files
 * that live as long as the handle. A launch that fails still gives a handle, in the error state,
 * unless no program was named. The last test finds a running process by name and controls it
 * through a second handle.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <filesystem>
#include <thread>

#include "proc/generic_wait.h"
#include "proc/run_and_wait.h"
#include "support/temp_dir.h"

using namespace orvid::proc;
namespace fsys = std::filesystem;

namespace {
constexpr uint32_t kForever = 0xFFFFFFFFu;
}  // namespace

TEST(RunAndWait, CapturesBothOutputsAndRemovesTheFiles) {
    std::shared_ptr<IRunWait> rw;
    // The two streams must come back apart, and the exit code 4 shows that a program's failure is
    // no failure of the launch.
    ASSERT_TRUE(shell_execute_argv(rw, {"sh", "-c", "printf 'to out\\n'; printf 'to err\\n' >&2; exit 4"}, "", false, true,
                                   true));
    ASSERT_NE(rw, nullptr);
    EXPECT_EQ(rw->wait(kForever, nullptr), 0);
    EXPECT_EQ(rw->state(), ptsExited);
    EXPECT_EQ(rw->exit_code(), 4u);
    std::string out, err;
    ASSERT_TRUE(rw->read_stdout(out));
    ASSERT_TRUE(rw->read_stderr(err));
    EXPECT_EQ(out, "to out\n");
    EXPECT_EQ(err, "to err\n");

    auto* obj = dynamic_cast<TRunWait*>(rw.get());
    ASSERT_NE(obj, nullptr);
    const std::string folder = obj->capture_folder();
    ASSERT_FALSE(folder.empty());
    {
        struct stat st{};
        ASSERT_EQ(::stat(folder.c_str(), &st), 0);
        // Output may be private, so folder and files are closed to other users: 0700 for the
        // folder, 0600 for the file.
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        ASSERT_EQ(::stat((folder + "/srun_output.err").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
    // Removal is tied to the end of the object, so the last reference goes here; the path was
    // copied beforehand.
    rw.reset();
    EXPECT_FALSE(fsys::exists(folder)) << "files and folder removed with the object";
}

TEST(RunAndWait, ArgumentsReachTheChildUnchanged) {
    const std::vector<std::string> args = {"a b", "$(id)", "x;y", "\"q\"", "*", "'", ""};
    // printf repeats its format until the arguments are used up, so the seven of them come back as
    // seven bracketed pieces, the empty one as []. A shell in between would have expanded or split
    // some.
    std::vector<std::string> argv = {"printf", "[%s]"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::shared_ptr<IRunWait> rw;
    ASSERT_TRUE(shell_execute_argv(rw, argv, "", false, true, true));
    ASSERT_EQ(rw->wait(kForever, nullptr), 0);
    std::string out;
    ASSERT_TRUE(rw->read_stdout(out));
    std::string want;
    for (const auto& a : args) want += "[" + a + "]";
    EXPECT_EQ(out, want);
}

TEST(RunAndWait, WorkingFolderAndCommandLineForm) {
    orvid::test::TempDir dir;
    std::shared_ptr<IRunWait> rw;
    // Outer blanks are dropped and the double quotes group one argument. The single quotes inside
    // reach sh, which therefore keeps both spaces of a  b.
    ASSERT_TRUE(shell_execute_cmdline(rw, "  sh -c \"pwd; echo 'a  b'\"  ", dir.str(), false, true, true));
    EXPECT_EQ(rw->Args(), (std::vector<std::string>{"sh", "-c", "pwd; echo 'a  b'"}));
    EXPECT_EQ(rw->command_line(), "sh -c \"pwd; echo 'a  b'\"") << "for display only";
    EXPECT_EQ(rw->working_folder(), dir.str());
    ASSERT_EQ(rw->wait(kForever, nullptr), 0);
    std::string out;
    rw->read_stdout(out);
    EXPECT_EQ(out, fsys::canonical(dir.path()).string() + "\na  b\n");

}

TEST(RunAndWait, FailedLaunchesCarryTheirReason) {
    std::shared_ptr<IRunWait> rw;
    // An empty list names no program, so there is not even a handle to carry an error.
    EXPECT_FALSE(shell_execute_argv(rw, {}, "", false, false, true));
    EXPECT_EQ(rw, nullptr);

    // The handle outlives the failed launch: its exit code is the errno value, ENOENT being 2, and
    // the reason reads like captured standard error.
    EXPECT_FALSE(shell_execute_argv(rw, {"/nonexistent/orvid-no-such-program"}, "", false, true, true));
    ASSERT_NE(rw, nullptr);
    EXPECT_EQ(rw->state(), ptsError);
    EXPECT_EQ(rw->exit_code(), 2u) << "file not found";
    std::string err;
    EXPECT_TRUE(rw->read_stderr(err));
    EXPECT_NE(err.find("No such file"), std::string::npos) << err;
    EXPECT_FALSE(rw->kill(1));
    // Even a wait without limit returns at once, since there is no process whose end could be
    // awaited.
    EXPECT_EQ(rw->wait(kForever, nullptr), 0);

    EXPECT_FALSE(shell_execute_argv(rw, {"true"}, "", true, true, true));
    ASSERT_NE(rw, nullptr);
    EXPECT_EQ(rw->state(), ptsError);
    EXPECT_TRUE(rw->elevated());
    EXPECT_NE(dynamic_cast<TRunWait*>(rw.get())->error_text().find("\"runas\""), std::string::npos);
    EXPECT_TRUE(rw->read_stderr(err));
    EXPECT_NE(err.find("administrator rights"), std::string::npos);
    EXPECT_FALSE(shell_execute_cmdline(rw, "true", "", true, false, true)) << "no elevation without capture either";
    std::string none;
    // This launch asked for no capture, so there is no standard error to read and the call says
    // so.
    EXPECT_FALSE(rw->read_stderr(none));
}

TEST(RunAndWait, TimeoutKillAndCompletionClient) {
    // The end may be reported on a thread other than the test's, hence the atomic counter and a
    // wait object. It is completed only in state ptsExited, so the wait below also proves that the
    // state is set before the client is called.
    struct Client : IRunTerminationEvent {
        std::atomic<int> calls{0};
        std::shared_ptr<IGenericWaitInitiator> done = new_generic_wait();
        bool call_in_main_thread() override { return false; }
        void process_ended(const std::shared_ptr<IRunWait>& s) override {
            ++calls;
            if (s->state() == ptsExited) done->complete(true);
        }
    };
    std::shared_ptr<IRunWait> rw;
    ASSERT_TRUE(shell_execute_argv(rw, {"sleep", "60"}, "", false, false, true));
    auto client = std::make_shared<Client>();
    rw->SetCompletionEvent(client);
    EXPECT_EQ(rw->wait(100, nullptr), 1);
    EXPECT_TRUE(rw->running());
    EXPECT_TRUE(rw->kill(3));
    EXPECT_TRUE(rw->killed());
    EXPECT_EQ(client->done->Wait(60000), orvid::base::TWaitResult::wrSignaled);
    EXPECT_EQ(rw->wait(kForever, nullptr), 0);
    // The code is the one handed to kill, not one derived from a signal.
    EXPECT_EQ(rw->exit_code(), 3u);
    EXPECT_EQ(rw->state(), ptsExited);
    EXPECT_FALSE(rw->kill(5)) << "already ended";
    EXPECT_EQ(client->calls.load(), 1);
}

TEST(RunAndWait, FindRunningProcessMatchesExactlyOwnProcesses) {
    orvid::test::TempDir dir;
    // The pid in the name keeps test runs side by side from finding each other's process.
    const std::string name = "orvid_rw_" + std::to_string(::getpid());
    const std::string exe = dir.file(name);
    fsys::copy_file("/bin/sleep", exe);
    // Group and others may read and execute too, because a copy of this file is later run under
    // another user id.
    fsys::permissions(exe, fsys::perms::owner_all | fsys::perms::others_read | fsys::perms::others_exec |
                               fsys::perms::group_read | fsys::perms::group_exec);
    std::shared_ptr<IRunWait> mine;
    ASSERT_TRUE(shell_execute_argv(mine, {exe, "60"}, "", false, false, true));

    std::shared_ptr<IRunWait> found;
    ASSERT_TRUE(find_running_process_wait(name, found));
    EXPECT_EQ(found->handle(), mine->handle());
    EXPECT_TRUE(found->running());
    EXPECT_FALSE(find_running_process_wait(name.substr(0, name.size() - 1), found)) << "a part of the name";
    EXPECT_FALSE(find_running_process_wait("ORVID_RW_" + std::to_string(::getpid()), found)) << "case";
    // A search without a match also empties the pointer, which held the earlier hit.
    EXPECT_EQ(found, nullptr);

    // The same program of another user is not ours to find.
    if (::geteuid() == 0 && ::access("/usr/bin/setpriv", X_OK) == 0) {
        const std::string other = "orvid_rx_" + std::to_string(::getpid());
        const std::string oexe = dir.file(other);
        fsys::copy_file(exe, oexe);
        // Execute permission on the folder lets the other user reach the program in it without
        // being able to list it.
        fsys::permissions(dir.path(), fsys::perms::owner_all | fsys::perms::others_exec | fsys::perms::group_exec);
        std::shared_ptr<IRunWait> theirs;
        ASSERT_TRUE(shell_execute_argv(theirs, {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", oexe, "60"},
                                       "", false, false, true));
        // Wait until the foreign process runs the program under its name.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        bool seen = false;
        while (!seen && std::chrono::steady_clock::now() < end) {
            std::error_code ec;
            // A process may vanish during the walk; its comm then cannot be read, the name stays
            // empty and matches nothing.
            for (const auto& e : fsys::directory_iterator("/proc", ec)) {
                std::string comm;
                std::ifstream f(e.path() / "comm");
                std::getline(f, comm);
                if (comm == other) seen = true;
            }
            if (!seen) std::this_thread::yield();
        }
        ASSERT_TRUE(seen);
        EXPECT_FALSE(find_running_process_wait(other, found));
        theirs->kill(1);
        theirs->wait(kForever, nullptr);
    }
    ASSERT_TRUE(find_running_process_wait(name, found));
    EXPECT_TRUE(found->kill(9));
    // Both handles watch one process, so a kill through the found one must end the waits of both.
    EXPECT_EQ(mine->wait(kForever, nullptr), 0);
    EXPECT_EQ(found->wait(kForever, nullptr), 0);
    EXPECT_EQ(found->state(), ptsExited);
}
