// Update scripts' named actions acting on the Qt program through its host.
#include "gui/application_host.h"

#include <gtest/gtest.h>

#include <QDialog>
#include <QEventLoop>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <thread>

#include "offscreen_app.h"

namespace upd = orvid::update;

namespace {

// Registers the host for one test and clears it on every way out, including a failed ASSERT, so no
// later test acts through it.
struct HostGuard {
    explicit HostGuard(std::shared_ptr<upd::IApplicationHost> h) { upd::register_application_host(std::move(h)); }
    ~HostGuard() { upd::register_application_host(nullptr); }
};

// Runs the GUI loop until pred holds or 10 s pass.
bool spin_until(const std::function<bool()>& pred) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The condition is tested before the deadline, so work finished in the last round still
    // counts.
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

}  // namespace

TEST(QtApplicationHost, ThreadsAndQueuedWork) {
    orvid::test::offscreen_app();
    auto host = orvid::gui::new_qt_application_host();
    EXPECT_TRUE(host->is_main_thread());
    // Both start opposite to the expected values, so a lambda that never ran fails the test.
    std::atomic<bool> other_is_main{true}, ran_on_main{false};
    std::thread t([&] {
        other_is_main = host->is_main_thread();
        host->queue_to_main([&] { ran_on_main = host->is_main_thread(); });
    });
    // The GUI thread is blocked here, so queue_to_main must return without waiting for the queued
    // work, or both threads would hang.
    t.join();
    EXPECT_FALSE(other_is_main);
    EXPECT_TRUE(spin_until([&] { return ran_on_main.load(); })) << "queued work runs on the GUI thread";
}

TEST(QtApplicationHost, FormCloseActionsReachTheActiveDialog) {
    orvid::test::offscreen_app();
    HostGuard guard(orvid::gui::new_qt_application_host());
    QDialog dlg;
    dlg.show();
    QApplication::setActiveWindow(&dlg);
    // Activation arrives through the event loop, and the script closes whichever window is active,
    // so it must not run earlier.
    ASSERT_TRUE(spin_until([&] { return QApplication::activeWindow() == &dlg; }));
    // A modal result ends the dialog with that result.
    EXPECT_TRUE(upd::run_action_script("formclose 7", nullptr, nullptr));
    EXPECT_EQ(dlg.result(), 7);
    EXPECT_FALSE(dlg.isVisible());

    QDialog other;
    other.show();
    QApplication::setActiveWindow(&other);
    ASSERT_TRUE(spin_until([&] { return QApplication::activeWindow() == &other; }));
    EXPECT_TRUE(upd::run_action_script("formclose 0", nullptr, nullptr));
    EXPECT_FALSE(other.isVisible()) << "without a result the window is closed";
}

TEST(QtApplicationHost, TerminateLeavesTheGuiLoop) {
    orvid::test::offscreen_app();
    HostGuard guard(orvid::gui::new_qt_application_host());
    // From another thread: queued to the GUI thread, which leaves its loop.
    std::thread from_worker;
    // Fires only once exec() is running, so the request meets a live loop.
    QTimer::singleShot(0, [&] { from_worker = std::thread([] { upd::shutdown_application(); }); });
    QTimer fallback;
    fallback.setSingleShot(true);
    fallback.start(10000);
    // Turns a lost shutdown into exit code 99 after 10 s instead of an endless wait.
    QObject::connect(&fallback, &QTimer::timeout, [] { QCoreApplication::exit(99); });
    EXPECT_EQ(QCoreApplication::exec(), 0);
    // Needed before the thread object is destroyed, since destroying a joinable thread ends the
    // program.
    from_worker.join();
}
