// src/gui/qt_notification_timer.cpp
#include "gui/qt_notification_timer.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>
#include <QTimer>

#include "gui/component_free_notifier.h"

namespace orvid::gui {

namespace {
// Runs the notification queue's timers and callbacks on the thread of the Qt application object.
// Creating and destroying timers goes through a blocking hop, so the handle map is touched on that
// thread alone and needs no lock. Posted calls are queued instead and the caller does not wait.
// Without an application object, both kinds of call run directly on the calling thread.
QObject* gui_object() { return QCoreApplication::instance(); }

// Runs call on the GUI thread and waits for it (at once when already there).
void run_on_gui(const std::function<void()>& call) {
    QObject* app = gui_object();
    // A blocking queued call to the current thread would deadlock, so this case must run directly.
    if (!app || QThread::currentThread() == app->thread()) {
        call();
        return;
    }
    // Capturing by reference is sound only because this thread waits until the call has run.
    QMetaObject::invokeMethod(app, [&call] { call(); }, Qt::BlockingQueuedConnection);
}
}  // namespace

TQtNotificationPlatform::TQtNotificationPlatform() : timers_(std::make_shared<std::map<uint64_t, QObject*>>()) {}

TQtNotificationPlatform::~TQtNotificationPlatform() {
    auto timers = timers_;
    run_on_gui([timers] {
        for (auto& [h, t] : *timers) delete t;
        timers->clear();
    });
}

uint64_t TQtNotificationPlatform::create_timer(uint32_t interval_ms, std::function<void()> handler) {
    const uint64_t handle = next_++;
    auto timers = timers_;
    run_on_gui([&] {
        // Made inside the hop because a QTimer belongs to its creating thread and must be started
        // there.
        auto* t = new QTimer();
        t->setInterval(static_cast<int>(interval_ms));
        QObject::connect(t, &QTimer::timeout, t, [handler] {
            try {
                handler();
            } catch (...) {
                // A failing dialog must not stop the queue's clock.
            }
        });
        t->start();
        (*timers)[handle] = t;
    });
    return handle;
}

void TQtNotificationPlatform::destroy_timer(uint64_t handle) {
    auto timers = timers_;
    run_on_gui([&] {
        auto it = timers->find(handle);
        // An unknown or already destroyed handle is ignored.
        if (it == timers->end()) return;
        delete it->second;
        timers->erase(it);
    });
}

bool TQtNotificationPlatform::is_gui_thread() {
    QObject* app = gui_object();
    return !app || QThread::currentThread() == app->thread();
}

void TQtNotificationPlatform::post_to_gui_thread(std::function<void()> call) {
    QObject* app = gui_object();
    if (!app) {
        call();
        return;
    }
    // Even from the GUI thread this runs later, from the event loop.
    QMetaObject::invokeMethod(app, [call = std::move(call)] { call(); }, Qt::QueuedConnection);
}

std::shared_ptr<void> TQtNotificationPlatform::watch_connector(const log::InotificationGuiConnectorPtr& cnx,
                                                              std::function<void()> on_freed) {
    auto n = TComponentFreeNotifier::CreateFromInterface(cnx, [on_freed](QObject*) {
        if (on_freed) on_freed();
    });
    if (!n) return nullptr;
    // Although returned as a void pointer, it still deletes the notifier by its real type.
    return std::shared_ptr<TComponentFreeNotifier>(n.release());
}

void install_qt_notification_platform() {
    log::register_notification_platform(std::make_shared<TQtNotificationPlatform>());
}

}  // namespace orvid::gui
