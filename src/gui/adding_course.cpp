// src/gui/adding_course.cpp
#include "gui/adding_course.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <set>

#include "base/core_interfaces.h"
#include "proc/program_end.h"

namespace orvid::gui {

// Carries counts and signals between the worker that adds files and the window's thread.
// mark_window raises asked_ and queues an event; when the window's thread runs it, answered_
// catches up and wait_for_window returns. Stopping, or a window that waits itself, ends that wait
// early. adding_progress_text sums several courses into one line.
void TAddingCourse::set_waiting_drive(std::string drive) {
    std::lock_guard l(lock_);
    waiting_drive_ = std::move(drive);
}

std::string TAddingCourse::waiting_drive() const {
    std::lock_guard l(lock_);
    return waiting_drive_;
}

bool TAddingCourse::stopping() const { return stop_.load() || proc::program_end_signalled(); }

void TAddingCourse::stop() {
    {
        std::lock_guard l(lock_);
        // Set under the lock although atomic, so that the change cannot fall between a waiter's
        // check and its sleep and have its notification missed.
        stop_.store(true);
    }
    changed_.notify_all();
}

void TAddingCourse::mark_window() {
    auto* app = QCoreApplication::instance();
    if (!app) return;
    uint64_t ticket;
    {
        std::lock_guard l(lock_);
        // With marks 1 and 2 asked, the answer to 1 leaves answered_ below asked_, so the wait
        // goes on until 2.
        ticket = ++asked_;
    }
    // Behind the rows' events on the same queue: run once they have been.
    // A late answer to a course gone touches nothing.
    QMetaObject::invokeMethod(
        app,
        [weak = weak_from_this(), ticket] {
            auto self = weak.lock();
            if (!self) return;
            {
                std::lock_guard l(self->lock_);
                if (ticket > self->answered_) self->answered_ = ticket;
            }
            self->changed_.notify_all();
        },
        Qt::QueuedConnection);
}

void TAddingCourse::wait_for_window(std::chrono::milliseconds at_most) {
    // In steps: a signal that asks for the end notifies no one.
    const auto until = std::chrono::steady_clock::now() + at_most;
    std::unique_lock l(lock_);
    // The last step is not shortened, so the wait may pass at_most by up to 50 ms.
    while (answered_ < asked_ && !window_waits_ && !stopping() && std::chrono::steady_clock::now() < until)
        changed_.wait_for(l, std::chrono::milliseconds(50));
}

void TAddingCourse::window_waits_for_workers() {
    {
        std::lock_guard l(lock_);
        window_waits_ = true;
    }
    changed_.notify_all();
}

QString adding_progress_text(const std::vector<TAddingCoursePtr>& courses) {
    int64_t total = 0, looked = 0, added = 0;
    std::set<std::string> drives;
    for (const auto& c : courses) {
        total += c->total.load();
        looked += c->looked.load();
        added += c->added.load();
        if (std::string d = c->waiting_drive(); !d.empty() && !c->ended()) drives.insert(d);
    }
    if (courses.empty()) return {};
    // The counts are read one by one while workers change them: 10 known and 12 looked at shows
    // "12 of 12".
    std::string text = base::translate_fmt("Adding files: %d of %d looked at, %d added",
                                           {looked, std::max(total, looked), added});
    for (const auto& d : drives) text += "  \u00B7  " + base::translate_fmt("links wait for the drive of %s", {d});
    return QString::fromStdString(text);
}

}  // namespace orvid::gui
