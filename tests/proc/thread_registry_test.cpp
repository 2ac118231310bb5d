// The process-wide thread registry: an object's thread that ends up holding
// the object's last reference is still joined at shut-down, and the
// shut-down join leaves running loops to their owners, detached.
#include "proc/thread_registry.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>

#include "base/runtime.h"
#include "fs/as_nobody.h"
#include "log/log_module.h"
#include "proc/proc_test_support.h"
#include "proc/run_app.h"
#include "support/thread_end_probe.h"

namespace orvid::proc {
namespace {

using orvid::test::Gate;
using orvid::test::ThreadEndProbe;

constexpr auto kDeadline = std::chrono::seconds(30);

// What the calling thread tells of itself: 1 detached, 0 joinable.
int this_thread_detached() {
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return -1;
    int state = -1;
    pthread_attr_getdetachstate(&attr, &state);
    pthread_attr_destroy(&attr);
    return state == PTHREAD_CREATE_DETACHED ? 1 : 0;
}

// Where a thread past its gate writes this_thread_detached().
using DetachSeen = std::shared_ptr<std::atomic<int>>;
DetachSeen new_detach_seen() { return std::make_shared<std::atomic<int>>(-1); }

// An object whose thread holds a reference to it while its body runs.
class Owner : public std::enable_shared_from_this<Owner> {
public:
    explicit Owner(std::shared_ptr<ThreadEndProbe> probe) : witness_{probe}, probe_(std::move(probe)) {}
    ~Owner() {
        // The explicit join lets the thread go (it runs here when the thread
        // dropped the last reference) before the probe is told.
        thread_.join();
    }
    // hold_self: the body holds a reference to the owner (else it refers to
    // it by pointer, as a listener loop does).
    void start(TThreadExit at_exit, std::shared_ptr<Gate> gate, bool hold_self = true, DetachSeen seen = nullptr) {
        std::shared_ptr<Owner> self;
        if (hold_self) self = shared_from_this();
        thread_ = TRegisteredThread(
            [self, gate, seen, probe = probe_] {
                ThreadEndProbe::watch_this_thread(probe);
                gate->wait();
                if (seen) seen->store(this_thread_detached());
            },
            at_exit);
    }

private:
    ThreadEndProbe::OwnerWitness witness_;  // first, so it goes last
    std::shared_ptr<ThreadEndProbe> probe_;
    TRegisteredThread thread_;
};

TEST(ThreadRegistry, AThreadThatDropsItsOwnersLastReferenceIsJoinedAtShutDown) {
    struct Case {
        TThreadExit at_exit;
        bool outermost_runtime_shutdown;
        const char* why;
    };
    const Case cases[] = {
        {TThreadExit::join_running, false,
         "a bounded worker: the join comes while its body may still run, before it lets itself go"},
        {TThreadExit::join_running, true, "the outermost runtime_shutdown runs the same join"},
        {TThreadExit::leave_running, false, "a loop let go by its owner on itself is joined, not left running"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        auto probe = std::make_shared<ThreadEndProbe>();
        auto gate = std::make_shared<Gate>();
        auto owner = std::make_shared<Owner>(probe);
        owner->start(c.at_exit, gate);
        std::weak_ptr<Owner> watch = owner;
        owner.reset();  // the thread holds the last reference now
        gate->open();
        if (c.at_exit == TThreadExit::leave_running) {
            // A running loop of a live owner is not waited for: join once its
            // owner has let it go.
            ASSERT_TRUE(test::eventually([&] { return probe->owner_gone.load(); }))
                << "the thread never dropped its owner";
        }
        if (c.outermost_runtime_shutdown) {
            base::runtime_shutdown();
            base::runtime_startup();  // for the tests after this one
        } else {
            join_owned_threads();
        }
        EXPECT_TRUE(watch.expired());
        EXPECT_TRUE(probe->owner_gone.load()) << "the owner's destructor ran to its end before the join returned";
        EXPECT_TRUE(probe->thread_gone.load()) << "the thread had wholly ended: it was joined, not detached";
    }
}

// An object with two threads, as the translation parser has its listing and
// its loading thread: the first holds the last reference, so the destructor
// runs there and joins the second.
class TwoThreads : public std::enable_shared_from_this<TwoThreads> {
public:
    explicit TwoThreads(std::shared_ptr<ThreadEndProbe> probe) : witness_{std::move(probe)} {}
    ~TwoThreads() { destructor_joins->open(); }
    void start(std::shared_ptr<Gate> first_gate, std::shared_ptr<Gate> second_gate) {
        first_ = TRegisteredThread([self = shared_from_this(), first_gate] { first_gate->wait(); },
                                   TThreadExit::join_running);
        second_ = TRegisteredThread([second_gate] { second_gate->wait(); }, TThreadExit::join_running);
    }
    std::shared_ptr<Gate> destructor_joins = std::make_shared<Gate>();

private:
    ThreadEndProbe::OwnerWitness witness_;  // first, so it goes last
    TRegisteredThread first_;
    TRegisteredThread second_;
};

TEST(ThreadRegistry, AThreadJoinedAtShutDownMayJoinAnotherOne) {
    auto probe = std::make_shared<ThreadEndProbe>();
    auto first_gate = std::make_shared<Gate>();
    auto second_gate = std::make_shared<Gate>();
    auto owner = std::make_shared<TwoThreads>(probe);
    owner->start(first_gate, second_gate);
    auto destructor_joins = owner->destructor_joins;
    owner.reset();
    // The shut-down join on a thread of its own, so that a join that hangs
    // fails the test instead of holding it.
    auto returned = std::make_shared<std::atomic<bool>>(false);
    start_owned_thread([returned] {
        join_owned_threads();
        returned->store(true);
    });
    // A moment for the shut-down join to take the first thread; without it
    // the owner's destructor joins both threads itself, which proves less.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    first_gate->open();
    // The destructor runs on the first thread and joins the second.
    const bool destructor_ran = destructor_joins->wait_for(kDeadline);
    second_gate->open();
    ASSERT_TRUE(destructor_ran);
    ASSERT_TRUE(test::eventually([&] { return returned->load(); }))
        << "the shut-down join and the destructor wait for each other";
    EXPECT_TRUE(probe->owner_gone.load());
}

TEST(ThreadRegistry, OwnersJoinTheirThreadsAndTheShutDownJoinLeavesRunningLoops) {
    auto loop_probe = std::make_shared<ThreadEndProbe>();
    auto loop_gate = std::make_shared<Gate>();
    auto loop_seen = new_detach_seen();
    auto loop = std::make_shared<Owner>(loop_probe);
    loop->start(TThreadExit::leave_running, loop_gate, false, loop_seen);
    auto blocked_gate = std::make_shared<Gate>();
    auto blocked_seen = new_detach_seen();
    start_owned_thread([blocked_gate, blocked_seen] {
        blocked_gate->wait();
        blocked_seen->store(this_thread_detached());
    });

    // Neither the owned loop nor the registry's blocked thread holds up the
    // shut-down join.
    auto joined = std::async(std::launch::async, [] { join_owned_threads(); });
    const bool returned = joined.wait_for(kDeadline) == std::future_status::ready;
    EXPECT_FALSE(loop_probe->thread_gone.load());
    loop_gate->open();
    blocked_gate->open();
    ASSERT_TRUE(returned) << "the shut-down join waited for a running loop";
    ASSERT_TRUE(test::eventually([&] { return loop_seen->load() >= 0 && blocked_seen->load() >= 0; }));
    // Left running, but not unjoined: nobody may be left to join them when
    // they end after the join (at the program's exit).
    EXPECT_EQ(loop_seen->load(), 1) << "the owned loop was detached";
    EXPECT_EQ(blocked_seen->load(), 1) << "the registry's blocked thread was detached";

    // The owner released elsewhere still waits for its detached thread.
    loop.reset();
    EXPECT_TRUE(loop_probe->owner_gone.load());
    EXPECT_TRUE(loop_probe->thread_gone.load());
}

TEST(ThreadRegistry, ALoopThatLetsItselfGoAfterTheShutDownJoinWasDetachedThere) {
    // The fault of a server whose last reference a connection thread drops
    // after the program's last join: the thread ends with its owner's
    // destructor on itself, and nobody joins it any more.
    auto probe = std::make_shared<ThreadEndProbe>();
    auto gate = std::make_shared<Gate>();
    auto seen = new_detach_seen();
    auto owner = std::make_shared<Owner>(probe);
    owner->start(TThreadExit::leave_running, gate, true, seen);
    owner.reset();  // the thread holds the last reference
    join_owned_threads();
    EXPECT_FALSE(probe->owner_gone.load()) << "the join waited for a loop that was still running";
    gate->open();
    ASSERT_TRUE(test::eventually([&] { return probe->owner_gone.load(); })) << "the owner never went";
    EXPECT_EQ(seen->load(), 1) << "the loop was left joinable with nobody to join it";
}

// A thread held by a drive that does not answer: its owner leaves it
// without waiting, the shut-down join does not wait for it either, and the
// exit sequence learns that it still runs (threads_left_running, waiting at
// most its bound) until it has ended.
TEST(ThreadRegistry, ALeftThreadIsWaitedForByNobodyAndCountedUntilItEnds) {
    ASSERT_EQ(threads_left_running(kDeadline), 0u) << "an earlier test left a thread running";
    auto gate = std::make_shared<Gate>();
    auto probe = std::make_shared<ThreadEndProbe>();
    TRegisteredThread held(
        [gate, probe] {
            ThreadEndProbe::watch_this_thread(probe);
            gate->wait();
        },
        TThreadExit::join_running);
    // A wait that does not return in time fails the test; the thread is let
    // go then, so that nothing waits for ever.
    const auto returns = [&](const std::function<void()>& call) {
        auto done = std::async(std::launch::async, call);
        if (done.wait_for(kDeadline) == std::future_status::ready) return true;
        gate->open();
        return false;
    };
    ASSERT_TRUE(returns([&] { held.leave(); })) << "leave() waited for the thread";
    EXPECT_FALSE(held.joinable());
    ASSERT_TRUE(returns([] { join_owned_threads(); })) << "the shut-down join waited for a thread its owner left";
    EXPECT_EQ(threads_left_running(std::chrono::milliseconds(50)), 1u);
    EXPECT_FALSE(probe->thread_gone.load());
    // It ends while the exit sequence still waits for it.
    std::thread opener([gate] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        gate->open();
    });
    EXPECT_EQ(threads_left_running(kDeadline), 0u) << "not waited for within the bound";
    opener.join();
    EXPECT_TRUE(probe->thread_gone.load());
}

}  // namespace
}  // namespace orvid::proc

namespace orvid::proc {
namespace {

// Run as an unprivileged user (a process limit binds no root): a thread that
// ended and waits to be joined, then a start that cannot make its thread
// (RLIMIT_NPROC lowered to one, which this process alone fills). Prints how
// each kind of start failed, then whether threads start again once the limit
// is back.
TEST(DISABLED_ThreadRegistryChild, NoThreadCanBeMade) {
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NPROC, &saved), 0);
    const auto ended_thread_waits = [] {
        auto probe = std::make_shared<ThreadEndProbe>();
        start_owned_thread([probe] { ThreadEndProbe::watch_this_thread(probe); });
        return test::eventually([&] { return probe->thread_gone.load(); });
    };
    const auto limit = [&](rlim_t soft) {
        rlimit r = saved;
        r.rlim_cur = soft;
        return ::setrlimit(RLIMIT_NPROC, &r) == 0;
    };
    std::string result;
    const std::function<void()> starts[] = {
        [] { start_owned_thread([] {}); },
        [] { TRegisteredThread t([] {}, TThreadExit::join_running); },
    };
    for (const auto& start : starts) {
        ASSERT_TRUE(ended_thread_waits());
        ASSERT_TRUE(limit(1));
        try {
            start();
            result += "started;";
        } catch (const std::system_error& e) {
            result += "system_error " + std::to_string(e.code().value()) + ";";
        }
        ASSERT_TRUE(limit(saved.rlim_cur));
    }
    auto ran = std::make_shared<std::atomic<bool>>(false);
    TRegisteredThread again([ran] { ran->store(true); }, TThreadExit::join_running);
    again.join();
    join_owned_threads();
    result += ran->load() ? "again" : "not again";
    orvid::test::print_result(result);
}

// The header promises std::system_error when no thread can be made, also
// when ended threads wait to be joined by that start: they are joined, not
// dropped joinable (which ends the program), and threads start again later.
TEST(ThreadRegistry, NoThreadCanBeMadeRaisesSystemError) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run the child as an unprivileged user with setpriv";
    std::string result;
    if (!orvid::test::child_ran_as_nobody("DISABLED_ThreadRegistryChild.NoThreadCanBeMade", "", result))
        GTEST_SKIP() << "setpriv cannot run the test program as uid 65534: " << result;
    const std::string failed = "system_error " + std::to_string(EAGAIN) + ";";
    EXPECT_EQ(result, failed + failed + "again");
}

}  // namespace
}  // namespace orvid::proc

namespace orvid::proc {
namespace {

// True once the program's log (top level) holds an event that begins with
// text.
bool logged_soon(const std::string& text) {
    return test::eventually([&] {
        auto root = log::root_log_group();
        if (!root) return false;
        for (const auto& e : root->child_list())
            if (e->text().rfind(text, 0) == 0) return true;
        return false;
    });
}

}  // namespace

// Work on a thread nothing waits for that fails by an exception is not lost
// unsaid: a thread of the registry, and what takes the end of a child's run
// (a task's verdict once ffprobe has ended) on the runner's thread, log it;
// the run still counts as ended.
TEST(ThreadRegistry, AnExceptionNobodyWaitsForIsLogged) {
    log::log_startup();
    start_owned_thread([] { throw std::runtime_error("the record cannot be written"); });
    EXPECT_TRUE(logged_soon("A thread of the program ended by an error: the record cannot be written"));

    struct Throwing : IAppStartStopSink {
        void about_to_start(const std::shared_ptr<IRunApp>&) override {}
        void started(const std::shared_ptr<IRunApp>&) override {}
        void terminated(const std::shared_ptr<IRunApp>&) override { throw std::runtime_error("verdict lost"); }
    };
    auto app = new_run_app({"/bin/true"});
    app->register_sink(std::make_shared<Throwing>());
    EXPECT_TRUE(app->run(false));
    EXPECT_EQ(app->getstate(), runapp_terminated);
    EXPECT_TRUE(logged_soon("The end of a run of /bin/true was not taken: verdict lost"));
}

}  // namespace orvid::proc
