// The log viewer following a real engine preparation as it logs: rows arrive
// while the preparation thread writes, the search finds its errors, and the
// report writes the whole run. With ORVID_SCREENSHOT set to a file name the
// window is saved there as a PNG once the run is over.
#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QTest>
#include <cstdlib>

#include "engine/engine_preparation.h"
#include "engine/engine_test_fakes.h"
#include "ffmpeg/encoder_dictionary.h"
#include "gui/hint_bubble.h"
#include "gui/log_tree_view.h"
#include "gui/log_viewer.h"
#include "gui/offscreen_app.h"
#include "log/binary_log.h"
#include "log/log_module.h"
#include "log/log_objects.h"
#include "support/temp_dir.h"

using namespace orvid;
using namespace orvid::engine;
using namespace orvid::gui;
using namespace std::chrono_literals;
using orvid::engine::testing::FakeFactory;
using orvid::engine::testing::RecordingClient;

TEST(LogViewerRun, FollowsARealEnginePreparation) {
    test::offscreen_app();
    log::log_startup();
    test::TempDir work, engine_dir, logs;
    log::register_log_dispatcher(
        log::new_legacy_log_file_dispatcher(logs.file("orvid.log"), "{time} {type}", false));
    ffmpeg::release_encoder_dictionary();
    release_engine_binaries();
    auto dict = std::dynamic_pointer_cast<ffmpeg::TEncoderDictionary>(ffmpeg::get_encoder_dictionary());
    ASSERT_TRUE(dict);
    dict->set_test_profile({"1", "160x120"});
    dict->set_test_timeout_ms(60000);

    TLogViewerForm form;
    form.resize(900, 560);
    form.show();
    auto* model = form.tree()->log_model();
    // What the viewer shows: its rows and the events of the engine's group,
    // which is there already when an earlier test of this process ran the
    // engine.
    auto shown = [&] {
        int n = model->rowCount();
        for (int i = 0; i < model->rowCount(); ++i) {
            const QModelIndex row = model->index(i, 0);
            if (row.data().toString().contains("Conversion engine"))
                n += row.data(TLogTreeModel::CountRole).toString().section(' ', 0, 0).toInt();
        }
        return n;
    };
    const int shown_before = shown();

    TConversionRepoConfig c;
    c.working_folder = work.str();
    const std::string engine_folder = engine_dir.str();  // empty: the programs on PATH
    c.engine_folder = [engine_folder] { return engine_folder; };
    c.task_factory = std::make_shared<FakeFactory>();
    auto repo = new_conversion_repo(std::move(c));
    auto client = std::make_shared<RecordingClient>();
    repo->register_client(client);
    ASSERT_TRUE(repo->prepare_start());

    // The GUI thread keeps running while the preparation logs.
    int seen_while_running = 0;
    QElapsedTimer t;
    t.start();
    while (!client->wait_final(0ms) && t.elapsed() < 300000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        seen_while_running = std::max(seen_while_running, model->rowCount());
    }
    ASSERT_TRUE(client->wait_final(0ms));
    QCoreApplication::processEvents();
    EXPECT_GT(shown(), shown_before) << "rows came while the run logged";

    // The run's group: opened, its rows read from the events.
    int repo_row = -1;
    for (int i = 0; i < model->rowCount(); ++i)
        if (model->index(i, 0).data().toString().contains("Conversion engine")) repo_row = i;
    ASSERT_GE(repo_row, 0);
    const QModelIndex gi = model->index(repo_row, 0);
    form.tree()->expand(gi);
    QCoreApplication::processEvents();
    EXPECT_GT(model->rowCount(gi), 0);

    // Highlight error agrees with the log's own search.
    auto root = log::root_log_group();
    log::ILogEventPtr first_error;
    const bool has_error = root->select_next(
        first_error, log::Tlog_kinds{log::LK_SHOWSTOPPER, log::LK_CRITICAL, log::LK_EXCEPTION, log::LK_ERROR});
    form.tree()->setCurrentIndex({});
    form.ButtonHighlightErrorClick();
    if (has_error)
        EXPECT_EQ(form.tree()->selected_event(), first_error);
    else
        EXPECT_EQ(form.bubble()->text(), "No error found in log");

    form.ButtonReportClick();
    ASSERT_TRUE(QTest::qWaitFor([&] { return form.report_button()->isEnabled(); }, 20000));
    auto back = log::new_log_root();
    ASSERT_TRUE(log::log_load_from_file(back, logs.file("orvid.binlog")));
    EXPECT_NE(back->print(nullptr, 4, "{time} {type}", false, true).find("Conversion engine"),
              std::string::npos);
    if (const char* shot = std::getenv("ORVID_SCREENSHOT")) {
        QCoreApplication::processEvents();
        EXPECT_TRUE(form.grab().save(QString::fromLocal8Bit(shot), "PNG"));
    }
    form.BtCancelClick();

    form.tree()->set_display_root(nullptr);
    log::shutdown_log_dispatchers();
    repo.reset();
}
