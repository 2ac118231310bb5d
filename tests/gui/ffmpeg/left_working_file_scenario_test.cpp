// A stopped run's working file that the program's end could not delete,
// through the program as main wires it, offscreen, in private XDG folders,
// with Debian's ffmpeg: a first instance (a process of its own) converts
// into an output folder whose working file the file system refuses to
// delete (immutable, as root too), its run fails and the deletion is held
// past the end; the process ends with it. Once the file may go, the next
// start deletes it while it is still the file the run left, and leaves a
// file that the user put under its name.
#include <gtest/gtest.h>

#include <QPushButton>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "engine/conversion_repository.h"
#include "engine/conversion_task_interface.h"
#include "engine/left_working_file.h"
#include "fs/dir_walk.h"
#include "gui/ffmpeg/hung_drive_program.h"
#include "settings/app_settings.h"
#include "support/child_process.h"
#include "support/temp_dir.h"
#include "support/test_alone.h"

extern char** environ;

using namespace orvid;

namespace {

// Names the first instance's role: "clip|output folder|report file".
constexpr const char* kLwFirstRun = "ORVID_TEST_LEFT_FILE_RUN";

struct LwProgram : orvid::test::InProcessProgram {
    LwProgram() : InProcessProgram("{0E6B3C94-27A1-4D58-B9F3-81C4A7E25D06}") {}
};

bool lw_chattr(const char* flag, const std::string& path) {
    std::string out;
    return orvid::test::run_capture({"chattr", flag, path}, &out) == 0;
}

std::vector<std::string> lw_records(const std::string& work) { return fs::find_files(work, "left_*.json"); }

// The first instance: converts, makes its working file immutable once
// ffmpeg writes it (ffmpeg's next write fails, and so does the run's
// deletion), waits until the run remembered the file, and ends as the
// program does, its held deletion left: the process ends at once.
void lw_first_run(const std::string& plan) {
    std::vector<std::string> parts;
    std::stringstream in(plan);
    for (std::string p; std::getline(in, p, '|');) parts.push_back(p);
    ASSERT_EQ(parts.size(), 3u);
    LwProgram program;
    ASSERT_TRUE(program.start());
    ASSERT_TRUE(settings::get_app_settings()->commit_value("target_folder", base::TValue::from(parts[1])));
    const auto t = program.add(parts[0]);
    ASSERT_TRUE(t);
    row_of(t)->element_as<QPushButton>("ButtonGo")->click();
    ASSERT_TRUE(
        wait_gui([&] { return t->get_state() == eng::task_converting && t->progress().percent > 0; }, 120));
    const std::string working = t->working_file();
    ASSERT_TRUE(lw_chattr("+i", working));
    ASSERT_TRUE(wait_gui([&] { return t->get_state() == eng::task_convert_failed; }, 120))
        << "ffmpeg went on writing an immutable file: " << int(t->get_state());
    const std::string work = program.repo->working_folder();
    ASSERT_TRUE(wait_gui([&] { return !lw_records(work).empty(); }, 60)) << "the run remembered nothing";
    orvid::test::write_file(parts[2], working + "\n" + work + "\n");
    program.stop();
    // As the program's exit sequence ends while a thread is held.
    std::fflush(nullptr);
    ::_exit(::testing::Test::HasFailure() ? 1 : 0);
}

}  // namespace

TEST(LeftWorkingFileScenario, TheNextStartDeletesTheRunsFileAndLeavesTheUsers) {
    if (const char* plan = std::getenv(kLwFirstRun)) {
        lw_first_run(plan);
        return;
    }
    if (::geteuid() != 0) GTEST_SKIP() << "an immutable file needs root";
    struct Case {
        const char* why;
        bool user_file;
    };
    for (const Case c : {Case{"the run's file, as it was left", false}, Case{"the user's file in its place", true}}) {
        SCOPED_TRACE(c.why);
        orvid::test::InProcessHome home;
        const std::string clip = home.media("long.avi"), out = home.file("out");
        sfs::create_directories(out);
        {
            const std::string probe = out + "/probe";
            orvid::test::write_file(probe, "");
            const bool immutable = lw_chattr("+i", probe);
            lw_chattr("-i", probe);
            sfs::remove(probe);
            if (!immutable) GTEST_SKIP() << "the file system of the test's home keeps no immutable flag";
        }
        ASSERT_TRUE(orvid::test::make_drive_clip(clip, 60, "640x360"));
        const std::string report = home.file("first_run.txt");

        std::vector<std::string> env;
        for (char** e = environ; *e; ++e)
            if (std::strncmp(*e, kLwFirstRun, std::strlen(kLwFirstRun)) != 0) env.emplace_back(*e);
        env.push_back(std::string(kLwFirstRun) + "=" + clip + "|" + out + "|" + report);
        auto first = orvid::test::start_child({"/proc/self/exe",
                                               "--gtest_filter=" + orvid::test::current_test_name()},
                                              {}, &env);
        ASSERT_EQ(first.wait_exit(600), 0) << "the first instance failed (its output is above)";
        std::stringstream said(orvid::test::read_file(report));
        std::string working, work;
        std::getline(said, working);
        std::getline(said, work);
        ASSERT_TRUE(sfs::is_regular_file(working)) << "the deletion was refused";
        ASSERT_EQ(lw_records(work).size(), 1u) << "the file is remembered";
        ASSERT_TRUE(lw_chattr("-i", working));
        const std::string users = "the user's own file";
        if (c.user_file) {
            // Kept elsewhere, so that its inode is not taken again.
            sfs::rename(working, home.file("kept"));
            orvid::test::write_file(working, users);
        }

        LwProgram program;
        ASSERT_TRUE(program.start());
        if (c.user_file) {
            EXPECT_TRUE(wait_gui([&] { return lw_records(work).empty(); }, 60)) << "the record is dropped";
            ASSERT_TRUE(sfs::is_regular_file(working)) << "the user's file stays";
            EXPECT_EQ(orvid::test::read_file(working), users);
        } else {
            EXPECT_TRUE(wait_gui([&] { return !sfs::exists(working); }, 60)) << "the left file goes";
            EXPECT_TRUE(wait_gui([&] { return lw_records(work).empty(); }, 60)) << "its record goes with it";
        }
        EXPECT_TRUE(sfs::is_regular_file(clip)) << "the source stays";
        program.stop();
    }
}
