// src/l10n/worker_slot.cpp
#include "l10n/worker_slot.h"

#include <utility>

namespace orvid::l10n {

void TWorkerSlot::finish(std::thread& t) {
    if (!t.joinable()) return;
    if (t.get_id() == std::this_thread::get_id())
        t.detach();  // called from the worker itself: it ends when its body returns
    else
        t.join();
}

TWorkerSlot::~TWorkerSlot() {
    std::thread old;
    {
        std::lock_guard<std::mutex> g(Fmutex);
        old = std::move(Fthread);
    }
    finish(old);
}

void TWorkerSlot::start(std::function<void()> body) {
    std::thread old;
    {
        std::lock_guard<std::mutex> g(Fmutex);
        std::thread fresh(std::move(body));
        old = std::exchange(Fthread, std::move(fresh));
    }
    finish(old);
}

void TWorkerSlot::join() {
    std::thread old;
    {
        std::lock_guard<std::mutex> g(Fmutex);
        old = std::move(Fthread);
    }
    finish(old);
}

}  // namespace orvid::l10n
