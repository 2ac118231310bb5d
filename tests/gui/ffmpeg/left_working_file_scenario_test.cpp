// A run's working file that the program could not delete, through the
// program as main wires it, offscreen, in private XDG folders, with Debian's
// ffmpeg, a first instance running as a process of its own whose end (held
// deletions left behind) ends the process:
// - its output folder refuses to delete the working file (immutable, as root
//   too): the run fails, the deletion is held past the end; once the file
//   may go, the next start deletes it while it is still the file the run
//   left, and leaves a file that the user put under its name;
// - its output drive (exFAT through FUSE) stops answering while ffmpeg
//   writes, then ■ and the end, or is unplugged (umount -l) during the run:
//   the run had remembered the file as it grew, and once the drive answers
//   again, also plugged in anew under another device that numbers its
//   inodes anew, the next start deletes it while it is provably that file;
//   a file of the user's in its place stays.
#include <gtest/gtest.h>

#include <QPushButton>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "engine/conversion_repository.h"
#include "engine/conversion_task_interface.h"
#include "engine/ffmpeg/conversion_task_test.h"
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

// The record of the working file as the working folder holds it now.
std::optional<eng::TLeftWorkingFile> lw_record(const std::string& work, const std::string& working) {
    const std::string path = eng::left_working_record_file(work, working);
    std::string text, why;
    try {
        text = orvid::test::read_file(path);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    return eng::parse_left_working_record(text, why);
}

std::vector<std::string> lw_split(const std::string& text) {
    std::vector<std::string> parts;
    std::stringstream in(text);
    for (std::string p; std::getline(in, p, '|');) parts.push_back(p);
    return parts;
}

// The first instance: converts, makes its working file immutable once
// ffmpeg writes it (ffmpeg's next write fails, and so does the run's
// deletion), waits until the run remembered the file, and ends as the
// program does, its held deletion left: the process ends at once.
void lw_first_run(const std::string& plan) {
    const auto parts = lw_split(plan);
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

// The first instance of the test below, in a process of its own: converts
// onto the drive until its run remembered the working file as it grew,
// then (plan "hang") stops the drive's server and presses ■, or (plan
// "unplug") has the test unplug the drive and presses ■ once it has; ■ and
// the end keep their bounds; says where the file and its record are, and
// ends as the program does, what the drive holds left behind.
TEST(LeftWorkingFileHost, DISABLED_TheOutputDriveStopsDuringTheRun) {
    const char* plan_text = std::getenv("ORVID_LEFT_DRIVE_PLAN");
    if (!plan_text) GTEST_SKIP() << "started by LeftWorkingFileScenario.ARunsFileWhoseDrive*GoesAtALaterStart";
    // mode|clip|output folder|drive server|sync folder|report file
    const auto plan = lw_split(plan_text);
    ASSERT_EQ(plan.size(), 6u);
    const bool hang = plan[0] == "hang";
    LwProgram program;
    ASSERT_TRUE(program.start());
    ASSERT_TRUE(settings::get_app_settings()->commit_value("target_folder", base::TValue::from(plan[2])));
    const auto t = program.add(plan[1]);
    ASSERT_TRUE(t);
    auto* row = row_of(t);
    row->element_as<QPushButton>("ButtonGo")->click();
    ASSERT_TRUE(wait_gui([&] { return t->get_state() == eng::task_converting && t->progress().percent > 0; }, 120));
    const std::string working = t->working_file(), work = program.repo->working_folder();
    // The run looked at its file as ffmpeg wrote it.
    ASSERT_TRUE(wait_gui(
        [&] {
            const auto r = lw_record(work, working);
            return r && r->identity.size > 0 && r->identity.fingerprint.size() == 64;
        },
        60))
        << "the run remembered nothing of its file";
    if (hang) {
        // The server stops once ffmpeg wrote past the run's last look, so
        // that what it wrote last was never looked at; a look that came
        // just before the stop has it go on and stop again.
        const pid_t server = std::stoi(plan[3]);
        for (int tries = 0;; ++tries) {
            ASSERT_LT(tries, 20) << "ffmpeg never wrote past the run's look";
            uint64_t seen = 0;
            ASSERT_TRUE(wait_gui(
                [&] {
                    const auto r = lw_record(work, working);
                    std::error_code ec;
                    const auto size = sfs::file_size(working, ec);
                    if (ec || !r || size <= r->identity.size) return false;
                    seen = size;
                    return true;
                },
                60));
            ASSERT_EQ(::kill(server, SIGSTOP), 0);
            const auto r = lw_record(work, working);
            if (r && r->identity.size < seen) break;
            ASSERT_EQ(::kill(server, SIGCONT), 0);
        }
    } else {
        orvid::test::write_file(plan[4] + "/remembered", "");
        ASSERT_TRUE(wait_gui([&] { return sfs::exists(plan[4] + "/unplugged"); }, 300));
    }
    const auto pressed = Clock::now();
    row->element_as<QPushButton>("ButtonGo")->click();  // ■
    EXPECT_TRUE(wait_gui([&] { return t->get_state() == eng::task_convert_failed; }, 2))
        << "■ waited for the drive: " << int(t->get_state());
    ASSERT_TRUE(wait_gui([&] { return t->get_state() == eng::task_convert_failed; }, 120));
    EXPECT_LT(orvid::test::seconds_since(pressed), 2.0);
    const auto task = std::dynamic_pointer_cast<eng::Tffmpeg_conversion_task>(t);
    ASSERT_TRUE(task);
    if (!hang) {
        // The run's descriptor still reached the file: it is remembered as
        // ffmpeg left it, for the drive's return.
        EXPECT_TRUE(wait_gui(
            [&] {
                return eng::test::log_has(task, "The drive of the working file " + working +
                                                    " is not there: the file is deleted at a later start, while it "
                                                    "is still the file this conversion wrote");
            },
            60))
            << eng::test::dump_log(task);
    }
    EXPECT_LT(orvid::test::stop_timed(program), 5.0) << "the end waited for the drive: " << program.end_steps();
    EXPECT_FALSE(eng::test::log_has(task, "The working file " + working +
                                              " could not be looked at before the end: it is not deleted at a "
                                              "later start"))
        << eng::test::dump_log(task);
    orvid::test::write_file(plan[5] + ".part", working + "\n" + work + "\n");
    sfs::rename(plan[5] + ".part", plan[5]);
    std::fflush(nullptr);
    ::_exit(::testing::Test::HasFailure() ? 1 : 0);
}

namespace {

struct LwDriveCase {
    const char* why;
    const char* mode;  // "hang" or "unplug"
    bool anew, users;
};

// One case of the tests below, in their mounts.
void lw_drive_stops(const LwDriveCase& c) {
    orvid::test::InProcessHome home;
    orvid::test::FuseDrive drive(home.file("drive_image"), home.file("drive"), 256 << 20);
    if (!drive.why_not().empty()) GTEST_SKIP() << "no FUSE drive can be had here: " << drive.why_not();
    const std::string clip = home.media("long.avi"), out = drive.path() + "/out";
    ASSERT_TRUE(orvid::test::make_drive_clip(clip, 60, "640x360"));
    sfs::create_directories(out);
    const std::string someone = out + "/someone.mp4";
    orvid::test::write_file(someone, "someone's file");
    const std::string sync = home.file("sync"), report = home.file("report.txt");
    sfs::create_directories(sync);
    const bool hang = std::string(c.mode) == "hang";

    auto host = orvid::test::start_host_test(
        "LeftWorkingFileHost.DISABLED_TheOutputDriveStopsDuringTheRun",
        {std::string("ORVID_LEFT_DRIVE_PLAN=") + c.mode + "|" + clip + "|" + out + "|" +
         std::to_string(drive.daemon_pid()) + "|" + sync + "|" + report},
        home.file("host.log"));
    const auto host_log = [&] { return orvid::test::read_file(home.file("host.log")); };
    if (!hang) {
        ASSERT_TRUE(wait_gui([&] { return sfs::exists(sync + "/remembered") || !host.running(); }, 600));
        ASSERT_TRUE(sfs::exists(sync + "/remembered")) << host_log();
        ASSERT_TRUE(drive.unplug());
        orvid::test::write_file(sync + "/unplugged", "");
    }
    // What the silent drive holds of the first instance ends once it
    // answers (a killed ffmpeg, calls of the instance's own).
    ASSERT_TRUE(wait_gui([&] { return sfs::exists(report) || !host.running(); }, 600)) << host_log();
    if (hang) {
        ASSERT_TRUE(drive.answer());
    }
    ASSERT_EQ(host.wait_exit(120), 0) << host_log();
    std::stringstream said(orvid::test::read_file(report));
    std::string working, work;
    std::getline(said, working);
    std::getline(said, work);
    ASSERT_TRUE(wait_gui([&] { return orvid::test::processes_holding(working).empty(); }, 60))
        << "the killed ffmpeg ends";
    if (!hang) {
        ASSERT_TRUE(drive.plug_in()) << drive.why_not();
    }
    ASSERT_TRUE(sfs::is_regular_file(working)) << "the run's file stayed on the drive";
    const auto recorded = lw_record(work, working);
    ASSERT_TRUE(recorded) << "the run's file is remembered";
    if (hang) {
        EXPECT_GT(sfs::file_size(working), recorded->identity.size) << "ffmpeg wrote past the run's last look";
    }
    if (c.anew && hang) {
        struct stat before {}, after {};
        ASSERT_EQ(::stat(working.c_str(), &before), 0);
        ASSERT_TRUE(drive.mount_anew()) << drive.why_not();
        ASSERT_EQ(::stat(working.c_str(), &after), 0);
        EXPECT_NE(after.st_dev, before.st_dev);
    }
    if (c.anew) {
        EXPECT_NE(orvid::fs::file_identity(working)->device, recorded->identity.device);
    }
    const std::string users = "the user's own file";
    if (c.users) {
        sfs::rename(working, out + "/kept.mp4");
        orvid::test::write_file(working, users);
    }

    LwProgram program;
    ASSERT_TRUE(program.start());
    EXPECT_TRUE(wait_gui([&] { return lw_records(work).empty(); }, 60)) << "the record goes";
    if (c.users) {
        ASSERT_TRUE(sfs::is_regular_file(working)) << "the user's file stays";
        EXPECT_EQ(orvid::test::read_file(working), users);
    } else {
        EXPECT_TRUE(wait_gui([&] { return !sfs::exists(working); }, 60)) << "the run's file goes";
    }
    EXPECT_EQ(orvid::test::read_file(someone), "someone's file");
    EXPECT_TRUE(sfs::is_regular_file(clip)) << "the source stays";
    program.stop();
}

}  // namespace

// The output drive stops answering while ffmpeg writes the working file
// (its server stopped), and the end comes while it is silent. Answering
// again, also plugged in anew (another loop device: another device number,
// inodes numbered anew), the next start deletes the run's file, grown since
// the run's last look by what ffmpeg wrote after it, by its content; a file
// of the user's in its place, and the user's file beside it, stay.
TEST(LeftWorkingFileScenario, ARunsFileWhoseDriveHungGoesAtALaterStart) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a FUSE drive needs root";
    ORVID_TEST_IN_OWN_MOUNTS();
    for (const LwDriveCase c : {LwDriveCase{"the drive hangs while ffmpeg writes", "hang", false, false},
                                LwDriveCase{"it hangs, and comes back under another device", "hang", true, false},
                                LwDriveCase{"it comes back with the user's file in the run's place", "hang", true,
                                            true}}) {
        SCOPED_TRACE(c.why);
        lw_drive_stops(c);
        if (::testing::Test::HasFatalFailure() || ::testing::Test::IsSkipped()) return;
    }
}

// The output drive is unplugged during the run (umount -l); ffmpeg and the
// run go on with the file they hold. Plugged in again (another device, its
// inodes numbered anew), the next start deletes the run's file, which the
// run's descriptor had seen as ffmpeg left it.
TEST(LeftWorkingFileScenario, ARunsFileWhoseDriveWasUnpluggedGoesAtALaterStart) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a FUSE drive needs root";
    ORVID_TEST_IN_OWN_MOUNTS();
    lw_drive_stops({"the drive is unplugged during the run and plugged in again", "unplug", true, false});
}
