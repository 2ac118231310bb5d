// src/log/log_event.cpp
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <cxxabi.h>
#include <fstream>
#include <limits>
#include <sstream>
#include <typeinfo>

#include <sys/utsname.h>

#include "base/core_interfaces.h"
#include "base/cpu_info.h"
#include "base/encoding.h"
#include "base/format.h"
#include "base/international.h"
#include "base/utf16.h"
#include "fs/path_text.h"
#include "fs/version_info.h"
#include "log/log_module.h"
#include "log/binary_log.h"
#include "log/log_objects.h"
#include "platform/sys_error.h"

namespace orvid::log {

namespace {

// The span from `from` to `to` in days; computed in floating point, since
// both counts may come from a file and their difference need not fit.
double ticks_as_days(int64_t to, int64_t from) {
    // Both arguments are hr_ticks counts, and the result is negative when `to` lies before `from`.
    // With f ticks per second, a span of 43200 * f ticks gives 0.5, half a day in the unit Fwhen
    // uses.
    return (static_cast<double>(to) - static_cast<double>(from)) / (static_cast<double>(base::hr_frequency()) * 86400.0);
}

// __cxa_demangle returns a malloc'ed buffer, so the text is copied into s before std::free. When
// demangling fails the mangled name is returned instead, and free then gets a null pointer, which
// it accepts.
std::string demangle(const char* name) {
    int status = 0;
    char* d = abi::__cxa_demangle(name, nullptr, nullptr, &status);
    std::string s = status == 0 && d ? d : name;
    std::free(d);
    return s;
}

// Changes ASCII letters only ('A', 65, becomes 'a', 97). The bytes of multi-byte UTF-8 characters
// pass unchanged, so a comparison of two results still tells upper from lower case in non-ASCII
// letters.
std::string ascii_lower(std::string s) {
    for (auto& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return s;
}

std::string fixed2_grouped(double v, const LogFormatSettings& fs) {
    char buf[64];
    // The sign is taken off before grouping and put back at the end; otherwise it would count as a
    // digit and -123 would get a separator right after the minus.
    std::snprintf(buf, sizeof buf, "%.2f", std::fabs(v));
    std::string s(buf);
    const size_t dot = s.find('.');
    std::string ip = s.substr(0, dot), frac = s.substr(dot + 1);
    std::string grouped;
    for (size_t i = 0; i < ip.size(); ++i) {
        // A separator goes before a digit when the number of digits left is a multiple of three.
        // For 1234567.891 the integer part has 7 digits, so separators come before i = 1 and i =
        // 4, giving 1,234,567.89 with comma and point as the settings.
        if (i > 0 && (ip.size() - i) % 3 == 0) grouped += fs.ThousandSeparator;
        grouped += ip[i];
    }
    return (v < 0 ? "-" : "") + grouped + fs.DecimalSeparator + frac;
}

// Maps the names in /proc/meminfo, without their colon, to bytes. Lines that don't hold a name and
// a number are skipped, and an unreadable file gives an empty map, which add_memory then reads as
// zeros.
std::map<std::string, uint64_t> read_meminfo() {
    std::map<std::string, uint64_t> m;
    std::ifstream f("/proc/meminfo");
    std::string key;
    uint64_t v;
    std::string unit;
    std::string line;
    while (std::getline(f, line)) {
        std::istringstream is(line);
        if (is >> key >> v) {
            if (!key.empty() && key.back() == ':') key.pop_back();
            m[key] = v * 1024;  // kB
        }
    }
    return m;
}

// Every cached depth and root carries the epoch it was computed in. Raising this one counter makes
// all of them stale at once, so a group that moves need not visit the events below it. It starts
// at 1 because text_and_hash uses 0 for texts that don't depend on the tree.
std::atomic<uint64_t> g_tree_epoch{1};
// Raised by both constructors and lowered by the destructor. The accesses are relaxed because the
// number orders no other data.
std::atomic<int64_t> g_live_events{0};

}  // namespace

// The acquire here pairs with the release in log_tree_changed: a thread that sees the new epoch
// also sees the parent link that was stored before the epoch was raised.
uint64_t log_tree_epoch() { return g_tree_epoch.load(std::memory_order_acquire); }
void log_tree_changed() { g_tree_epoch.fetch_add(1, std::memory_order_acq_rel); }
int64_t log_live_event_count() { return g_live_events.load(std::memory_order_relaxed); }

// ---------------------------------------------------------------- creation
TLogEvent::TLogEvent(EmptyTag) : Nmuid(log_next_uid()) { g_live_events.fetch_add(1, std::memory_order_relaxed); }

namespace {
// base::local_datetime_now() without asking the time zone for every event:
// the offset is looked up again when the second changes (offsets change on
// whole seconds only).
double event_wall_clock() {
    // The cache is per thread, so it needs no lock. The start value -1 makes the first call look
    // the offset up.
    thread_local time_t cached_sec = -1;
    thread_local long cached_offset = 0;
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    if (ts.tv_sec != cached_sec) {
        tm local{};
        localtime_r(&ts.tv_sec, &local);
        cached_offset = local.tm_gmtoff;
        cached_sec = ts.tv_sec;
    }
    // The zone offset is added to the seconds before the division. For example, tv_sec 86400 with
    // an offset of 3600 gives 90000 / 86400 = 1.0417 days, and the returned value is 25570.0417,
    // 01:00 on 1970-01-02 local time.
    const double unix_local = static_cast<double>(ts.tv_sec + cached_offset) + ts.tv_nsec / 1e9;
    return unix_local / 86400.0 + 25569.0;  // 1970-01-01 is day 25569 after 1899-12-30
}
}  // namespace

// A thread_id of 0 stands for the calling thread. Start and last ticks get the same reading, so a
// new event has a duration of exactly zero until add_text or a setter moves the last ticks.
TLogEvent::TLogEvent(Tlog_kind kind, uint64_t thread_id) : Nmuid(log_next_uid()) {
    g_live_events.fetch_add(1, std::memory_order_relaxed);
    Fwhen = event_wall_clock();
    Fwhen_ticks = Flast_ticks = base::hr_ticks();
    Flog_type = kind;
    Fthread_id = thread_id ? thread_id : log_current_thread_id();
}

TLogEvent::~TLogEvent() {
    g_live_events.fetch_sub(1, std::memory_order_relaxed);
    if (!Fhas_gui.load(std::memory_order_acquire)) return;
    ILogEventGuiAdapterPtr gui;
    {
        std::shared_lock l(FMrew);
        gui = Fgui;
    }
    // The adapter is called after the lock is released, through a copy that keeps it alive. It
    // gets no reference to the event, since shared_from_this no longer works in a destructor.
    if (gui) gui->delete_events();
}

// Stores only the weak link to the parent and its uid; the group's own list is not touched here.
// The category is set after make_shared because set_category calls shared_from_this, which would
// throw inside a constructor.
std::shared_ptr<TLogEvent> TLogEvent::Create(const ILogGroupPtr& aParent, Tlog_kind kind,
                                             const ILogContextPtr& aContext, std::string_view aCategory) {
    auto e = std::make_shared<TLogEvent>(kind, 0);
    if (aParent) {
        std::lock_guard<TLogSpinLock> l(e->link_lock_);
        e->Fparent_group = aParent;
        e->Fparent_group_uid = aParent->uid();
    }
    e->FContext = aContext;
    if (aContext) e->Fcontext_uid = aContext->uid();
    if (!aCategory.empty()) e->set_category(aCategory);
    return e;
}

// Takes a fresh uid but sets no time, ticks, kind or thread. It suits an event whose fields are
// filled afterwards, as read_event_json does, which may replace the uid too.
std::shared_ptr<TLogEvent> TLogEvent::CreateEmpty() { return std::make_shared<TLogEvent>(EmptyTag{}); }

std::shared_ptr<TLogEvent> TLogEvent::CreateOrphan(Tlog_kind kind, uint64_t aThreadID) {
    return std::make_shared<TLogEvent>(kind, aThreadID);
}

std::shared_ptr<TLogEvent> TLogEvent::CreateDefered(Tlog_kind kind, int64_t aTickCount, uint64_t aThreadID) {
    auto e = std::make_shared<TLogEvent>(kind, aThreadID);
    e->Fwhen_ticks = aTickCount;
    // The constructor has just set Flast_ticks to now, so the distance from aTickCount to it is
    // the event's age. For a tick count taken two seconds ago, Fwhen becomes the present time
    // minus 2 / 86400 of a day, while last_when stays at about now.
    e->Fwhen = base::local_datetime_now() - ticks_as_days(e->Flast_ticks, aTickCount);
    return e;
}

std::shared_ptr<TLogEvent> TLogEvent::CreateDeferedAt(Tlog_kind kind, double aWhen) {
    auto e = std::make_shared<TLogEvent>(kind, 0);
    // The constructor turned the 0 it was given into the calling thread's id, so it is set back to
    // 0 here. The ticks keep the time of creation and are equal, so last_when returns aWhen
    // itself.
    e->Fthread_id = 0;
    e->Fwhen = aWhen;
    return e;
}

// ---------------------------------------------------------------- getters
int TLogEvent::add_count() { std::shared_lock l(FMrew); return static_cast<int>(FTexts.size()); }
uint64_t TLogEvent::opaque() { std::shared_lock l(FMrew); return Fopaque; }

int TLogEvent::depth() { return cached_depth(); }

int64_t TLogEvent::last_ticks() { std::shared_lock l(FMrew); return Flast_ticks; }

// Only the start is kept as a date; the last time is the start plus the tick distance. A change of
// the system clock during the event's life therefore doesn't distort its duration.
double TLogEvent::last_when() {
    std::shared_lock l(FMrew);
    return Fwhen + ticks_as_days(Flast_ticks, Fwhen_ticks);
}

// Measured from the parent's start, not from the parent's last time. Without a living parent the
// absolute date is returned, so callers can't tell the two cases apart by the value alone.
double TLogEvent::last_when_relative() {
    auto p = parent();
    const double lw = last_when();
    return p ? lw - p->when() : lw;
}

Tlog_kind TLogEvent::log_type() { std::shared_lock l(FMrew); return Flog_type; }
std::string TLogEvent::log_type_as_text() { return log_kind_name(log_type()); }
std::string TLogEvent::category() { std::shared_lock l(FMrew); return FCategory; }

// The link is weak, so the result is null both when there is no parent and when the group has been
// destroyed. The returned pointer keeps the group alive while the caller uses it. The link has a
// lock of its own, apart from FMrew.
ILogGroupPtr TLogEvent::parent() {
    std::lock_guard<TLogSpinLock> l(link_lock_);
    return Fparent_group.lock();
}

std::vector<ILogTextFormatEntryPtr> TLogEvent::text_list() { std::shared_lock l(FMrew); return FTexts.to_vector(); }
int64_t TLogEvent::ticks() { std::shared_lock l(FMrew); return Fwhen_ticks; }

int64_t TLogEvent::ticks_relative() {
    auto p = parent();
    const int64_t t = ticks();
    return p ? t - p->ticks() : t;
}

double TLogEvent::when() { std::shared_lock l(FMrew); return Fwhen; }

double TLogEvent::when_relative() {
    auto p = parent();
    const double w = when();
    return p ? w - p->when() : w;
}

int64_t TLogEvent::chrono_elapsed_ticks() {
    std::shared_lock l(FMrew);
    return FChrono.GetElapsed().Ticks;
}

// The share of the parent's measured time: 250 ticks under a parent with 1000 give 25.0. An event
// without a parent counts as the whole, and a parent that has measured nothing gives 0 instead of
// a division by zero.
double TLogEvent::chrono_percent() {
    auto p = parent();
    if (!p) return 100.0;
    const int64_t pt = p->chrono_elapsed_ticks();
    if (pt == 0) return 0.0;
    return static_cast<double>(chrono_elapsed_ticks()) * 100.0 / static_cast<double>(pt);
}

void TLogEvent::set_opaque(uint64_t v) { std::unique_lock l(FMrew); Fopaque = v; }
ILogContextPtr TLogEvent::context() { std::shared_lock l(FMrew); return FContext; }

// Contexts are compared by pointer. The context's uid is part of the repeat hash, so a change must
// be reported through content_changed_locked while FMrew is still held exclusively.
void TLogEvent::set_context(const ILogContextPtr& v) {
    std::unique_lock l(FMrew);
    if (FContext == v) return;
    FContext = v;
    Fcontext_uid = v ? v->uid() : 0;
    content_changed_locked();
}

void TLogEvent::set_category(std::string_view v) {
    {
        // Most events are made without a category: nothing to register then.
        std::shared_lock l(FMrew);
        if (FCategory == v) return;
    }
    ILogEventPtr self = shared_from_this();
    // The category may have changed between the two locks, so the registry is given FCategory as
    // it is now, under the exclusive lock, and not the value seen by the first check. The field
    // changes only when log_category_update_event returns true.
    std::unique_lock l(FMrew);
    ILogCategoryPtr cat;
    if (log_category_update_event(self, FCategory, v, cat)) {
        FCategory = v;
        content_changed_locked();
    }
}

// Takes the event out of its old group and then changes the link. It doesn't add the event to the
// new group's list. An expired parent reads as null here, so setting null on such an event returns
// early.
void TLogEvent::set_parent(const ILogGroupPtr& v) {
    ILogGroupPtr cur = parent();
    if (cur == v) return;
    if (cur) cur->event_remove(shared_from_this());
    set_parent_link(v);
}

void TLogEvent::set_parent_link(const ILogGroupPtr& v) {
    {
        std::lock_guard<TLogSpinLock> l(link_lock_);
        Fparent_group = v;
        Fparent_group_uid = v ? v->uid() : 0;
        // A new generation tells tree_info and text_and_hash, which compute without holding this
        // lock, that the link they started from is gone, so that they don't store their result
        // over the invalidated cache.
        ++link_gen_;
        tree_cache_.valid = false;
        if (text_cache_.marked) text_cache_.valid = false;  // marked lines take the new root's glyphs
    }
    // The events below a group that moves have a new depth (and maybe root).
    if (Fis_group) log_tree_changed();
}

void TLogEvent::set_log_type(Tlog_kind v) {
    {
        std::unique_lock l(FMrew);
        if (Flog_type == v) return;
        Flog_type = v;
        content_changed_locked();
    }
    // Called after the block has released FMrew: notify_changed takes the same lock in shared
    // mode, and a thread that still held it exclusively would wait for itself. The other setters
    // follow the same order.
    notify_changed();
}

std::string TLogEvent::file_uri() { std::shared_lock l(FMrew); return FFile_uri; }
void TLogEvent::set_file_uri(std::string_view v) { std::unique_lock l(FMrew); FFile_uri = v; }
std::vector<uint8_t> TLogEvent::extra_data() { std::shared_lock l(FMrew); return Fextra_data; }

// The adapter pointer is copied under the lock and called outside it, so an adapter that reads the
// event's fields can take FMrew again. The flag check lets events without a view return without
// locking.
void TLogEvent::notify_changed() {
    if (!Fhas_gui.load(std::memory_order_acquire)) return;
    ILogEventGuiAdapterPtr gui;
    {
        std::shared_lock l(FMrew);
        gui = Fgui;
    }
    if (gui) gui->update_events(shared_from_this(), false);
}

void TLogEvent::set_log_type_as_text(std::string_view text) { set_log_type(log_kind_from_name(text)); }

void TLogEvent::set_ticks(int64_t v) {
    {
        std::unique_lock l(FMrew);
        if (Fwhen_ticks == v) return;
        // Ticks and dates are not part of the text or the repeat hash, so the cached text stays
        // valid. Since last_when is derived from the distance between the two tick values, moving
        // the start ticks alone also changes last_when and the duration.
        Fwhen_ticks = v;
    }
    notify_changed();
}

void TLogEvent::set_when(double v) {
    {
        std::unique_lock l(FMrew);
        if (Fwhen == v) return;
        // last_when is computed from Fwhen, so it shifts by the same amount and the duration stays
        // as it was.
        Fwhen = v;
    }
    notify_changed();
}

void TLogEvent::set_last_ticks(int64_t v) {
    {
        std::unique_lock l(FMrew);
        if (Flast_ticks == v) return;
        Flast_ticks = v;
    }
    notify_changed();
}

void TLogEvent::set_last_when(double v) {
    {
        std::unique_lock l(FMrew);
        const double cur = Fwhen + ticks_as_days(Flast_ticks, Fwhen_ticks);
        if (cur == v) return;
        // The inverse of last_when: the wanted date is turned into a tick distance from the start
        // and added to the start ticks. Only Flast_ticks changes, so a date before Fwhen gives a
        // negative duration.
        Flast_ticks = Fwhen_ticks + base::datetime_span_ticks(v, Fwhen);
    }
    notify_changed();
}

// ---------------------------------------------------------------- text lines
void TLogEvent::add_text(const ILogTextFormatEntryPtr& ltfe) {
    // Adding a line counts as activity and moves the last ticks, so the duration grows with each
    // line. No adapter is notified here; a view hears of the new line at the next commit or
    // notifying setter.
    std::unique_lock l(FMrew);
    Flast_ticks = base::hr_ticks();
    FTexts.push_back(ltfe);
    content_changed_locked();
}

void TLogEvent::insert_text(const ILogTextFormatEntryPtr& ltfe) {
    std::unique_lock l(FMrew);
    FTexts.push_front(ltfe);
    content_changed_locked();
}

ILogTextFormatEntryPtr TLogEvent::AddLogText(std::string_view txt) {
    // The entry is filled before it joins the list, so another thread that reads the event can't
    // meet it half set. The variants below keep this order, and AddLogTextBool sets its mark
    // before adding for the same reason.
    auto e = std::make_shared<TLogTextFormatEntry>();
    e->store(txt);
    add_text(e);
    return e;
}

ILogTextFormatEntryPtr TLogEvent::AddLogText(std::string_view fmt, Params params) {
    auto e = std::make_shared<TLogTextFormatEntry>();
    e->store(fmt, params);
    add_text(e);
    return e;
}

ILogTextFormatEntryPtr TLogEvent::AddLogTextBool(std::string_view txt, bool aValue) {
    auto e = std::make_shared<TLogTextFormatEntry>();
    e->store(txt);
    e->set_bool(aValue);
    add_text(e);
    return e;
}

std::vector<ILogTextFormatEntryPtr> TLogEvent::AddLogTextArray(std::string_view title,
                                                               std::span<const std::string> alist,
                                                               std::string_view list_prefix) {
    // The result holds the title's entry first, when there is a title, then one entry for each
    // item. Every line is added under its own lock, so lines from another thread may come to stand
    // between them.
    std::vector<ILogTextFormatEntryPtr> out;
    if (!title.empty()) out.push_back(AddLogText(title));
    for (const auto& item : alist)
        out.push_back(AddLogText(list_prefix.empty() ? item : std::string(list_prefix) + item));
    return out;
}

std::vector<ILogTextFormatEntryPtr> TLogEvent::AddLogTextArray(std::span<const std::string> alist) {
    return AddLogTextArray({}, alist, {});
}

ILogTextFormatEntryPtr TLogEvent::InsertLogText(std::string_view txt) {
    auto e = std::make_shared<TLogTextFormatEntry>();
    e->store(txt);
    insert_text(e);
    return e;
}

ILogTextFormatEntryPtr TLogEvent::InsertLogText(std::string_view fmt, Params params) {
    auto e = std::make_shared<TLogTextFormatEntry>();
    e->store(fmt, params);
    insert_text(e);
    return e;
}

void TLogEvent::setTextRemoveIndent(std::string_view txt) {
    std::vector<ILogTextFormatEntryPtr> lines;
    size_t i = 0;
    // The condition is <= so that text after the last break, or an empty text, still gets its
    // pass; i then becomes size + 1 and ends the loop. A CR LF pair yields an empty piece between
    // its two characters, which is dropped with all blank lines: "  a\r\n\r\n\tb" becomes the
    // lines "a" and "b".
    while (i <= txt.size()) {
        size_t j = txt.find_first_of("\r\n", i);
        if (j == std::string_view::npos) j = txt.size();
        // Leading spaces and control characters (below 33) are stripped from each piece. The cast
        // to unsigned char matters: with a signed char, UTF-8 bytes from 0x80 up would be negative
        // and would be stripped as well.
        std::string_view piece = txt.substr(i, j - i);
        while (!piece.empty() && static_cast<unsigned char>(piece.front()) < 33) piece.remove_prefix(1);
        if (!piece.empty()) {
            auto e = std::make_shared<TLogTextFormatEntry>();
            e->store(piece);
            lines.push_back(e);
        }
        i = j + 1;
    }
    {
        std::unique_lock l(FMrew);
        // The lines were built without the lock and are swapped in as a whole, so a reader sees
        // either the old text or the new one. The last ticks stay unchanged.
        FTexts = std::move(lines);
        content_changed_locked();
    }
    notify_changed();
}

namespace {

// The lines of an event as they were when read; up to four without a heap
// copy of the list.
class LineSnapshot {
public:
    // Must run while the caller holds the event's lock, and once for each snapshot, since the
    // members are not cleared. Only pointers to the entries are taken, so rendering can go on
    // after unlocking and the entries stay alive even if the event's list is replaced.
    void take(const TTextLines& v) {
        n_ = v.size();
        if (n_ == 1) one_ = v[0];
        else if (n_ > 1) more_ = v.to_vector();
    }
    size_t size() const { return n_; }
    ILogTextFormatEntry& operator[](size_t i) const { return n_ == 1 ? *one_ : *more_[i]; }

private:
    ILogTextFormatEntryPtr one_;  // most events have one line: no copy of the list
    std::vector<ILogTextFormatEntryPtr> more_;
    size_t n_ = 0;
};

// Calls line(i, text) for every rendered line: the mark's glyph (the root's
// check string, or the default glyph outside a root), then the entry's text.
template <class RootOf, class Line>
void render_each(const LineSnapshot& lines, bool translated, RootOf&& root_of, Line&& line) {
    std::shared_ptr<TLogRoot> r;
    // One string serves all lines and is assigned anew on each turn. It is handed over as a
    // modifiable reference, so a callback may move it out, as text_and_hash does with the first
    // line.
    std::string text;
    for (size_t i = 0; i < lines.size(); ++i) {
        ILogTextFormatEntry& t = lines[i];
        const ECheckValue mark = t.checked();
        if (mark == cv_nothing) {
            text = translated ? t.translated_text() : t.text();
        } else {
            if (!r) r = root_of();  // looked up at the first marked line, again while none is found
            text = r ? r->check_string(mark) : check_value_glyphs()[mark];
            text += translated ? t.translated_text() : t.text();
        }
        line(i, text);
    }
}

// The hash of "cln|<class>|typ|<kind>|tid|<thread>|txt|", the part of an
// event's repeat hash that depends on its class, kind and thread only: kept
// for the last few combinations each thread saw.
uint32_t repeat_hash_head(const char* class_name, Tlog_kind kind, uint64_t thread_id) {
    struct Slot {
        const char* cls = nullptr;
        Tlog_kind kind = LK_UNDEFINED;
        uint64_t tid = 0;
        uint32_t hash = 0;
    };
    thread_local std::array<Slot, 8> slots;
    // Kind and class pick one of 8 slots, where the fifth character of the class name separates
    // two groups of classes. Kinds four apart share a slot: 3 and 7 both give slot 6 without the
    // G. A collision only costs a recomputation, because the next line checks all three keys.
    Slot& s = slots[(static_cast<size_t>(kind) * 2 + (class_name[4] == 'G')) % slots.size()];
    // The class name is compared by address, not by content. Equal names at different addresses
    // only miss the cache; they still give the same hash below.
    if (s.cls == class_name && s.kind == kind && s.tid == thread_id) return s.hash;
    // Writes the digits backwards from `end` and returns a view into the caller's buffer, valid
    // until that buffer is used again. The do loop makes 0 come out as "0". The 24 bytes of num
    // hold the at most 20 digits of a 64-bit value.
    auto decimal = [](uint64_t v, char* end) {
        char* p = end;
        do {
            *--p = static_cast<char>('0' + v % 10);
            v /= 10;
        } while (v != 0);
        return std::string_view(p, static_cast<size_t>(end - p));
    };
    char num[24];
    uint32_t h = fnv1a_utf16("cln|");
    h = fnv1a_utf16(class_name, h);
    h = fnv1a_utf16("|typ|", h);
    h = fnv1a_utf16(decimal(static_cast<uint64_t>(kind), num + sizeof num), h);
    h = fnv1a_utf16("|tid|", h);
    h = fnv1a_utf16(decimal(thread_id, num + sizeof num), h);
    h = fnv1a_utf16("|txt|", h);
    s = Slot{class_name, kind, thread_id, h};
    return h;
}

}  // namespace

// Appends to `out` without clearing it, which lets expand put the context's prefix in front. With
// indent 2 and separator "\n" the lines a and b give "a\n  b". A negative indent counts as 0; cast
// directly to size_t it would become a huge length.
void TLogEvent::render_text(std::string& out, int indent, std::string_view separator, bool translated) {
    LineSnapshot lines;
    {
        std::shared_lock l(FMrew);
        lines.take(FTexts);
    }
    const size_t pad = static_cast<size_t>(std::max(indent, 0));
    render_each(lines, translated, [this] { return cached_root(); }, [&](size_t i, const std::string& text) {
        if (i) {
            out += separator;
            out.append(pad, ' ');
        }
        out += text;
    });
}

std::vector<std::string> TLogEvent::render_lines(int indent, bool translated) {
    LineSnapshot lines;
    {
        std::shared_lock l(FMrew);
        lines.take(FTexts);
    }
    std::vector<std::string> out;
    out.reserve(lines.size());
    const size_t pad = static_cast<size_t>(std::max(indent, 0));
    render_each(lines, translated, [this] { return cached_root(); },
                [&](size_t i, const std::string& text) { out.push_back(i ? std::string(pad, ' ') + text : text); });
    return out;
}

std::vector<std::string> TLogEvent::gettextArrayWithIndent(int indent) { return render_lines(indent, false); }

std::vector<std::string> TLogEvent::gettranslatedtextArrayWithIndent(int indent) {
    return render_lines(indent, true);
}

std::string TLogEvent::gettextWithIndent(int indent, std::string_view separator) {
    std::string s;
    render_text(s, indent, separator, false);
    return s;
}

std::string TLogEvent::gettranslatedtextWithIndent(int indent, std::string_view separator) {
    std::string s;
    render_text(s, indent, separator, true);
    return s;
}

// ---------------------------------------------------------------- root and templates
// ---------------------------------------------------------------- root, depth and templates
namespace {
// The event behind an interface (every event of the engine is a TLogEvent).
TLogEvent* impl_of(ILogEvent* e) { return e ? e->engine_event() : nullptr; }
}  // namespace

// On a stale cache this walks up through the parents recursively, and each event on the way stores
// its own result, so the next call mostly stops at the first level. An event's link lock is
// released before the parent is asked, so only one of these locks is held at a time.
void TLogEvent::tree_info(TreeInfo& out, bool want_root) {
    const uint64_t epoch = log_tree_epoch();
    ILogGroupPtr p;
    uint32_t gen;
    {
        std::lock_guard<TLogSpinLock> l(link_lock_);
        if (tree_cache_.valid && tree_cache_.info.epoch == epoch) {
            out.epoch = epoch;
            out.depth = tree_cache_.info.depth;
            out.root_id = tree_cache_.info.root_id;
            // The weak link is copied only when asked for: every copy is a
            // write to the root's shared counts.
            if (want_root) out.root = tree_cache_.info.root;
            return;
        }
        p = Fparent_group.lock();
        gen = link_gen_;
    }
    TreeInfo mine;
    // The result bears the epoch read at the start, before any link was followed. If a group moves
    // during the walk, the stored epoch is already old and the next reader computes again.
    mine.epoch = epoch;
    if (TLogEvent* pe = impl_of(p.get())) {
        TreeInfo up;
        pe->tree_info(up, true);
        mine.depth = up.depth + 1;
        mine.root_id = up.root_id;
        mine.root = std::move(up.root);
    }
    // A root is its own root whatever stands above it, but its depth still follows from a parent
    // if it has one. The cached link to itself is weak, so it doesn't keep the root alive.
    if (Fis_root) {
        mine.root_id = static_cast<const TLogRoot*>(this);
        mine.root = std::static_pointer_cast<TLogRoot>(shared_from_this());
    }
    {
        // Stored only when no new parent came meanwhile; an older epoch makes
        // the next reader compute it again.
        std::lock_guard<TLogSpinLock> l(link_lock_);
        if (link_gen_ == gen) {
            tree_cache_.valid = true;
            tree_cache_.info = mine;
        }
    }
    out = std::move(mine);
}

void TLogEvent::seed_tree_cache(const ILogGroupPtr& parent, const TreeInfo& parent_info) {
    // Fills an event's cache from its parent's known values, without a walk up the tree. Two
    // pointers have the same owner when neither owner_before holds; this compares the links
    // without lock(), which would write to the parent's shared counts.
    std::lock_guard<TLogSpinLock> l(link_lock_);
    // Only for the parent the event has now (a concurrent set_parent wins);
    // values of an older epoch are stale and computed again when read.
    if (Fis_root || Fparent_group.owner_before(parent) || parent.owner_before(Fparent_group)) return;
    tree_cache_.valid = true;
    tree_cache_.info.epoch = parent_info.epoch;
    tree_cache_.info.depth = parent_info.depth + 1;
    tree_cache_.info.root_id = parent_info.root_id;
    tree_cache_.info.root = parent_info.root;
}

std::shared_ptr<TLogRoot> TLogEvent::cached_root() {
    TreeInfo t;
    tree_info(t, true);
    return t.root.lock();
}

int TLogEvent::cached_depth() {
    TreeInfo t;
    tree_info(t, false);
    return t.depth;
}

// Returns an address for comparison only: nothing here keeps the root alive, so a caller that
// wants to use the object needs cached_root. When the cache is current, neither a weak nor a
// strong pointer is copied, and a destroyed root yields null.
const TLogRoot* TLogEvent::cached_root_id() {
    {
        const uint64_t epoch = log_tree_epoch();
        std::lock_guard<TLogSpinLock> l(link_lock_);
        if (tree_cache_.valid && tree_cache_.info.epoch == epoch)
            return tree_cache_.info.root.expired() ? nullptr : tree_cache_.info.root_id;
    }
    TreeInfo t;
    tree_info(t, true);
    return t.root.expired() ? nullptr : t.root_id;
}

ILogRootPtr TLogEvent::find_root() { return cached_root(); }

bool TLogEvent::root(ILogRootPtr& aroot) {
    aroot = find_root();
    return aroot != nullptr;
}

// The template is parsed again on every call. A caller that expands the same template many times
// can build its plan once and call expand directly.
std::string TLogEvent::preprocess(std::string_view fmt, bool use_width, std::string_view line_separator) {
    std::string out;
    if (!fmt.empty())
        expand(base::TMultiReplacePlan(std::string(fmt), log_tag_keys()), use_width, line_separator, out, nullptr);
    return out;
}

// Appends the expanded template to `out`. The lambdas fetch root, settings and parent at most when
// a tag asks for them, so a template with few tags takes few locks. When `given` is set, its fs
// pointer must be valid for the whole call, and the root's own settings and indent are not read.
void TLogEvent::expand(const base::TMultiReplacePlan& tmpl, bool use_width, std::string_view line_separator,
                       std::string& out, const TExpandContext* given) {
    // The root, its settings and the parent are fetched when a tag needs them
    // (unless the caller gives the root's settings).
    std::shared_ptr<TLogRoot> r;
    // A separate flag is needed because null is a valid answer: an event outside a root would
    // otherwise repeat the lookup for every tag. have_parent does the same for the parent.
    bool have_root = false;
    auto root_of = [&]() -> TLogRoot* {
        if (!have_root) {
            r = cached_root();
            have_root = true;
        }
        return r.get();
    };
    std::shared_ptr<const LogFormatSettings> fs_held;
    auto fs = [&]() -> const LogFormatSettings& {
        if (given) return *given->fs;
        if (!fs_held) {
            TLogRoot* root = root_of();
            fs_held = root ? root->format_settings_shared() : nullptr;
            if (!fs_held) return log_default_format_settings();
        }
        return *fs_held;
    };
    ILogGroupPtr p;
    bool have_parent = false;
    auto parent_of = [&]() -> ILogGroup* {
        if (!have_parent) {
            p = parent();
            have_parent = true;
        }
        return p.get();
    };

    // One consistent picture of this event's own fields.
    Tlog_kind kind;
    double w;
    int64_t wt, lt;
    std::string cat;
    ILogContextPtr ctx;
    int nlines;
    base::THRChrono chrono;
    {
        // The lock is held only for these copies, since the tags below call the parent, the root
        // and render_text, which takes FMrew again. Text, repeat count and percentage are read
        // later and may be newer than this picture.
        std::shared_lock l(FMrew);
        kind = Flog_type;
        w = Fwhen;
        wt = Fwhen_ticks;
        lt = Flast_ticks;
        cat = FCategory;
        ctx = FContext;
        nlines = static_cast<int>(FTexts.size());
        chrono = FChrono;
    }
    // The same sum as last_when, but made from the copied fields, so that the last date and the
    // duration in one header agree even if another thread changes the event meanwhile.
    const double lw = w + ticks_as_days(lt, wt);

    auto value = [&](int item, std::string& v) {
        switch (item) {
            case lii_index: v = std::to_string(parent_of() ? p->event_index(shared_from_this()) : -1); break;
            case lii_depth: v = std::to_string(cached_depth()); break;
            case lii_indent: {
                // root_of() must be evaluated before r is used, because it is what fills r; the
                // parent tags rely on parent_of() and p in the same way. At depth 2 with a group
                // indent of 3 the tag becomes six spaces.
                const int gindent = given ? given->group_indent : root_of() ? r->group_indent() : kDefaultGroupIndent;
                v.assign(static_cast<size_t>(std::max(0, cached_depth() * gindent)), ' ');
                break;
            }
            case lii_group: v = parent_of() ? p->group_id() : std::string(); break;
            case lii_category: v = cat; break;
            case lii_id: v = std::to_string(Nmuid); break;
            case lii_thread_id: v = std::to_string(Fthread_id); break;
            case lii_type: v = log_kind_name(kind); break;
            case lii_ticks: v = std::to_string(wt); break;
            case lii_ticks_relative: v = std::to_string(parent_of() ? wt - p->ticks() : wt); break;
            case lii_date: v = format_datetime(fs().LongDateFormat, w, fs()); break;
            case lii_date_short: v = format_datetime(fs().ShortDateFormat, w, fs()); break;
            case lii_time: v = format_datetime(fs().LongTimeFormat, w, fs()); break;
            case lii_time_short: v = format_datetime(fs().ShortTimeFormat, w, fs()); break;
            case lii_time_relative: v = log_duration_text(parent_of() ? w - p->when() : w); break;
            case lii_last_date: v = format_datetime(fs().LongDateFormat, lw, fs()); break;
            case lii_last_date_short: v = format_datetime(fs().ShortDateFormat, lw, fs()); break;
            case lii_last_time: v = format_datetime(fs().LongTimeFormat, lw, fs()); break;
            case lii_last_time_short: v = format_datetime(fs().ShortTimeFormat, lw, fs()); break;
            case lii_last_time_relative: v = log_duration_text(parent_of() ? lw - p->when() : lw); break;
            case lii_duration: v = log_duration_text(lw - w); break;
            case lii_repeat_count: v = std::to_string(FRepeat_count.load()); break;
            case lii_add_count: v = std::to_string(nlines); break;
            case lii_text:
            case lii_indent_text:
                // The context's prefix goes in first and render_text appends to it. The two tags
                // differ only in the indentation of continuation lines: 0 for lii_text, 2 for
                // lii_indent_text.
                v = ctx ? ctx->prefix() : std::string();
                render_text(v, item == lii_text ? 0 : 2, line_separator, false);
                break;
            case lii_pid: v = std::to_string(log_process_id()); break;
            case lii_module: v = fs::extract_file_name(log_module_path()); break;
            case lii_context: v = ctx ? ctx->prefix() : std::string(); break;
            case lii_child_count: v = std::to_string(child_count()); break;
            case lii_chrono_microseconds: v = std::to_string(std::llround(chrono.GetElapsed().GetMicroseconds())); break;
            case lii_chrono_milliseconds: v = std::to_string(chrono.GetElapsed().GetMilliseconds()); break;
            case lii_chrono_seconds: v = std::to_string(chrono.GetElapsed().GetSeconds()); break;
            case lii_chrono_time: v = chrono.GetElapsed().ToStringMs(); break;
            case lii_chrono_time_short: v = chrono.GetElapsed().ToString(); break;
            case lii_chrono_percent: v = fixed2_grouped(chrono_percent(), fs()); break;
            default: v.clear(); break;
        }
    };

    // Each tag's value is computed once, for all its occurrences; text a
    // value brings is not searched again for tags.
    base::multi_replace_append(out, tmpl, [&](base::TStrReplaceRecW& r) {
        value(r.index, r.replacement);
        // The same index selects the value above and the width here, so the entries of kLogItemFmt
        // must stay in the order of the lii_ constants. Widths count UTF-16 units: a 4-unit value
        // in a column of 8 gets four spaces, while a longer one is kept whole and pushes the rest
        // along.
        const int width = kLogItemFmt[static_cast<size_t>(r.index)].width;
        if (use_width && width > 0) {
            const int len = static_cast<int>(log_utf16_length(r.replacement));
            if (len < width) r.replacement.append(static_cast<size_t>(width - len), ' ');
        }
    });
}

// ---------------------------------------------------------------- chronometer and repeats
void TLogEvent::chrono_start() {
    std::unique_lock l(FMrew);
    // Starting a chronometer that already runs does nothing, so nested starts don't lose the time
    // measured so far.
    if (FChrono.FRunning.load() == 0) FChrono.restart();
}
void TLogEvent::chrono_stop() { std::unique_lock l(FMrew); FChrono.stop(); }
void TLogEvent::chrono_reset() { std::unique_lock l(FMrew); FChrono.reset(); }

int32_t TLogEvent::event_hash() {
    int32_t h;
    text_and_hash(nullptr, &h);
    return h;
}

// Gives the rendered text and the repeat hash together, and either pointer may be null. A cached
// result is used only if the event's content version, the sum of its lines' versions and, for
// marked lines, the tree epoch all match.
void TLogEvent::text_and_hash(std::string* text_out, int32_t* hash_out) {
    Tlog_kind kind;
    std::string cat;
    uint32_t ctx_uid = 0;
    bool has_ctx;
    uint32_t content_version;
    LineSnapshot lines;
    {
        std::shared_lock l(FMrew);
        kind = Flog_type;
        cat = FCategory;
        has_ctx = FContext != nullptr;
        if (has_ctx) ctx_uid = FContext->uid();
        content_version = Fcontent_version;
        lines.take(FTexts);
    }
    // Entries can change after they were added, which the event's own version need not show, so
    // their versions are summed as well. The sum is taken before rendering: a line that changes in
    // between leaves an outdated sum in the cache, and the next call renders again.
    uint32_t lines_version = 0;
    bool marked = false;
    for (size_t i = 0; i < lines.size(); ++i) {
        lines_version += lines[i].version();
        marked = marked || lines[i].checked() != cv_nothing;
    }
    // Only marked lines take a glyph from the root. Texts without marks use epoch 0, so their
    // cache survives every move in the tree.
    const uint64_t epoch = marked ? log_tree_epoch() : 0;
    uint32_t gen;
    {
        std::lock_guard<TLogSpinLock> l(link_lock_);
        const TextCache& c = text_cache_;
        if (c.valid && c.content_version == content_version && c.lines_version == lines_version && c.epoch == epoch) {
            if (text_out) *text_out = c.text;
            if (hash_out) *hash_out = c.hash;
            return;
        }
        gen = link_gen_;
    }
    std::string text;
    render_each(lines, false, [this] { return cached_root(); }, [&](size_t i, std::string& line) {
        if (i == 0) {
            text = std::move(line);
            return;
        }
        text += '\n';
        text += line;
    });
    // FNV-1a over the UTF-16LE form of "cln|<class>|typ|<kind>|tid|<thread>|
    // txt|<text>|cat|<category>|", then "ctx|<uid>|" with a context; hashed
    // piece by piece (the hash of a concatenation is the chain of the hashes).
    uint32_t hv = repeat_hash_head(class_name(), kind, Fthread_id);
    hv = fnv1a_utf16(text, hv);
    hv = fnv1a_utf16("|cat|", hv);
    hv = fnv1a_utf16(cat, hv);
    hv = fnv1a_utf16("|", hv);
    if (has_ctx) {
        char num[16];
        char* p = num + sizeof num;
        uint32_t v = ctx_uid;
        do {
            *--p = static_cast<char>('0' + v % 10);
            v /= 10;
        } while (v != 0);
        hv = fnv1a_utf16("ctx|", hv);
        hv = fnv1a_utf16(std::string_view(p, static_cast<size_t>(num + sizeof num - p)), hv);
        hv = fnv1a_utf16("|", hv);
    }
    const int32_t h = static_cast<int32_t>(hv);
    if (hash_out) *hash_out = h;
    // Copied out before the block below, which moves the text into the cache.
    if (text_out) *text_out = text;
    {
        // A marked line's glyph depends on the parent: a result computed
        // while the parent changed is not kept.
        std::lock_guard<TLogSpinLock> l(link_lock_);
        // The text is kept as well: the text log file writes it next.
        if (!marked || link_gen_ == gen)
            text_cache_ = TextCache{true, marked, content_version, lines_version, epoch, h, std::move(text)};
    }
}

// Two events are the same when their hashes agree, which covers class, kind, thread, text,
// category and context. Null and the event itself are not repeats. The count isn't part of the
// hash, so raising it leaves later comparisons unaffected.
bool TLogEvent::check_repeat(const ILogEventPtr& new_event, bool update_counter) {
    if (!new_event || new_event.get() == static_cast<ILogEvent*>(this)) return false;
    const bool same = new_event->event_hash() == event_hash();
    if (same && update_counter) FRepeat_count.fetch_add(1);
    return same;
}

void TLogEvent::set_repeat(uint32_t anb_repeat, int64_t alast_tick) {
    std::unique_lock l(FMrew);
    FRepeat_count = anb_repeat;
    // The last tick is kept from falling before the start, so a repeat set this way can't give a
    // negative duration.
    Flast_ticks = std::max(Fwhen_ticks, alast_tick);
}

void TLogEvent::set_repeat_duration(uint32_t anb_repeat, double aduration) {
    std::unique_lock l(FMrew);
    // When the count is unchanged, the duration is ignored too.
    if (anb_repeat == FRepeat_count.load()) return;
    FRepeat_count = anb_repeat;
    // The duration and the creation ticks may come from a file: the sum
    // saturates instead of overflowing.
    constexpr double kLimit = 9.0e18;
    // The limit of 9.0e18 lies below the largest int64 value (about 9.22e18), so llround gets a
    // number it can represent. std::clamp passes NaN through, so the next line turns that into 0.
    const double span = std::clamp(static_cast<double>(base::hr_frequency()) * aduration * 86400.0, -kLimit, kLimit);
    const int64_t ticks = std::isnan(span) ? 0 : std::llround(span);
    int64_t last;
    // An overflow can only happen in the direction of `ticks`, so its sign picks the end of the
    // range: a start near the maximum plus a positive span gives the maximum.
    if (__builtin_add_overflow(Fwhen_ticks, ticks, &last))
        last = ticks > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
    Flast_ticks = last;
}

// Groups are compared by uid, not by address. A group is not its own child, except that a root
// counts as belonging to itself. The walk holds a strong pointer to each ancestor, so none
// vanishes while it is being read.
bool TLogEvent::is_child_of(const ILogGroupPtr& log_group) {
    if (!log_group) return false;
    const uint32_t id = log_group->uid();
    if (std::dynamic_pointer_cast<ILogRoot>(shared_from_this()) && Nmuid == id) return true;
    for (auto p = parent(); p; p = p->parent())
        if (p->uid() == id) return true;
    return false;
}

// ---------------------------------------------------------------- commit
void TLogEvent::dispatch_self() { log_dispatch_event(shared_from_this()); }

// Returns how many times the event has been committed, 1 for the first. The count is raised before
// dispatching, and the views are told after the dispatchers. Committing again is allowed and
// dispatches the event once more.
int TLogEvent::commit() {
    const int n = Fcommit_count.fetch_add(1) + 1;
    dispatch_self();
    notify_changed();
    return n;
}

int TLogEvent::commit_as(const ILogEventPtr& self) {
    // `self` must point to this same event. Groups take the virtual commit() so that an override
    // is respected; only plain events use the shortcut below.
    if (Fis_group) return self->commit();
    // commit() of a plain event, with the caller's reference handed to the
    // dispatchers instead of a new one made from this.
    const int n = Fcommit_count.fetch_add(1) + 1;
    log_dispatch_event(self);
    notify_changed();
    return n;
}

// Does the work of add_text without taking FMrew, although content_changed_locked expects
// exclusive access. It may therefore be called only while no other thread can reach the event.
void TLogEvent::fresh_add_text(const ILogTextFormatEntryPtr& ltfe) {
    Flast_ticks = base::hr_ticks();
    FTexts.push_back(ltfe);
    content_changed_locked();
}

// Commits an event that was never committed and leaves others alone. The result tells whether this
// call did the commit.
bool TLogEvent::seal() {
    if (Fcommit_count.load() != 0) return false;
    commit();
    return true;
}

// ---------------------------------------------------------------- printing
std::string TLogEvent::print(const std::shared_ptr<IEventDuplicates>& dupe_check, int group_indent,
                             std::string_view aheader, bool localised, bool) {
    ILogEventPtr self = shared_from_this();
    // An event already in the set prints as empty text, without even a line end. The others are
    // recorded before printing, so passing the same set on prints each event once.
    if (dupe_check) {
        if (dupe_check->value_exist(self)) return {};
        dupe_check->add(self);
    }
    const std::string h = preprocess(aheader, true, "\r\n");
    const std::string pad(static_cast<size_t>(std::max(0, depth() * group_indent)), ' ');
    const auto lines = localised ? gettranslatedtextArrayWithIndent(0) : gettextArrayWithIndent(0);
    if (lines.empty()) return h + "\n";
    // Continuation lines start under the first line's text. A header of 10 UTF-16 units at depth 2
    // with a group indent of 2 gives 10 + 4 = 14 spaces.
    const std::string cont(base::utf16_length(h) + pad.size(), ' ');
    std::string s = h + pad + lines[0];
    for (size_t i = 1; i < lines.size(); ++i) s += "\n" + cont + lines[i];
    return s + "\n";
}

std::string TLogEvent::print_category(std::string_view aCategory, int group_indent, std::string_view aheader,
                                      bool localised, bool children) {
    if (aCategory != category()) return {};
    // The qualified name bypasses virtual dispatch, so even a derived class prints only its own
    // lines here. No duplicate set is passed, so the event is printed regardless of earlier
    // output.
    return TLogEvent::print(nullptr, group_indent, aheader, localised, children);
}

// ---------------------------------------------------------------- GUI adapters
void TLogEvent::register_gui_adapter(const ILogEventGuiAdapterPtr& adapter) {
    std::unique_lock l(FMrew);
    Fgui = adapter;
    // Stored after the pointer and with release order, so a thread that reads true and then takes
    // the lock finds the adapter. Registering null switches the event back to the paths without a
    // lock.
    Fhas_gui.store(adapter != nullptr, std::memory_order_release);
}

bool TLogEvent::have_gui_adapter(ILogEventGuiAdapterPtr& adapter) {
    // Most events are never shown: no lock for them.
    if (!Fhas_gui.load(std::memory_order_acquire)) {
        adapter.reset();
        return false;
    }
    std::shared_lock l(FMrew);
    adapter = Fgui;
    return adapter != nullptr;
}

bool TLogEvent::load_gui_adapter(ILogEventGuiAdapterPtr& adapter) {
    // The view is asked a bounded number of times: a view that never shows
    // this event must not keep the caller looping.
    for (int attempt = 0; attempt <= kGuiAdapterSyncRetries; ++attempt) {
        if (have_gui_adapter(adapter)) return true;
        // Looks for the nearest ancestor that has an adapter and asks it to synchronise, which may
        // give this event its own. The last pass only looks: with a limit of 3 there are four
        // looks and at most three synchronisations.
        ILogEventGuiAdapterPtr up;
        for (auto p = parent(); p; p = p->parent())
            if (p->have_gui_adapter(up)) break;
        if (!up || attempt == kGuiAdapterSyncRetries) break;
        up->sync_events();
    }
    adapter.reset();
    return false;
}

// ---------------------------------------------------------------- copying
void TLogEvent::Assign(TLogEvent& Src) {
    // Without this check the same mutex would be locked twice by one thread, first shared and then
    // exclusive, which would never return.
    if (&Src == this) return;
    // Fetched before the content locks are taken, so the link lock isn't nested in them. Uid and
    // GUI adapter are not copied. The parent's list isn't changed either: only the link is taken
    // over at the end.
    ILogGroupPtr sp = Src.parent();
    std::vector<ILogTextFormatEntryPtr> texts;
    {
        std::shared_lock ls(Src.FMrew);
        std::unique_lock l(FMrew);
        Fcommit_count = Src.Fcommit_count.load();
        Flog_type = Src.Flog_type;
        Fwhen = Src.Fwhen;
        Fwhen_ticks = Src.Fwhen_ticks;
        Flast_ticks = Src.Flast_ticks;
        Fcontext_uid = Src.Fcontext_uid;
        FContext = Src.FContext;
        FCategory = Src.FCategory;
        FTexts = Src.FTexts;
        FRepeat_count = Src.FRepeat_count.load();
        Fthread_id = Src.Fthread_id;
        Fopaque = Src.Fopaque;
        FChrono = Src.FChrono;
        Fextra_data = Src.Fextra_data;
        content_changed_locked();
    }
    std::lock_guard<TLogSpinLock> l(link_lock_);
    Fparent_group = sp;
    Fparent_group_uid = Src.Fparent_group_uid.load();
    ++link_gen_;
    tree_cache_.valid = false;
    text_cache_.valid = false;
}

// Takes over the state of another copy of the same event. A different uid, null or an object that
// isn't a TLogEvent leaves this event untouched and returns false.
bool TLogEvent::event_update(const ILogEventPtr& aevent) {
    if (!aevent || aevent->uid() != Nmuid) return false;
    auto src = std::dynamic_pointer_cast<TLogEvent>(aevent);
    if (!src) return false;
    Assign(*src);
    return true;
}

// Turns the uids kept from loading into real links once the whole tree is there. The result
// concerns the parent only: true if there was none to find, false if it is missing from the root.
// The context is resolved in either case, and a context that isn't found doesn't change the
// result.
bool TLogEvent::group_connect(const ILogRootPtr& aroot) {
    if (!aroot) return false;
    bool result = true;
    const uint32_t puid = Fparent_group_uid.load();
    if (puid != 0) {
        ILogGroupPtr g;
        result = aroot->find_group(puid, g);
        if (result) g->item_add(shared_from_this(), false);
    }
    uint32_t cuid;
    {
        // The uid is copied so that the dictionary is searched without holding FMrew; the lock is
        // taken again only to store the context.
        std::shared_lock l(FMrew);
        cuid = Fcontext_uid;
    }
    if (cuid != 0) {
        ILogContextPtr c;
        if (aroot->context_dictionary()->find_uid(cuid, c)) {
            std::unique_lock l(FMrew);
            FContext = c;
        }
    }
    return result;
}

// ---------------------------------------------------------------- JSON
void TLogEvent::write_event_json(json& o) {
    // Taken before FMrew so that the link lock isn't nested in it. The pointer also keeps the
    // group alive until its uid is written at the end.
    ILogGroupPtr p = parent();
    std::shared_lock l(FMrew);
    o["uid"] = Nmuid;
    o["log_type"] = static_cast<int>(Flog_type);
    o["when"] = Fwhen;
    o["when_ticks"] = Fwhen_ticks;
    o["last_ticks"] = Flast_ticks;
    if (FContext) {
        o["context_uid"] = FContext->uid();
        // The name lets a reader find or create the context in its own root.
        o["context"] = base::utf8_sanitize(FContext->name());
    }
    o["category"] = base::utf8_sanitize(FCategory);
    json texts = json::array();
    for (auto& t : FTexts) {
        json e;
        t->save_to_json(e, false);
        texts.push_back(std::move(e));
    }
    o["texts"] = std::move(texts);
    o["repeat_count"] = FRepeat_count.load();
    o["thread_id"] = Fthread_id;
    o["opaque"] = Fopaque;
    // Written only when some time was measured. The record is 24 bytes: start time at 0, total at
    // 8, running count at 16, and the last 4 stay zero. read_event_json accepts exactly this size
    // and these offsets, so both sides must change together.
    if (FChrono.GetElapsed().Ticks > 0) {
        uint8_t rec[24] = {};
        const int64_t st = FChrono.FStart_time.load(), tt = FChrono.FTotal_time.load();
        const int32_t rn = FChrono.FRunning.load();
        std::memcpy(rec, &st, 8);
        std::memcpy(rec + 8, &tt, 8);
        std::memcpy(rec + 16, &rn, 4);
        o["chrono"] = base::base64_encode_buffer(rec, 24);
    }
    if (!Fextra_data.empty())
        o["extra_data"] = base::base64_encode_buffer(Fextra_data.data(), static_cast<int64_t>(Fextra_data.size()));
    if (p) o["group_uid"] = p->uid();
}

void TLogEvent::save_to_json(json& O, bool embed_classname) {
    // With the class name embedded, the fields sit one level deeper, under a single key.
    // read_event_json looks for them at the top level, so it must be given the inner object.
    if (!embed_classname) {
        write_event_json(O);
        return;
    }
    json o;
    write_event_json(o);
    O[class_name()] = std::move(o);
}

void TLogEvent::read_event_json(const json& o) {
    // The type of the default decides the type that is read. A missing key or a value that isn't a
    // number gives the default, so a damaged record still loads.
    auto num = [&](const char* k, auto def) -> decltype(def) {
        return o.contains(k) && o[k].is_number() ? o[k].get<decltype(def)>() : def;
    };
    ILogRootPtr r;
    // The root is reached through the parent link, before anything changes.
    const bool have_root = root(r);
    ILogContextPtr ctx;
    // The stored uid is tried first, then the name, which may create the context. A context found
    // either way supplies its own uid: if the file says 7 but the name leads to a context with uid
    // 12, then 12 is kept.
    uint32_t cuid = num("context_uid", uint32_t{0});
    if (have_root) {
        if (cuid != 0) r->context_dictionary()->find_uid(cuid, ctx);
        if (!ctx && o.contains("context") && o["context"].is_string()) {
            r->context_dictionary()->find(o["context"].get<std::string>(), ctx, true);
        }
        if (ctx) cuid = ctx->uid();
    }
    ILogGroupPtr newparent;
    const uint32_t guid = num("group_uid", uint32_t{0});
    // Root lookups are finished before FMrew is taken, so no call into other objects' dictionaries
    // is made while this event is locked.
    if (have_root && guid != 0) r->find_group(guid, newparent);
    {
        std::unique_lock l(FMrew);
        if (o.contains("uid") && o["uid"].is_number_integer()) Nmuid = o["uid"].get<uint32_t>();
        const int lt = num("log_type", static_cast<int>(LK_UNDEFINED));
        // A number outside 0 to kLogKindCount - 1, such as -1, becomes LK_UNDEFINED, so an unknown
        // kind from a file can't be used as an index later.
        Flog_type = lt >= 0 && lt < kLogKindCount ? static_cast<Tlog_kind>(lt) : LK_UNDEFINED;
        Fwhen = num("when", 0.0);
        Fwhen_ticks = num("when_ticks", int64_t{0});
        Flast_ticks = num("last_ticks", int64_t{0});
        // Kept even when no context was found, so that group_connect can resolve it once a root is
        // at hand.
        Fcontext_uid = cuid;
        if (ctx) FContext = ctx;
        FCategory = o.contains("category") && o["category"].is_string() ? o["category"].get<std::string>() : "";
        FRepeat_count = num("repeat_count", uint32_t{0});
        Fthread_id = num("thread_id", uint64_t{0});
        Fopaque = num("opaque", uint64_t{0});
        FTexts.clear();
        if (o.contains("texts") && o["texts"].is_array()) {
            for (const auto& t : o["texts"]) {
                auto e = std::make_shared<TLogTextFormatEntry>();
                e->load_from_json(t);
                FTexts.push_back(e);
            }
        }
        if (o.contains("chrono") && o["chrono"].is_string()) {
            base::TBytes b;
            // The size is checked before the copies, which read up to byte 20. A record of another
            // length is ignored and the chronometer keeps its present state.
            if (base::base64_decode(o["chrono"].get<std::string>(), b) && b.size() == 24) {
                int64_t st, tt;
                int32_t rn;
                std::memcpy(&st, b.data(), 8);
                std::memcpy(&tt, b.data() + 8, 8);
                std::memcpy(&rn, b.data() + 16, 4);
                FChrono.FStart_time = st;
                FChrono.FTotal_time = tt;
                FChrono.FRunning = rn;
            }
        }
        Fextra_data.clear();
        if (o.contains("extra_data") && o["extra_data"].is_string()) {
            base::TBytes b;
            if (base::base64_decode(o["extra_data"].get<std::string>(), b)) Fextra_data.assign(b.begin(), b.end());
        }
        content_changed_locked();
    }
    // A record without a group uid leaves the present parent alone. Without a root only the uid is
    // noted, for group_connect to resolve later; with a root the link is replaced, and becomes
    // null if the group isn't there. The group's own list is not changed here.
    if (guid != 0) {
        std::lock_guard<TLogSpinLock> l(link_lock_);
        Fparent_group_uid = guid;
        if (have_root) Fparent_group = newparent;
        ++link_gen_;
        tree_cache_.valid = false;
        text_cache_.valid = false;
    }
}

void TLogEvent::load_from_json(const json& O) { read_event_json(O); }

void TLogEvent::save_to_stream(base::Stream& S, bool write_header) {
    // The record bodies of events, groups and roots belong to the log file module.
    binlog_save_event(*this, S, write_header);
}

// ---------------------------------------------------------------- standard blocks
void TLogEvent::add_commandline(std::string_view hide_if_contains) {
    const std::string hide = ascii_lower(std::string(hide_if_contains));
    std::vector<std::string> args;
    // The kernel separates the arguments with NUL bytes, the program's own path first. So "prog",
    // "-a" and "b" give three strings, a count of 2, and lines numbered 00 to 02. If nothing can
    // be read, the count is 0 and no argument line follows.
    std::ifstream f("/proc/self/cmdline", std::ios::binary);
    std::string a;
    while (std::getline(f, a, '\0')) args.push_back(a);
    const int count = args.empty() ? 0 : static_cast<int>(args.size()) - 1;
    AddLogText("Command line: %d parameter(s)", {count});
    for (int i = 0; i <= count && i < static_cast<int>(args.size()); ++i) {
        // The comparison ignores ASCII case on both sides, and a matching argument is masked as a
        // whole. The check for an empty search text is needed because find would report it in
        // every argument.
        const std::string low = ascii_lower(args[static_cast<size_t>(i)]);
        if (!hide.empty() && low.find(hide) != std::string::npos) AddLogText("Arg #%.2d: ********", {i});
        else AddLogText("Arg #%.2d: \"%s\"", {i, args[static_cast<size_t>(i)]});
    }
}

void TLogEvent::add_cpu() {
    const auto& ci = base::cpu_info();
    // The spaces around the brand text are removed first. One core with two logical processors is
    // reported as "2 logical core(s)"; four cores with eight as "8/4 core(s)", logical count
    // first.
    std::string brand = ci.brand();
    while (!brand.empty() && brand.back() == ' ') brand.pop_back();
    while (!brand.empty() && brand.front() == ' ') brand.erase(brand.begin());
    const int logical = ci.logical_cpus, cores = ci.cores;
    if (cores == 1 && logical > 1) AddLogText("Processor %s with %d logical core(s)", {brand, logical});
    else AddLogText("Processor %s with %d/%d core(s) CPU", {brand, logical, cores});
    AddLogText("Supported instruction set: %s", {ci.features_text()});
}

void TLogEvent::add_memory() {
    auto m = read_meminfo();
    // Reading a missing name through operator[] gives 0, so absent values need no special case.
    // MemAvailable is tested with count() because a missing entry must fall back to MemFree and
    // not to 0.
    const uint64_t total = m["MemTotal"], avail = m.count("MemAvailable") ? m["MemAvailable"] : m["MemFree"];
    // With 16 GiB in total and 4 GiB available the load is 75. The min keeps the unsigned
    // subtraction from wrapping if the available value is the larger one, and a total of 0 gives 0
    // instead of a division by zero.
    const int load = total ? static_cast<int>((total - std::min(avail, total)) * 100 / total) : 0;
    auto first = AddLogText("Total Physical Memory : %s", {log_size_mb_text(static_cast<int64_t>(total))});
    // Below 2 GiB the line is marked thumb down, above 8 GiB thumb up, and from 2 to 8 GiB
    // inclusive it has no mark. The entry is already in the event, so the mark changes the line in
    // place.
    if (total < 2147483648ull) first->set_checked(cv_thumb_down);
    else if (total > 8589934592ull) first->set_checked(cv_thumb_up);
    AddLogText("Available Physical Memory : %s", {log_size_mb_text(static_cast<int64_t>(avail))});
    AddLogText("Memory Load  : %d%%", {load});
    const uint64_t vt = m["VmallocTotal"], vu = m["VmallocUsed"];
    AddLogText("Total Virtual Memory : %s", {log_size_mb_text(static_cast<int64_t>(vt))});
    AddLogText("Available Virtual Memory : %s", {log_size_mb_text(static_cast<int64_t>(vt - std::min(vu, vt)))});
    // Linux can commit more memory than CommitLimit, so the difference is taken only when it is
    // positive; unsigned arithmetic would otherwise wrap to a huge number.
    const uint64_t cl = m["CommitLimit"], ca = m["Committed_AS"];
    AddLogText("Total Memory : %s", {log_size_mb_text(static_cast<int64_t>(cl))});
    AddLogText("Available Memory : %s", {log_size_mb_text(static_cast<int64_t>(cl > ca ? cl - ca : 0))});
}

void TLogEvent::add_startup_info() {
    // Zero-initialised, so sysname is an empty string if uname fails and the later fallback for
    // the system's name still reads valid text.
    struct utsname u {};
    if (::uname(&u) == 0) AddLogText("Kernel version: %s", {std::string(u.sysname) + " " + u.release + " " + u.version});
    std::string os;
    std::ifstream f("/etc/os-release");
    std::string line;
    while (std::getline(f, line)) {
        if (line.rfind("PRETTY_NAME=", 0) == 0) {
            // The prefix PRETTY_NAME= is 12 characters long. Surrounding double quotes are removed
            // only as a pair, and if the key appears more than once the last line wins.
            os = line.substr(12);
            if (os.size() >= 2 && os.front() == '"' && os.back() == '"') os = os.substr(1, os.size() - 2);
        }
    }
    AddLogText("OS version: %s", {os.empty() ? std::string(u.sysname) : os});
    AddLogText("file name : %s", {log_module_path()});
    std::string version;
    if (fs::get_file_version(log_module_path(), version, false) && !version.empty()) {
        set_log_app_version(version);  // the text log header shows it from now on
        AddLogText("file version : %s", {version});
    }
    // The language is extra information: a missing service, a missing locale or an exception gives
    // an empty string, reported as unknown, and doesn't cut the block short.
    auto lang = [](bool user) -> std::string {
        try {
            auto intl = base::get_international();
            auto loc = intl ? (user ? intl->Getuser_default() : intl->Getsystem_default()) : nullptr;
            return loc ? loc->Getlang_eng() : std::string();
        } catch (const std::exception&) {
            return {};
        }
    };
    const std::string ul = lang(true), sl = lang(false);
    if (ul.empty()) AddLogText("User language   : unknown");
    else AddLogText("User language   : %s", {ul});
    if (sl.empty()) AddLogText("System language : unknown");
    else AddLogText("System language : %s", {sl});
}

ILogTextFormatEntryPtr TLogEvent::add_oserror() {
    // Read before anything else, because the calls below may change errno. If no error is set, no
    // line is added and the result is null, which callers must expect.
    const int err = errno;
    if (err == 0) return nullptr;
    return AddLogText("OS Error 0x%.8x - \"%s\"", {platform::status_from_errno(err), platform::errno_text(err)});
}

// Both pointers are optional. Without a record no text is added, but the kind and the extra data
// still change.
void TLogEvent::add_exception(const TExceptionRecord* record, const void* context, size_t context_size) {
    std::string text;
    TExceptionRecord rec{};
    if (record) rec = *record;
    if (record) {
        const uint32_t code = rec.ExceptionCode;
        switch (code) {
            case 0x0EEDFADE: case 0x0EEFFACE:
                text = base::format("External exception, code 0x%.8xh", {static_cast<int64_t>(code)});
                break;
            case 0x80000001: text = "Guard page fault"; break;
            case 0x80000002: text = "Data misalignment"; break;
            case 0x80000003: text = "Breakpoint"; break;
            case 0x80000004: text = "Single step debug"; break;
            case 0xC0000005: text = "Access violation"; break;
            case 0xC0000006: text = "In page error"; break;
            case 0xC0000008: text = "Invalid handle"; break;
            case 0xC000001D: text = "Illegal instruction"; break;
            case 0xC0000025: text = "Non-continuable exception"; break;
            case 0xC0000026: text = "Invalid disposition"; break;
            case 0xC000008C: text = "Array bounts exceeded"; break;
            case 0xC000008D: text = "Float denormal operand"; break;
            case 0xC000008E: text = "Float division by zero"; break;
            case 0xC000008F: text = "Float inexact result"; break;
            case 0xC0000090: text = "Float invalid operation"; break;
            case 0xC0000091: text = "Float overflow"; break;
            case 0xC0000092: text = "Float stack check"; break;
            case 0xC0000093: text = "Float underflow"; break;
            case 0xC0000094: text = "Integer division by zero"; break;
            case 0xC0000095: text = "Integer overflow"; break;
            case 0xC0000096: text = "Privileged instruction"; break;
            case 0xC00000FD: text = "Stack overflow"; break;
            case 0xC000013A: text = "Control-C"; break;
            default: text = base::format("Code 0x%.8xh", {static_cast<int64_t>(code)}); break;
        }
    }
    {
        std::unique_lock l(FMrew);
        // Fixed layout: the record in bytes 0 to 151, the context from 152 to 1383. The buffer
        // starts as zeros, so a missing part or a short context leaves zeros and the offsets stay
        // valid. A longer context is cut at 1232 bytes.
        Fextra_data.assign(152 + 1232, 0);
        if (record) std::memcpy(Fextra_data.data(), &rec, 152);
        if (context) std::memcpy(Fextra_data.data() + 152, context, std::min<size_t>(context_size, 1232));
        Flog_type = LK_EXCEPTION;
        content_changed_locked();
    }
    if (!text.empty()) {
        // The parameter count comes from the record, so reading stops at 15 whatever it says. The
        // summary line still shows the recorded number: a count of 20 is printed as 20, followed
        // by 15 parameter lines.
        const uint32_t n = std::min<uint32_t>(rec.NumberParameters, 15);
        AddLogText("%s at address %p with %d parameters: ",
                   {text, base::TVarRec::pointer(rec.ExceptionAddress), static_cast<int32_t>(rec.NumberParameters)});
        for (uint32_t i = 0; i < n; ++i)
            AddLogText("Param %d: $%.8x",
                       {static_cast<int32_t>(i), base::TVarRec::int64(static_cast<int64_t>(rec.ExceptionInformation[i]))});
    }
}

void TLogEvent::add_exception(const std::exception& E, std::string_view txt) {
    // std::exception is polymorphic, so typeid on the reference gives the class that was actually
    // thrown, not the base.
    AddLogText("Class name: %s", {demangle(typeid(E).name())});
    AddLogText("Message: %s", {std::string(E.what())});
    if (!txt.empty()) AddLogText(txt);
}

// ---------------------------------------------------------------- duplicate sets
namespace {
// A set of events keyed by address. The map also holds a strong pointer to each, so an address in
// the set can't be reused by a new event that would then be taken for a duplicate. One mutex
// guards every call.
class TDuplicateDictionary : public IEventDuplicates {
public:
    bool add(const ILogEventPtr& value) override {
        std::lock_guard<std::mutex> l(lock_);
        // True when the event was new, false when it was already there; the existing entry is then
        // left as it is.
        return Fdict.emplace(value.get(), value).second;
    }
    bool value_exist(const ILogEventPtr& value) override {
        std::lock_guard<std::mutex> l(lock_);
        return Fdict.count(value.get()) > 0;
    }
    std::vector<ILogEventPtr> values() override {
        std::lock_guard<std::mutex> l(lock_);
        std::vector<ILogEventPtr> v;
        // The order follows the hash table, not the order of adding, so callers that need a
        // sequence must sort.
        for (auto& [k, e] : Fdict) v.push_back(e);
        return v;
    }

private:
    std::mutex lock_;
    std::unordered_map<const ILogEvent*, ILogEventPtr> Fdict;
};
}  // namespace

std::shared_ptr<IEventDuplicates> new_log_event_dictionary() { return std::make_shared<TDuplicateDictionary>(); }

}  // namespace orvid::log
