// src/gui/window_worker.cpp
#include "gui/window_worker.h"

#include <QCursor>
#include <QToolTip>
#include <QWidget>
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

bool start_window_worker(std::function<void()> body, QWidget* anchor) {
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
