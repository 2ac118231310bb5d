/*
 * Keeps the process-wide translator and implements the events. The translate functions copy their
 * text, take their own reference to the current translator and let it rewrite the copy; with no
 * translator the copy comes back as it was, not even formatted. The pass-through translator gets
 * its locale from a provider registered at run time. All events share one mutex and one condition
 * variable, and a wait tests and consumes signals while holding that mutex.
 */
#include "base/core_interfaces.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "base/exception.h"
#include "base/format.h"
#include "base/instance_storage.h"
#include "base/shared_slot.h"

namespace orvid::base {
namespace {

// Read by every thread, replaced by the translation system: each reader takes
// its own reference, so a translator being replaced stays alive until the
// translate call that read it is done.
SharedSlot<ITranslator> g_translator;
// Null until a provider is registered. The release store pairs with the acquire load in
// Getsoftware_locale.
std::atomic<SoftwareLocaleProvider> g_locale_provider{nullptr};

// One lock and condition for all events: a wait on several events needs to see
// any of them change.
std::mutex g_event_lock;
std::condition_variable g_event_changed;

}  // namespace

std::string Tbypass_translator::Getlocal_path() { return get_translation_local_path(); }

std::shared_ptr<ILocale> Tbypass_translator::Getsoftware_locale() {
    SoftwareLocaleProvider provider = g_locale_provider.load(std::memory_order_acquire);
    return provider ? provider() : nullptr;
}

bool Tbypass_translator::have_translation(std::string&) { return false; }

bool Tbypass_translator::have_formated_translation(std::string& src, std::span<const TVarRec> params) {
    try {
        // src is assigned only once format has returned, so the handler still finds the format
        // text in it.
        src = format(src, params);
    } catch (const std::exception&) {
        src = "***Format ERROR*** " + src;
    }
    return false;
}

std::shared_ptr<ITranslator> new_bypass_translator() { return std::make_shared<Tbypass_translator>(); }

void set_translator(std::shared_ptr<ITranslator> translator) {
    if (!translator) throw EAssertionFailed("set_translator: the translator must not be empty");
    g_translator.store(std::move(translator));
}

std::shared_ptr<ITranslator> get_translator() { return g_translator.load(); }

std::string translate(std::string_view text) {
    std::string result(text);
    if (auto t = get_translator()) t->have_translation(result);
    return result;
}

std::string translate_fmt(std::string_view fmt, std::span<const TVarRec> args) {
    std::string result(fmt);
    // The answer can be ignored: result holds formatted text whether or not a translation existed.
    if (auto t = get_translator()) t->have_formated_translation(result, args);
    return result;
}

std::string translate_fmt(std::string_view fmt, Args args) {
    return translate_fmt(fmt, std::span<const TVarRec>(args.begin(), args.size()));
}

bool get_software_locale(std::shared_ptr<ILocale>& locale) {
    locale.reset();
    auto t = get_translator();
    if (!t) return false;
    locale = t->Getsoftware_locale();
    // locale is filled even when the answer is false. The cast also matches classes derived from
    // the pass-through translator.
    return dynamic_cast<Tbypass_translator*>(t.get()) == nullptr;
}

std::string get_translation_local_path() { return std::string(); }

void register_software_locale_provider(SoftwareLocaleProvider provider) {
    g_locale_provider.store(provider, std::memory_order_release);
}

void debug_trace(std::string_view, Args) {}
void debug_trace(std::string_view, std::span<const TVarRec>) {}

void core_interfaces_startup() { set_translator(new_bypass_translator()); }

void core_interfaces_shutdown() {
    set_reference_time_provider(nullptr);
    // Stores directly because set_translator refuses an empty pointer.
    g_translator.store(nullptr);
}

// ---- Events -------------------------------------------------------------

TEvent::TEvent(bool manual_reset, bool initially_signaled) : manual_(manual_reset), signaled_(initially_signaled) {}

void TEvent::SetEvent() {
    {
        // Changing the flag under the lock keeps a waiter from missing it between its test and its
        // sleep.
        std::lock_guard<std::mutex> guard(g_event_lock);
        signaled_ = true;
    }
    // Wakes every waiter, since the condition is shared and a single wake-up could reach a thread
    // waiting for another event.
    g_event_changed.notify_all();
}

void TEvent::ResetEvent() {
    std::lock_guard<std::mutex> guard(g_event_lock);
    signaled_ = false;
}

TWaitResult TEvent::WaitFor(uint32_t timeout_ms) {
    TEvent* self = this;
    TEvent* signaled = nullptr;
    return wait_for_multiple(std::span<TEvent* const>(&self, 1), timeout_ms, false, signaled);
}

TWaitResult wait_for_multiple(std::span<TEvent* const> handles, uint32_t timeout_ms, bool wait_all,
                              TEvent*& signaled) {
    signaled = nullptr;
    if (handles.empty()) return TWaitResult::wrError;
    for (TEvent* e : handles)
        if (!e) return TWaitResult::wrError;
    // Runs with g_event_lock held, so testing and resetting form one step and an auto-reset signal
    // releases one wait.
    auto ready = [&]() -> TEvent* {
        if (wait_all) {
            // Tests the whole list before resetting anything, so an incomplete set loses no
            // signal.
            for (TEvent* e : handles)
                if (!e->signaled_) return nullptr;
            for (TEvent* e : handles)
                if (!e->manual_) e->signaled_ = false;
            return handles[0];
        }
        // The earliest signalled event in the list wins; later ones keep their signals.
        for (TEvent* e : handles) {
            if (e->signaled_) {
                if (!e->manual_) e->signaled_ = false;
                return e;
            }
        }
        return nullptr;
    };
    std::unique_lock<std::mutex> lock(g_event_lock);
    const bool forever = timeout_ms == 0xFFFFFFFFu;
    // A fixed deadline, so wake-ups caused by other events don't lengthen the wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        if (TEvent* e = ready()) {
            signaled = e;
            return TWaitResult::wrSignaled;
        }
        if (forever) {
            g_event_changed.wait(lock);
        } else if (g_event_changed.wait_until(lock, deadline) == std::cv_status::timeout) {
            // An event may be set between the time-out and regaining the lock, hence a last test.
            if (TEvent* e = ready()) {
                signaled = e;
                return TWaitResult::wrSignaled;
            }
            return TWaitResult::wrTimeout;
        }
    }
}

}  // namespace orvid::base
