// Two users' programs (two homes: this process and another one of this test
// program) convert the same source into one shared output folder at the
// same time, through the program as main wires it, offscreen, with
// Debian's ffmpeg: each run writes a working file of its own (both are
// there at once, under two names), neither row is called complete for the
// other's file, and each ends with a whole output of its own under its own
// name (the second to finish takes the next free one), which decodes
// without an error.
#include <gtest/gtest.h>

#include <QPushButton>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "engine/conversion_repository.h"
#include "engine/conversion_task_interface.h"
#include "gui/ffmpeg/hung_drive_program.h"
#include "settings/app_settings.h"
#include "settings/orvid_settings.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

using namespace orvid;

namespace {

struct SfProgram : orvid::test::InProcessProgram {
    SfProgram() : InProcessProgram("{7C1E5A30-94B2-4E6D-A8F1-3D2C6B9E0A47}") {}
};

// The working files ("conv_...") in the folder now.
std::set<std::string> sf_working_files(const std::string& folder) {
    std::set<std::string> out;
    for (const auto& e : sfs::directory_iterator(folder))
        if (e.path().filename().string().starts_with("conv_")) out.insert(e.path().filename().string());
    return out;
}

// ffmpeg decodes the whole file without a word of error.
std::string sf_decode_errors(const std::string& path) {
    std::string out;
    const int rc = orvid::test::run_capture({"ffmpeg", "-hide_banner", "-v", "error", "-i", path, "-f", "null", "-"},
                                            &out);
    return rc == 0 ? out : "exit " + std::to_string(rc) + ": " + out;
}

// One user's program with the source's row ready to convert into the shared
// folder, the second to finish taking the next free name.
eng::Iffmpeg_conversion_taskPtr sf_ready(SfProgram& program, const std::string& clip, const std::string& shared) {
    auto store = settings::get_app_settings();
    if (!store->commit_value("target_folder", base::TValue::from(shared))) return nullptr;
    store->commit_value("output_overwrite", base::TValue::from(settings::eoverwrite_mode::rename));
    return program.add(clip);
}

// ▶, and true once its run writes.
bool sf_go(const eng::Iffmpeg_conversion_taskPtr& task) {
    row_of(task)->element_as<QPushButton>("ButtonGo")->click();
    return wait_gui([&] { return task->get_state() == eng::task_converting && task->progress().percent > 0; }, 300);
}

// The ffmpeg processes that write the file, held (SIGSTOP) until the end of
// the scope: the other program's run lasts until this one's writes too.
struct SfHeldWriters {
    std::vector<pid_t> held;
    explicit SfHeldWriters(const std::string& path) {
        for (const pid_t p : orvid::test::processes_holding(path)) {
            std::string comm;
            try {
                comm = orvid::test::read_file("/proc/" + std::to_string(p) + "/comm");
            } catch (const std::exception&) {
                continue;
            }
            if (comm == "ffmpeg\n" && ::kill(p, SIGSTOP) == 0) held.push_back(p);
        }
    }
    ~SfHeldWriters() {
        for (const pid_t p : held) ::kill(p, SIGCONT);
    }
};

}  // namespace

// The other user's program, in a home of its own: converts once the plan
// says so, and says when its run writes and how it ended.
TEST(SharedFolderHost, DISABLED_ConvertsIntoTheSharedFolder) {
    const char* plan_text = std::getenv("ORVID_SHARED_PLAN");
    if (!plan_text) GTEST_SKIP() << "started by SharedFolderScenario.TwoProgramsConvertTheSameSourceIntoOneFolder";
    // clip|shared folder|sync folder
    std::vector<std::string> plan;
    std::stringstream in(plan_text);
    for (std::string p; std::getline(in, p, '|');) plan.push_back(p);
    ASSERT_EQ(plan.size(), 3u);
    const std::string sync = plan[2];
    {
        orvid::test::InProcessHome home;  // the other user's
        SfProgram program;
        ASSERT_TRUE(program.start());
        const auto t = sf_ready(program, plan[0], plan[1]);
        ASSERT_TRUE(t);
        ASSERT_TRUE(sf_go(t));
        orvid::test::write_file(sync + "/host_writes.part", t->working_file());
        sfs::rename(sync + "/host_writes.part", sync + "/host_writes");
        ASSERT_TRUE(wait_gui([&] { return orvid::test::task_ended(t); }, 600));
        EXPECT_EQ(t->get_state(), eng::task_done) << int(t->get_state());
        orvid::test::write_file(sync + "/host_done.part", t->final_file());
        sfs::rename(sync + "/host_done.part", sync + "/host_done");
        program.stop();
    }
    std::fflush(nullptr);
    ::_exit(::testing::Test::HasFailure() ? 1 : 0);
}

TEST(SharedFolderScenario, TwoProgramsConvertTheSameSourceIntoOneFolder) {
    orvid::test::InProcessHome home;
    const std::string clip = home.media("clip.avi"), shared = home.file("shared"), sync = home.file("sync");
    ASSERT_TRUE(orvid::test::make_drive_clip(clip, 60, "640x360"));
    sfs::create_directories(shared);
    sfs::create_directories(sync);
    auto host = orvid::test::start_host_test("SharedFolderHost.DISABLED_ConvertsIntoTheSharedFolder",
                                             {"ORVID_SHARED_PLAN=" + clip + "|" + shared + "|" + sync},
                                             home.file("host.log"));
    const auto host_log = [&] { return orvid::test::read_file(home.file("host.log")); };

    SfProgram program;
    ASSERT_TRUE(program.start());
    const auto t = sf_ready(program, clip, shared);
    ASSERT_TRUE(t);
    ASSERT_TRUE(wait_gui([&] { return sfs::exists(sync + "/host_writes") || !host.running(); }, 600)) << host_log();
    ASSERT_TRUE(sfs::exists(sync + "/host_writes")) << host_log();
    const std::string theirs = orvid::test::read_file(sync + "/host_writes");
    {
        SfHeldWriters other(theirs);
        ASSERT_FALSE(other.held.empty()) << "the other program's ffmpeg writes " << theirs;
        ASSERT_TRUE(sf_go(t));
        const std::string mine = t->working_file();
        EXPECT_NE(mine, theirs) << "each run writes a file of its own";
        // Both write at once, each its own file under the name of its own.
        EXPECT_TRUE(sfs::exists(theirs) && sfs::exists(mine));
        EXPECT_EQ(sf_working_files(shared).size(), 2u);
    }

    ASSERT_TRUE(wait_gui([&] { return orvid::test::task_ended(t); }, 600));
    EXPECT_EQ(t->get_state(), eng::task_done) << int(t->get_state());
    const std::string my_output = t->final_file();
    ASSERT_TRUE(wait_gui([&] { return sfs::exists(sync + "/host_done") || !host.running(); }, 600)) << host_log();
    ASSERT_EQ(host.wait_exit(120), 0) << host_log();
    const std::string their_output = orvid::test::read_file(sync + "/host_done");
    program.stop();

    EXPECT_EQ((std::set<std::string>{sfs::path(my_output).filename(), sfs::path(their_output).filename()}),
              (std::set<std::string>{"clip.mp4", "clip(1).mp4"}));
    for (const auto& output : {my_output, their_output}) {
        SCOPED_TRACE(output);
        EXPECT_TRUE(orvid::test::video_plays(output));
        EXPECT_EQ(sf_decode_errors(output), "") << "a whole output";
    }
    EXPECT_TRUE(sf_working_files(shared).empty()) << "no working file is left";
}
