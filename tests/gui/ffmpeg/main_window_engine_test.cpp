// The main window with the real engine, offscreen: preparation gates adding,
// a generated clip added through the file dialog and another dropped, each
// probed, given its thumbnail, converted with progress and preview images,
// and finalised to a file ffprobe reads back; a DVD folder gives one task
// per title; an audio-only source; a new user's home without a Videos
// folder, a stopped conversion that leaves nothing behind, and the window
// closed while the engine is prepared.
#include <gtest/gtest.h>

#include <QDropEvent>
#include <QLabel>
#include <QMimeData>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QTest>
#include <QUrl>
#include <cstdlib>
#include <filesystem>

#include "engine/conversion_task.h"
#include "engine/ffmpeg/conversion_task_test.h"
#include "gui/conversion_list_item.h"
#include "gui/main_window.h"
#include "../offscreen_app.h"
#include "gui/drop_paths.h"
#include "gui/ffmpeg/program_in_process.h"
#include "log/log_module.h"
#include "support/temp_dir.h"
#include "support/scoped_env.h"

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

// An engine folder whose ffmpeg offers only libx264 and ac3 (the MP4
// profile's encoders) and libmp3lame (the profile of sound alone), tested on
// the catalogue's small test profile, the real
// ffprobe, and the settings of a conversion into out at any machine load.
void use_small_engine(orvid::test::TempDir& engine_dir, orvid::test::TempDir& out) {
    eng::test::write_script(engine_dir.file("ffmpeg"),
                            "for a in \"$@\"; do\n"
                            "  if [ \"$a\" = \"-encoders\" ]; then\n"
                            "    /usr/bin/ffmpeg \"$@\" | awk 'p==0{print} /^ ------/{p=1;next} p==1 && $2 ~ "
                            "/^(libx264|ac3|libmp3lame)$/ {print}'\n"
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
    ASSERT_TRUE(orvid::test::lift_cpu_gate());
}

std::vector<eng::Iffmpeg_conversion_taskPtr> tasks_of(Tvexa_mainform& form) {
    auto repo = std::dynamic_pointer_cast<eng::Tffmpeg_conversion_repo>(form.repo());
    return repo ? repo->tasks() : std::vector<eng::Iffmpeg_conversion_taskPtr>{};
}

Tvexa_mainform::TRepoFactory repo_factory(const std::string& work_folder, const std::string& target,
                                         const std::string& engine_folder) {
    return [=] {
        eng::TConversionRepoConfig c;
        c.working_folder = work_folder;
        c.target_folder = target;
        c.probe_max = 2;
        c.convert_max = [] { return int64_t{2}; };
        c.engine_folder = [engine_folder] { return engine_folder; };
        c.task_factory = eng::new_conversion_task_factory();
        return eng::Iffmpeg_conversion_repoPtr(eng::new_conversion_repo(std::move(c)));
    };
}

}  // namespace

TEST(MainWindowEngine, AddDropConvertAndFinaliseWithTheRealEngine) {
    orvid::test::offscreen_app();
    orvid::test::TempDir work, out, engine_dir, media;
    use_small_engine(engine_dir, out);

    ASSERT_TRUE(make_clip(media.file("first clip.avi"), 17));
    ASSERT_TRUE(make_clip(media.file("dropped.avi"), 3));

    const std::string target = out.str();
    Tvexa_mainform form(repo_factory(work.str(), target, engine_dir.str()));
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
    bool saw_preview = false, raw_stats_shown = false, percent_shown = false;
    ASSERT_TRUE(wait_gui(
        [&] {
            if (row->removing()) return true;
            // What the row's 500 ms timer does, at the pace of this wait, so
            // a short conversion is still seen while it runs.
            row->DoRefreshWaitDescription();
            best_progress = std::max(best_progress, row->StylesData("ProgressBarDL.Value").toInt());
            const QString detail = row->StylesData("LabelDetail.Text").toString();
            raw_stats_shown = raw_stats_shown || detail.contains("frame=") || detail.contains("kbits/s");
            percent_shown = percent_shown || QRegularExpression("^[0-9]+%").match(detail).hasMatch();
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
    EXPECT_TRUE(percent_shown) << "the detail line told how far the conversion was";
    EXPECT_FALSE(raw_stats_shown) << "never ffmpeg's statistics line";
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

// An audio-only source (FLAC) through the window: its row shows its name,
// its audio summary (an MP3, the profile of sound alone) and the start
// button, also when the task comes back from the cache at the next start; it
// converts, and the done row names the folder the file went to.
TEST(MainWindowEngine, AudioOnlySourceRowBeforeAndAfterARestart) {
    orvid::test::offscreen_app();
    orvid::test::TempDir work, out, engine_dir, media;
    use_small_engine(engine_dir, out);
    std::string made;
    ASSERT_EQ(orvid::test::run_capture({"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                        "sine=frequency=440:sample_rate=48000", "-ac", "2", "-t", "2", "-c:a", "flac",
                                        media.file("song.flac")},
                                       &made),
              0)
        << made;
    const auto factory = repo_factory(work.str(), out.str(), engine_dir.str());

    auto expect_audio_row = [](TVexaItem* row) {
        EXPECT_TRUE(row->StylesData("FinalNameEdit.Visible").toBool());
        EXPECT_EQ(row->StylesData("FinalNameEdit.Text").toString(), "song");
        EXPECT_TRUE(row->StylesData("ButtonGo.Visible").toBool());
        EXPECT_EQ(row->StylesData("ButtonGo.StyleLookup").toString(), "ItemButtonStyleGo");
        EXPECT_FALSE(row->StylesData("ErrorLayer.Visible").toBool());
        const std::string detail = row->StylesData("LabelDetail.Text").toString().toStdString();
        EXPECT_EQ(detail, "00:00:02 -> mp3 Audio: MP3, 2 Channels, 48000 Hz");
    };

    {
        Tvexa_mainform form(factory);
        form.show();
        ASSERT_TRUE(wait_gui([&] { return form.ButtonAdd()->isEnabled() || form.ButtonRetryPrepare()->isVisible(); },
                             300000));
        ASSERT_TRUE(form.ready());
        form.set_open_chooser([&](QStringList& files, int&) {
            files = {QString::fromStdString(media.file("song.flac"))};
            return true;
        });
        form.ButtonAddClick();
        form.wait_workers();
        ASSERT_EQ(tasks_of(form).size(), 1u);
        auto task = tasks_of(form).front();
        ASSERT_TRUE(wait_gui([&] { return task->get_state() == eng::task_ready && row_of(task); }, 120000))
            << int(task->get_state());
        TVexaItem* row = row_of(task);
        ASSERT_TRUE(wait_gui([&] { return row->StylesData("ButtonGo.Visible").toBool(); }, 10000));
        expect_audio_row(row);
    }

    // The next start finds the task in its cache.
    Tvexa_mainform form(factory);
    form.show();
    ASSERT_TRUE(wait_gui([&] { return form.ButtonAdd()->isEnabled() || form.ButtonRetryPrepare()->isVisible(); },
                         300000));
    ASSERT_TRUE(form.ready());
    ASSERT_TRUE(wait_gui([&] { return tasks_of(form).size() == 1 && row_of(tasks_of(form).front()); },
                         30000));
    auto task = tasks_of(form).front();
    TVexaItem* row = row_of(task);
    ASSERT_EQ(task->get_state(), eng::task_ready);
    ASSERT_TRUE(wait_gui([&] { return row->StylesData("ButtonGo.Visible").toBool(); }, 10000));
    expect_audio_row(row);

    row->element_as<QPushButton>("ButtonGo")->click();
    ASSERT_TRUE(wait_gui(
        [&] {
            const auto s = task->get_state();
            return s == eng::task_done || s == eng::task_finalize_failed || s == eng::task_convert_failed;
        },
        120000));
    ASSERT_EQ(task->get_state(), eng::task_done) << task->error();
    const std::string folder_name = sfs::path(out.str()).filename().string();
    EXPECT_TRUE(wait_gui(
        [&] {
            return row->StylesData("LabelDetail.Text").toString().toStdString() ==
                   "Conversion completed. Check your " + folder_name + " folder";
        },
        10000))
        << row->StylesData("LabelDetail.Text").toString().toStdString();
    EXPECT_EQ(row->StylesData("LabelDetail.Hint").toString().toStdString(), out.str());
    EXPECT_EQ(probe_codecs(task->final_file()), "mp3\n");
}

// A download cut short: the first fifth of a one-minute file converts, and
// its row keeps the output (the play button) but says where the source ends,
// marked as an error, never that the conversion completed.
TEST(MainWindowEngine, CutOffSourceRowSaysWhereTheSourceEnds) {
    orvid::test::offscreen_app();
    orvid::test::TempDir work, out, engine_dir, media;
    use_small_engine(engine_dir, out);
    std::string made;
    ASSERT_EQ(orvid::test::run_capture({"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                        "testsrc=size=160x120:rate=10:d=60", "-f", "lavfi", "-i", "sine=d=60", "-c:v",
                                        "libx264", "-preset", "ultrafast", "-g", "10", "-c:a", "ac3",
                                        media.file("whole.mkv")},
                                       &made),
              0)
        << made;
    const std::string bytes = orvid::test::read_file(media.file("whole.mkv"));
    orvid::test::write_file(media.file("download.mkv"), bytes.substr(0, bytes.size() / 5));

    Tvexa_mainform form(repo_factory(work.str(), out.str(), engine_dir.str()));
    form.show();
    ASSERT_TRUE(wait_gui([&] { return form.ButtonAdd()->isEnabled() || form.ButtonRetryPrepare()->isVisible(); },
                         300000));
    ASSERT_TRUE(form.ready());
    form.set_open_chooser([&](QStringList& files, int&) {
        files = {QString::fromStdString(media.file("download.mkv"))};
        return true;
    });
    form.ButtonAddClick();
    form.wait_workers();
    ASSERT_EQ(tasks_of(form).size(), 1u);
    auto task = tasks_of(form).front();
    ASSERT_TRUE(wait_gui([&] { return task->get_state() == eng::task_ready && row_of(task); }, 120000));
    TVexaItem* row = row_of(task);
    ASSERT_TRUE(wait_gui([&] { return row->StylesData("ButtonGo.Visible").toBool(); }, 10000));
    row->element_as<QPushButton>("ButtonGo")->click();
    ASSERT_TRUE(wait_gui(
        [&] {
            const auto s = task->get_state();
            return s == eng::task_done || s == eng::task_finalize_failed || s == eng::task_convert_failed;
        },
        120000));
    ASSERT_EQ(task->get_state(), eng::task_done) << task->error();
    const QRegularExpression said("^The source ends at 00:00:(\\d\\d) of 00:01:00: damaged or incomplete$");
    ASSERT_TRUE(wait_gui([&] { return said.match(row->StylesData("LabelDetail.Text").toString()).hasMatch(); }, 10000))
        << row->StylesData("LabelDetail.Text").toString().toStdString();
    const int ends_at = said.match(row->StylesData("LabelDetail.Text").toString()).captured(1).toInt();
    std::string length;
    orvid::test::run_capture({"ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0",
                              task->final_file()},
                             &length);
    EXPECT_EQ(ends_at, static_cast<int>(std::stod(length))) << "where the output ends";
    EXPECT_TRUE(row->StylesData("ErrorLayer.Visible").toBool());
    EXPECT_EQ(row->StylesData("ButtonGo.StyleLookup").toString(), "ItemButtonStylePlay") << "the output is kept";
    EXPECT_TRUE(sfs::exists(task->final_file()));
    if (const char* shots = std::getenv("ORVID_SCREENSHOT_DIR")) {
        EXPECT_TRUE(form.grab().save(QString::fromLocal8Bit(shots) + "/cut_off_row.png", "PNG"));
    }
}

// A new user's first conversions, with the program's own repository made
// from the default settings and Debian's ffmpeg: a home without a Videos
// folder gets one with the converted file in it and no working file beside
// it; random bytes end probe-failed with the reason and write nothing; a
// conversion stopped in the middle leaves nothing in that folder.
TEST(MainWindowEngine, NewUserConvertsIntoAFolderMadeForThemAndAStopLeavesNothing) {
    orvid::test::offscreen_app();
    log::log_startup();  // as the program's start does: the tasks keep their logs
    orvid::test::TempDir home, data, config, media;
    orvid::test::ScopedEnv env;
    env.set("HOME", home.str());
    env.set("XDG_DATA_HOME", data.str());  // the working folder and the (empty) engine folder
    env.set("XDG_CONFIG_HOME", config.str());
    ffmpeg::release_encoder_dictionary();
    eng::release_engine_binaries();
    auto dict = std::dynamic_pointer_cast<ffmpeg::TEncoderDictionary>(ffmpeg::get_encoder_dictionary());
    dict->set_test_profile({"1", "160x120"});  // the catalogue's small encoder tests
    const auto defaults = settings::default_orvid_settings();
    eng::test::set_setting("working_folder", defaults.working_folder);
    eng::test::set_setting("target_folder", defaults.target_folder);
    eng::test::set_setting("bin_folder", defaults.bin_folder);
    eng::test::set_setting("convert_profile", settings::econvert_profiles::mp4_safe);
    ASSERT_TRUE(orvid::test::lift_cpu_gate());
    const std::string videos = home.file("Videos");
    ASSERT_FALSE(sfs::exists(videos));
    ASSERT_TRUE(make_clip(media.file("holiday.avi"), 2));
    {
        // Long enough to be stopped while it converts.
        std::string out;
        ASSERT_EQ(orvid::test::run_capture({"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                            "testsrc=size=640x360:rate=25:d=60", "-f", "lavfi", "-i",
                                            "sine=frequency=440:sample_rate=48000:d=60", "-c:v", "mpeg4", "-q:v", "5",
                                            "-c:a", "mp2", media.file("long.avi")},
                                           &out),
                  0)
            << out;
    }

    Tvexa_mainform form;  // the program's repository
    form.show();
    ASSERT_TRUE(wait_gui([&] { return form.ButtonAdd()->isEnabled() || form.ButtonRetryPrepare()->isVisible(); },
                         300000));
    ASSERT_TRUE(form.ready()) << form.LBWaitLoading()->text().toStdString();
    auto repo = std::dynamic_pointer_cast<eng::Tffmpeg_conversion_repo>(form.repo());
    ASSERT_TRUE(repo);
    auto add = [&](const std::string& path) -> eng::Iffmpeg_conversion_taskPtr {
        form.set_open_chooser([&](QStringList& files, int&) {
            files = {QString::fromStdString(path)};
            return true;
        });
        form.ButtonAddClick();
        form.wait_workers();
        for (auto& t : repo->tasks())
            if (t->source().first_media() == path) return t;
        return nullptr;
    };
    auto run_row = [&](const eng::Iffmpeg_conversion_taskPtr& t) {
        if (!wait_gui([&] { return t->get_state() == eng::task_ready && row_of(t); }, 120000)) return false;
        row_of(t)->element_as<QPushButton>("ButtonGo")->click();
        return true;
    };

    auto first = add(media.file("holiday.avi"));
    ASSERT_TRUE(first);
    ASSERT_TRUE(run_row(first));
    ASSERT_TRUE(wait_gui(
        [&] {
            const auto s = first->get_state();
            return s == eng::task_done || s == eng::task_finalize_failed || s == eng::task_convert_failed;
        },
        300000)) << "state " << int(first->get_state()) << " wait: "
                 << std::dynamic_pointer_cast<eng::Tffmpeg_conversion_task>(first)->wait_message() << "\n"
                 << eng::test::dump_log(std::dynamic_pointer_cast<eng::Tffmpeg_conversion_task>(first));
    ASSERT_EQ(first->get_state(), eng::task_done) << first->error();
    const std::string final_file = first->final_file();
    EXPECT_EQ(sfs::path(final_file), sfs::path(videos) / "holiday.mp4");
    EXPECT_EQ(probe_codecs(final_file), "h264\nac3\n") << "the output plays";
    std::vector<std::string> in_videos;
    for (const auto& e : sfs::directory_iterator(videos)) in_videos.push_back(e.path().filename().string());
    EXPECT_EQ(in_videos, std::vector<std::string>{"holiday.mp4"}) << "no working file is left";

    // Random bytes under a video's name: the row says why it cannot be
    // converted, offers no start, and nothing is written anywhere.
    {
        std::string noise(100000, '\0');
        uint32_t x = 2026;
        for (auto& c : noise) {
            x = x * 1664525u + 1013904223u;
            c = static_cast<char>(x >> 24);
        }
        orvid::test::write_file(media.file("noise.mkv"), noise);
    }
    auto garbage = add(media.file("noise.mkv"));
    ASSERT_TRUE(garbage);
    ASSERT_TRUE(wait_gui(
        [&] {
            const auto s = garbage->get_state();
            return s != eng::task_new && s != eng::task_probe_queued && s != eng::task_probing && row_of(garbage);
        },
        120000));
    EXPECT_EQ(garbage->get_state(), eng::task_probe_failed);
    EXPECT_EQ(garbage->error().rfind("Source analysis failed: ", 0), 0u) << garbage->error();
    EXPECT_GT(garbage->error().size(), std::string("Source analysis failed: ").size()) << "with a reason";
    // The row hears of the new state through the event loop.
    auto detail = [&] { return row_of(garbage)->StylesData("LabelDetail.Text").toString().toStdString(); };
    EXPECT_TRUE(wait_gui([&] { return detail() == garbage->error(); }, 10000))
        << detail() << " against " << garbage->error();
    // Nothing to convert; ▶ offers another analysis.
    EXPECT_EQ(row_of(garbage)->StylesData("ButtonGo.Hint").toString().toStdString(), "Analyse the source again");
    EXPECT_FALSE(garbage->start_convert());
    in_videos.clear();
    for (const auto& e : sfs::directory_iterator(videos)) in_videos.push_back(e.path().filename().string());
    EXPECT_EQ(in_videos, std::vector<std::string>{"holiday.mp4"}) << "the unreadable source left no file";

    auto second = add(media.file("long.avi"));
    ASSERT_TRUE(second);
    ASSERT_TRUE(run_row(second));
    ASSERT_TRUE(wait_gui([&] { return second->get_state() == eng::task_converting && second->progress().percent > 0; },
                         120000));
    ASSERT_TRUE(sfs::exists(second->working_file())) << "ffmpeg writes its working file";
    row_of(second)->element_as<QPushButton>("ButtonGo")->click();  // the row's stop
    ASSERT_TRUE(wait_gui([&] { return second->get_state() == eng::task_convert_failed; }, 60000));
    EXPECT_EQ(second->stop_reason(), eng::stop_reason_user_request);
    in_videos.clear();
    for (const auto& e : sfs::directory_iterator(videos)) in_videos.push_back(e.path().filename().string());
    EXPECT_EQ(in_videos, std::vector<std::string>{"holiday.mp4"}) << "the stopped conversion left nothing";
}

// Closing the main window while the engine is prepared (here while ffmpeg's
// encoder listing never answers): the preparation is cut short and has
// ended once the window is gone, so the program's exit may release the
// encoder catalogue and the engine executables right after.
TEST(MainWindowEngine, ClosedWhileTheEngineIsPreparedLeavesNothingRunning) {
    orvid::test::offscreen_app();
    orvid::test::TempDir work, engine_dir;
    const std::string marker = engine_dir.file("listing");
    eng::test::write_script(engine_dir.file("ffmpeg"),
                            "for a in \"$@\"; do\n"
                            "  if [ \"$a\" = \"-encoders\" ]; then echo $$ > '" + marker + "'; exec sleep 600; fi\n"
                            "done\n"
                            "exec /usr/bin/ffmpeg \"$@\"\n");
    sfs::create_symlink("/usr/bin/ffprobe", engine_dir.file("ffprobe"));
    ffmpeg::release_encoder_dictionary();
    eng::release_engine_binaries();
    const std::string work_folder = work.str(), ef = engine_dir.str();
    auto* form = new Tvexa_mainform([&] {
        eng::TConversionRepoConfig c;
        c.working_folder = work_folder;
        c.engine_folder = [ef] { return ef; };
        c.task_factory = eng::new_conversion_task_factory();
        return eng::Iffmpeg_conversion_repoPtr(eng::new_conversion_repo(std::move(c)));
    });
    std::weak_ptr<eng::Iffmpeg_conversion_repo> engine = form->repo();
    form->show();
    ASSERT_TRUE(wait_gui([&] { return sfs::exists(marker) && !orvid::test::read_file(marker).empty(); }, 120000))
        << "the preparation reaches the listing";
    const std::string listing = "/proc/" + std::to_string(std::stoi(orvid::test::read_file(marker)));
    const auto start = std::chrono::steady_clock::now();
    form->close();
    delete form;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s) << "the hanging listing is not waited for";
    EXPECT_TRUE(engine.expired()) << "no thread of the preparation holds the engine any more";
    // What the program's exit does next.
    ffmpeg::release_encoder_dictionary();
    eng::release_engine_binaries();
    EXPECT_FALSE(sfs::exists(listing)) << "the listing was killed and reaped";
}
