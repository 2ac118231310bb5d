/*
 * Tests the hand-over in which a helper process waits for its caller to end, runs an installer and
 * starts the program again. The test binary starts itself with a filter to get a real caller
 * process, and shell scripts act as installer and program. These processes report through files in
 * a temporary folder, which the assertions read once the restarted program has left its own. The
 * other tests run the helper against a process with a foreign image, or call the outcome and
 * argument functions directly in the test process.
 */
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "fs/process_helpers.h"
#include "proc/relaunch_helper.h"
#include "proc/run_and_wait.h"
#include "support/temp_dir.h"

using namespace orvid;
namespace fsys = std::filesystem;

namespace {

// Carries the temporary folder to the caller process; in an ordinary run of the tests it is unset
// and the caller test skips itself.
const char* kCallerEnv = "ORVID_RELAUNCH_CALLER_DIR";

// The helper is built beside the libraries: <build>/src, the tests in <build>/tests.
std::string helper_path() {
    const char* b = std::getenv("ORVID_BUILD_DIR");
    if (b) return std::string(b) + "/src/orvid-relaunch";
    // Two steps up from the running binary lead from build/tests/name to build, then down into
    // src.
    return (fsys::path(fs::get_exe_path()).parent_path().parent_path() / "src" / "orvid-relaunch").string();
}

// The shebang line lets the kernel execute the file directly; owner_all replaces the whole mode,
// giving 0700.
void write_script(const std::string& path, const std::string& body) {
    test::write_file(path, "#!/bin/sh\n" + body);
    fsys::permissions(path, fsys::perms::owner_all);
}

// Sees only that the file exists, so a writer must rename it into place complete; the scripts do
// so with mv.
bool wait_for_file(const std::string& path, int seconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!fsys::exists(path)) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::yield();
    }
    return true;
}

}  // namespace

// The calling program's side, run in a process of its own by the test below:
// it hands over to the helper and ends.
TEST(RelaunchCaller, HandOverAndEnd) {
    const char* dir = std::getenv(kCallerEnv);
    if (!dir) GTEST_SKIP() << "runs only as the caller process of RelaunchHelper.RunsInstallerAfterCallerEnded";
    const std::string d = dir;
    // Written before the hand-over, because the installer script reads this pid to check that the
    // caller is gone.
    test::write_file(d + "/caller.pid", std::to_string(::getpid()));
    // The installer must receive this one string as three arguments: double quotes group a b,
    // while the single quotes and $(id) stay plain characters that no shell expands.
    const bool ok = proc::run_launch_script(d + "/setup.sh", "\"a b\" --quiet '$(id)'", "", helper_path(),
                                            d + "/program.sh", d + "/outcome.json");
    test::write_file(d + "/called.txt", ok ? "started" : "failed");
    ASSERT_TRUE(ok);
}

// The helper runs the installer once the caller has ended, writes how it
// ended (for the program's next start), deletes it and starts the program
// again, whatever the installer did.
TEST(RelaunchHelper, RunsInstallerAfterCallerEnded) {
    ASSERT_TRUE(fsys::exists(helper_path())) << helper_path();
    struct Case {
        const char* why;
        const char* exit_code;
        bool executable;
        bool started;
        int code;
    };
    // Without the execute bit the script never runs, so its exit code 0 must not show up: the
    // outcome holds started false and -1.
    const Case cases[] = {
        {"an installer that succeeds", "0", true, true, 0},
        {"an installer that fails", "3", true, true, 3},
        {"an installer without the execute bit", "0", false, false, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        test::TempDir dir;
        const std::string d = dir.str();
        // The greedy sed cuts the stat line through its last closing parenthesis, so a space in
        // the process name cannot shift the fields; the first one left is the state. No entry, or
        // Z for a zombie not yet reaped, counts as gone. The arguments follow in brackets, which
        // show where each begins and ends.
        write_script(d + "/setup.sh",
                     "d=$(dirname \"$0\")\n"
                     "pid=$(cat \"$d/caller.pid\")\n"
                     "st=$(sed 's/.*) //' /proc/$pid/stat 2>/dev/null | cut -d' ' -f1)\n"
                     "if [ -z \"$st\" ] || [ \"$st\" = Z ]; then echo gone > \"$d/installer.tmp\";"
                     " else echo alive > \"$d/installer.tmp\"; fi\n"
                     "for a in \"$@\"; do printf '[%s]' \"$a\" >> \"$d/installer.tmp\"; done\n"
                     "mv \"$d/installer.tmp\" \"$d/installer.txt\"\nexit " +
                         std::string(c.exit_code) + "\n");
        if (!c.executable) fsys::permissions(d + "/setup.sh", fsys::perms::owner_read | fsys::perms::owner_write);
        write_script(d + "/program.sh",
                     "d=$(dirname \"$0\")\n"
                     "if [ -e \"$d/outcome.json\" ] && [ ! -e \"$d/setup.sh\" ]; then echo after > \"$d/restart.tmp\";"
                     " else echo early > \"$d/restart.tmp\"; fi\n"
                     "mv \"$d/restart.tmp\" \"$d/restarted.txt\"\n");

        ::setenv(kCallerEnv, d.c_str(), 1);
        std::shared_ptr<proc::IRunWait> caller;
        // The child inherits the variable set just above; it is unset right after the start so
        // that later children do not see it.
        const bool started = proc::shell_execute_argv(
            caller, {fs::get_exe_path(), "--gtest_filter=RelaunchCaller.HandOverAndEnd"}, "", false, false, true);
        ::unsetenv(kCallerEnv);
        ASSERT_TRUE(started);
        ASSERT_EQ(caller->wait(0xFFFFFFFFu, nullptr), 0);
        EXPECT_EQ(caller->exit_code(), 0u);
        ASSERT_EQ(test::read_file(d + "/called.txt"), "started");

        // The test did not start the helper itself and has no handle to wait on. The restart
        // follows the outcome and the deletion, so once this file exists both can be checked.
        ASSERT_TRUE(wait_for_file(d + "/restarted.txt", 120)) << "the program was started again";
        if (c.started) {
            EXPECT_EQ(test::read_file(d + "/installer.txt"), "gone\n[a b][--quiet]['$(id)']")
                << "the installer ran only after the caller ended, with its parameters as given";
        } else {
            EXPECT_FALSE(fsys::exists(d + "/installer.txt"));
        }
        EXPECT_FALSE(fsys::exists(d + "/setup.sh")) << "the installer is deleted";
        EXPECT_EQ(test::read_file(d + "/restarted.txt"), "after\n") << "its outcome is written before the restart";
        proc::TRelaunchOutcome o;
        ASSERT_TRUE(proc::take_relaunch_outcome(d + "/outcome.json", o));
        EXPECT_EQ(o.target, d + "/setup.sh");
        EXPECT_EQ(o.started, c.started) << o.error;
        EXPECT_EQ(o.exit_code, c.code);
        EXPECT_EQ(o.succeeded(), c.code == 0 && c.started);
        if (!c.started) {
            EXPECT_EQ(o.error, "Permission denied");
        }
        EXPECT_FALSE(fsys::exists(d + "/outcome.json")) << "taken once";
    }
}

// A program in the middle of its exit shows no program image: the helper
// cannot prove which program the pid runs, and waits for it all the same
// (here a process whose image is another than the one named), without ever
// stopping it.
TEST(RelaunchHelper, WaitsForAProcessItCannotProveWithoutStoppingIt) {
    ASSERT_TRUE(fsys::exists(helper_path())) << helper_path();
    test::TempDir dir;
    const std::string d = dir.str();
    write_script(d + "/setup.sh",
                 "d=$(dirname \"$0\")\n"
                 "pid=$(cat \"$d/held.pid\")\n"
                 "st=$(sed 's/.*) //' /proc/$pid/stat 2>/dev/null | cut -d' ' -f1)\n"
                 "if [ -z \"$st\" ] || [ \"$st\" = Z ]; then echo gone > \"$d/installer.tmp\";"
                 " else echo alive > \"$d/installer.tmp\"; fi\n"
                 "mv \"$d/installer.tmp\" \"$d/installer.txt\"\n");
    write_script(d + "/program.sh", "exit 0\n");
    // Ends by itself, well within the helper's grace.
    pid_t held = 0;
    char* const held_argv[] = {const_cast<char*>("sleep"), const_cast<char*>("3"), nullptr};
    ASSERT_EQ(::posix_spawnp(&held, "sleep", nullptr, nullptr, held_argv, environ), 0);
    test::write_file(d + "/held.pid", std::to_string(held));
    std::string out;
    // --path names program.sh while the pid runs sleep, so the image cannot match. The process is
    // reaped only after the helper returns; until then it is a zombie, which the script counts as
    // gone.
    const int rc = test::run_capture({helper_path(), "--pid", std::to_string(held), "--start",
                                      std::to_string(proc::process_start_time(held)), "--path", d + "/program.sh",
                                      "--restart", d + "/program.sh", "--target", d + "/setup.sh"},
                                     &out);
    int status = 0;
    ASSERT_EQ(::waitpid(held, &status, 0), held);
    EXPECT_EQ(rc, 0) << out;
    EXPECT_EQ(test::read_file(d + "/installer.txt"), "gone\n") << "the installer ran only after the process ended";
    // Exit status 0 shows that sleep ran its three seconds out; death by a signal would make
    // WIFEXITED false.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a process not proven the program is never stopped";
}

// The installer may lie in a folder whose name is no UTF-8 (a Latin-1 home):
// its outcome is written all the same, the path readable, for the log.
TEST(RelaunchHelper, AnOutcomeOfAnInstallerWhosePathIsNoUtf8) {
    test::TempDir dir;
    proc::TRelaunchOutcome o;
    // The byte E9 followed by a slash is no valid UTF-8; it comes back as EF BF BD, the encoding
    // of the replacement character U+FFFD.
    o.target = "/home/andr\xe9/setup";
    o.started = true;
    o.exit_code = 3;
    ASSERT_TRUE(proc::write_relaunch_outcome(dir.file("outcome.json"), o));
    proc::TRelaunchOutcome back;
    ASSERT_TRUE(proc::take_relaunch_outcome(dir.file("outcome.json"), back));
    EXPECT_EQ(back.target, "/home/andr\xef\xbf\xbd/setup");
    EXPECT_TRUE(back.started);
    EXPECT_EQ(back.exit_code, 3);
    EXPECT_FALSE(back.succeeded()) << "a failure is never taken for an update";
}

// An empty list, an option without its value and an unknown option each give 2. A start time of 0
// means that no process was found, as for pid -1.
TEST(RelaunchHelper, RefusesBadArgumentsAndMissingTargets) {
    EXPECT_EQ(proc::relaunch_helper_main({}), 2);
    EXPECT_EQ(proc::relaunch_helper_main({"--pid", "1", "--target"}), 2);
    EXPECT_EQ(proc::relaunch_helper_main({"--bogus", "x"}), 2);
    EXPECT_FALSE(proc::run_launch_script("", "", ""));
    EXPECT_GT(proc::process_start_time(::getpid()), 0u);
    EXPECT_EQ(proc::process_start_time(-1), 0u);
}
