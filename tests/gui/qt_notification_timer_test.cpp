/*
 * Runs a notification service on Qt's event loop in an offscreen application and checks when
 * queued notifications reach a form, in what order and on which thread. Tests push notifications,
 * then pump events through run_until until the form has recorded the expected uids. Calling
 * answer() plays the user closing the form: it hands the notification back through the stored
 * callback, after which a later tick can show the next one. Because the showing is driven by
 * events, a plain sleep on the test's thread would not make progress.
 */
#include <gtest/gtest.h>

#include <QDialog>
#include <QThread>
#include <QTimer>
#include <chrono>
#include <functional>
#include <thread>

#include "base/highres_time.h"
#include "gui/qt_notification_timer.h"
#include "offscreen_app.h"

using namespace orvid;
using namespace orvid::log;

namespace {

// A dialog form that shows notifications, as the program's dialogs do.
class TestDialog : public QDialog, public InotificationGuiConnector {
public:
    explicit TestDialog(std::string id) : id_(std::move(id)) {}
    std::string getdialog_id() override { return id_; }
    bool show_dialog(const INotificationInstancePtr& inst, TOnCompleteNotifEvent done) override {
        on_gui_thread.push_back(QThread::currentThread() == QCoreApplication::instance()->thread());
        shown.push_back(inst->uid());
        current = inst;
        // Keeping the callback uncalled leaves the notification active until answer(). show()
        // returns at once, unlike a modal exec(), so the test keeps control of the event loop.
        done_ = std::move(done);
        show();
        return true;
    }
    bool close_dialog(bool) override { return true; }
    void update_dialog(const std::shared_ptr<void>&, std::string_view) override {}
    // Needs an earlier show_dialog, since current is null before it. The result is set before the
    // callback runs, so the receiver can read it from the instance.
    void answer(int32_t mr) {
        hide();
        current->set_modal_result(mr);
        // Moved to a local first, so a show_dialog reached from inside the call could store a new
        // callback without replacing the one being executed.
        auto d = std::move(done_);
        d(current);
    }
    std::string id_;
    std::vector<std::string> shown;
    std::vector<bool> on_gui_thread;
    INotificationInstancePtr current;
    TOnCompleteNotifEvent done_;
};

// The condition is tested before events are pumped, so one that already holds returns true without
// processing anything. The deadline is looked at only between passes.
bool run_until(const std::function<bool()>& cond, int seconds = 30) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end) return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    }
    return true;
}

class QtNotifications : public ::testing::Test {
protected:
    void SetUp() override {
        // Comes first because Qt needs an application object before a widget is constructed.
        test::offscreen_app();
        svc = std::make_shared<TnotificationService>(std::make_shared<gui::TQtNotificationPlatform>());
        dialog = new TestDialog("TGeneralDialog");
        // The form belongs to Qt; the queue holds it without owning it.
        svc->RegisterGuiConnector(InotificationGuiConnectorPtr(dialog, [](InotificationGuiConnector*) {}));
        svc->start();
    }
    void TearDown() override {
        // Stopped while the form still exists, as the registered pointer does not keep it alive.
        svc->stop();
        delete dialog;
    }
    INotificationInstancePtr make(const std::string& uid, SDialogFlags flags = 0) {
        auto n = new_notification(uid, "TGeneralDialog");
        n->set_dialog_flags(flags);
        return n;
    }
    std::shared_ptr<TnotificationService> svc;
    TestDialog* dialog = nullptr;
};

}  // namespace

TEST_F(QtNotifications, QueueOnTheGuiTimer) {
    const auto once = dialog_flag(dialogflag_showonce);
    ASSERT_TRUE(svc->PushNotification(make("update_available", once)));
    EXPECT_FALSE(svc->PushNotification(make("update_available", once))) << "showonce refused while queued";
    // Pushed before need_restart on purpose: being shown after it would be wrong in plain push
    // order, so the test proves that a waiting show time does not block the queue.
    auto future = make("future");
    future->set_show_time(base::local_datetime_now() + 1.0);
    ASSERT_TRUE(svc->PushNotification(future));
    ASSERT_TRUE(svc->PushNotification(make("need_restart")));

    ASSERT_TRUE(run_until([&] { return dialog->shown.size() == 1; })) << "the GUI timer shows the first";
    EXPECT_EQ(dialog->shown[0], "update_available");
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_TRUE(svc->PushNotification(make("update_available", once))) << "accepted once the first left the queue";

    int deferred = 0;
    svc->call_when_none_active([&] { ++deferred; });
    // One dialog at a time: the next waits for the close, however many ticks pass.
    const size_t queued = svc->queued_count();
    // Two probe ticks of 1000 ms give the service about two seconds of running event loop in which
    // a second dialog would appear if the open one did not hold it back.
    QTimer probe;
    int ticks = 0;
    QObject::connect(&probe, &QTimer::timeout, [&] { ++ticks; });
    probe.start(1000);
    ASSERT_TRUE(run_until([&] { return ticks >= 2; }));
    EXPECT_EQ(dialog->shown.size(), 1u);
    EXPECT_EQ(svc->queued_count(), queued);
    EXPECT_EQ(deferred, 0);

    dialog->answer(1);
    EXPECT_EQ(deferred, 0) << "deferred calls wait for a tick after the close";
    ASSERT_TRUE(run_until([&] { return deferred == 1; }));
    ASSERT_TRUE(run_until([&] { return dialog->shown.size() == 2; }));
    EXPECT_EQ(dialog->shown[1], "need_restart") << "the future one waits, later ones go first";
    dialog->answer(1);
    ASSERT_TRUE(run_until([&] { return dialog->shown.size() == 3; }));
    EXPECT_EQ(dialog->shown[2], "update_available");
    dialog->answer(1);
    // Four pushes were accepted and three were shown and answered, which leaves one.
    EXPECT_EQ(svc->queued_count(), 1u) << "only the future one is left";
    for (bool b : dialog->on_gui_thread) EXPECT_TRUE(b);
}

TEST_F(QtNotifications, ImmediateFromAWorkerThreadShowsOnTheGuiThread) {
    ASSERT_TRUE(svc->PushNotification(make("conversion_still_running")));
    ASSERT_TRUE(run_until([&] { return dialog->shown.size() == 1; }));
    bool pushed = false;
    // The first dialog stays unanswered, so the second one appearing shows that the immediate flag
    // does not wait for a close. The join blocks this thread without pumping events, so the push
    // has to return before the dialog is shown.
    std::thread worker([&] { pushed = svc->PushNotification(make("file_overwrite", dialog_flag(Dialogflag_immediate))); });
    worker.join();
    EXPECT_TRUE(pushed);
    ASSERT_TRUE(run_until([&] { return dialog->shown.size() == 2; }));
    EXPECT_EQ(dialog->shown[1], "file_overwrite");
    EXPECT_TRUE(dialog->on_gui_thread[1]);
}

TEST_F(QtNotifications, DestroyedFormLeavesTheRegistry) {
    auto* other = new TestDialog("TargetFileChoice");
    svc->RegisterGuiConnector(InotificationGuiConnectorPtr(other, [](InotificationGuiConnector*) {}));
    EXPECT_TRUE(svc->have_connector("TargetFileChoice"));
    // No call to the service is made here: destroying the form alone must drop its entry, while
    // the fixture's dialog, under another id, stays registered.
    delete other;
    EXPECT_FALSE(svc->have_connector("TargetFileChoice"));
    EXPECT_TRUE(svc->have_connector("TGeneralDialog"));
}
