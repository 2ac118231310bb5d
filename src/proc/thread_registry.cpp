// src/proc/thread_registry.cpp
#include "proc/thread_registry.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <list>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "base/runtime.h"
#include "log/log_module.h"

namespace orvid::proc {

struct TRegisteredThreadEntry {
    // The fields but finished are guarded by the registry's lock.
    std::thread thread;  // taken out by whoever joins it
    std::thread::id id;
    TThreadExit at_exit = TThreadExit::leave_running;
    bool owned = false;   // a TRegisteredThread holds it
    bool let_go = false;  // its owner let it go on the thread itself
    bool joined = false;
    bool detached = false;  // by the shut-down join, while it was still running
    // The body and everything it captured are gone (set by the thread last).
    std::atomic<bool> finished{false};
    // The thread has wholly ended, its thread-local objects included: what
    // the owner of a detached thread waits for instead of a join.
    std::mutex end_lock;
    std::condition_variable end_cv;
    bool ended = false;  // under end_lock
};

namespace {

using EntryPtr = std::shared_ptr<TRegisteredThreadEntry>;
using Taken = std::vector<std::pair<EntryPtr, std::thread>>;

// A thread-local object of each registry thread, made before its body runs,
// so that it goes after every thread-local object the body made: it tells
// the entry that the thread has wholly ended.
struct TEndSignal {
    EntryPtr entry;
    ~TEndSignal() {
        if (!entry) return;
        {
            std::lock_guard<std::mutex> l(entry->end_lock);
            entry->ended = true;
        }
        entry->end_cv.notify_all();
    }
};

class TThreadRegistry {
public:
    EntryPtr start(std::function<void()> body, TThreadExit at_exit, bool owned) {
        auto e = std::make_shared<TRegisteredThreadEntry>();
        e->at_exit = at_exit;
        e->owned = owned;
        Taken ended;
        std::exception_ptr failed;
        {
            std::lock_guard<std::mutex> l(lock_);
            take_locked(ended, [](const TRegisteredThreadEntry& x) { return x.finished.load(); });
            try {
                // Listed before the thread exists: a thread made cannot fail
                // to be listed (and be destroyed joinable).
                entries_.push_back(e);
                // The thread holds its entry: the entry outlives its removal
                // from the list, and the thread never touches the registry.
                e->thread = std::thread([e, body = std::move(body)]() mutable {
                    thread_local TEndSignal end_signal;
                    end_signal.entry = e;
                    body();
                    body = nullptr;
                    e->finished.store(true);
                });
                e->id = e->thread.get_id();
            } catch (...) {
                if (!entries_.empty() && entries_.back() == e) entries_.pop_back();
                failed = std::current_exception();
            }
        }
        // The ended threads taken out are joined whether or not the new one
        // could be made: none may go unjoined with the failure.
        join_taken(ended);  // ended already: no wait
        if (failed) std::rethrow_exception(failed);
        return e;
    }

    // Off the thread: returns once the thread has been joined, by this call
    // or by whoever took it first.
    void join(const EntryPtr& e) {
        Taken mine;
        {
            std::unique_lock<std::mutex> l(lock_);
            e->owned = false;
            if (e->detached) {
                l.unlock();
                std::unique_lock<std::mutex> end(e->end_lock);
                e->end_cv.wait(end, [&] { return e->ended; });
                return;
            }
            if (!e->thread.joinable()) {
                joined_cv_.wait(l, [&] { return e->joined; });
                return;
            }
            mine.emplace_back(e, std::move(e->thread));
            entries_.remove(e);
        }
        join_taken(mine);
    }

    void leave(const EntryPtr& e) {
        std::lock_guard<std::mutex> l(lock_);
        e->owned = false;
    }

    // Counts the detached threads that have not ended by the deadline,
    // forgetting those that have.
    size_t left_running(std::chrono::steady_clock::time_point until) {
        std::vector<EntryPtr> left;
        {
            std::lock_guard<std::mutex> l(lock_);
            left = detached_;
        }
        size_t running = 0;
        for (const auto& e : left) {
            std::unique_lock<std::mutex> end(e->end_lock);
            if (!e->end_cv.wait_until(end, until, [&] { return e->ended; })) ++running;
        }
        std::lock_guard<std::mutex> l(lock_);
        std::erase_if(detached_, [](const EntryPtr& e) {
            std::lock_guard<std::mutex> end(e->end_lock);
            return e->ended;
        });
        return running;
    }

    void let_go(const EntryPtr& e) {
        std::lock_guard<std::mutex> l(lock_);
        e->owned = false;
        e->let_go = true;
    }

    bool is_current(const EntryPtr& e) {
        std::lock_guard<std::mutex> l(lock_);
        return e->id == std::this_thread::get_id();
    }

    // The shut-down join, one thread at a time: a thread being joined may
    // itself join one of the others (an owner it destroys), which must still
    // be there for it to take. A joined thread may have let others go or
    // started new ones, so again until none is due. The threads left then
    // still run and are not waited for: they are detached, so that one that
    // ends later (its owner let it go on itself after this join, or a
    // callback's wait completed) is not left unjoined.
    void join_due() {
        for (;;) {
            Taken due;
            {
                std::lock_guard<std::mutex> l(lock_);
                take_locked(
                    due,
                    [](const TRegisteredThreadEntry& x) {
                        return x.finished.load() || x.let_go || (x.owned && x.at_exit == TThreadExit::join_running);
                    },
                    1);
                if (due.empty()) {
                    detach_running_locked();
                    return;
                }
            }
            join_taken(due);
        }
    }

private:
    // Takes out the threads of the entries that are due (at most max), never
    // the calling thread's own.
    template <typename Due>
    void take_locked(Taken& out, Due due, size_t max = SIZE_MAX) {
        const auto self = std::this_thread::get_id();
        for (auto it = entries_.begin(); it != entries_.end() && out.size() < max;) {
            TRegisteredThreadEntry& x = **it;
            if (x.id != self && x.thread.joinable() && due(x)) {
                out.emplace_back(*it, std::move(x.thread));
                it = entries_.erase(it);
            } else {
                ++it;
            }
        }
    }

    // Never the calling thread's own: it is joined once it has ended.
    void detach_running_locked() {
        const auto self = std::this_thread::get_id();
        for (auto it = entries_.begin(); it != entries_.end();) {
            TRegisteredThreadEntry& x = **it;
            if (x.id != self && x.thread.joinable()) {
                x.thread.detach();
                x.detached = true;
                detached_.push_back(*it);
                it = entries_.erase(it);
            } else {
                ++it;
            }
        }
    }

    void join_taken(Taken& taken) {
        for (auto& [e, t] : taken) {
            t.join();
            {
                std::lock_guard<std::mutex> l(lock_);
                e->joined = true;
            }
            joined_cv_.notify_all();
        }
    }

    std::mutex lock_;
    std::condition_variable joined_cv_;
    std::list<EntryPtr> entries_;
    std::vector<EntryPtr> detached_;  // detached by a shut-down join, until seen ended
};

// Never destroyed: owners destroyed late in the exit still join through it.
std::atomic<TThreadRegistry*> g_registry{nullptr};

TThreadRegistry& registry() {
    static TThreadRegistry* const r = [] {
        base::add_runtime_shutdown_step(&join_owned_threads);
        auto* made = new TThreadRegistry;
        g_registry.store(made);
        return made;
    }();
    return *r;
}

// For programs that end without runtime_shutdown: the same join among the
// static objects' destructors (this one made before main, so it goes late).
const struct ExitJoin {
    ~ExitJoin() {
        if (auto* r = g_registry.load()) r->join_due();
    }
} g_exit_join;

}  // namespace

TRegisteredThread::TRegisteredThread(std::function<void()> body, TThreadExit at_exit)
    : entry_(registry().start(std::move(body), at_exit, true)) {}

TRegisteredThread::TRegisteredThread(TRegisteredThread&& other) noexcept : entry_(std::move(other.entry_)) {}

TRegisteredThread& TRegisteredThread::operator=(TRegisteredThread&& other) noexcept {
    if (this != &other) {
        join();
        entry_ = std::move(other.entry_);
    }
    return *this;
}

void TRegisteredThread::leave() noexcept {
    if (!entry_) return;
    auto e = std::move(entry_);
    registry().leave(e);
}

bool TRegisteredThread::on_this_thread() const noexcept { return entry_ && registry().is_current(entry_); }

void TRegisteredThread::join() noexcept {
    if (!entry_) return;
    auto e = std::move(entry_);
    if (registry().is_current(e))
        registry().let_go(e);
    else
        registry().join(e);
}

void start_owned_thread(std::function<void()> body) {
    registry().start(
        [body = std::move(body)] {
            // Nothing waits for this thread: what ends it by an exception
            // is logged, never lost.
            try {
                body();
            } catch (const std::exception& e) {
                log::log_to_root(log::LK_ERROR, "A thread of the program ended by an error: %s", {std::string(e.what())});
            } catch (...) {
                log::log_to_root(log::LK_ERROR, "A thread of the program ended by an error: %s",
                                 {std::string("unknown error")});
            }
        },
        TThreadExit::leave_running, false);
}

void join_owned_threads() {
    if (auto* r = g_registry.load()) r->join_due();
}

size_t threads_left_running(std::chrono::milliseconds at_most) {
    auto* r = g_registry.load();
    return r ? r->left_running(std::chrono::steady_clock::now() + at_most) : 0;
}

}  // namespace orvid::proc
