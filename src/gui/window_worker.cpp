// src/gui/window_worker.cpp
#include "gui/window_worker.h"

#include <QCoreApplication>
#include <QCursor>
#include <QPointer>
#include <QToolTip>
#include <QWidget>
#include <exception>
#include <mutex>
#include <system_error>

#include "base/core_interfaces.h"
#include "fs/node_info.h"
#include "gui/app_forms.h"
#include "gui/splash_form.h"
#include "log/log_module.h"
#include "proc/thread_registry.h"

namespace orvid::gui {

namespace {

std::mutex g_hook_lock;
std::function<void(const std::string&)>& look_hook() {
    static std::function<void(const std::string&)> hook;
    return hook;
}

}  // namespace

void tell_at(const QString& text, QWidget* anchor) {
    // The program's bubble when the splash form (its owner) exists.
    if (auto* splash = qobject_cast<TSplashForm*>(app_forms().get(EAppForm::splash))) {
        if (anchor) {
            splash->ShowBubble(text, anchor, 0, 0);
        } else {
            const QPoint p = QCursor::pos();
            splash->ShowBubble(text, nullptr, p.x(), p.y());
        }
        return;
    }
    QToolTip::showText(anchor ? anchor->mapToGlobal(anchor->rect().center()) : QCursor::pos(), text, anchor);
}

namespace {

// body, with what leaves it by an exception logged at once and told on the
// GUI thread, at anchor while that is still shown (at the mouse otherwise).
std::function<void()> told_on_failure(std::function<void()> body, QWidget* anchor) {
    return [body = std::move(body), at = QPointer<QWidget>(anchor)] {
        std::string why;
        try {
            body();
            return;
        } catch (const std::exception& e) {
            why = e.what();
        } catch (...) {
            why = "unknown error";
        }
        log::log_to_root(log::LK_ERROR, "The window's work failed: %s", {why});
        if (auto* app = QCoreApplication::instance())
            QMetaObject::invokeMethod(
                app,
                [at, why] {
                    tell_at(QString::fromStdString(base::translate_fmt("This work failed: %s", {why})),
                            at && at->isVisible() ? at.data() : nullptr);
                },
                Qt::QueuedConnection);
    };
}

bool start_told(std::function<void()> body, QWidget* anchor) {
    try {
        proc::start_owned_thread(std::move(body));
        return true;
    } catch (const std::system_error& e) {
        // Out of threads (or memory for one): the window stays usable, the
        // work is not done and the user knows it.
        log::log_to_root(log::LK_ERROR, "No thread could be started for the window's work: %s", {e.what()});
        tell_at(QString::fromStdString(base::translate_fmt("The system could not start this work: %s", {e.what()})),
                anchor);
        return false;
    }
}

}  // namespace

bool start_window_worker(std::function<void()> body, QWidget* anchor) {
    return start_told(told_on_failure(std::move(body), anchor), anchor);
}

namespace detail {

bool ask_off_window(QObject* owner, std::function<std::function<void()>()> work, QWidget* anchor) {
    return start_window_worker(
        [guard = QPointer<QObject>(owner), work = std::move(work)] {
            std::function<void()> take = work();
            auto* app = QCoreApplication::instance();
            if (!app || !take) return;
            QMetaObject::invokeMethod(
                app,
                [guard, take = std::move(take)] {
                    // Read on the GUI thread only: an object that went meanwhile
                    // takes no answer.
                    if (guard) take();
                },
                Qt::QueuedConnection);
        },
        anchor);
}

}  // namespace detail

bool TWindowWorkers::start(std::function<void()> body, QWidget* anchor) {
    {
        std::lock_guard lk(state_->lock);
        ++state_->running;
    }
    // A failure is logged before the body counts as ended: a window that
    // waited for its workers finds it in the log.
    const bool started = start_told(
        [state = state_, body = told_on_failure(std::move(body), anchor)] {
            body();
            std::lock_guard lk(state->lock);
            --state->running;
            state->ended.notify_all();
        },
        anchor);
    if (!started) {
        std::lock_guard lk(state_->lock);
        --state_->running;
        state_->ended.notify_all();
    }
    return started;
}

size_t TWindowWorkers::running() const {
    std::lock_guard lk(state_->lock);
    return state_->running;
}

void TWindowWorkers::wait() {
    std::unique_lock lk(state_->lock);
    state_->ended.wait(lk, [this] { return state_->running == 0; });
}

bool TWindowWorkers::wait_until(std::chrono::steady_clock::time_point give_up_at) {
    std::unique_lock lk(state_->lock);
    return state_->ended.wait_until(lk, give_up_at, [this] { return state_->running == 0; });
}

void set_window_file_look_hook(std::function<void(const std::string&)> hook) {
    std::lock_guard lk(g_hook_lock);
    look_hook() = std::move(hook);
}

bool window_look_file_exists(const std::string& path, bool follow_links) {
    std::function<void(const std::string&)> hook;
    {
        std::lock_guard lk(g_hook_lock);
        hook = look_hook();
    }
    if (hook) hook(path);
    return fs::file_exists(path, follow_links);
}

}  // namespace orvid::gui
