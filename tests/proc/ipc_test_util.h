// Helpers shared by the IPC tests: a condition to wait on with a deadline,
// and a plain socket client.
#pragma once
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>

#include "platform/unix_socket.h"

namespace orvid::test {

// Records events from server threads; tests wait for a state with a deadline.
class Probe {
public:
    template <typename F>
    void update(F&& f) {
        // Notified under the lock: a waiter that returns may destroy the probe
        // at once, so nothing of it may be touched after the lock is released.
        std::lock_guard<std::mutex> guard(lock_);
        f();
        cv_.notify_all();
    }
    // True when pred held before the deadline (pred runs under the lock).
    bool wait(const std::function<bool()>& pred, int ms = 10000) {
        std::unique_lock<std::mutex> guard(lock_);
        return cv_.wait_for(guard, std::chrono::milliseconds(ms), pred);
    }
    template <typename T>
    T read(const T& field) {
        std::lock_guard<std::mutex> guard(lock_);
        return field;
    }

private:
    std::mutex lock_;
    std::condition_variable cv_;
};

// "unix:/path" -> "/path".
inline std::string socket_of(const std::string& unix_url) { return unix_url.substr(5); }

// Writes all bytes to a connected socket (blocking with waits).
inline bool write_all(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        auto n = platform::socket_write(fd, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN) return false;
        platform::wait_socket(fd, true, -1, 1000);
    }
    return true;
}

}  // namespace orvid::test
