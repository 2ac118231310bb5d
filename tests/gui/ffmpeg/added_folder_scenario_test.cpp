// Folders added through the program as main wires it (services, forms, the
// main window's drop), offscreen, in private XDG folders, with Debian's
// ffmpeg, across a restart in this process:
// - a folder holding a clip under a Latin-1 name ("caf\xE9.mkv", no UTF-8),
//   two links to clips kept elsewhere and a song: each gets its row and its
//   analysis; the Latin-1 clip converts to "café.mp4" (its name read as the
//   Latin-1 it is), its records keep the name's bytes, and after a restart
//   its row is back for the same file, which dropped alone is that row's;
// - a season dropped: its rows stand, and convert, in the order a file
//   manager shows the names ("Ep 2" before "Ep 10", "École" before "Ep 1",
//   names that are no UTF-8 last); one file is one row
//   whichever way it came (twice in a drop, a link alone, a link beside its
//   file, the links of a chain), the rest told as in the list already; the
//   bubble shortens the refusals, the log keeps each of them;
// - the program ends while a folder of 3,000 files is being added: the rows
//   came as the walk found them and the bottom line counted them (the
//   files' names, not the folder's); the end stops the adding at once and
//   says so, not that a drive holds it.
#include <gtest/gtest.h>

#include <QLabel>
#include <QListWidget>
#include <QPushButton>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <random>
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

// The list as the user sees it, top to bottom: each row's title.
std::vector<std::string> af_rows(Tvexa_mainform* form) {
    std::vector<std::string> out;
    for (int i = 0; i < form->LbConvert()->count(); ++i)
        if (TVexaItem* row = TVexaItem::of(form->LbConvert()->item(i)))
            out.push_back(row->task()->engine_task()->source().display_title);
    return out;
}

// The texts of the root log's lines that begin with prefix.
std::vector<std::string> af_logged(const std::string& prefix) {
    std::vector<std::string> out;
    if (auto root = log::root_log_group())
        for (const auto& e : root->child_list())
            if (e->text().rfind(prefix, 0) == 0) out.push_back(e->text());
    return out;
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
    // A link's row is the file's it leads to.
    const std::string in_store = sfs::canonical(store).string(), at = sfs::canonical(odd).string();

    {
        SCOPED_TRACE("the first session: the folder added, the Latin-1 clip converted");
        AfProgram program;
        ASSERT_TRUE(program.start());
        ASSERT_TRUE(orvid::test::drop_paths(program.main_form, {odd}));
        program.main_form->wait_workers();
        EXPECT_EQ(program.repo->tasks().size(), 4u);
        for (const std::string& s : {at + "/caf\xE9.mkv", in_store + "/film.mkv", in_store + "/trip.mp4",
                                     at + "/song.mp3"}) {
            SCOPED_TRACE(s);
            const auto t = program.task_of(s);
            ASSERT_TRUE(t);
            EXPECT_TRUE(program.ready(t)) << "state " << int(t->get_state()) << ": " << af_detail(t);
        }
        EXPECT_TRUE(program.told.empty()) << program.told.front();
        const auto t = program.task_of(at + "/caf\xE9.mkv");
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
        EXPECT_EQ(stored.medias, std::vector<std::string>{at + "/caf\xE9.mkv"});
        program.stop();
    }

    {
        SCOPED_TRACE("a restart: the rows are back for the same files");
        AfProgram program;
        ASSERT_TRUE(program.start());
        EXPECT_EQ(program.repo->tasks().size(), 4u);
        const auto t = program.task_of(at + "/caf\xE9.mkv");
        ASSERT_TRUE(t);
        EXPECT_EQ(t->get_state(), eng::task_done);
        EXPECT_TRUE(program.ready(program.task_of(at + "/song.mp3")));
        // Dropped alone, the file is that row's.
        ASSERT_TRUE(orvid::test::drop_paths(program.main_form, {latin}));
        program.main_form->wait_workers();
        EXPECT_TRUE(wait_gui([&] { return !program.told.empty(); }, 10));
        EXPECT_EQ(program.told, std::vector<std::string>{"\"" + cafe + "\" is in the list already"});
        EXPECT_EQ(program.repo->tasks().size(), 4u);
        program.stop();
    }
}

TEST(AddedFolderScenario, ASeasonInNameOrderOneRowAFileAndEveryRefusalLogged) {
    orvid::test::InProcessHome home;
    const std::string season = home.media("season"), store = home.media("store"), pair = home.media("pair"),
                      chain = home.media("chain");
    for (const auto& f : {season, store, pair, chain}) sfs::create_directories(f);
    // Extras whose accented letters stand among their letters.
    std::vector<std::string> episodes = {"\xC3\x89" "cole"};
    for (int i = 1; i <= 24; ++i) {
        episodes.push_back("Ep " + std::to_string(i));
        if (i == 3) episodes.push_back("ep 3b");
    }
    episodes.push_back("Z\xC3\xA8" "bre");
    // Names that are no UTF-8 come last, titled as the Latin-1 they are.
    std::vector<std::string> made = episodes;
    made.push_back("\xA0" "2");
    made.push_back("\xA0" "1");
    episodes.push_back("\xC2\xA0" "1");
    episodes.push_back("\xC2\xA0" "2");
    // Made in a shuffled order, so that the folder keeps them in none.
    std::shuffle(made.begin(), made.end(), std::mt19937(97));
    for (const auto& e : made) orvid::test::write_file(season + "/" + e + ".mkv", "no video");
    const std::string real1 = store + "/real1.mkv";
    orvid::test::write_file(real1, "no video");
    sfs::create_symlink(real1, store + "/alias.mkv");
    orvid::test::write_file(pair + "/own.mkv", "no video");
    sfs::create_symlink("own.mkv", pair + "/own link.mkv");
    std::string to = real1;
    for (int i = 1; i <= 45; ++i) {
        const std::string link = chain + "/link" + std::to_string(i) + ".mkv";
        sfs::create_symlink(to, link);
        to = link;
    }

    AfProgram program;
    ASSERT_TRUE(program.start());
    ASSERT_TRUE(orvid::test::drop_paths(program.main_form, {season}));
    program.main_form->wait_workers();
    ASSERT_TRUE(wait_gui([&] { return af_rows(program.main_form).size() == episodes.size(); }, 30));
    EXPECT_EQ(af_rows(program.main_form), episodes) << "rows in the order of the names";
    std::vector<eng::Iffmpeg_conversion_taskPtr> tasks = program.repo->tasks();
    std::sort(tasks.begin(), tasks.end(), [](const auto& a, const auto& b) {
        return a->convert_settings().list_order < b->convert_settings().list_order;
    });
    std::vector<std::string> converting;
    for (const auto& t : tasks) converting.push_back(t->source().display_title);
    EXPECT_EQ(converting, episodes) << "converted in that order";

    SCOPED_TRACE("one file, one row");
    ASSERT_TRUE(orvid::test::drop_paths(program.main_form, {real1, real1, store + "/alias.mkv", pair, chain}));
    program.main_form->wait_workers();
    EXPECT_TRUE(wait_gui([&] { return !program.told.empty(); }, 10));
    ASSERT_TRUE(wait_gui([&] { return af_rows(program.main_form).size() >= episodes.size() + 2; }, 30));
    std::vector<std::string> rows = af_rows(program.main_form);
    rows.erase(rows.begin(), rows.begin() + static_cast<long>(episodes.size()));
    // " " comes before ".": the link is the folder's first name.
    EXPECT_EQ(rows, (std::vector<std::string>{"real1", "own link"}));
    EXPECT_EQ(program.repo->tasks().size(), episodes.size() + 2);
    std::vector<std::string> reasons = {"\"real1\" is in the list already", "\"alias\" is in the list already",
                                        "\"own\" is in the list already"};
    for (int i = 1; i <= 40; ++i) reasons.push_back("\"link" + std::to_string(i) + "\" is in the list already");
    for (int i = 41; i <= 45; ++i)
        reasons.push_back("The source \"link" + std::to_string(i) +
                          ".mkv\" cannot be read: Too many levels of symbolic links");
    // Told as the walk and the batches of rows find them: their order is
    // the batches'.
    std::sort(reasons.begin(), reasons.end());
    ASSERT_EQ(program.told.size(), 1u);
    std::vector<std::string> shown;
    for (size_t from = 0, to; from <= program.told[0].size(); from = to + 1) {
        to = std::min(program.told[0].find('\n', from), program.told[0].size());
        shown.push_back(program.told[0].substr(from, to - from));
    }
    ASSERT_EQ(shown.size(), 4u) << program.told[0];
    EXPECT_EQ(shown[3], "(and 45 more)");
    for (size_t i = 0; i < 3; ++i) EXPECT_TRUE(std::binary_search(reasons.begin(), reasons.end(), shown[i])) << shown[i];
    // Each reason in the log, the ones the bubble left out too.
    std::vector<std::string> logged = af_logged("Not added: ");
    for (auto& l : logged) l.erase(0, std::string("Not added: ").size());
    std::sort(logged.begin(), logged.end());
    EXPECT_EQ(logged, reasons);
    program.stop();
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
    std::vector<std::string> said;
    program.stop({}, [&] {
        said = af_logged("The program ends during an addition of files: ");
        stopped_said = !said.empty();
        drive_said = orvid::test::logged("The program ends while the look at an added file waits for its drive");
    });
    EXPECT_LT(program.end_seconds(), 5.0) << program.end_steps();
    EXPECT_TRUE(stopped_said);
    // The files' names are counted, not the folder's own.
    for (const auto& s : said) EXPECT_NE(s.find(" of 3000 names looked at"), std::string::npos) << s;
    EXPECT_FALSE(drive_said) << "no drive held the adding";
}
