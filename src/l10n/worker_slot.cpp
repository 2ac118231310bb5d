// src/l10n/worker_slot.cpp
#include "l10n/worker_slot.h"

#include <utility>

namespace orvid::l10n {

// Both methods move the old thread out under the mutex and join it after unlocking, so waiting for
// a long body does not block other callers on the mutex.
void TWorkerSlot::start(std::function<void()> body) {
    proc::TRegisteredThread old;
    {
        std::lock_guard<std::mutex> g(Fmutex);
        proc::TRegisteredThread fresh(std::move(body), proc::TThreadExit::join_running);
        old = std::move(Fthread);
        Fthread = std::move(fresh);
    }
    old.join();
}

void TWorkerSlot::join() {
    proc::TRegisteredThread old;
    {
        std::lock_guard<std::mutex> g(Fmutex);
        old = std::move(Fthread);
    }
    old.join();
}

}  // namespace orvid::l10n
