// src/log/log_interfaces.h
#pragma once
// The interfaces of the logging engine: text entries, contexts, categories,
// events, groups, the root log, GUI adapters and dispatchers.
//
// Ownership: a group owns its children (counted references); a child links
// back to its parent with a weak reference. Categories hold weak references
// to their events, so an event lives as long as its group or a caller keeps
// it. Every object is thread-safe unless its comment says otherwise.
#include <cstdint>
#include <exception>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/exception.h"
#include "base/stream.h"
#include "base/var_rec.h"
#include "log/log_format.h"
#include "log/log_kinds.h"

namespace orvid::log {

using json = nlohmann::ordered_json;
using base::Args;
using base::TVarRec;
using base::TVarRecArray;
using Params = std::span<const TVarRec>;

class ILogSaver;
class ILogTextFormatEntry;
class ILogContext;
class ILogContextDictionary;
class ILogCategory;
class IlogCategoryDictionary;
class ILogEvent;
class ILogGroup;
class ILogRoot;
class ILogEventGuiAdapter;
class ILogGuiGlobalSetting;
class ILogDispatcher;
class TLogEvent;

using ILogSaverPtr = std::shared_ptr<ILogSaver>;
using ILogTextFormatEntryPtr = std::shared_ptr<ILogTextFormatEntry>;
using ILogContextPtr = std::shared_ptr<ILogContext>;
using ILogContextDictionaryPtr = std::shared_ptr<ILogContextDictionary>;
using ILogCategoryPtr = std::shared_ptr<ILogCategory>;
using IlogCategoryDictionaryPtr = std::shared_ptr<IlogCategoryDictionary>;
using ILogEventPtr = std::shared_ptr<ILogEvent>;
using ILogGroupPtr = std::shared_ptr<ILogGroup>;
using ILogRootPtr = std::shared_ptr<ILogRoot>;
using ILogEventGuiAdapterPtr = std::shared_ptr<ILogEventGuiAdapter>;
using ILogGuiGlobalSettingPtr = std::shared_ptr<ILogGuiGlobalSetting>;
using ILogDispatcherPtr = std::shared_ptr<ILogDispatcher>;

// Raised by the logging engine; carries the log object concerned (may be nil).
class ELogEngineException : public base::Exception {
public:
    ELogEngineException(std::shared_ptr<ILogSaver> log_object, const std::string& txt)
        : base::Exception(txt), flog_object(std::move(log_object)) {}
    static ELogEngineException CreateFmt(std::shared_ptr<ILogSaver> log_object, std::string_view fmt, Args args);

    ILogCategoryPtr log_category() const;
    ILogContextPtr log_context() const;
    ILogTextFormatEntryPtr log_text_format_entry() const;
    ILogEventPtr log_event() const;
    ILogGroupPtr log_group() const;
    ILogRootPtr log_root() const;

    std::shared_ptr<ILogSaver> flog_object;
};

// What every saved log object implements.
class ILogSaver {
public:
    virtual ~ILogSaver() = default;
    virtual void save_to_json(json& O, bool embed_classname) = 0;
    virtual void load_from_json(const json& O) = 0;
    // With write_header one binary log record (class id, hashes, body); without
    // it the bare body. A failed write raises ELogEngineException.
    virtual void save_to_stream(base::Stream& S, bool write_header) = 0;
};

// One line of event text: a format string with an owned copy of its
// arguments and a mark, formatted when read. No lock of its own: the event
// that holds it guards it.
class ILogTextFormatEntry : public virtual ILogSaver {
public:
    virtual std::string text() = 0;
    virtual std::string translated_text() = 0;
    virtual std::string format_string() = 0;
    virtual ECheckValue checked() = 0;
    virtual void set_checked(ECheckValue v) = 0;
    virtual bool get_bool() = 0;
    virtual void set_bool(bool v) = 0;
    virtual void store(std::string_view fmt) = 0;
    virtual void store(std::string_view fmt, Params params) = 0;
    virtual const TVarRecArray& params() = 0;
    // A number that grows with every change of the entry (what it stores,
    // its mark), so that holders can tell a changed entry from an old one.
    virtual uint32_t version() const = 0;
};

// A named label of events, with a prefix shown in front of their texts.
class ILogContext : public virtual ILogSaver {
public:
    virtual uint32_t uid() = 0;
    virtual std::string category() = 0;
    virtual std::string name() = 0;
    virtual std::string prefix() = 0;
    virtual void set_category(std::string_view v) = 0;
    virtual void set_name(std::string_view v) = 0;
    virtual void set_prefix(std::string_view v) = 0;
    virtual int32_t state_hash() = 0;
    virtual bool add_opaque(uint64_t opaque) = 0;
    virtual bool add_thread(uint32_t thread_id) = 0;
    virtual void clear() = 0;
    virtual bool find_opaque(uint64_t opaque) = 0;
    virtual bool find_thread_id(uint32_t thread_id) = 0;
    virtual bool allowed_thread() = 0;
    virtual std::vector<uint64_t> opaques() = 0;
    virtual std::vector<uint32_t> thread_ids() = 0;
};

class ILogContextDictionary {
public:
    virtual ~ILogContextDictionary() = default;
    virtual int count() = 0;
    virtual std::vector<ILogContextPtr> ToArray() = 0;
    virtual bool add(const ILogContextPtr& item) = 0;
    virtual bool remove(const ILogContextPtr& item) = 0;  // "delete"
    virtual void clear() = 0;
    virtual bool find(uint64_t opaque, ILogContextPtr& context) = 0;
    virtual bool find(std::string_view name, ILogContextPtr& context, bool or_add) = 0;
    virtual bool find(const ILogContextPtr& context, bool or_add) = 0;
    virtual bool find_uid(uint32_t aid, ILogContextPtr& context) = 0;
    virtual void save_to_json(json& O) = 0;
    virtual void load_from_json(const json& O) = 0;
};

// A name under which events are collected. The category keeps weak
// references: an event that nothing else holds leaves the list.
class ILogCategory : public virtual ILogSaver {
public:
    virtual uint32_t uid() = 0;
    virtual std::string name() = 0;
    virtual std::vector<ILogEventPtr> events() = 0;
    virtual bool add(const ILogEventPtr& e) = 0;
    virtual bool remove(const ILogEventPtr& e) = 0;
    virtual void clear() = 0;
    virtual int indexof(const ILogEventPtr& e) = 0;
};

class IlogCategoryDictionary {
public:
    virtual ~IlogCategoryDictionary() = default;
    virtual int count() = 0;
    virtual std::vector<ILogEventPtr> Getevents(std::string_view category_name) = 0;
    virtual std::vector<ILogCategoryPtr> ToArray() = 0;
    virtual ILogCategoryPtr add_event(std::string_view category, const ILogEventPtr& e) = 0;
    virtual bool remove_event(std::string_view category, const ILogEventPtr& e) = 0;
    virtual bool update_event(const ILogEventPtr& e, std::string_view old_cat, std::string_view new_cat,
                              ILogCategoryPtr& cat) = 0;
    virtual ILogCategoryPtr add_category(std::string_view name, uint32_t aID) = 0;
    virtual void clear() = 0;
    virtual bool find(std::string_view name, ILogCategoryPtr& category, bool or_add) = 0;
    virtual bool find_uid(uint32_t aid, ILogCategoryPtr& category) = 0;
    virtual void save_to_json(json& O) = 0;
    virtual void load_from_json(const json& O) = 0;
};

// The view side of a shown event (implemented by the log viewer).
class ILogEventGuiAdapter {
public:
    virtual ~ILogEventGuiAdapter() = default;
    virtual void* gui_object() = 0;
    virtual ILogEventPtr log_event() = 0;
    virtual ILogGuiGlobalSettingPtr global_setting() = 0;
    virtual std::string StyleLookup() = 0;
    virtual void SetStyleLookup(std::string_view v) = 0;
    virtual void update_events(const ILogEventPtr& aEvent, bool is_added) = 0;
    virtual void delete_events() = 0;
    virtual void sync_events() = 0;
    virtual void refresh_display() = 0;
};

class ILogGuiGlobalSetting {
public:
    virtual ~ILogGuiGlobalSetting() = default;
    virtual std::string GetLogItemStyleLookup(Tlog_kind kind) = 0;
    virtual uint32_t GetLogItemBgColor(Tlog_kind kind) = 0;
    virtual int events_display_limit() = 0;
    virtual void set_events_display_limit(int v) = 0;
    virtual bool translated() = 0;
    virtual void set_translated(bool v) = 0;
    virtual float minimum_height() = 0;
    virtual void set_minimum_height(float v) = 0;
};

// A set of events by identity (used when printing).
template <typename T>
class IDuplicateDictionary {
public:
    virtual ~IDuplicateDictionary() = default;
    virtual bool add(const std::shared_ptr<T>& value) = 0;
    virtual bool value_exist(const std::shared_ptr<T>& value) = 0;
    virtual std::vector<std::shared_ptr<T>> values() = 0;
};
using IEventDuplicates = IDuplicateDictionary<ILogEvent>;
std::shared_ptr<IEventDuplicates> new_log_event_dictionary();


// One log event: a kind, lines of text, times, thread, category, context,
// parent group, repeat count, chronometer and extra data.
class ILogEvent : public virtual ILogSaver {
public:
    virtual int add_count() = 0;
    virtual int child_count() = 0;
    virtual uint64_t opaque() = 0;
    virtual int depth() = 0;
    virtual uint32_t uid() = 0;
    virtual int64_t last_ticks() = 0;
    virtual double last_when() = 0;
    virtual double last_when_relative() = 0;
    virtual Tlog_kind log_type() = 0;
    virtual std::string log_type_as_text() = 0;
    virtual std::string category() = 0;
    virtual ILogGroupPtr parent() = 0;
    virtual uint32_t parent_group_uid() = 0;
    virtual uint32_t repeat_count() = 0;
    virtual std::string text() = 0;
    virtual std::vector<ILogTextFormatEntryPtr> text_list() = 0;
    virtual int text_list_count() = 0;
    virtual uint64_t thread_id() = 0;
    virtual int64_t ticks() = 0;
    virtual int64_t ticks_relative() = 0;
    virtual double when() = 0;
    virtual double when_relative() = 0;
    virtual int64_t chrono_elapsed_ticks() = 0;
    virtual double chrono_percent() = 0;
    virtual void set_opaque(uint64_t v) = 0;
    virtual ILogContextPtr context() = 0;
    virtual void set_context(const ILogContextPtr& v) = 0;
    virtual void set_category(std::string_view v) = 0;
    virtual void set_parent(const ILogGroupPtr& v) = 0;
    virtual void set_log_type(Tlog_kind v) = 0;
    virtual bool is_sealed() = 0;
    virtual std::string file_uri() = 0;
    virtual void set_file_uri(std::string_view v) = 0;
    virtual std::string preprocess(std::string_view fmt, bool use_width, std::string_view line_separator) = 0;
    virtual void add_commandline(std::string_view hide_if_contains) = 0;
    virtual void add_cpu() = 0;
    // From an exception record and processor context (either may be nil).
    virtual void add_exception(const TExceptionRecord* record, const void* context, size_t context_size) = 0;
    virtual void add_exception(const std::exception& E, std::string_view txt) = 0;
    virtual void add_memory() = 0;
    virtual void add_startup_info() = 0;
    virtual ILogTextFormatEntryPtr add_oserror() = 0;
    virtual ILogTextFormatEntryPtr AddLogText(std::string_view txt) = 0;
    virtual ILogTextFormatEntryPtr AddLogText(std::string_view fmt, Params params) = 0;
    ILogTextFormatEntryPtr AddLogText(std::string_view fmt, Args params) {
        return AddLogText(fmt, Params(params.begin(), params.size()));
    }
    virtual ILogTextFormatEntryPtr AddLogTextBool(std::string_view txt, bool aValue) = 0;
    virtual std::vector<ILogTextFormatEntryPtr> AddLogTextArray(std::string_view title,
                                                                std::span<const std::string> alist,
                                                                std::string_view list_prefix) = 0;
    virtual std::vector<ILogTextFormatEntryPtr> AddLogTextArray(std::span<const std::string> alist) = 0;
    virtual ILogTextFormatEntryPtr InsertLogText(std::string_view txt) = 0;
    virtual ILogTextFormatEntryPtr InsertLogText(std::string_view fmt, Params params) = 0;
    virtual void chrono_start() = 0;
    virtual void chrono_stop() = 0;
    virtual void chrono_reset() = 0;
    virtual bool check_repeat(const ILogEventPtr& new_event, bool update_counter) = 0;
    virtual int32_t event_hash() = 0;
    virtual bool is_child_of(const ILogGroupPtr& log_group) = 0;
    virtual int commit() = 0;
    virtual bool seal() = 0;
    virtual void set_repeat(uint32_t anb_repeat, int64_t alast_tick) = 0;
    virtual void set_repeat_duration(uint32_t anb_repeat, double aduration) = 0;
    virtual bool root(ILogRootPtr& aroot) = 0;
    virtual std::string gettextWithIndent(int indent, std::string_view separator) = 0;
    virtual std::vector<std::string> gettranslatedtextArrayWithIndent(int indent) = 0;
    virtual std::vector<std::string> gettextArrayWithIndent(int indent) = 0;
    virtual std::string print(const std::shared_ptr<IEventDuplicates>& dupe_check, int group_indent,
                              std::string_view aheader, bool localised, bool children) = 0;
    virtual std::string print_category(std::string_view aCategory, int group_indent, std::string_view aheader,
                                       bool localised, bool children) = 0;
    virtual void register_gui_adapter(const ILogEventGuiAdapterPtr& adapter) = 0;
    virtual bool have_gui_adapter(ILogEventGuiAdapterPtr& adapter) = 0;
    virtual bool load_gui_adapter(ILogEventGuiAdapterPtr& adapter) = 0;
    // Reconnection after loading (used by the log file loader).
    virtual bool group_connect(const ILogRootPtr& aroot) = 0;
    virtual bool event_update(const ILogEventPtr& aevent) = 0;
    virtual std::vector<uint8_t> extra_data() = 0;
    // The engine's own object behind the interface (no cast on hot paths).
    virtual TLogEvent* engine_event() = 0;
};

// An event that holds an ordered list of events and groups.
class ILogGroup : public virtual ILogEvent {
public:
    virtual ILogEventPtr getchild(int index) = 0;
    virtual std::vector<ILogEventPtr> child_list() = 0;
    virtual Tlog_kinds discard() = 0;
    virtual std::string footer() = 0;
    virtual ILogGroupPtr group(int index) = 0;
    virtual int group_count() = 0;
    virtual std::vector<ILogGroupPtr> group_list() = 0;
    virtual std::string header() = 0;
    virtual std::string group_id() = 0;
    virtual std::string path() = 0;
    virtual void set_discard(Tlog_kinds v) = 0;
    virtual void set_footer(std::string_view v) = 0;
    virtual void set_header(std::string_view v) = 0;
    virtual void set_text(std::string_view v) = 0;
    virtual bool started() = 0;
    virtual void clear_entries() = 0;
    virtual void clear() = 0;
    virtual bool can_add(Tlog_kind kind) = 0;
    virtual int kind_count(Tlog_kind kind) = 0;

    // Standard blocks.
    virtual ILogEventPtr AddExceptionLog(const TExceptionRecord* record, const void* context,
                                         size_t context_size) = 0;
    virtual ILogEventPtr AddExceptionLog(const std::exception& E, std::string_view txt) = 0;
    virtual ILogEventPtr AddStartupInfoLog() = 0;
    virtual ILogEventPtr AddmemoryLog() = 0;
    virtual ILogEventPtr AddCpuLog() = 0;
    virtual ILogEventPtr AddCommandlineLog(std::string_view hide_if_contains) = 0;
    virtual ILogEventPtr AddOsErrorLog() = 0;

    // The Add family. Forms without an out event commit the event when it was
    // added; forms with one leave the commit to the caller. The result is
    // whether the group accepts the kind; a refused event is handed back
    // unattached.
    virtual bool AddLogWithArray(Tlog_kind k, std::string_view title, std::span<const std::string> values,
                                 const ILogContextPtr& ctx, std::string_view category) = 0;
    bool AddLogWithArray(Tlog_kind k, std::string_view title, std::span<const std::string> values,
                         std::string_view category = {}) {
        return AddLogWithArray(k, title, values, nullptr, category);
    }
    virtual bool AddLog(ILogEventPtr& le, Tlog_kind k, std::string_view txt, const ILogContextPtr& ctx,
                        std::string_view category) = 0;
    virtual bool AddLog(ILogEventPtr& le, Tlog_kind k, std::string_view fmt, Params params,
                        const ILogContextPtr& ctx, std::string_view category) = 0;
    virtual bool AddLogBool(ILogEventPtr& le, Tlog_kind k, std::string_view fmt, bool aValue,
                            const ILogContextPtr& ctx, std::string_view category) = 0;
    virtual bool AddLogDefered(ILogEventPtr& le, Tlog_kind k, std::string_view txt, int64_t aTimeStamp,
                               uint64_t aThreadID, uint32_t aRepeat, int64_t aEndTimeStamp,
                               const ILogContextPtr& ctx, std::string_view category) = 0;

    // Convenience forms over the virtual ones.
    bool AddLog(ILogEventPtr& le, Tlog_kind k, std::string_view txt, std::string_view category = {}) {
        return AddLog(le, k, txt, nullptr, category);
    }
    bool AddLog(ILogEventPtr& le, Tlog_kind k, std::string_view fmt, Args params, std::string_view category = {}) {
        return AddLog(le, k, fmt, Params(params.begin(), params.size()), nullptr, category);
    }
    bool AddLog(ILogEventPtr& le, Tlog_kind k, std::string_view fmt, Params params,
                std::string_view category = {}) {
        return AddLog(le, k, fmt, params, nullptr, category);
    }
    bool AddLog(Tlog_kind k, std::string_view txt, std::string_view category = {});
    bool AddLog(Tlog_kind k, std::string_view txt, const ILogContextPtr& ctx, std::string_view category);
    bool AddLog(Tlog_kind k, std::string_view fmt, Params params, std::string_view category = {});
    bool AddLog(Tlog_kind k, std::string_view fmt, Args params, std::string_view category = {}) {
        return AddLog(k, fmt, Params(params.begin(), params.size()), category);
    }
    bool AddLog(Tlog_kind k, std::string_view fmt, Params params, const ILogContextPtr& ctx,
                std::string_view category);
    bool AddLogBool(Tlog_kind k, std::string_view fmt, bool aValue, std::string_view category = {});
    bool AddLogDefered(Tlog_kind k, std::string_view txt, int64_t aTimeStamp, uint64_t aThreadID, uint32_t aRepeat,
                       int64_t aEndTimeStamp, const ILogContextPtr& ctx, std::string_view category);

    // Outcome of an operation ("%s : SUCCESS" / "%s : FAILED").
    virtual bool AddResultLog(std::string_view txt, bool success, bool add_syserror, std::string_view category,
                              Tlog_kind success_kind, Tlog_kind failed_kind) = 0;
    virtual bool AddResultLog(std::string_view txt, bool success, const ILogContextPtr& ctx, bool add_syserror,
                              std::string_view category, Tlog_kind success_kind, Tlog_kind failed_kind) = 0;
    virtual bool AddResultLog(const ILogEventPtr& le, bool success, bool add_syserror, Tlog_kind success_kind,
                              Tlog_kind failed_kind) = 0;
    virtual bool AddResultLog(ILogEventPtr& le, std::string_view txt, bool success, bool add_syserror,
                              std::string_view category, Tlog_kind success_kind, Tlog_kind failed_kind) = 0;
    virtual bool AddResultLog(ILogEventPtr& le, std::string_view txt, bool success, const ILogContextPtr& ctx,
                              bool add_syserror, std::string_view category, Tlog_kind success_kind,
                              Tlog_kind failed_kind) = 0;

    virtual bool find_group(std::string_view group_path, ILogGroupPtr& group, bool or_add) = 0;
    virtual bool find_group(uint32_t uid, ILogGroupPtr& group) = 0;
    virtual std::vector<ILogEventPtr> select(Tlog_kinds sel_discard, const ILogEventPtr& stop_at,
                                             bool with_file_uri) = 0;
    virtual std::vector<ILogEventGuiAdapterPtr> select_gui(Tlog_kinds sel_include, int depth) = 0;
    virtual bool select_next(ILogEventPtr& event, Tlog_kinds sel_include) = 0;
    virtual bool select_last(ILogEventPtr& aevent, Tlog_kind min_kind) = 0;
    virtual void start() = 0;
    virtual void stop() = 0;
    virtual void sort(bool recursive) = 0;
    virtual ILogEventPtr new_event(Tlog_kind aLog_type) = 0;
    virtual ILogEventPtr item_add(const ILogEventPtr& aEventOrGroup, bool allow_duplicate) = 0;
    virtual ILogGroupPtr new_group(std::string_view aName) = 0;
    // Reads a text log file (as the text log dispatcher writes it) into this group.
    virtual bool LoadFromText(base::Stream& pstream, std::string_view aName) = 0;
    virtual bool LegacyLoadFromText(base::Stream& pstream) = 0;
    virtual int event_index(const ILogEventPtr& evt) = 0;
    virtual int group_index(const ILogGroupPtr& grp) = 0;
    virtual bool event_remove(const ILogEventPtr& evt) = 0;
};

// The group at the top of a log tree: shared formats, indent, mark texts and
// contexts.
class ILogRoot : public virtual ILogGroup {
public:
    virtual ILogContextDictionaryPtr context_dictionary() = 0;
    virtual int group_indent() = 0;
    virtual LogFormatSettings format_settings() = 0;
    virtual std::string check_string(ECheckValue index) = 0;
    virtual void set_group_indent(int v) = 0;
    virtual void set_format_settings(const LogFormatSettings& v) = 0;
    virtual void set_check_string(ECheckValue index, std::string_view v) = 0;
    // The files the tree's events point to, as JSON for the report tool; the
    // number of entries, 0 (nothing written) when none, -1 when writing failed.
    virtual int build_external_filelist(const std::string& target_path) = 0;
};

// A sink of committed events (the text log file is the one of this system).
class ILogDispatcher {
public:
    virtual ~ILogDispatcher() = default;
    virtual Tlog_kinds ignored_kinds() = 0;
    virtual void set_ignored_kinds(Tlog_kinds v) = 0;
    virtual Tlog_kinds trigger_kinds() = 0;
    virtual void set_trigger_kinds(Tlog_kinds v) = 0;
    virtual uint32_t dispatched_count() = 0;
    virtual bool push_event(const ILogEventPtr& evt) = 0;
    virtual bool push_group(const ILogGroupPtr& evt) = 0;
    virtual bool push_category(const ILogCategoryPtr& evt) = 0;
    virtual bool push_context(const ILogContextPtr& evt) = 0;
    virtual void shutdown(bool flush, bool async) = 0;
    virtual bool used_filelist(std::vector<std::string>& list) = 0;
};

}  // namespace orvid::log
