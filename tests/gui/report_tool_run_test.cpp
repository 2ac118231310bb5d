// The log viewer's report button reaches the report-tool starter: states in
// the window's terms, the product id and minimum version of the program.
#include "gui/report_tool_run.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "support/temp_dir.h"
#include "support/scoped_env.h"

using orvid::gui::EYuqReportStarterState;
using orvid::test::read_file;
using orvid::test::TempDir;
using orvid::test::write_file;

TEST(ReportToolRun, LocalToolStartedWithTheProgramsIdAndStatesInTheWindowsTerms) {
    TempDir home;
    orvid::test::ScopedEnv env;
    env.set("XDG_CONFIG_HOME", home.str());
    // The file name ends in the process id, for example YRgui_4242 for process 4242, and the same
    // name is handed to the factory below.
    const std::string tool = home.str() + "/Yuq/yuqreport/3/YRgui_" + std::to_string(::getpid());
    std::filesystem::create_directories(std::filesystem::path(tool).parent_path());
    // Asked for --version, the script prints 3.0 and exits. Otherwise it writes its arguments, one
    // per line, to a file beside itself with .args appended, which the test reads at the end.
    write_file(tool, "#!/bin/sh\n[ \"$1\" = --version ] && { echo 3.0; exit 0; }\nprintf '%s\\n' \"$@\" > \"$0.args\"\n");
    std::filesystem::permissions(tool, std::filesystem::perms::owner_all);

    std::mutex mu;
    std::condition_variable cv;
    std::vector<EYuqReportStarterState> states;
    // Nothing listens on port 9: the update query fails and the local tool runs.
    auto factory = orvid::gui::report_tool_starter_factory(
        {"http://127.0.0.1:9/secure/lm/yuqrep.php", std::filesystem::path(tool).filename().string()});
    // The states are guarded by the mutex because the callback may arrive on another thread than
    // the waiting one.
    auto run = factory({"--binary_log", "run.binlog"}, [&](EYuqReportStarterState s) {
        std::lock_guard g(mu);
        states.push_back(s);
        cv.notify_all();
    });
    ASSERT_TRUE(run);
    {
        std::unique_lock g(mu);
        // Waits for either final state, so a failure ends the wait early and is reported by the
        // check below instead of using up the 60 seconds.
        ASSERT_TRUE(cv.wait_for(g, std::chrono::seconds(60), [&] {
            return !states.empty() && (states.back() == EYuqReportStarterState::starter_state_run_done ||
                                       states.back() == EYuqReportStarterState::starter_state_failure);
        }));
        EXPECT_EQ(states.back(), EYuqReportStarterState::starter_state_run_done);
        EXPECT_EQ(states.front(), EYuqReportStarterState::starter_state_finding_local);
        EXPECT_NE(std::find(states.begin(), states.end(), EYuqReportStarterState::starter_state_running_binary),
                  states.end());
    }
    EXPECT_EQ(run->state(), EYuqReportStarterState::starter_state_run_done);
    const std::string args = read_file(tool + ".args");
    // rfind from position 0 can match only at the start, so this is a prefix check: the caller's
    // two arguments come first, then the added ones. The value after -ppath is left unchecked.
    EXPECT_EQ(args.rfind("--binary_log\nrun.binlog\n-pid\n78\n-ppath\n", 0), 0u) << args;
}
