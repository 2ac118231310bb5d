#pragma once

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/file_call_observer.h"

namespace orvid::test {

// Records the file calls of the platform layer ("call path") that the
// thread which made this object makes between start() and taken()/stop().
// One at a time in a process (the layer has one observer).
class ThreadFileCalls {
public:
    ThreadFileCalls() {
        state().thread = std::this_thread::get_id();
        platform::set_file_call_observer(record);
    }
    ~ThreadFileCalls() {
        state().recording = false;
        platform::set_file_call_observer(nullptr);
    }
    ThreadFileCalls(const ThreadFileCalls&) = delete;
    ThreadFileCalls& operator=(const ThreadFileCalls&) = delete;

    void start() {
        std::lock_guard l(state().lock);
        state().calls.clear();
        state().recording = true;
    }
    // The calls recorded so far; recording goes on.
    std::vector<std::string> taken() {
        std::lock_guard l(state().lock);
        return std::exchange(state().calls, {});
    }
    // Ends recording: the calls recorded since start() whose path holds one
    // of the parts.
    std::vector<std::string> stop(const std::vector<std::string>& parts) {
        state().recording = false;
        std::vector<std::string> out;
        for (const auto& c : taken())
            if (std::any_of(parts.begin(), parts.end(), [&](const auto& p) { return c.find(p) != std::string::npos; }))
                out.push_back(c);
        return out;
    }

private:
    struct State {
        std::mutex lock;
        std::vector<std::string> calls;
        std::atomic<bool> recording {false};
        std::thread::id thread;
    };
    static State& state() {
        static State s;
        return s;
    }
    static void record(const char* call, const std::string& path) {
        State& s = state();
        if (!s.recording || std::this_thread::get_id() != s.thread) return;
        std::lock_guard l(s.lock);
        s.calls.push_back(std::string(call) + " " + path);
    }
};

}  // namespace orvid::test
