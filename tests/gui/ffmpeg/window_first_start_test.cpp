// A new user's first start, through the program's own wiring (services,
// forms registry, splash form and its start-up steps), offscreen, in private
// XDG folders, with Debian's ffmpeg behind an engine folder whose ffmpeg
// holds the encoder tests and the conversions while the test says so:
// - the encoder test window follows the first start's tests; closed with
//   Escape while they run, the side bar's "Test encoders" button brings it
//   back at once, still following them;
// - a conversion runs while the user changes the window scale: its row
//   draws its texts and buttons at the new scale, as the painted rows and
//   the side bar do.
// It goes last in its test program: the program-level scenarios before it
// start from a process whose forms and services were never made.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <cmath>
#include <filesystem>
#include <functional>
#include <sys/stat.h>

#include "base/core_interfaces.h"
#include "base/var_rec.h"
#include "engine/conversion_repository.h"
#include "ffmpeg/encoder_dictionary.h"
#include "gui/app_forms.h"
#include "gui/conversion_list_item.h"
#include "gui/drop_paths.h"
#include "gui/encoder_test_form.h"
#include "gui/main_window.h"
#include "gui/ffmpeg/program_in_process.h"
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

namespace {

// The engine folder: ffmpeg and ffprobe hand over to the installed ones; an
// encoder test waits while the file "hold-tests" exists, a conversion (its
// output is a "conv_" working file) while "hold-conversions" exists.
void write_held_engine(const std::string& folder) {
    sfs::create_directories(folder);
    const std::string ffmpeg = "#!/bin/sh\n"
                               "case \"$*\" in\n"
                               "  *encode_test-*) while [ -e '" + folder + "/hold-tests' ]; do sleep 0.05; done ;;\n"
                               "  *conv_*) while [ -e '" + folder + "/hold-conversions' ]; do sleep 0.05; done ;;\n"
                               "esac\n"
                               "exec /usr/bin/ffmpeg \"$@\"\n";
    orvid::test::write_file(folder + "/ffmpeg", ffmpeg);
    orvid::test::write_file(folder + "/ffprobe", "#!/bin/sh\nexec /usr/bin/ffprobe \"$@\"\n");
    for (const char* p : {"/ffmpeg", "/ffprobe"}) ::chmod((folder + p).c_str(), 0755);
}

}  // namespace

TEST(FirstStart, TheEncoderTestWindowComesBackAndARunningRowFollowsTheScale) {
    orvid::test::InProcessHome home(orvid::test::EncoderCache::untested);
    const std::string engine = home.file("engine");
    write_held_engine(engine);
    orvid::test::write_file(engine + "/hold-tests", "");
    std::string out;
    ASSERT_EQ(orvid::test::run_capture({"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                 "testsrc=size=160x120:rate=10", "-t", "1", "-c:v", "mpeg4",
                                 home.file("media/clip.mkv")},
                                &out),
              0)
        << out;

    orvid::test::InProcessProgram program("{9A0E5C3B-2F71-4D8A-B6C4-7E1D3A5F9B20}");
    program.launch();
    settings::TOrvidSettings built;
    ASSERT_TRUE(settings::get_settings_snapshot(built)) << "the settings are read";
    auto store = settings::get_app_settings();
    ASSERT_TRUE(store->commit_value("bin_folder", base::TValue::from_string(engine)));
    ASSERT_TRUE(orvid::test::lift_cpu_gate());

    ASSERT_TRUE(program.open());
    auto* main_form = program.main_form;
    auto* tests = qobject_cast<TFrmEncoderTest*>(app_forms().get(EAppForm::encoder_test));
    ASSERT_NE(tests, nullptr);

    // The first start tests the encoders: their window shows itself and
    // follows them, its Ok button off while they run.
    ASSERT_TRUE(wait_gui([&] { return tests->isVisible() && tests->LBTestResult->count() > 0; }, 120))
        << main_form->LBWaitLoading()->text().toStdString();
    EXPECT_FALSE(tests->BtOk->isEnabled());
    ASSERT_EQ(main_form->repo()->prepare_state(), eng::ffprepare_check_codecs) << "the tests are held";
    // Closed with Escape while they run...
    tests->activateWindow();
    QTest::keyClick(tests, Qt::Key_Escape);
    ASSERT_TRUE(wait_gui([&] { return !tests->isVisible(); }, 10));
    // ... the side bar's button brings it back at once.
    EXPECT_TRUE(main_form->ButtonTestEncoders()->isEnabled()) << "the progress can be brought back";
    main_form->ButtonTestEncoders()->click();
    EXPECT_TRUE(wait_gui([&] { return tests->isVisible(); }, 10));
    EXPECT_EQ(main_form->repo()->prepare_state(), eng::ffprepare_check_codecs) << "while the tests still run";
    EXPECT_GT(tests->LBTestResult->count(), 0);
    EXPECT_FALSE(tests->BtOk->isEnabled());
    // The tests go on and end; the window says so.
    sfs::remove(engine + "/hold-tests");
    ASSERT_TRUE(wait_gui([&] { return main_form->ready(); }, 600))
        << main_form->LBWaitLoading()->text().toStdString();
    EXPECT_TRUE(wait_gui([&] { return tests->BtOk->isEnabled(); }, 30));
    EXPECT_EQ(tests->LBInfo->text(), "Test of encoder(s) finished.");
    ffmpeg::IffmpegEncoderPtr x264;
    ASSERT_TRUE(ffmpeg::get_encoder_dictionary()->find_encoder("libx264", x264));
    EXPECT_TRUE(x264->is_working());
    tests->close();

    // A conversion, held while it runs, and a second row that waits.
    orvid::test::write_file(engine + "/hold-conversions", "");
    ASSERT_TRUE(sfs::copy_file(home.file("media/clip.mkv"), home.file("media/other.mkv")));
    ASSERT_TRUE(orvid::test::drop_paths(main_form, {home.file("media/clip.mkv"), home.file("media/other.mkv")}));
    auto repo = main_form->repo();
    ASSERT_TRUE(wait_gui(
        [&] {
            auto all = std::dynamic_pointer_cast<eng::Tffmpeg_conversion_repo>(repo)->tasks();
            if (all.size() != 2) return false;
            for (auto& t : all)
                if (!row_of(t) || t->get_state() != eng::task_ready) return false;
            return true;
        },
        120));
    auto task = std::dynamic_pointer_cast<eng::Tffmpeg_conversion_repo>(repo)->tasks().front();
    TVexaItem* row = row_of(task);
    row->element_as<QPushButton>("ButtonGo")->click();
    // The row takes the state on the window's thread: its ▶ becomes the stop
    // button (whose glyph has a size of its own).
    ASSERT_TRUE(wait_gui(
        [&] {
            return task->get_state() == eng::task_converting &&
                   row->StylesData("ButtonGo.StyleLookup").toString() == "ItemButtonStyleStop";
        },
        120));

    // The user sets the window scale to 0.75 while it runs.
    ASSERT_TRUE(store->commit_value("gui_scale", base::TValue::from(0.75)));
    ASSERT_TRUE(wait_gui([&] { return form_scale(main_form) == 0.75f; }, 30));
    QApplication::processEvents();
    ASSERT_TRUE(row->widget()) << "the row the user pressed";
    EXPECT_EQ(task->get_state(), eng::task_converting);
    auto px = [](int design) { return static_cast<int>(std::lround(design * 0.75)); };
    EXPECT_EQ(row->element_as<QLineEdit>("FinalNameEdit")->font().pixelSize(), px(14)) << "as a painted row's name";
    EXPECT_EQ(row->element_as<QLabel>("LabelDetail")->font().pixelSize(), px(12));
    EXPECT_EQ(row->element_as<QPushButton>("ButtonGo")->font().pixelSize(), px(20));
    EXPECT_EQ(row->widget()->height(), px(TVexaItem::kItemHeight));
    EXPECT_EQ(main_form->ButtonSettings()->font().pixelSize(), px(18)) << "the side bar's glyphs";

    sfs::remove(engine + "/hold-conversions");
    EXPECT_TRUE(wait_gui([&] { return task->get_state() == eng::task_done; }, 300)) << task->error();

    program.stop();
}
