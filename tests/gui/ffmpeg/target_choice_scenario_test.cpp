// The target-file question through the program as main wires it (services,
// forms registry, splash form, the real engine and Debian's ffmpeg),
// offscreen, in private XDG folders, at the window scale 1.5:
// - a folder of the output's name blocks an MP4 output: the question comes
//   at the window's scale; "Let me choose the target folder and name" opens
//   the real save dialog in the output folder (not inside the blocking
//   folder) offering MP4 first, and a name typed without extension writes
//   "mychoice.mp4";
// - a quoted name typed in the row's name field renames the file without
//   the quotes, and the field shows the name the file has.
#include <gtest/gtest.h>

#include <QApplication>
#include <QFileDialog>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include "base/core_interfaces.h"
#include "engine/conversion_repository.h"
#include "gui/app_forms.h"
#include "gui/conversion_list_item.h"
#include "gui/drop_paths.h"
#include "gui/main_window.h"
#include "gui/ffmpeg/program_in_process.h"
#include "gui/target_file_choice.h"
#include "gui/window_scale.h"
#include "settings/app_settings.h"
#include "settings/orvid_settings.h"
#include "support/temp_dir.h"

using namespace orvid;
using namespace orvid::gui;
namespace sfs = std::filesystem;
namespace eng = orvid::engine;
using orvid::test::row_of;
using orvid::test::wait_gui;
using orvid::test::when_shown;

namespace {

struct SaveDialogSeen {
    bool shown = false;
    std::string folder, offered;
    QStringList filters;
};

}  // namespace

TEST(TargetChoiceScenario, ChosenNameTakesTheOutputsTypeAndTheRowShowsTheFilesName) {
    orvid::test::InProcessHome home;
    const std::string videos = home.file("home/Videos");
    std::string out;
    ASSERT_EQ(test::run_capture({"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                 "testsrc=size=160x120:rate=10", "-t", "1", "-c:v", "mpeg4",
                                 home.file("media/clip.avi")},
                                &out),
              0);

    orvid::test::InProcessProgram program("{8C3E5A19-2B7D-4F60-A1E4-6D9B0C2F7E83}");
    ASSERT_TRUE(program.start()) << program.loading_text();
    auto* main_form = program.main_form;
    auto store = settings::get_app_settings();
    ASSERT_TRUE(store->commit_value("gui_scale", base::TValue::from(1.5)));
    ASSERT_TRUE(wait_gui([&] { return form_scale(main_form) == 1.5f; }, 10));

    const std::string source = home.file("media/clip.avi");
    ASSERT_TRUE(test::drop_paths(main_form, {source}));
    main_form->wait_workers();
    auto task = program.task_of(source);
    ASSERT_TRUE(task);
    ASSERT_TRUE(wait_gui([&] { return row_of(task) && task->get_state() == eng::task_ready; }, 120));
    ASSERT_EQ(task->final_file(), videos + "/clip.mp4") << "the MP4 profile";
    // Someone's folder has the output's name.
    sfs::create_directories(videos + "/clip.mp4/inside");

    // The question: its scale, then "Let me choose"; the save dialog: where
    // it opens and what it offers, then a name typed without extension.
    float question_scale = 0;
    QSize question_size;
    SaveDialogSeen seen;
    when_shown([] { return app_forms().get(EAppForm::target_file_choice); },
               [&](QWidget* w) {
                   auto* dlg = qobject_cast<TFrmTargetFileChoice*>(w);
                   question_scale = form_scale(dlg);
                   question_size = dlg->size();
                   when_shown([] { return qobject_cast<QFileDialog*>(QApplication::activeModalWidget()); },
                              [&](QWidget* w2) {
                                  auto* fd = qobject_cast<QFileDialog*>(w2);
                                  seen.shown = true;
                                  seen.folder = fd->directory().absolutePath().toStdString();
                                  seen.filters = fd->nameFilters();
                                  auto* name = fd->findChild<QLineEdit*>("fileNameEdit");
                                  seen.offered = name ? name->text().toStdString() : std::string();
                                  if (!name) {
                                      fd->reject();
                                      return;
                                  }
                                  name->selectAll();
                                  QTest::keyClicks(name, "mychoice");
                                  QTest::keyClick(name, Qt::Key_Return);
                              });
                   dlg->BtChoose()->click();
               });
    TVexaItem* row = row_of(task);
    row->element_as<QPushButton>("ButtonGo")->click();
    ASSERT_TRUE(wait_gui([&] { return task->get_state() == eng::task_done; }, 300)) << int(task->get_state());

    EXPECT_FLOAT_EQ(question_scale, 1.5f) << "the question follows the window's scale";
    EXPECT_EQ(question_size, QSize(516, 348));
    ASSERT_TRUE(seen.shown);
    EXPECT_EQ(seen.folder, videos) << "opens in the output folder, not inside the folder that blocked it";
    EXPECT_EQ(seen.offered, "clip(1).mp4") << "a free name, not the blocking folder's";
    ASSERT_FALSE(seen.filters.isEmpty());
    EXPECT_EQ(seen.filters.first().toStdString(), "MPEG-4 Video (*.mp4)");
    const std::string chosen = videos + "/mychoice.mp4";
    EXPECT_EQ(task->final_file(), chosen);
    EXPECT_FALSE(sfs::exists(videos + "/mychoice"));
    ASSERT_EQ(test::run_capture({"ffprobe", "-v", "error", "-show_entries", "format=format_name", "-of",
                                 "default=nw=1:nk=1", chosen},
                                &out),
              0);
    EXPECT_NE(out.find("mp4"), std::string::npos) << out;
    EXPECT_TRUE(sfs::is_directory(videos + "/clip.mp4/inside")) << "the blocking folder is left as it was";

    // A quoted name in the row's field: the file takes it without the
    // quotes, and so does the field.
    auto* edit = row->element_as<QLineEdit>("FinalNameEdit");
    ASSERT_TRUE(edit);
    EXPECT_TRUE(wait_gui([&] { return edit->text() == "mychoice"; }, 10)) << edit->text().toStdString();
    edit->setFocus();
    edit->selectAll();
    QTest::keyClicks(edit, "\"song.flac\"");
    QTest::keyClick(edit, Qt::Key_Return);
    // The rename runs off the window's thread; the field follows.
    EXPECT_TRUE(wait_gui([&] { return edit->text() == "song.flac"; }, 10))
        << edit->text().toStdString() << ": the field shows the name the file has";
    EXPECT_TRUE(sfs::is_regular_file(videos + "/song.flac.mp4"));
    EXPECT_FALSE(sfs::exists(chosen));
    EXPECT_EQ(task->final_file(), videos + "/song.flac.mp4");

    program.stop();
}
