// What goes wrong around a conversion's output, through the program as main
// wires it (services, forms registry, splash form, the target-file choice
// dialog answering the engine's question), offscreen, in private XDG
// folders, with Debian's ffmpeg:
// - a folder where the output file would go: the question says so in the
//   system's words and offers no overwrite; giving up removes the output at
//   once and the row says the user gave up; converted again, the free name
//   it offers takes the output;
// - an existing target given up: the same, the old file untouched;
// - an output folder that takes no new file, root included: the row names
//   the folder and the reason, not ffmpeg's working file;
// - an ffmpeg that stops writing progress lines: the row stops counting down
//   its estimate and says ffmpeg is waited for (the tick clock is the
//   test's, so nothing sleeps), and comes back when ffmpeg goes on;
// - joined parts whose first file is missing, two sets of them in one drop:
//   a row each, each with its own reason.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>

#include "base/core_interfaces.h"
#include "base/highres_time.h"
#include "engine/conversion_repository.h"
#include "gui/app_forms.h"
#include "gui/conversion_list_item.h"
#include "gui/drop_paths.h"
#include "gui/main_window.h"
#include "gui/ffmpeg/program_in_process.h"
#include "gui/target_file_choice.h"
#include "settings/app_settings.h"
#include "settings/orvid_settings.h"
#include "support/temp_dir.h"

using namespace orvid;
using namespace orvid::gui;
namespace sfs = std::filesystem;
namespace eng = orvid::engine;
using orvid::test::row_of;
using orvid::test::task_ended;
using orvid::test::wait_gui;

namespace {

std::string detail_of(TVexaItem* row) { return row->StylesData("LabelDetail.Text").toString().toStdString(); }

bool make_media(const std::vector<std::string>& args) {
    std::vector<std::string> a = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-y"};
    a.insert(a.end(), args.begin(), args.end());
    std::string out;
    return test::run_capture(a, &out) == 0;
}

bool make_clip(const std::string& path) {
    return make_media({"-f", "lavfi", "-i", "testsrc=size=160x120:rate=10", "-f", "lavfi", "-i",
                       "sine=frequency=440:sample_rate=48000", "-t", "1", "-c:v", "mpeg4", "-c:a", "pcm_s16le", path});
}

// The ffmpeg of this process whose command line writes the given file.
pid_t ffmpeg_writing(const std::string& file) {
    std::error_code ec;
    for (const auto& e : sfs::directory_iterator("/proc", ec)) {
        const std::string name = e.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(e.path() / "stat");
        std::string line;
        if (!std::getline(stat, line)) continue;
        const auto paren = line.rfind(')');
        if (paren == std::string::npos) continue;
        char state = 0;
        int ppid = 0;
        if (std::sscanf(line.c_str() + paren + 1, " %c %d", &state, &ppid) != 2 || ppid != ::getpid()) continue;
        std::ifstream cmd(e.path() / "cmdline");
        const std::string args((std::istreambuf_iterator<char>(cmd)), std::istreambuf_iterator<char>());
        if (args.find(file) != std::string::npos) return static_cast<pid_t>(std::stoi(name));
    }
    return -1;
}

// What the target-file question showed, and the answer given to it. The
// question is a modal dialog shown from the notification service's timer, so
// it is watched from a timer of its own that runs inside the dialog's loop.
struct Question {
    bool asked = false;
    std::string text;
    bool save_as = false, overwrite = false, choose = false, give_up = false;
    std::string save_as_hint;
    bool output_there = false;  // the working file while the question was open
};

void answer_next_question(Question& seen, const std::string& working, const char* button) {
    auto* poll = new QTimer(qApp);
    poll->setInterval(20);
    QObject::connect(poll, &QTimer::timeout, [poll, &seen, working, button] {
        auto* dlg = qobject_cast<TFrmTargetFileChoice*>(app_forms().get(EAppForm::target_file_choice));
        if (!dlg || !dlg->isVisible()) return;
        poll->stop();
        poll->deleteLater();
        seen.asked = true;
        seen.text = dlg->LbDescription()->text().toStdString();
        seen.save_as = dlg->BtSaveAs()->isVisible();
        seen.overwrite = dlg->BtOverwrite()->isVisible();
        seen.choose = dlg->BtChoose()->isVisible();
        seen.give_up = dlg->BtGiveUp()->isVisible();
        seen.save_as_hint = dlg->BtSaveAs()->toolTip().toStdString();
        seen.output_there = sfs::exists(working);
        dlg->findChild<QPushButton*>(button)->click();
    });
    poll->start();
}

}  // namespace

TEST(OutputTroubleScenario, TheRowAndTheQuestionSayWhatHappenedToTheOutput) {
    orvid::test::InProcessHome home;
    const std::string videos = home.file("home/Videos");
    for (const char* name : {"plain.avi", "kept.avi", "nowhere.avi"}) ASSERT_TRUE(make_clip(home.file("media/") + name));
    // Long enough that ffmpeg is caught in the middle of it.
    ASSERT_TRUE(make_media({"-f", "lavfi", "-i", "testsrc2=size=640x360:rate=25", "-t", "60", "-c:v", "libx264",
                            "-preset", "ultrafast", home.file("media/long.mkv")}));
    // Parts of two joined recordings, each without its first file.
    for (const char* name : {"a.ts.001", "a.ts.002", "b.ts.001", "b.ts.002"})
        test::write_file(home.file("media/") + name, "part of a recording");

    orvid::test::InProcessProgram program("{5E0F2C71-3A8B-4D19-9B6E-0C4A7D2E8F15}");
    ASSERT_TRUE(program.start()) << program.loading_text();
    Tvexa_mainform* const main_form = program.main_form;
    const auto& repo = program.repo;
    auto store = settings::get_app_settings();
    ASSERT_EQ(store->setting_integer_value("output_overwrite", -1), static_cast<int64_t>(settings::eoverwrite_mode::ask))
        << "an existing target is asked about";

    auto add = [&](const std::string& name) -> eng::Iffmpeg_conversion_taskPtr {
        const std::string path = home.file("media/") + name;
        if (!test::drop_paths(main_form, {path})) return nullptr;
        main_form->wait_workers();
        for (const auto& t : repo->tasks())
            if (t->source().first_media() == path) {
                const bool ready = wait_gui([&] { return row_of(t) && t->get_state() == eng::task_ready; }, 120);
                return ready ? t : nullptr;
            }
        return nullptr;
    };
    auto start = [&](const eng::Iffmpeg_conversion_taskPtr& t) {
        TVexaItem* row = row_of(t);
        EXPECT_TRUE(wait_gui([&] { return row->StylesData("ButtonGo.Visible").toBool(); }, 10));
        row->element_as<QPushButton>("ButtonGo")->click();
    };

    // Joined parts whose first file is missing, two recordings in one drop:
    // a row each, and each says which file it lacks.
    {
        SCOPED_TRACE("joined parts without their first file");
        std::vector<std::string> parts;
        for (const char* name : {"a.ts.001", "a.ts.002", "b.ts.001", "b.ts.002"})
            parts.push_back(home.file("media/") + name);
        ASSERT_TRUE(test::drop_paths(main_form, parts));
        main_form->wait_workers();
        std::map<std::string, eng::Iffmpeg_conversion_taskPtr> invalid;
        for (const auto& t : repo->tasks()) invalid[t->source().first_media()] = t;
        ASSERT_EQ(invalid.size(), 2u) << "one row per recording, not one for all";
        for (const char* first : {"a.ts", "b.ts"}) {
            SCOPED_TRACE(first);
            auto t = invalid[home.file("media/") + first];
            ASSERT_TRUE(t);
            EXPECT_EQ(t->get_state(), eng::task_invalid);
            ASSERT_TRUE(wait_gui([&] { return row_of(t) != nullptr; }, 10));
            EXPECT_EQ(detail_of(row_of(t)),
                      "Generic error encountered - file not found: " + home.file("media/") + first);
            row_of(t)->element_as<QPushButton>("ButtonRemove")->click();
        }
        EXPECT_TRUE(wait_gui([&] { return repo->tasks().empty() && main_form->LbConvert()->count() == 0; }, 10))
            << "each row removes its own task";
    }

    // A folder where the output would go: the question says so, offers no
    // overwrite; giving up takes the output away at once.
    auto plain = add("plain.avi");
    ASSERT_TRUE(plain);
    const std::string plain_target = plain->final_file();
    ASSERT_EQ(plain_target, videos + "/plain.mp4");
    sfs::create_directories(plain_target + "/someone's folder");
    Question q1;
    answer_next_question(q1, plain->working_file(), "BtGiveUp");
    start(plain);
    ASSERT_TRUE(wait_gui([&] { return task_ended(plain); }, 300)) << int(plain->get_state());
    ASSERT_EQ(plain->get_state(), eng::task_finalize_failed) << plain->error();
    ASSERT_TRUE(q1.asked);
    EXPECT_EQ(q1.text, "Issue while trying to write the file \"plain.mp4\": " + std::string(std::strerror(EISDIR)));
    EXPECT_TRUE(q1.save_as && q1.choose && q1.give_up);
    EXPECT_FALSE(q1.overwrite) << "a folder is not replaced by a file";
    EXPECT_EQ(q1.save_as_hint, "New file name changed to \"plain(1).mp4\"");
    EXPECT_TRUE(q1.output_there);
    EXPECT_FALSE(sfs::exists(plain->working_file())) << "given up: no output stays behind";
    EXPECT_TRUE(sfs::exists(plain_target + "/someone's folder")) << "the folder is left as it was";
    TVexaItem* plain_row = row_of(plain);
    EXPECT_TRUE(wait_gui([&] { return detail_of(plain_row) == "Finalisation failed: User gave up"; }, 10))
        << detail_of(plain_row);
    // The look for the output is made off the window's thread.
    EXPECT_TRUE(wait_gui([&] { return plain_row->StylesData("ButtonGo.Hint").toString() == "Retry the conversion"; }, 10))
        << plain_row->StylesData("ButtonGo.Hint").toString().toStdString();
    // Converted again from the row; this time the offered free name takes it.
    Question q2;
    answer_next_question(q2, plain->working_file(), "BtSaveAs");
    plain_row->element_as<QPushButton>("ButtonGo")->click();
    ASSERT_TRUE(wait_gui([&] { return plain->get_state() == eng::task_done; }, 300)) << int(plain->get_state());
    EXPECT_TRUE(q2.asked);
    EXPECT_EQ(plain->final_file(), videos + "/plain(1).mp4");
    EXPECT_TRUE(sfs::is_regular_file(videos + "/plain(1).mp4"));

    // An existing file given up: the same, and the old file stays.
    auto kept = add("kept.avi");
    ASSERT_TRUE(kept);
    test::write_file(videos + "/kept.mp4", "someone else's");
    Question q3;
    answer_next_question(q3, kept->working_file(), "BtGiveUp");
    start(kept);
    ASSERT_TRUE(wait_gui([&] { return task_ended(kept); }, 300));
    ASSERT_EQ(kept->get_state(), eng::task_finalize_failed);
    EXPECT_EQ(q3.text, "The target file \"kept.mp4\" already exists.");
    EXPECT_TRUE(q3.save_as && q3.overwrite && q3.choose && q3.give_up);
    EXPECT_TRUE(q3.output_there);
    EXPECT_FALSE(sfs::exists(kept->working_file()));
    EXPECT_EQ(test::read_file(videos + "/kept.mp4"), "someone else's");
    EXPECT_TRUE(wait_gui([&] { return detail_of(row_of(kept)) == "Finalisation failed: User gave up"; }, 10))
        << detail_of(row_of(kept));

    // An output folder nobody may write into, root included (the kernel's
    // own folder): the row names the folder and says why in the system's
    // words, as the system answers this test.
    const std::string sealed = "/sys/kernel";
    const int probe = ::open((sealed + "/orvid_probe").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    const int sealed_errno = errno;
    ASSERT_LT(probe, 0) << sealed << " takes new files here";
    auto nowhere = add("nowhere.avi");
    ASSERT_TRUE(nowhere);
    ASSERT_TRUE(store->commit_value("target_folder", base::TValue::from(sealed)));
    start(nowhere);
    ASSERT_TRUE(wait_gui([&] { return task_ended(nowhere); }, 120));
    EXPECT_EQ(nowhere->get_state(), eng::task_convert_failed);
    TVexaItem* nowhere_row = row_of(nowhere);
    EXPECT_TRUE(wait_gui(
        [&] {
            return detail_of(nowhere_row) == "Conversion failed: Unrecoverable error - Unable to write into the output "
                                             "folder \"" + sealed + "\": " + std::strerror(sealed_errno);
        },
        10))
        << detail_of(nowhere_row);
    ASSERT_TRUE(store->commit_value("target_folder", base::TValue::from(videos)));

    // ffmpeg stops writing progress lines (it is stopped): once no line came
    // for a while, the row no longer counts its estimate down.
    auto longer = add("long.mkv");
    ASSERT_TRUE(longer);
    start(longer);
    TVexaItem* long_row = row_of(longer);
    ASSERT_TRUE(wait_gui(
        [&] { return longer->get_state() == eng::task_converting && detail_of(long_row).find(" left") != std::string::npos; },
        120))
        << detail_of(long_row);
    const pid_t ff = ffmpeg_writing(longer->working_file());
    ASSERT_GT(ff, 0);
    ASSERT_EQ(::kill(ff, SIGSTOP), 0);
    {
        // 30 s after the last line that came (lines still in the pipe when
        // ffmpeg stopped may come after the clock is installed).
        base::ManualTickSource clock(base::monotonic_ticks());
        EXPECT_TRUE(wait_gui(
            [&] {
                clock.set(std::max(clock.now(), longer->progress().received_ticks + 30 * base::kHRFrequency));
                return detail_of(long_row).find("waiting for ffmpeg, no progress for 30s") != std::string::npos;
            },
            10))
            << detail_of(long_row);
        const std::string stalled = detail_of(long_row);
        EXPECT_EQ(stalled.find(" left"), std::string::npos) << stalled;
        EXPECT_EQ(stalled.find("speed"), std::string::npos) << stalled;
        EXPECT_EQ(stalled.find('%'), stalled.find("%  \xC2\xB7  waiting")) << "the percent stays: " << stalled;
    }
    ASSERT_EQ(::kill(ff, SIGCONT), 0);
    EXPECT_TRUE(wait_gui([&] { return detail_of(long_row).find("waiting for ffmpeg") == std::string::npos; }, 30))
        << "ffmpeg goes on: " << detail_of(long_row);
    ASSERT_TRUE(wait_gui([&] { return task_ended(longer); }, 600));
    EXPECT_EQ(longer->get_state(), eng::task_done) << longer->error();

    program.stop();
}
