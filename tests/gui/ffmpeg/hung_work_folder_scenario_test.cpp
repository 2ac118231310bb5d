// The program's working folder (the task records, ffmpeg's reports) on a
// drive that stops answering (an exFAT image served by mount.exfat-fuse,
// its server stopped with SIGSTOP) while a conversion writes its report
// there, through the program as main wires it, offscreen, in private XDG
// folders, with Debian's ffmpeg, across restarts in this process: ■ stops
// the row at once and it offers ▶ again, ▶ and ■ once more while the drive
// still hangs, ✕ takes another row away at once, and the program's end
// keeps within its bound; once the drive answers, the records the program
// handed over meanwhile are written (the removed row's are gone), and the
// next start restores the row as it was last.
// A row removed while the drive hangs in a program whose process then ends
// (its records could not be deleted) stays removed: the next start, once
// the drive answers, deletes its records and does not restore it.
#include <gtest/gtest.h>

#include <QPushButton>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <sstream>
#include <string>
#include <vector>

#include "engine/conversion_repository.h"
#include "engine/conversion_task_interface.h"
#include "fs/dir_walk.h"
#include "gui/conversion_list_item.h"
#include "gui/ffmpeg/hung_drive_program.h"
#include "gui/main_window.h"
#include "proc/thread_registry.h"
#include "settings/app_settings.h"
#include "support/temp_dir.h"

using namespace orvid;

namespace {

bool hw_offers_go(const eng::Iffmpeg_conversion_taskPtr& t) {
    auto* row = row_of(t);
    return t->get_state() == eng::task_convert_failed && row && row->StylesData("ButtonGo.Visible").toBool() &&
           row->StylesData("ButtonGo.StyleLookup").toString() == "ItemButtonStyleGo";
}

std::string hw_detail(const eng::Iffmpeg_conversion_taskPtr& t) {
    auto* row = row_of(t);
    return row ? row->StylesData("LabelDetail.Text").toString().toStdString() : "";
}

// Names the first instance's role: "removed source|kept source|report|flag
// that the drive hangs".
constexpr const char* kHwRemoveRun = "ORVID_TEST_HUNG_REMOVE_RUN";

std::vector<std::string> hw_removals(const orvid::test::InProcessHome& home) {
    return fs::find_files(home.file("data/Yuq/orvid/1/removed"), "removed_*.json");
}

struct HwProgram : orvid::test::InProcessProgram {
    HwProgram() : InProcessProgram("{A3F07C52-91D4-4B6E-8E25-3C7B1D9F4A60}") {}
    void click(const eng::Iffmpeg_conversion_taskPtr& t, const char* button) {
        row_of(t)->element_as<QPushButton>(button)->click();
    }
};

}  // namespace

TEST(HungWorkFolderScenario, StopRemoveAndTheEndDoNotWaitForTheRecords) {
    ORVID_HOME_WITH_FUSE_DRIVE(home, drive, 128 << 20);
    const std::string work = drive.path() + "/work";
    sfs::create_directories(work);
    const std::string kept_source = home.media("kept.avi"), gone_source = home.media("gone.avi");
    ASSERT_TRUE(orvid::test::make_drive_clip(kept_source, 60, "640x360"));
    ASSERT_TRUE(orvid::test::make_drive_clip(gone_source, 1, "160x120"));

    {
        SCOPED_TRACE("the working folder is set on the drive");
        HwProgram program;
        ASSERT_TRUE(program.start());
        ASSERT_TRUE(settings::get_app_settings()->commit_value("working_folder", base::TValue::from(work)));
        program.stop();
    }

    std::string kept_settings, gone_meta, gone_settings;
    {
        SCOPED_TRACE("the drive hangs while a conversion writes its report there");
        HwProgram program;
        ASSERT_TRUE(program.start());
        const auto kept = program.add(kept_source);
        const auto gone = program.add(gone_source);
        ASSERT_TRUE(kept && gone);
        kept_settings = kept->settings_file();
        gone_meta = gone->meta_file();
        gone_settings = gone->settings_file();
        ASSERT_EQ(sfs::path(kept_settings).parent_path(), sfs::path(work));
        ASSERT_TRUE(wait_gui([&] { return sfs::exists(gone_meta) && sfs::exists(gone_settings); }, 60));
        program.click(kept, "ButtonGo");
        ASSERT_TRUE(
            wait_gui([&] { return kept->get_state() == eng::task_converting && kept->progress().percent > 0; }, 120))
            << int(kept->get_state());

        ASSERT_TRUE(drive.hang());
        orvid::test::DriveAnswersLater guard(drive.daemon_pid(), std::chrono::seconds(240));
        program.click(kept, "ButtonGo");  // ■
        auto pressed = Clock::now();
        ASSERT_TRUE(wait_gui([&] { return hw_offers_go(kept); }, 5))
            << "■ waited for the working folder: " << int(kept->get_state()) << " " << hw_detail(kept);
        EXPECT_EQ(kept->stop_reason(), eng::stop_reason_user_request);
        EXPECT_NE(hw_detail(kept).find("User cancelled"), std::string::npos) << hw_detail(kept);
        EXPECT_LT(orvid::test::seconds_since(pressed), 5.0);

        SCOPED_TRACE("▶ again: the run waits for its record, and ■ stops it at once");
        program.click(kept, "ButtonGo");
        ASSERT_TRUE(wait_gui([&] { return kept->get_state() == eng::task_convert_queued; }, 5))
            << int(kept->get_state());
        program.click(kept, "ButtonGo");  // ■
        pressed = Clock::now();
        ASSERT_TRUE(wait_gui([&] { return hw_offers_go(kept); }, 5))
            << "■ waited for the run's record: " << int(kept->get_state()) << " " << hw_detail(kept);
        EXPECT_LT(orvid::test::seconds_since(pressed), 5.0);

        // A change of the row's settings while the drive hangs, saved off the
        // window's thread as the row saves: handed over, written once the
        // drive answers.
        eng::TFFconv_settings s = kept->convert_settings();
        s.final_name = "renamed while the drive hung";
        ASSERT_TRUE(kept->update_settings(s, false));
        auto saved = std::async(std::launch::async, [kept] { return kept->save_settings(); });
        ASSERT_EQ(saved.wait_for(std::chrono::seconds(5)), std::future_status::ready) << "the save waited for the drive";
        EXPECT_TRUE(saved.get());

        SCOPED_TRACE("✕ on another row");
        program.click(gone, "ButtonRemove");
        EXPECT_EQ(program.task_of(gone_source), nullptr) << "out of the engine's table at once";
        EXPECT_TRUE(wait_gui([&] { return program.main_form->LbConvert()->count() == 1; }, 2))
            << "the row stays in the list";

        EXPECT_LT(orvid::test::stop_timed(program), 5.0)
            << "the end waited for the working folder: " << program.end_steps();
    }

    ASSERT_TRUE(drive.answer());
    // The records that waited come down now, in this process that the
    // program's end did not leave.
    EXPECT_TRUE(wait_gui([&] { return !sfs::exists(gone_meta) && !sfs::exists(gone_settings); }, 60))
        << "the removed row's records go";
    EXPECT_TRUE(wait_gui(
        [&] {
            return orvid::test::read_file(kept_settings).find("renamed while the drive hung") != std::string::npos;
        },
        60))
        << "the last change of the row is written";
    proc::join_owned_threads();
    EXPECT_EQ(proc::threads_left_running(std::chrono::seconds(60)), 0u);

    {
        SCOPED_TRACE("the next start restores the row as it was last");
        HwProgram program;
        ASSERT_TRUE(program.start());
        const auto kept = program.task_of(kept_source);
        ASSERT_TRUE(kept);
        EXPECT_EQ(kept->convert_settings().final_name, "renamed while the drive hung");
        EXPECT_TRUE(wait_gui([&] { return kept->get_state() == eng::task_ready; }, 60)) << int(kept->get_state());
        EXPECT_EQ(program.task_of(gone_source), nullptr);
        program.stop();
    }
}

// The first instance: adds two rows, says so once their records are down,
// and once told that the drive hangs removes one with ✕ and ends as the
// program does, the deletion of its records held by the drive: the process
// ends with them undone.
TEST(HungWorkFolderScenario, DISABLED_RemovesARowWhileTheDriveHangs) {
    const char* plan = std::getenv(kHwRemoveRun);
    if (!plan) GTEST_SKIP() << "the role of a first instance that ends while its working folder hangs";
    std::vector<std::string> parts;
    std::stringstream in(plan);
    for (std::string p; std::getline(in, p, '|');) parts.push_back(p);
    ASSERT_EQ(parts.size(), 4u);
    HwProgram program;
    ASSERT_TRUE(program.start());
    const auto gone = program.add(parts[0]);
    const auto kept = program.add(parts[1]);
    ASSERT_TRUE(gone && kept);
    for (const auto& t : {gone, kept})
        ASSERT_TRUE(wait_gui([&] { return sfs::exists(t->meta_file()) && sfs::exists(t->settings_file()); }, 60));
    orvid::test::write_file(parts[2], gone->meta_file() + "\n" + gone->settings_file() + "\n");
    ASSERT_TRUE(wait_gui([&] { return sfs::exists(parts[3]); }, 300)) << "the drive was never hung";
    program.click(gone, "ButtonRemove");
    EXPECT_EQ(program.task_of(parts[0]), nullptr) << "out of the engine's table at once";
    EXPECT_TRUE(wait_gui([&] { return program.main_form->LbConvert()->count() == 1; }, 2));
    const double end = orvid::test::stop_timed(program);
    EXPECT_LT(end, 5.0) << "the end waited for the working folder: " << program.end_steps();
    orvid::test::write_file(parts[2], orvid::test::read_file(parts[2]) + "ended\n");
    // As the program's exit sequence ends while a thread is held (the
    // process ends once the drive lets go of what it holds).
    std::fflush(nullptr);
    ::_exit(::testing::Test::HasFailure() ? 1 : 0);
}

TEST(HungWorkFolderScenario, ARowRemovedWhileTheDriveHangsStaysRemovedPastTheProcess) {
    ORVID_HOME_WITH_FUSE_DRIVE(home, drive, 64 << 20);
    const std::string work = drive.path() + "/work";
    sfs::create_directories(work);
    const std::string gone_source = home.media("gone.avi"), kept_source = home.media("kept.avi");
    ASSERT_TRUE(orvid::test::make_drive_clip(gone_source, 1, "160x120"));
    ASSERT_TRUE(orvid::test::make_drive_clip(kept_source, 1, "160x120"));
    {
        SCOPED_TRACE("the working folder is set on the drive");
        HwProgram program;
        ASSERT_TRUE(program.start());
        ASSERT_TRUE(settings::get_app_settings()->commit_value("working_folder", base::TValue::from(work)));
        program.stop();
    }
    const std::string report = home.file("first.txt"), hung = home.file("hung");
    std::string gone_meta, gone_settings;
    orvid::test::ChildProcess first;
    {
        SCOPED_TRACE("a first instance removes a row while the drive hangs, and ends");
        first = orvid::test::start_host_test(
            "HungWorkFolderScenario.DISABLED_RemovesARowWhileTheDriveHangs",
            {std::string(kHwRemoveRun) + "=" + gone_source + "|" + kept_source + "|" + report + "|" + hung},
            home.file("first.log"));
        ASSERT_TRUE(wait_gui([&] { return sfs::exists(report) || !first.running(); }, 300))
            << orvid::test::read_file(home.file("first.log"));
        ASSERT_TRUE(sfs::exists(report)) << orvid::test::read_file(home.file("first.log"));
        std::stringstream lines(orvid::test::read_file(report));
        std::getline(lines, gone_meta);
        std::getline(lines, gone_settings);
        ASSERT_TRUE(drive.hang());
        orvid::test::DriveAnswersLater guard(drive.daemon_pid(), std::chrono::seconds(240));
        orvid::test::write_file(hung, "");
        ASSERT_TRUE(wait_gui(
            [&] { return orvid::test::read_file(report).find("ended") != std::string::npos || !first.running(); },
            300))
            << orvid::test::read_file(home.file("first.log"));
        ASSERT_NE(orvid::test::read_file(report).find("ended"), std::string::npos)
            << orvid::test::read_file(home.file("first.log"));
        EXPECT_EQ(hw_removals(home).size(), 1u) << "the removal is remembered in the program's own folder";
    }
    {
        SCOPED_TRACE("a start while the drive still hangs, which answers meanwhile");
        orvid::test::DriveAnswersLater guard(drive.daemon_pid(), std::chrono::seconds(240));
        HwProgram program;
        program.launch();
        ASSERT_TRUE(program.open()) << "the window waited for the hung drive";
        EXPECT_EQ(program.main_form->LbConvert()->count(), 0);
        ASSERT_TRUE(drive.answer());
        EXPECT_EQ(first.wait_exit(120), 0) << orvid::test::read_file(home.file("first.log"));
        ASSERT_TRUE(wait_gui([&] { return program.main_form->ready(); }, 300));
        program.repo = std::dynamic_pointer_cast<eng::Tffmpeg_conversion_repo>(program.main_form->repo());
        ASSERT_TRUE(program.repo);
        EXPECT_TRUE(program.task_of(kept_source)) << "the other row is back";
        EXPECT_EQ(program.task_of(gone_source), nullptr) << "the removed row came back";
        EXPECT_TRUE(wait_gui([&] { return !sfs::exists(gone_meta) && !sfs::exists(gone_settings); }, 60))
            << "its records stay";
        EXPECT_TRUE(wait_gui([&] { return hw_removals(home).empty(); }, 60)) << "the removal stays remembered";
        EXPECT_EQ(program.main_form->LbConvert()->count(), 1);
        program.stop();
    }
}
