// src/log/log_module.cpp
#include "log/log_module.h"

#include <atomic>
#include <mutex>
#include <shared_mutex>

#include <unistd.h>

#include "base/highres_time.h"
#include "fs/path_text.h"
#include "log/log_objects.h"
#include "platform/fs_node.h"

namespace orvid::log {

namespace {

// Holds the process-wide logging state behind one lazily created object and routes log calls
// through it. Start-up fills in the root group and the category dictionary, and shut-down swaps
// both out again; writers fetch the root, add an event to it and commit that event. The dispatch
// functions hand events, groups, categories and contexts to the registered dispatchers by walking
// a snapshot of the list. Separate locks guard start and stop, the two globals, the version text
// and the dispatcher list, while the retention limits are plain atomics outside that object.
struct ModuleState {
    std::mutex lock;  // start-up and shut-down
    bool started = false;
    // Guards root and categories. Start-up and shut-down take it while already holding `lock`, so
    // nothing may take the two in the opposite order.
    std::shared_mutex globals_lock;
    ILogGroupPtr root;
    IlogCategoryDictionaryPtr categories;
    std::string module_path;
    bool module_path_set = false;
    // 0 means not recorded yet; log_process_id() then asks the system.
    uint32_t pid = 0;
    std::mutex version_lock;
    std::string app_version;
    // Held only to copy or replace the pointer below, not while dispatchers are being called.
    std::shared_mutex dispatch_lock;
    // Replaced, never changed in place: a commit copies one pointer, not the
    // list.
    std::shared_ptr<const std::vector<ILogDispatcherPtr>> dispatchers =
        std::make_shared<const std::vector<ILogDispatcherPtr>>();
};

ModuleState& state() {
    static ModuleState* s = new ModuleState();  // lives until exit: dispatchers may run late
    return *s;
}

// The returned pointer keeps the list and its dispatchers alive for the walk, even if the registry
// is replaced meanwhile.
std::shared_ptr<const std::vector<ILogDispatcherPtr>> dispatcher_snapshot() {
    auto& s = state();
    std::shared_lock l(s.dispatch_lock);
    return s.dispatchers;
}

// A shared empty list to swap into the registry, which must never hold null because readers
// dereference it unchecked.
const std::shared_ptr<const std::vector<ILogDispatcherPtr>>& no_dispatchers() {
    static const auto* none = new std::shared_ptr<const std::vector<ILogDispatcherPtr>>(
        std::make_shared<const std::vector<ILogDispatcherPtr>>());
    return *none;
}

}  // namespace

void log_startup() {
    auto& s = state();
    std::lock_guard<std::mutex> l(s.lock);
    if (s.started) return;
    s.started = true;
    // A path set by a test before start-up is kept.
    if (!s.module_path_set) s.module_path = platform::program_path();
    s.pid = static_cast<uint32_t>(::getpid());
    (void)log_default_format_settings();
    (void)check_value_glyphs();
    (void)log_tag_keys();
    std::unique_lock g(s.globals_lock);
    if (!s.root) s.root = TLogRoot::Create();
    if (!s.categories) s.categories = new_log_category_dictionary();
}

void log_shutdown() {
    auto& s = state();
    std::lock_guard<std::mutex> l(s.lock);
    if (s.started) {
        s.started = false;
        remove_exception_listener(nullptr);
        ILogGroupPtr root;
        IlogCategoryDictionaryPtr cats;
        {
            // Both globals are detached first, so stop() and clear_entries() run without
            // globals_lock and a concurrent root_log_group() gets null instead of waiting.
            std::unique_lock g(s.globals_lock);
            root.swap(s.root);
            cats.swap(s.categories);
        }
        if (root) {
            root->stop();
            root->clear_entries();
        }
        if (cats) cats->clear();
    }
    // This part runs even when the module was not started, since dispatchers can be registered
    // without start-up.
    std::shared_ptr<const std::vector<ILogDispatcherPtr>> left = no_dispatchers();
    {
        std::unique_lock d(s.dispatch_lock);
        left.swap(s.dispatchers);
    }
    // Dropping the last references shuts those dispatchers down (outside the lock).
    left.reset();
    std::lock_guard<std::mutex> v(s.version_lock);
    s.app_version.clear();
}

bool log_started() {
    auto& s = state();
    std::lock_guard<std::mutex> l(s.lock);
    return s.started;
}

ILogGroupPtr root_log_group() {
    auto& s = state();
    std::shared_lock l(s.globals_lock);
    return s.root;
}

IlogCategoryDictionaryPtr log_category_dictionary() {
    auto& s = state();
    std::shared_lock l(s.globals_lock);
    return s.categories;
}

const std::string& log_module_path() {
    auto& s = state();
    // Before start-up the path is still empty, so it is looked up once and kept in a static, which
    // lets the function return a reference.
    if (!s.module_path_set && s.module_path.empty()) {
        static const std::string p = platform::program_path();
        return p;
    }
    return s.module_path;
}

void set_log_module_path_for_tests(const std::string& path) {
    auto& s = state();
    s.module_path = path;
    s.module_path_set = true;
}

uint32_t log_process_id() {
    auto& s = state();
    return s.pid ? s.pid : static_cast<uint32_t>(::getpid());
}

std::string log_app_version() {
    auto& s = state();
    std::lock_guard<std::mutex> l(s.version_lock);
    return s.app_version;
}

void set_log_app_version(const std::string& v) {
    auto& s = state();
    std::lock_guard<std::mutex> l(s.version_lock);
    s.app_version = v;
}

bool root_log_add(ILogEventPtr& le, Tlog_kind kind, std::string_view fmt, Params params, std::string_view category) {
    // Cleared first so that a caller never commits an event left from an earlier call when there
    // is no root.
    le.reset();
    auto root = root_log_group();
    if (!root) return false;
    return root->AddLog(le, kind, fmt, params, nullptr, category);
}

bool log_to_root(Tlog_kind kind, std::string_view fmt, Params params, std::string_view category) {
    ILogEventPtr le;
    const bool ok = root_log_add(le, kind, fmt, params, category);
    // Success may come without an event object, hence the second test before committing.
    if (ok && le) le->commit();
    return ok;
}

bool log_to_root(Tlog_kind kind, std::string_view fmt, Args params, std::string_view category) {
    return log_to_root(kind, fmt, Params(params.begin(), params.size()), category);
}

bool log_to_root(Tlog_kind kind, std::string_view text, std::string_view category) {
    ILogEventPtr le;
    auto root = root_log_group();
    if (!root) return false;
    const bool ok = root->AddLog(le, kind, text, nullptr, category);
    if (ok && le) le->commit();
    return ok;
}

namespace {
std::atomic<size_t> g_retention_head{TLogRetention{}.head};
std::atomic<size_t> g_retention_tail{TLogRetention{}.tail};
}  // namespace

TLogRetention log_retention() {
    return TLogRetention{g_retention_head.load(std::memory_order_relaxed), g_retention_tail.load(std::memory_order_relaxed)};
}

void set_log_retention(const TLogRetention& r) {
    g_retention_head.store(r.head);
    g_retention_tail.store(r.tail);
}

// Never lowers the head. With 1000 stored and n = 5000, a failed exchange reloads cur; if another
// thread has stored 8000 by then, the loop ends and 8000 stays.
void ensure_log_retention_head(size_t n) {
    size_t cur = g_retention_head.load();
    while (cur < n && !g_retention_head.compare_exchange_weak(cur, n)) {
    }
}

bool log_category_update_event(const ILogEventPtr& e, std::string_view old_cat, std::string_view new_cat,
                               ILogCategoryPtr& cat) {
    cat.reset();
    auto d = log_category_dictionary();
    if (!d) return false;
    return d->update_event(e, old_cat, new_cat, cat);
}

// ---------------------------------------------------------------- registry
void register_log_dispatcher(const ILogDispatcherPtr& d) {
    if (!d) return;
    auto& s = state();
    // Held exclusively over both the search and the replacement, so two threads can't add the same
    // dispatcher twice or lose each other's addition.
    std::unique_lock l(s.dispatch_lock);
    for (auto& x : *s.dispatchers)
        if (x == d) return;
    // Copies the list and extends the copy; threads walking the old one are undisturbed and see
    // the new dispatcher on their next snapshot.
    auto next = std::make_shared<std::vector<ILogDispatcherPtr>>(*s.dispatchers);
    next->push_back(d);
    s.dispatchers = std::move(next);
}

void shutdown_log_dispatchers() {
    auto& s = state();
    // Starts as the empty list so that the swap leaves a valid registry. A dispatcher registered
    // after the swap lands in the new list and is not shut down by this call.
    std::shared_ptr<const std::vector<ILogDispatcherPtr>> list = no_dispatchers();
    {
        std::unique_lock l(s.dispatch_lock);
        list.swap(s.dispatchers);
    }
    // The lock is released before waiting: a writer thread or any other
    // thread that commits meanwhile walks an empty list instead of blocking.
    for (auto& d : *list) d->shutdown(true, false);
}

uint32_t log_dispatch_event(const ILogEventPtr& e) {
    uint32_t n = 0;
    // No lock is held during the pushes, so a dispatcher may itself log or register another one.
    // With no dispatchers the result is 0.
    const auto list = dispatcher_snapshot();
    for (auto& d : *list)
        if (d->push_event(e)) ++n;
    return n;
}

uint32_t log_dispatch_group(const ILogGroupPtr& g) {
    uint32_t n = 0;
    const auto list = dispatcher_snapshot();
    for (auto& d : *list)
        if (d->push_group(g)) ++n;
    return n;
}

uint32_t log_dispatch_category(const ILogCategoryPtr& c) {
    uint32_t n = 0;
    const auto list = dispatcher_snapshot();
    for (auto& d : *list)
        if (d->push_category(c)) ++n;
    return n;
}

uint32_t log_dispatch_context(const ILogContextPtr& c) {
    uint32_t n = 0;
    const auto list = dispatcher_snapshot();
    for (auto& d : *list)
        if (d->push_context(c)) ++n;
    return n;
}

bool log_dispatchers_filelist(std::vector<std::string>& files) {
    bool any = false;
    const auto list = dispatcher_snapshot();
    for (auto& d : *list) {
        // A fresh list for each dispatcher, so names from one that returns false are dropped and
        // `files` keeps what the caller already had.
        std::vector<std::string> mine;
        if (d->used_filelist(mine) && !mine.empty()) {
            files.insert(files.end(), mine.begin(), mine.end());
            any = true;
        }
    }
    return any;
}

size_t log_dispatcher_count() { return dispatcher_snapshot()->size(); }

// For a program at /opt/demo/tool.bin the name is "tool". With the timestamp, each call reads the
// clock again, so a caller needing one stable name must keep the result.
std::string log_file_base_name(bool add_timestamp) {
    std::string name = fs::extract_file_base_name(log_module_path(), true);
    if (add_timestamp)
        name += format_datetime(".yyyymmdd.hhnnss.zzz", base::local_datetime_now(), log_default_format_settings());
    return name;
}

}  // namespace orvid::log
