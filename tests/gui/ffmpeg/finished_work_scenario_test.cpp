// A finished conversion whose final name is taken, through the program as
// main wires it (services, forms registry, splash form, the target-file
// choice dialog answering the engine's question), offscreen, in private XDG
// folders, with Debian's ffmpeg, across restarts in this process:
// - the question's window closed: nothing moves, the question comes again;
// - the program ends while the question waits: the output stays under its
//   working name, and the next start asks again without converting again;
// - given up, then restarted while another source's file has the final name:
//   the output is deleted on the task's thread while the window goes on (a
//   timer of the window's thread fires while the deletion is held), the row
//   says the user gave up (never "Conversion completed"), and its start
//   button converts again; a half-written file that a later run killed
//   with the program left is deleted at the start, never named or played
//   as the given-up output;
// - given up while the output cannot be deleted, root included (an
//   immutable file): the row names the file left behind, after a restart
//   too;
// - the settings file takes no record once the run has started (a folder
//   in its place, which root cannot rename a file over either): the question
//   says that its answer cannot be kept, and after the program's end the
//   next start keeps the finished output and asks again.
// - given up while the settings file takes no record (it still says that the
//   output waits): ▶ refuses to run and the row says why; a half-written
//   file a killed run left under the working name later is never offered
//   or moved to the final name.
// - a name with a dot chosen in a folder on another file system: the task
//   copies the output there while the window goes on, and the file, the row,
//   the record, ▶ and the next start agree on its name.
// - the output folder and the sources on a drive that comes back under
//   another device number (root, loop devices): the finished output gets
//   its question back, a done row stays done, no source is analysed again.
//
// The program's end here is the end of its loop that the exit signals ask
// for (QCoreApplication::exit, as the SIGTERM handler's notifier does):
// the signal itself marks the process as ending for good, which would end
// the restarts that follow in this process.
#include <gtest/gtest.h>

#include <QApplication>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/core_interfaces.h"
#include "engine/conversion_repository.h"
#include "engine/ffmpeg/conversion_task_test.h"
#include "engine/task_finalize.h"
#include "fs/copy_move.h"
#include "fs/file_ops.h"
#include "gui/app_forms.h"
#include "gui/conversion_list_item.h"
#include "gui/drop_paths.h"
#include "gui/main_window.h"
#include "gui/ffmpeg/program_in_process.h"
#include "gui/target_file_choice.h"
#include "log/notification_queue.h"
#include "platform/file_ops.h"
#include "settings/app_settings.h"
#include "support/child_process.h"
#include "support/fuse_drive.h"
#include "support/loop_device.h"
#include "support/temp_dir.h"
#include "support/test_alone.h"

using namespace orvid;
using namespace orvid::gui;
namespace sfs = std::filesystem;
namespace eng = orvid::engine;
using orvid::test::wait_gui;

namespace {

// What ▶ opens, from watch() on (the program's start sets the desktop's
// opener, so a test watches again after each start).
struct FwOpened {
    std::vector<std::string> paths;
    void watch() {
        TVexaItem::set_file_opener([this](const std::string& p) { paths.push_back(p); });
    }
    ~FwOpened() { TVexaItem::set_file_opener(nullptr); }
};

std::string fw_detail(TVexaItem* row) { return row ? row->StylesData("LabelDetail.Text").toString().toStdString() : ""; }

bool fw_make_clip(const std::string& path, const char* seconds = "1") {
    std::string out;
    return orvid::test::run_capture({"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                              "testsrc=size=160x120:rate=10", "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000",
                              "-t", seconds, "-c:v", "mpeg4", "-c:a", "pcm_s16le", path},
                             &out) == 0;
}

// Runs fn once on the window that find gives as soon as it shows. The
// target-file question and the save dialog are modal dialogs (the question
// shown from the notification service's timer), so they are watched from a
// timer of their own that runs inside the dialog's loop; the watch ends with
// its owner (a window that never came is answered by no later test).
template <typename W>
void fw_when_shown(QObject* owner, std::function<W*()> find, std::function<void(W*)> fn) {
    auto* poll = new QTimer(owner);
    poll->setInterval(20);
    QObject::connect(poll, &QTimer::timeout, [poll, find = std::move(find), fn = std::move(fn)] {
        W* w = find();
        if (!w || !w->isVisible()) return;
        poll->stop();
        poll->deleteLater();
        fn(w);
    });
    poll->start();
}

void fw_on_question(QObject* owner, std::function<void(TFrmTargetFileChoice*)> fn) {
    fw_when_shown<TFrmTargetFileChoice>(
        owner, [] { return qobject_cast<TFrmTargetFileChoice*>(app_forms().get(EAppForm::target_file_choice)); },
        std::move(fn));
}

// The node a path names now: its inode and modification time.
std::pair<ino_t, int64_t> fw_node(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return {0, 0};
    return {st.st_ino, int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

// What the question said of a finished output, and the output as it was
// then (the working file), before answer answered it.
struct FwAsked {
    bool asked = false, output_there = false;
    std::string text;
    std::pair<ino_t, int64_t> seen;
};
void fw_note_question(QObject* owner, FwAsked& a, const std::string& working,
                      std::function<void(TFrmTargetFileChoice*)> answer) {
    fw_on_question(owner, [&a, working, answer = std::move(answer)](TFrmTargetFileChoice* dlg) {
        a.asked = true;
        a.text = dlg->LbDescription()->text().toStdString();
        a.output_there = sfs::is_regular_file(working);
        a.seen = fw_node(working);
        answer(dlg);
    });
}

// What a task's settings file records of its output ("" when nothing).
std::string fw_recorded_fate(const std::string& settings_file) {
    const auto js = nlohmann::json::parse(orvid::test::read_file(settings_file), nullptr, false);
    if (!js.is_object() || !js.contains("output") || !js["output"].is_object()) return {};
    return js["output"].value("fate", std::string());
}
std::string fw_recorded_fate(const eng::Iffmpeg_conversion_taskPtr& task) { return fw_recorded_fate(task->settings_file()); }

// The program started in this process, and the user's steps on it.
struct FwProgram : orvid::test::InProcessProgram {
    FwProgram() : InProcessProgram("{8B4D6E12-7C3A-4F95-A1D0-2E9C5B7F3A64}") {}
    static void click_go(TVexaItem* row) {
        EXPECT_TRUE(wait_gui([&] { return row->StylesData("ButtonGo.Visible").toBool(); }, 10));
        row->element_as<QPushButton>("ButtonGo")->click();
    }
};

// An exit asked while a loop ran stays asked for every later loop (a modal
// dialog's among them) until the application's own loop has run: it runs
// once here, and ends at once.
void fw_end_program_loop() {
    QTimer::singleShot(0, QCoreApplication::instance(), [] { QCoreApplication::exit(0); });
    QCoreApplication::exec();
}

// The window's thread counts the ticks of a timer of its own; file work of
// the task held on the task's thread (the first step of the output's copy,
// or the deletion of one file) notes them when it is held and when it goes
// on. Were that work on the window's thread, no tick would come between.
std::atomic<int> g_window_ticks{0};
std::atomic<bool> g_work_held{false}, g_work_release{false};
std::atomic<int> g_ticks_when_held{0}, g_ticks_when_released{0};
void fw_hold_task_work() {
    if (g_work_held.exchange(true)) return;
    g_ticks_when_held = g_window_ticks.load();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!g_work_release && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    g_ticks_when_released = g_window_ticks.load();
}
void fw_hold_first_copy_step(int64_t, int64_t) { fw_hold_task_work(); }
std::string g_held_deletion;
void fw_hold_deletion(const std::string& path) {
    if (path == g_held_deletion) fw_hold_task_work();
}

// A timer of the window's thread that counts its ticks; the hooks that hold
// the task's work go with it.
struct FwWindowTicks {
    QTimer ticker;
    FwWindowTicks() {
        g_work_held = false;
        g_work_release = false;
        ticker.setInterval(10);
        QObject::connect(&ticker, &QTimer::timeout, [] { ++g_window_ticks; });
        ticker.start();
    }
    ~FwWindowTicks() {
        g_work_release = true;
        orvid::fs::set_copy_step_hook(nullptr);
        orvid::fs::set_move_rename_fault(0);
        orvid::fs::set_delete_hook(nullptr);
    }
};

// A folder on another file system than the videos folder: in /dev/shm where
// that is one (apart), else beside it, where a test makes the rename fail as
// across file systems.
struct FwFarFolder {
    bool apart = false;
    std::string path;
    FwFarFolder(const orvid::test::InProcessHome& home, const std::string& name) {
        struct stat shm {}, videos {};
        apart = ::stat("/dev/shm", &shm) == 0 && ::stat(home.videos("").c_str(), &videos) == 0 &&
                shm.st_dev != videos.st_dev && ::access("/dev/shm", W_OK) == 0;
        path = apart ? "/dev/shm/" + name + "_" + std::to_string(::getpid()) : home.file(name);
        sfs::create_directories(path);
    }
    ~FwFarFolder() {
        std::error_code ec;
        sfs::remove_all(path, ec);
    }
};

// Answers the save dialog once it shows: the user goes to folder and types
// name (typed says so). A message of the save dialog would hold the test: it
// is noted and closed.
void fw_type_in_save_dialog(QObject* watch, const std::string& folder, const char* name, bool& typed) {
    fw_when_shown<QFileDialog>(
        watch, [] { return qobject_cast<QFileDialog*>(QApplication::activeModalWidget()); },
        [watch, folder, name, &typed](QFileDialog* fd) {
            auto* edit = fd->findChild<QLineEdit*>("fileNameEdit");
            if (!edit) {
                fd->reject();
                return;
            }
            fd->setDirectory(QString::fromStdString(folder));
            edit->selectAll();
            QTest::keyClicks(edit, name);
            fw_when_shown<QMessageBox>(
                watch, [] { return qobject_cast<QMessageBox*>(QApplication::activeModalWidget()); },
                [](QMessageBox* box) {
                    ADD_FAILURE() << "the save dialog said: " << box->text().toStdString();
                    box->reject();
                });
            QTest::keyClick(edit, Qt::Key_Return);
            typed = true;
        });
}

}  // namespace

TEST(FinishedWorkScenario, AFinishedOutputOutlivesTheProgramsEndAndAGiveUpIsNoCompletion) {
    orvid::test::InProcessHome home;
    ASSERT_TRUE(fw_make_clip(home.media("clip.avi")));
    // Another source's file has the final name: the question waits.
    orvid::test::write_file(home.videos("clip.mp4"), "another source's clip");
    std::string working, hash;
    std::pair<ino_t, int64_t> converted;

    {
        SCOPED_TRACE("the first run: the question closed, then the program ends while it waits");
        FwProgram program;
        ASSERT_TRUE(program.start());
        ASSERT_EQ(settings::get_app_settings()->setting_integer_value("output_overwrite", -1),
                  static_cast<int64_t>(settings::eoverwrite_mode::ask));
        auto clip = program.add(home.media("clip.avi"));
        ASSERT_TRUE(clip);
        working = clip->working_file();
        hash = clip->hash();
        int asked = 0;
        bool output_there = false;
        // The user closes the question's window: that answers nothing, and
        // it comes again. The second time the program ends under it.
        QObject watch;
        fw_on_question(&watch, [&](TFrmTargetFileChoice* dlg) {
            ++asked;
            dlg->close();
            fw_on_question(&watch, [&](TFrmTargetFileChoice*) {
                ++asked;
                output_there = sfs::is_regular_file(working);
                QCoreApplication::exit(0);
            });
        });
        FwProgram::click_go(orvid::test::row_of(clip));
        ASSERT_TRUE(wait_gui([&] { return asked == 2; }, 300)) << int(clip->get_state()) << " " << clip->error();
        fw_end_program_loop();
        EXPECT_TRUE(output_there);
        EXPECT_EQ(clip->get_state(), eng::task_finalizing) << "nobody answered";
        EXPECT_TRUE(sfs::is_regular_file(working)) << "the finished output is kept";
        EXPECT_EQ(fw_recorded_fate(clip), "awaiting_answer");
        converted = fw_node(working);
        program.stop();
    }
    ASSERT_TRUE(sfs::is_regular_file(working)) << "the program's end deleted the finished output";
    EXPECT_EQ(orvid::test::read_file(home.videos("clip.mp4")), "another source's clip");

    {
        SCOPED_TRACE("the next start: the task comes back finished with its question");
        FwProgram program;
        FwAsked q;
        QObject watch;
        fw_note_question(&watch, q, working, [](TFrmTargetFileChoice* dlg) { dlg->BtGiveUp()->click(); });
        // The deletion of the given-up output is held (a slow or hung
        // mount): the window goes on meanwhile.
        orvid::test::offscreen_app();
        FwWindowTicks ticks;
        g_held_deletion = working;
        orvid::fs::set_delete_hook(fw_hold_deletion);
        ASSERT_TRUE(program.start());
        auto clip = program.task_of(home.media("clip.avi"));
        ASSERT_TRUE(clip);
        ASSERT_TRUE(wait_gui([&] { return g_work_held.load(); }, 60)) << int(clip->get_state());
        wait_gui([&] { return g_window_ticks - g_ticks_when_held >= 5; }, 30);
        EXPECT_EQ(clip->get_state(), eng::task_finalizing) << "no new run while the output is being deleted";
        g_work_release = true;
        ASSERT_TRUE(wait_gui([&] { return q.asked && clip->get_state() == eng::task_finalize_failed; }, 60))
            << int(clip->get_state());
        orvid::fs::set_delete_hook(nullptr);
        EXPECT_GE(g_ticks_when_released - g_ticks_when_held, 5) << "the window's timer fired during the deletion";
        EXPECT_EQ(q.text, "The target file \"clip.mp4\" already exists.");
        EXPECT_TRUE(q.output_there);
        EXPECT_EQ(q.seen, converted) << "the output of the first run, not converted again";
        EXPECT_FALSE(sfs::exists(working)) << "given up: the user's word";
        EXPECT_EQ(fw_recorded_fate(clip), "given_up");
        program.stop();
    }
    // A later run whose "converting" record did not replace "given_up", and
    // whose program was killed: its half-written file under the working name,
    // and its lock file.
    orvid::test::write_file(working, "the first bytes of an MP4 without its index");
    {
        const std::string lock = eng::task_run_lock_file(hash);
        ASSERT_FALSE(lock.empty());
        orvid::test::write_file(lock, "");
    }

    {
        SCOPED_TRACE("the start after the give-up: no completion, no leftover offered, and it converts again");
        FwProgram program;
        ASSERT_TRUE(program.start());
        auto clip = program.task_of(home.media("clip.avi"));
        ASSERT_TRUE(clip);
        auto task = std::dynamic_pointer_cast<eng::Tffmpeg_conversion_task>(clip);
        EXPECT_EQ(clip->get_state(), eng::task_finalize_failed);
        EXPECT_FALSE(sfs::exists(working)) << "the interrupted run's file is no given-up output";
        EXPECT_TRUE(eng::test::log_has(task, "Working file of an interrupted run deleted: " + working))
            << eng::test::dump_log(task);
        ASSERT_TRUE(wait_gui([&] { return orvid::test::row_of(clip) != nullptr; }, 10));
        TVexaItem* row = orvid::test::row_of(clip);
        EXPECT_TRUE(wait_gui([&] { return fw_detail(row) == "Finalisation failed: User gave up"; }, 10))
            << fw_detail(row);
        // The look for the output is made off the window's thread.
        EXPECT_TRUE(wait_gui([&] { return row->StylesData("ButtonGo.Hint").toString() == "Retry the conversion"; }, 10))
            << row->StylesData("ButtonGo.Hint").toString().toStdString();
        bool asked = false;
        QObject watch;
        fw_on_question(&watch, [&](TFrmTargetFileChoice* dlg) {
            asked = true;
            dlg->BtSaveAs()->click();
        });
        FwProgram::click_go(row);
        ASSERT_TRUE(wait_gui([&] { return clip->get_state() == eng::task_done; }, 300)) << int(clip->get_state());
        EXPECT_TRUE(asked) << "the name is still another source's";
        EXPECT_EQ(clip->final_file(), home.videos("clip(1).mp4"));
        EXPECT_TRUE(sfs::is_regular_file(home.videos("clip(1).mp4")));
        EXPECT_EQ(orvid::test::read_file(home.videos("clip.mp4")), "another source's clip");
        EXPECT_TRUE(wait_gui([&] { return fw_detail(row) == "Conversion completed. Check your Videos folder"; }, 10))
            << fw_detail(row);
        EXPECT_EQ(fw_recorded_fate(clip), "written");
        program.stop();
    }
}

namespace {

// Sets or clears the immutable flag of a file (root may, where the file
// system has it); the system's errno when it cannot.
int fw_set_immutable(const std::string& path, bool on) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return errno;
    int flags = 0;
    int err = 0;
    if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) {
        err = errno;
    } else {
        flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
        if (::ioctl(fd, FS_IOC_SETFLAGS, &flags) != 0) err = errno;
    }
    ::close(fd);
    return err;
}

}  // namespace

TEST(FinishedWorkScenario, AGiveUpThatCannotDeleteTheOutputNamesIt) {
    orvid::test::InProcessHome home;
    // An immutable file cannot be deleted, by root either.
    orvid::test::write_file(home.videos("probe"), "x");
    if (const int err = fw_set_immutable(home.videos("probe"), true); err != 0)
        GTEST_SKIP() << "no immutable files here (" << std::strerror(err) << "): nothing undeletable for root";
    fw_set_immutable(home.videos("probe"), false);
    ASSERT_TRUE(fw_make_clip(home.media("stuck.avi")));
    orvid::test::write_file(home.videos("stuck.mp4"), "another source's");

    FwProgram program;
    ASSERT_TRUE(program.start());
    auto stuck = program.add(home.media("stuck.avi"));
    ASSERT_TRUE(stuck);
    const std::string working = stuck->working_file();
    struct Release {
        std::string path;
        ~Release() { fw_set_immutable(path, false); }
    } release{working};
    int made_immutable = -1;
    QObject watch;
    fw_on_question(&watch, [&](TFrmTargetFileChoice* dlg) {
        made_immutable = fw_set_immutable(working, true);
        dlg->BtGiveUp()->click();
    });
    FwProgram::click_go(orvid::test::row_of(stuck));
    ASSERT_TRUE(wait_gui([&] { return stuck->get_state() == eng::task_finalize_failed; }, 300))
        << int(stuck->get_state());
    ASSERT_EQ(made_immutable, 0) << std::strerror(made_immutable);
    EXPECT_TRUE(sfs::is_regular_file(working));
    TVexaItem* row = orvid::test::row_of(stuck);
    EXPECT_TRUE(wait_gui(
        [&] {
            return fw_detail(row) == "Finalisation failed: User gave up, the converted file could not be deleted: " + working;
        },
        10))
        << fw_detail(row);
    EXPECT_EQ(row->StylesData("LabelDetail.Hint").toString().toStdString(), working);
    EXPECT_EQ(orvid::test::read_file(home.videos("stuck.mp4")), "another source's");
    // ▶ plays the file left behind (the look for it is made off the window's
    // thread), and converts nothing again.
    FwOpened opened;
    opened.watch();
    FwProgram::click_go(row);
    EXPECT_TRUE(wait_gui([&] { return !opened.paths.empty(); }, 10));
    EXPECT_EQ(opened.paths, std::vector<std::string>{working});
    EXPECT_EQ(stuck->get_state(), eng::task_finalize_failed);
    program.stop();

    {
        SCOPED_TRACE("the next start: the file left behind is still the given-up output its record describes");
        FwProgram again;
        ASSERT_TRUE(again.start());
        auto back = again.task_of(home.media("stuck.avi"));
        ASSERT_TRUE(back);
        EXPECT_EQ(back->get_state(), eng::task_finalize_failed);
        EXPECT_TRUE(sfs::is_regular_file(working));
        ASSERT_TRUE(wait_gui([&] { return orvid::test::row_of(back) != nullptr; }, 10));
        TVexaItem* back_row = orvid::test::row_of(back);
        EXPECT_TRUE(wait_gui(
            [&] {
                return fw_detail(back_row) ==
                       "Finalisation failed: User gave up, the converted file could not be deleted: " + working;
            },
            10))
            << fw_detail(back_row);
        again.stop();
    }
}

// The record of the finished output cannot be written (as in a working folder
// that became read-only or full while ffmpeg wrote): the log and the question
// say so, the program's end keeps the output, and the next start, with the
// settings file back as the run's start left it ("converting"), neither
// deletes it as an interrupted run's nor converts again: it asks.
TEST(FinishedWorkScenario, AFinishedOutputWhoseRecordCannotBeWrittenOutlivesARestart) {
    orvid::test::InProcessHome home;
    // Long enough that the run is still going when its record is blocked.
    ASSERT_TRUE(fw_make_clip(home.media("long.avi"), "120"));
    orvid::test::write_file(home.videos("long.mp4"), "another source's clip");
    std::string working, settings, kept;
    std::pair<ino_t, int64_t> converted;

    {
        SCOPED_TRACE("the run whose record cannot be written, and the program's end under its question");
        FwProgram program;
        ASSERT_TRUE(program.start());
        auto clip = program.add(home.media("long.avi"));
        ASSERT_TRUE(clip);
        working = clip->working_file();
        settings = clip->settings_file();
        // As soon as ffmpeg writes the working file, a folder that is not
        // empty takes the settings file's place.
        struct Blocker {
            std::atomic<bool> stop{false}, blocked{false};
            std::thread thread;
            ~Blocker() {
                stop = true;
                if (thread.joinable()) thread.join();
            }
        } blocker;
        blocker.thread = std::thread([&] {
            const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(5);
            while (!blocker.stop && std::chrono::steady_clock::now() < end) {
                if (sfs::exists(working)) {
                    kept = orvid::test::read_file(settings);
                    std::error_code ec;
                    sfs::remove(settings, ec);
                    blocker.blocked = !ec && sfs::create_directories(settings + "/in the way", ec);
                    return;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(2));  // polling interval
            }
        });
        FwAsked q;
        QObject watch;
        fw_note_question(&watch, q, working, [](TFrmTargetFileChoice*) { QCoreApplication::exit(0); });
        FwProgram::click_go(orvid::test::row_of(clip));
        ASSERT_TRUE(wait_gui([&] { return q.asked; }, 300)) << int(clip->get_state()) << " " << clip->error();
        fw_end_program_loop();
        ASSERT_TRUE(blocker.blocked) << "the settings file was blocked while the run went on";
        auto task = std::dynamic_pointer_cast<eng::Tffmpeg_conversion_task>(clip);
        EXPECT_TRUE(eng::test::log_has(task, "Unable to write the conversion's record in \"" + settings +
                                                 "\": Is a directory"))
            << eng::test::dump_log(task);
        EXPECT_EQ(q.text, "The target file \"long.mp4\" already exists.\n"
                          "The answer cannot be kept across a restart: Is a directory");
        EXPECT_TRUE(q.output_there);
        EXPECT_EQ(clip->get_state(), eng::task_finalizing) << "nobody answered";
        converted = q.seen;
        program.stop();
    }
    ASSERT_TRUE(sfs::is_regular_file(working)) << "the program's end deleted the finished output";
    // The folder goes: the settings file is back as the run's start wrote it.
    sfs::remove_all(settings);
    orvid::test::write_file(settings, kept);
    EXPECT_EQ(fw_recorded_fate(settings), "converting");

    {
        SCOPED_TRACE("the next start: the output is kept and asked about again");
        FwProgram program;
        FwAsked q;
        QObject watch;
        fw_note_question(&watch, q, working, [](TFrmTargetFileChoice* dlg) { dlg->BtSaveAs()->click(); });
        ASSERT_TRUE(program.start());
        auto clip = program.task_of(home.media("long.avi"));
        ASSERT_TRUE(clip);
        auto task = std::dynamic_pointer_cast<eng::Tffmpeg_conversion_task>(clip);
        ASSERT_TRUE(wait_gui([&] { return q.asked && clip->get_state() == eng::task_done; }, 60))
            << int(clip->get_state()) << "\n" << eng::test::dump_log(task);
        EXPECT_TRUE(q.output_there);
        EXPECT_EQ(q.seen, converted) << "the output of the first run, not converted again";
        EXPECT_EQ(q.text, "The target file \"long.mp4\" already exists.") << "its record is written now";
        EXPECT_TRUE(eng::test::log_has(task, "Converted file waiting for the choice of its final name: " + working))
            << eng::test::dump_log(task);
        EXPECT_EQ(clip->final_file(), home.videos("long(1).mp4"));
        EXPECT_EQ(fw_node(home.videos("long(1).mp4")).first, converted.first) << "the finished output itself";
        EXPECT_EQ(orvid::test::read_file(home.videos("long.mp4")), "another source's clip");
        EXPECT_EQ(fw_recorded_fate(clip), "written");
        program.stop();
    }
}

// "Let me choose the target folder and name" with a name that has a dot, in a
// folder on another file system: the task copies the output there on its
// own thread while the window goes on (a timer of the window's thread keeps
// firing while the copy is held, and the row shows the copy's progress); the
// file is "trip.2024.mp4", and the row, the record, ▶ and the next start
// agree on it.
TEST(FinishedWorkScenario, AChosenNameWithADotIsTheFileAndItsCopyLeavesTheWindowFree) {
    orvid::test::InProcessHome home;
    ASSERT_TRUE(fw_make_clip(home.media("trip.avi")));
    orvid::test::write_file(home.videos("trip.mp4"), "another source's trip");
    const FwFarFolder far_folder(home, "orvid_far");
    const bool shm_apart = far_folder.apart;
    const std::string& far = far_folder.path;
    const std::string chosen = far + "/trip.2024.mp4";
    FwOpened opened;

    {
        SCOPED_TRACE("the answer, and the copy");
        FwProgram program;
        ASSERT_TRUE(program.start());
        opened.watch();
        auto trip = program.add(home.media("trip.avi"));
        ASSERT_TRUE(trip);
        const std::string working = trip->working_file();
        QObject watch;
        bool typed = false;
        fw_on_question(&watch, [&](TFrmTargetFileChoice* dlg) {
            // A long film: a copy of several steps, held at its first.
            sfs::resize_file(working, 24 << 20);
            orvid::fs::set_copy_step_hook(fw_hold_first_copy_step);
            if (!shm_apart) orvid::fs::set_move_rename_fault(EXDEV);
            fw_type_in_save_dialog(&watch, far, "trip.2024", typed);
            dlg->BtChoose()->click();
        });
        FwWindowTicks ticks;

        TVexaItem* row = orvid::test::row_of(trip);
        FwProgram::click_go(row);
        ASSERT_TRUE(wait_gui([&] { return g_work_held.load(); }, 300)) << int(trip->get_state()) << " " << trip->error();
        ASSERT_TRUE(typed);
        // While the copy is held, the window's thread runs its timer and the
        // row shows how far the copy is.
        int bar = -1;
        std::string shown;
        bool progress_shown = false;
        wait_gui(
            [&] {
                bar = row->StylesData("ProgressBarDL.Value").toInt();
                shown = fw_detail(row);
                progress_shown = progress_shown ||
                                 (bar > 0 && bar < 100 && shown.rfind("Copying the converted file to its folder: ", 0) == 0);
                return progress_shown && g_window_ticks - g_ticks_when_held >= 5;
            },
            30);
        g_work_release = true;
        ASSERT_TRUE(wait_gui([&] { return trip->get_state() == eng::task_done; }, 60)) << int(trip->get_state());
        orvid::fs::set_copy_step_hook(nullptr);
        orvid::fs::set_move_rename_fault(0);
        EXPECT_TRUE(progress_shown) << bar << " " << shown;
        EXPECT_GE(g_ticks_when_released - g_ticks_when_held, 5) << "the window's timer fired during the copy";

        EXPECT_TRUE(sfs::is_regular_file(chosen));
        EXPECT_EQ(sfs::file_size(chosen), uintmax_t{24} << 20);
        EXPECT_FALSE(sfs::exists(far + "/trip.2024")) << "the name typed is no file of its own";
        EXPECT_FALSE(sfs::exists(working));
        EXPECT_EQ(orvid::test::read_file(home.videos("trip.mp4")), "another source's trip");
        EXPECT_EQ(trip->final_file(), chosen);
        const auto settings = trip->convert_settings();
        EXPECT_EQ(settings.final_name, "trip.2024");
        EXPECT_EQ(settings.final_ext, ".mp4");
        EXPECT_EQ(fw_recorded_fate(trip), "written");
        EXPECT_TRUE(wait_gui([&] { return row->StylesData("FinalNameEdit.Text").toString() == "trip.2024"; }, 10))
            << row->StylesData("FinalNameEdit.Text").toString().toStdString();
        row->element_as<QPushButton>("ButtonGo")->click();
        EXPECT_EQ(opened.paths, std::vector<std::string>{chosen}) << "▶ plays the file written";
        program.stop();
    }

    {
        SCOPED_TRACE("the next start: done with that file");
        FwProgram program;
        ASSERT_TRUE(program.start());
        opened.watch();
        auto trip = program.task_of(home.media("trip.avi"));
        ASSERT_TRUE(trip);
        EXPECT_EQ(trip->get_state(), eng::task_done) << "never converted again";
        EXPECT_EQ(trip->final_file(), chosen);
        ASSERT_TRUE(wait_gui([&] { return orvid::test::row_of(trip) != nullptr; }, 10));
        TVexaItem* row = orvid::test::row_of(trip);
        EXPECT_EQ(row->StylesData("FinalNameEdit.Text").toString(), "trip.2024");
        opened.paths.clear();
        FwProgram::click_go(row);
        EXPECT_EQ(opened.paths, std::vector<std::string>{chosen});
        program.stop();
    }
}

namespace {

// A file that plays ("moov atom not found" otherwise): ffprobe reads its length.
bool fw_plays(const std::string& path) {
    std::string out;
    return orvid::test::run_capture({"ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", path},
                                    &out) == 0 &&
           std::atof(out.c_str()) > 0;
}

}  // namespace

// A finished output waits for its name when the settings file stops taking
// records (a folder in its place, which root cannot rename a file over
// either). Given up, the record still says that the output waits; ▶ then
// refuses to run, and the row and the log say why. With the settings file
// back as it was, a half-written file that a killed program's run left under
// the working name (its lock file left behind) is neither offered nor moved
// to the free final name: it is deleted as the interrupted run's, and ▶
// converts again into a file that plays.
TEST(FinishedWorkScenario, AHalfWrittenFileIsNeverRestoredAsTheFinishedOutput) {
    orvid::test::InProcessHome home;
    ASSERT_TRUE(fw_make_clip(home.media("clip.avi"), "4"));
    // Another source's file has the final name: the question waits.
    orvid::test::write_file(home.videos("clip.mp4"), "another source's clip");
    std::string working, settings, kept, hash;

    {
        SCOPED_TRACE("given up without a record, then ▶ while the record says the output waits");
        FwProgram program;
        ASSERT_TRUE(program.start());
        auto clip = program.add(home.media("clip.avi"));
        ASSERT_TRUE(clip);
        auto task = std::dynamic_pointer_cast<eng::Tffmpeg_conversion_task>(clip);
        working = clip->working_file();
        settings = clip->settings_file();
        hash = clip->hash();
        bool blocked = false;
        FwAsked q;
        QObject watch;
        fw_note_question(&watch, q, working, [&](TFrmTargetFileChoice* dlg) {
            kept = orvid::test::read_file(settings);
            std::error_code ec;
            sfs::remove(settings, ec);
            blocked = !ec && sfs::create_directories(settings + "/in the way", ec);
            dlg->BtGiveUp()->click();
        });
        FwProgram::click_go(orvid::test::row_of(clip));
        ASSERT_TRUE(wait_gui([&] { return q.asked && clip->get_state() == eng::task_finalize_failed; }, 300))
            << int(clip->get_state()) << "\n" << eng::test::dump_log(task);
        ASSERT_TRUE(blocked);
        EXPECT_TRUE(q.output_there);
        {
            // The record the settings file held when the question came.
            const auto js = nlohmann::json::parse(kept, nullptr, false);
            ASSERT_TRUE(js.is_object() && js.contains("output")) << kept;
            EXPECT_EQ(js["output"].value("fate", std::string()), "awaiting_answer");
        }
        EXPECT_TRUE(eng::test::log_has(task, "Unable to write the conversion's record in \"" + settings +
                                                 "\": Is a directory"))
            << eng::test::dump_log(task);
        EXPECT_FALSE(sfs::exists(working)) << "given up: the user's word";
        // The final name is free by the time ▶ is pressed.
        sfs::remove(home.videos("clip.mp4"));
        TVexaItem* row = orvid::test::row_of(clip);
        FwProgram::click_go(row);
        ASSERT_TRUE(wait_gui([&] { return clip->get_state() == eng::task_convert_failed; }, 120))
            << int(clip->get_state()) << "\n" << eng::test::dump_log(task);
        const std::string why = "The conversion cannot start: its record in \"" + settings +
                                "\" cannot be written (Is a directory), and it still says that an earlier converted "
                                "file waits for its final name";
        EXPECT_TRUE(eng::test::log_has(task, why)) << eng::test::dump_log(task);
        EXPECT_TRUE(wait_gui([&] { return fw_detail(row) == "Conversion failed: Unrecoverable error - " + why; }, 10))
            << fw_detail(row);
        EXPECT_FALSE(sfs::exists(working)) << "no ffmpeg wrote the working file";
        EXPECT_FALSE(sfs::exists(home.videos("clip.mp4")));
        program.stop();
    }
    // The folder goes: the settings file is back as the give-up left it.
    sfs::remove_all(settings);
    orvid::test::write_file(settings, kept);
    ASSERT_EQ(fw_recorded_fate(settings), "awaiting_answer");
    // What a run that went on anyway left when its program was killed at
    // about a quarter: the start of an MP4 without its index, and the run's
    // lock file.
    {
        const std::string whole = home.file("whole.mp4");
        std::string out;
        ASSERT_EQ(orvid::test::run_capture({"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                            "testsrc=size=160x120:rate=10", "-t", "4", "-c:v", "mpeg4", whole},
                                           &out),
                  0)
            << out;
        const std::string bytes = orvid::test::read_file(whole);
        orvid::test::write_file(working, bytes.substr(0, bytes.size() / 4));
        ASSERT_FALSE(fw_plays(working));
        const std::string lock = eng::task_run_lock_file(hash);
        ASSERT_FALSE(lock.empty());
        orvid::test::write_file(lock, "");
    }

    {
        SCOPED_TRACE("the next start: the half-written file is not the output that waited");
        FwProgram program;
        FwAsked q;
        QObject watch;
        fw_note_question(&watch, q, working, [](TFrmTargetFileChoice* dlg) { dlg->BtGiveUp()->click(); });
        ASSERT_TRUE(program.start());
        auto clip = program.task_of(home.media("clip.avi"));
        ASSERT_TRUE(clip);
        auto task = std::dynamic_pointer_cast<eng::Tffmpeg_conversion_task>(clip);
        EXPECT_EQ(clip->get_state(), eng::task_ready) << eng::test::dump_log(task);
        EXPECT_TRUE(eng::test::log_has(
            task, "The working file is not the converted file that waited for the choice of its final name: " + working))
            << eng::test::dump_log(task);
        EXPECT_TRUE(eng::test::log_has(task, "Working file of an interrupted run deleted: " + working))
            << eng::test::dump_log(task);
        EXPECT_FALSE(eng::test::log_has(task, "Converted file waiting for the choice of its final name: " + working));
        EXPECT_FALSE(sfs::exists(working));
        EXPECT_FALSE(sfs::exists(home.videos("clip.mp4"))) << "nothing took the final name";
        ASSERT_TRUE(wait_gui([&] { return orvid::test::row_of(clip) != nullptr; }, 10));
        TVexaItem* row = orvid::test::row_of(clip);
        EXPECT_EQ(fw_detail(row).find("Conversion completed"), std::string::npos) << fw_detail(row);
        // ▶ converts again, its record written now, into the free final name.
        FwProgram::click_go(row);
        ASSERT_TRUE(wait_gui([&] { return clip->get_state() == eng::task_done; }, 300))
            << int(clip->get_state()) << "\n" << eng::test::dump_log(task);
        EXPECT_FALSE(q.asked) << "the final name was free";
        EXPECT_TRUE(fw_plays(home.videos("clip.mp4")));
        EXPECT_TRUE(eng::test::log_has(task, "Conversion task completed with success")) << eng::test::dump_log(task);
        EXPECT_TRUE(wait_gui([&] { return fw_detail(row) == "Conversion completed. Check your Videos folder"; }, 10))
            << fw_detail(row);
        EXPECT_EQ(fw_recorded_fate(clip), "written");
        program.stop();
    }
}

// A free name typed in the save dialog, in a folder on another file system,
// that another program takes while the task copies the output there: that
// file stays byte for byte (the user confirmed replacing nothing), the
// record does not say "written", the question comes again naming the file
// in the way, and the converted output is still whole: "Save as new name"
// then puts it beside, where ffprobe reads it.
namespace {
std::string g_theirs_at;  // the name the step hook takes, once
void fw_take_name_during_copy(int64_t, int64_t) {
    if (g_theirs_at.empty()) return;
    orvid::test::write_file(g_theirs_at, "another program's race");
    g_theirs_at.clear();
}
}  // namespace

TEST(FinishedWorkScenario, AFileThatTakesAChosenNameDuringTheCopyStaysAndTheQuestionComesAgain) {
    orvid::test::InProcessHome home;
    ASSERT_TRUE(fw_make_clip(home.media("race.avi")));
    orvid::test::write_file(home.videos("race.mp4"), "another source's race");
    const FwFarFolder far_folder(home, "orvid_race");
    const bool shm_apart = far_folder.apart;
    const std::string& far = far_folder.path;
    const std::string chosen = far + "/race.mp4";

    FwProgram program;
    ASSERT_TRUE(program.start());
    auto race = program.add(home.media("race.avi"));
    ASSERT_TRUE(race);
    const std::string working = race->working_file();
    QObject watch;
    bool typed = false;
    FwWindowTicks ticks;  // clears the seams at the end
    // The question again, about the chosen name; answered only once the
    // files are looked at. Its watch is set as soon as the first question is
    // answered: the second one may come (and wait modally) before this test
    // sees that the copy was overtaken.
    FwAsked again;
    std::string again_target;
    bool looked = false;
    const auto answer_again = [&](TFrmTargetFileChoice* dlg) {
        again_target = dlg->Ftarget();
        EXPECT_EQ(orvid::test::read_file(chosen), "another program's race") << "their file stays byte for byte";
        EXPECT_EQ(fw_recorded_fate(race), "awaiting_answer");
        EXPECT_EQ(race->get_state(), eng::task_finalizing);
        int hidden = 0;
        for (const auto& e : sfs::directory_iterator(far)) hidden += e.path().filename().string().rfind('.', 0) == 0;
        EXPECT_EQ(hidden, 0) << "no part of the copy stays";
        looked = true;
        orvid::fs::set_move_rename_fault(0);
        dlg->BtSaveAs()->click();
    };
    fw_on_question(&watch, [&](TFrmTargetFileChoice* dlg) {
        g_theirs_at = chosen;
        orvid::fs::set_copy_step_hook(fw_take_name_during_copy);
        if (!shm_apart) orvid::fs::set_move_rename_fault(EXDEV);
        fw_type_in_save_dialog(&watch, far, "race", typed);  // the dialog adds ".mp4"; the name is free
        dlg->BtChoose()->click();
        fw_note_question(&watch, again, working, answer_again);
    });
    FwProgram::click_go(orvid::test::row_of(race));
    ASSERT_TRUE(wait_gui([&] { return typed && g_theirs_at.empty(); }, 300))
        << int(race->get_state()) << " " << race->error();
    ASSERT_TRUE(wait_gui([&] { return looked && race->get_state() == eng::task_done; }, 120))
        << int(race->get_state()) << " " << again.text;
    EXPECT_TRUE(again.output_there) << "the converted output waited under its working name";
    EXPECT_EQ(again_target, chosen);
    EXPECT_EQ(again.text, "The target file \"race.mp4\" already exists.");
    EXPECT_EQ(orvid::test::read_file(chosen), "another program's race");
    EXPECT_EQ(orvid::test::read_file(home.videos("race.mp4")), "another source's race");

    const std::string beside = far + "/race(1).mp4";
    EXPECT_EQ(race->final_file(), beside);
    EXPECT_EQ(fw_recorded_fate(race), "written");
    EXPECT_FALSE(sfs::exists(working));
    std::string probe;
    EXPECT_EQ(orvid::test::run_capture({"ffprobe", "-v", "error", "-show_entries", "stream=codec_type", "-of", "csv=p=0",
                                        beside},
                                       &probe),
              0);
    EXPECT_NE(probe.find("video"), std::string::npos) << probe;
    program.stop();
}

// Two rows whose outputs both want "clip.mp4", which another source's file
// has: both questions wait and both offer "clip(1).mp4", and "Save as new
// name" on each ends with two files that play, "clip(1).mp4" and
// "clip(2).mp4", without a third question and with the other file kept.
TEST(FinishedWorkScenario, TwoQueuedSaveAsNewNameAnswersTakeTwoFreeNames) {
    orvid::test::InProcessHome home;
    const std::string first = home.media("one/clip.avi"), second = home.media("two/clip.avi");
    for (const auto& source : {first, second}) {
        sfs::create_directories(sfs::path(source).parent_path());
        ASSERT_TRUE(fw_make_clip(source));
    }
    orvid::test::write_file(home.videos("clip.mp4"), "another source's clip");
    FwProgram program;
    ASSERT_TRUE(program.start());
    std::vector<eng::Iffmpeg_conversion_taskPtr> rows;
    for (const auto& source : {first, second}) {
        rows.push_back(program.add(source));
        ASSERT_TRUE(rows.back());
        ASSERT_EQ(rows.back()->final_file(), home.videos("clip.mp4"));
    }
    const auto both_wait = [&] {
        for (const auto& t : rows)
            if (t->get_state() != eng::task_finalizing) return false;
        return true;
    };
    // The first question is answered once the second is queued behind it:
    // the second row looked for a free name before the first answer moved
    // anything. (Both rows waiting is not enough: a row waits from the end
    // of its conversion, a moment before it asks.)
    std::vector<std::string> offered;
    QObject watch;
    std::function<void(TFrmTargetFileChoice*)> answer = [&](TFrmTargetFileChoice* dlg) {
        offered.push_back(dlg->Fnewtarget());
        auto* later = new QTimer(dlg);
        later->setInterval(20);
        QObject::connect(later, &QTimer::timeout, [&, later, dlg] {
            if (offered.size() == 1 && (!both_wait() || orvid::log::notification_service()->queued_count() == 0))
                return;
            later->stop();
            later->deleteLater();
            dlg->BtSaveAs()->click();
            fw_on_question(&watch, answer);
        });
        later->start();
    };
    fw_on_question(&watch, answer);
    for (const auto& t : rows) FwProgram::click_go(orvid::test::row_of(t));
    ASSERT_TRUE(wait_gui(
        [&] { return rows[0]->get_state() == eng::task_done && rows[1]->get_state() == eng::task_done; }, 300))
        << int(rows[0]->get_state()) << " " << int(rows[1]->get_state()) << " " << offered.size();
    // A third question would have come before the move that ended the row.
    EXPECT_EQ(offered, (std::vector<std::string>{home.videos("clip(1).mp4"), home.videos("clip(1).mp4")}))
        << "both asked while the name was free";
    std::set<std::string> finals;
    for (const auto& t : rows) {
        finals.insert(t->final_file());
        EXPECT_TRUE(fw_plays(t->final_file())) << t->final_file();
        EXPECT_EQ(fw_recorded_fate(t), "written");
        EXPECT_FALSE(sfs::exists(t->working_file()));
    }
    EXPECT_EQ(finals, (std::set<std::string>{home.videos("clip(1).mp4"), home.videos("clip(2).mp4")}));
    EXPECT_EQ(orvid::test::read_file(home.videos("clip.mp4")), "another source's clip");
    program.stop();
}

namespace {

std::optional<dev_t> fw_device_of(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return st.st_dev;
}

// An ext4 file-system image on a loop device, mounted at a folder as a
// user's drive: made, attached and mounted by the constructor (why_not()
// says why it could not be: no root, no loop device, no mount here),
// attached to another loop device by come_back_elsewhere() (as a USB disk
// in another port), and unmounted by the destructor however the test ends.
// Each loop device is attached with autoclear and held by a descriptor of
// this object: the kernel detaches it once neither that descriptor nor a
// mount holds it, so nothing stays attached after this process, even a
// killed one whose mounts went with its namespace. One drive at a time
// among this machine's test processes: a drive holds a loop device the
// whole time and needs a second one to come back on, and loop devices are
// few (eight copies of a test, each holding one and waiting for another,
// would wait for ever).
class FwLoopDrive {
public:
    FwLoopDrive(std::string image, std::string mount_point) : image_(std::move(image)), at_(std::move(mount_point)) {
        if (::geteuid() != 0) {
            why_not_ = "attaching a loop device and mounting need root";
            return;
        }
        if (!take_turn()) return;
        std::error_code ec;
        orvid::test::write_file(image_, "");
        sfs::resize_file(image_, 64 << 20, ec);
        std::string out;
        if (ec || orvid::test::run_capture({"mkfs.ext4", "-q", "-F", "-I", "256", image_}, &out) != 0) {
            why_not_ = "mkfs.ext4 could not make the image " + image_;
            return;
        }
        if (attach()) mount_on();
    }
    ~FwLoopDrive() {
        if (mounted_) unmount(true);
        loop_.release();
        if (turn_ >= 0) ::close(turn_);  // the lock goes with it
    }
    FwLoopDrive(const FwLoopDrive&) = delete;
    FwLoopDrive& operator=(const FwLoopDrive&) = delete;

    const std::string& why_not() const { return why_not_; }
    const std::string& device() const { return loop_.node; }

    // Unmounted, attached to another loop device (the first still held by
    // this object then, so the new one has another number), the first let
    // go, and mounted again at the same folder. False with why_not()
    // otherwise.
    bool come_back_elsewhere() {
        if (!mounted_ || !unmount(false)) return false;
        orvid::test::LoopDevice old = std::move(loop_);
        const bool back = attach() && mount_on();
        old.release();
        return back;
    }

private:
    bool take_turn() {
        turn_ = ::open("/tmp/orvid-test-loop-drive.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (turn_ < 0) {
            why_not_ = std::string("no lock file for the loop drives: ") + std::strerror(errno);
            return false;
        }
        const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(30);
        while (::flock(turn_, LOCK_EX | LOCK_NB) != 0) {
            if (std::chrono::steady_clock::now() > until) {
                why_not_ = "another test process held the loop drives for 30 minutes";
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return true;
    }
    // The image on a free loop device, with autoclear; false with why_not().
    bool attach() {
        why_not_ = orvid::test::attach_loop_device(image_, sfs::path(image_).parent_path().string(), loop_);
        return loop_.attached();
    }
    bool mount_on() {
        if (::mount(loop_.node.c_str(), at_.c_str(), "ext4", 0, nullptr) != 0) {
            why_not_ = "mounting " + loop_.node + " at " + at_ + " failed: " + std::strerror(errno);
            return false;
        }
        mounted_ = true;
        return true;
    }
    // A file the program's end still closes keeps the mount busy a moment;
    // at the test's end a mount that stays busy is detached lazily.
    bool unmount(bool at_end) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (::umount2(at_.c_str(), 0) != 0) {
            if (errno != EBUSY || std::chrono::steady_clock::now() > until) {
                why_not_ = "unmounting " + at_ + " failed: " + std::strerror(errno);
                if (at_end) mounted_ = ::umount2(at_.c_str(), MNT_DETACH) != 0;
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        mounted_ = false;
        return true;
    }

    std::string image_, at_, why_not_;
    orvid::test::LoopDevice loop_;  // the loop device in use
    bool mounted_ = false;
    int turn_ = -1;
};

}  // namespace

// The output folder and the sources on a drive that comes back under
// another device number (an ext4 image mounted on one loop device, the
// program closed, the image attached to another and mounted again at the
// same folder), nothing on it changed: the finished output that waited for
// its name gets its question back and takes the name asked for without a
// new conversion, the done row stays done, and no source is analysed again
// (▶ on a ready row converts the analysis it had). A done row whose output
// was replaced by another file of the same size and time is not done: on
// the other device its content tells it apart, and that file stays.
TEST(FinishedWorkScenario, TheWorkOnADriveThatComesBackUnderAnotherDeviceKeepsItsState) {
    if (::geteuid() != 0) GTEST_SKIP() << "attaching a loop device and mounting need root";
    ORVID_TEST_IN_OWN_MOUNTS();
    orvid::test::InProcessHome home;
    FwLoopDrive drive(home.file("drive.img"), home.file("home/Videos"));
    if (!drive.why_not().empty()) GTEST_SKIP() << "no file-system image can be mounted here: " << drive.why_not();
    const std::string waits = home.videos("sources/waits.avi"), finished = home.videos("sources/finished.avi"),
                      ready = home.videos("sources/ready.avi"), alike = home.videos("sources/alike.avi");
    sfs::create_directories(home.videos("sources"));
    for (const auto& source : {waits, finished, ready, alike}) ASSERT_TRUE(fw_make_clip(source));
    // Another source's file has the first one's final name: its question waits.
    orvid::test::write_file(home.videos("waits.mp4"), "another source's clip");
    std::string working;
    std::pair<ino_t, int64_t> converted;
    const auto before = fw_device_of(home.videos(""));
    ASSERT_TRUE(before.has_value());

    {
        SCOPED_TRACE("the first session, the drive on " + drive.device());
        FwProgram program;
        ASSERT_TRUE(program.start());
        auto waiting = program.add(waits), done = program.add(finished), at_rest = program.add(ready),
             replaced = program.add(alike);
        ASSERT_TRUE(waiting && done && at_rest && replaced);
        for (const auto& row : {done, replaced}) {
            FwProgram::click_go(orvid::test::row_of(row));
            ASSERT_TRUE(wait_gui([&] { return row->get_state() == eng::task_done; }, 300)) << int(row->get_state());
        }
        working = waiting->working_file();
        bool asked = false;
        QObject watch;
        fw_on_question(&watch, [&](TFrmTargetFileChoice*) {
            asked = true;
            QCoreApplication::exit(0);
        });
        FwProgram::click_go(orvid::test::row_of(waiting));
        ASSERT_TRUE(wait_gui([&] { return asked; }, 300)) << int(waiting->get_state());
        fw_end_program_loop();
        EXPECT_EQ(fw_recorded_fate(waiting), "awaiting_answer");
        EXPECT_EQ(fw_recorded_fate(done), "written");
        converted = fw_node(working);
        program.stop();
    }
    // Another file of the same size and time renamed over the done row's
    // output: its last byte differs.
    std::string impostor = orvid::test::read_file(home.videos("alike.mp4"));
    ASSERT_FALSE(impostor.empty());
    impostor.back() = static_cast<char>(impostor.back() ^ 1);
    {
        struct stat st {};
        ASSERT_EQ(::stat(home.videos("alike.mp4").c_str(), &st), 0);
        orvid::test::write_file(home.videos("alike.mp4.new"), impostor);
        const timespec times[2] = {st.st_atim, st.st_mtim};
        ASSERT_EQ(::utimensat(AT_FDCWD, home.videos("alike.mp4.new").c_str(), times, 0), 0);
        sfs::rename(home.videos("alike.mp4.new"), home.videos("alike.mp4"));
    }

    ASSERT_TRUE(drive.come_back_elsewhere()) << drive.why_not();
    const auto after = fw_device_of(home.videos(""));
    ASSERT_TRUE(after.has_value());
    ASSERT_NE(*after, *before) << "the drive is back under another device number (" << drive.device() << ")";
    ASSERT_EQ(fw_node(working), converted) << "nothing on the drive changed";

    {
        SCOPED_TRACE("the next start, the drive on " + drive.device());
        FwProgram program;
        FwAsked q;
        QObject watch;
        fw_note_question(&watch, q, working, [](TFrmTargetFileChoice* dlg) { dlg->BtSaveAs()->click(); });
        ASSERT_TRUE(program.start());
        const auto waiting = std::dynamic_pointer_cast<eng::Tffmpeg_conversion_task>(program.task_of(waits));
        const auto done = std::dynamic_pointer_cast<eng::Tffmpeg_conversion_task>(program.task_of(finished));
        const auto at_rest = std::dynamic_pointer_cast<eng::Tffmpeg_conversion_task>(program.task_of(ready));
        const auto replaced = std::dynamic_pointer_cast<eng::Tffmpeg_conversion_task>(program.task_of(alike));
        ASSERT_TRUE(waiting && done && at_rest && replaced);

        EXPECT_EQ(done->get_state(), eng::task_done) << eng::test::dump_log(done);
        EXPECT_TRUE(eng::test::log_has(done, "conversion already completed during previous session."))
            << eng::test::dump_log(done);
        TVexaItem* done_row = nullptr;
        ASSERT_TRUE(wait_gui([&] { return (done_row = orvid::test::row_of(done)) != nullptr; }, 10));
        EXPECT_TRUE(wait_gui(
            [&] { return fw_detail(done_row) == "Conversion completed. Check your Videos folder"; }, 10))
            << fw_detail(done_row);

        EXPECT_EQ(replaced->get_state(), eng::task_ready) << eng::test::dump_log(replaced);
        EXPECT_FALSE(eng::test::log_has(replaced, "conversion already completed during previous session."));
        EXPECT_EQ(orvid::test::read_file(home.videos("alike.mp4")), impostor) << "that file stays as it is";

        // The question comes back (a task that came back ready would not ask).
        EXPECT_TRUE(wait_gui(
            [&] {
                return (q.asked && waiting->get_state() == eng::task_done) ||
                       waiting->get_state() == eng::task_ready;
            },
            120));
        EXPECT_TRUE(q.asked) << int(waiting->get_state()) << "\n" << eng::test::dump_log(waiting);
        EXPECT_TRUE(eng::test::log_has(waiting, "Converted file waiting for the choice of its final name: " + working))
            << eng::test::dump_log(waiting);
        EXPECT_EQ(q.text, "The target file \"waits.mp4\" already exists.");
        EXPECT_EQ(q.seen, converted) << "the output of the first session, not converted again";
        EXPECT_EQ(waiting->final_file(), home.videos("waits(1).mp4"));
        EXPECT_EQ(fw_node(home.videos("waits(1).mp4")), converted) << "that output took the new name";
        EXPECT_EQ(orvid::test::read_file(home.videos("waits.mp4")), "another source's clip");

        // ▶ on the ready row converts the analysis it had.
        EXPECT_EQ(at_rest->get_state(), eng::task_ready);
        FwProgram::click_go(orvid::test::row_of(at_rest));
        ASSERT_TRUE(wait_gui([&] { return orvid::test::task_ended(at_rest); }, 300)) << int(at_rest->get_state());
        EXPECT_EQ(at_rest->get_state(), eng::task_done) << eng::test::dump_log(at_rest);
        EXPECT_TRUE(fw_plays(home.videos("ready.mp4")));

        const std::pair<std::shared_ptr<eng::Tffmpeg_conversion_task>, std::string> rows[] = {
            {waiting, waits}, {done, finished}, {at_rest, ready}, {replaced, alike}};
        for (const auto& [task, source] : rows) {
            SCOPED_TRACE(source);
            EXPECT_FALSE(eng::test::log_has(task, "The working file is not the converted file that waited for the "
                                                  "choice of its final name: " + working));
            EXPECT_FALSE(eng::test::log_has(task, "Working file of an earlier run kept: " + working));
            EXPECT_FALSE(eng::test::log_has(
                task, "The source \"" + source + "\" changed since it was analysed: it is analysed again"));
            EXPECT_FALSE(eng::test::log_has(task, "Source analysis finished, audio/video content available"))
                << "no new analysis:\n" << eng::test::dump_log(task);
        }
        program.stop();
    }
}

namespace {

// The converted files and working files in a folder (what the program left).
std::set<std::string> fw_entries(const std::string& folder) {
    std::set<std::string> names;
    for (const auto& e : sfs::directory_iterator(folder)) names.insert(e.path().filename().string());
    return names;
}

}  // namespace

// The output folder on an exFAT drive served through FUSE (mount.exfat-fuse),
// which refuses RENAME_NOREPLACE and hard links: the output takes its name
// with nothing in the way; a second clip of that name is asked about, with
// "Overwrite target" offered as on any drive, and "Save as new name" gives
// it "clip(1).mp4"; a user's file at a name stays byte for byte; "Overwrite
// target" on the program's earlier output replaces it. No working file is
// left on the drive.
TEST(FinishedWorkScenario, OutputsTakeTheirNamesOnAnExfatDriveThroughFuse) {
    if (::geteuid() != 0) GTEST_SKIP() << "attaching a loop device and mounting need root";
    ORVID_TEST_IN_OWN_MOUNTS();
    orvid::test::InProcessHome home;
    orvid::test::FuseDrive drive(home.file("drive"), home.videos(""));
    if (!drive.why_not().empty()) GTEST_SKIP() << "no exFAT drive through FUSE here: " << drive.why_not();
    const std::string first = home.media("one/clip.avi"), second = home.media("two/clip.avi"),
                      third = home.media("three/clip.avi"), users = home.media("user.avi");
    for (const auto& source : {first, second, third, users}) {
        sfs::create_directories(sfs::path(source).parent_path());
        ASSERT_TRUE(fw_make_clip(source, source == third ? "2" : "1"));
    }
    const std::string user_bytes = "the user's own clip\n\x01\x02";
    orvid::test::write_file(home.videos("user.mp4"), user_bytes);
    FwProgram program;
    ASSERT_TRUE(program.start());

    // Converts source; a question is answered by answer (after noting what
    // it offered) and ends the wait for it.
    struct Offered {
        bool asked = false, overwrite = false, save_as = false;
        std::string text, new_name;
    };
    const auto convert = [&](const std::string& source, Offered* offered,
                             std::function<void(TFrmTargetFileChoice*)> answer) -> eng::Iffmpeg_conversion_taskPtr {
        auto task = program.add(source);
        if (!task) return nullptr;
        QObject watch;
        if (offered)
            fw_on_question(&watch, [offered, answer](TFrmTargetFileChoice* dlg) {
                offered->asked = true;
                offered->text = dlg->LbDescription()->text().toStdString();
                offered->overwrite = dlg->BtOverwrite()->isVisible();
                offered->save_as = dlg->BtSaveAs()->isVisible();
                offered->new_name = dlg->Fnewtarget();
                answer(dlg);
            });
        FwProgram::click_go(orvid::test::row_of(task));
        EXPECT_TRUE(wait_gui([&] { return orvid::test::task_ended(task); }, 300)) << int(task->get_state());
        EXPECT_EQ(task->get_state(), eng::task_done)
            << eng::test::dump_log(std::dynamic_pointer_cast<eng::Tffmpeg_conversion_task>(task));
        EXPECT_FALSE(sfs::exists(task->working_file())) << task->working_file();
        return task;
    };

    {
        SCOPED_TRACE("nothing in the way");
        Offered none;
        const auto task = convert(first, &none, [](TFrmTargetFileChoice* dlg) { dlg->BtGiveUp()->click(); });
        ASSERT_TRUE(task);
        EXPECT_FALSE(none.asked) << none.text;
        EXPECT_EQ(task->final_file(), home.videos("clip.mp4"));
        EXPECT_TRUE(fw_plays(home.videos("clip.mp4")));
    }
    const std::string first_output = orvid::test::read_file(home.videos("clip.mp4"));
    {
        SCOPED_TRACE("the same name again: save as a new name");
        Offered q;
        const auto task = convert(second, &q, [](TFrmTargetFileChoice* dlg) { dlg->BtSaveAs()->click(); });
        ASSERT_TRUE(task);
        EXPECT_TRUE(q.asked);
        EXPECT_EQ(q.text, "The target file \"clip.mp4\" already exists.");
        EXPECT_TRUE(q.overwrite && q.save_as) << "both answers offered";
        EXPECT_EQ(q.new_name, home.videos("clip(1).mp4"));
        EXPECT_EQ(task->final_file(), home.videos("clip(1).mp4"));
        EXPECT_TRUE(fw_plays(home.videos("clip(1).mp4")));
        EXPECT_EQ(orvid::test::read_file(home.videos("clip.mp4")), first_output);
    }
    {
        SCOPED_TRACE("a user's file at the name");
        Offered q;
        const auto task = convert(users, &q, [](TFrmTargetFileChoice* dlg) { dlg->BtSaveAs()->click(); });
        ASSERT_TRUE(task);
        EXPECT_TRUE(q.asked && q.overwrite && q.save_as);
        EXPECT_EQ(task->final_file(), home.videos("user(1).mp4"));
        EXPECT_TRUE(fw_plays(home.videos("user(1).mp4")));
        EXPECT_EQ(orvid::test::read_file(home.videos("user.mp4")), user_bytes);
    }
    {
        SCOPED_TRACE("overwrite the earlier output");
        Offered q;
        const auto task = convert(third, &q, [](TFrmTargetFileChoice* dlg) { dlg->BtOverwrite()->click(); });
        ASSERT_TRUE(task);
        EXPECT_TRUE(q.asked && q.overwrite);
        EXPECT_EQ(task->final_file(), home.videos("clip.mp4"));
        EXPECT_TRUE(fw_plays(home.videos("clip.mp4")));
        EXPECT_NE(orvid::test::read_file(home.videos("clip.mp4")), first_output) << "the longer clip took the name";
    }
    EXPECT_EQ(fw_entries(home.videos("")),
              (std::set<std::string> {"clip.mp4", "clip(1).mp4", "user.mp4", "user(1).mp4"}))
        << "no working file or reservation is left";
    program.stop();
}

// The host of the test below: another process of this test program, with
// the program started in it on the home its parent made (the same
// environment) and the output folder on the parent's FUSE drive (the same
// mounts). It converts one source; the rename of the finished output over
// the reservation of its final name kills it, as a kill -9 while that
// rename is slow does. Every other call goes to the drive.
TEST(FinishedWorkHost, DISABLED_KilledAtTheRenameOverTheReservation) {
    static std::string s_final;
    const char* source = std::getenv("ORVID_HOST_SOURCE");
    const char* final_path = std::getenv("ORVID_HOST_FINAL");
    if (!source || !final_path) GTEST_SKIP() << "started by FinishedWorkScenario.AReservationLeftByAKillIsTakenAtTheRestart";
    s_final = final_path;
    static const orvid::platform::RenameCalls calls {
        orvid::platform::system_rename_calls().renameat2, orvid::platform::system_rename_calls().link,
        [](const char* from, const char* to) {
            if (to == s_final) ::raise(SIGKILL);
            return orvid::platform::system_rename_calls().rename(from, to);
        }};
    FwProgram program;
    ASSERT_TRUE(program.start());
    orvid::platform::set_rename_calls_for_test(&calls);
    const auto task = program.add(source);
    ASSERT_TRUE(task);
    FwProgram::click_go(orvid::test::row_of(task));
    wait_gui([&] { return orvid::test::task_ended(task); }, 300);
    orvid::platform::set_rename_calls_for_test(nullptr);
    FAIL() << "not killed at the rename: " << int(task->get_state());
}

// The output folder on an exFAT drive through FUSE, the program killed
// (SIGKILL) after the finished output reserved its final name with a file
// of a random token and before the rename over it: at the next start the
// file that holds the token its record names is the program's own, and the
// output takes the name with the converted content, without a question and
// without "clip(1).mp4". A user's empty file put at the name meanwhile is
// never replaced: the question comes, and "Save as new name" leaves it as it
// is. The drive mounted anew on another loop device keeps of the reservation
// its content (and its size and whole-second time); its device and its
// inode (the server's number, given in the order names are looked up) are
// new: the token alone proves it the program's, and it is taken.
TEST(FinishedWorkScenario, AReservationLeftByAKillIsTakenAtTheRestart) {
    if (::geteuid() != 0) GTEST_SKIP() << "attaching a loop device and mounting need root";
    ORVID_TEST_IN_OWN_MOUNTS();
    struct Case {
        const char* why;
        bool users;
        bool anew;
    };
    for (const Case c : {Case{"the reservation as the program made it", false, false},
                         Case{"a user's empty file at the name since", true, false},
                         Case{"the drive mounted anew on another loop device", false, true}}) {
        SCOPED_TRACE(c.why);
        const bool users = c.users, asked = c.users;
        orvid::test::InProcessHome home;
        orvid::test::FuseDrive drive(home.file("drive"), home.videos(""));
        if (!drive.why_not().empty()) GTEST_SKIP() << "no exFAT drive through FUSE here: " << drive.why_not();
        const std::string source = home.media("clip.avi"), final_path = home.videos("clip.mp4");
        ASSERT_TRUE(fw_make_clip(source));
        {
            orvid::test::ChildProcess host = orvid::test::start_host_test(
                "FinishedWorkHost.DISABLED_KilledAtTheRenameOverTheReservation",
                {"ORVID_HOST_SOURCE=" + source, "ORVID_HOST_FINAL=" + final_path}, home.file("host.log"));
            ASSERT_EQ(host.wait_exit(600), 128 + SIGKILL) << orvid::test::read_file(home.file("host.log"));
        }
        std::string working;
        for (const auto& name : fw_entries(home.videos("")))
            if (name.starts_with("conv_")) working = home.videos(name);
        ASSERT_FALSE(working.empty()) << "the finished output waits under its working name";
        const std::string converted = orvid::test::read_file(working);
        ASSERT_TRUE(sfs::is_regular_file(final_path)) << "the kill left the reservation";
        ASSERT_EQ(sfs::file_size(final_path), orvid::platform::kReservationTokenSize);
        if (users) {
            // Another program puts its own empty file at the name.
            orvid::test::write_file(home.videos("theirs.tmp"), "");
            ASSERT_EQ(::rename(home.videos("theirs.tmp").c_str(), final_path.c_str()), 0);
        }
        if (c.anew) {
            struct stat before {}, after {};
            ASSERT_EQ(::stat(final_path.c_str(), &before), 0);
            ASSERT_TRUE(drive.mount_anew()) << drive.why_not();
            ASSERT_EQ(::stat(final_path.c_str(), &after), 0);
            EXPECT_NE(after.st_dev, before.st_dev);
            EXPECT_NE(after.st_ino, before.st_ino) << "the first name looked up gets the first number";
            EXPECT_EQ(after.st_size, before.st_size);
            EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
            EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
        }
        const auto at_name = fw_node(final_path);

        orvid::test::offscreen_app();
        FwProgram program;
        struct {
            bool asked = false;
            std::string text, new_name;
        } q;
        QObject watch;
        fw_on_question(&watch, [&q](TFrmTargetFileChoice* dlg) {
            q.asked = true;
            q.text = dlg->LbDescription()->text().toStdString();
            q.new_name = dlg->Fnewtarget();
            dlg->BtSaveAs()->click();
        });
        ASSERT_TRUE(program.start());
        auto task = program.task_of(source);
        ASSERT_TRUE(task);
        ASSERT_TRUE(wait_gui([&] { return orvid::test::task_ended(task); }, 120)) << int(task->get_state());
        EXPECT_EQ(task->get_state(), eng::task_done)
            << eng::test::dump_log(std::dynamic_pointer_cast<eng::Tffmpeg_conversion_task>(task));
        const std::string output = asked ? home.videos("clip(1).mp4") : final_path;
        EXPECT_EQ(q.asked, asked) << q.text;
        if (asked) {
            EXPECT_EQ(q.text, "The target file \"clip.mp4\" already exists.");
        }
        EXPECT_EQ(task->final_file(), output);
        const std::string taken = orvid::test::read_file(output);
        EXPECT_TRUE(taken == converted) << "the converted content, not converted again: " << taken.size() << " bytes of "
                                        << converted.size();
        EXPECT_TRUE(fw_plays(output));
        if (asked) {
            EXPECT_EQ(orvid::test::read_file(final_path), "");
            EXPECT_EQ(fw_node(final_path), at_name) << "the file at the name stays as it is";
        }
        EXPECT_EQ(fw_entries(home.videos("")), asked ? (std::set<std::string> {"clip.mp4", "clip(1).mp4"})
                                                     : (std::set<std::string> {"clip.mp4"}));
        program.stop();
    }
}
