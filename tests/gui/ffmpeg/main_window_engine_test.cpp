// The main window with the real engine, offscreen: preparation gates adding,
// a generated clip added through the file dialog and another dropped, each
// probed, given its thumbnail, converted with progress and preview images,
// and finalised to a file ffprobe reads back; a DVD folder gives one task
// per title.
#include <gtest/gtest.h>

#include <QDropEvent>
#include <QLabel>
#include <QMimeData>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QUrl>
#include <filesystem>

#include "engine/conversion_task.h"
#include "engine/ffmpeg/conversion_task_test.h"
#include "gui/conversion_list_item.h"
#include "gui/main_window.h"
#include "../offscreen_app.h"
#include "gui/drop_paths.h"
#include "support/temp_dir.h"

using namespace orvid;
using namespace orvid::gui;
using namespace std::chrono_literals;
namespace eng = orvid::engine;
namespace sfs = std::filesystem;

namespace {

bool make_clip(const std::string& path, int seconds) {
    std::string out;
    return orvid::test::run_capture({"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                     "testsrc=size=160x120:rate=10", "-f", "lavfi", "-i",
                                     "sine=frequency=440:sample_rate=48000", "-ac", "2", "-t",
                                     std::to_string(seconds), "-c:v", "mpeg4", "-c:a", "pcm_s16le", path},
                                    &out) == 0;
}

std::string probe_codecs(const std::string& path) {
    std::string out;
    orvid::test::run_capture({"ffprobe", "-v", "error", "-show_entries", "stream=codec_name", "-of", "default=nw=1:nk=1", path},
                             &out);
    return out;
}


bool wait_gui(const std::function<bool()>& pred, int ms) { return QTest::qWaitFor(pred, ms); }

TVexaItem* row_of(const eng::Iffmpeg_conversion_taskPtr& t) {
    auto ad = std::dynamic_pointer_cast<TVexaItemAdapter>(t->gui_adapter());
    return ad ? ad->item() : nullptr;
}

}  // namespace

TEST(MainWindowEngine, AddDropConvertAndFinaliseWithTheRealEngine) {
    orvid::test::offscreen_app();
    orvid::test::TempDir work, out, engine_dir, media;
    eng::test::write_script(engine_dir.file("ffmpeg"),
                            "for a in \"$@\"; do\n"
                            "  if [ \"$a\" = \"-encoders\" ]; then\n"
                            "    /usr/bin/ffmpeg \"$@\" | awk 'p==0{print} /^ ------/{p=1;next} p==1 && $2 ~ "
                            "/^(libx264|ac3)$/ {print}'\n"
                            "    exit 0\n"
                            "  fi\n"
                            "done\n"
                            "exec /usr/bin/ffmpeg \"$@\"\n");
    sfs::create_symlink("/usr/bin/ffprobe", engine_dir.file("ffprobe"));
    ffmpeg::release_encoder_dictionary();
    eng::release_engine_binaries();
    auto dict = std::dynamic_pointer_cast<ffmpeg::TEncoderDictionary>(ffmpeg::get_encoder_dictionary());
    dict->set_test_profile({"1", "160x120"});
    dict->set_test_timeout_ms(120000);
    eng::test::set_setting("target_folder", out.str());
    eng::test::set_setting("output_overwrite", settings::eoverwrite_mode::rename);
    eng::test::set_setting("convert_profile", settings::econvert_profiles::mp4_safe);
    // A loaded test machine must not hold the conversion back: the gauge
    // lets it start whatever the load.
    eng::test::set_setting("convert_pressure_max", 100.0);

    ASSERT_TRUE(make_clip(media.file("first clip.avi"), 17));
    ASSERT_TRUE(make_clip(media.file("dropped.avi"), 3));

    const std::string work_folder = work.str(), target = out.str(), ef = engine_dir.str();
    Tvexa_mainform form([&] {
        eng::TConversionRepoConfig c;
        c.working_folder = work_folder;
        c.target_folder = target;
        c.probe_max = 2;
        c.convert_max = [] { return int64_t{2}; };
        c.engine_folder = [ef] { return ef; };
        c.task_factory = eng::new_conversion_task_factory();
        return eng::Iffmpeg_conversion_repoPtr(eng::new_conversion_repo(std::move(c)));
    });
    EXPECT_FALSE(form.ButtonAdd()->isEnabled());
    EXPECT_FALSE(form.ButtonSweep()->isEnabled());
    form.show();  // the first show starts the preparation
    ASSERT_TRUE(wait_gui([&] { return form.ButtonAdd()->isEnabled() || form.ButtonRetryPrepare()->isVisible(); },
                         300000));
    ASSERT_TRUE(form.ready()) << form.LBWaitLoading()->text().toStdString();
    EXPECT_TRUE(form.ButtonSweep()->isEnabled());

    // One clip through the dialog, one through a drop.
    form.set_open_chooser([&](QStringList& files, int&) {
        files = {QString::fromStdString(media.file("first clip.avi"))};
        return true;
    });
    form.ButtonAddClick();
    EXPECT_TRUE(orvid::test::drop_paths(&form, {media.file("dropped.avi")}));
    form.wait_workers();
    auto repo = std::dynamic_pointer_cast<eng::Tffmpeg_conversion_repo>(form.repo());
    ASSERT_TRUE(repo);
    ASSERT_EQ(repo->tasks().size(), 2u);
    eng::Iffmpeg_conversion_taskPtr first;
    for (auto& t : repo->tasks())
        if (t->source().display_title == "first clip") first = t;
    ASSERT_TRUE(first);

    // Probed to ready, each with its row; the first clip (long enough for the
    // thumbnail taken at 15 s) shows its thumbnail.
    ASSERT_TRUE(wait_gui(
        [&] {
            for (auto& t : repo->tasks())
                if (t->get_state() != eng::task_ready || !row_of(t)) return false;
            return true;
        },
        120000));
    EXPECT_EQ(form.LbConvert()->count(), 2);
    TVexaItem* row = row_of(first);
    ASSERT_TRUE(row);
    EXPECT_TRUE(wait_gui([&] { return row->StylesData("ButtonGo.StyleLookup").toString() == "ItemButtonStyleGo"; },
                         10000));
    EXPECT_TRUE(wait_gui([&] { return !row->element_as<QLabel>("ImageThumb")->pixmap().isNull(); }, 120000))
        << "the thumbnail";

    // Start with the row's button; progress and preview show while it runs.
    row->element_as<QPushButton>("ButtonGo")->click();
    int best_progress = 0;
    bool saw_preview = false;
    ASSERT_TRUE(wait_gui(
        [&] {
            if (row->removing()) return true;
            // What the row's 500 ms timer does, at the pace of this wait, so
            // a short conversion is still seen while it runs.
            row->DoRefreshWaitDescription();
            best_progress = std::max(best_progress, row->StylesData("ProgressBarDL.Value").toInt());
            saw_preview = saw_preview || row->thumb_id() > 0;
            const auto s = first->get_state();
            return s == eng::task_done || s == eng::task_finalize_failed || s == eng::task_convert_failed;
        },
        300000));
    ASSERT_EQ(first->get_state(), eng::task_done) << first->error();
    EXPECT_TRUE(wait_gui([&] { return row->StylesData("ButtonGo.StyleLookup").toString() == "ItemButtonStylePlay"; },
                         10000));
    EXPECT_EQ(row->StylesData("ProgressBarDL.Value").toInt(), 100);
    EXPECT_GT(best_progress, 0) << "progress was shown while converting";
    EXPECT_TRUE(saw_preview) << "preview images were shown while converting";
    const std::string final_file = first->final_file();
    EXPECT_EQ(sfs::path(final_file).parent_path(), sfs::path(target));
    EXPECT_EQ(probe_codecs(final_file), "h264\nac3\n");
    EXPECT_FALSE(sfs::exists(first->working_file()));

    // A DVD folder gives one task per title.
    const std::string dvd = media.file("Holiday DVD");
    sfs::create_directories(dvd + "/VIDEO_TS");
    for (const char* f : {"VIDEO_TS.IFO", "VTS_01_0.IFO", "VTS_01_1.VOB", "VTS_02_1.VOB"})
        orvid::test::write_file(dvd + "/VIDEO_TS/" + f, "not really a DVD");
    EXPECT_TRUE(orvid::test::drop_paths(&form, {dvd}));
    form.wait_workers();
    std::vector<std::string> titles;
    for (auto& t : repo->tasks()) titles.push_back(t->source().display_title);
    std::sort(titles.begin(), titles.end());
    EXPECT_EQ(titles, (std::vector<std::string>{"Holiday DVD - DVD title #1", "Holiday DVD - DVD title #2", "dropped",
                                                "first clip"}));
}
