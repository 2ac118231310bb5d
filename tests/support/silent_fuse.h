// tests/support/silent_fuse.h
#pragma once
#include <sys/types.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace orvid::test {

// A FUSE drive served by this process that answers the kernel's greeting
// and then takes every request without answering it: a process that looks
// at a name on it waits in the kernel, and once its request has been taken
// not even SIGKILL ends it (the kernel waits for the server's answer), as a
// process asleep on a FUSE or network drive whose server stopped in the
// middle of its call. release() breaks the connection: every such call
// fails, and a killed caller ends.
//
// Meant for a test that already runs in a mount namespace of its own
// (ORVID_TEST_IN_OWN_MOUNTS() in support/test_alone.h), so the mount ends
// with that process however it ends. Not thread-safe but for
// wait_caller: one test thread drives it.
class SilentFuse {
public:
    explicit SilentFuse(std::string mount_point);
    ~SilentFuse();  // releases and unmounts
    SilentFuse(const SilentFuse&) = delete;
    SilentFuse& operator=(const SilentFuse&) = delete;

    // Why the drive could not be had (no root, no /dev/fuse, a mount that
    // failed); empty when it is mounted.
    const std::string& why_not() const { return why_not_; }
    const std::string& path() const { return at_; }
    // The first process other than this one whose request was taken, once
    // there is one; -1 when none came within `seconds`.
    pid_t wait_caller(double seconds);
    // Breaks the connection (idempotent).
    void release();

private:
    void serve();

    std::string at_, why_not_;
    int dev_ = -1;  // /dev/fuse, until release()
    int stop_[2] = {-1, -1};
    std::thread server_;
    std::mutex lock_;
    std::condition_variable changed_;
    pid_t caller_ = -1;
    bool mounted_ = false;
};

}  // namespace orvid::test
