// src/proc/ipc_threads.h
#pragma once
#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>

#include "proc/thread_registry.h"

namespace orvid::proc {

// The threads an IPC object starts (connection loops, background sends). The
// owner joins them all before it goes away, so none outlives it; finished
// ones are reaped whenever a new one starts. When the owner is released on
// one of its own threads (that thread dropped the last reference), that
// thread is let go to the thread registry instead of joined: it is already
// returning, and the registry joins it.
class TIpcThreads {
public:
    TIpcThreads() = default;
    ~TIpcThreads() { join_all(); }
    TIpcThreads(const TIpcThreads&) = delete;
    TIpcThreads& operator=(const TIpcThreads&) = delete;

    void start(std::function<void()> body) {
        auto done = std::make_shared<std::atomic<bool>>(false);
        std::list<Entry> finished;
        std::lock_guard<std::mutex> guard(lock_);
        for (auto it = list_.begin(); it != list_.end();) {
            auto next = std::next(it);
            if (it->done->load()) finished.splice(finished.end(), list_, it);
            it = next;
        }
        list_.push_back(Entry {TRegisteredThread(
                                   [body = std::move(body), done]() {
                                       body();
                                       done->store(true);
                                   },
                                   TThreadExit::leave_running),
                               done});
        for (auto& e : finished) e.thread.join();  // already returned: no wait
    }

    void join_all() {
        for (;;) {
            std::list<Entry> taken;
            {
                std::lock_guard<std::mutex> guard(lock_);
                taken.swap(list_);
            }
            if (taken.empty()) return;
            for (auto& e : taken) e.thread.join();
        }
    }

private:
    struct Entry {
        TRegisteredThread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::mutex lock_;
    std::list<Entry> list_;
};

}  // namespace orvid::proc
