// src/log/log_objects.h
#pragma once
// The classes behind the log interfaces: text entries, contexts, categories,
// events, groups and the root log.
//
// Every event and group is created through its static factories (they
// return shared pointers; an event needs one to hand itself to dispatchers).
// Locks: each object has one std::shared_mutex, never held while a GUI
// adapter, a dispatcher or another event is called.
#include <atomic>
#include <mutex>
#include <deque>
#include <shared_mutex>
#include <thread>
#include <unordered_map>

#include "base/highres_time.h"
#include "log/log_interfaces.h"

namespace orvid::log {

class TLogRoot;

// The next value of the process-wide uid counter of events and contexts
// (first value 1).
uint32_t log_next_uid();
// The id of the calling thread (gettid).
uint64_t log_current_thread_id();
// FNV-1a 32-bit over the UTF-16LE form of the UTF-8 text.
uint32_t fnv1a_utf16(std::string_view utf8, uint32_t seed = 0x811C9DC5u);
uint32_t fnv1a_bytes(const void* data, size_t len, uint32_t seed = 0x811C9DC5u);
// base::utf16_length with a fast path for ASCII.
size_t log_utf16_length(std::string_view utf8);
// A group id for a name that comes from data: "." (the path separator) is
// replaced by "_", so the name stays one level.
std::string log_group_id_from_data(std::string_view name);
// Writes one binary log record (class id, header and body hashes, body)
// around a body; installed by the binary log file module. Without one, a
// save_to_stream with write_header raises ELogEngineException.
using LogRecordWriter = void (*)(base::Stream& S, const char* class_name, const base::TBytes& body);
void set_log_record_writer(LogRecordWriter writer);
LogRecordWriter log_record_writer();
// A new GUID text with braces ("{8-4-4-4-12}", upper-case hex).
std::string new_guid_text();

// ---------------------------------------------------------------- text entry
class TLogTextFormatEntry : public virtual ILogTextFormatEntry {
public:
    TLogTextFormatEntry() = default;
    std::string text() override;
    std::string translated_text() override;
    std::string format_string() override { return Ffmt_str; }
    ECheckValue checked() override { return FChecked; }
    void set_checked(ECheckValue v) override { FChecked = v; touch(); }
    bool get_bool() override { return FChecked == cv_checkbox_with_check; }
    void set_bool(bool v) override { FChecked = v ? cv_checkbox_with_check : cv_white_square; touch(); }
    void store(std::string_view fmt) override;
    void store(std::string_view fmt, Params params) override;
    const TVarRecArray& params() override { return FParams; }

    void save_to_json(json& O, bool embed_classname) override;
    void load_from_json(const json& O) override;
    void save_to_stream(base::Stream& S, bool write_header) override;
    // Reads the binary body written by save_to_stream(S, false).
    void load_body(base::Stream& S);
    // Grows with every change of the entry: an event that caches what its
    // lines render to checks it (entries may be changed after they were added).
    uint32_t version() const override { return Fversion.load(std::memory_order_acquire); }

private:
    void touch() { Fversion.fetch_add(1, std::memory_order_acq_rel); }
    std::string format_with(std::string_view fmt);
    std::atomic<uint32_t> Fversion{0};
    std::string Ffmt_str;
    TVarRecArray FParams;
    ECheckValue FChecked = cv_nothing;
};

// ---------------------------------------------------------------- contexts
class TLogContext : public virtual ILogContext, public std::enable_shared_from_this<TLogContext> {
public:
    TLogContext();
    uint32_t uid() override;
    std::string category() override;
    std::string name() override;
    std::string prefix() override;
    void set_category(std::string_view v) override;
    void set_name(std::string_view v) override;
    void set_prefix(std::string_view v) override;
    int32_t state_hash() override;
    bool add_opaque(uint64_t opaque) override;
    bool add_thread(uint32_t thread_id) override;
    void clear() override;
    bool find_opaque(uint64_t opaque) override;
    bool find_thread_id(uint32_t thread_id) override;
    bool allowed_thread() override;
    std::vector<uint64_t> opaques() override;
    std::vector<uint32_t> thread_ids() override;
    void save_to_json(json& O, bool embed_classname) override;
    void load_from_json(const json& O) override;
    void save_to_stream(base::Stream& S, bool write_header) override;
    void load_body(base::Stream& S);

private:
    std::shared_mutex FMrew;
    uint32_t NMuid;
    std::string Fname, Fprefix, Fcategory;
    std::vector<uint64_t> Fopaques;
    std::vector<uint32_t> FthreadIds;
};

std::shared_ptr<ILogContextDictionary> new_log_context_dictionary();

// ---------------------------------------------------------------- categories
// Keeps weak references to its events: an event that nothing else holds
// drops out of the list (expired entries are pruned as the list is used).
class TLogCategory : public virtual ILogCategory, public std::enable_shared_from_this<TLogCategory> {
public:
    explicit TLogCategory(std::string_view aName);
    TLogCategory(std::string_view aName, uint32_t aUid);
    uint32_t uid() override;
    std::string name() override;
    std::vector<ILogEventPtr> events() override;
    bool add(const ILogEventPtr& e) override;
    bool remove(const ILogEventPtr& e) override;
    void clear() override;
    int indexof(const ILogEventPtr& e) override;
    void save_to_json(json& O, bool embed_classname) override;
    void load_from_json(const json& O) override;
    void save_to_stream(base::Stream& S, bool write_header) override;
    void load_body(base::Stream& S);

private:
    void prune_locked();
    std::shared_mutex FMrew;
    uint32_t NMuid;
    std::string Fname;
    std::vector<std::weak_ptr<ILogEvent>> FEvents;
    size_t prune_at_ = 64;
};

std::shared_ptr<IlogCategoryDictionary> new_log_category_dictionary();

// ---------------------------------------------------------------- events
// What an expansion takes from its caller instead of the event's root: the
// root's format settings and group indent (the defaults without a root).
struct TExpandContext {
    const LogFormatSettings* fs = nullptr;
    int group_indent = kDefaultGroupIndent;
};

// The text lines of an event: the first one held in place (most events
// have one line, and it then costs no list of its own), the others after it.
class TTextLines {
public:
    TTextLines() = default;
    TTextLines(std::vector<ILogTextFormatEntryPtr> v) { *this = std::move(v); }  // NOLINT
    TTextLines& operator=(std::vector<ILogTextFormatEntryPtr> v) {
        clear();
        for (auto& e : v) push_back(std::move(e));
        return *this;
    }
    size_t size() const { return n_; }
    bool empty() const { return n_ == 0; }
    const ILogTextFormatEntryPtr& operator[](size_t i) const { return i == 0 ? first_ : rest_[i - 1]; }
    void push_back(ILogTextFormatEntryPtr e) {
        if (n_ == 0) first_ = std::move(e);
        else rest_.push_back(std::move(e));
        ++n_;
    }
    void push_front(ILogTextFormatEntryPtr e) {
        if (n_ > 0) rest_.insert(rest_.begin(), std::move(first_));
        first_ = std::move(e);
        ++n_;
    }
    void clear() {
        first_.reset();
        rest_.clear();
        n_ = 0;
    }
    std::vector<ILogTextFormatEntryPtr> to_vector() const {
        std::vector<ILogTextFormatEntryPtr> v;
        v.reserve(n_);
        for (size_t i = 0; i < n_; ++i) v.push_back((*this)[i]);
        return v;
    }
    class const_iterator {
    public:
        const_iterator(const TTextLines* l, size_t i) : l_(l), i_(i) {}
        const ILogTextFormatEntryPtr& operator*() const { return (*l_)[i_]; }
        const_iterator& operator++() {
            ++i_;
            return *this;
        }
        bool operator!=(const const_iterator& o) const { return i_ != o.i_; }

    private:
        const TTextLines* l_;
        size_t i_;
    };
    const_iterator begin() const { return {this, 0}; }
    const_iterator end() const { return {this, n_}; }

private:
    ILogTextFormatEntryPtr first_;
    std::vector<ILogTextFormatEntryPtr> rest_;
    size_t n_ = 0;
};

// A lock for a few loads and stores (the parent link and the caches of an
// event): cheaper than a mutex where it is taken on every commit.
class TLogSpinLock {
public:
    void lock() {
        while (f_.exchange(true, std::memory_order_acquire))
            while (f_.load(std::memory_order_relaxed)) std::this_thread::yield();
    }
    void unlock() { f_.store(false, std::memory_order_release); }

private:
    std::atomic<bool> f_{false};
};

// Bumped whenever the root or depth of events can change without the events
// themselves being touched (a group moves to another parent) or what their
// marked lines render to changes (a root's check strings): cached roots,
// depths and repeat hashes are checked against it.
uint64_t log_tree_epoch();
void log_tree_changed();

class TLogEvent : public virtual ILogEvent, public std::enable_shared_from_this<TLogEvent> {
public:
    struct EmptyTag {};
    explicit TLogEvent(EmptyTag);
    TLogEvent(Tlog_kind kind, uint64_t thread_id);
    ~TLogEvent() override;

    static std::shared_ptr<TLogEvent> Create(const ILogGroupPtr& aParent, Tlog_kind kind,
                                             const ILogContextPtr& aContext, std::string_view aCategory);
    static std::shared_ptr<TLogEvent> CreateEmpty();
    static std::shared_ptr<TLogEvent> CreateOrphan(Tlog_kind kind = LK_UNDEFINED, uint64_t aThreadID = 0);
    static std::shared_ptr<TLogEvent> CreateDefered(Tlog_kind kind, int64_t aTickCount, uint64_t aThreadID);
    static std::shared_ptr<TLogEvent> CreateDeferedAt(Tlog_kind kind, double aWhen);

    virtual const char* class_name() const { return "TLogEvent"; }

    int add_count() override;
    int child_count() override { return 0; }
    uint64_t opaque() override;
    int depth() override;
    uint32_t uid() override { return Nmuid; }
    int64_t last_ticks() override;
    double last_when() override;
    double last_when_relative() override;
    Tlog_kind log_type() override;
    std::string log_type_as_text() override;
    std::string category() override;
    ILogGroupPtr parent() override;
    uint32_t parent_group_uid() override { return Fparent_group_uid.load(); }
    uint32_t repeat_count() override { return FRepeat_count.load(); }
    std::string text() override { return gettextWithIndent(0, "\n"); }
    std::vector<ILogTextFormatEntryPtr> text_list() override;
    int text_list_count() override { return add_count(); }
    uint64_t thread_id() override { return Fthread_id; }
    int64_t ticks() override;
    int64_t ticks_relative() override;
    double when() override;
    double when_relative() override;
    int64_t chrono_elapsed_ticks() override;
    double chrono_percent() override;
    void set_opaque(uint64_t v) override;
    ILogContextPtr context() override;
    void set_context(const ILogContextPtr& v) override;
    void set_category(std::string_view v) override;
    void set_parent(const ILogGroupPtr& v) override;
    void set_log_type(Tlog_kind v) override;
    bool is_sealed() override { return Fcommit_count.load() > 0; }
    std::string file_uri() override;
    void set_file_uri(std::string_view v) override;
    std::string preprocess(std::string_view fmt, bool use_width, std::string_view line_separator) override;
    void add_commandline(std::string_view hide_if_contains) override;
    void add_cpu() override;
    void add_exception(const TExceptionRecord* record, const void* context, size_t context_size) override;
    void add_exception(const std::exception& E, std::string_view txt) override;
    void add_memory() override;
    void add_startup_info() override;
    ILogTextFormatEntryPtr add_oserror() override;
    using ILogEvent::AddLogText;
    ILogTextFormatEntryPtr AddLogText(std::string_view txt) override;
    ILogTextFormatEntryPtr AddLogText(std::string_view fmt, Params params) override;
    ILogTextFormatEntryPtr AddLogTextBool(std::string_view txt, bool aValue) override;
    std::vector<ILogTextFormatEntryPtr> AddLogTextArray(std::string_view title, std::span<const std::string> alist,
                                                        std::string_view list_prefix) override;
    std::vector<ILogTextFormatEntryPtr> AddLogTextArray(std::span<const std::string> alist) override;
    ILogTextFormatEntryPtr InsertLogText(std::string_view txt) override;
    ILogTextFormatEntryPtr InsertLogText(std::string_view fmt, Params params) override;
    void chrono_start() override;
    void chrono_stop() override;
    void chrono_reset() override;
    bool check_repeat(const ILogEventPtr& new_event, bool update_counter) override;
    int32_t event_hash() override;
    bool is_child_of(const ILogGroupPtr& log_group) override;
    int commit() override;
    bool seal() override;
    void set_repeat(uint32_t anb_repeat, int64_t alast_tick) override;
    void set_repeat_duration(uint32_t anb_repeat, double aduration) override;
    bool root(ILogRootPtr& aroot) override;
    std::string gettextWithIndent(int indent, std::string_view separator) override;
    std::vector<std::string> gettranslatedtextArrayWithIndent(int indent) override;
    std::vector<std::string> gettextArrayWithIndent(int indent) override;
    std::string gettranslatedtextWithIndent(int indent, std::string_view separator);
    std::string print(const std::shared_ptr<IEventDuplicates>& dupe_check, int group_indent,
                      std::string_view aheader, bool localised, bool children) override;
    std::string print_category(std::string_view aCategory, int group_indent, std::string_view aheader,
                               bool localised, bool children) override;
    void register_gui_adapter(const ILogEventGuiAdapterPtr& adapter) override;
    bool have_gui_adapter(ILogEventGuiAdapterPtr& adapter) override;
    bool load_gui_adapter(ILogEventGuiAdapterPtr& adapter) override;
    bool group_connect(const ILogRootPtr& aroot) override;
    bool event_update(const ILogEventPtr& aevent) override;
    std::vector<uint8_t> extra_data() override;
    TLogEvent* engine_event() final { return this; }

    void save_to_json(json& O, bool embed_classname) override;
    void load_from_json(const json& O) override;
    void save_to_stream(base::Stream& S, bool write_header) override;

    void setTextRemoveIndent(std::string_view txt);
    void set_log_type_as_text(std::string_view text);
    void set_ticks(int64_t v);
    void set_when(double v);
    void set_last_ticks(int64_t v);
    void set_last_when(double v);
    void add_text(const ILogTextFormatEntryPtr& ltfe);
    void insert_text(const ILogTextFormatEntryPtr& ltfe);
    virtual void Assign(TLogEvent& Src);
    // How many times load_gui_adapter asks an ancestor's view to sync before
    // it gives up.
    static constexpr int kGuiAdapterSyncRetries = 3;

    // ----- for the engine's own hot paths (no interface round trips)
    // The root of the tree this event hangs in (itself for a root) and its
    // depth, from a cache kept against log_tree_epoch(): no walk to the top
    // on every render.
    std::shared_ptr<TLogRoot> cached_root();
    int cached_depth();
    // The root's address, for comparing with a root the caller holds (never
    // to be used to reach it); null without a live root.
    const TLogRoot* cached_root_id();
    // preprocess of a template whose tags were found beforehand (a plan over
    // log_tag_keys()), appending to out; with given, the root's settings are
    // not looked up.
    void expand(const base::TMultiReplacePlan& tmpl, bool use_width, std::string_view line_separator,
                std::string& out, const TExpandContext* given);
    // Appends the rendered lines (gettextWithIndent) to out.
    void render_text(std::string& out, int indent, std::string_view separator, bool translated);
    // The event's lines, each after the first indented by indent spaces.
    std::vector<std::string> render_lines(int indent, bool translated);
    // gettextWithIndent(0, "\n") and event_hash(), either may be null; from
    // the cache when nothing changed since they were last computed.
    void text_and_hash(std::string* text, int32_t* hash);
    bool is_group() const { return Fis_group; }
    int32_t commit_count() const { return Fcommit_count.load(std::memory_order_acquire); }
    // commit() given the caller's own reference to this event.
    int commit_as(const ILogEventPtr& self);
    // add_text without the lock, for an event no other thread can reach yet
    // (the group operations that build an event before adding it).
    void fresh_add_text(const ILogTextFormatEntryPtr& ltfe);
    // The cached tree values (computed from the parent's when stale).
    struct TreeInfo {
        uint64_t epoch = 0;
        int depth = 0;
        const TLogRoot* root_id = nullptr;
        std::weak_ptr<TLogRoot> root;
    };
    void tree_info(TreeInfo& out, bool want_root);
    // Called by the group that has just become this event's parent, with its
    // own tree values: the event needs no walk to learn its depth and root.
    void seed_tree_cache(const ILogGroupPtr& parent, const TreeInfo& parent_info);

protected:
    ILogEventPtr self_event() { return shared_from_this(); }
    ILogRootPtr find_root();
    void notify_changed();
    virtual void dispatch_self();
    void write_event_json(json& o);
    void read_event_json(const json& o);
    // Called with FMrew held for writing whenever the kind, the lines, the
    // category or the context change: the cached repeat hash is stale.
    void content_changed_locked() { ++Fcontent_version; }
    void set_parent_link(const ILogGroupPtr& v);

    mutable std::shared_mutex FMrew;
    std::atomic<int32_t> Fcommit_count{0};
    uint32_t Nmuid;
    std::atomic<uint32_t> Fparent_group_uid{0};
    mutable TLogSpinLock link_lock_;  // Fparent_group and the caches below
    std::weak_ptr<ILogGroup> Fparent_group;
    bool Fis_group = false;
    bool Fis_root = false;
    std::atomic<bool> Fhas_gui{false};  // Fgui is set
    uint32_t link_gen_ = 0;         // under link_lock_: grows with every new parent
    uint32_t Fcontent_version = 0;  // under FMrew
    // What the lines render to (gettextWithIndent(0, "\n")) and the repeat
    // hash, for the state they were computed from: the event's own content,
    // each line's version and, when a line is marked, the tree its glyph
    // comes from. The repeat check and the text log file both read them.
    struct TextCache {
        bool valid = false;
        bool marked = false;
        uint32_t content_version = 0;
        uint32_t lines_version = 0;
        uint64_t epoch = 0;
        int32_t hash = 0;
        std::string text;
    } text_cache_;  // under link_lock_
    struct TreeCache {
        bool valid = false;
        TreeInfo info;
    } tree_cache_;  // under link_lock_
    ILogEventGuiAdapterPtr Fgui;
    Tlog_kind Flog_type = LK_UNDEFINED;
    double Fwhen = 0;
    int64_t Fwhen_ticks = 0;
    int64_t Flast_ticks = 0;
    uint32_t Fcontext_uid = 0;
    ILogContextPtr FContext;
    std::string FCategory;
    std::string FFile_uri;
    TTextLines FTexts;
    std::atomic<uint32_t> FRepeat_count{0};
    uint64_t Fthread_id = 0;
    uint64_t Fopaque = 0;
    base::THRChrono FChrono;
    std::vector<uint8_t> Fextra_data;
};

// ---------------------------------------------------------------- groups
// The items of a group: the first ones it was given, which it keeps, and
// after them the most recent ones, of which the oldest goes when a new one
// comes and the group is full (log_retention() in log_module.h). Not locked:
// the group's lock guards it.
class TLogItemList {
public:
    size_t size() const { return head_.size() + tail_.size(); }
    bool empty() const { return head_.empty() && tail_.empty(); }
    const ILogEventPtr& operator[](size_t i) const { return i < head_.size() ? head_[i] : tail_[i - head_.size()]; }
    const ILogEventPtr& back() const { return tail_.empty() ? head_.back() : tail_.back(); }
    // Appends item; when that makes more than head + tail items, the oldest
    // item after the first head ones is taken out and returned.
    ILogEventPtr push_back(ILogEventPtr item, size_t head, size_t tail);
    // Removes the item at index i.
    void erase(size_t i);
    void clear() {
        head_.clear();
        tail_.clear();
    }
    std::vector<ILogEventPtr> to_vector() const;
    // Replaces the content by items in this order.
    void assign(std::vector<ILogEventPtr> items);
    template <class F>
    void for_each(F&& f) const {
        for (const auto& e : head_) f(e);
        for (const auto& e : tail_) f(e);
    }

private:
    std::vector<ILogEventPtr> head_;
    std::deque<ILogEventPtr> tail_;
};

class TLogGroup : public TLogEvent, public virtual ILogGroup {
public:
    TLogGroup(std::string_view aGroup_id, EmptyTag);
    static std::shared_ptr<TLogGroup> Create(std::string_view aGroup_id);
    static std::shared_ptr<TLogGroup> CreateDefered(double aWhen);
    ~TLogGroup() override;

    const char* class_name() const override { return "TLogGroup"; }

    int child_count() override;
    int64_t chrono_elapsed_ticks() override;
    int commit() override;
    bool seal() override;
    std::string print(const std::shared_ptr<IEventDuplicates>& dupe_check, int group_indent,
                      std::string_view aheader, bool localised, bool children) override;
    std::string print_category(std::string_view aCategory, int group_indent, std::string_view aheader,
                               bool localised, bool children) override;
    void save_to_json(json& O, bool embed_classname) override;
    void load_from_json(const json& O) override;
    void Assign(TLogEvent& Src) override;

    ILogEventPtr getchild(int index) override;
    std::vector<ILogEventPtr> child_list() override;
    Tlog_kinds discard() override;
    std::string footer() override;
    ILogGroupPtr group(int index) override;
    int group_count() override;
    std::vector<ILogGroupPtr> group_list() override;
    std::string header() override;
    std::string group_id() override { return Nmgroup_id; }
    std::string path() override;
    void set_discard(Tlog_kinds v) override;
    void set_footer(std::string_view v) override;
    void set_header(std::string_view v) override;
    void set_text(std::string_view v) override { setTextRemoveIndent(v); }
    bool started() override { return FStarted.load() != 0; }
    void clear_entries() override;
    void clear() override;
    bool can_add(Tlog_kind kind) override;
    int kind_count(Tlog_kind kind) override;

    ILogEventPtr AddExceptionLog(const TExceptionRecord* record, const void* context, size_t context_size) override;
    ILogEventPtr AddExceptionLog(const std::exception& E, std::string_view txt) override;
    ILogEventPtr AddStartupInfoLog() override;
    ILogEventPtr AddmemoryLog() override;
    ILogEventPtr AddCpuLog() override;
    ILogEventPtr AddCommandlineLog(std::string_view hide_if_contains) override;
    ILogEventPtr AddOsErrorLog() override;

    using ILogGroup::AddLog;
    using ILogGroup::AddLogBool;
    using ILogGroup::AddLogDefered;
    using ILogGroup::AddLogWithArray;
    bool AddLogWithArray(Tlog_kind k, std::string_view title, std::span<const std::string> values,
                         const ILogContextPtr& ctx, std::string_view category) override;
    bool AddLog(ILogEventPtr& le, Tlog_kind k, std::string_view txt, const ILogContextPtr& ctx,
                std::string_view category) override;
    bool AddLog(ILogEventPtr& le, Tlog_kind k, std::string_view fmt, Params params, const ILogContextPtr& ctx,
                std::string_view category) override;
    bool AddLogBool(ILogEventPtr& le, Tlog_kind k, std::string_view fmt, bool aValue, const ILogContextPtr& ctx,
                    std::string_view category) override;
    bool AddLogDefered(ILogEventPtr& le, Tlog_kind k, std::string_view txt, int64_t aTimeStamp, uint64_t aThreadID,
                       uint32_t aRepeat, int64_t aEndTimeStamp, const ILogContextPtr& ctx,
                       std::string_view category) override;
    bool AddResultLog(std::string_view txt, bool success, bool add_syserror, std::string_view category,
                      Tlog_kind success_kind, Tlog_kind failed_kind) override;
    bool AddResultLog(std::string_view txt, bool success, const ILogContextPtr& ctx, bool add_syserror,
                      std::string_view category, Tlog_kind success_kind, Tlog_kind failed_kind) override;
    bool AddResultLog(const ILogEventPtr& le, bool success, bool add_syserror, Tlog_kind success_kind,
                      Tlog_kind failed_kind) override;
    bool AddResultLog(ILogEventPtr& le, std::string_view txt, bool success, bool add_syserror,
                      std::string_view category, Tlog_kind success_kind, Tlog_kind failed_kind) override;
    bool AddResultLog(ILogEventPtr& le, std::string_view txt, bool success, const ILogContextPtr& ctx,
                      bool add_syserror, std::string_view category, Tlog_kind success_kind,
                      Tlog_kind failed_kind) override;

    bool find_group(std::string_view group_path, ILogGroupPtr& group, bool or_add) override;
    bool find_group(uint32_t uid, ILogGroupPtr& group) override;
    std::vector<ILogEventPtr> select(Tlog_kinds sel_discard, const ILogEventPtr& stop_at,
                                     bool with_file_uri) override;
    std::vector<ILogEventGuiAdapterPtr> select_gui(Tlog_kinds sel_include, int depth) override;
    bool select_next(ILogEventPtr& event, Tlog_kinds sel_include) override;
    bool select_last(ILogEventPtr& aevent, Tlog_kind min_kind) override;
    void start() override;
    void stop() override;
    void sort(bool recursive) override;
    ILogEventPtr new_event(Tlog_kind aLog_type) override;
    ILogEventPtr item_add(const ILogEventPtr& aEventOrGroup, bool allow_duplicate) override;
    ILogGroupPtr new_group(std::string_view aName) override;
    bool LoadFromText(base::Stream& pstream, std::string_view aName) override;
    bool LegacyLoadFromText(base::Stream&) override { return false; }
    int event_index(const ILogEventPtr& evt) override;
    int group_index(const ILogGroupPtr& grp) override;
    bool event_remove(const ILogEventPtr& evt) override;

protected:
    ILogGroupPtr self_group();
    void dispatch_self() override;
    ILogEventPtr add_new(const std::shared_ptr<TLogEvent>& e, bool& added);
    // item_add after the duplicate test: appends (or folds) the item.
    ILogEventPtr append_item(const ILogEventPtr& item, bool group_item, Tlog_kind kind);
    // Makes this group the parent of an item just appended.
    void attach(const ILogEventPtr& item);
    // Takes an item that left FLogEvents out of FLoggroups (lock held).
    void forget_group_locked(const ILogEventPtr& dropped);
    // The child group of that id, the first added when several share it
    // (lock held). A group's id is fixed once it is a child.
    ILogGroupPtr child_group_locked(const std::string& id);
    void unindex_group_locked(const ILogGroupPtr& g);
    void write_group_json(json& o);

    std::string Nmgroup_id;
    std::atomic<int32_t> FStarted{0};
    std::atomic<bool> FClearing{false};
    Tlog_kinds Fdiscard{LK_DEBUG};
    std::string Fheader, Ffooter;
    std::vector<ILogGroupPtr> FLoggroups;
    // FLoggroups by id: finding a child among thousands (a task's group
    // among the list's rows) is no walk over all of them.
    std::unordered_multimap<std::string, ILogGroupPtr> FGroupIndex;
    TLogItemList FLogEvents;
    int32_t FKindNb[kLogKindCount] = {};
};

// ---------------------------------------------------------------- root
class TLogRoot : public TLogGroup, public virtual ILogRoot {
public:
    explicit TLogRoot(EmptyTag);
    static std::shared_ptr<TLogRoot> Create();
    const char* class_name() const override { return "TLogRoot"; }

    ILogContextDictionaryPtr context_dictionary() override { return Fcontexts; }
    int group_indent() override;
    LogFormatSettings format_settings() override;
    std::string check_string(ECheckValue index) override;
    void set_group_indent(int v) override;
    void set_format_settings(const LogFormatSettings& v) override;
    void set_check_string(ECheckValue index, std::string_view v) override;
    int build_external_filelist(const std::string& target_path) override;
    void Assign(TLogEvent& Src) override;
    // The format settings without a copy of their texts (events expand their
    // line templates with them).
    std::shared_ptr<const LogFormatSettings> format_settings_shared();
    // Grows when the format settings or the group indent change.
    uint32_t settings_version() const { return Fsettings_version.load(std::memory_order_acquire); }

private:
    ILogContextDictionaryPtr Fcontexts;
    int Fgroup_indent = kDefaultGroupIndent;
    std::shared_ptr<const LogFormatSettings> FFormat_settings;
    ECheckValueArray Fcheck_string;
    std::atomic<uint32_t> Fsettings_version{0};
};

// A new empty root (for the log viewer).
ILogRootPtr new_log_root();

}  // namespace orvid::log
