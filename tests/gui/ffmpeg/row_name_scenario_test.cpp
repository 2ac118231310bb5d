// A row's name field while the window closes, through the program as main
// wires it, offscreen, in private XDG folders, with Debian's ffmpeg, across
// restarts in this process. The window's end clears the engine's tasks
// before its rows go, and a name field that held the focus tells of its
// last edit as it goes: that late word renames nothing and never writes the
// cleared task's empty settings over its record, for a row added in this
// session and for one restored at start-up alike. The next start shows the
// row as it was (its length, its output's kind, its name).
#include <gtest/gtest.h>

#include <QApplication>
#include <QLineEdit>
#include <QTest>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "engine/conversion_repository.h"
#include "engine/ffmpeg/conversion_task_test.h"
#include "gui/conversion_list_item.h"
#include "gui/drop_paths.h"
#include "gui/ffmpeg/program_in_process.h"
#include "gui/main_window.h"
#include "support/temp_dir.h"

using namespace orvid;
using namespace orvid::gui;
namespace eng = orvid::engine;
using orvid::test::wait_gui;

namespace {

std::string rn_detail(TVexaItem* row) {
    return row ? row->StylesData("LabelDetail.Text").toString().toStdString() : std::string();
}

// The user types a name in the row's field and presses Enter; the name is
// taken by another file, so the row refuses it and shows its own again. The
// field keeps the focus.
void rn_refused_rename(Tvexa_mainform* form, TVexaItem* row, const char* name) {
    form->show();
    form->activateWindow();
    QApplication::setActiveWindow(form);
    auto* edit = row->element_as<QLineEdit>("FinalNameEdit");
    ASSERT_TRUE(edit);
    edit->setFocus(Qt::MouseFocusReason);
    edit->selectAll();
    QTest::keyClicks(edit, name);
    QTest::keyClick(edit, Qt::Key_Return);
    ASSERT_TRUE(wait_gui(
        [&] { return row->StylesData("FinalNameEdit.Hint").toString().contains("exists already"); }, 30))
        << row->StylesData("FinalNameEdit.Hint").toString().toStdString();
    EXPECT_EQ(edit->text(), "clip");
}

// The task's record on disk is still its own: the source, the hash, the
// output's folder, kind and name, the streams.
void rn_expect_whole_record(const std::string& settings_file, const std::string& hash, const std::string& source,
                            const std::string& folder) {
    const auto js = nlohmann::json::parse(orvid::test::read_file(settings_file), nullptr, false);
    ASSERT_TRUE(js.is_object()) << settings_file;
    EXPECT_EQ(js["media_source"]["medias"], nlohmann::json::array({source})) << js.dump();
    EXPECT_EQ(js.value("hash", ""), hash) << js.dump();
    EXPECT_EQ(js.value("final_folder", ""), folder);
    EXPECT_EQ(js.value("final_name", ""), "clip");
    EXPECT_EQ(js.value("final_ext", ""), ".mp4");
    EXPECT_FALSE(js.value("out_videos", nlohmann::json::array()).empty()) << js.dump();
}

}  // namespace

TEST(RowNameScenario, ANameFieldLeftAsTheWindowClosesKeepsTheTasksRecord) {
    orvid::test::InProcessHome home;
    const std::string clip = home.media("clip.mkv");
    eng::test::make({"-f", "lavfi", "-i", "testsrc=size=160x120:rate=10:d=1", "-c:v", "mpeg4", clip});
    orvid::test::write_file(home.videos("taken.mp4"), "another file of that name");
    std::string settings_file, hash;

    for (const char* session : {"the session that adds it", "the session that restores it"}) {
        SCOPED_TRACE(session);
        orvid::test::InProcessProgram program("{5C2B7E94-1A3D-4F6B-9E08-D7A4C3B21F65}");
        ASSERT_TRUE(program.start());
        if (settings_file.empty()) {
            ASSERT_TRUE(orvid::test::drop_paths(program.main_form, {clip}));
            program.main_form->wait_workers();
        }
        eng::Iffmpeg_conversion_taskPtr t;
        ASSERT_TRUE(wait_gui([&] { return (t = program.task_of(clip)) != nullptr; }, 60));
        ASSERT_TRUE(wait_gui([&] { return orvid::test::row_of(t) && t->get_state() == eng::task_ready; }, 120));
        TVexaItem* row = orvid::test::row_of(t);
        ASSERT_TRUE(wait_gui([&] { return rn_detail(row).rfind("00:00:01 -> mp4", 0) == 0; }, 30)) << rn_detail(row);
        settings_file = t->settings_file();
        hash = t->hash();
        rn_refused_rename(program.main_form, row, "taken");
        t.reset();
        program.stop();
        rn_expect_whole_record(settings_file, hash, clip, home.file("home/Videos"));
        EXPECT_EQ(orvid::test::read_file(home.videos("taken.mp4")), "another file of that name");
    }

    SCOPED_TRACE("the next start");
    orvid::test::InProcessProgram program("{5C2B7E94-1A3D-4F6B-9E08-D7A4C3B21F65}");
    ASSERT_TRUE(program.start());
    auto t = program.task_of(clip);
    ASSERT_TRUE(t);
    ASSERT_TRUE(wait_gui([&] { return orvid::test::row_of(t) && t->get_state() == eng::task_ready; }, 120));
    TVexaItem* row = orvid::test::row_of(t);
    EXPECT_TRUE(wait_gui([&] { return rn_detail(row).rfind("00:00:01 -> mp4", 0) == 0; }, 30)) << rn_detail(row);
    EXPECT_EQ(row->StylesData("FinalNameEdit.Text").toString(), "clip");
    EXPECT_EQ(t->final_file(), home.videos("clip.mp4"));
    t.reset();
    program.stop();
}
