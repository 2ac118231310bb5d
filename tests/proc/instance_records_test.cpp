// The records lock between an instance that ends and a start made meanwhile,
// with util-linux's flock(1) as the other process holding the lock.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/file_lock.h"
#include "platform/runtime_dir.h"
#include "proc/instance_records.h"
#include "support/child_process.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

using namespace orvid;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

constexpr const char* kIrGuid = "{2F7A0C93-6E1B-4D58-B0A4-8C3E5D9F1B62}";

// A private runtime folder, and the path of the records lock in it.
struct IrRuntime {
    orvid::test::TempDir dir;
    orvid::test::ScopedEnv env;
    std::string lock_path;
    IrRuntime() {
        std::filesystem::create_directories(dir.file("run"));
        ::chmod(dir.file("run").c_str(), 0700);
        env.set("XDG_RUNTIME_DIR", dir.file("run"));
        int32_t status = 0;
        platform::runtime_socket_path(std::string(kIrGuid) + ".records", lock_path, status);
    }
    ~IrRuntime() { proc::release_instance_records(); }
};

// Another process holding the lock (the instance that ends) until its input
// closes or it is killed.
struct IrHolder {
    int input = -1;
    orvid::test::ChildProcess child;
    explicit IrHolder(const std::string& path) {
        int p[2];
        if (::pipe2(p, O_CLOEXEC) != 0) return;
        orvid::test::ChildStdio io;
        io.in = p[0];
        // -o: the lock is flock's own, not cat's, so that killing flock
        // frees it.
        child = orvid::test::start_child({"flock", "-x", "-o", path, "cat"}, io);
        ::close(p[0]);
        input = p[1];
    }
    ~IrHolder() { let_go(); }
    bool holds(const std::string& path) {
        const auto end = Clock::now() + std::chrono::seconds(30);
        while (Clock::now() < end) {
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

}  // namespace

// The start waits for the holder however it lets go (its end, or killed),
// takes the lock, and holds it for the next start until it releases it.
TEST(InstanceRecords, AStartWaitsUntilTheEndingInstanceLetsGo) {
    struct Case {
        bool killed;
        const char* why;
    };
    const Case cases[] = {
        {false, "the ending instance lets go once its records are down"},
        {true, "an ending instance that dies lets go too"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        IrRuntime rt;
        IrHolder holder(rt.lock_path);
        ASSERT_TRUE(holder.holds(rt.lock_path));
        proc::claim_instance_records(kIrGuid);

        Clock::time_point let_go_at{};
        std::thread ender([&] {
            std::this_thread::sleep_for(milliseconds(400));  // the end's work
            let_go_at = Clock::now();
            if (c.killed)
                holder.child.signal(SIGKILL);
            else
                holder.let_go();
        });
        const bool taken = proc::await_instance_records(std::chrono::seconds(30));
        const auto returned = Clock::now();
        ender.join();
        EXPECT_TRUE(taken);
        EXPECT_GE(returned, let_go_at) << "the records were read before the end let go";
        // Held by this start now: a later start waits for it in turn.
        const int other = ::open(rt.lock_path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(other, 0);
        EXPECT_NE(::flock(other, LOCK_EX | LOCK_NB), 0) << "the lock is held by this start";
        ::close(other);
        proc::release_instance_records();
        EXPECT_FALSE(platform::lock_file_is_held(rt.lock_path)) << "the end lets it go";
    }
}

// An end that never lets go holds a start no longer than the bound, and
// not again; a start that stops waits no longer; a process that claimed
// nothing (no program start) waits for nothing.
TEST(InstanceRecords, TheWaitIsBounded) {
    IrRuntime rt;
    IrHolder holder(rt.lock_path);
    ASSERT_TRUE(holder.holds(rt.lock_path));

    EXPECT_TRUE(proc::await_instance_records(milliseconds(0))) << "nothing claimed";

    proc::claim_instance_records(kIrGuid);
    std::atomic<bool> stop{false};
    std::thread stopper([&] {
        std::this_thread::sleep_for(milliseconds(200));
        stop = true;
    });
    auto before = Clock::now();
    EXPECT_FALSE(proc::await_instance_records(std::chrono::seconds(60), [&] { return stop.load(); }));
    stopper.join();
    EXPECT_LT(Clock::now() - before, std::chrono::seconds(30)) << "the stopped wait went on";
    proc::release_instance_records();

    proc::claim_instance_records(kIrGuid);
    before = Clock::now();
    EXPECT_FALSE(proc::await_instance_records(milliseconds(300)));
    const auto waited = Clock::now() - before;
    EXPECT_GE(waited, milliseconds(300));
    EXPECT_LT(waited, std::chrono::seconds(30));
    before = Clock::now();
    EXPECT_FALSE(proc::await_instance_records(std::chrono::seconds(60))) << "still held";
    EXPECT_LT(Clock::now() - before, std::chrono::seconds(30)) << "a start waits for a hung end once only";

    holder.let_go();
    ASSERT_EQ(holder.child.wait_exit(30), 0);
    EXPECT_TRUE(proc::await_instance_records(milliseconds(0))) << "taken once free, without a wait";
}
