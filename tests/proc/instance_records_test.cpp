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
#include "support/records_lock_holder.h"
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

using IrHolder = orvid::test::RecordsLockHolder;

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

// The program's folders are a start's alone (what a killed run left there
// may go) only while it is the one instance and holds the lock: not while
// an ending instance holds it, not as an instance that runs beside another,
// and not once it let the lock go.
TEST(InstanceRecords, TheFoldersAreAStartsAloneOnlyAsTheOneInstanceHoldingTheLock) {
    IrRuntime rt;
    EXPECT_FALSE(proc::instance_files_own()) << "nothing claimed";
    {
        IrHolder holder(rt.lock_path);
        ASSERT_TRUE(holder.holds(rt.lock_path));
        proc::claim_instance_records(kIrGuid, true);
        EXPECT_FALSE(proc::instance_files_own()) << "an ending instance still holds the lock";
        holder.let_go();
        ASSERT_EQ(holder.child.wait_exit(30), 0);
        EXPECT_TRUE(proc::await_instance_records(std::chrono::seconds(30)));
        EXPECT_TRUE(proc::instance_files_own());
        proc::release_instance_records();
        EXPECT_FALSE(proc::instance_files_own()) << "the end let the lock go";
    }
    proc::claim_instance_records(kIrGuid, false);
    EXPECT_TRUE(proc::await_instance_records(milliseconds(0)));
    EXPECT_FALSE(proc::instance_files_own()) << "an instance beside another holds the lock but is not alone";
}
