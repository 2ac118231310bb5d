#include <gtest/gtest.h>

#include <QThread>
#include <QEventLoop>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <thread>

#include "gui/gui_message_processor.h"
#include "offscreen_app.h"

using namespace orvid;
using base::TWaitResult;

namespace {
class GuiWait : public ::testing::Test {
protected:
    void SetUp() override {
        test::offscreen_app();
        gui::install_gui_wait_support();
    }
};
}  // namespace

TEST_F(GuiWait, TimesOutWithoutAnyGuiActivity) {
    auto w = proc::new_generic_wait();
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(w->GuiReactiveWait(nullptr, 80), TWaitResult::wrTimeout);
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(took, std::chrono::milliseconds(75));
    EXPECT_LT(took, std::chrono::seconds(20));
    EXPECT_EQ(w->GuiReactiveWait(nullptr, 0), TWaitResult::wrTimeout);
}

TEST_F(GuiWait, WakesPromptlyWhenCompletedFromAnotherThread) {
    auto w = proc::new_generic_wait();
    std::atomic<bool> go{false};
    std::thread t([&] {
        while (!go.load()) std::this_thread::yield();
        w->complete(true);
    });
    // The GUI keeps running while it waits: a timer of the GUI thread starts
    // the worker, which then completes with no further GUI event.
    int ticks = 0;
    QTimer::singleShot(0, [&] {
        ++ticks;
        go = true;
    });
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(w->GuiReactiveWait(nullptr, 0xFFFFFFFFu), TWaitResult::wrSignaled);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20));
    EXPECT_EQ(ticks, 1) << "GUI events were handled during the wait";
    t.join();
}

TEST_F(GuiWait, QuitRequestAbandonsTheWait) {
    auto w = proc::new_generic_wait();
    QTimer::singleShot(0, [] { QCoreApplication::postEvent(QCoreApplication::instance(), new QEvent(QEvent::Quit)); });
    EXPECT_EQ(w->GuiReactiveWait(nullptr, 60000), TWaitResult::wrAbandoned);
    EXPECT_FALSE(w->Getfinished()) << "the wait itself is unaffected";
    // The quit request ends the application's loop: a run of it takes the
    // request back, so the next tests' dialogs get loops that run.
    QCoreApplication::removePostedEvents(QCoreApplication::instance(), QEvent::Quit);
    QTimer::singleShot(0, [] { QCoreApplication::exit(0); });
    QCoreApplication::exec();
    QEventLoop probe;
    bool ran = false;
    QTimer::singleShot(0, &probe, [&] {
        ran = true;
        probe.quit();
    });
    probe.exec();
    EXPECT_TRUE(ran) << "a later event loop runs";
    gui::install_gui_wait_support();  // a new run of the application
}

TEST_F(GuiWait, MainThreadCallbackRunsOnTheGuiThreadWithResult) {
    auto w = proc::new_generic_wait_integer();
    std::atomic<bool> on_gui{false};
    std::atomic<int> value{0};
    auto done = proc::new_generic_wait();
    w->InstallCompletionCallback(
        proc::TGenericWaitWithResultCompletionCallback<int32_t>(
            [&, done](std::shared_ptr<proc::IGenericWaitClientWithResult<int32_t>>, int32_t v) {
                on_gui = QThread::currentThread() == QCoreApplication::instance()->thread();
                value = v;
                done->complete(true);
            }),
        true);
    std::thread t([w] { w->complete(true, 7); });
    EXPECT_EQ(done->GuiReactiveWait(nullptr, 60000), TWaitResult::wrSignaled);
    t.join();
    EXPECT_TRUE(on_gui.load());
    EXPECT_EQ(value.load(), 7);
}

#include "proc/run_and_wait.h"

TEST_F(GuiWait, ProcessEndReachesAMainThreadClientWhileTheGuiWaits) {
    struct Client : proc::IRunTerminationEvent {
        std::atomic<int> calls{0};
        std::atomic<bool> on_gui{false};
        bool call_in_main_thread() override { return true; }
        void process_ended(const std::shared_ptr<proc::IRunWait>&) override {
            ++calls;
            on_gui = QThread::currentThread() == QCoreApplication::instance()->thread();
        }
    };
    std::shared_ptr<proc::IRunWait> rw;
    ASSERT_TRUE(proc::shell_execute_argv(rw, {"sleep", "0.2"}, "", false, false, true));
    auto client = std::make_shared<Client>();
    rw->SetCompletionEvent(client);
    int ticks = 0;
    QTimer t;
    QObject::connect(&t, &QTimer::timeout, [&] { ++ticks; });
    t.start(10);
    // Waiting with the processor keeps the GUI thread handling its events,
    // so the watcher's hand-over to the GUI thread goes through.
    auto gmp = gui::new_gui_message_processor();
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    EXPECT_EQ(rw->wait(60000, gmp), 0);
    // Once the end is seen, the GUI thread's loop takes the client's call.
    while (client->calls.load() == 0 && std::chrono::steady_clock::now() < end)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    EXPECT_EQ(client->calls.load(), 1);
    EXPECT_TRUE(client->on_gui.load());
    EXPECT_GT(ticks, 0) << "GUI events were handled between the slices";
    EXPECT_EQ(rw->state(), proc::ptsExited);
}
