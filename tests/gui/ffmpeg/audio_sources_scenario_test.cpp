// Sound through the main window with the program's own repository and
// Debian's ffmpeg: a FLAC file and a music file with its cover picture, added
// through the Add button, start as MP3s and convert; the cover is the music
// file's thumbnail and comes back in the MP3 and, once the user has chosen
// MP4 for the same row, in the MP4. A sound without a picture keeps its
// placeholder across a restart of the program.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QImage>
#include <QPainter>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <filesystem>

#include "base/core_interfaces.h"
#include "engine/conversion_task.h"
#include "engine/ffmpeg/conversion_task_test.h"
#include "gui/app_forms.h"
#include "gui/conversion_list_item.h"
#include "gui/drop_paths.h"
#include "gui/main_window.h"
#include "gui/ffmpeg/program_in_process.h"
#include "gui/offscreen_app.h"
#include "log/log_module.h"
#include "support/temp_dir.h"
#include "support/scoped_env.h"

using namespace orvid;
using namespace orvid::gui;
namespace eng = orvid::engine;
namespace sfs = std::filesystem;
using settings::econvert_profiles;
using orvid::test::row_of;
using orvid::test::task_ended;
using orvid::test::wait_gui;

namespace {

// Each stream of a file: codec and whether it is an attached picture (an
// empty field of side data, as AC-3 in MP4 has, left out).
std::string streams_of(const std::string& path) {
    std::string out;
    test::run_capture({"ffprobe", "-v", "error", "-show_entries", "stream=codec_name:stream_disposition=attached_pic",
                       "-of", "csv=p=0", path},
                      &out);
    for (size_t at; (at = out.find(",\n")) != std::string::npos;) out.erase(at, 1);
    return out;
}

}  // namespace

TEST(AudioSourcesScenario, SoundStartsAsMp3AndKeepsItsCover) {
    test::offscreen_app();
    log::log_startup();
    test::TempDir home, data, config, media;
    test::ScopedEnv env;
    env.set("HOME", home.str());
    env.set("XDG_DATA_HOME", data.str());
    env.set("XDG_CONFIG_HOME", config.str());
    ffmpeg::release_encoder_dictionary();
    eng::release_engine_binaries();
    auto dict = std::dynamic_pointer_cast<ffmpeg::TEncoderDictionary>(ffmpeg::get_encoder_dictionary());
    dict->set_test_profile({"1", "160x120"});  // the catalogue's small encoder tests
    const auto defaults = settings::default_orvid_settings();
    eng::test::set_setting("working_folder", defaults.working_folder);
    eng::test::set_setting("target_folder", defaults.target_folder);
    eng::test::set_setting("bin_folder", defaults.bin_folder);
    // The program's profile is MP4; sound alone starts as an MP3 all the same.
    eng::test::set_setting("convert_profile", econvert_profiles::mp4_safe);
    ASSERT_TRUE(orvid::test::lift_cpu_gate());

    auto make = [](const std::vector<std::string>& args) {
        std::vector<std::string> a = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-y"};
        a.insert(a.end(), args.begin(), args.end());
        std::string out;
        EXPECT_EQ(test::run_capture(a, &out), 0) << out;
    };
    make({"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:d=2", "-ac", "2", "-c:a", "flac",
          media.file("song.flac")});
    make({"-f", "lavfi", "-i", "testsrc=size=300x300", "-frames:v", "1", media.file("cover.jpg")});
    make({"-f", "lavfi", "-i", "sine=frequency=330:sample_rate=44100:d=2", "-i", media.file("cover.jpg"), "-map", "0",
          "-map", "1", "-c:a", "libmp3lame", "-c:v", "copy", "-disposition:v", "attached_pic",
          media.file("album track.mp3")});
    ASSERT_EQ(streams_of(media.file("album track.mp3")), "mp3,0\nmjpeg,1\n");

    Tvexa_mainform form;  // the program's repository
    form.show();
    ASSERT_TRUE(wait_gui([&] { return form.ButtonAdd()->isEnabled() || form.ButtonRetryPrepare()->isVisible(); }, 300));
    ASSERT_TRUE(form.ready()) << form.LBWaitLoading()->text().toStdString();
    auto repo = std::dynamic_pointer_cast<eng::Tffmpeg_conversion_repo>(form.repo());
    ASSERT_TRUE(repo);
    form.set_open_chooser([&](QStringList& files, int&) {
        files = {QString::fromStdString(media.file("song.flac")), QString::fromStdString(media.file("album track.mp3"))};
        return true;
    });
    form.ButtonAddClick();
    form.wait_workers();
    ASSERT_EQ(repo->tasks().size(), 2u);
    eng::Iffmpeg_conversion_taskPtr song, track;
    for (auto& t : repo->tasks()) (t->source().display_title == "song" ? song : track) = t;
    ASSERT_TRUE(song && track);
    ASSERT_EQ(track->source().display_title, "album track");

    // Both start as MP3s: the row's profile says so, and the user may still
    // choose another.
    for (const auto& t : {song, track}) {
        SCOPED_TRACE(t->source().display_title);
        ASSERT_TRUE(wait_gui([&] { return t->get_state() == eng::task_ready && row_of(t); }, 120))
            << int(t->get_state());
        EXPECT_EQ(t->convert_settings().profile, econvert_profiles::mp3_audio);
        TVexaItem* row = row_of(t);
        ASSERT_TRUE(wait_gui([&] { return row->StylesData("ButtonGo.Visible").toBool(); }, 10));
        EXPECT_NE(row->StylesData("LabelDetail.Text").toString().toStdString().find("-> mp3 Audio: MP3"),
                  std::string::npos)
            << row->StylesData("LabelDetail.Text").toString().toStdString();
        ASSERT_TRUE(row->ensure_speed_settings());
        auto* profile = row->element_as<QComboBox>("CbProfile");
        ASSERT_NE(profile, nullptr);
        EXPECT_EQ(profile->currentIndex(), static_cast<int>(econvert_profiles::mp3_audio));
        row->element_as<QPushButton>("ButtonGo")->click();
    }
    for (const auto& t : {song, track}) {
        ASSERT_TRUE(wait_gui([&] { return task_ended(t); }, 120));
        ASSERT_EQ(t->get_state(), eng::task_done) << t->error();
    }
    // The music file's picture is its cover, shown in place of a preview
    // (an MP3 decodes no picture while it converts).
    TVexaItem* track_row = row_of(track);
    EXPECT_TRUE(wait_gui([&] { return !track_row->element_as<QLabel>("ImageThumb")->pixmap().isNull(); }, 60))
        << "the cover as the row's thumbnail";
    EXPECT_EQ(sfs::path(song->final_file()).extension(), ".mp3");
    EXPECT_EQ(streams_of(song->final_file()), "mp3,0\n");
    const std::string track_mp3 = track->final_file();
    EXPECT_EQ(sfs::path(track_mp3).filename(), "album track.mp3");
    EXPECT_NE(sfs::path(track_mp3).parent_path(), sfs::path(media.str())) << "the source is never the target";
    EXPECT_EQ(streams_of(track_mp3), "mp3,0\nmjpeg,1\n") << "the cover stays with the sound";

    // The user chooses MP4 for the same row: the cover is kept there too
    // (before, it was encoded as H.264 and ffmpeg refused the run).
    TVexaItem* row = row_of(track);
    ASSERT_TRUE(row->ensure_speed_settings());
    row->element_as<QComboBox>("CbProfile")->setCurrentIndex(static_cast<int>(econvert_profiles::mp4_safe));
    ASSERT_TRUE(wait_gui([&] { return track->get_state() == eng::task_ready; }, 10)) << int(track->get_state());
    EXPECT_EQ(track->convert_settings().profile, econvert_profiles::mp4_safe);
    ASSERT_TRUE(wait_gui([&] { return row->StylesData("ButtonGo.Visible").toBool(); }, 10));
    row->element_as<QPushButton>("ButtonGo")->click();
    ASSERT_TRUE(wait_gui([&] { return task_ended(track); }, 120));
    ASSERT_EQ(track->get_state(), eng::task_done)
        << track->error() << "\n"
        << eng::test::dump_log(std::dynamic_pointer_cast<eng::Tffmpeg_conversion_task>(track));
    EXPECT_EQ(sfs::path(track->final_file()).filename(), "album track.mp4");
    EXPECT_EQ(streams_of(track->final_file()), "ac3,0\nmjpeg,1\n");
    EXPECT_EQ(streams_of(track_mp3), "mp3,0\nmjpeg,1\n") << "the MP3 made before stays";
}

namespace {

// The program as main starts it in this process (services, forms registry,
// splash form), and its end.
struct SoundProgram : test::InProcessProgram {
    SoundProgram() : InProcessProgram("{5E2A9C41-3B7D-4F08-9A6E-1C4D8B2F7E90}") {}
};

// The thumbnail's place of a row as the list paints it (the picture or the
// placeholder in its place), in the light theme at scale 1.
QImage painted_thumb(TVexaItem* row) {
    QImage img(700, TVexaItem::kItemHeight, QImage::Format_ARGB32);
    img.fill(Qt::white);
    {
        QPainter p(&img);
        paint_row(&p, img.rect(), row->look(), false, 1.0, 0);
    }
    return img.copy(0, 0, 80, TVexaItem::kItemHeight);
}

}  // namespace

// A sound without a picture shows the no-video icon in its thumbnail's place
// when added and once converted, and the same picture after a restart: the
// converted one comes back done, the other ready.
TEST(AudioSourcesScenario, ASoundRowKeepsItsPictureAcrossARestart) {
    test::InProcessHome home;
    for (const char* name : {"tune.flac", "other tune.flac"}) {
        std::string out;
        ASSERT_EQ(test::run_capture({"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                     "sine=frequency=440:sample_rate=48000:d=1", "-c:a", "flac", home.media(name)},
                                    &out),
                  0)
            << out;
    }
    const std::string converted = home.media("tune.flac"), waiting = home.media("other tune.flac");
    auto no_video_shown = [](TVexaItem* row) {
        return row && row->StylesData("SvgNoVideoTrack.Visible").toBool() && row->look().thumb.isNull();
    };
    // The row takes its task's state on the window's thread, a moment after
    // the task reached it: ready, it offers ▶ beside the no-video icon.
    auto shows_ready = [&](TVexaItem* row) {
        return no_video_shown(row) && row->StylesData("ButtonGo.Visible").toBool() &&
               row->StylesData("ButtonGo.StyleLookup").toString() == "ItemButtonStyleGo";
    };
    QImage done_before, ready_before;
    {
        SCOPED_TRACE("added and converted");
        SoundProgram program;
        ASSERT_TRUE(program.start());
        ASSERT_TRUE(test::drop_paths(program.main_form, {converted, waiting}));
        program.main_form->wait_workers();
        auto tune = program.task_of(converted), other = program.task_of(waiting);
        ASSERT_TRUE(tune && other);
        for (const auto& t : {tune, other}) {
            SCOPED_TRACE(t->source().first_media());
            ASSERT_TRUE(wait_gui([&] { return t->get_state() == eng::task_ready && test::row_of(t); }, 120))
                << int(t->get_state());
            EXPECT_TRUE(wait_gui([&] { return shows_ready(test::row_of(t)); }, 10)) << "the ready row's look";
        }
        ready_before = painted_thumb(test::row_of(other));
        TVexaItem* row = test::row_of(tune);
        row->element_as<QPushButton>("ButtonGo")->click();
        ASSERT_TRUE(wait_gui([&] { return task_ended(tune); }, 120));
        ASSERT_EQ(tune->get_state(), eng::task_done) << tune->error();
        ASSERT_TRUE(wait_gui([&] { return row->StylesData("ButtonGo.StyleLookup").toString() == "ItemButtonStylePlay"; }, 10));
        EXPECT_TRUE(no_video_shown(row));
        done_before = painted_thumb(row);
        program.stop();
    }
    {
        SCOPED_TRACE("after a restart");
        SoundProgram program;
        ASSERT_TRUE(program.start());
        auto tune = program.task_of(converted), other = program.task_of(waiting);
        ASSERT_TRUE(tune && other);
        ASSERT_TRUE(wait_gui([&] { return test::row_of(tune) && test::row_of(other); }, 10));
        ASSERT_TRUE(wait_gui([&] { return other->get_state() == eng::task_ready; }, 120)) << int(other->get_state());
        EXPECT_EQ(tune->get_state(), eng::task_done);
        // The row takes the task's state on the window's thread, a moment
        // after the task reached it.
        wait_gui([&] {
            return painted_thumb(test::row_of(tune)) == done_before &&
                   painted_thumb(test::row_of(other)) == ready_before;
        }, 10);
        for (const auto& t : {tune, other}) {
            SCOPED_TRACE(t->source().first_media());
            EXPECT_TRUE(no_video_shown(test::row_of(t)));
        }
        EXPECT_EQ(painted_thumb(test::row_of(tune)), done_before) << "the done row's picture is as before";
        EXPECT_EQ(painted_thumb(test::row_of(other)), ready_before) << "the ready row's picture is as before";
        program.stop();
    }
}
