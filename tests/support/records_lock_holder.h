// tests/support/records_lock_holder.h
#pragma once
// Another process holding an instance's records lock (proc/instance_records.h),
// as an instance that ends holds it until its records are down: util-linux's
// flock(1) on the lock file, until its input closes or it is killed.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "platform/file_lock.h"
#include "platform/runtime_dir.h"
#include "support/child_process.h"

namespace orvid::test {

// The records lock of app_guid in the runtime folder of this process's
// environment.
inline std::string records_lock_path(const std::string& app_guid) {
    std::string path;
    int32_t status = 0;
    platform::runtime_socket_path(app_guid + ".records", path, status);
    return path;
}

struct RecordsLockHolder {
    int input = -1;
    ChildProcess child;
    explicit RecordsLockHolder(const std::string& path) {
        int p[2];
        if (::pipe2(p, O_CLOEXEC) != 0) return;
        ChildStdio io;
        io.in = p[0];
        // -o: the lock is flock's own, not cat's, so that killing flock
        // frees it.
        child = start_child({"flock", "-x", "-o", path, "cat"}, io);
        ::close(p[0]);
        input = p[1];
    }
    ~RecordsLockHolder() { let_go(); }
    RecordsLockHolder(const RecordsLockHolder&) = delete;
    RecordsLockHolder& operator=(const RecordsLockHolder&) = delete;
    // True once the lock at path is held (within 30 s).
    bool holds(const std::string& path) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < end) {
            if (platform::lock_file_is_held(path)) return true;
            ::usleep(10 * 1000);  // polling interval, not an assertion
        }
        return false;
    }
    void let_go() {
        if (input >= 0) ::close(input);
        input = -1;
    }
};

}  // namespace orvid::test
