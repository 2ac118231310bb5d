// The rows the user looks at are served first, through the program as main
// wires it (offscreen, private XDG folders, Debian's ffmpeg): a folder of
// many videos dropped, the list scrolled to its end, and the rows in view
// there get their analyses and thumbnails while most rows above still wait
// for theirs; the program's end then logs no critical line, and one line
// that counts the analyses it stopped.
#include <gtest/gtest.h>

#include <QListWidget>
#include <QScrollBar>

#include <cstdio>
#include <set>
#include <string>

#include "engine/ffmpeg/conversion_task_test.h"
#include "gui/conversion_list_item.h"
#include "gui/conversion_list_view.h"
#include "gui/drop_paths.h"
#include "gui/ffmpeg/scenario_names.h"

namespace {

constexpr int kRows = 160;

// A folder of count copies (not links: each its own file) of one short video.
std::string make_video_folder(const orvid::test::InProcessHome& home, int count) {
    const std::string clip = home.file("clip.mkv"), folder = home.media("folder");
    eng::test::make({"-f", "lavfi", "-i", "testsrc=size=96x64:rate=10:d=2", "-c:v", "libx264", "-preset",
                     "ultrafast", clip});
    sfs::create_directories(folder);
    char name[32];
    for (int i = 0; i < count; ++i) {
        std::snprintf(name, sizeof name, "/v%04d.mkv", i);
        sfs::copy_file(clip, folder + name);
    }
    return folder;
}

bool has_thumbnail(const eng::Iffmpeg_conversion_taskPtr& t) {
    orvid::base::TBytes png;
    return t && t->load_preview_bitmap(png) && png.size() > 32;
}

}  // namespace

TEST(RowsInViewScenario, TheRowsAtTheListsEndGetTheirThumbnailsBeforeTheRowsAbove) {
    orvid::test::InProcessHome home;
    const std::string folder = make_video_folder(home, kRows);
    orvid::test::InProcessProgram program("{6B1E4F2A-93C7-4D58-A0E6-2F8B7C1D5E94}");
    ASSERT_TRUE(program.start());
    ASSERT_TRUE(orvid::test::drop_paths(program.main_form, {folder}));
    QListWidget* list = program.main_form->LbConvert();
    ASSERT_TRUE(wait_gui([&] { return list->count() == kRows; }, 300)) << list->count() << " rows";
    // The user goes to the list's end, as to the newest files.
    list->scrollToBottom();
    auto* binder = orvid::gui::TVexaListBinder::find(list);
    ASSERT_TRUE(binder);
    std::vector<eng::Iffmpeg_conversion_taskPtr> in_view;
    const auto view_served = [&] {
        in_view.clear();
        for (auto* row : binder->rows_in_view())
            if (auto view = row->task()) in_view.push_back(view->engine_task());
        if (in_view.empty()) return false;
        for (const auto& t : in_view)
            if (!has_thumbnail(t)) return false;
        return true;
    };
    ASSERT_TRUE(wait_gui(view_served, 600)) << in_view.size() << " rows in view";
    // Counted at once: the rows above go on getting theirs meanwhile.
    const std::set<eng::Iffmpeg_conversion_task*> shown = [&] {
        std::set<eng::Iffmpeg_conversion_task*> s;
        for (const auto& t : in_view) s.insert(t.get());
        return s;
    }();
    int above = 0, above_served = 0;
    for (const auto& t : program.repo->tasks()) {
        if (shown.count(t.get())) continue;
        ++above;
        if (has_thumbnail(t)) ++above_served;
    }
    std::printf("rows in view %zu, served while %d of the %d rows out of view had their thumbnails\n", in_view.size(),
                above_served, above);
    EXPECT_GE(in_view.size(), 3u);
    auto* last = orvid::gui::TVexaItem::of(list->item(list->count() - 1));
    ASSERT_TRUE(last && last->task());
    EXPECT_TRUE(shown.count(last->task()->engine_task().get())) << "the rows in view are the list's last";
    EXPECT_LT(above_served, above / 2) << "the rows in view waited behind those above";

    // The end stops the analyses still waiting: no row says it failed, the
    // engine says once how many it stopped.
    std::vector<orvid::log::ILogGroupPtr> logs{program.repo->log_group()};
    int waiting = 0;
    for (const auto& t : program.repo->tasks()) {
        if (auto task = std::dynamic_pointer_cast<eng::Tffmpeg_conversion_task>(t)) logs.push_back(task->log_group());
        const auto st = t->get_state();
        if (st == eng::task_new || st == eng::task_probe_queued || st == eng::task_probing) ++waiting;
    }
    int critical = 0;
    std::vector<std::string> told;
    program.stop({}, [&] {
        for (const auto& g : logs) {
            if (!g) continue;
            critical += g->kind_count(orvid::log::LK_CRITICAL);
            for (const auto& e : g->child_list())
                if (e->text().rfind("Program shut-down: ", 0) == 0 || e->text() == "Source analysis stopped")
                    told.push_back(e->text());
        }
    });
    std::printf("analyses waiting at the end: %d; the end said: %s\n", waiting,
                ::testing::PrintToString(told).c_str());
    EXPECT_EQ(critical, 0) << "critical lines in the rows' logs after a normal end";
    // Some may end well while the end begins; dozens cannot.
    if (waiting >= 40) {
        ASSERT_EQ(told.size(), 1u) << ::testing::PrintToString(told);
        EXPECT_TRUE(told[0].find(" source analyses stopped") != std::string::npos) << told[0];
    }
}
