// src/proc/generic_wait.cpp
#include "proc/generic_wait.h"

#include <algorithm>
#include <chrono>

#include "base/countdown.h"

namespace orvid::proc {

namespace {

// Implements a one-shot completion signal: finish sets the flags under Fsync, then wakes blocked
// threads through Fcv and a GUI wait through its processor. Waiters block, handle GUI messages
// until completion, or leave a callback to a thread that blocks for them. Two process-wide hooks
// under this lock supply the processor and the route to the main thread. They are looked up at the
// moment of use, so they must be registered before then.
std::mutex g_hooks_lock;
GuiMessageProcessorFactory g_processor_factory;
MainThreadInvoker g_main_invoker;

}  // namespace

void register_gui_message_processor_factory(GuiMessageProcessorFactory factory) {
    std::lock_guard<std::mutex> l(g_hooks_lock);
    g_processor_factory = std::move(factory);
}

void register_main_thread_invoker(MainThreadInvoker invoker) {
    std::lock_guard<std::mutex> l(g_hooks_lock);
    g_main_invoker = std::move(invoker);
}

void call_in_main_thread(const std::function<void()>& call) {
    MainThreadInvoker inv;
    {
        std::lock_guard<std::mutex> l(g_hooks_lock);
        // Copied so the invoker runs unlocked; a call that came back to this non-recursive mutex
        // would otherwise deadlock.
        inv = g_main_invoker;
    }
    if (inv) inv(call);
    else call();
}

TGenericWait::~TGenericWait() = default;

bool TGenericWait::Getfinished() {
    std::lock_guard<std::mutex> l(Fsync);
    return Fsignal;
}

bool TGenericWait::Getsuccess() {
    std::lock_guard<std::mutex> l(Fsync);
    return FSuccess;
}

TWaitResult TGenericWait::Wait(uint32_t Timeout) {
    std::unique_lock<std::mutex> l(Fsync);
    if (Timeout == base::kInfiniteMs) {
        // The predicate lets a wait begun after completion return at once and ignores spurious
        // wake-ups.
        Fcv.wait(l, [&] { return Fsignal; });
        return TWaitResult::wrSignaled;
    }
    return Fcv.wait_for(l, std::chrono::milliseconds(Timeout), [&] { return Fsignal; }) ? TWaitResult::wrSignaled
                                                                                        : TWaitResult::wrTimeout;
}

TWaitResult TGenericWait::GuiReactiveWait(std::shared_ptr<IGuiMessageProcessor> GMP, uint32_t Timeout) {
    if (!GMP) {
        GuiMessageProcessorFactory f;
        {
            std::lock_guard<std::mutex> l(g_hooks_lock);
            f = g_processor_factory;
        }
        if (f) GMP = f();
        // No GUI in this process: nothing to keep responsive.
        if (!GMP) return Wait(Timeout);
    }
    auto waker = std::dynamic_pointer_cast<IGuiMessageProcessorWake>(GMP);
    {
        std::lock_guard<std::mutex> l(Fsync);
        if (Fcompleted) return TWaitResult::wrSignaled;
        // Stored under the same lock as the check above, so a completion is either seen there or
        // finds the waker in finish.
        if (waker) Fwaiting_gui = waker;
    }
    struct Unhook {
        TGenericWait* w;
        ~Unhook() {
            std::lock_guard<std::mutex> l(w->Fsync);
            w->Fwaiting_gui.reset();
        }
    } unhook{this};

    base::THRTimeout timeout;
    timeout.start(Timeout);
    for (;;) {
        {
            std::lock_guard<std::mutex> l(Fsync);
            if (Fcompleted) return TWaitResult::wrSignaled;
        }
        // After a handled message the loop skips the sleep, yet still checks termination and
        // time-out below.
        if (!GMP->HandleMessage()) {
            // Bounded by the time left, so the time-out holds even when no
            // message comes; a completion wakes the processor at once.
            const uint32_t left = timeout.remaining_ms();
            if (waker) {
                waker->WaitMessageFor(left);
            } else {
                // A processor that cannot be woken: poll in short slices.
                std::unique_lock<std::mutex> l(Fsync);
                // With 500 ms left this sleeps up to 10 ms, with 4 left up to 4; finish ends it
                // early.
                Fcv.wait_for(l, std::chrono::milliseconds(std::min<uint32_t>(left, 10)), [&] { return Fsignal; });
            }
        }
        if (GMP->is_terminated()) {
            std::lock_guard<std::mutex> l(Fsync);
            return Fcompleted ? TWaitResult::wrSignaled : TWaitResult::wrAbandoned;
        }
        if (timeout.expired()) {
            std::lock_guard<std::mutex> l(Fsync);
            // A completion that arrives just at the deadline still counts as signaled.
            return Fcompleted ? TWaitResult::wrSignaled : TWaitResult::wrTimeout;
        }
    }
}

void TGenericWait::finish(const std::function<void()>& fill) {
    std::shared_ptr<IGuiMessageProcessorWake> waker;
    {
        std::lock_guard<std::mutex> l(Fsync);
        // Runs with Fsync held, so result and flags appear together; fill must not call anything
        // that locks Fsync.
        fill();
        Fcompleted = true;
        Fsignal = true;
        // The strong reference keeps the processor alive for wake, even if the GUI wait unhooks
        // meanwhile.
        waker = Fwaiting_gui.lock();
    }
    Fcv.notify_all();
    if (waker) waker->wake();
}

void TGenericWait::complete(bool asuccess) {
    // complete(false) also ends waits with wrSignaled; only Getsuccess shows the failure.
    finish([&] { FSuccess = asuccess; });
}

std::shared_ptr<IGenericWaitClient> TGenericWait::as_client() {
    return std::static_pointer_cast<IGenericWaitInitiator>(shared_from_this());
}

void TGenericWait::start_callback_thread(std::function<void()> call, bool DoCallInMainThread) {
    // Keeps this object alive until the callback has run. If already completed, the callback still
    // runs from the new thread.
    auto self = shared_from_this();
    start_owned_thread([self, call = std::move(call), DoCallInMainThread] {
        self->Wait(base::kInfiniteMs);
        if (DoCallInMainThread) call_in_main_thread(call);
        else call();
    });
}

void TGenericWait::InstallCompletionCallback(TGenericWaitCompletionCallback cb, bool DoCallInMainThread) {
    if (!cb) return;
    auto client = as_client();
    start_callback_thread([client, cb] { cb(client); }, DoCallInMainThread);
}

std::shared_ptr<IGenericWaitInitiator> new_generic_wait() { return std::make_shared<TGenericWait>(); }

// The result reads 0 until a value is set.
std::shared_ptr<IGenericWaitInitiatorWithResult<int32_t>> new_generic_wait_integer() {
    return std::make_shared<TGenericWaitWithResult<int32_t>>();
}

}  // namespace orvid::proc
