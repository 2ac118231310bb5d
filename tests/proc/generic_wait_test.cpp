/*
 * Checks a wait object that one thread completes and others wait on, with or without an integer
 * result. Completion sets the finished flag, the success flag and the result, wakes waiters and
 * starts the installed callbacks. Waits are tried as plain waits and as waits that keep serving a
 * message processor, which can also end them early by reporting termination. Where threads are
 * involved, the tests use further wait objects to bring results back instead of sleeping.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "proc/generic_wait.h"

using namespace orvid::proc;
using orvid::base::TWaitResult;

namespace {
// A processor that never has a message and cannot be woken.
class IdleProcessor : public IGuiMessageProcessor {
public:
    // Returning false says that there was no message; the count shows that the wait did ask the
    // processor.
    bool HandleMessage() override { ++handled; return false; }
    void WaitMessage() override { ADD_FAILURE() << "an unbounded sleep would ignore the time-out"; }
    bool is_terminated() override { return terminated.load(); }
    std::atomic<int> handled{0};
    std::atomic<bool> terminated{false};
};
}  // namespace

TEST(GenericWait, CompletionSetsFlagsAndResultTogether) {
    auto w = new_generic_wait_integer();
    EXPECT_FALSE(w->Getfinished());
    EXPECT_FALSE(w->Getsuccess());
    EXPECT_EQ(w->return_value(), 0);
    // A time-out of 0 asks for the state without blocking.
    EXPECT_EQ(w->Wait(0), TWaitResult::wrTimeout);
    w->Setreturn_value(9);
    EXPECT_FALSE(w->Getfinished()) << "a result alone does not complete";
    EXPECT_EQ(w->return_value(), 9);
    w->complete(true, 5);
    EXPECT_TRUE(w->Getfinished());
    EXPECT_TRUE(w->Getsuccess());
    EXPECT_EQ(w->return_value(), 5);
    EXPECT_EQ(w->Wait(0), TWaitResult::wrSignaled);
    w->complete(false);
    EXPECT_FALSE(w->Getsuccess()) << "completing again overwrites the flag";
    EXPECT_EQ(w->Wait(0xFFFFFFFFu), TWaitResult::wrSignaled);
}

TEST(GenericWait, WaitWakesOnCompletionFromAnotherThread) {
    auto w = new_generic_wait();
    // The thread holds its own reference to the object. Completion may come before or after the
    // wait begins, and both orders must end as signaled.
    std::thread t([w] { w->complete(true); });
    EXPECT_EQ(w->Wait(60000), TWaitResult::wrSignaled);
    t.join();
    EXPECT_TRUE(w->Getsuccess());
}

TEST(GenericWait, GuiWaitWithoutMessagesHonoursTimeoutAndTermination) {
    auto w = new_generic_wait();
    auto p = std::make_shared<IdleProcessor>();
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(w->GuiReactiveWait(p, 50), TWaitResult::wrTimeout);
    // Slightly less than the 50 ms asked for, to leave room for the precision of the timers.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(45));
    EXPECT_GT(p->handled.load(), 0);
    EXPECT_EQ(w->GuiReactiveWait(p, 0), TWaitResult::wrTimeout);
    p->terminated = true;
    // The wait has no time limit and the object is not complete, so termination is the one thing
    // that can end it, and it is told apart from a time-out.
    EXPECT_EQ(w->GuiReactiveWait(p, 0xFFFFFFFFu), TWaitResult::wrAbandoned);
    p->terminated = false;
    std::thread t([w] { w->complete(true); });
    EXPECT_EQ(w->GuiReactiveWait(p, 0xFFFFFFFFu), TWaitResult::wrSignaled);
    t.join();
    // Without a GUI in the process and without a processor: a plain wait.
    EXPECT_EQ(w->GuiReactiveWait(nullptr, 0), TWaitResult::wrSignaled);
    EXPECT_EQ(new_generic_wait()->GuiReactiveWait(nullptr, 1), TWaitResult::wrTimeout);
}

// Callbacks of both kinds are installed on one object, and each must run once it completes. Their
// findings are passed back through separate wait objects.
TEST(GenericWait, CallbacksRunOnTheirOwnThreadWithTheResult) {
    auto w = new_generic_wait_integer();
    auto seen = new_generic_wait_integer();
    std::atomic<int> plain_calls{0};
    const auto me = std::this_thread::get_id();
    std::atomic<bool> other_thread{false};
    w->InstallCompletionCallback(TGenericWaitWithResultCompletionCallback<int32_t>(
                                     [&, seen](std::shared_ptr<IGenericWaitClientWithResult<int32_t>> c, int32_t v) {
                                         other_thread = std::this_thread::get_id() != me;
                                         // Completing seen comes last, so the test thread, once
                                         // woken, also sees other_thread.
                                         seen->complete(c->Getsuccess(), v);
                                     }),
                                 false);
    // Captured by value in the callback, so the object stays alive until the callback's thread has
    // finished with it.
    auto plain_done = new_generic_wait();
    w->InstallCompletionCallback(TGenericWaitCompletionCallback([&, plain_done](std::shared_ptr<IGenericWaitClient> c) {
                                     if (c->Getfinished()) ++plain_calls;
                                     plain_done->complete(true);
                                 }),
                                 false);
    w->InstallCompletionCallback(TGenericWaitCompletionCallback(), false);  // nil: nothing
    EXPECT_EQ(seen->Wait(0), TWaitResult::wrTimeout) << "nothing runs before completion";
    w->complete(true, 42);
    ASSERT_EQ(seen->Wait(60000), TWaitResult::wrSignaled);
    // Both waits are needed before the checks: the callbacks may finish in either order, and they
    // refer to local variables of this test.
    ASSERT_EQ(plain_done->Wait(60000), TWaitResult::wrSignaled);
    EXPECT_EQ(seen->return_value(), 42);
    EXPECT_TRUE(seen->Getsuccess());
    EXPECT_TRUE(other_thread.load());
    EXPECT_EQ(plain_calls.load(), 1);

    // Installed after completion: runs at once.
    auto late = new_generic_wait();
    // The object has completed already, so no later event would start this callback; installing it
    // has to do so.
    w->InstallCompletionCallback(TGenericWaitCompletionCallback([late](std::shared_ptr<IGenericWaitClient>) {
                                     late->complete(true);
                                 }),
                                 false);
    EXPECT_EQ(late->Wait(60000), TWaitResult::wrSignaled);
}
