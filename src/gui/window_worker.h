// src/gui/window_worker.h
#pragma once
// Work a window hands to another thread: looks at files the user controls
// (a slow or hung mount would hold the window) and what follows them.
//
// start_window_worker runs a body; a failure (no thread to be had, an
// exception out of the body) is logged and told in the program's bubble.
// ask_off_window adds the way back: the body's answer is handed to the GUI
// thread while the object that asked still exists. TLatestRequest adds
// "still the same?": of a window's requests of one kind only the latest
// one's answer is taken. TWindowWorkers counts bodies that use what their
// window owns, so that the window waits for them before it goes.
#include <QObject>
#include <QString>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>

class QWidget;

namespace orvid::gui {

// Runs body on a thread of the registry (proc::start_owned_thread). When the
// system cannot make a thread, the failure is logged, the user is told at
// anchor (at the mouse without one) and false is returned: the window goes
// on without the work. An exception that leaves body is logged and told the
// same way, at anchor while it is still shown. GUI thread.
bool start_window_worker(std::function<void()> body, QWidget* anchor);

namespace detail {
// work runs on the worker and returns what the GUI thread does with its
// answer; that runs only while owner still exists.
bool ask_off_window(QObject* owner, std::function<std::function<void()>()> work, QWidget* anchor);
}  // namespace detail

// Runs work() on a worker (start_window_worker) and then take(answer) on the
// GUI thread, or take() when work returns nothing, while owner still exists
// (an answer for an object gone is dropped). False when no thread could be
// started (the user was told). GUI thread.
template <class Work, class Take>
bool ask_off_window(QObject* owner, Work work, Take take, QWidget* anchor) {
    return detail::ask_off_window(
        owner,
        [work = std::move(work), take = std::move(take)]() mutable -> std::function<void()> {
            if constexpr (std::is_void_v<std::invoke_result_t<Work&>>) {
                work();
                return take;
            } else {
                return [answer = work(), take]() mutable { take(std::move(answer)); };
            }
        },
        anchor);
}

// A window's requests of one kind (a look for the file a click names, the
// check of a typed folder): an answer is taken only while its request is
// still the latest one, so that a slow answer never undoes what a later
// request or a change of the window decided. GUI thread only; the object
// lives as long as the window it belongs to (a member or a child).
class TLatestRequest : public QObject {
    Q_OBJECT
public:
    explicit TLatestRequest(QObject* parent = nullptr) : QObject(parent) {}

    // A new request: work() on a worker, then take(answer) on the GUI thread
    // unless a later start or forget came between (see ask_off_window).
    // Every earlier request is outdated at once. False when no thread could
    // be started (the user was told; nothing is pending then).
    template <class Work, class Take>
    bool start(Work work, Take take, QWidget* anchor) {
        const uint64_t asked = ++asked_;
        const bool started = ask_off_window(
            this, std::move(work),
            [this, asked, take = std::move(take)](auto&&... answer) mutable {
                if (asked != asked_) return;  // a later request decides
                answered_ = asked;
                take(std::forward<decltype(answer)>(answer)...);
            },
            anchor);
        if (!started) answered_ = asked;
        return started;
    }
    // Outdates every request made so far: none of their answers is taken.
    void forget() { answered_ = ++asked_; }
    // The latest request's answer is still awaited.
    bool pending() const { return answered_ != asked_; }

private:
    uint64_t asked_ = 0;
    uint64_t answered_ = 0;
};

// Workers that use what their window owns: the window waits for them
// (wait()) before it lets that go, unless it let them go (wait_until, then
// leave): a worker held in a look at a drive that does not answer cannot be
// stopped, so a window that may leave its workers gives them what they use
// by shared ownership (or a QPointer read on the GUI thread). Thread-safe.
class TWindowWorkers {
public:
    TWindowWorkers() = default;
    ~TWindowWorkers() {
        if (!left_) wait();
    }
    TWindowWorkers(const TWindowWorkers&) = delete;
    TWindowWorkers& operator=(const TWindowWorkers&) = delete;

    // start_window_worker, counted until body has ended (its failure logged
    // and told first). GUI thread.
    bool start(std::function<void()> body, QWidget* anchor);
    // The bodies started and not ended yet.
    size_t running() const;
    // Waits until every body started has ended.
    void wait();
    // Waits until every body started has ended or give_up_at has come; true
    // when they all ended.
    bool wait_until(std::chrono::steady_clock::time_point give_up_at);
    // The bodies still running are given up: the destructor waits for none
    // of them (their threads are the registry's, which the program's end
    // leaves running; see proc/thread_registry.h). Owner's thread.
    void leave() { left_ = true; }

private:
    struct TState {
        mutable std::mutex lock;
        std::condition_variable ended;
        size_t running = 0;
    };
    std::shared_ptr<TState> state_ = std::make_shared<TState>();
    bool left_ = false;
};

// fs::file_exists behind the test seam; for the windows' worker threads.
bool window_look_file_exists(const std::string& path, bool follow_links = true);
// Test seam: when set, called with the path on the worker thread before
// each look of window_look_file_exists (never on the GUI thread).
void set_window_file_look_hook(std::function<void(const std::string&)> hook);

// Tells the user why something did not happen, in the program's hint
// bubble at anchor (at the mouse without one). GUI thread.
void tell_at(const QString& text, QWidget* anchor);

}  // namespace orvid::gui
