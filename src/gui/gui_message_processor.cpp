// src/gui/gui_message_processor.cpp
#include "gui/gui_message_processor.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QEvent>
#include <QMetaObject>
#include <QThread>
#include <QTimer>

namespace orvid::gui {

namespace {

// Runs the calling thread's Qt event loop in single steps for code that must wait without freezing
// the windows, and remembers that the application was asked to quit. install_gui_wait_support puts
// an event filter on the application object, which raises the flag below, and hands the process
// layer a factory of processors and a way to run a call on the GUI thread. A processor keeps no
// state: its handling and waiting calls look up the current thread's dispatcher afresh.
std::atomic<bool> g_quit_requested{false};

// Notes the application's quit request (QEvent::Quit reaches the application
// object before its loops are told to exit).
class QuitWatcher : public QObject {
public:
    bool eventFilter(QObject* watched, QEvent* e) override {
        if (e->type() == QEvent::Quit && watched == QCoreApplication::instance()) g_quit_requested = true;
        // False lets the event go on to the application, which still quits as usual.
        return false;
    }
};

QAbstractEventDispatcher* dispatcher() {
    if (!QCoreApplication::instance()) return nullptr;
    return QAbstractEventDispatcher::instance(QThread::currentThread());
}

}  // namespace

TGuiMessageProcessor::TGuiMessageProcessor() = default;

bool TGuiMessageProcessor::HandleMessage() {
    QAbstractEventDispatcher* d = dispatcher();
    if (!d) return false;
    return d->processEvents(QEventLoop::AllEvents);
}

void TGuiMessageProcessor::WaitMessage() {
    QAbstractEventDispatcher* d = dispatcher();
    if (!d) return;
    d->processEvents(QEventLoop::WaitForMoreEvents);
}

void TGuiMessageProcessor::WaitMessageFor(uint32_t timeout_ms) {
    QAbstractEventDispatcher* d = dispatcher();
    if (!d) return;
    if (timeout_ms == 0) {
        d->processEvents(QEventLoop::AllEvents);
        return;
    }
    if (timeout_ms == 0xFFFFFFFFu) {
        d->processEvents(QEventLoop::WaitForMoreEvents);
        return;
    }
    // A timer bounds the sleep; it goes away with its context object.
    QObject context;
    // The slot does nothing: the expiry is itself an event, which ends the wait below when no
    // other comes first.
    QTimer::singleShot(std::chrono::milliseconds(timeout_ms), Qt::PreciseTimer, &context, [] {});
    d->processEvents(QEventLoop::WaitForMoreEvents);
}

void TGuiMessageProcessor::wake() {
    if (QCoreApplication* app = QCoreApplication::instance()) {
        if (QAbstractEventDispatcher* d = QAbstractEventDispatcher::instance(app->thread())) d->wakeUp();
    }
}

bool TGuiMessageProcessor::is_terminated() {
    return g_quit_requested.load() || QCoreApplication::closingDown() || !QCoreApplication::instance();
}

std::shared_ptr<base::IGuiMessageProcessor> new_gui_message_processor() {
    return std::make_shared<TGuiMessageProcessor>();
}

bool gui_quit_requested() { return g_quit_requested.load(); }

void install_gui_wait_support() {
    QCoreApplication* app = QCoreApplication::instance();
    if (!app) return;
    static QuitWatcher* watcher = nullptr;
    if (!watcher) {
        watcher = new QuitWatcher();
        watcher->moveToThread(app->thread());
        app->installEventFilter(watcher);
        // Clearing the pointer lets a later application object get a filter of its own.
        QObject::connect(app, &QObject::destroyed, [] {
            delete watcher;
            watcher = nullptr;
        });
    }
    g_quit_requested = false;
    proc::register_gui_message_processor_factory([] { return new_gui_message_processor(); });
    proc::register_main_thread_invoker([](const std::function<void()>& call) {
        QCoreApplication* a = QCoreApplication::instance();
        // On the GUI thread the call runs directly, as a blocking queued call to one's own thread
        // would deadlock.
        if (!a || QThread::currentThread() == a->thread()) {
            call();
            return;
        }
        // Capturing by reference holds, since this thread blocks until the call has returned.
        QMetaObject::invokeMethod(a, [&call] { call(); }, Qt::BlockingQueuedConnection);
    });
}

}  // namespace orvid::gui
