// Work that a drive holds once it stops answering (an exFAT image served by
// mount.exfat-fuse, its server stopped with SIGSTOP) while the program works
// on it, through the program as main wires it, offscreen, in private XDG
// folders, with Debian's ffmpeg, across restarts in this process:
// - a conversion whose source is on the drive: ■ stops its row at once
//   (ffmpeg killed and, asleep in a call on the drive, left to the reaper),
//   the row says why and offers ▶; the program's end waits for none of it;
//   a new start while the drive hangs is an instance of its own, ready,
//   with the row waiting for its drive; once the drive answers the killed
//   ffmpeg is reaped;
// - a conversion whose source and output are on the drive: ■, ✕ and the
//   end do not wait for the deletion of its working file, which goes once
//   the drive answers, and nothing else with it, and no record of it stays;
// - the move of a finished output to the drive: the program's end does not
//   wait for it, and the next start asks the question again, the output
//   still under its working name.
#include <gtest/gtest.h>

#include <QApplication>
#include <QPushButton>
#include <QWidget>
#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>
#include <string>
#include <vector>

#include "engine/conversion_repository.h"
#include "engine/conversion_task_interface.h"
#include "gui/app_forms.h"
#include "gui/conversion_list_item.h"
#include "fs/dir_walk.h"
#include "gui/drop_paths.h"
#include "gui/ffmpeg/hung_drive_program.h"
#include "gui/main_window.h"
#include "gui/target_file_choice.h"
#include "proc/thread_registry.h"
#include "settings/app_settings.h"
#include "support/temp_dir.h"

using namespace orvid;
using orvid::test::when_shown;

namespace {

std::string hr_detail(gui::TVexaItem* row) {
    return row ? row->StylesData("LabelDetail.Text").toString().toStdString() : "";
}

bool hr_go_visible(const eng::Iffmpeg_conversion_taskPtr& t) {
    auto* row = row_of(t);
    return row && row->StylesData("ButtonGo.Visible").toBool();
}

// The ffmpeg processes that are children of this process, zombies included
// (a child not reaped yet).
std::vector<pid_t> hr_ffmpeg_children() {
    std::vector<pid_t> out;
    DIR* d = ::opendir("/proc");
    if (!d) return out;
    const pid_t self = ::getpid();
    while (dirent* e = ::readdir(d)) {
        const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
        if (pid <= 0) continue;
        std::ifstream f("/proc/" + std::string(e->d_name) + "/stat");
        std::string line;
        if (!std::getline(f, line)) continue;
        // pid (comm) state ppid ...
        const auto open = line.find('('), close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        const std::string comm = line.substr(open + 1, close - open - 1);
        pid_t ppid = 0;
        char state = 0;
        if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &ppid) != 2) continue;
        if (ppid == self && comm == "ffmpeg") out.push_back(pid);
    }
    ::closedir(d);
    return out;
}

std::string hr_logs(const std::string& dir) {
    std::string out;
    for (const auto& e : sfs::directory_iterator(dir)) {
        const std::string b = orvid::test::read_file(e.path().string());
        for (size_t i = 0; i + 1 < b.size(); i += 2)
            if (b[i + 1] == 0 && b[i] != 0) out.push_back(b[i]);
        out += "\n=====\n";
    }
    return out;
}

struct HrProgram : orvid::test::InProcessProgram {
    HrProgram() : InProcessProgram("{5D2B8E71-0C4A-4F93-B6E2-9A1D7C3F0B58}") {}
    void press_go(const eng::Iffmpeg_conversion_taskPtr& t) {
        row_of(t)->element_as<QPushButton>("ButtonGo")->click();
    }
};

}  // namespace

TEST(HungRunScenario, NeitherStopNorTheEndWaitsForAConversionItsDriveHolds) {
    ORVID_HOME_WITH_FUSE_DRIVE(home, drive, 256 << 20);
    const std::string far = drive.path() + "/far.avi";
    ASSERT_TRUE(orvid::test::make_drive_clip(far, 60, "640x360"));

    {
        SCOPED_TRACE("the drive hangs while its source converts");
        HrProgram program;
        ASSERT_TRUE(program.start());
        const auto t = program.add(far);
        ASSERT_TRUE(t);
        program.press_go(t);
        ASSERT_TRUE(wait_gui([&] { return t->get_state() == eng::task_converting && t->progress().percent > 0; },
                             120))
            << int(t->get_state());
        ASSERT_TRUE(drive.hang());
        orvid::test::DriveAnswersLater guard(drive.daemon_pid(), std::chrono::seconds(240));
        // ffmpeg waits for its source: its progress stands still.
        double last = -1;
        auto still_since = Clock::now();
        ASSERT_TRUE(wait_gui(
            [&] {
                const double now = t->progress().percent;
                if (now != last) {
                    last = now;
                    still_since = Clock::now();
                }
                return Clock::now() - still_since > std::chrono::milliseconds(1500);
            },
            30));
        ASSERT_EQ(t->get_state(), eng::task_converting) << "the conversion did not wait for its drive";
        ASSERT_FALSE(hr_ffmpeg_children().empty());

        program.press_go(t);  // ■
        const auto pressed = Clock::now();
        EXPECT_TRUE(wait_gui([&] { return t->get_state() == eng::task_convert_failed && hr_go_visible(t); }, 2))
            << "■ waited for ffmpeg: " << int(t->get_state());
        ASSERT_TRUE(wait_gui([&] { return t->get_state() == eng::task_convert_failed; }, 120));
        EXPECT_LT(Clock::now() - pressed, std::chrono::seconds(2));
        EXPECT_EQ(t->stop_reason(), eng::stop_reason_user_request);
        // ffmpeg, killed, sleeps in its call on the drive until it answers.
        if (!hr_ffmpeg_children().empty()) {
            EXPECT_EQ(t->error(), eng::kFfmpegLeftText);
            // The row says so once it has taken the task's news (on a busy
            // machine a while after the task's state).
            EXPECT_TRUE(wait_gui(
                [&] { return hr_detail(row_of(t)).find(eng::kFfmpegLeftText) != std::string::npos; }, 30))
                << hr_detail(row_of(t));
        }
        EXPECT_LT(orvid::test::stop_timed(program), 5.0) << "the end waited for the drive: " << program.end_steps();
    }

    {
        SCOPED_TRACE("a new start while the drive still hangs");
        orvid::test::DriveAnswersLater guard(drive.daemon_pid(), std::chrono::seconds(240));
        HrProgram program;
        ASSERT_TRUE(program.start_within(60)) << "the window waited for the hung drive";
        ASSERT_TRUE(program.services.instance);
        EXPECT_TRUE(program.services.instance->is_server()) << "an instance of its own";
        const auto t = program.task_of(far);
        ASSERT_TRUE(t) << "the row is back";
        EXPECT_EQ(t->get_state(), eng::task_drive_wait);
        EXPECT_LT(orvid::test::stop_timed(program), 5.0) << "the end waited for the drive: " << program.end_steps();
    }

    ASSERT_TRUE(drive.answer());
    EXPECT_TRUE(wait_gui([] { return hr_ffmpeg_children().empty(); }, 60))
        << "the killed ffmpeg is reaped once its drive answers";
    EXPECT_EQ(proc::threads_left_running(std::chrono::seconds(60)), 0u) << "the reaper and the looks end";

    {
        SCOPED_TRACE("the drive answers: the row converts again");
        HrProgram program;
        ASSERT_TRUE(program.start());
        const auto t = program.task_of(far);
        ASSERT_TRUE(t);
        ASSERT_TRUE(wait_gui([&] { return t->get_state() == eng::task_ready && hr_go_visible(t); }, 60))
            << int(t->get_state());
        program.stop();
    }
}

TEST(HungRunScenario, StopDoesNotWaitForTheWorkingFileItsDriveHolds) {
    ORVID_HOME_WITH_FUSE_DRIVE(home, drive, 256 << 20);
    // The source and the output's folder on the drive, with someone's file
    // beside them.
    const std::string far = drive.path() + "/far.avi";
    ASSERT_TRUE(orvid::test::make_drive_clip(far, 60, "640x360"));
    const std::string out_folder = drive.path() + "/out";
    sfs::create_directories(out_folder);
    const std::string other = out_folder + "/someone.mp4";
    orvid::test::write_file(other, "someone's file");
    std::string working, work;

    {
        SCOPED_TRACE("the drive hangs while the conversion reads and writes it");
        HrProgram program;
        ASSERT_TRUE(program.start());
        ASSERT_TRUE(settings::get_app_settings()->commit_value("target_folder", base::TValue::from(out_folder)));
        const auto t = program.add(far);
        ASSERT_TRUE(t);
        program.press_go(t);
        ASSERT_TRUE(wait_gui([&] { return t->get_state() == eng::task_converting && t->progress().percent > 0; },
                             120))
            << int(t->get_state());
        working = t->working_file();
        ASSERT_EQ(sfs::path(working).parent_path(), sfs::path(out_folder));
        ASSERT_TRUE(sfs::exists(working)) << "ffmpeg writes its working file on the drive";
        ASSERT_TRUE(drive.hang());
        orvid::test::DriveAnswersLater guard(drive.daemon_pid(), std::chrono::seconds(240));
        program.press_go(t);  // ■
        const auto pressed = Clock::now();
        EXPECT_TRUE(wait_gui([&] { return t->get_state() == eng::task_convert_failed && hr_go_visible(t); }, 2))
            << "■ waited for the drive: " << int(t->get_state());
        ASSERT_TRUE(wait_gui([&] { return t->get_state() == eng::task_convert_failed; }, 120));
        EXPECT_LT(Clock::now() - pressed, std::chrono::seconds(2));
        EXPECT_EQ(t->stop_reason(), eng::stop_reason_user_request);
        // ✕ while the deletion waits for the drive: the row goes at once,
        // the deletion goes on.
        work = program.repo->working_folder();
        row_of(t)->element_as<QPushButton>("ButtonRemove")->click();
        EXPECT_EQ(program.task_of(far), nullptr);
        EXPECT_LT(orvid::test::stop_timed(program), 5.0) << "the end waited for the drive: " << program.end_steps();
    }

    ASSERT_TRUE(drive.answer());
    // The deletion the drive held ends now, in this process that the
    // program's end did not leave.
    EXPECT_EQ(proc::threads_left_running(std::chrono::seconds(60)), 0u);
    EXPECT_TRUE(wait_gui([] { return hr_ffmpeg_children().empty(); }, 60));
    EXPECT_TRUE(wait_gui([&] { return !sfs::exists(working); }, 60))
        << "the stopped run's working file goes once its drive answers";
    EXPECT_TRUE(wait_gui([&] { return fs::find_files(work, "left_*.json").empty(); }, 60))
        << "no record of it stays for a later start";
    EXPECT_TRUE(sfs::is_regular_file(far)) << "the source stays";
    EXPECT_EQ(orvid::test::read_file(other), "someone's file");
}

TEST(HungRunScenario, TheEndDoesNotWaitForAMoveItsDriveHolds) {
    ORVID_HOME_WITH_FUSE_DRIVE(home, drive, 64 << 20);
    const std::string near = home.media("near.avi");
    ASSERT_TRUE(orvid::test::make_drive_clip(near, 1, "160x120"));
    // The output's folder is on the drive, and its name is taken there: the
    // finished conversion asks.
    const std::string target = drive.path() + "/near.mp4";
    orvid::test::write_file(target, "someone's file");
    std::string working;

    {
        SCOPED_TRACE("the drive hangs as the output moves to another folder of it");
        HrProgram program;
        ASSERT_TRUE(program.start());
        ASSERT_TRUE(settings::get_app_settings()->commit_value("target_folder", base::TValue::from(drive.path())));
        const auto t = program.add(near);
        ASSERT_TRUE(t);
        // The question is asked in a loop of its own: it is answered there.
        bool answered = false;
        when_shown([] { return gui::app_forms().get(gui::EAppForm::target_file_choice); },
                      [&](QWidget* w) {
                          working = t->working_file();
                          auto* question = qobject_cast<gui::TFrmTargetFileChoice*>(w);
                          // The save dialog's answer: a folder of the drive
                          // never looked at, so that the move's first look
                          // waits for the server (none is kept by the system).
                          question->set_save_chooser([&](const gui::TSaveDialogPlan&, QString& chosen) {
                              chosen = QString::fromStdString(drive.path() + "/elsewhere/near.mp4");
                              return true;
                          });
                          if (!drive.hang()) return;
                          answered = true;
                          question->BtChoose()->click();
                      });
        program.press_go(t);
        orvid::test::DriveAnswersLater guard(drive.daemon_pid(), std::chrono::seconds(240));
        ASSERT_TRUE(wait_gui([&] { return answered; }, 300)) << int(t->get_state());
        EXPECT_EQ(t->get_state(), eng::task_finalizing) << "the move waits for the drive";
        EXPECT_LT(orvid::test::stop_timed(program), 5.0) << "the end waited for the move: " << program.end_steps();
    }

    {
        SCOPED_TRACE("the next start, the drive still hung");
        orvid::test::DriveAnswersLater guard(drive.daemon_pid(), std::chrono::seconds(240));
        HrProgram program;
        ASSERT_TRUE(program.start_within(60)) << "the window waited for the hung drive";
        EXPECT_TRUE(program.services.instance && program.services.instance->is_server());
        const auto t = program.task_of(near);
        ASSERT_TRUE(t);
        EXPECT_EQ(t->get_state(), eng::task_drive_wait);
        EXPECT_LT(orvid::test::stop_timed(program), 5.0) << program.end_steps();
    }
    ASSERT_TRUE(drive.answer());
    // What the drive held (the move, the second start's look) ends now, in
    // this process that the program's ends did not leave.
    EXPECT_EQ(proc::threads_left_running(std::chrono::seconds(60)), 0u);
    ASSERT_TRUE(sfs::is_regular_file(working)) << "the output waits under its working name";

    {
        SCOPED_TRACE("the drive answers: the question again, about the output as it was");
        HrProgram program;
        bool asked = false;
        when_shown([] { return gui::app_forms().get(gui::EAppForm::target_file_choice); },
                      [&](QWidget* w) {
                          asked = true;
                          qobject_cast<gui::TFrmTargetFileChoice*>(w)->BtOverwrite()->click();
                      });
        ASSERT_TRUE(program.start());
        const auto t = program.task_of(near);
        ASSERT_TRUE(t);
        const bool done = wait_gui([&] { return t->get_state() == eng::task_done; }, 60);
        const int state = int(t->get_state());
        program.stop();
        ASSERT_TRUE(done) << state << "\n" << hr_logs(home.file("data/Yuq/orvid/1/log"));
        EXPECT_TRUE(asked);
        EXPECT_FALSE(sfs::exists(working));
        EXPECT_TRUE(orvid::test::video_plays(target)) << "the converted file took its name";
    }
}
