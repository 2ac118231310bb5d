// src/update/actions.cpp
#include "update/actions.h"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "fs/process_helpers.h"
#include "log/log_module.h"
#include "proc/ipc_threads.h"
#include "proc/run_and_wait.h"
#include "update/update_text.h"

namespace orvid::update {

namespace {

using Registry = std::vector<IActionPtr>;

// The registry is replaced as a whole on every change; a running script
// keeps the snapshot it took.
std::shared_ptr<const Registry>& registry_slot() {
    // A function-local static is built on first use, so registration also works from another
    // unit's static initialiser. The slot starts with an empty registry and is never null, which
    // lets callers dereference it unchecked.
    static std::shared_ptr<const Registry> slot = std::make_shared<Registry>();
    return slot;
}
std::mutex& registry_lock() {
    static std::mutex m;
    return m;
}

// Only the pointer is copied under the lock. A published registry is not changed afterwards, so
// callers can walk it unlocked even while an action registers or clears others.
std::shared_ptr<const Registry> snapshot() {
    std::lock_guard<std::mutex> g(registry_lock());
    return registry_slot();
}

// Copying, extending and swapping happen under one lock, so two threads appending at once cannot
// lose an entry. It must not call ensure_general_actions: it runs inside that call_once, and
// entering the same flag again from there would deadlock.
void append_action(const IActionPtr& a) {
    std::lock_guard<std::mutex> g(registry_lock());
    auto next = std::make_shared<Registry>(*registry_slot());
    next->push_back(a);
    registry_slot() = std::move(next);
}

void append_general_actions();

std::once_flag g_general_once;
std::atomic<bool> g_general_done{false};

void ensure_general_actions() {
    // Threads arriving during the first run wait here until all general actions are in, so none
    // goes on with a half-filled registry. If the run throws, the flag stays unset and the next
    // call tries again.
    std::call_once(g_general_once, [] {
        append_general_actions();
        g_general_done = true;
    });
}

// The thread that ran the static initialisers: the program's main thread.
const std::thread::id g_main_thread = std::this_thread::get_id();

std::shared_ptr<IApplicationHost>& host_slot() {
    static std::shared_ptr<IApplicationHost> h;
    return h;
}
std::mutex& host_lock() {
    static std::mutex m;
    return m;
}

proc::TIpcThreads& script_threads() {
    static proc::TIpcThreads threads;
    return threads;
}

// Shared shape of the general actions: the name, then optionally one
// trimmed parameter.
class TGeneralAction : public TBaseAction {
public:
    TGeneralAction(const char* name, bool exact) : Fname(name), Fexact(exact) {}
    // An inexact name compares after trimming and lower-casing the id, so "Open" matches "open";
    // Fname itself must then be lower case. With Fexact the id must equal the name as it stands,
    // so "RunAs" does not match "runas".
    bool match(const std::string& id) override { return Fexact ? id == Fname : lower_ascii(trim_text(id)) == Fname; }

protected:
    // Moves past the name; takes the following token as parameter when
    // there is one (an empty one counts as missing).
    bool take_param(const std::vector<std::string>& params, int& pos, std::string& value) {
        // pos moves even on failure, so the runner resumes behind what was read. From pos 0,
        // {"open"} fails with pos 1, while {"open", ""} fails with pos 2.
        ++pos;
        if (pos < 0 || static_cast<size_t>(pos) >= params.size()) return false;
        value = trim_text(params[static_cast<size_t>(pos)]);
        ++pos;
        return !value.empty();
    }
    // perform checks the name itself because perform_actions_here offers tokens without calling
    // match first. pos is tested for a negative value before the cast, which would turn it into a
    // huge index.
    bool names_me(const std::vector<std::string>& params, int pos) {
        return pos >= 0 && static_cast<size_t>(pos) < params.size() && match(params[static_cast<size_t>(pos)]);
    }
    void log(log::Tlog_kind k, std::string_view text) {
        if (auto lg = log_group()) lg->AddLog(k, text);
    }

    const std::string Fname;
    const bool Fexact;
};

class TActionOpen : public TGeneralAction {
public:
    TActionOpen() : TGeneralAction("open", false) {}
    std::string action_class_name() const override { return "TActionOpen"; }
    EActionResult perform(const std::vector<std::string>& params, int& pos) override {
        if (!names_me(params, pos)) return action_unknown;
        std::string what;
        if (!take_param(params, pos, what)) return action_param_invalid;
        (void)fs::open_document(what);
        return action_completed;
    }
};

class TActionTerminate : public TGeneralAction {
public:
    TActionTerminate() : TGeneralAction("terminate", false) {}
    std::string action_class_name() const override { return "TActionTerminate"; }
    EActionResult perform(const std::vector<std::string>& params, int& pos) override {
        if (!names_me(params, pos)) return action_unknown;
        ++pos;
        shutdown_application();
        // Off the main thread the host only queues the end, so this can return while the program
        // still runs, and the runner goes on with the tokens that follow.
        return action_started;
    }
};

class TActionClose : public TGeneralAction {
public:
    TActionClose() : TGeneralAction("formclose", false) {}
    std::string action_class_name() const override { return "TActionClose"; }
    EActionResult perform(const std::vector<std::string>& params, int& pos) override {
        if (!names_me(params, pos)) return action_unknown;
        std::string text;
        if (!take_param(params, pos, text)) return action_param_invalid;
        const auto parsed = parse_decimal(text);
        // Text that is no number, or one outside the int range, becomes 0 and so takes the close()
        // path below. "formclose 2" sets modal result 2; "formclose 0" and "formclose x" both ask
        // the form to close.
        const int code = parsed && *parsed >= INT32_MIN && *parsed <= INT32_MAX ? static_cast<int>(*parsed) : 0;
        auto host = get_application_host();
        auto form = host ? host->active_form() : nullptr;
        // action_error ends a run_action_script run, whereas perform_actions_here just leaves it
        // uncounted and goes on.
        if (!form) return action_error;
        if (code != 0) {
            form->set_modal_result(code);
            return action_completed;
        }
        return form->close() ? action_completed : action_error;
    }
};

class TActionRunAs : public TGeneralAction {
public:
    TActionRunAs() : TGeneralAction("runas", true) {}
    std::string action_class_name() const override { return "TActionRunAs"; }
    EActionResult perform(const std::vector<std::string>& params, int& pos) override {
        if (!names_me(params, pos)) return action_unknown;
        std::string cmd;
        if (!take_param(params, pos, cmd)) return action_param_invalid;
        // Split into an argument vector by the process layer; elevation is
        // not available here, so the launch fails with its reason logged.
        if (!proc::shell_execute_notify(cmd, "", true, false, true, nullptr))
            log(log::LK_WARNING, "runas: elevated start refused for \"" + cmd + "\"");
        return action_completed;
    }
};

class TActionShowLog : public TGeneralAction {
public:
    TActionShowLog() : TGeneralAction("show_log", false) {}
    std::string action_class_name() const override { return "TActionShowLog"; }
    EActionResult perform(const std::vector<std::string>& params, int& pos) override {
        if (!names_me(params, pos)) return action_unknown;
        ++pos;
        std::vector<std::string> files;
        log::log_dispatchers_filelist(files);
        for (const auto& f : files) (void)fs::show_in_explorer(f);
        return action_completed;
    }
};

void append_general_actions() {
    // The order here is the order in which tokens are offered. The explicit IActionPtr conversions
    // give the list a single element type.
    for (IActionPtr a : {IActionPtr(std::make_shared<TActionOpen>()), IActionPtr(std::make_shared<TActionTerminate>()),
                         IActionPtr(std::make_shared<TActionClose>()), IActionPtr(std::make_shared<TActionRunAs>()),
                         IActionPtr(std::make_shared<TActionShowLog>())})
        append_action(a);
}

}  // namespace

bool TBaseAction::set_log_group(const log::ILogGroupPtr& Lg) {
    flog_group = Lg;
    return Lg != nullptr;
}

log::ILogGroupPtr TBaseAction::log_group() {
    if (flog_group) return flog_group;
    auto root = log::root_log_group();
    if (!root) return nullptr;
    const std::string name = action_class_name();
    log::ILogGroupPtr g;
    // Looking without creating first tells a group that was already there from a new one; only a
    // new one gets its text set, so an existing text is kept.
    const bool existed = root->find_group("." + name, g, false);
    if (!existed && root->find_group("." + name, g, true) && g) g->set_text(name);
    // Later calls return this group without a lookup. If it is nil, the next call searches again.
    flog_group = g;
    return g;
}

// As the first use of the registry this leaves five entries. After registered_actions(), say, the
// five are already there and this makes ten.
void register_general_actions() {
    // The first use registers them already.
    if (g_general_done) append_general_actions();
    else ensure_general_actions();
}

bool register_action(const IActionPtr& action) {
    // The general actions go in first, so an added action that shares a name with one of them is
    // offered the token after it, unless the registry was cleared before.
    ensure_general_actions();
    append_action(action);
    return true;
}

int clear_actions() {
    // Without this, the first use after clearing would fill the emptied registry again.
    ensure_general_actions();
    std::lock_guard<std::mutex> g(registry_lock());
    const int n = static_cast<int>(registry_slot()->size());
    registry_slot() = std::make_shared<Registry>();
    return n;
}

std::vector<IActionPtr> registered_actions() {
    ensure_general_actions();
    return *snapshot();
}

std::vector<std::string> tokenize_action_script(const std::string& script) {
    std::string s = script;
    // The size test keeps a lone quote from counting as both opening and closing one. 'open it''s'
    // in its quotes unwraps to open it's and gives the tokens open and it's.
    if (s.size() > 1 && s.front() == '\'' && s.back() == '\'') {
        std::string inner = s.substr(1, s.size() - 2), out;
        for (size_t i = 0; i < inner.size(); ++i) {
            out += inner[i];
            if (inner[i] == '\'' && i + 1 < inner.size() && inner[i + 1] == '\'') ++i;
        }
        s = out;
    }
    std::vector<std::string> tokens;
    // Without this return the push after the loop would turn an empty script into one empty token.
    if (s.empty()) return tokens;
    std::string cur;
    for (char c : s) {
        if (c == ' ' || c == ',') {
            tokens.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    // The last token has no separator behind it, so it is added here, even when empty: "open a,"
    // gives "open", "a" and "".
    tokens.push_back(cur);
    return tokens;
}

std::vector<std::string> join_quoted_tokens(const std::vector<std::string>& tokens) {
    std::vector<std::string> out;
    for (size_t i = 0; i < tokens.size(); ++i) {
        const std::string& t = tokens[i];
        // The tokens open, "a, b and c" become open and "a b c". A token that both starts and ends
        // with a quote needs no joining.
        if (!t.empty() && t.front() == '"' && t.back() != '"') {
            std::string joined = t;
            size_t j = i + 1;
            for (; j < tokens.size(); ++j) {
                joined += " " + tokens[j];
                if (!tokens[j].empty() && tokens[j].back() == '"') break;
            }
            out.push_back(joined);
            // i lands on the last token used, and the loop's own step moves past it. Without a
            // closing quote the rest of the script has been joined, so i becomes the last index
            // and the loop ends.
            i = j < tokens.size() ? j : tokens.size() - 1;
        } else {
            out.push_back(t);
        }
    }
    return out;
}

bool run_action_script(const std::string& script, const TActionItemCallback& item_callback,
                       const log::ILogGroupPtr& log_group) {
    ensure_general_actions();
    const auto tokens = join_quoted_tokens(tokenize_action_script(script));
    int pos = 0;
    while (static_cast<size_t>(pos) < tokens.size()) {
        // Taken afresh for each token, so an action registered by a callback or another action is
        // offered from the next token on, while the current loop keeps its list.
        const auto actions = snapshot();
        bool taken = false;
        const int before = pos;
        for (const auto& a : *actions) {
            if (!a->match(tokens[static_cast<size_t>(pos)])) continue;
            if (log_group) a->set_log_group(log_group);
            if (item_callback) item_callback(a);
            const EActionResult r = a->perform(tokens, pos);
            if (r == action_unknown) continue;
            if (r == action_error) return false;
            // Also reached for action_param_invalid: the script does not stop there but continues
            // from where perform left pos.
            taken = true;
            break;
        }
        // An action that took the token must move on; one that did not would
        // make the script run forever.
        if (!taken || pos <= before) pos = before + 1;
    }
    return true;
}

namespace {

int perform_actions_here(const std::string& Actions) {
    const auto tokens = tokenize_action_script(Actions);
    int count = 0, pos = 0;
    while (static_cast<size_t>(pos) < tokens.size()) {
        const auto actions = snapshot();
        bool taken = false;
        const int before = pos;
        for (const auto& a : *actions) {
            const EActionResult r = a->perform(tokens, pos);
            if (r == action_unknown) continue;
            // "open a,open" returns 1: the first open completes, and the second has no parameter
            // and is not counted.
            if (r == action_started || r == action_completed) ++count;
            taken = true;
            break;
        }
        // A token nobody took is skipped alone, so in "foo open x" the open still runs. The pos
        // test guarantees progress, and with it the end of the loop.
        if (!taken || pos <= before) pos = before + 1;
    }
    return count;
}

}  // namespace

int PerformActions(const std::string& Actions, bool in_thread) {
    ensure_general_actions();
    if (in_thread) {
        // The script text is captured by value because the worker can outlive this call and its
        // argument.
        script_threads().start([Actions] {
            try {
                perform_actions_here(Actions);
            } catch (const std::exception& e) {
                log::log_to_root(log::LK_ERROR, std::string("action script raised: ") + e.what());
            }
        });
        return 0;
    }
    return perform_actions_here(Actions);
}

void register_application_host(std::shared_ptr<IApplicationHost> host) {
    std::lock_guard<std::mutex> g(host_lock());
    host_slot() = std::move(host);
}

// The caller gets its own share of the host, which stays alive while in use even if another is
// registered meanwhile.
std::shared_ptr<IApplicationHost> get_application_host() {
    std::lock_guard<std::mutex> g(host_lock());
    return host_slot();
}

void shutdown_application() {
    auto host = get_application_host();
    if (host) {
        // The queued function holds its own pointer to the host, so the host still exists when the
        // main thread gets to it.
        if (host->is_main_thread())
            host->terminate();
        else
            host->queue_to_main([host] { host->terminate(); });
        return;
    }
    if (std::this_thread::get_id() == g_main_thread) {
        // This does not return; exit handlers and static destructors run on this thread, which is
        // why other threads are turned away.
        std::exit(0);
    }
    log::log_to_root(log::LK_ERROR, "shutdown_application: no application host to end the program from this thread");
}

}  // namespace orvid::update
