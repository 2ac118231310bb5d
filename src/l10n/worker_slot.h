// src/l10n/worker_slot.h
#pragma once
// One worker thread at a time, owned by the object that starts it.
//
// Starting a new body collects the previous thread: joined, or let go when
// the new body is started from that very thread. The owner's destructor joins
// the running thread; when the destructor runs on the worker itself (the
// worker dropped the owner's last reference) the thread is let go instead.
// A thread let go belongs to the process's thread registry, which joins it
// once it has ended and at shut-down; the shut-down join also waits for a
// body still running (listings and loads end by themselves).
// Whether a body may start (one list or one load at a time) is the owner's
// decision, taken under its own lock; the slot only owns the thread.
// Thread-safe.
#include <functional>
#include <mutex>

#include "proc/thread_registry.h"

namespace orvid::l10n {

class TWorkerSlot {
public:
    TWorkerSlot() = default;
    ~TWorkerSlot() { join(); }
    TWorkerSlot(const TWorkerSlot&) = delete;
    TWorkerSlot& operator=(const TWorkerSlot&) = delete;

    // Runs body on a new thread. Raises std::system_error when no thread can
    // be made (nothing started then).
    void start(std::function<void()> body);
    // Waits for the running body to end (returns at once on the worker).
    void join();

private:
    std::mutex Fmutex;
    proc::TRegisteredThread Fthread;
};

}  // namespace orvid::l10n
