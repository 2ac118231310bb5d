// src/proc/generic_wait.h
#pragma once
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "base/core_interfaces.h"
#include "proc/thread_registry.h"  // start_owned_thread runs the completion callbacks

// One-shot completion signals with a success flag (and, in the generic form, a
// result value) that the working side completes and the waiting side blocks
// on, polls, hands a callback, or waits on from the GUI thread while the GUI
// keeps handling its messages.
//
// Thread-safe: complete and the result setter may run on any thread; Wait on
// any thread; GuiReactiveWait on the GUI thread. The signal is never reset.
namespace orvid::proc {

using base::IGenericWaitClient;
using base::IGenericWaitInitiator;
using base::IGuiMessageProcessor;
using base::TGenericWaitCompletionCallback;
using base::TWaitResult;

// What a GUI message processor may offer besides the plain interface, so that
// a GUI wait neither oversleeps its time-out nor misses a completion that
// happens while the GUI thread sleeps. The Qt processor implements it.
class IGuiMessageProcessorWake {
public:
    virtual ~IGuiMessageProcessorWake() = default;
    // Blocks until a message is pending, wake() is called or timeout_ms passes
    // (0xFFFFFFFF: no limit).
    virtual void WaitMessageFor(uint32_t timeout_ms) = 0;
    // Ends a WaitMessageFor in progress (or the next one); any thread.
    virtual void wake() = 0;
};

// The GUI layer registers how a processor for the GUI thread is made (used by
// GuiReactiveWait without one) and how a call is run on the GUI thread,
// waiting for it (used by completion callbacks asked for on the main thread).
// Without them a GUI wait blocks on the signal alone and main-thread callbacks
// run on their own thread.
using GuiMessageProcessorFactory = std::function<std::shared_ptr<IGuiMessageProcessor>()>;
using MainThreadInvoker = std::function<void(const std::function<void()>&)>;
void register_gui_message_processor_factory(GuiMessageProcessorFactory factory);
void register_main_thread_invoker(MainThreadInvoker invoker);
// Runs call on the GUI thread through the registered invoker and waits for it;
// directly when none is registered.
void call_in_main_thread(const std::function<void()>& call);

template <typename T>
class IGenericWaitClientWithResult;
template <typename T>
using TGenericWaitWithResultCompletionCallback =
    std::function<void(std::shared_ptr<IGenericWaitClientWithResult<T>>, T)>;

template <typename T>
class IGenericWaitClientWithResult : public IGenericWaitClient {
public:
    using IGenericWaitClient::InstallCompletionCallback;
    virtual void InstallCompletionCallback(TGenericWaitWithResultCompletionCallback<T> cb,
                                           bool DoCallInMainThread) = 0;
    virtual T return_value() = 0;
};

template <typename T>
class IGenericWaitInitiatorWithResult : public IGenericWaitClientWithResult<T> {
public:
    virtual void Setreturn_value(T value) = 0;
    virtual void complete(bool asuccess) = 0;
    virtual void complete(bool asuccess, T value) = 0;
};

class TGenericWait : public IGenericWaitInitiator, public std::enable_shared_from_this<TGenericWait> {
public:
    TGenericWait() = default;
    ~TGenericWait() override;

    bool Getfinished() override;
    bool Getsuccess() override;
    TWaitResult GuiReactiveWait(std::shared_ptr<IGuiMessageProcessor> GMP, uint32_t Timeout) override;
    TWaitResult Wait(uint32_t Timeout) override;
    void InstallCompletionCallback(TGenericWaitCompletionCallback cb, bool DoCallInMainThread) override;
    void complete(bool asuccess) override;

protected:
    // Marks completed under the monitor (fill runs there too), then sets the
    // signal and wakes a GUI wait in progress.
    void finish(const std::function<void()>& fill);
    // Starts a thread that waits for the signal and then runs call (on the
    // main thread when asked).
    void start_callback_thread(std::function<void()> call, bool DoCallInMainThread);
    // The wait as its plain client interface.
    virtual std::shared_ptr<IGenericWaitClient> as_client();

    std::mutex Fsync;
    std::condition_variable Fcv;
    bool Fsignal = false;
    bool Fcompleted = false;
    bool FSuccess = false;
    // The processor of a GUI wait in progress, woken by completion.
    std::weak_ptr<IGuiMessageProcessorWake> Fwaiting_gui;
};

// Both interface paths of the client reach the one implementation of TGenericWait.
template <typename T>
class TGenericWaitWithResult : public TGenericWait, public IGenericWaitInitiatorWithResult<T> {
public:
    bool Getfinished() override { return TGenericWait::Getfinished(); }
    bool Getsuccess() override { return TGenericWait::Getsuccess(); }
    TWaitResult GuiReactiveWait(std::shared_ptr<IGuiMessageProcessor> GMP, uint32_t Timeout) override {
        return TGenericWait::GuiReactiveWait(std::move(GMP), Timeout);
    }
    TWaitResult Wait(uint32_t Timeout) override { return TGenericWait::Wait(Timeout); }
    void InstallCompletionCallback(TGenericWaitCompletionCallback cb, bool DoCallInMainThread) override {
        TGenericWait::InstallCompletionCallback(std::move(cb), DoCallInMainThread);
    }
    void complete(bool asuccess) override { TGenericWait::complete(asuccess); }

    void InstallCompletionCallback(TGenericWaitWithResultCompletionCallback<T> cb, bool DoCallInMainThread) override {
        if (!cb) return;
        auto self = std::static_pointer_cast<TGenericWaitWithResult<T>>(shared_from_this());
        start_callback_thread(
            [self, cb] {
                std::shared_ptr<IGenericWaitClientWithResult<T>> c = self;
                cb(c, self->return_value());
            },
            DoCallInMainThread);
    }
    T return_value() override {
        std::lock_guard<std::mutex> l(Fsync);
        return Freturn_value;
    }
    void Setreturn_value(T value) override {
        std::lock_guard<std::mutex> l(Fsync);
        Freturn_value = value;
        Fhave_return = true;
    }
    void complete(bool asuccess, T value) override {
        finish([&] {
            Fhave_return = true;
            FSuccess = asuccess;
            Freturn_value = value;
        });
    }
    bool have_return() {
        std::lock_guard<std::mutex> l(Fsync);
        return Fhave_return;
    }

protected:
    std::shared_ptr<IGenericWaitClient> as_client() override {
        return std::static_pointer_cast<IGenericWaitInitiator>(
            std::static_pointer_cast<TGenericWait>(shared_from_this()));
    }

private:
    T Freturn_value{};
    bool Fhave_return = false;
};

std::shared_ptr<IGenericWaitInitiator> new_generic_wait();
std::shared_ptr<IGenericWaitInitiatorWithResult<int32_t>> new_generic_wait_integer();

}  // namespace orvid::proc
