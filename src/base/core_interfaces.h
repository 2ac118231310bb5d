// src/base/core_interfaces.h
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/var_rec.h"

namespace orvid::base {

// One locale and the locale catalogue; declared with their implementation by the
// locale module.
class ILocale;
class IInternational;

// The translator seen by the whole program. Implementations must be safe for
// concurrent calls from every thread.
class ITranslator {
public:
    virtual ~ITranslator() = default;
    // The folder of the translator's local translation files.
    virtual std::string Getlocal_path() = 0;
    // The locale in which the program is shown (may be empty).
    virtual std::shared_ptr<ILocale> Getsoftware_locale() = 0;
    // When a translation of src exists, src becomes it and the answer is true;
    // otherwise src is left unchanged and the answer is false.
    virtual bool have_translation(std::string& src) = 0;
    // src is a format text; on return it holds the formatted translation (true)
    // or the untranslated format text formatted with params (false).
    virtual bool have_formated_translation(std::string& src, std::span<const TVarRec> params) = 0;
};

// The pass-through translator: translates nothing, only formats. A format that
// does not fit its arguments gives "***Format ERROR*** " + the format text.
class Tbypass_translator : public ITranslator {
public:
    std::string Getlocal_path() override;
    std::shared_ptr<ILocale> Getsoftware_locale() override;
    bool have_translation(std::string& src) override;
    bool have_formated_translation(std::string& src, std::span<const TVarRec> params) override;
};

std::shared_ptr<ITranslator> new_bypass_translator();

// Installs the process-wide translator (must not be empty). Safe while other
// threads translate: each call of translate works on the translator it read.
void set_translator(std::shared_ptr<ITranslator> translator);
// The current translator (empty before start-up and after shut-down).
std::shared_ptr<ITranslator> get_translator();

// text translated by the current translator (unchanged without a translation).
std::string translate(std::string_view text);
// fmt translated and formatted with args by the current translator.
std::string translate_fmt(std::string_view fmt, std::span<const TVarRec> args);
std::string translate_fmt(std::string_view fmt, Args args);

// The current translator's software locale; true only when a translator other
// than the pass-through translator is installed.
bool get_software_locale(std::shared_ptr<ILocale>& locale);
// Always empty: no operation of the system sets a translation local path.
std::string get_translation_local_path();

// The locale catalogue sits above this module: it registers the routine that
// answers the pass-through translator's software locale (the catalogue's
// "en-US" look-up, falling back on the user-default locale). Until then the
// pass-through translator answers an empty locale.
using SoftwareLocaleProvider = std::shared_ptr<ILocale> (*)();
void register_software_locale_provider(SoftwareLocaleProvider provider);

// Debug-output hook: does nothing.
void debug_trace(std::string_view fmt, Args args);
void debug_trace(std::string_view fmt, std::span<const TVarRec> args);

// Installs the pass-through translator; called by runtime_startup.
void core_interfaces_startup();
// Releases the translator and the reference-time provider; called by runtime_shutdown.
void core_interfaces_shutdown();

// ---- Waits --------------------------------------------------------------

enum class TWaitResult : uint8_t { wrSignaled, wrTimeout, wrAbandoned, wrError, wrIOCompletion };

// An event object: signalled or not; a manual-reset event stays signalled until
// reset, an auto-reset event is reset by the wait it releases. Thread-safe.
class TEvent {
public:
    explicit TEvent(bool manual_reset = true, bool initially_signaled = false);
    TEvent(const TEvent&) = delete;
    TEvent& operator=(const TEvent&) = delete;
    void SetEvent();
    void ResetEvent();
    // timeout_ms 0xFFFFFFFF waits without limit.
    TWaitResult WaitFor(uint32_t timeout_ms);

private:
    friend TWaitResult wait_for_multiple(std::span<TEvent* const>, uint32_t, bool, TEvent*&);
    bool manual_;
    bool signaled_;
};

// Waits until one (or, with wait_all, every) event is signalled or timeout_ms
// passes (0xFFFFFFFF: no limit). signaled names the event that ended the wait
// (the first of the list with wait_all); nullptr on time-out.
TWaitResult wait_for_multiple(std::span<TEvent* const> handles, uint32_t timeout_ms, bool wait_all,
                              TEvent*& signaled);

// ---- Interfaces implemented by other subsystems ---------------------------

// Pumps the GUI thread's messages (implemented by the GUI layer).
class IGuiMessageProcessor {
public:
    virtual ~IGuiMessageProcessor() = default;
    // Handles one pending message; false when none was pending.
    virtual bool HandleMessage() = 0;
    // Blocks the GUI thread until a message is pending.
    virtual void WaitMessage() = 0;
    // True once the application has been told to terminate.
    virtual bool is_terminated() = 0;
};

class IGenericWaitClient;
// Called with the completed wait.
using TGenericWaitCompletionCallback = std::function<void(std::shared_ptr<IGenericWaitClient>)>;

// A completion event with a success flag.
class IGenericWaitClient {
public:
    virtual ~IGenericWaitClient() = default;
    virtual bool Getfinished() = 0;
    virtual bool Getsuccess() = 0;
    // Waits while keeping the GUI responsive through GMP (empty: the GUI's own).
    virtual TWaitResult GuiReactiveWait(std::shared_ptr<IGuiMessageProcessor> GMP, uint32_t Timeout) = 0;
    virtual TWaitResult Wait(uint32_t Timeout) = 0;
    virtual void InstallCompletionCallback(TGenericWaitCompletionCallback cb, bool DoCallInMainThread) = 0;
};

// The side that finishes a wait.
class IGenericWaitInitiator : public IGenericWaitClient {
public:
    virtual void complete(bool asuccess) = 0;
};

// A source of progress (amounts done and to do, a state code of the source).
class IprogressState {
public:
    virtual ~IprogressState() = default;
    virtual uint8_t get_progress_state(float& done, float& total, bool& failed) = 0;
};

// Shows the progress of a source.
class IprogressDisplay {
public:
    virtual ~IprogressDisplay() = default;
    virtual void progress_changed(std::shared_ptr<IprogressState> source) = 0;
    // Never called; kept for the interface's shape.
    virtual void progress_reset() = 0;
};

// A component that decides itself whether the translation engine touches it.
class IlocalisationTrigger {
public:
    virtual ~IlocalisationTrigger() = default;
    virtual bool localisation_allowed() = 0;
};

}  // namespace orvid::base
