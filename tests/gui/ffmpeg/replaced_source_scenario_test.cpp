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
//   rows' analysis is the new files'.
#include <gtest/gtest.h>

#include <QPushButton>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/conversion_repository.h"
#include "engine/ffmpeg/conversion_task_test.h"
#include "gui/conversion_list_item.h"
#include "gui/drop_paths.h"
#include "gui/main_window.h"
#include "gui/ffmpeg/program_in_process.h"

using namespace orvid;
using namespace orvid::gui;
namespace sfs = std::filesystem;
namespace eng = orvid::engine;
using orvid::test::wait_gui;

namespace {

// A clip of the given length and picture size, with a sine as its sound
// when sound is set, written beside path and renamed over it: the name
// takes a new file whole, as an editor's export does.
void rs_export(const std::string& path, int seconds, const char* size, bool sound) {
    const std::string tmp = path + ".export.mkv";
    std::vector<std::string> args = {"-f", "lavfi", "-i",
                                     std::string("testsrc=size=") + size + ":rate=10:d=" + std::to_string(seconds)};
    if (sound) args.insert(args.end(), {"-f", "lavfi", "-i", "sine=frequency=440:d=" + std::to_string(seconds)});
    args.insert(args.end(), {"-c:v", "mpeg4"});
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
