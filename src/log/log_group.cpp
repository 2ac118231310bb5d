// src/log/log_group.cpp
#include <algorithm>
#include <fstream>
#include <random>

#include "base/format.h"
#include "base/utf16.h"
#include "fs/node_info.h"
#include "log/log_module.h"
#include "log/log_objects.h"

namespace orvid::log {

// Holds the events of a log group in order, creates new ones and finds them again by path, kind or
// time. New events are filled in while no other thread can see them; add_new then filters by kind,
// starts the group and appends. append_item may fold an event into the last one, so callers go on
// with the pointer it returns. FMrew guards the item list, the group list and the id index, and is
// released before children are attached or detached. The root adds settings, and changing them
// raises a version or marks the tree as changed.
std::string new_guid_text() {
    // One generator per thread, so that creating ids needs no lock.
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    const uint64_t a = rng(), b = rng();
    char buf[40];
    // The masks set the version digit to 4 and the variant bits to binary 10, the layout of a
    // random UUID. With braces and the ending zero the text takes 39 of the 40 bytes.
    std::snprintf(buf, sizeof buf, "{%08X-%04X-%04X-%04X-%012llX}", static_cast<unsigned>(a >> 32),
                  static_cast<unsigned>((a >> 16) & 0xFFFF), static_cast<unsigned>((a & 0x0FFF) | 0x4000),
                  static_cast<unsigned>(((b >> 48) & 0x3FFF) | 0x8000),
                  static_cast<unsigned long long>(b & 0xFFFFFFFFFFFFull));
    return buf;
}

namespace {
// An event of this engine is committed through commit_as with the shared pointer already at hand;
// another implementation of the interface goes through its own commit().
void commit_logged(const ILogEventPtr& le) {
    if (TLogEvent* e = le->engine_event()) e->commit_as(le);
    else le->commit();
}

// A line for an event that is not in any group yet.
ILogTextFormatEntryPtr fresh_line(TLogEvent& e, std::string_view fmt, Params params, bool with_params) {
    auto t = std::make_shared<TLogTextFormatEntry>();
    if (with_params) t->store(fmt, params);
    else t->store(fmt);
    e.fresh_add_text(t);
    return t;
}
}  // namespace

// ---------------------------------------------------------------- ILogGroup conveniences
bool ILogGroup::AddLog(Tlog_kind k, std::string_view txt, std::string_view category) {
    return AddLog(k, txt, nullptr, category);
}

// The overloads without an event argument build on those with one and commit straight away. After
// a repeat, le is the earlier event that took the new one in, so that one is committed.
bool ILogGroup::AddLog(Tlog_kind k, std::string_view txt, const ILogContextPtr& ctx, std::string_view category) {
    ILogEventPtr le;
    const bool ok = AddLog(le, k, txt, ctx, category);
    // A refused event still comes back in le, so ok has to be tested as well.
    if (ok && le) commit_logged(le);
    return ok;
}

bool ILogGroup::AddLog(Tlog_kind k, std::string_view fmt, Params params, std::string_view category) {
    return AddLog(k, fmt, params, nullptr, category);
}

bool ILogGroup::AddLog(Tlog_kind k, std::string_view fmt, Params params, const ILogContextPtr& ctx,
                       std::string_view category) {
    ILogEventPtr le;
    const bool ok = AddLog(le, k, fmt, params, ctx, category);
    if (ok && le) commit_logged(le);
    return ok;
}

bool ILogGroup::AddLogBool(Tlog_kind k, std::string_view fmt, bool aValue, std::string_view category) {
    ILogEventPtr le;
    const bool ok = AddLogBool(le, k, fmt, aValue, nullptr, category);
    if (ok && le) commit_logged(le);
    return ok;
}

bool ILogGroup::AddLogDefered(Tlog_kind k, std::string_view txt, int64_t aTimeStamp, uint64_t aThreadID,
                              uint32_t aRepeat, int64_t aEndTimeStamp, const ILogContextPtr& ctx,
                              std::string_view category) {
    ILogEventPtr le;
    const bool ok = AddLogDefered(le, k, txt, aTimeStamp, aThreadID, aRepeat, aEndTimeStamp, ctx, category);
    if (ok && le) commit_logged(le);
    return ok;
}

// ---------------------------------------------------------------- creation
TLogGroup::TLogGroup(std::string_view aGroup_id, EmptyTag) : TLogEvent(LK_GROUP, 0), Nmgroup_id(aGroup_id) {
    Fis_group = true;
}

std::shared_ptr<TLogGroup> TLogGroup::Create(std::string_view aGroup_id) {
    return std::make_shared<TLogGroup>(aGroup_id, EmptyTag{});
}

// A group for a moment given by the caller: it gets a random id, no thread, and aWhen as its time.
std::shared_ptr<TLogGroup> TLogGroup::CreateDefered(double aWhen) {
    auto g = std::make_shared<TLogGroup>(new_guid_text(), EmptyTag{});
    g->Fthread_id = 0;
    g->Fwhen = aWhen;
    return g;
}

TLogGroup::~TLogGroup() = default;

// Shares ownership with the event pointer while pointing at the ILogGroup part of the object. It
// needs a shared_ptr that already owns the group, so it cannot be used in the constructor.
ILogGroupPtr TLogGroup::self_group() { return ILogGroupPtr(shared_from_this(), static_cast<ILogGroup*>(this)); }

// ---------------------------------------------------------------- item list
ILogEventPtr TLogItemList::push_back(ILogEventPtr item, size_t head, size_t tail) {
    // A head that grew takes the oldest later items first: the order of the
    // list is the head, then the later items.
    while (head_.size() < head && !tail_.empty()) {
        head_.push_back(std::move(tail_.front()));
        tail_.pop_front();
    }
    if (head_.size() < head) {
        head_.push_back(std::move(item));
        return nullptr;
    }
    tail_.push_back(std::move(item));
    if (tail_.size() <= tail) return nullptr;
    ILogEventPtr out = std::move(tail_.front());
    tail_.pop_front();
    return out;
}

// The index runs over the head and then the tail. With head [1,2] and tail [3,4], erasing index 0
// leaves head [2,3] and tail [4]. The index must be below size().
void TLogItemList::erase(size_t i) {
    if (i < head_.size()) {
        head_.erase(head_.begin() + static_cast<std::ptrdiff_t>(i));
        // The head keeps its size: the oldest later item moves up into it.
        if (!tail_.empty()) {
            head_.push_back(std::move(tail_.front()));
            tail_.pop_front();
        }
    } else {
        tail_.erase(tail_.begin() + static_cast<std::ptrdiff_t>(i - head_.size()));
    }
}

std::vector<ILogEventPtr> TLogItemList::to_vector() const {
    std::vector<ILogEventPtr> v;
    v.reserve(size());
    v.insert(v.end(), head_.begin(), head_.end());
    v.insert(v.end(), tail_.begin(), tail_.end());
    return v;
}

// Replaces the contents but keeps the present head size, since no retention values are passed in.
// Given fewer items than that, they all go into the head.
void TLogItemList::assign(std::vector<ILogEventPtr> items) {
    const size_t h = head_.size();
    head_ = std::move(items);
    tail_.clear();
    if (head_.size() > h) {
        tail_.assign(std::make_move_iterator(head_.begin() + static_cast<std::ptrdiff_t>(h)),
                     std::make_move_iterator(head_.end()));
        head_.resize(h);
    }
}

// ---------------------------------------------------------------- lists
int TLogGroup::child_count() { std::shared_lock l(FMrew); return static_cast<int>(FLogEvents.size()); }

// The child is copied out under the lock, so it stays alive even if it is removed right
// afterwards. The message for a bad index is built after the lock is released, from the count read
// under it.
ILogEventPtr TLogGroup::getchild(int index) {
    int n;
    {
        std::shared_lock l(FMrew);
        n = static_cast<int>(FLogEvents.size());
        if (index >= 0 && index < n) return FLogEvents[static_cast<size_t>(index)];
    }
    throw std::out_of_range(base::format("Log event # %d out of bound [%d..%d]", {index, 0, n - 1}));
}

// Returns a copy, which lets the methods below call into children without holding this group's
// lock.
std::vector<ILogEventPtr> TLogGroup::child_list() { std::shared_lock l(FMrew); return FLogEvents.to_vector(); }
Tlog_kinds TLogGroup::discard() { std::shared_lock l(FMrew); return Fdiscard; }
std::string TLogGroup::footer() { std::shared_lock l(FMrew); return Ffooter; }
std::string TLogGroup::header() { std::shared_lock l(FMrew); return Fheader; }

ILogGroupPtr TLogGroup::group(int index) {
    int n;
    {
        std::shared_lock l(FMrew);
        n = static_cast<int>(FLoggroups.size());
        if (index >= 0 && index < n) return FLoggroups[static_cast<size_t>(index)];
    }
    throw std::out_of_range(base::format("Log group # %d out of bound [%d..%d]", {index, 0, n - 1}));
}

int TLogGroup::group_count() { std::shared_lock l(FMrew); return static_cast<int>(FLoggroups.size()); }
std::vector<ILogGroupPtr> TLogGroup::group_list() { std::shared_lock l(FMrew); return FLoggroups; }

// Built by walking up to the topmost group, for example "root.net.http" for http inside net. A
// group without a parent is just its id.
std::string TLogGroup::path() {
    auto p = parent();
    return p ? p->path() + "." + Nmgroup_id : Nmgroup_id;
}

void TLogGroup::set_discard(Tlog_kinds v) { std::unique_lock l(FMrew); Fdiscard = v; }
void TLogGroup::set_footer(std::string_view v) { std::unique_lock l(FMrew); Ffooter = v; }
void TLogGroup::set_header(std::string_view v) { std::unique_lock l(FMrew); Fheader = v; }

// Refuses kinds from LK_UNDEFINED up before looking at the discard set. item_add does not ask
// this, so callers that want filtering must call it first, as add_new does.
bool TLogGroup::can_add(Tlog_kind kind) {
    if (kind >= LK_UNDEFINED) return false;
    std::shared_lock l(FMrew);
    return !Fdiscard.contains(kind);
}

// Counts additions by kind. Removing, dropping or clearing items does not lower it, and an event
// folded into a repeat was not counted.
int TLogGroup::kind_count(Tlog_kind kind) {
    if (kind >= kLogKindCount) return 0;
    std::shared_lock l(FMrew);
    return FKindNb[kind];
}

// Searches from the newest item back, so an event held twice gives its last position. Identity is
// the pointer, not the content.
int TLogGroup::event_index(const ILogEventPtr& evt) {
    if (!evt) return -1;
    std::shared_lock l(FMrew);
    for (int i = static_cast<int>(FLogEvents.size()) - 1; i >= 0; --i)
        if (FLogEvents[static_cast<size_t>(i)].get() == evt.get()) return i;
    return -1;
}

int TLogGroup::group_index(const ILogGroupPtr& grp) {
    if (!grp) return -1;
    std::shared_lock l(FMrew);
    for (int i = static_cast<int>(FLoggroups.size()) - 1; i >= 0; --i)
        if (FLoggroups[static_cast<size_t>(i)].get() == grp.get()) return i;
    return -1;
}

// Returns whether the event was among the items. A child group leaves the group list and the id
// index in the same locked step, so a path search cannot find it between the two.
bool TLogGroup::event_remove(const ILogEventPtr& evt) {
    // While clear or clear_entries runs, the lists are already being emptied, so a removal asked
    // for by a child being detached is turned away here.
    if (!evt || FClearing.load()) return false;
    std::unique_lock l(FMrew);
    if (auto g = std::dynamic_pointer_cast<ILogGroup>(evt)) {
        auto it = std::find(FLoggroups.begin(), FLoggroups.end(), g);
        if (it != FLoggroups.end()) {
            FLoggroups.erase(it);
            unindex_group_locked(g);
        }
    }
    for (size_t i = FLogEvents.size(); i-- > 0;) {
        if (FLogEvents[i].get() != evt.get()) continue;
        FLogEvents.erase(i);
        return true;
    }
    return false;
}

// Moves the items out under the lock and detaches them after it, so set_parent may call back into
// this group without meeting a held lock.
void TLogGroup::clear_entries() {
    std::vector<ILogEventPtr> items;
    FClearing = true;
    {
        std::unique_lock l(FMrew);
        items = FLogEvents.to_vector();
        FLogEvents.clear();
    }
    for (auto& e : items) e->set_parent(nullptr);
    FClearing = false;
}

// Also empties the child groups, down through the tree. The local vectors keep items and groups
// alive until their links are cut, and destruction happens outside the lock.
void TLogGroup::clear() {
    std::vector<ILogEventPtr> items;
    std::vector<ILogGroupPtr> groups;
    FClearing = true;
    {
        std::unique_lock l(FMrew);
        items = FLogEvents.to_vector();
        FLogEvents.clear();
        // The index must go together with the group list, because it holds pointers to the same
        // groups.
        groups.swap(FLoggroups);
        FGroupIndex.clear();
    }
    for (auto& e : items) e->set_parent(nullptr);
    for (auto& g : groups) {
        g->set_parent(nullptr);
        g->clear();
    }
    FClearing = false;
}

// ---------------------------------------------------------------- adding
ILogEventPtr TLogGroup::item_add(const ILogEventPtr& item, bool allow_duplicate) {
    if (!item) return nullptr;
    if (!allow_duplicate && event_index(item) >= 0) return item;
    TLogEvent* impl = item->engine_event();
    // An event that is not of this engine has no engine_event, so its type is found by a cast.
    const bool group_item = impl ? impl->is_group() : dynamic_cast<ILogGroup*>(item.get()) != nullptr;
    return append_item(item, group_item, item->log_type());
}

// The common end of adding. It returns the event that now stands for the item: the item itself, or
// the last event when check_repeat took it in. In the second case the item gets no parent and is
// not counted.
ILogEventPtr TLogGroup::append_item(const ILogEventPtr& item, bool group_item, Tlog_kind kind) {
    ILogEventPtr result = item;
    ILogEventPtr dropped;  // released after the lock: it may take its children along
    bool added = false;
    // Read once, so that head and tail limits come from the same settings.
    const TLogRetention keep = log_retention();
    if (group_item) {
        auto g = std::dynamic_pointer_cast<ILogGroup>(item);
        // The id is fetched before the lock is taken, which keeps the exclusive section short.
        std::string id = g ? g->group_id() : std::string();
        {
            std::unique_lock l(FMrew);
            FLoggroups.push_back(g);
            if (g) FGroupIndex.emplace(std::move(id), g);
            dropped = FLogEvents.push_back(item, keep.head, keep.tail);
            // The dropped item can be a group, possibly the one just added when the tail is 0, so
            // the group list is corrected under the same lock.
            forget_group_locked(dropped);
            if (kind < kLogKindCount) FKindNb[kind]++;
        }
        attach(item);
        added = true;
    } else {
        // The copy keeps the last event alive during check_repeat, which runs without the group's
        // lock, even if another thread drops it meanwhile.
        ILogEventPtr last;
        {
            std::shared_lock l(FMrew);
            if (!FLogEvents.empty()) last = FLogEvents.back();
        }
        if (last && last->check_repeat(item, true)) {
            result = last;
        } else {
            {
                std::unique_lock l(FMrew);
                dropped = FLogEvents.push_back(item, keep.head, keep.tail);
                forget_group_locked(dropped);
                if (kind < kLogKindCount) FKindNb[kind]++;
            }
            attach(item);
            added = true;
        }
    }
    ILogEventGuiAdapterPtr gui;
    // The adapter is told of a folded item too, with added false.
    if (have_gui_adapter(gui)) gui->update_events(item, added);
    return result;
}

void TLogGroup::attach(const ILogEventPtr& item) {
    ILogGroupPtr self = self_group();
    item->set_parent(self);
    // The new child learns its depth and root from this group now, on the
    // thread that adds it, rather than by a walk up the tree when it is
    // written out.
    if (TLogEvent* e = item->engine_event()) {
        // The epoch is read before the cache is compared, so a cache from before a tree change is
        // not handed to the child.
        const uint64_t epoch = log_tree_epoch();
        {
            std::lock_guard<TLogSpinLock> l(link_lock_);
            if (tree_cache_.valid && tree_cache_.info.epoch == epoch) {
                e->seed_tree_cache(self, tree_cache_.info);  // takes only the child's own lock
                return;
            }
        }
        // Without a valid cache the group works out its own place in the tree first. link_lock_
        // has been released by then.
        TreeInfo mine;
        tree_info(mine, true);
        e->seed_tree_cache(self, mine);
    }
}

// The caller holds FMrew exclusively. Most dropped items are plain events, for which the walk ends
// without a match.
void TLogGroup::forget_group_locked(const ILogEventPtr& dropped) {
    if (!dropped) return;
    // A group that leaves the items leaves the child groups too. Its parent
    // link stays: whoever still holds it logs into it at its old place.
    for (auto it = FLoggroups.begin(); it != FLoggroups.end(); ++it)
        if (static_cast<ILogEvent*>(it->get()) == dropped.get()) {
            // Copied before the erase, which would otherwise destroy the pointer still needed for
            // the index.
            const ILogGroupPtr g = *it;
            FLoggroups.erase(it);
            unindex_group_locked(g);
            return;
        }
}

// The caller holds FMrew exclusively. Several groups may share an id, so the pointer is compared
// within the range and one entry is removed.
void TLogGroup::unindex_group_locked(const ILogGroupPtr& g) {
    auto [a, b] = FGroupIndex.equal_range(g->group_id());
    for (; a != b; ++a)
        if (a->second == g) {
            FGroupIndex.erase(a);
            return;
        }
    // Its id changed after it came in (a load into a child group).
    for (auto it = FGroupIndex.begin(); it != FGroupIndex.end(); ++it)
        if (it->second == g) {
            FGroupIndex.erase(it);
            return;
        }
}

// The caller holds FMrew, shared or exclusive. A single match comes from the index without a walk,
// and an unknown id gives null.
ILogGroupPtr TLogGroup::child_group_locked(const std::string& id) {
    auto [a, b] = FGroupIndex.equal_range(id);
    if (a == b) return nullptr;
    if (std::next(a) == b) return a->second;
    // Several of one id: the first added, as a walk in order finds it.
    for (auto& g : FLoggroups)
        if (g->group_id() == id) return g;
    return nullptr;
}

// Takes a new event into the group and reports in `added` whether its kind was let through. A
// refused event is still returned, outside any group, so callers can go on using it. Starting
// comes after the filter, so a discarded event does not write the header, and before the append,
// so the header precedes the first line.
ILogEventPtr TLogGroup::add_new(const std::shared_ptr<TLogEvent>& e, bool& added) {
    const Tlog_kind kind = e->log_type();
    added = can_add(kind);
    if (!added) return e;
    start();
    return append_item(e, e->is_group(), kind);
}

// The event is returned whether or not it was added, so `added` is ignored. A group kind goes to
// new_group, which gives it a random id for the empty name.
ILogEventPtr TLogGroup::new_event(Tlog_kind aLog_type) {
    if (aLog_type == LK_GROUP) return new_group("");
    auto e = TLogEvent::CreateOrphan(aLog_type, 0);
    bool added;
    return add_new(e, added);
}

// When groups are discarded the new group is returned all the same, without a parent: it can be
// logged into but does not appear here.
ILogGroupPtr TLogGroup::new_group(std::string_view aName) {
    auto g = TLogGroup::Create(aName.empty() ? new_guid_text() : log_group_id_from_data(aName));
    if (can_add(LK_GROUP)) {
        start();
        // Duplicates are allowed just to skip the search; the group was created a moment ago and
        // cannot be in the list.
        item_add(g, true);
    }
    return g;
}

// Unlike the overloads that hand back an event, this one commits itself.
bool TLogGroup::AddLogWithArray(Tlog_kind k, std::string_view title, std::span<const std::string> values,
                                const ILogContextPtr& ctx, std::string_view category) {
    auto e = TLogEvent::CreateOrphan(k, 0);
    // A new event has neither: most calls pass none, and skip the locks.
    if (ctx) e->set_context(ctx);
    if (!category.empty()) e->set_category(category);
    e->AddLogTextArray(title, values, " |");
    bool added;
    auto r = add_new(e, added);
    // Commits r and not e, because after a repeat r is the earlier event. A refused event is not
    // committed.
    if (added) r->commit();
    return added;
}

// Leaves the commit to the caller, who may first add more lines to le. le is set even when the
// result is false.
bool TLogGroup::AddLog(ILogEventPtr& le, Tlog_kind k, std::string_view txt, const ILogContextPtr& ctx,
                       std::string_view category) {
    auto e = TLogEvent::CreateOrphan(k, 0);
    // A new event has neither: most calls pass none, and skip the locks.
    if (ctx) e->set_context(ctx);
    if (!category.empty()) e->set_category(category);
    // An empty text adds no line, so the event starts without any.
    if (!txt.empty()) fresh_line(*e, txt, {}, false);
    bool added;
    le = add_new(e, added);
    return added;
}

// Adds the line even for an empty format, unlike the overload for plain text.
bool TLogGroup::AddLog(ILogEventPtr& le, Tlog_kind k, std::string_view fmt, Params params, const ILogContextPtr& ctx,
                       std::string_view category) {
    auto e = TLogEvent::CreateOrphan(k, 0);
    // A new event has neither: most calls pass none, and skip the locks.
    if (ctx) e->set_context(ctx);
    if (!category.empty()) e->set_category(category);
    fresh_line(*e, fmt, params, true);
    bool added;
    le = add_new(e, added);
    return added;
}

bool TLogGroup::AddLogBool(ILogEventPtr& le, Tlog_kind k, std::string_view fmt, bool aValue, const ILogContextPtr& ctx,
                           std::string_view category) {
    auto e = TLogEvent::CreateOrphan(k, 0);
    // A new event has neither: most calls pass none, and skip the locks.
    if (ctx) e->set_context(ctx);
    if (!category.empty()) e->set_category(category);
    e->AddLogTextBool(fmt, aValue);
    bool added;
    le = add_new(e, added);
    return added;
}

bool TLogGroup::AddLogDefered(ILogEventPtr& le, Tlog_kind k, std::string_view txt, int64_t aTimeStamp,
                              uint64_t aThreadID, uint32_t aRepeat, int64_t aEndTimeStamp, const ILogContextPtr& ctx,
                              std::string_view category) {
    auto e = TLogEvent::CreateDefered(k, aTimeStamp, aThreadID);
    // A new event has neither: most calls pass none, and skip the locks.
    if (ctx) e->set_context(ctx);
    if (!category.empty()) e->set_category(category);
    if (!txt.empty()) e->AddLogText(txt);
    // The repeat count and end time are set before the event enters the group, so other threads
    // see it complete.
    e->set_repeat(aRepeat, aEndTimeStamp);
    bool added;
    le = add_new(e, added);
    return added;
}

// The event is returned without a commit, so the caller can add details first. The start-up,
// memory and processor variants below work the same way, while the command line and system error
// variants commit.
ILogEventPtr TLogGroup::AddExceptionLog(const TExceptionRecord* record, const void* context, size_t context_size) {
    auto e = TLogEvent::CreateOrphan(LK_EXCEPTION, 0);
    e->add_exception(record, context, context_size);
    bool added;
    return add_new(e, added);
}

ILogEventPtr TLogGroup::AddExceptionLog(const std::exception& E, std::string_view txt) {
    auto e = TLogEvent::CreateOrphan(LK_EXCEPTION, 0);
    e->add_exception(E, txt);
    bool added;
    return add_new(e, added);
}

ILogEventPtr TLogGroup::AddStartupInfoLog() {
    auto e = TLogEvent::CreateOrphan(LK_INFO, 0);
    e->add_startup_info();
    bool added;
    return add_new(e, added);
}

ILogEventPtr TLogGroup::AddmemoryLog() {
    auto e = TLogEvent::CreateOrphan(LK_INFO, 0);
    e->add_memory();
    bool added;
    return add_new(e, added);
}

ILogEventPtr TLogGroup::AddCpuLog() {
    auto e = TLogEvent::CreateOrphan(LK_INFO, 0);
    e->add_cpu();
    bool added;
    return add_new(e, added);
}

// hide_if_contains is passed on to the event, which builds the text before it is added; an added
// event is committed at once.
ILogEventPtr TLogGroup::AddCommandlineLog(std::string_view hide_if_contains) {
    auto e = TLogEvent::CreateOrphan(LK_INFO, 0);
    e->add_commandline(hide_if_contains);
    bool added;
    auto r = add_new(e, added);
    if (added) r->commit();
    return r;
}

ILogEventPtr TLogGroup::AddOsErrorLog() {
    auto e = TLogEvent::CreateOrphan(LK_ERROR, 0);
    e->add_oserror();
    bool added;
    auto r = add_new(e, added);
    if (added) r->commit();
    return r;
}

// The overloads for a result differ in what they commit: this one commits, the ones that return le
// do not.
bool TLogGroup::AddResultLog(std::string_view txt, bool success, bool add_syserror, std::string_view category,
                             Tlog_kind success_kind, Tlog_kind failed_kind) {
    ILogEventPtr le;
    const bool ok = AddResultLog(le, txt, success, nullptr, add_syserror, category, success_kind, failed_kind);
    if (ok && le) commit_logged(le);
    return ok;
}

bool TLogGroup::AddResultLog(std::string_view txt, bool success, const ILogContextPtr& ctx, bool add_syserror,
                             std::string_view category, Tlog_kind success_kind, Tlog_kind failed_kind) {
    const Tlog_kind k = success ? success_kind : failed_kind;
    // The filter comes first here, so a discarded result costs no event and no system error
    // lookup.
    if (!can_add(k)) return false;
    auto e = TLogEvent::CreateOrphan(k, 0);
    // A new event has neither: most calls pass none, and skip the locks.
    if (ctx) e->set_context(ctx);
    if (!category.empty()) e->set_category(category);
    e->AddLogText(txt);
    e->AddLogText(success ? "Result: SUCCESS" : "Result: FAILED");
    if (!success && add_syserror) e->add_oserror();
    start();
    auto r = item_add(e, false);
    if (r) r->commit();
    return r != nullptr;
}

// Adds the result to an event the caller already has and commits it. When the kind is discarded
// the event is left unchanged.
bool TLogGroup::AddResultLog(const ILogEventPtr& le, bool success, bool add_syserror, Tlog_kind success_kind,
                             Tlog_kind failed_kind) {
    if (!le) return false;
    const Tlog_kind k = success ? success_kind : failed_kind;
    if (!can_add(k)) return false;
    auto line = le->AddLogText(success ? "Result: SUCCESS" : "Result: FAILED");
    line->set_checked(success ? cv_thumb_up : cv_thumb_down);
    if (!success && add_syserror) le->add_oserror();
    // The kind is changed before item_add, which reads it to count the event.
    le->set_log_type(k);
    start();
    item_add(le, true);
    le->commit();
    return true;
}

bool TLogGroup::AddResultLog(ILogEventPtr& le, std::string_view txt, bool success, bool add_syserror,
                             std::string_view category, Tlog_kind success_kind, Tlog_kind failed_kind) {
    // The explicit null context selects the overload below; without it this function would call
    // itself.
    return AddResultLog(le, txt, success, nullptr, add_syserror, category, success_kind, failed_kind);
}

bool TLogGroup::AddResultLog(ILogEventPtr& le, std::string_view txt, bool success, const ILogContextPtr& ctx,
                             bool add_syserror, std::string_view category, Tlog_kind success_kind,
                             Tlog_kind failed_kind) {
    // Cleared first, so that a refused result does not leave an older event in le.
    le.reset();
    const Tlog_kind k = success ? success_kind : failed_kind;
    if (!can_add(k)) return false;
    auto e = TLogEvent::CreateOrphan(k, 0);
    // A new event has neither: most calls pass none, and skip the locks.
    if (ctx) e->set_context(ctx);
    if (!category.empty()) e->set_category(category);
    // The text goes in as an argument and not as part of the format, so percent signs in it are
    // copied as they are.
    e->AddLogText(base::format(success ? "%s : SUCCESS" : "%s : FAILED", {std::string(txt)}));
    if (!success && add_syserror) e->add_oserror();
    start();
    le = item_add(e, false);
    return le != nullptr;
}

// ---------------------------------------------------------------- finding
bool TLogGroup::find_group(uint32_t id, ILogGroupPtr& group) {
    if (id == Nmuid) {
        group = self_group();
        return true;
    }
    for (auto& g : group_list())
        if (g->find_group(id, group)) return true;
    group.reset();
    return false;
}

// Resolves a dotted path from this group. A leading dot makes it relative, the group's own full
// path or an empty one gives the group itself, and or_add creates what is missing. On failure
// group is null.
bool TLogGroup::find_group(std::string_view group_path, ILogGroupPtr& group, bool or_add) {
    group.reset();
    if (group_path.empty()) {
        group = self_group();
        return true;
    }
    std::string_view rest;
    if (group_path.front() == '.') {
        rest = group_path.substr(1);
    } else {
        const std::string own = path();
        if (group_path == own) {
            group = self_group();
            return true;
        }
        if (group_path.size() > own.size() && group_path.substr(0, own.size()) == own) {
            rest = group_path.substr(own.size() + 1);
        } else {
            // A path outside this group names nothing here, with or without or_add.
            return false;
        }
    }
    std::vector<std::string> comps;
    size_t i = 0;
    while (i <= rest.size()) {
        size_t j = rest.find('.', i);
        if (j == std::string_view::npos) j = rest.size();
        // Empty pieces are skipped, so ".net..http" gives net and http. At the last piece j is the
        // size of rest, and i then passes it and ends the loop.
        if (j > i) comps.emplace_back(rest.substr(i, j - i));
        i = j + 1;
    }
    ILogGroupPtr current = self_group();
    if (comps.empty()) {
        group = current;
        return true;
    }
    size_t k = 0;
    for (; k < comps.size(); ++k) {
        ILogGroupPtr next;
        // Groups of this engine are searched through their id index, holding the lock of one level
        // at a time. Other implementations are walked through their public list.
        if (auto* own = dynamic_cast<TLogGroup*>(current.get())) {
            std::shared_lock l(own->FMrew);
            next = own->child_group_locked(comps[k]);
        } else {
            for (auto& g : current->group_list())
                if (g->group_id() == comps[k]) {
                    next = g;
                    break;
                }
        }
        if (!next) break;
        current = next;
    }
    if (k == comps.size()) {
        group = current;
        return true;
    }
    if (!or_add) return false;
    // k still stands at the first piece not found, so the existing part of the path is reused and
    // the rest is created below it.
    for (; k < comps.size(); ++k) current = current->new_group(comps[k]);
    group = current;
    return true;
}

// ---------------------------------------------------------------- selection
std::vector<ILogEventPtr> TLogGroup::select(Tlog_kinds sel_discard, const ILogEventPtr& stop_at, bool with_file_uri) {
    std::vector<ILogEventPtr> out;
    // Stays held while child groups take their own locks. Locks therefore go from parent to child,
    // and code holding a child's lock must not wait for the parent's.
    std::shared_lock l(FMrew);
    for (size_t i = 0; i < FLogEvents.size(); ++i) {
        const ILogEventPtr& e = FLogEvents[i];
        if (stop_at && e.get() == stop_at.get()) return out;
        if (sel_discard.contains(e->log_type())) continue;
        if (with_file_uri && e->file_uri().empty()) continue;
        out.push_back(e);
    }
    for (auto& g : FLoggroups) {
        auto sub = g->select(sel_discard, stop_at, with_file_uri);
        out.insert(out.end(), sub.begin(), sub.end());
    }
    return out;
}

// A depth of 0 looks at direct items alone, and each level of groups uses up one. An empty
// sel_include lets every kind through. Groups are entered even if their own kind is not selected.
std::vector<ILogEventGuiAdapterPtr> TLogGroup::select_gui(Tlog_kinds sel_include, int depth) {
    std::vector<ILogEventGuiAdapterPtr> out;
    for (auto& e : child_list()) {
        ILogEventGuiAdapterPtr a;
        if ((sel_include.empty() || sel_include.contains(e->log_type())) && e->have_gui_adapter(a)) out.push_back(a);
        if (depth > 0)
            if (auto g = std::dynamic_pointer_cast<ILogGroup>(e)) {
                auto sub = g->select_gui(sel_include, depth - 1);
                out.insert(out.end(), sub.begin(), sub.end());
            }
    }
    return out;
}

// Finds the first event in walking order that is later than the given one, or later than 0 without
// one. This is not a search for the smallest tick, so the order of the lists matters; an event
// with the same tick count is passed over.
bool TLogGroup::select_next(ILogEventPtr& event, Tlog_kinds sel_include) {
    const int64_t t = event ? event->ticks() : 0;
    for (auto& e : child_list()) {
        if (e->ticks() > t && (sel_include.empty() || sel_include.contains(e->log_type()))) {
            event = e;
            return true;
        }
        if (auto g = std::dynamic_pointer_cast<ILogGroup>(e))
            if (g->select_next(event, sel_include)) return true;
    }
    return false;
}

// Walks the direct items from the newest back and takes the first whose kind value is not above
// min_kind. Child groups are not entered.
bool TLogGroup::select_last(ILogEventPtr& aevent, Tlog_kind min_kind) {
    aevent.reset();
    std::shared_lock l(FMrew);
    for (size_t i = FLogEvents.size(); i-- > 0;) {
        if (FLogEvents[i]->log_type() <= min_kind) {
            aevent = FLogEvents[i];
            return true;
        }
    }
    return false;
}

// Orders the items by tick count. The child group list keeps its order, and the groups are sorted
// after this lock is released.
void TLogGroup::sort(bool recursive) {
    std::vector<ILogGroupPtr> groups;
    {
        std::unique_lock l(FMrew);
        // Ticks are read once per event, so the values compared cannot change while sorting. The
        // stable sort keeps events with equal ticks in the order they were added.
        std::vector<std::pair<int64_t, ILogEventPtr>> keyed;
        FLogEvents.for_each([&](const ILogEventPtr& e) { keyed.emplace_back(e->ticks(), e); });
        std::stable_sort(keyed.begin(), keyed.end(), [](auto& a, auto& b) { return a.first < b.first; });
        std::vector<ILogEventPtr> sorted;
        sorted.reserve(keyed.size());
        for (auto& k : keyed) sorted.push_back(std::move(k.second));
        FLogEvents.assign(std::move(sorted));
        groups = FLoggroups;
    }
    if (recursive)
        for (auto& g : groups) g->sort(true);
}

// ---------------------------------------------------------------- start, stop, commit
void TLogGroup::start() {
    int32_t expected = 0;
    if (!FStarted.compare_exchange_strong(expected, 1)) return;
    const std::string h = preprocess(header(), false, "\r\n");
    if (!h.empty()) {
        auto e = TLogEvent::CreateOrphan(LK_DECORATION, 0);
        e->AddLogText(h);
        // Goes through item_add and not add_new, so the header is written even when its kind is
        // discarded.
        item_add(e, true)->commit();
    }
    for (auto& g : group_list()) g->start();
}

// Does nothing unless the group was started, and allows a new start afterwards.
void TLogGroup::stop() {
    int32_t expected = 1;
    if (!FStarted.compare_exchange_strong(expected, 0)) return;
    {
        std::unique_lock l(FMrew);
        // The end is stamped before the footer is expanded and the child groups stop, so their
        // work is not counted. The lock ends here because footer() and item_add take it again.
        Flast_ticks = base::hr_ticks();
    }
    const std::string f = preprocess(footer(), false, "\r\n");
    if (!f.empty()) {
        auto e = TLogEvent::CreateOrphan(LK_DECORATION, 0);
        e->AddLogText(f);
        item_add(e, true)->commit();
    }
    for (auto& g : group_list()) g->stop();
}

void TLogGroup::dispatch_self() { log_dispatch_group(self_group()); }

int TLogGroup::commit() { return TLogEvent::commit(); }

// Works for a group that was not committed yet. Children are sealed before the group itself.
bool TLogGroup::seal() {
    if (Fcommit_count.load() != 0) return false;
    for (auto& e : child_list()) e->seal();
    return TLogEvent::seal();
}

// A group without a time of its own takes the longest of its children and not their sum: 200 and
// 500 give 500. Nested groups answer the same way.
int64_t TLogGroup::chrono_elapsed_ticks() {
    const int64_t own = TLogEvent::chrono_elapsed_ticks();
    if (own != 0) return own;
    int64_t best = 0;
    for (auto& e : child_list()) best = std::max(best, e->chrono_elapsed_ticks());
    return best;
}

// ---------------------------------------------------------------- printing
std::string TLogGroup::print(const std::shared_ptr<IEventDuplicates>& dupe_check, int group_indent,
                             std::string_view aheader, bool localised, bool children) {
    ILogEventPtr self = shared_from_this();
    if (dupe_check && dupe_check->value_exist(self)) return {};
    std::string s = TLogEvent::print(dupe_check, group_indent, aheader, localised, children);
    if (children)
        for (auto& e : child_list()) s += e->print(dupe_check, group_indent, aheader, localised, children);
    return s;
}

// Appends the children in list order, with no check for duplicates.
std::string TLogGroup::print_category(std::string_view aCategory, int group_indent, std::string_view aheader,
                                      bool localised, bool children) {
    std::string s = TLogEvent::print_category(aCategory, group_indent, aheader, localised, children);
    if (children)
        for (auto& e : child_list()) s += e->print_category(aCategory, group_indent, aheader, localised, children);
    return s;
}

// ---------------------------------------------------------------- copying and JSON
void TLogGroup::Assign(TLogEvent& Src) {
    if (auto* g = dynamic_cast<TLogGroup*>(&Src); g && g != this) {
        std::shared_lock ls(g->FMrew);
        std::unique_lock l(FMrew);
        Nmgroup_id = g->Nmgroup_id;
        FStarted = g->FStarted.load();
        FClearing = g->FClearing.load();
        Fdiscard = g->Fdiscard;
        Fheader = g->Fheader;
        Ffooter = g->Ffooter;
        FLoggroups = g->FLoggroups;
        FGroupIndex = g->FGroupIndex;
        FLogEvents = g->FLogEvents;
        std::copy(std::begin(g->FKindNb), std::end(g->FKindNb), std::begin(FKindNb));
    }
    // Called after both locks are released.
    TLogEvent::Assign(Src);
}

// Writes the group's own fields and not its children. Texts are sanitized because the JSON library
// throws on invalid UTF-8 when it writes the result.
void TLogGroup::write_group_json(json& o) {
    write_event_json(o);
    std::shared_lock l(FMrew);
    o["discard"] = kinds_to_text(Fdiscard);
    o["group_id"] = base::utf8_sanitize(Nmgroup_id);
    o["header"] = base::utf8_sanitize(Fheader);
    o["footer"] = base::utf8_sanitize(Ffooter);
}

// With embed_classname the object is nested under the class name as key; otherwise the fields go
// straight into O.
void TLogGroup::save_to_json(json& O, bool embed_classname) {
    if (!embed_classname) {
        write_group_json(O);
        return;
    }
    json o;
    write_group_json(o);
    O[class_name()] = std::move(o);
}

// Fields that are missing or of another type keep their present value. contains comes first
// because reading an absent key from a const JSON object is undefined. The children are replaced
// when "events" is an array and kept otherwise.
void TLogGroup::load_from_json(const json& O) {
    read_event_json(O);
    {
        std::unique_lock l(FMrew);
        Tlog_kinds k;
        if (O.contains("discard") && O["discard"].is_string() && text_to_kinds(O["discard"].get<std::string>(), k))
            Fdiscard = k;
        if (O.contains("group_id") && O["group_id"].is_string()) Nmgroup_id = O["group_id"].get<std::string>();
        if (O.contains("header") && O["header"].is_string()) Fheader = O["header"].get<std::string>();
        if (O.contains("footer") && O["footer"].is_string()) Ffooter = O["footer"].get<std::string>();
    }
    if (O.contains("events") && O["events"].is_array()) {
        {
            std::unique_lock l(FMrew);
            // Cleared in a lock of its own, since item_add below takes FMrew for each element.
            FLogEvents.clear();
            FLoggroups.clear();
            FGroupIndex.clear();
        }
        for (const auto& el : O["events"]) {
            const bool is_event = el.contains("class") && el["class"].is_string() && el["class"] == "TLogEvent";
            if (is_event) {
                auto e = TLogEvent::CreateEmpty();
                e->load_from_json(el);
                item_add(e, true);
            } else {
                auto g = TLogGroup::Create("");
                // Loaded before it is added, so that the index files the group under its loaded id
                // and not the empty one. Elements of a class other than TLogEvent are read as
                // groups. The discard set is not applied to loaded items.
                g->load_from_json(el);
                item_add(g, true);
            }
        }
    }
}

// ---------------------------------------------------------------- root
TLogRoot::TLogRoot(EmptyTag)
    : TLogGroup("root", EmptyTag{}),
      Fcontexts(new_log_context_dictionary()),
      FFormat_settings(std::make_shared<const LogFormatSettings>()) {
    Fis_root = true;
    Fcheck_string = check_value_glyphs();
    Fheader = "{module}:{pid} Log session start {date_short} at {time_short}";
    Ffooter = "{module}:{pid} Log session stop after {duration}";
}

std::shared_ptr<TLogRoot> TLogRoot::Create() { return std::make_shared<TLogRoot>(EmptyTag{}); }

ILogRootPtr new_log_root() { return TLogRoot::Create(); }

int TLogRoot::group_indent() { std::shared_lock l(FMrew); return Fgroup_indent; }
LogFormatSettings TLogRoot::format_settings() { std::shared_lock l(FMrew); return *FFormat_settings; }
// Hands out the settings without copying them. They are const and get replaced as a whole, so a
// reader keeps a consistent set even if they change meanwhile.
std::shared_ptr<const LogFormatSettings> TLogRoot::format_settings_shared() {
    std::shared_lock l(FMrew);
    return FFormat_settings;
}

std::string TLogRoot::check_string(ECheckValue index) {
    if (index >= kCheckValueCount) return {};
    std::shared_lock l(FMrew);
    return Fcheck_string[index];
}

void TLogRoot::set_group_indent(int v) {
    std::unique_lock l(FMrew);
    // Kept within 0..16: -3 becomes 0 and 20 becomes 16. The version is raised even if the value
    // stays the same.
    Fgroup_indent = std::clamp(v, 0, 16);
    Fsettings_version.fetch_add(1);
}
void TLogRoot::set_format_settings(const LogFormatSettings& v) {
    // The copy is made before the lock is taken, so readers wait just for a pointer to be swapped.
    auto copy = std::make_shared<const LogFormatSettings>(v);
    std::unique_lock l(FMrew);
    FFormat_settings = std::move(copy);
    Fsettings_version.fetch_add(1);
}

// An index out of range is ignored, as check_string returns an empty text for it.
void TLogRoot::set_check_string(ECheckValue index, std::string_view v) {
    if (index >= kCheckValueCount) return;
    {
        std::unique_lock l(FMrew);
        Fcheck_string[index] = v;
    }
    log_tree_changed();  // marked lines below render differently now
}

void TLogRoot::Assign(TLogEvent& Src) {
    if (auto* r = dynamic_cast<TLogRoot*>(&Src); r && r != this) {
        // Fetched before the locks, because format_settings takes the source's lock itself.
        const LogFormatSettings fs = r->format_settings();
        std::shared_lock ls(r->FMrew);
        std::unique_lock l(FMrew);
        Fcontexts = r->Fcontexts;
        Fgroup_indent = r->Fgroup_indent;
        FFormat_settings = std::make_shared<const LogFormatSettings>(fs);
        Fcheck_string = r->Fcheck_string;
        Fsettings_version.fetch_add(1);
    }
    log_tree_changed();
    // Called outside the block above, since it locks both groups again. The context dictionary is
    // shared with the source, while the format settings are a new object.
    TLogGroup::Assign(Src);
}

// Writes a JSON list of the files that events refer to. Returns the number of events, 0 without
// writing a file when there are none, and -1 when the file cannot be opened or written.
int TLogRoot::build_external_filelist(const std::string& target_path) {
    auto events = select(Tlog_kinds{}, nullptr, true);
    if (events.empty()) return 0;
    json o;
    o["fileset_size"] = static_cast<double>(events.size());
    json arr = json::array();
    for (auto& e : events) {
        json item;
        item["entry_uid"] = e->uid();
        item["uri"] = base::utf8_sanitize(e->file_uri());
        fs::TPathInformation info;
        bool ok = false;
        try {
            ok = !e->file_uri().empty() &&
                 fs::get_path_information(e->file_uri(), info,
                                          fs::ENodeInfos{fs::ninf_path, fs::ninf_name, fs::ninf_size, fs::ninf_attribs,
                                                         fs::ninf_creationtime, fs::ninf_lastwritetime,
                                                         fs::ninf_lastchangetime},
                                          true);
        } catch (const std::exception&) {
            // A file whose information cannot be read is listed with "available" false, so one bad
            // entry does not end the list.
            ok = false;
        }
        item["available"] = ok;
        if (ok) {
            item["size"] = info.Size;
            item["path"] = base::utf8_sanitize(info.Path);
            item["attr"] = fs::attributes_to_text(info.Attributes);
            item["creation_time"] = info.CreationTime;
            item["last_write_time"] = info.LastWriteTime;
            item["last_change_time"] = info.LastChangeTime;
        }
        arr.push_back(std::move(item));
    }
    o["fileset"] = std::move(arr);
    // Compact output with characters outside ASCII written as escapes, so the file is plain ASCII.
    const std::string text = o.dump(-1, ' ', true);
    std::ofstream f(target_path, std::ios::binary | std::ios::trunc);
    if (!f) return -1;
    f << text;
    f.close();
    // Checked after close, because buffered data may fail to reach the disk at that point and not
    // in the write above.
    if (!f) return -1;
    return static_cast<int>(events.size());
}

}  // namespace orvid::log
