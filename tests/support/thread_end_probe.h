// tests/support/thread_end_probe.h
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace orvid::test {

// A gate a thread waits at until the test opens it.
class Gate {
public:
    void open() {
        {
            std::lock_guard<std::mutex> l(m_);
            open_ = true;
        }
        cv_.notify_all();
    }
    void wait() {
        std::unique_lock<std::mutex> l(m_);
        cv_.wait(l, [&] { return open_; });
    }
    // False when the deadline passed first.
    bool wait_for(std::chrono::seconds deadline) {
        std::unique_lock<std::mutex> l(m_);
        return cv_.wait_for(l, deadline, [&] { return open_; });
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool open_ = false;
};

// Tells a test how far an object run by its own thread has gone: its
// destructor has ended (the object sets owner_gone last), and its thread has
// wholly ended, thread-local destructors included (thread_gone). The thread
// lingers in its exit before it sets thread_gone, so that a join that does not
// wait for the thread (a thread detached instead) returns before it, every
// time. Shared with the thread, so that a thread that outlives the test writes
// into a live probe.
struct ThreadEndProbe {
    std::atomic<bool> owner_gone{false};
    std::atomic<bool> thread_gone{false};

    // A member an object declares first, so that it goes last and tells
    // owner_gone when every other member has gone.
    struct OwnerWitness {
        std::shared_ptr<ThreadEndProbe> probe;
        ~OwnerWitness() { probe->owner_gone.store(true); }
    };

    // Called on the thread to watch.
    static void watch_this_thread(const std::shared_ptr<ThreadEndProbe>& probe) {
        thread_local struct AtExit {
            std::shared_ptr<ThreadEndProbe> probe;
            ~AtExit() {
                if (!probe) return;
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                probe->thread_gone.store(true);
            }
        } at_exit;
        at_exit.probe = probe;
    }
};

}  // namespace orvid::test
