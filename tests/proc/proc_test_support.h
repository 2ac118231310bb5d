// tests/proc/proc_test_support.h
#pragma once
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "proc/run_app.h"

namespace orvid::proc::test {

// How long a wait gives a child to answer: a deadline against a hang, not a
// measure of speed (on a loaded machine a Python child takes seconds to start).
inline constexpr double kChildDeadline = 120;

// Records everything a runner tells its owner, in order, and lets a test
// wait for a condition with a deadline.
class RecordingSink : public IAppStdHandleSink, public IAppStartStopSink {
public:
    void stdout_lines(const std::shared_ptr<IRunApp>& sender, const TLines& lines) override {
        std::function<void(const std::shared_ptr<IRunApp>&)> hook;
        {
            std::lock_guard l(mu);
            ++stdout_calls;
            out.insert(out.end(), lines.begin(), lines.end());
            events.push_back("stdout");
            hook = on_chunk;
        }
        cv.notify_all();
        if (hook) hook(sender);
    }
    void stderr_lines(const std::shared_ptr<IRunApp>& sender, const TLines& lines) override {
        std::function<void(const std::shared_ptr<IRunApp>&)> hook;
        {
            std::lock_guard l(mu);
            ++stderr_calls;
            err.insert(err.end(), lines.begin(), lines.end());
            events.push_back("stderr");
            hook = on_chunk;
        }
        cv.notify_all();
        if (hook) hook(sender);
    }
    void about_to_start(const std::shared_ptr<IRunApp>& sender) override {
        std::function<void(const std::shared_ptr<IRunApp>&)> hook;
        {
            std::lock_guard l(mu);
            events.push_back("about_to_start");
            hook = on_about_to_start;
        }
        if (hook) hook(sender);
        cv.notify_all();
    }
    void started(const std::shared_ptr<IRunApp>&) override {
        std::lock_guard l(mu);
        events.push_back("started");
        cv.notify_all();
    }
    void terminated(const std::shared_ptr<IRunApp>&) override {
        std::lock_guard l(mu);
        events.push_back("terminated");
        lines_at_terminated = out.size();
        ++terminated_count;
        cv.notify_all();
    }

    // Waits up to `seconds` for pred (called under the lock).
    bool wait_for(const std::function<bool()>& pred, double seconds = kChildDeadline) {
        std::unique_lock l(mu);
        return cv.wait_for(l, std::chrono::duration<double>(seconds), pred);
    }
    bool wait_terminated(double seconds = kChildDeadline) {
        return wait_for([this] { return terminated_count > 0; }, seconds);
    }

    std::mutex mu;
    std::condition_variable cv;
    TLines out, err;
    std::vector<std::string> events;
    int stdout_calls = 0, stderr_calls = 0, terminated_count = 0;
    size_t lines_at_terminated = 0;
    std::function<void(const std::shared_ptr<IRunApp>&)> on_chunk;
    std::function<void(const std::shared_ptr<IRunApp>&)> on_about_to_start;
};

// Checks pred until it holds or the deadline passes (for conditions that no
// notification announces).
inline bool eventually(const std::function<bool()>& pred, double seconds = kChildDeadline) {
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

inline std::string joined(const TLines& lines) {
    std::string s;
    for (const auto& l : lines) s += l;
    return s;
}

}  // namespace orvid::proc::test
