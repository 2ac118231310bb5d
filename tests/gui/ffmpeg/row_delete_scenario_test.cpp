// Removing rows and opening Settings through the program as main wires it,
// offscreen, in private XDG folders, with Debian's ffmpeg: a row's ✕ and
// "Clear all the finished conversion" take the rows away at once and the
// tasks' records leave the data folder afterwards, and neither they nor
// opening Settings (which looks for ffmpeg and ffprobe on PATH) make a file
// call on the window's thread. The platform layer tells each call that
// reaches the file system by a path, with the thread that makes it.
#include <gtest/gtest.h>

#include <QPushButton>
#include <QTimer>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/ffmpeg/conversion_task_test.h"
#include "gui/app_forms.h"
#include "gui/drop_paths.h"
#include "gui/ffmpeg/program_in_process.h"
#include "gui/html_label.h"
#include "gui/settings_editor.h"
#include "gui/settings_form.h"
#include "support/thread_file_calls.h"

using namespace orvid;
using namespace orvid::gui;
namespace eng = orvid::engine;
using orvid::test::wait_gui;

namespace {

// The files anywhere under folder whose name holds the hash.
std::vector<std::string> rd_files_of(const std::string& folder, const std::string& hash) {
    // An empty hash would match every file name, since find("") returns 0, so callers check that
    // the hash isn't empty before they rely on the result.
    std::vector<std::string> out;
    std::error_code ec;
    // With the error_code forms, a folder that can't be opened gives an empty list instead of an
    // exception.
    for (auto it = std::filesystem::recursive_directory_iterator(folder, ec);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
        if (it->path().filename().string().find(hash) != std::string::npos) out.push_back(it->path().string());
    return out;
}

// A file that isn't a video may end in any of these three states, so the test accepts whichever
// one the analysis reaches.
bool rd_failed(const eng::Iffmpeg_conversion_taskPtr& t) {
    const auto s = t->get_state();
    return s == eng::task_probe_failed || s == eng::task_probe_no_media || s == eng::task_invalid;
}

}  // namespace

TEST(RowDeleteScenario, RowsGoAtOnceTheirRecordsAfterAndTheWindowsThreadTouchesNoFile) {
    orvid::test::InProcessHome home;
    const std::string kept = home.media("kept.mkv"), removed = home.media("removed.mkv");
    for (const auto& clip : {kept, removed})
        eng::test::make({"-f", "lavfi", "-i", "testsrc=size=160x120:rate=10:d=1", "-c:v", "mpeg4", clip});
    const std::string bad1 = home.media("bad1.mkv"), bad2 = home.media("bad2.mkv");
    orvid::test::write_file(bad1, "no video in here");
    orvid::test::write_file(bad2, "nor here");

    orvid::test::InProcessProgram program("{8E1F4A27-6C3B-4D95-B0A2-3F7C9E51D846}");
    ASSERT_TRUE(program.start());
    ASSERT_TRUE(orvid::test::drop_paths(program.main_form, {kept, removed, bad1, bad2}));
    program.main_form->wait_workers();
    std::map<std::string, eng::Iffmpeg_conversion_taskPtr> tasks;
    for (const auto& source : {kept, removed, bad1, bad2}) {
        SCOPED_TRACE(source);
        eng::Iffmpeg_conversion_taskPtr t;
        // The condition also stores the task in t, so t is set once the wait succeeds.
        ASSERT_TRUE(wait_gui([&] { return (t = program.task_of(source)) != nullptr; }, 60));
        const bool good = source == kept || source == removed;
        // The task and its row are waited for together, because the steps below need both: the
        // clips must be ready and the two text files must have failed.
        ASSERT_TRUE(wait_gui(
            [&] { return orvid::test::row_of(t) && (good ? t->get_state() == eng::task_ready : rd_failed(t)); }, 120))
            << t->get_state();
        tasks[source] = t;
    }
    const std::string data = home.file("data");
    std::map<std::string, std::string> hash;
    // The hashes are read while all four tasks are still listed; they are the key for searching
    // the data folder after the rows are gone.
    for (const auto& [source, t] : tasks) hash[source] = t->hash();
    ASSERT_FALSE(hash[removed].empty());
    // Without records here, the empty list expected after the removal would prove nothing.
    ASSERT_FALSE(rd_files_of(data, hash[removed]).empty()) << "the task has records to delete";
    ASSERT_FALSE(rd_files_of(data, hash[kept]).empty());
    ASSERT_EQ(program.main_form->LbConvert()->count(), 4);

    orvid::test::ThreadFileCalls calls;  // on the window's thread
    const std::vector<std::string> home_paths{home.file("")};

    SCOPED_TRACE("a row's ✕");
    TVexaItem* row = orvid::test::row_of(tasks[removed]);
    auto* remove = row->element_as<QPushButton>("ButtonRemove");
    ASSERT_TRUE(remove);
    // Recording starts only once the button is found, and runs until the disposal has ended, so it
    // covers the click, the row's removal and the deletion of the records.
    calls.start();
    remove->click();
    // click() runs its slots before it returns and nothing is waited for here, so the table must
    // go from 4 tasks to 3 within the click itself.
    EXPECT_EQ(program.repo->tasks().size(), 3u) << "out of the engine's table at once";
    EXPECT_TRUE(wait_gui([&] { return program.main_form->LbConvert()->count() == 3; }, 10));
    ASSERT_TRUE(wait_gui([&] { return program.repo->pending_disposals() == 0; }, 60));
    EXPECT_EQ(calls.stop(home_paths), std::vector<std::string>{});
    // Searched only after calls.stop(), because this walk reads the data folder on the window's
    // thread and would itself be recorded.
    EXPECT_EQ(rd_files_of(data, hash[removed]), std::vector<std::string>{});

    SCOPED_TRACE("Clear all the finished conversion");
    calls.start();
    program.main_form->ButtonSweepClick();
    // Pointers are compared, so the very task of the kept clip must be the one left: both failed
    // tasks go, the ready one stays.
    EXPECT_EQ(program.repo->tasks(), std::vector<eng::Iffmpeg_conversion_taskPtr>{tasks[kept]});
    EXPECT_TRUE(wait_gui([&] { return program.main_form->LbConvert()->count() == 1; }, 10));
    ASSERT_TRUE(wait_gui([&] { return program.repo->pending_disposals() == 0; }, 60));
    EXPECT_EQ(calls.stop(home_paths), std::vector<std::string>{});
    for (const auto& source : {bad1, bad2}) {
        // A failed task may have no hash, and an empty one would match the kept task's files too.
        if (!hash[source].empty()) {
            EXPECT_EQ(rd_files_of(data, hash[source]), std::vector<std::string>{}) << source;
        }
    }
    EXPECT_FALSE(rd_files_of(data, hash[kept]).empty()) << "the row kept keeps its records";
    EXPECT_EQ(orvid::test::row_of(tasks[kept]), orvid::test::row_of(program.task_of(kept)));

    SCOPED_TRACE("opening Settings");
    QString description;
    bool checked = false;
    // Queued before Settings is opened: the timer fires once events are processed during
    // ButtonSettingsClick(), while the form is up, and its click on Cancel ends the form.
    QTimer::singleShot(0, [&] {
        auto* form = qobject_cast<TSettingsForm*>(app_forms().get(EAppForm::settings));
        if (!form) return;
        auto* binding = form->editor() ? form->editor()->binding_of_setting("bin_folder") : nullptr;
        auto* label = binding ? qobject_cast<TCSSLookupHtLabel*>(binding->FindStyledControl("description")) : nullptr;
        // If the form, binding or label isn't found, checked stays false and the expectation after
        // the form closes reports it.
        checked = wait_gui([&] { return label && !form->engine_check_pending() && !label->HTMLText().isEmpty(); }, 30);
        if (label) description = label->HTMLText();
        form->BtCancel->click();
    });
    calls.start();
    program.main_form->ButtonSettingsClick();
    // The two program names are listed besides the home folder because a search along PATH looks
    // outside that folder.
    EXPECT_EQ(calls.stop({"/ffmpeg", "/ffprobe", home.file("")}), std::vector<std::string>{});
    EXPECT_TRUE(checked);
    EXPECT_TRUE(description.contains("FFmpeg and FFprobe</a> binaries found.")) << description.toStdString();

    // The map still holds the removed tasks too; its references are dropped before the program
    // stops.
    tasks.clear();
    row = nullptr;
    program.stop();
}
