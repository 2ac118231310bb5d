// Folders added through the program as main wires it (services, forms, the
// main window's drop), offscreen, in private XDG folders, with Debian's
// ffmpeg, across a restart in this process:
// - a folder holding a clip under a Latin-1 name ("caf\xE9.mkv", no UTF-8),
//   two links to clips kept elsewhere and a song: each gets its row and its
//   analysis; the Latin-1 clip converts to "café.mp4" (its name read as the
//   Latin-1 it is), its records keep the name's bytes, and after a restart
//   its row is back for the same file, which dropped alone is that row's;
// - the program ends while a folder of 3,000 files is being added: the rows
//   came as the walk found them and the bottom line counted them; the end
//   stops the adding at once and says so, not that a drive holds it.
#include <gtest/gtest.h>

#include <QLabel>
#include <QListWidget>
#include <QPushButton>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/conversion_repository.h"
#include "engine/ffmpeg/conversion_task_test.h"
#include "ffmpeg/json_members.h"
#include "gui/conversion_list_item.h"
#include "gui/drop_paths.h"
#include "gui/ffmpeg/program_in_process.h"
#include "gui/ffmpeg/scenario_names.h"
#include "gui/main_window.h"
#include "gui/window_failures.h"
#include "support/temp_dir.h"

using namespace orvid;
using namespace orvid::gui;

namespace {

struct AfProgram : orvid::test::InProcessProgram {
    std::vector<std::string> told;
    AfProgram() : InProcessProgram("{5B8E2D41-7C36-4A9F-B1E0-D4C72A9F3E58}") {}
    bool start() {
        if (!InProcessProgram::start()) return false;
        QObject::connect(main_form, &Tvexa_mainform::nothingAdded,
                         [this](const QString& why) { told.push_back(why.toStdString()); });
        return true;
    }
    bool ready(const eng::Iffmpeg_conversion_taskPtr& t) {
        // An analysis that failed ends the wait: it says why.
        wait_gui([&] { return row_of(t) && t->get_state() != eng::task_probe_queued &&
                              t->get_state() != eng::task_probing && t->get_state() != eng::task_new; },
                 120);
        return t->get_state() == eng::task_ready;
    }
    bool convert(const eng::Iffmpeg_conversion_taskPtr& t) {
        TVexaItem* row = row_of(t);
        if (!row || !wait_gui([&] { return row->StylesData("ButtonGo.Visible").toBool(); }, 10)) return false;
        row->element_as<QPushButton>("ButtonGo")->click();
        return wait_gui([&] { return orvid::test::task_ended(t); }, 300);
    }
};

std::string af_detail(const eng::Iffmpeg_conversion_taskPtr& t) {
    TVexaItem* row = row_of(t);
    return row ? row->StylesData("LabelDetail.Text").toString().toStdString() : std::string();
}

void af_clip(const std::string& path) {
    eng::test::make({"-f", "lavfi", "-i", "testsrc=size=160x120:rate=10:d=1", "-c:v", "mpeg4", path});
}

}  // namespace

TEST(AddedFolderScenario, LinksAndANameThatIsNoUtf8ConvertAndComeBack) {
    orvid::test::InProcessHome home;
    const std::string odd = home.media("odd"), store = home.media("store");
    sfs::create_directories(odd);
    sfs::create_directories(store);
    const std::string latin = odd + "/caf\xE9.mkv";
    af_clip(latin);
    af_clip(store + "/film.mkv");
    af_clip(store + "/trip.mp4");
    eng::test::make({"-f", "lavfi", "-i", "sine=frequency=440:d=1", odd + "/song.mp3"});
    sfs::create_symlink(store + "/film.mkv", odd + "/film.mkv");
    sfs::create_symlink(store + "/trip.mp4", odd + "/trip.mp4");
    const std::string cafe = "caf\xC3\xA9";

    {
        SCOPED_TRACE("the first session: the folder added, the Latin-1 clip converted");
        AfProgram program;
        ASSERT_TRUE(program.start());
        ASSERT_TRUE(orvid::test::drop_paths(program.main_form, {odd}));
        program.main_form->wait_workers();
        EXPECT_EQ(program.repo->tasks().size(), 4u);
        for (const std::string& s : {latin, odd + "/film.mkv", odd + "/trip.mp4", odd + "/song.mp3"}) {
            SCOPED_TRACE(s);
            const auto t = program.task_of(s);
            ASSERT_TRUE(t);
            EXPECT_TRUE(program.ready(t)) << "state " << int(t->get_state()) << ": " << af_detail(t);
        }
        EXPECT_TRUE(program.told.empty()) << program.told.front();
        const auto t = program.task_of(latin);
        ASSERT_TRUE(t);
        EXPECT_EQ(t->final_name(), cafe);
        ASSERT_TRUE(program.convert(t));
        EXPECT_EQ(t->get_state(), eng::task_done);
        EXPECT_TRUE(orvid::test::video_plays(home.videos(cafe + ".mp4")));
        // The settings file names the source by its bytes, in a form JSON
        // carries.
        const auto js = ffmpeg::TJson::parse(orvid::test::read_file(t->settings_file()), nullptr, false);
        ASSERT_TRUE(js.is_object());
        eng::TMedia_source stored;
        ASSERT_TRUE(stored.LoadFromJson(js));
        EXPECT_EQ(stored.medias, std::vector<std::string>{latin});
        program.stop();
    }

    {
        SCOPED_TRACE("a restart: the rows are back for the same files");
        AfProgram program;
        ASSERT_TRUE(program.start());
        EXPECT_EQ(program.repo->tasks().size(), 4u);
        const auto t = program.task_of(latin);
        ASSERT_TRUE(t);
        EXPECT_EQ(t->get_state(), eng::task_done);
        EXPECT_TRUE(program.ready(program.task_of(odd + "/song.mp3")));
        // Dropped alone, the file is that row's.
        ASSERT_TRUE(orvid::test::drop_paths(program.main_form, {latin}));
        program.main_form->wait_workers();
        EXPECT_TRUE(wait_gui([&] { return !program.told.empty(); }, 10));
        EXPECT_EQ(program.told, std::vector<std::string>{"\"" + cafe + "\" is in the list already"});
        EXPECT_EQ(program.repo->tasks().size(), 4u);
        program.stop();
    }
}

TEST(AddedFolderScenario, TheEndStopsAnAdditionAtOnce) {
    orvid::test::InProcessHome home;
    const std::string many = home.media("many");
    sfs::create_directories(many);
    for (int i = 0; i < 3000; ++i) orvid::test::write_file(many + "/take" + std::to_string(i) + ".mkv", "no video");
    AfProgram program;
    ASSERT_TRUE(program.start());
    ASSERT_TRUE(orvid::test::drop_paths(program.main_form, {many}));
    // Rows come while the walk goes on, and the bottom line counts them.
    ASSERT_TRUE(wait_gui([&] { return program.main_form->LbConvert()->count() > 0; }, 60));
    ASSERT_TRUE(wait_gui(
        [&] { return program.main_form->SBLabel()->text().startsWith("Adding files: "); }, 10))
        << program.main_form->SBLabel()->text().toStdString();
    ASSERT_EQ(program.main_form->worker_count(), 1u) << "the adding ended before the test could end the program";
    bool stopped_said = false, drive_said = true;
    program.stop({}, [&] {
        stopped_said = orvid::test::logged("The program ends during an addition of files: ");
        drive_said = orvid::test::logged("The program ends while the look at an added file waits for its drive");
    });
    EXPECT_LT(program.end_seconds(), 5.0) << program.end_steps();
    EXPECT_TRUE(stopped_said);
    EXPECT_FALSE(drive_said) << "no drive held the adding";
}
