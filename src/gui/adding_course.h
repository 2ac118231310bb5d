// src/gui/adding_course.h
#pragma once
// The course of one addition of files (a drop, the Add dialog), shared by
// the worker that walks the paths and makes their tasks and the window that
// shows how far it is and ends it.
//
// The worker counts what it looks at and adds; the window reads the counts
// for its progress line. The rows of an addition come as the walk finds its
// sources, a batch at a time: after each batch the worker marks the
// window's queue (mark_window), and before the next it waits until the
// window has reached that mark (wait_for_window), so that the queue never
// holds more than one batch of new rows and the window answers throughout.
// The window's end stops the course: the walk ends at its next name and a
// wait for the window returns at once.
//
// Thread-safe.
#include <QString>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace orvid::gui {

class TAddingCourse : public std::enable_shared_from_this<TAddingCourse> {
public:
    // Names to look at (dropped paths, the entries of the folders read),
    // those looked at, and the rows added.
    std::atomic<int64_t> total{0};
    std::atomic<int64_t> looked{0};
    std::atomic<int64_t> added{0};

    // links in an added folder lead onto drive, which does not answer: this
    // course is theirs, and waits for it.
    void set_waiting_drive(std::string drive);
    std::string waiting_drive() const;

    // The window's end: no more is looked at or added. The program's end
    // asked by a signal stops every course at once, before its loop ends.
    void stop();
    bool stopping() const;
    // The window went without waiting for the worker any more (a drive
    // held it past the end's time, which the window said).
    void leave() { left_.store(true); }
    bool let_go() const { return left_.load(); }
    // The worker has ended.
    void end() { ended_.store(true); }
    bool ended() const { return ended_.load(); }

    // Posts a mark behind what was posted to the window's thread so far
    // (the new rows' events).
    void mark_window();
    // Returns once the window's thread has reached the last mark, the
    // course is stopped, the window does not take marks any more
    // (window_waits_for_workers) or at_most has passed.
    void wait_for_window(std::chrono::milliseconds at_most);
    // The window's thread waits for the workers itself: it reaches no mark
    // until they end, so they wait for none from now on.
    void window_waits_for_workers();

private:
    mutable std::mutex lock_;
    std::condition_variable changed_;
    uint64_t asked_ = 0, answered_ = 0;
    bool window_waits_ = false;
    std::string waiting_drive_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> ended_{false};
    std::atomic<bool> left_{false};
};

using TAddingCoursePtr = std::shared_ptr<TAddingCourse>;

// The progress line of the additions under way ("" when none): how many
// names were looked at of those known, how many rows were added, and the
// drives that links wait for.
QString adding_progress_text(const std::vector<TAddingCoursePtr>& courses);

}  // namespace orvid::gui
