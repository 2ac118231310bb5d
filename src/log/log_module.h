// src/log/log_module.h
#pragma once
// The process-wide state of the logging engine: the root log, the category
// dictionary, the dispatcher registry, and the start-up and shut-down of the
// module. `main` (and every test main that logs) calls log_startup() after
// the base runtime and log_shutdown() before it ends; the program's own exit
// sequence stops the root and calls shutdown_log_dispatchers() first.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "log/log_interfaces.h"

namespace orvid::log {

// Start-up and shut-down act once each; a second call does nothing.
void log_startup();
void log_shutdown();
bool log_started();

// The program's root log group and the category dictionary (nil before
// start-up and after shut-down).
ILogGroupPtr root_log_group();
IlogCategoryDictionaryPtr log_category_dictionary();

// Full path of the running program, its process id, its version text.
const std::string& log_module_path();
uint32_t log_process_id();
std::string log_app_version();
void set_log_app_version(const std::string& v);

// Writes into the root log group. root_log_add does not commit; log_to_root
// commits. False (and nothing logged) when there is no root group or it
// refuses the kind.
bool root_log_add(ILogEventPtr& le, Tlog_kind kind, std::string_view fmt, Params params,
                  std::string_view category = {});
bool log_to_root(Tlog_kind kind, std::string_view fmt, Params params, std::string_view category = {});
bool log_to_root(Tlog_kind kind, std::string_view fmt, Args params, std::string_view category = {});
bool log_to_root(Tlog_kind kind, std::string_view text, std::string_view category = {});

// update_event on the process-wide category dictionary; false and nil without one.
bool log_category_update_event(const ILogEventPtr& e, std::string_view old_cat, std::string_view new_cat,
                               ILogCategoryPtr& cat);

// ----- what the tree keeps
// A group keeps its first `head` items and, after them, its `tail` most
// recent ones: a long session (an error logged for every frame of a long
// conversion) holds a bounded number of events, while every event still
// reaches the dispatchers (the text log file has them all). The head is what
// the log viewer shows of a group (its display limit, 1000 by default); the
// tail keeps the end of the story (the last error of a task, the session's
// last lines). Changing it acts on later additions.
struct TLogRetention {
    size_t head = 1000;
    size_t tail = 1000;
};
TLogRetention log_retention();
void set_log_retention(const TLogRetention& r);
// Raises the head to at least n (the log viewer's display limit).
void ensure_log_retention_head(size_t n);
// Events (groups and roots included) alive in the process now: what the
// engine holds, whatever holds it.
int64_t log_live_event_count();

// ----- dispatcher registry
// Adds a dispatcher once (nil ignored).
void register_log_dispatcher(const ILogDispatcherPtr& d);
// Takes every dispatcher off the list, then shuts each down with flushing and
// waits for it. The list lock is not held while waiting, so a commit during
// shut-down never blocks on it.
void shutdown_log_dispatchers();
// Hand an object to every registered dispatcher; the number that took it.
uint32_t log_dispatch_event(const ILogEventPtr& e);
uint32_t log_dispatch_group(const ILogGroupPtr& g);
uint32_t log_dispatch_category(const ILogCategoryPtr& c);
uint32_t log_dispatch_context(const ILogContextPtr& c);
// Appends the files the dispatchers write; true when any gave one.
bool log_dispatchers_filelist(std::vector<std::string>& files);
// The number of registered dispatchers.
size_t log_dispatcher_count();

// The program file's name without folder and last extension; with
// add_timestamp followed by ".yyyymmdd.hhnnss.zzz" of the current local time.
std::string log_file_base_name(bool add_timestamp);
// The text log dispatcher (not registered).
ILogDispatcherPtr new_legacy_log_file_dispatcher(const std::string& alog_filename, const std::string& aheader_format,
                                                 bool add_timestamp);
// A dispatcher (not registered) that writes each event as a UTF-8 line,
// header (aheader_format) first, to the standard error output: the log of a
// run whose log file cannot be written.
ILogDispatcherPtr new_stderr_log_dispatcher(const std::string& aheader_format);
// Whether the log file can be written: an existing one opens for writing
// (a FIFO is not waited on) and is a regular file; for a missing one its
// folder (made when missing) takes a new file. why says what failed, in
// the system's words.
bool log_file_writable(const std::string& path, std::string& why);

// For tests: the module path used by the names above (set before start-up or
// between tests).
void set_log_module_path_for_tests(const std::string& path);

}  // namespace orvid::log
