// src/update/actions.h
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "log/log_interfaces.h"

// Named actions and the runner of action scripts.
//
// An action script is a short text of named actions, each followed by its
// parameters ("open https://example.org", "install $(target_path) /S - open
// x"). The runner splits it into tokens and offers each token to the
// registered actions in registration order; the first action that knows the
// name performs itself and consumes its parameters.
//
// Five general actions are registered on first use of the registry: "open",
// "terminate", "formclose", "runas" and "show_log". Programs are started with
// argument vectors, never through a shell.
//
// The registry is filled at start-up on one thread before scripts run; a
// script reads a snapshot of it, so a registration during a run is safe for
// that run. Scripts run on the caller's thread.
namespace orvid::update {

enum EActionResult : uint8_t {
    action_unknown = 0,        // not this action's name; nothing consumed
    action_param_invalid = 1,  // a parameter is missing
    action_started = 2,        // the action started something that goes on
    action_completed = 3,
    action_error = 4,
};

class IAction {
public:
    virtual ~IAction() = default;
    virtual bool match(const std::string& id) = 0;
    // When param_list[param_offset] names this action: performs it and moves
    // param_offset past the name and the parameters used. Otherwise
    // action_unknown with param_offset unchanged.
    virtual EActionResult perform(const std::vector<std::string>& param_list, int& param_offset) = 0;
    // Uses Lg as the action's log group (true); nil clears it (false).
    virtual bool set_log_group(const log::ILogGroupPtr& Lg) = 0;
};
using IActionPtr = std::shared_ptr<IAction>;

// The base of every action: holds the log group the action writes to.
class TBaseAction : public IAction {
public:
    bool set_log_group(const log::ILogGroupPtr& Lg) override;
    // The group set, else the group "." + class name under the root log
    // (found or created; a created group gets the class name as its text).
    // Nil when the log is not started.
    log::ILogGroupPtr log_group();
    virtual std::string action_class_name() const = 0;

protected:
    log::ILogGroupPtr flog_group;
};

// The registry. register_action appends (twice registered: offered twice).
bool register_action(const IActionPtr& action);
// Empties the registry; returns how many actions it held.
int clear_actions();
// Appends one new instance of each general action, in the order open,
// terminate, formclose, runas, show_log (done once on first use of the
// registry).
void register_general_actions();
// A copy of the registry, in order.
std::vector<IActionPtr> registered_actions();

// Splits a script into tokens: a script wrapped in single quotes is unwrapped
// (doubled single quotes inside become one); spaces and commas separate, and
// two separators in a row give an empty token.
std::vector<std::string> tokenize_action_script(const std::string& script);
// Joins a double-quoted argument split at its spaces back into one token
// (quotes kept).
std::vector<std::string> join_quoted_tokens(const std::vector<std::string>& tokens);

using TActionItemCallback = std::function<void(const IActionPtr&)>;
// The script runner of the update service: false when an action reported
// action_error (the script stops there). Exceptions of actions go to the
// caller. item_callback, when given, sees each action just before it runs.
bool run_action_script(const std::string& script, const TActionItemCallback& item_callback,
                       const log::ILogGroupPtr& log_group);
// The general runner: counts actions that started or completed. With
// in_thread the script runs on a registered worker thread and 0 is returned.
int PerformActions(const std::string& Actions, bool in_thread);

// What the user interface offers the actions. Registered by the GUI layer at
// start-up; without one, the form action fails and the program's end is only
// possible from the main thread.
class IActiveForm {
public:
    virtual ~IActiveForm() = default;
    virtual void set_modal_result(int code) = 0;
    // False when the form refuses to close.
    virtual bool close() = 0;
};

class IApplicationHost {
public:
    virtual ~IApplicationHost() = default;
    virtual bool is_main_thread() = 0;
    // Runs fn on the main thread later.
    virtual void queue_to_main(std::function<void()> fn) = 0;
    // The orderly end of the program; called on the main thread.
    virtual void terminate() = 0;
    // The active form of the screen; nil when none.
    virtual std::shared_ptr<IActiveForm> active_form() = 0;
};

void register_application_host(std::shared_ptr<IApplicationHost> host);
std::shared_ptr<IApplicationHost> get_application_host();

// Ends the program: at once on the main thread, queued to it from any other.
// Without a host, the end on the main thread is the C++ run time's orderly
// exit; from another thread it is refused and logged.
void shutdown_application();

}  // namespace orvid::update
