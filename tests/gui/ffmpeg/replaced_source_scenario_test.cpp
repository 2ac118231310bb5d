// Sources replaced under their names after the program analysed them, as an
// editor's re-export does (a new file written beside the old one and renamed
// over it), through the program as main wires it (services, forms, the main
// window's additions), offscreen, in private XDG folders, with Debian's
// ffmpeg, across a restart in this process:
// - in the same session, a video without sound replaced by one with sound:
//   ▶ analyses it again and the output has its sound;
// - adding a replaced file again analyses its row again; adding an unchanged
//   one is refused, and the user is told so also when the same addition
//   added another file;
// - after a restart, a clip with sound replaced by a video without sound,
//   and a 20 s clip replaced by a whole 10 s one: both convert from the new
//   files (no stream of the old file asked for, no "damaged" note), and the
//   rows' analysis is the new files';
// - the profile: one the program picked for the old file (MP3 for sound,
//   the settings' default for a film) is picked again for the new one, as
//   for a new source, with the settings' default as it is now; one the user
//   picked in the row's list stays while it fits, else gives way to the new
//   source's; a record of an earlier version counts as the user's.
// - after a restart the rows show their sources as they are before any ▶:
//   a changed one is analysed again (its length, picture size, thumbnail),
//   an unchanged one is not, and one whose meta file cannot be read stays
//   and is analysed again;
// - a FIFO in a source's place fails at once, at ▶ (the next row gets the
//   conversion slot), at the addition and at start-up;
// - a new analysis that fails (an ffprobe in the program's engine folder
//   that fails once) records nothing of the new file: the row keeps its
//   name and ▶, and the next good analysis picks for the file again;
// - ▶ on a failed analysis analyses again whatever the file is now: gone,
//   it fails again at once saying so; back, the row is ready;
// - a source with its header but no media yet gives no output.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QPushButton>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "engine/conversion_repository.h"
#include "engine/ffmpeg/conversion_task_test.h"
#include "ffmpeg/json_members.h"
#include "gui/conversion_list_item.h"
#include "gui/drop_paths.h"
#include "gui/main_window.h"
#include "gui/ffmpeg/program_in_process.h"
#include "support/temp_dir.h"

using namespace orvid;
using namespace orvid::gui;
namespace sfs = std::filesystem;
namespace eng = orvid::engine;
using orvid::test::wait_gui;

namespace {

// A clip of the given length and picture size (none: sound alone), with a
// sine as its sound when sound is set, written beside path and renamed over
// it: the name takes a new file whole, as an editor's export does.
void rs_export(const std::string& path, int seconds, const char* size, bool sound, const char* pattern = "testsrc") {
    const std::string tmp = path + ".export.mkv";
    std::vector<std::string> args;
    if (size)
        args = {"-f", "lavfi", "-i", std::string(pattern) + "=size=" + size + ":rate=10:d=" + std::to_string(seconds)};
    if (sound) args.insert(args.end(), {"-f", "lavfi", "-i", "sine=frequency=440:d=" + std::to_string(seconds)});
    if (size) args.insert(args.end(), {"-c:v", "mpeg4"});
    if (sound) args.insert(args.end(), {"-c:a", "pcm_s16le"});
    args.push_back(tmp);
    eng::test::make(args);
    sfs::rename(tmp, path);
}

double rs_seconds(const std::string& file) {
    return std::atof(eng::test::probe({"-show_entries", "format=duration", "-of", "default=nw=1:nk=1", file}).c_str());
}

// The program started in this process, with what its window said of
// additions that left files out, and the user's steps on it.
struct RsProgram : orvid::test::InProcessProgram {
    std::vector<std::string> told;  // what the window said of additions that left files out

    RsProgram() : InProcessProgram("{3E6A1C58-94B2-4D7F-8A15-C2F09E7D4B31}") {}
    bool start() {
        if (!InProcessProgram::start()) return false;
        QObject::connect(main_form, &Tvexa_mainform::nothingAdded,
                         [this](const QString& why) { told.push_back(why.toStdString()); });
        return true;
    }
    std::shared_ptr<eng::Tffmpeg_conversion_task> task_of(const std::string& source) const {
        return std::dynamic_pointer_cast<eng::Tffmpeg_conversion_task>(InProcessProgram::task_of(source));
    }
    void drop(const std::vector<std::string>& paths) {
        told.clear();
        ASSERT_TRUE(orvid::test::drop_paths(main_form, paths));
        main_form->wait_workers();
    }
    bool ready(const std::shared_ptr<eng::Tffmpeg_conversion_task>& t) {
        return t && wait_gui([&] { return orvid::test::row_of(t) && t->get_state() == eng::task_ready; }, 120);
    }
    // ▶ on the task's row, then the end of its run and finalisation.
    bool convert(const std::shared_ptr<eng::Tffmpeg_conversion_task>& t) {
        TVexaItem* row = orvid::test::row_of(t);
        if (!row || !wait_gui([&] { return row->StylesData("ButtonGo.Visible").toBool(); }, 10)) return false;
        row->element_as<QPushButton>("ButtonGo")->click();
        return wait_gui([&] { return orvid::test::task_ended(t); }, 300);
    }
};

std::string rs_changed(const std::string& file) {
    return "The source \"" + file + "\" changed since it was analysed: it is analysed again";
}

std::string rs_detail(const std::shared_ptr<eng::Tffmpeg_conversion_task>& t) {
    TVexaItem* row = orvid::test::row_of(t);
    return row ? row->StylesData("LabelDetail.Text").toString().toStdString() : std::string();
}

// The task's settings file as it is on disk (null while it cannot be read).
ffmpeg::TJson rs_record(const std::shared_ptr<eng::Tffmpeg_conversion_task>& t) {
    std::error_code ec;
    if (!sfs::exists(t->settings_file(), ec)) return {};
    return ffmpeg::TJson::parse(orvid::test::read_file(t->settings_file()), nullptr, false);
}

// The user picks a profile in the task's row, and the row's settings file
// holds it.
void rs_pick(const std::shared_ptr<eng::Tffmpeg_conversion_task>& t, settings::econvert_profiles profile) {
    TVexaItem* row = orvid::test::row_of(t);
    ASSERT_TRUE(row && row->ensure_speed_settings());
    row->element_as<QComboBox>("CbProfile")->setCurrentIndex(static_cast<int>(profile));
    EXPECT_EQ(t->convert_settings().profile, profile);
    EXPECT_TRUE(t->convert_settings().profile_user);
    ASSERT_TRUE(wait_gui(
        [&] {
            const auto js = rs_record(t);
            return js.is_object() && js.value("profile", -1) == static_cast<int>(profile) &&
                   js.value("profile_user", false);
        },
        30));
}

std::string rs_picked_again(const char* before, const char* now) {
    return std::string("The profile \"") + before + "\" was picked for the earlier file: the changed source gets \"" +
           now + "\", as a new source does";
}

}  // namespace

TEST(ReplacedSourceScenario, ASourceReplacedUnderItsNameConvertsAsTheNewFile) {
    orvid::test::InProcessHome home;
    const std::string silent = home.media("silent.mkv"), voiced = home.media("voiced.mkv"),
                      longer = home.media("long.mkv"), other = home.media("other.mkv");
    rs_export(silent, 1, "160x120", false);
    rs_export(voiced, 1, "160x120", true);
    rs_export(longer, 20, "160x120", true);
    rs_export(other, 1, "160x120", false);

    {
        SCOPED_TRACE("the first session");
        RsProgram program;
        ASSERT_TRUE(program.start());
        program.drop({silent, voiced, longer});
        EXPECT_TRUE(program.told.empty());
        for (const auto& f : {silent, voiced, longer}) ASSERT_TRUE(program.ready(program.task_of(f))) << f;

        // An unchanged file is in the list already, and the user hears it
        // beside the file the same addition added.
        program.drop({silent, other});
        ASSERT_TRUE(program.ready(program.task_of(other)));
        ASSERT_EQ(program.told.size(), 1u);
        EXPECT_EQ(program.told[0], "\"silent\" is in the list already");

        // Re-exported with sound: ▶ converts the new file.
        auto task = program.task_of(silent);
        rs_export(silent, 1, "160x120", true);
        ASSERT_TRUE(program.convert(task));
        ASSERT_EQ(task->get_state(), eng::task_done) << eng::test::dump_log(task);
        EXPECT_EQ(eng::test::entry(task->final_file(), "a", "stream=codec_type"), "audio");
        EXPECT_TRUE(eng::test::log_has(task, rs_changed(silent))) << eng::test::dump_log(task);
        EXPECT_EQ(task->convert_settings().out_audios.size(), 1u) << "the output's streams follow the new file";

        // Added again after another export: the row is analysed again
        // rather than refused.
        rs_export(other, 2, "320x240", false);
        program.drop({other});
        EXPECT_TRUE(program.told.empty()) << program.told.front();
        auto redone = program.task_of(other);
        ASSERT_TRUE(program.ready(redone)) << eng::test::dump_log(redone);
        int32_t w = 0, h = 0;
        ASSERT_TRUE(redone->get_video_resolution(w, h));
        EXPECT_EQ(w, 320);
        EXPECT_NEAR(redone->source_info().format.duration, 2.0, 0.2);
        program.stop();
    }

    // Replaced while the program does not run.
    rs_export(voiced, 2, "320x240", false);
    rs_export(longer, 10, "160x120", true);

    {
        SCOPED_TRACE("after a restart");
        RsProgram program;
        ASSERT_TRUE(program.start());
        auto without_sound = program.task_of(voiced);
        auto shorter = program.task_of(longer);
        ASSERT_TRUE(without_sound && shorter);
        ASSERT_TRUE(program.ready(without_sound));
        ASSERT_TRUE(program.ready(shorter));
        ASSERT_TRUE(program.convert(without_sound));
        ASSERT_TRUE(program.convert(shorter));

        EXPECT_EQ(without_sound->get_state(), eng::task_done) << eng::test::dump_log(without_sound);
        EXPECT_EQ(eng::test::entry(without_sound->final_file(), "", "stream=codec_type"), "video");
        EXPECT_TRUE(eng::test::log_has(without_sound, rs_changed(voiced)));
        int32_t w = 0, h = 0;
        ASSERT_TRUE(without_sound->get_video_resolution(w, h));
        EXPECT_EQ(w, 320) << "the row shows the new picture size";
        EXPECT_NEAR(without_sound->source_info().format.duration, 2.0, 0.2) << "and the new duration";

        EXPECT_EQ(shorter->get_state(), eng::task_done) << eng::test::dump_log(shorter);
        EXPECT_EQ(shorter->result_note(), "") << "the whole new file, not a damaged old one";
        EXPECT_NEAR(rs_seconds(shorter->final_file()), 10.0, 0.5);
        EXPECT_NEAR(shorter->source_info().format.duration, 10.0, 0.5);
        program.stop();
    }
}

TEST(ReplacedSourceScenario, RestoredRowsShowTheirSourcesAsTheyAre) {
    orvid::test::InProcessHome home;
    const std::string changed = home.media("changed.mkv"), same = home.media("same.mkv"),
                      damaged = home.media("damaged.mkv"), large = home.media("large.mkv");
    for (const auto& f : {changed, same, damaged, large}) rs_export(f, 2, "160x120", false);
    std::vector<uint8_t> old_thumb;
    std::string damaged_meta, large_meta;
    {
        SCOPED_TRACE("the first session");
        RsProgram program;
        ASSERT_TRUE(program.start());
        program.drop({changed, same, damaged, large});
        for (const auto& f : {changed, same, damaged, large}) ASSERT_TRUE(program.ready(program.task_of(f))) << f;
        auto t = program.task_of(changed);
        ASSERT_TRUE(wait_gui([&] { return t->source_info().thumb_data.size() > 32; }, 60));
        old_thumb = t->source_info().thumb_data;
        damaged_meta = program.task_of(damaged)->meta_file();
        large_meta = program.task_of(large)->meta_file();
        program.stop();
    }
    // While the program is closed: a new export, a damaged meta file and
    // one over the size the program reads.
    rs_export(changed, 4, "320x240", false, "smptebars");
    orvid::test::write_file(damaged_meta, "{\"have_infos\": tru");
    orvid::test::write_file(large_meta, std::string((16 << 20) + 1, ' '));

    SCOPED_TRACE("after a restart");
    RsProgram program;
    ASSERT_TRUE(program.start());
    const std::string analysed = "Source analysis finished, audio/video content available";

    // Before any ▶: the changed source's row is its new file's.
    auto t = program.task_of(changed);
    ASSERT_TRUE(t);
    ASSERT_TRUE(program.ready(t)) << eng::test::dump_log(t);
    EXPECT_TRUE(eng::test::log_has(t, rs_changed(changed))) << eng::test::dump_log(t);
    EXPECT_EQ(eng::test::log_count(t, analysed), 1);
    EXPECT_TRUE(wait_gui([&] { return rs_detail(t).rfind("00:00:04 -> mp4", 0) == 0; }, 30)) << rs_detail(t);
    EXPECT_NE(rs_detail(t).find("320x240"), std::string::npos) << rs_detail(t);
    EXPECT_TRUE(wait_gui(
        [&] {
            const auto thumb = t->source_info().thumb_data;
            return thumb.size() > 32 && thumb != old_thumb;
        },
        60))
        << "the thumbnail is the new file's";

    // The unchanged one is not analysed again.
    auto unchanged = program.task_of(same);
    ASSERT_TRUE(program.ready(unchanged));
    EXPECT_EQ(eng::test::log_count(unchanged, analysed), 0) << eng::test::dump_log(unchanged);
    EXPECT_FALSE(eng::test::log_has(unchanged, rs_changed(same)));

    // A meta file that cannot be read counts as no analysis: the row stays,
    // is analysed again, and its meta file is whole again.
    struct Case {
        std::string file, meta, why;
    };
    for (const Case& c : {Case{damaged, damaged_meta, "the file is damaged"},
                          Case{large, large_meta, "the file is too large (16777217 bytes, at most 16777216)"}}) {
        SCOPED_TRACE(c.file);
        auto row = program.task_of(c.file);
        ASSERT_TRUE(row) << "the row stays";
        ASSERT_TRUE(program.ready(row)) << eng::test::dump_log(row);
        EXPECT_TRUE(eng::test::log_has(
            row, "Cache file \"" + c.meta + "\" not used: " + c.why + "; the source is analysed again"))
            << eng::test::dump_log(row);
        EXPECT_EQ(eng::test::log_count(row, analysed), 1);
        EXPECT_NEAR(row->source_info().format.duration, 2.0, 0.2);
        EXPECT_TRUE(wait_gui([&] { return rs_detail(row).rfind("00:00:02 -> mp4", 0) == 0; }, 30)) << rs_detail(row);
        EXPECT_TRUE(nlohmann::json::parse(orvid::test::read_file(c.meta), nullptr, false).value("have_infos", false));
    }
    program.stop();
}

TEST(ReplacedSourceScenario, ASourceThatIsNoFileFailsAtOnce) {
    orvid::test::InProcessHome home;
    const std::string first = home.media("first.mkv"), second = home.media("second.mkv"),
                      resting = home.media("resting.mkv"), added = home.media("added.mkv");
    for (const auto& f : {first, second, resting}) rs_export(f, 1, "160x120", false);
    // Whatever would wait in an open of these FIFOs is let go at the end:
    // a fault that opens one cannot hang the test.
    eng::test::FifoReleaser release({first, resting, added});
    auto fifo_text = [](const std::string& file) {
        return "The source \"" + file + "\" cannot be read: not a regular file (a FIFO)";
    };
    // The probe's time-out is 60 s: "at once" is well under it.
    const auto at_once = std::chrono::seconds(20);
    {
        SCOPED_TRACE("the first session");
        RsProgram program;
        ASSERT_TRUE(program.start());
        // One conversion at a time: the FIFO's row holds the only slot.
        ASSERT_TRUE(settings::get_app_settings()->commit_value("convert_max", base::TValue::from(int32_t(1))));
        program.drop({first, second, resting});
        for (const auto& f : {first, second, resting}) ASSERT_TRUE(program.ready(program.task_of(f))) << f;

        eng::test::put_no_file(first, eng::test::no_file::fifo);
        auto fifo = program.task_of(first), next = program.task_of(second);
        auto start = std::chrono::steady_clock::now();
        for (const auto& t : {fifo, next}) {
            TVexaItem* row = orvid::test::row_of(t);
            ASSERT_TRUE(row && wait_gui([&] { return row->StylesData("ButtonGo.Visible").toBool(); }, 10));
            row->element_as<QPushButton>("ButtonGo")->click();
            if (t == fifo) start = std::chrono::steady_clock::now();
        }
        ASSERT_TRUE(wait_gui([&] { return orvid::test::task_ended(fifo); }, 60)) << eng::test::dump_log(fifo);
        EXPECT_LT(std::chrono::steady_clock::now() - start, at_once);
        EXPECT_EQ(fifo->get_state(), eng::task_convert_failed);
        EXPECT_EQ(fifo->error(), fifo_text(first)) << eng::test::dump_log(fifo);
        EXPECT_TRUE(wait_gui([&] { return rs_detail(fifo).find(fifo_text(first)) != std::string::npos; }, 10))
            << rs_detail(fifo);
        // The slot went to the next row.
        ASSERT_TRUE(wait_gui([&] { return orvid::test::task_ended(next); }, 300));
        EXPECT_EQ(next->get_state(), eng::task_done) << eng::test::dump_log(next);

        // Added under a new name: refused at once, saying why.
        ASSERT_EQ(::mkfifo(added.c_str(), 0600), 0);
        program.drop({added});
        ASSERT_TRUE(wait_gui([&] { return !program.told.empty(); }, 10));
        ASSERT_EQ(program.told.size(), 1u);
        EXPECT_EQ(program.told[0], "The source \"added.mkv\" cannot be read: not a regular file (a FIFO)");
        EXPECT_FALSE(program.task_of(added));

        // A row at rest whose source becomes a FIFO while the program is
        // closed.
        eng::test::put_no_file(resting, eng::test::no_file::fifo);
        program.stop();
    }

    SCOPED_TRACE("after a restart");
    RsProgram program;
    ASSERT_TRUE(program.start());
    const auto start = std::chrono::steady_clock::now();
    for (const auto& f : {resting, first}) {
        SCOPED_TRACE(f);
        auto t = program.task_of(f);
        ASSERT_TRUE(t);
        ASSERT_TRUE(wait_gui([&] { return t->get_state() == eng::task_probe_failed; }, 60)) << eng::test::dump_log(t);
        EXPECT_LT(std::chrono::steady_clock::now() - start, at_once);
        EXPECT_EQ(t->error(), fifo_text(f)) << eng::test::dump_log(t);
        EXPECT_TRUE(wait_gui([&] { return rs_detail(t) == fifo_text(f); }, 10)) << rs_detail(t);
    }
    EXPECT_EQ(program.task_of(second)->get_state(), eng::task_done) << "a finished output stays as it is";
    program.stop();
}

TEST(ReplacedSourceScenario, AProfileTheProgramPickedFollowsTheFileTheUsersStaysWhileItFits) {
    using settings::econvert_profiles;
    orvid::test::InProcessHome home;
    // song, tune, old: sound alone (MP3 by the program); film: a film with
    // sound (the settings' MP4); kept, mute: films with sound for which the
    // user picks MP3.
    const std::string song = home.media("song.mkv"), tune = home.media("tune.mkv"), old = home.media("old.mkv"),
                      film = home.media("film.mkv"), kept = home.media("kept.mkv"), mute = home.media("mute.mkv");
    for (const auto& f : {song, tune, old}) rs_export(f, 1, nullptr, true);
    for (const auto& f : {film, kept, mute}) rs_export(f, 1, "160x120", true);
    std::string old_record;  // old's settings file
    auto streams = [](const std::shared_ptr<eng::Tffmpeg_conversion_task>& t) {
        std::string types = eng::test::entry(t->final_file(), "", "stream=codec_type");
        for (auto& c : types)
            if (c == '\n') c = ',';
        return sfs::path(t->final_file()).extension().string() + " " + types;
    };

    {
        SCOPED_TRACE("the first session");
        RsProgram program;
        ASSERT_TRUE(program.start());
        program.drop({song, tune, old, film, kept, mute});
        for (const auto& f : {song, tune, old, film, kept, mute}) ASSERT_TRUE(program.ready(program.task_of(f))) << f;
        for (const auto& f : {song, tune, old}) {
            EXPECT_EQ(program.task_of(f)->convert_settings().profile, econvert_profiles::mp3_audio) << f;
            EXPECT_FALSE(program.task_of(f)->convert_settings().profile_user) << f;
        }
        EXPECT_EQ(program.task_of(film)->convert_settings().profile, econvert_profiles::mp4_safe);
        for (const auto& f : {kept, mute}) rs_pick(program.task_of(f), econvert_profiles::mp3_audio);
        old_record = program.task_of(old)->settings_file();

        // The music re-exported with a picture: ▶ converts it as a new
        // source, to an MP4 with its picture and sound, and the row's list
        // shows it.
        auto task = program.task_of(song);
        auto* list = orvid::test::row_of(task)->ensure_speed_settings()
                         ? orvid::test::row_of(task)->element_as<QComboBox>("CbProfile")
                         : nullptr;
        ASSERT_NE(list, nullptr);
        EXPECT_EQ(list->currentIndex(), static_cast<int>(econvert_profiles::mp3_audio));
        rs_export(song, 1, "160x120", true);
        ASSERT_TRUE(program.convert(task));
        ASSERT_EQ(task->get_state(), eng::task_done) << eng::test::dump_log(task);
        EXPECT_EQ(streams(task), ".mp4 video,audio") << eng::test::dump_log(task);
        EXPECT_TRUE(eng::test::log_has(task, rs_picked_again("mp3 audio", "mp4 safe"))) << eng::test::dump_log(task);
        EXPECT_TRUE(eng::test::log_has(task, "conversion profile: mp4 safe"));
        EXPECT_EQ(list->currentIndex(), static_cast<int>(econvert_profiles::mp4_safe));
        // The next session starts with WebM as the default: its rows are
        // looked at, and analysed again, before it shows them.
        eng::test::set_setting("convert_profile", econvert_profiles::webm_normal);
        program.stop();
    }

    // Replaced while the program does not run; old's record is one of an
    // earlier version, which does not say who picked its profile.
    rs_export(film, 1, nullptr, true);
    rs_export(kept, 1, "320x240", true);
    rs_export(mute, 1, "160x120", false);
    rs_export(tune, 1, "160x120", true);
    rs_export(old, 1, "160x120", true);
    {
        auto js = ffmpeg::TJson::parse(orvid::test::read_file(old_record), nullptr, false);
        ASSERT_TRUE(js.is_object() && js.value("profile_user", true) == false) << old_record;
        js.erase("profile_user");
        orvid::test::write_file(old_record, js.dump());
    }

    {
        SCOPED_TRACE("after a restart, with WebM as the settings' default profile");
        RsProgram program;
        ASSERT_TRUE(program.start());
        struct Case {
            std::string source;
            const char* output;
            std::string note;  // the log's line on the profile ("": the profile is kept without a word)
            const char* why;
        };
        const Case cases[] = {
            {film, ".mp3 audio", rs_picked_again("mp4 safe", "mp3 audio"),
             "a film re-exported as sound alone becomes an MP3, as a new source would"},
            {tune, ".webm video,audio", rs_picked_again("mp3 audio", "webm"),
             "music re-exported with a picture takes the settings' default as it is now"},
            {kept, ".mp3 audio", "", "the user's MP3 stays while the new file has sound"},
            {mute, ".webm video", "The profile \"mp3 audio\" does not fit the changed source: \"webm\" is used",
             "the user's MP3 gives way to a new source's profile when the new file is silent"},
            {old, ".mp3 audio", "", "an earlier version's record: the profile counts as the user's"},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.why);
            auto t = program.task_of(c.source);
            ASSERT_TRUE(program.ready(t));
            ASSERT_TRUE(program.convert(t));
            ASSERT_EQ(t->get_state(), eng::task_done) << eng::test::dump_log(t);
            EXPECT_TRUE(eng::test::log_has(t, rs_changed(c.source))) << eng::test::dump_log(t);
            EXPECT_EQ(streams(t), c.output) << eng::test::dump_log(t);
            if (!c.note.empty()) EXPECT_TRUE(eng::test::log_has(t, c.note)) << eng::test::dump_log(t);
            else EXPECT_EQ(eng::test::dump_log(t).find("The profile \""), std::string::npos) << eng::test::dump_log(t);
        }
        EXPECT_FALSE(program.task_of(mute)->convert_settings().profile_user)
            << "the fallback is the program's pick for the new file";
        program.stop();
    }
}

// The user unfolds a row's settings and picks WebM, the source is then
// re-exported without sound under its name, and ▶: the run analyses the new
// file, keeps the user's WebM (it fits a silent film) and its output plays,
// while the row's controls follow the new analysis.
TEST(ReplacedSourceScenario, AUsersWebMOfASourceReExportedWithoutSoundConvertsAndPlays) {
    using settings::econvert_profiles;
    orvid::test::InProcessHome home;
    const std::string clip = home.media("clip.mkv");
    rs_export(clip, 1, "160x120", true);
    RsProgram program;
    ASSERT_TRUE(program.start());
    program.drop({clip});
    auto task = program.task_of(clip);
    ASSERT_TRUE(program.ready(task));
    TVexaItem* row = orvid::test::row_of(task);
    ASSERT_TRUE(row);
    row->element_as<QPushButton>("ButtonSettings")->click();
    ASSERT_TRUE(wait_gui([&] { return row->StylesData("LayoutSpeedSettings.Visible").toBool(); }, 10));
    rs_pick(task, econvert_profiles::webm_normal);

    rs_export(clip, 1, "160x120", false);
    ASSERT_TRUE(program.convert(task));
    ASSERT_EQ(task->get_state(), eng::task_done) << eng::test::dump_log(task);
    EXPECT_TRUE(eng::test::log_has(task, rs_changed(clip))) << eng::test::dump_log(task);
    EXPECT_EQ(sfs::path(task->final_file()).extension(), ".webm");
    EXPECT_EQ(eng::test::entry(task->final_file(), "", "stream=codec_type"), "video");
    EXPECT_EQ(eng::test::probe({"-count_frames", "-select_streams", "v:0", "-show_entries", "stream=nb_read_frames",
                                "-of", "default=nw=1:nk=1", task->final_file()}),
              "10")
        << "every frame of the new file decodes";
    auto* list = row->element_as<QComboBox>("CbProfile");
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->currentIndex(), static_cast<int>(econvert_profiles::webm_normal));
    program.stop();
}

namespace {

// The program's own engine folder (the default one, in the private data
// folder): Debian's ffmpeg, and an ffprobe that fails once on the file
// named in fail_once(), as a loaded machine's or a file being written's
// analysis can, and is Debian's otherwise.
struct FlakyProbeEngine {
    std::string folder, marker;
    explicit FlakyProbeEngine(const orvid::test::InProcessHome& home)
        : folder(home.file("data/Yuq/orvid/1/engine")), marker(home.file("fail_once")) {
        sfs::create_directories(folder);
        sfs::create_symlink("/usr/bin/ffmpeg", folder + "/ffmpeg");
        eng::test::write_script(folder + "/ffprobe",
                                "m='" + marker +
                                    "'\n"
                                    "if [ -f \"$m\" ]; then\n"
                                    "  want=$(cat \"$m\")\n"
                                    "  for a in \"$@\"; do\n"
                                    "    case \"$a\" in *\"$want\"*)\n"
                                    "      mv \"$m\" \"$m.taken\" 2>/dev/null && { echo 'stand-in: failed once' >&2; "
                                    "exit 1; } ;;\n"
                                    "    esac\n"
                                    "  done\n"
                                    "fi\n"
                                    "exec /usr/bin/ffprobe \"$@\"\n");
    }
    // The next analysis of file fails.
    void fail_once(const std::string& file) const {
        std::error_code ec;
        sfs::remove(marker + ".taken", ec);
        orvid::test::write_file(marker, file);
    }
    bool failed() const { return sfs::exists(marker + ".taken") && !sfs::exists(marker); }
};

// Ends the program started in this process when the test ends, also by a
// failed assertion: the next test starts its own.
struct RsStopAtEnd {
    RsProgram& program;
    ~RsStopAtEnd() { program.stop(); }
};

bool rs_row_offers_go(const std::shared_ptr<eng::Tffmpeg_conversion_task>& t) {
    TVexaItem* row = orvid::test::row_of(t);
    return row && row->StylesData("ButtonGo.Visible").toBool();
}

std::string rs_row_name(const std::shared_ptr<eng::Tffmpeg_conversion_task>& t) {
    TVexaItem* row = orvid::test::row_of(t);
    return row ? row->StylesData("FinalNameEdit.Text").toString().toStdString() : std::string();
}

}  // namespace

// Music (MP3 by the program's pick) re-exported with a picture, whose first
// new analysis fails: the row keeps its name and offers ▶ to analyse again,
// and the next good analysis, by ▶ on the row or by adding the file again,
// takes the file as changed: the program picks for it again, and it
// converts with its picture.
TEST(ReplacedSourceScenario, AFailedAnalysisOfAChangedSourceRecordsNothingOfIt) {
    using settings::econvert_profiles;
    orvid::test::InProcessHome home;
    FlakyProbeEngine engine(home);
    const std::string song = home.media("song.mkv"), tune = home.media("tune.mkv");
    for (const auto& f : {song, tune}) rs_export(f, 1, nullptr, true);

    RsProgram program;
    RsStopAtEnd stop_at_end{program};
    ASSERT_TRUE(program.start());
    program.drop({song, tune});
    for (const auto& f : {song, tune}) {
        auto t = program.task_of(f);
        ASSERT_TRUE(program.ready(t)) << f;
        EXPECT_EQ(t->convert_settings().profile, econvert_profiles::mp3_audio);
    }

    struct Case {
        std::string source;
        bool by_go;  // analysed again by ▶ on the row, else by adding the file again
    };
    for (const Case& c : {Case{song, true}, Case{tune, false}}) {
        SCOPED_TRACE(c.source);
        auto t = program.task_of(c.source);
        const std::string name = t->final_name();
        // The record as it stands, but for when it was written.
        auto record_of = [&] {
            auto js = rs_record(t);
            if (js.is_object()) js.erase("saved_ts");
            return js;
        };
        const auto record_before = record_of();
        rs_export(c.source, 1, "160x120", true);
        engine.fail_once(c.source);
        if (c.by_go) {
            // ▶ finds the file changed; its analysis fails, and the run with it.
            ASSERT_TRUE(wait_gui([&] { return rs_row_offers_go(t); }, 10));
            orvid::test::row_of(t)->element_as<QPushButton>("ButtonGo")->click();
        } else {
            program.drop({c.source});
            EXPECT_TRUE(program.told.empty()) << program.told.front();
        }
        ASSERT_TRUE(wait_gui([&] { return t->get_state() == eng::task_probe_failed; }, 120)) << eng::test::dump_log(t);
        EXPECT_TRUE(engine.failed());
        EXPECT_FALSE(t->source_info().have_infos);

        // The row keeps its name, and its record.
        EXPECT_TRUE(wait_gui([&] { return rs_row_offers_go(t); }, 10)) << "▶ analyses again";
        EXPECT_EQ(rs_row_name(t), name);
        EXPECT_EQ(record_of(), record_before);

        // Analysed again: the file counts as changed since its last good
        // analysis, and the program's pick is made for it again.
        const int changed_lines = eng::test::log_count(t, rs_changed(c.source));
        if (c.by_go)
            orvid::test::row_of(t)->element_as<QPushButton>("ButtonGo")->click();
        else
            program.drop({c.source});
        ASSERT_TRUE(program.ready(t)) << eng::test::dump_log(t);
        EXPECT_EQ(eng::test::log_count(t, rs_changed(c.source)), changed_lines + 1) << eng::test::dump_log(t);
        EXPECT_TRUE(eng::test::log_has(t, rs_picked_again("mp3 audio", "mp4 safe"))) << eng::test::dump_log(t);
        EXPECT_EQ(t->convert_settings().profile, econvert_profiles::mp4_safe);
        EXPECT_EQ(rs_row_name(t), name);
        ASSERT_TRUE(program.convert(t));
        ASSERT_EQ(t->get_state(), eng::task_done) << eng::test::dump_log(t);
        EXPECT_EQ(sfs::path(t->final_file()).extension().string(), ".mp4");
        EXPECT_EQ(eng::test::entry(t->final_file(), "", "stream=codec_type"), "video\naudio");
    }
}

// ▶ on a row whose analysis failed analyses the source again whatever its
// file is now: gone, the analysis fails again at once and the row says so;
// back (its analysis never described it), it is analysed and the row is
// ready.
TEST(ReplacedSourceScenario, GoOnAFailedAnalysisAnalysesAgainWhateverTheFile) {
    orvid::test::InProcessHome home;
    FlakyProbeEngine engine(home);
    const std::string clip = home.media("clip.mkv"), away = home.file("clip.away");
    rs_export(clip, 1, "160x120", false);

    RsProgram program;
    RsStopAtEnd stop_at_end{program};
    ASSERT_TRUE(program.start());
    engine.fail_once(clip);
    program.drop({clip});
    auto t = program.task_of(clip);
    ASSERT_TRUE(t);
    ASSERT_TRUE(wait_gui([&] { return t->get_state() == eng::task_probe_failed; }, 120)) << eng::test::dump_log(t);
    ASSERT_TRUE(engine.failed());
    const std::string first_error = t->error();

    sfs::rename(clip, away);
    ASSERT_TRUE(wait_gui([&] { return rs_row_offers_go(t); }, 10));
    orvid::test::row_of(t)->element_as<QPushButton>("ButtonGo")->click();
    EXPECT_TRUE(wait_gui([&] { return t->get_state() == eng::task_probe_failed && t->error() != first_error; }, 60))
        << "▶ did not analyse the source again: " << t->error();
    EXPECT_EQ(t->error(), "The source \"" + clip + "\" cannot be read: No such file or directory");
    EXPECT_TRUE(wait_gui([&] { return rs_detail(t) == t->error(); }, 10)) << rs_detail(t);

    sfs::rename(away, clip);
    ASSERT_TRUE(wait_gui([&] { return rs_row_offers_go(t); }, 10));
    orvid::test::row_of(t)->element_as<QPushButton>("ButtonGo")->click();
    ASSERT_TRUE(program.ready(t)) << eng::test::dump_log(t);
    EXPECT_TRUE(t->source_info().have_infos);
}

// A source still being written when ▶ is pressed: its header says 8 s, a
// few frames can be read. The run fails with its reason, and no output is
// left: neither a finished one of 00:00:00 nor the working file.
TEST(ReplacedSourceScenario, ASourceWithNoMediaYetGivesNoOutput) {
    orvid::test::InProcessHome home;
    const std::string whole = home.file("whole.mkv"), growing = home.media("growing.mkv");
    eng::test::make({"-f", "lavfi", "-i", "testsrc=size=160x120:rate=10:d=8", "-f", "lavfi", "-i", "sine=d=8",
                     "-c:v", "libx264", "-threads", "1", "-c:a", "pcm_s16le", whole});
    // The first bytes, as a writer that has not gone further leaves them.
    {
        const std::string bytes = orvid::test::read_file(whole);
        ASSERT_GT(bytes.size(), 6000u);
        orvid::test::write_file(growing, bytes.substr(0, 6000));
    }
    RsProgram program;
    RsStopAtEnd stop_at_end{program};
    ASSERT_TRUE(program.start());
    program.drop({growing});
    auto t = program.task_of(growing);
    ASSERT_TRUE(program.ready(t)) << eng::test::dump_log(t);
    EXPECT_NEAR(t->source_info().format.duration, 8.0, 0.2) << "as its header says";
    ASSERT_TRUE(program.convert(t));
    EXPECT_EQ(t->get_state(), eng::task_convert_failed) << eng::test::dump_log(t);
    const std::string why = "The source ends at 00:00:00 of 00:00:08: damaged or incomplete, nothing was converted";
    EXPECT_TRUE(eng::test::log_has(t, why)) << eng::test::dump_log(t);
    EXPECT_TRUE(wait_gui([&] { return rs_detail(t).rfind("Conversion failed", 0) == 0; }, 10)) << rs_detail(t);
    EXPECT_EQ(t->result_note(), "");
    std::error_code ec;
    EXPECT_FALSE(sfs::exists(t->working_file(), ec)) << t->working_file();
    EXPECT_FALSE(sfs::exists(t->final_file(), ec)) << t->final_file();
    EXPECT_TRUE(sfs::is_empty(home.file("home/Videos"), ec)) << "nothing in the output folder";
}
