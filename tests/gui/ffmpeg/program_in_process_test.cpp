// The fixture that runs the program in the test's own process, as a run of
// several tests uses it: this test program started again on tests of its
// own (disabled in a normal run), with their own XDG folders.
// - a test whose assertion fails before it stops its program leaves nothing
//   behind: the next test's program starts and is ready;
// - SIGTERM ends the test program while the program runs in it (its own
//   handlers only ask a GUI loop to end, which no test runs).
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "gui/ffmpeg/program_in_process.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace sfs = std::filesystem;
using orvid::test::wait_gui;

namespace {

constexpr const char* kGuid = "{4F1C8A27-6D3B-4E90-B5A2-9C7E0D1F3B68}";

// This test program on the named tests, with its output in a file.
orvid::test::ChildProcess ip_start_self(const std::string& tests, const std::string& marker, const std::string& out) {
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
    env.push_back("ORVID_IN_PROCESS_MARKER=" + marker);
    orvid::test::ChildStdio io;
    io.out_file = out;
    io.err_file = out + ".err";
    return orvid::test::start_child({"/proc/self/exe", "--gtest_also_run_disabled_tests", "--gtest_filter=" + tests},
                                    io, &env);
}

// Polls until pred holds or the seconds have passed; true when it held.
template <typename Pred>
bool ip_until(Pred pred, int seconds) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

}  // namespace

// Run by the tests below in a child: the first ends at a failed assertion
// with its program running, the second starts one after it.
TEST(InProcessChild, DISABLED_EndsAtAFailedAssertion) {
    orvid::test::InProcessHome home;
    orvid::test::InProcessProgram program(kGuid);
    ASSERT_TRUE(program.start());
    ASSERT_TRUE(false) << "ended early, its program running";
}
TEST(InProcessChild, DISABLED_StartsAfterIt) {
    orvid::test::InProcessHome home;
    orvid::test::InProcessProgram program(kGuid);
    ASSERT_TRUE(program.start());
    program.stop();
}
// Launched, says so in the marker file, then waits for a signal.
TEST(InProcessChild, DISABLED_WaitsForASignal) {
    orvid::test::InProcessHome home;
    orvid::test::InProcessProgram program(kGuid);
    program.launch();
    const char* marker = std::getenv("ORVID_IN_PROCESS_MARKER");
    ASSERT_NE(marker, nullptr);
    orvid::test::write_file(marker, "launched");
    wait_gui([] { return false; }, 300);
    program.stop();
}

TEST(InProcessFixture, ATestThatEndsEarlyLeavesNothingToTheNextOne) {
    orvid::test::TempDir dir;
    auto child = ip_start_self("InProcessChild.DISABLED_EndsAtAFailedAssertion:InProcessChild.DISABLED_StartsAfterIt",
                               dir.file("marker"), dir.file("out"));
    ASSERT_EQ(child.wait_exit(900), 1) << "one of the two fails";
    const std::string out = orvid::test::read_file(dir.file("out"));
    EXPECT_NE(out.find("[  FAILED  ] InProcessChild.DISABLED_EndsAtAFailedAssertion"), std::string::npos) << out;
    EXPECT_NE(out.find("[       OK ] InProcessChild.DISABLED_StartsAfterIt"), std::string::npos) << out;
}

TEST(InProcessFixture, SigtermEndsTheTestProgramWhileTheProgramRunsInIt) {
    orvid::test::TempDir dir;
    const std::string marker = dir.file("marker");
    auto child = ip_start_self("InProcessChild.DISABLED_WaitsForASignal", marker, dir.file("out"));
    ASSERT_TRUE(ip_until([&] { return sfs::exists(marker) || !child.running(); }, 300));
    ASSERT_TRUE(child.running()) << orvid::test::read_file(dir.file("out"));
    ASSERT_TRUE(child.signal(SIGTERM));
    EXPECT_EQ(child.wait_exit(30), 128 + SIGTERM) << "the test program ends at once, not at its waits' end";
}
