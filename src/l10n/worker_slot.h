// src/l10n/worker_slot.h
#pragma once
// One worker thread at a time, owned by the object that starts it.
//
// Starting a new body collects the previous thread (joined, or let go when the
// new body is started from that very thread, which then ends right after).
// The owner's destructor joins the running thread; when the destructor runs
// on the worker itself (the worker dropped the owner's last reference), the
// thread is let go instead, since it ends as soon as the body returns.
// Whether a body may start (one list or one load at a time) is the owner's
// decision, taken under its own lock; the slot only owns the thread.
// Thread-safe.
#include <functional>
#include <mutex>
#include <thread>

namespace orvid::l10n {

class TWorkerSlot {
public:
    TWorkerSlot() = default;
    ~TWorkerSlot();
    TWorkerSlot(const TWorkerSlot&) = delete;
    TWorkerSlot& operator=(const TWorkerSlot&) = delete;

    // Runs body on a new thread. Raises std::system_error when no thread can
    // be made (nothing started then).
    void start(std::function<void()> body);
    // Waits for the running body to end (returns at once on the worker).
    void join();

private:
    static void finish(std::thread& t);
    std::mutex Fmutex;
    std::thread Fthread;
};

}  // namespace orvid::l10n
