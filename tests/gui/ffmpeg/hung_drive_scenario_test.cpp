// Rows restored at start-up whose sources lie on a drive that stopped
// answering (an exFAT image served by mount.exfat-fuse, its server stopped
// with SIGSTOP), through the program as main wires it, offscreen, in private
// XDG folders, with Debian's ffmpeg, across restarts in this process:
// - the window comes up at once with every row, Add works, a row on another
//   drive takes its state and converts, the rows on the hung drive say that
//   they wait for it and cannot be started; once the drive answers they take
//   their states;
// - the program ends while the drive still hangs, without waiting for it;
// - nor does it wait for the look at a file dropped from the hung drive;
// - a link in a dropped folder onto the hung drive holds only its row;
// - an engine folder on the hung drive holds neither the splash nor the end.
#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QWidget>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/conversion_repository.h"
#include "gui/app_forms.h"
#include "gui/conversion_list_item.h"
#include "gui/drop_paths.h"
#include "gui/ffmpeg/hung_drive_program.h"
#include "gui/ffmpeg/program_in_process.h"
#include "gui/main_window.h"
#include "gui/splash_form.h"
#include "gui/startup_engine_check.h"
#include "nlohmann/json.hpp"
#include "gui/window_failures.h"
#include "proc/thread_registry.h"
#include "support/fuse_drive.h"
#include "support/temp_dir.h"
#include "support/test_alone.h"

using namespace orvid;
namespace eng = orvid::engine;
namespace sfs = std::filesystem;
using orvid::test::wait_gui;
using Clock = std::chrono::steady_clock;

namespace {

bool hd_make_clip(const std::string& path) {
    std::string out;
    return orvid::test::run_capture({"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                     "testsrc=size=160x120:rate=10", "-f", "lavfi", "-i",
                                     "sine=frequency=440:sample_rate=48000", "-t", "1", "-c:v", "mpeg4", "-c:a",
                                     "pcm_s16le", path},
                                    &out) == 0;
}

std::string hd_detail(gui::TVexaItem* row) {
    return row ? row->StylesData("LabelDetail.Text").toString().toStdString() : "";
}

struct HdProgram : orvid::test::InProcessProgram {
    HdProgram() : InProcessProgram("{3E6C1A94-5B27-4D8F-9A03-7C1E2F6B8D45}") {}
    bool add_enabled() const {
        auto* add = main_form->findChild<QPushButton*>("ButtonAdd");
        return add && add->isEnabled();
    }
};

}  // namespace

TEST(HungDriveScenario, AHungDriveHoldsOnlyItsRowsAndNotTheProgramsEnd) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a FUSE drive needs root";
    ORVID_TEST_IN_OWN_MOUNTS();
    orvid::test::InProcessHome home;
    orvid::test::FuseDrive drive(home.file("drive_image"), home.file("drive"));
    if (!drive.why_not().empty()) GTEST_SKIP() << "no FUSE drive can be had here: " << drive.why_not();
    const std::string far1 = drive.path() + "/far1.avi", far2 = drive.path() + "/far2.avi",
                      near = home.media("near.avi");
    for (const auto& clip : {far1, far2, near}) ASSERT_TRUE(hd_make_clip(clip)) << clip;
    const std::string waits_text = "Waiting for the drive of " + drive.path();

    {
        SCOPED_TRACE("the first session: every source analysed");
        HdProgram program;
        ASSERT_TRUE(program.start());
        for (const auto& clip : {far1, far2, near}) ASSERT_TRUE(program.add(clip)) << clip;
        program.stop();
    }

    {
        SCOPED_TRACE("the drive hangs at the next start");
        ASSERT_TRUE(drive.hang());
        orvid::test::DriveAnswersLater guard(drive.daemon_pid(), std::chrono::seconds(240));
        HdProgram program;
        // A start held by the drive would wait for the guard.
        ASSERT_TRUE(program.start_within(120)) << "the window waited for the hung drive";
        EXPECT_TRUE(program.add_enabled());
        const auto a = program.task_of(far1), b = program.task_of(far2), n = program.task_of(near);
        ASSERT_TRUE(a && b && n) << "every row is back";
        ASSERT_TRUE(wait_gui([&] { return n->get_state() == eng::task_ready; }, 60)) << int(n->get_state());
        for (const auto& t : {a, b}) {
            SCOPED_TRACE(t->source().first_media());
            EXPECT_EQ(t->get_state(), eng::task_drive_wait);
            gui::TVexaItem* row = nullptr;
            ASSERT_TRUE(wait_gui([&] { return (row = orvid::test::row_of(t)) != nullptr; }, 10));
            EXPECT_TRUE(wait_gui([&] { return hd_detail(row) == waits_text; }, 10)) << hd_detail(row);
            EXPECT_FALSE(row->StylesData("ButtonGo.Visible").toBool()) << "nothing to start";
            EXPECT_FALSE(t->start_convert()) << "the engine starts nothing either";
            EXPECT_EQ(t->get_state(), eng::task_drive_wait);
        }

        // The row on another drive converts meanwhile.
        gui::TVexaItem* near_row = orvid::test::row_of(n);
        ASSERT_TRUE(near_row);
        ASSERT_TRUE(wait_gui([&] { return near_row->StylesData("ButtonGo.Visible").toBool(); }, 10));
        near_row->element_as<QPushButton>("ButtonGo")->click();
        ASSERT_TRUE(wait_gui([&] { return orvid::test::task_ended(n); }, 300)) << int(n->get_state());
        EXPECT_EQ(n->get_state(), eng::task_done);
        EXPECT_TRUE(orvid::test::video_plays(home.videos("near.mp4")));
        for (const auto& t : {a, b}) EXPECT_EQ(t->get_state(), eng::task_drive_wait) << t->source().first_media();

        ASSERT_TRUE(drive.answer());
        for (const auto& t : {a, b}) {
            SCOPED_TRACE(t->source().first_media());
            EXPECT_TRUE(wait_gui([&] { return t->get_state() == eng::task_ready; }, 60)) << int(t->get_state());
            EXPECT_TRUE(wait_gui([&] { return orvid::test::row_of(t)->StylesData("ButtonGo.Visible").toBool(); }, 10));
        }
        program.stop();
    }

    {
        SCOPED_TRACE("the program ends while the drive hangs");
        ASSERT_TRUE(drive.hang());
        orvid::test::DriveAnswersLater guard(drive.daemon_pid(), std::chrono::seconds(240));
        HdProgram program;
        ASSERT_TRUE(program.start_within(120)) << "the window waited for the hung drive";
        const auto a = program.task_of(far1);
        ASSERT_TRUE(a);
        EXPECT_EQ(a->get_state(), eng::task_drive_wait);
        const auto before = Clock::now();
        program.stop();
        const auto took = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - before);
        EXPECT_LT(took.count(), 120) << "the end waited for the hung drive";
        ASSERT_TRUE(drive.answer());
    }
}

// A user's ~/usb is a symbolic link to the drive; one row's source is
// reached through it (and known by its file on the drive), another row is
// wholly local. While the drive hangs only the linked row waits, named by
// the drive it really lies on, and the local row gets its ▶ at once.
TEST(HungDriveScenario, ALinkIntoAHungDriveHoldsOnlyTheRowThroughIt) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a FUSE drive needs root";
    ORVID_TEST_IN_OWN_MOUNTS();
    orvid::test::InProcessHome home;
    orvid::test::FuseDrive drive(home.file("drive_image"), home.file("drive"));
    if (!drive.why_not().empty()) GTEST_SKIP() << "no FUSE drive can be had here: " << drive.why_not();
    ASSERT_TRUE(hd_make_clip(drive.path() + "/clip.avi"));
    const std::string usb = home.file("home/usb");
    sfs::create_directory_symlink(drive.path(), usb);
    const std::string linked = usb + "/clip.avi", near = home.media("near.avi");
    const std::string on_drive = sfs::canonical(drive.path()).string() + "/clip.avi";
    ASSERT_TRUE(hd_make_clip(near));

    {
        SCOPED_TRACE("the first session: both sources analysed, the linked one first");
        HdProgram program;
        ASSERT_TRUE(program.start());
        ASSERT_TRUE(program.add(linked, on_drive)) << linked;
        ASSERT_TRUE(program.add(near)) << near;
        program.stop();
    }

    ASSERT_TRUE(drive.hang());
    orvid::test::DriveAnswersLater guard(drive.daemon_pid(), std::chrono::seconds(240));
    HdProgram program;
    ASSERT_TRUE(program.start_within(120)) << "the window waited for the hung drive";
    const auto l = program.task_of(on_drive), n = program.task_of(near);
    ASSERT_TRUE(l && n) << "both rows are back";
    // Held, it would wait for the guard's release.
    ASSERT_TRUE(wait_gui([&] { return n->get_state() == eng::task_ready; }, 60)) << int(n->get_state());
    gui::TVexaItem* near_row = orvid::test::row_of(n);
    ASSERT_TRUE(near_row);
    EXPECT_TRUE(wait_gui([&] { return near_row->StylesData("ButtonGo.Visible").toBool(); }, 10));

    EXPECT_EQ(l->get_state(), eng::task_drive_wait);
    gui::TVexaItem* row = nullptr;
    ASSERT_TRUE(wait_gui([&] { return (row = orvid::test::row_of(l)) != nullptr; }, 10));
    const std::string waits_text = "Waiting for the drive of " + drive.path();
    EXPECT_TRUE(wait_gui([&] { return hd_detail(row) == waits_text; }, 10)) << hd_detail(row);
    EXPECT_FALSE(row->StylesData("ButtonGo.Visible").toBool()) << "nothing to start";

    ASSERT_TRUE(drive.answer());
    EXPECT_TRUE(wait_gui([&] { return l->get_state() == eng::task_ready; }, 60)) << int(l->get_state());
    EXPECT_TRUE(wait_gui([&] { return orvid::test::row_of(l)->StylesData("ButtonGo.Visible").toBool(); }, 10));
    program.stop();
}

// A file dropped from the drive once it hangs: the drop returns at once, its
// look waits for the drive, and the program's end lets that look go after
// the time it gives its tasks instead of waiting for the drive. Once the
// drive answers, the look ends without adding anything to the engine that
// went.
TEST(HungDriveScenario, AFileDroppedFromAHungDriveHoldsNotTheEnd) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a FUSE drive needs root";
    ORVID_TEST_IN_OWN_MOUNTS();
    orvid::test::InProcessHome home;
    orvid::test::FuseDrive drive(home.file("drive_image"), home.file("drive"));
    if (!drive.why_not().empty()) GTEST_SKIP() << "no FUSE drive can be had here: " << drive.why_not();
    const std::string far = drive.path() + "/far.avi";
    ASSERT_TRUE(hd_make_clip(far));

    HdProgram program;
    ASSERT_TRUE(program.start());
    ASSERT_TRUE(drive.hang());
    orvid::test::DriveAnswersLater guard(drive.daemon_pid(), std::chrono::seconds(120));
    const auto dropped = Clock::now();
    ASSERT_TRUE(orvid::test::drop_paths(program.main_form, {far}));
    EXPECT_LT(Clock::now() - dropped, std::chrono::seconds(2)) << "the drop waited for the drive";
    // Its look is under way, held by the drive.
    EXPECT_EQ(program.main_form->worker_count(), 1u);
    const auto before = Clock::now();
    program.stop();
    const double took = std::chrono::duration<double>(Clock::now() - before).count();
    EXPECT_LT(took, 5.0) << "the end waited for the look at the dropped file";
    ASSERT_TRUE(drive.answer());
    EXPECT_EQ(proc::threads_left_running(std::chrono::seconds(60)), 0u) << "the look ends once the drive answers";
}

// A dropped folder holds two local clips and a link to a clip on the drive,
// which stopped answering (mounted anew first, so that no name of it is in
// the system's caches): the local rows come and are analysed at once, the
// bottom line says that links wait for that drive, and once it answers the
// linked clip gets its row. A second such link, dropped while the drive
// hangs again, holds the program's end no longer than the end's time, and
// the log says that a drive held it, which is so.
TEST(HungDriveScenario, ALinkInAFolderOntoAHungDriveHoldsOnlyItsRow) {
    ORVID_HOME_WITH_FUSE_DRIVE(home, drive, 64 << 20);
    for (const char* n : {"/far.avi", "/later.avi"}) ASSERT_TRUE(hd_make_clip(drive.path() + n));
    const std::string drop = home.media("drop"), again = home.media("again");
    sfs::create_directories(drop);
    sfs::create_directories(again);
    for (const char* n : {"/near1.avi", "/near2.avi"}) ASSERT_TRUE(hd_make_clip(drop + n));
    sfs::create_symlink(drive.path() + "/far.avi", drop + "/far.avi");
    sfs::create_symlink(drive.path() + "/later.avi", again + "/later.avi");
    ASSERT_TRUE(drive.mount_anew()) << drive.why_not();
    // The linked clip's row is known by its file on the drive.
    const std::string far_file = sfs::canonical(drive.path()).string() + "/far.avi";

    HdProgram program;
    ASSERT_TRUE(program.start());
    ASSERT_TRUE(drive.hang());
    {
        orvid::test::DriveAnswersLater guard(drive.daemon_pid(), std::chrono::seconds(240));
        ASSERT_TRUE(orvid::test::drop_paths(program.main_form, {drop}));
        for (const char* n : {"/near1.avi", "/near2.avi"}) {
            SCOPED_TRACE(n);
            eng::Iffmpeg_conversion_taskPtr t;
            ASSERT_TRUE(wait_gui([&] { return (t = program.task_of(drop + n)) != nullptr; }, 30));
            EXPECT_TRUE(wait_gui([&] { return t->get_state() == eng::task_ready; }, 60)) << int(t->get_state());
        }
        const QString waits = QString::fromStdString("links wait for the drive of " + drive.path());
        EXPECT_TRUE(wait_gui([&] { return program.main_form->SBLabel()->text().contains(waits); }, 10))
            << program.main_form->SBLabel()->text().toStdString();
        EXPECT_FALSE(program.task_of(far_file));
        ASSERT_TRUE(drive.answer());
    }
    eng::Iffmpeg_conversion_taskPtr far;
    ASSERT_TRUE(wait_gui([&] { return (far = program.task_of(far_file)) != nullptr; }, 60));
    EXPECT_TRUE(wait_gui([&] { return far->get_state() == eng::task_ready; }, 60)) << int(far->get_state());
    EXPECT_TRUE(wait_gui([&] { return program.main_form->SBLabel()->text().isEmpty(); }, 10))
        << program.main_form->SBLabel()->text().toStdString();

    ASSERT_TRUE(drive.mount_anew()) << drive.why_not();
    ASSERT_TRUE(drive.hang());
    orvid::test::DriveAnswersLater guard(drive.daemon_pid(), std::chrono::seconds(120));
    ASSERT_TRUE(orvid::test::drop_paths(program.main_form, {again}));
    ASSERT_TRUE(wait_gui([&] { return program.main_form->SBLabel()->text().contains("links wait for the drive"); }, 10))
        << program.main_form->SBLabel()->text().toStdString();
    bool drive_said = false;
    program.stop({}, [&] {
        drive_said = orvid::test::logged("The program ends while the look at an added file waits for its drive");
    });
    EXPECT_LT(program.end_seconds(), 5.0) << program.end_steps();
    EXPECT_TRUE(drive_said);
    ASSERT_TRUE(drive.answer());
    EXPECT_EQ(proc::threads_left_running(std::chrono::seconds(60)), 0u) << "the look ends once the drive answers";
}

// The engine folder the user chose lies on a drive that stopped answering
// before the program started: the start-up's check of that folder holds a
// worker, not the window's thread. The splash keeps answering and waits for
// the check; the program's end does not wait for it; once the drive answers,
// the check's thread ends.
TEST(HungDriveScenario, AnEngineFolderOnAHungDriveHoldsNeitherTheSplashNorTheEnd) {
    ORVID_HOME_WITH_FUSE_DRIVE(home, drive, 64 << 20);
    const std::string engine = drive.path() + "/engine";
    sfs::create_directories(engine);
    for (const std::string name : {"ffmpeg", "ffprobe"}) {
        const std::string script = engine + "/" + name;
        orvid::test::write_file(script, "#!/bin/sh\nexec /usr/bin/" + name + " \"$@\"\n");
        ::chmod(script.c_str(), 0755);
    }
    const gui::TEngineFolderPrograms there = gui::engine_folder_programs(engine);
    ASSERT_TRUE(there.ffmpeg && there.ffprobe) << "the drive holds an engine the program can run";
    sfs::create_directories(home.file("data/Yuq/orvid/1"));
    orvid::test::write_file(home.file("data/Yuq/orvid/1/settings.json"),
                            nlohmann::json{{"yuq_settings", {{"timestamp", 0}, {"revision", 1}}},
                                           {"bin_folder", {{"tk", 18}, {"v", engine}}}}
                                .dump());
    ASSERT_TRUE(drive.mount_anew()) << drive.why_not();
    ASSERT_TRUE(drive.hang());
    orvid::test::DriveAnswersLater guard(drive.daemon_pid(), std::chrono::seconds(120));

    HdProgram program;
    const auto launched = Clock::now();
    program.launch();
    auto* splash = new gui::TSplashForm(true);
    splash->show();
    ASSERT_TRUE(wait_gui([&] { return splash->step_history().contains("starting popup service ..."); }, 60));
    // The engine check comes right after that step; the window's thread goes
    // on turning while the check waits for the drive.
    for (int turn = 0; turn < 5; ++turn) {
        bool answered = false;
        QTimer::singleShot(200, splash, [&] { answered = true; });
        ASSERT_TRUE(wait_gui([&] { return answered; }, 30));
    }
    EXPECT_LT(Clock::now() - launched, std::chrono::seconds(60)) << "the window's thread waited for the drive";
    EXPECT_FALSE(splash->init_completed()) << "the start-up waits for the engine check";
    EXPECT_FALSE(splash->step_history().contains("Checking conversion engine ..."));

    program.stop();
    EXPECT_LT(program.end_seconds(), 5.0) << program.end_steps();
    ASSERT_TRUE(drive.answer());
    EXPECT_EQ(proc::threads_left_running(std::chrono::seconds(60)), 0u) << "the check ends once the drive answers";
}
