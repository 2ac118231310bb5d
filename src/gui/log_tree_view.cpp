// src/gui/log_tree_view.cpp
#include "gui/log_tree_view.h"

#include <QApplication>
#include <QClipboard>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QThread>
#include <algorithm>
#include <climits>
#include <cmath>
#include <map>
#include <mutex>

#include "base/core_interfaces.h"
#include "gui/desktop_open.h"
#include "gui/theme.h"
#include "gui/window_scale.h"
#include "gui/window_worker.h"
#include "log/log_kinds.h"
#include "log/log_module.h"

namespace orvid::gui {

using log::ILogEventPtr;
using log::ILogGroup;
using log::ILogGroupPtr;
using log::Tlog_kind;

// The model as far as the logging threads reach it: cleared under its lock
// when the model goes, so nothing is posted to a model that no longer is.
struct TYuqLogTreeviewItem::Link {
    // Held both while a call is posted and while the model's destructor clears the pointer, so the
    // model cannot go between the check in post and the use of it.
    std::mutex m;
    TLogTreeModel* model = nullptr;

    template <typename F>
    bool post(F&& f) {
        // The call itself runs later on the model's thread, without this lock; Qt drops queued
        // calls whose receiver is destroyed first. False tells that the model is gone and nothing
        // was queued.
        std::lock_guard g(m);
        if (!model) return false;
        QMetaObject::invokeMethod(model, std::forward<F>(f), Qt::QueuedConnection);
        return true;
    }
};

namespace {

bool is_alert_kind(Tlog_kind k) {
    return k == log::LK_SHOWSTOPPER || k == log::LK_CRITICAL || k == log::LK_EXCEPTION || k == log::LK_ERROR;
}

QString qs(const std::string& s) { return QString::fromStdString(s); }

constexpr int kAnyDepth = INT_MAX / 2;

}  // namespace

// Each line takes the text height and one pixel, the row four more: with a text height of 15,
// three lines need 16 * 3 + 4 = 52. A minimum height of 60.5 would give 61, as the result is
// rounded up. A negative line count is taken as 0. The delegate paints with the same line height,
// so the two have to change together.
int log_row_height(int text_height, int lines, float minimum_height) {
    const float h = static_cast<float>((text_height + 1) * std::max(lines, 0) + 4);
    return static_cast<int>(std::ceil(std::max(minimum_height, h)));
}

// Gives the time of day held in the fraction of when, a count of days: 45000.75 has the fraction
// 0.75, which is 64800000 ms and reads 18:00:00.000. Taking floor keeps the fraction positive for
// negative values too, so -0.25 also reads 18:00:00.000.
QString log_when_text(double when) {
    double frac = when - std::floor(when);
    int64_t ms = static_cast<int64_t>(std::llround(frac * 86400000.0));
    // A fraction just under 1 can round up to a whole day, which would read 24:00:00.000; it is
    // held at the day's last millisecond.
    if (ms >= 86400000) ms = 86399999;
    if (ms < 0) ms = 0;
    const int h = static_cast<int>(ms / 3600000), n = static_cast<int>(ms / 60000 % 60),
              s = static_cast<int>(ms / 1000 % 60), z = static_cast<int>(ms % 1000);
    return QString("%1:%2:%3.%4")
        .arg(h, 2, 10, QChar('0'))
        .arg(n, 2, 10, QChar('0'))
        .arg(s, 2, 10, QChar('0'))
        .arg(z, 3, 10, QChar('0'));
}

// ============================================================ style lookups
TLogItemStyleLookups::TLogItemStyleLookups(QObject* parent) : QObject(parent) {
    for (int k = 0; k < log::kLogKindCount; ++k) names_[static_cast<size_t>(k)] = default_style_name(Tlog_kind(k));
}

QString TLogItemStyleLookups::default_style_name(Tlog_kind kind) {
    // Indexed by the numeric value of the kind: a kind added to the enum needs its name at the
    // same place.
    static const char* kNames[log::kLogKindCount] = {
        "YuqLogEventDecorationStyle", "YuqLogEventGroupStyle",     "YuqLogEventShowstopperStyle",
        "YuqLogEventCriticalStyle",   "YuqLogEventExceptionStyle", "YuqLogEventErrorStyle",
        "YuqLogEventWarningStyle",    "YuqLogEventHintStyle",      "YuqLogEventImportantStyle",
        "YuqLogEventInfoStyle",       "YuqLogEventVerboseStyle",   "YuqLogEventVeryverboseStyle",
        "YuqLogEventDebugStyle",      "YuqLogEventUndefinedStyle"};
    return kNames[kind < log::kLogKindCount ? kind : log::LK_UNDEFINED];
}

// Maps a kind outside the enum's range to the slot of LK_UNDEFINED, so that the lookups below stay
// inside the arrays.
static size_t kind_slot(Tlog_kind k) { return k < log::kLogKindCount ? k : log::LK_UNDEFINED; }

QString TLogItemStyleLookups::style_name(Tlog_kind kind) const { return names_[kind_slot(kind)]; }

void TLogItemStyleLookups::set_style_name(Tlog_kind kind, const QString& name) {
    auto& slot = names_[kind_slot(kind)];
    if (slot == name) return;
    slot = name;
    emit style_changed(static_cast<int>(kind_slot(kind)));
}

// An empty name means that the kind has no style of its own and takes the one of LK_UNDEFINED.
// on_style_changed relies on the same rule to find the rows to restyle.
QString TLogItemStyleLookups::effective_style(Tlog_kind kind) const {
    const QString& n = names_[kind_slot(kind)];
    return n.isEmpty() ? names_[log::LK_UNDEFINED] : n;
}

uint32_t TLogItemStyleLookups::bgcolor(Tlog_kind kind) const { return colors_[kind_slot(kind)]; }

void TLogItemStyleLookups::set_bgcolor(Tlog_kind kind, uint32_t color) {
    auto& slot = colors_[kind_slot(kind)];
    if (slot == color) return;
    slot = color;
    emit bgcolor_changed(static_cast<int>(kind_slot(kind)));
}

void TLogItemStyleLookups::set_translated(bool v) {
    if (translated_ == v) return;
    translated_ = v;
    emit texts_changed();
}

void TLogItemStyleLookups::set_minimum_height(float v) {
    if (minimum_height_ == v) return;
    minimum_height_ = v;
    emit texts_changed();
}

// Zero or less means no limit. No signal goes out: the rows already made stay, and the new limit
// counts the next time sync_row or canFetchMore looks at it.
void TLogItemStyleLookups::set_events_display_limit(int v) {
    limit_ = v;
    if (v > 0) log::ensure_log_retention_head(static_cast<size_t>(v));
}

void TLogItemStyleLookups::assign(const TLogItemStyleLookups& other) {
    for (int k = 0; k < log::kLogKindCount; ++k) {
        set_style_name(Tlog_kind(k), other.names_[static_cast<size_t>(k)]);
        set_bgcolor(Tlog_kind(k), other.colors_[static_cast<size_t>(k)]);
    }
    set_events_display_limit(other.limit_);
    set_translated(other.translated_);
}

// ============================================================ row
TYuqLogTreeviewItem::TYuqLogTreeviewItem(std::shared_ptr<Link> link, const ILogEventPtr& event,
                                         const log::ILogGuiGlobalSettingPtr& settings)
    : NmLogEvent(event), NmGuiSettings(settings), link_(std::move(link)) {}

std::string TYuqLogTreeviewItem::StyleLookup() { return style_.toStdString(); }
void TYuqLogTreeviewItem::SetStyleLookup(std::string_view v) { style_ = QString::fromUtf8(v.data(), int(v.size())); }

// May be called from a logging thread. The flag folds bursts into one refresh: the first change
// turns it from 0 to 1 and posts, and a hundred more before the GUI thread gets to it find 1 and
// post nothing. refresh_posted sets it back to 0 before it reads the event, so a later change
// posts again.
void TYuqLogTreeviewItem::update_events(const ILogEventPtr&, bool) {
    if (FNeedGuiRefresh.exchange(1) != 0 || destroying_.load()) return;
    std::weak_ptr<TYuqLogTreeviewItem> self = weak_from_this();
    link_->post([self] {
        if (auto r = self.lock())
            if (auto* m = r->link_->model) m->refresh_posted(r);
    });
}

// Posts a refresh even when the flag is already up. With one refresh pending this queues a second;
// the first to run takes the flag to 0, and the second finds that and does nothing.
void TYuqLogTreeviewItem::refresh_display() {
    FNeedGuiRefresh.store(0);
    update_events(nullptr, false);
}

void TYuqLogTreeviewItem::delete_events() {
    // Called as the event goes away: only the removal of the row is posted;
    // the event drops its own link to this adapter.
    if (destroying_.load()) return;
    std::weak_ptr<TYuqLogTreeviewItem> self = weak_from_this();
    link_->post([self] {
        if (auto r = self.lock())
            if (auto* m = r->link_->model) m->remove_posted(r);
    });
}

void TYuqLogTreeviewItem::sync_events() {
    if (destroying_.load()) return;
    TLogTreeModel* m = nullptr;
    {
        // The lock covers the reading of the pointer alone: held across sync_row it would deadlock
        // with any post made on this thread while the rows are built, as the mutex is not
        // recursive.
        std::lock_guard g(link_->m);
        m = link_->model;
    }
    if (!m) return;
    if (QThread::currentThread() == m->thread()) {
        m->sync_row(*this, true);
        return;
    }
    std::weak_ptr<TYuqLogTreeviewItem> self = weak_from_this();
    link_->post([self] {
        if (auto r = self.lock())
            if (auto* mm = r->link_->model; mm && !r->destroying_) mm->sync_row(*r, true);
    });
}

// ============================================================ root adapter
class TLogTreeModel::RootAdapter : public log::ILogEventGuiAdapter {
public:
    RootAdapter(std::shared_ptr<TYuqLogTreeviewItem::Link> link, const ILogGroupPtr& root)
        : link_(std::move(link)), root_(root) {}
    void* gui_object() override { return this; }
    ILogEventPtr log_event() override { return root_.lock(); }
    log::ILogGuiGlobalSettingPtr global_setting() override { return nullptr; }
    std::string StyleLookup() override { return "YuqLogTreeViewStyle"; }
    void SetStyleLookup(std::string_view) override {}
    // Collects the events added to the root and has them listed by one posted call. Changes of the
    // root itself are passed over, since the root has no row.
    void update_events(const ILogEventPtr& e, bool is_added) override {
        if (!e || !is_added || dead.load()) return;
        {
            std::lock_guard g(m_);
            pending_.push_back(e);
        }
        if (posted_.exchange(true)) return;
        std::weak_ptr<RootAdapter> self = self_;
        link_->post([self] {
            auto a = self.lock();
            if (!a || a->dead.load()) return;
            // Lowered before the list is taken. The other way round, an event added between the
            // two steps would find the flag still up, post nothing and stay unlisted until the
            // next one came. An event that slips in here at worst causes one more call with an
            // empty list.
            a->posted_.store(false);
            std::vector<std::weak_ptr<log::ILogEvent>> list;
            {
                std::lock_guard g(a->m_);
                list.swap(a->pending_);
            }
            if (auto* m = a->link_->model) m->append_top(list);
        });
    }
    void delete_events() override {}
    void sync_events() override {}
    void refresh_display() override {}

    // Raised when the model takes another root or is destroyed, so that calls still queued for the
    // old root add no rows.
    std::atomic<bool> dead{false};
    // Set by rebuild before the adapter is registered; while it is empty, a posted call would find
    // no adapter and its events would stay pending.
    std::weak_ptr<RootAdapter> self_;

private:
    std::shared_ptr<TYuqLogTreeviewItem::Link> link_;
    std::weak_ptr<ILogGroup> root_;
    std::mutex m_;
    std::vector<std::weak_ptr<log::ILogEvent>> pending_;
    std::atomic<bool> posted_{false};
};

// ============================================================ model
TLogTreeModel::TLogTreeModel(TLogItemStyleLookups* styles, QObject* parent)
    : QAbstractItemModel(parent), styles_(styles), link_(std::make_shared<TYuqLogTreeviewItem::Link>()) {
    link_->model = this;
    // The model hands itself out as the global settings. The empty deleter leaves its lifetime to
    // its Qt parent or the view: the last shared pointer to go deletes nothing.
    settings_ = std::shared_ptr<log::ILogGuiGlobalSetting>(this, [](log::ILogGuiGlobalSetting*) {});
    connect(styles_, &TLogItemStyleLookups::style_changed, this, &TLogTreeModel::on_style_changed);
    connect(styles_, &TLogItemStyleLookups::bgcolor_changed, this, &TLogTreeModel::on_bgcolor_changed);
    connect(styles_, &TLogItemStyleLookups::texts_changed, this, &TLogTreeModel::on_texts_changed);
}

TLogTreeModel::~TLogTreeModel() {
    {
        std::lock_guard g(link_->m);
        // The link is cut before all else: from here on the logging threads post nothing to this
        // model, and the rows can be taken apart.
        link_->model = nullptr;
    }
    if (root_adapter_) root_adapter_->dead.store(true);
    if (root_) {
        log::ILogEventGuiAdapterPtr a;
        // A root that has been given another adapter in the meantime keeps that one.
        if (root_->have_gui_adapter(a) && a == root_adapter_) root_->register_gui_adapter(nullptr);
    }
    detach_rows(top_);
    top_.clear();
    root_.reset();
    settings_.reset();
}

void TLogTreeModel::process_posted() { QCoreApplication::sendPostedEvents(); }

bool TLogTreeModel::is_ours(const log::ILogEventGuiAdapterPtr& a) const {
    auto* r = dynamic_cast<TYuqLogTreeviewItem*>(a.get());
    // Each model has its own link, so comparing links tells this model's rows from those of
    // another view on the same log.
    return r && r->link_ == link_ && !r->destroying_.load();
}

// Unhooks rows and their descendants from the log. It emits no model signal, so the caller
// announces the reset or removal. The destroying_ flag goes up first, to stop updates from other
// threads while the adapter is still registered.
void TLogTreeModel::detach_rows(std::vector<std::shared_ptr<TYuqLogTreeviewItem>>& rows) {
    for (auto& r : rows) {
        r->destroying_.store(true);
        if (auto e = r->NmLogEvent.lock()) {
            log::ILogEventGuiAdapterPtr a;
            if (e->have_gui_adapter(a) && a == r) e->register_gui_adapter(nullptr);
        }
        r->NmLogEvent.reset();
        detach_rows(r->children_);
        r->children_.clear();
        // A row may outlive its parent in a shared pointer held elsewhere, and this plain pointer
        // would then dangle.
        r->parent_ = nullptr;
    }
}

// Builds one row and registers it as the event's adapter; the caller puts it into the list at the
// position given and announces the insertion. Children are not made here: sync_row does that when
// the group is opened or asked for.
std::shared_ptr<TYuqLogTreeviewItem> TLogTreeModel::make_row(const ILogEventPtr& event, TYuqLogTreeviewItem* parent,
                                                             int row) {
    auto r = std::make_shared<TYuqLogTreeviewItem>(link_, event, settings_);
    r->parent_ = parent;
    r->row_ = row;
    r->kind_ = event->log_type();
    r->style_ = styles_->effective_style(r->kind_);
    r->bg_animate_ = is_alert_kind(r->kind_);
    r->hint_ = qs(log::log_kind_name(r->kind_));
    // Registered before the first fill: a change from now on either is read
    // by the fill or flips the flag back and posts a refresh.
    event->register_gui_adapter(r);
    r->FNeedGuiRefresh.store(0);
    fill_texts(*r);
    return r;
}

// Reads what the row shows from the event again, so that painting works on copies and does not
// touch the log. When the event is gone, the row keeps its last texts until its removal arrives.
void TLogTreeModel::fill_texts(TYuqLogTreeviewItem& r) {
    auto e = r.NmLogEvent.lock();
    if (!e) return;
    if (!e->file_uri().empty()) r.file_uri_ = qs(e->file_uri());
    const uint32_t bg = styles_->bgcolor(r.kind_);
    if (bg != 0) r.bgcolor_ = bg;
    r.when_ = log_when_text(e->when());
    // Counts the children in the log, which may be more than the rows made; hasChildren and
    // canFetchMore work from this number.
    r.child_events_ = e->child_count();
    r.is_group_ = dynamic_cast<ILogGroup*>(e.get()) != nullptr;
    r.count_ = QString("%1 event(s)").arg(r.child_events_);
    const auto lines = styles_->translated() ? e->gettranslatedtextArrayWithIndent(0) : e->gettextArrayWithIndent(0);
    r.lines_.clear();
    for (const auto& l : lines) r.lines_ << qs(l);
    r.height_ = log_row_height(text_height_, static_cast<int>(r.lines_.size()), styles_->minimum_height());
    if (const uint32_t n = e->repeat_count(); n != 0) {
        r.repeat_visible_ = true;
        r.repeat_ = QString("repeated %1 time(s)").arg(n);
    } else {
        r.repeat_visible_ = false;
        r.repeat_.clear();
    }
    ++r.refresh_count_;
}

// Appends the children that have no row yet, counting on the log to add at the end of its list.
// With 3 rows made, 10 children and a limit of 5, n is 5, the list is cut to 5 and rows 3 and 4
// are added. Without force a group not opened yet is left alone, so logging into a closed group
// makes no rows; once fetched, plain refreshes add new children as they come.
void TLogTreeModel::sync_row(TYuqLogTreeviewItem& r, bool force) {
    if (r.destroying_.load() || (!r.fetched_ && !force)) return;
    r.fetched_ = true;
    auto e = r.NmLogEvent.lock();
    auto g = std::dynamic_pointer_cast<ILogGroup>(e);
    if (!g) return;
    const int limit = styles_->events_display_limit();
    int n = g->child_count();
    if (limit > 0) n = std::min(n, limit);
    if (r.row_count() >= n) return;
    auto list = g->child_list();
    if (limit > 0 && static_cast<int>(list.size()) > limit) list.resize(static_cast<size_t>(limit));
    const int from = r.row_count(), to = static_cast<int>(list.size());
    // The list is read after the count and may have changed in between, so its own size decides.
    if (to <= from) return;
    beginInsertRows(index_of(&r), from, to - 1);
    for (int i = from; i < to; ++i) r.children_.push_back(make_row(list[static_cast<size_t>(i)], &r, i));
    endInsertRows();
}

void TLogTreeModel::refresh_posted(const std::shared_ptr<TYuqLogTreeviewItem>& r) {
    if (r->destroying_.load()) return;
    int expected = 1;
    // Taking the flag down before reading means that a change during the fill posts a refresh of
    // its own. A call that finds 0 has had its work done by an earlier one.
    if (!r->FNeedGuiRefresh.compare_exchange_strong(expected, 0)) return;
    sync_row(*r, false);
    fill_texts(*r);
    const QModelIndex i = index_of(r.get());
    emit dataChanged(i, i);
}

// Runs on the model's thread once the event has gone away. The row is looked up in its parent's
// list, or the top list, and one no longer there is left without any signal.
void TLogTreeModel::remove_posted(const std::shared_ptr<TYuqLogTreeviewItem>& r) {
    if (r->destroying_.load()) return;
    auto* parent = r->parent_;
    auto& siblings = parent ? parent->children_ : top_;
    auto it = std::find(siblings.begin(), siblings.end(), r);
    if (it == siblings.end()) return;
    const int idx = static_cast<int>(it - siblings.begin());
    beginRemoveRows(parent ? index_of(parent) : QModelIndex(), idx, idx);
    std::vector<std::shared_ptr<TYuqLogTreeviewItem>> gone{r};
    siblings.erase(it);
    // index_of trusts row_, so the rows behind the gap move up: after the removal of row 2 out of
    // 0 to 4, rows 3 and 4 become 2 and 3.
    for (size_t i = static_cast<size_t>(idx); i < siblings.size(); ++i) siblings[i]->row_ = static_cast<int>(i);
    detach_rows(gone);
    endRemoveRows();
}

void TLogTreeModel::append_top(const std::vector<std::weak_ptr<log::ILogEvent>>& events) {
    if (!root_) return;
    for (const auto& w : events) {
        auto e = w.lock();
        if (!e) continue;
        log::ILogEventGuiAdapterPtr a;
        if (e->have_gui_adapter(a) && is_ours(a)) continue;  // listed by the rebuild already
        if (e->parent() != root_) continue;                   // moved away meanwhile
        const int n = static_cast<int>(top_.size());
        beginInsertRows({}, n, n);
        top_.push_back(make_row(e, nullptr, n));
        endInsertRows();
    }
}

// A null root empties the view. The old root's adapter is marked dead before it is unregistered,
// as calls it posted may still be queued.
void TLogTreeModel::set_display_root(const ILogGroupPtr& root) {
    if (root == root_) return;
    if (root_ && root_adapter_) {
        root_adapter_->dead.store(true);
        log::ILogEventGuiAdapterPtr a;
        if (root_->have_gui_adapter(a) && a == root_adapter_) root_->register_gui_adapter(nullptr);
    }
    root_ = root;
    root_adapter_.reset();
    rebuild();
}

void TLogTreeModel::rebuild() {
    beginResetModel();
    detach_rows(top_);
    top_.clear();
    if (root_) {
        // The adapter first: an event added while the list is read is posted
        // and skipped then if the list had it.
        root_adapter_ = std::make_shared<RootAdapter>(link_, root_);
        // Needed before the registration, after which another thread may call update_events.
        root_adapter_->self_ = root_adapter_;
        root_->register_gui_adapter(root_adapter_);
        for (auto& e : root_->child_list()) top_.push_back(make_row(e, nullptr, static_cast<int>(top_.size())));
    }
    endResetModel();
}

TYuqLogTreeviewItem* TLogTreeModel::row_of(const QModelIndex& index) const {
    return index.isValid() ? static_cast<TYuqLogTreeviewItem*>(index.internalPointer()) : nullptr;
}

// Needs no search, as each row knows its position. A row being taken down gives an invalid index.
QModelIndex TLogTreeModel::index_of(const TYuqLogTreeviewItem* row) const {
    if (!row || row->destroying_.load()) return {};
    return createIndex(row->row_, 0, const_cast<TYuqLogTreeviewItem*>(row));
}

// Finds the row of an event at any depth, making the rows on the way. For an event E in a group G
// below the root, the chain is E, G; walked backwards, G must have a top row, sync_row gives G its
// children, and E is then found through its adapter. Null comes back for an event outside the
// displayed root, for the root itself, and for one beyond the display limit.
TYuqLogTreeviewItem* TLogTreeModel::ensure_row(const ILogEventPtr& event) {
    if (!event || !root_) return nullptr;
    std::vector<ILogEventPtr> chain{event};
    ILogGroupPtr p = event->parent();
    while (p && p != root_) {
        chain.push_back(p);
        p = p->parent();
    }
    if (p != root_) return nullptr;
    // Rows posted for the top level but not made yet.
    QCoreApplication::sendPostedEvents(this, QEvent::MetaCall);
    TYuqLogTreeviewItem* row = nullptr;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        if (row) sync_row(*row, true);
        log::ILogEventGuiAdapterPtr a;
        if (!(*it)->have_gui_adapter(a) || !is_ours(a)) return nullptr;
        row = static_cast<TYuqLogTreeviewItem*>(a.get());
    }
    return row;
}

// Depth first, each row before its children, which is the order on the screen. Children without a
// row yet are not in it.
std::vector<TYuqLogTreeviewItem*> TLogTreeModel::rows_in_order() const {
    std::vector<TYuqLogTreeviewItem*> out;
    auto walk = [&](auto&& self, const std::vector<std::shared_ptr<TYuqLogTreeviewItem>>& rows) -> void {
        for (auto& r : rows) {
            out.push_back(r.get());
            self(self, r->children_);
        }
    };
    walk(walk, top_);
    return out;
}

QModelIndex TLogTreeModel::index(int row, int column, const QModelIndex& parent) const {
    if (column != 0 || row < 0) return {};
    const auto& rows = parent.isValid() ? row_of(parent)->children_ : top_;
    if (row >= static_cast<int>(rows.size())) return {};
    return createIndex(row, 0, rows[static_cast<size_t>(row)].get());
}

QModelIndex TLogTreeModel::parent(const QModelIndex& child) const {
    auto* r = row_of(child);
    if (!r || !r->parent_) return {};
    return index_of(r->parent_);
}

int TLogTreeModel::rowCount(const QModelIndex& parent) const {
    if (parent.column() > 0) return 0;
    return parent.isValid() ? row_of(parent)->row_count() : static_cast<int>(top_.size());
}

int TLogTreeModel::columnCount(const QModelIndex&) const { return 1; }

// A group counts as having children before their rows exist; otherwise the view would draw no
// expander for it and the user could not open it.
bool TLogTreeModel::hasChildren(const QModelIndex& parent) const {
    if (!parent.isValid()) return !top_.empty();
    auto* r = row_of(parent);
    return r->row_count() > 0 || (r->is_group_ && r->child_events_ > 0);
}

bool TLogTreeModel::canFetchMore(const QModelIndex& parent) const {
    auto* r = row_of(parent);
    if (!r || !r->is_group_ || r->destroying_.load()) return false;
    // The same limit as in sync_row: were it missing here, the view would be told of more rows
    // that sync_row then does not make.
    int n = r->child_events_;
    const int limit = styles_->events_display_limit();
    if (limit > 0) n = std::min(n, limit);
    return r->row_count() < n;
}

void TLogTreeModel::fetchMore(const QModelIndex& parent) {
    if (auto* r = row_of(parent)) sync_row(*r, true);
}

QVariant TLogTreeModel::data(const QModelIndex& index, int role) const {
    auto* r = row_of(index);
    if (!r) return {};
    switch (role) {
        case Qt::DisplayRole:
            return r->lines_.join("\r\n");
        case Qt::ToolTipRole:
            return r->hint_;
        case Qt::SizeHintRole:
            return QSize(-1, r->height_);
        case KindRole:
            return static_cast<int>(r->kind_);
        case StyleRole:
            return r->style_;
        case WhenRole:
            return r->when_;
        case CountRole:
            return r->is_group_ ? r->count_ : QString();
        case RepeatRole:
            return r->repeat_visible_ ? r->repeat_ : QString();
        case OpenRole:
            return r->file_uri_;
        case BgColorRole:
            return static_cast<uint>(r->bgcolor_);
        case BgAnimateRole:
            return r->bg_animate_;
        case LinesRole:
            return r->lines_;
        default:
            return {};
    }
}

Qt::ItemFlags TLogTreeModel::flags(const QModelIndex& index) const {
    if (!index.isValid()) return Qt::NoItemFlags;
    return Qt::ItemIsEnabled | Qt::ItemIsSelectable;
}

std::string TLogTreeModel::GetLogItemStyleLookup(Tlog_kind kind) {
    return styles_->effective_style(kind).toStdString();
}

uint32_t TLogTreeModel::GetLogItemBgColor(Tlog_kind kind) { return styles_->bgcolor(kind); }

// Brings the given rows up to date directly, without the refresh flag. Adapters of other views on
// the same log may be in the list and are skipped. restyle changes the style name alone; otherwise
// the whole row is read again, colour and height included.
void TLogTreeModel::rows_changed(const std::vector<log::ILogEventGuiAdapterPtr>& adapters, bool restyle) {
    for (auto& a : adapters) {
        if (!is_ours(a)) continue;
        auto* r = static_cast<TYuqLogTreeviewItem*>(a.get());
        if (restyle)
            r->style_ = styles_->effective_style(r->kind_);
        else
            fill_texts(*r);
        const QModelIndex i = index_of(r);
        emit dataChanged(i, i);
    }
}

void TLogTreeModel::on_style_changed(int kind) {
    if (!root_) return;
    const auto k = Tlog_kind(kind);
    if (k != log::LK_UNDEFINED) {
        rows_changed(root_->select_gui(log::Tlog_kinds{k}, kAnyDepth), true);
        return;
    }
    // The default style: the rows without a style name of their own.
    log::Tlog_kinds kinds{log::LK_UNDEFINED};
    // If the hint kind has an empty name, say, its rows are drawn in the style of LK_UNDEFINED and
    // have to follow its change.
    for (int i = 0; i < log::kLogKindCount; ++i)
        if (styles_->style_name(Tlog_kind(i)).isEmpty()) kinds.include(Tlog_kind(i));
    rows_changed(root_->select_gui(kinds, kAnyDepth), true);
}

void TLogTreeModel::on_bgcolor_changed(int kind) {
    if (!root_) return;
    rows_changed(root_->select_gui(log::Tlog_kinds{Tlog_kind(kind)}, kAnyDepth), false);
}

void TLogTreeModel::on_texts_changed() {
    if (!root_) return;
    // Heights change with the texts: the view measures its rows again.
    emit layoutAboutToBeChanged();
    rows_changed(root_->select_gui(log::Tlog_kinds{}, kAnyDepth), false);
    emit layoutChanged();
}

// ============================================================ delegate
namespace {

struct KindLook {
    QColor accent;
    const char* badge;
};

// The look of each style name; a name without an entry draws in grey.
KindLook look_of(const QString& style) {
    static const std::map<QString, KindLook> kLooks = {
        {"YuqLogEventDecorationStyle", {QColor(150, 150, 150), "-"}},
        {"YuqLogEventGroupStyle", {QColor(70, 110, 160), "G"}},
        {"YuqLogEventShowstopperStyle", {QColor(140, 0, 0), "!!"}},
        {"YuqLogEventCriticalStyle", {QColor(190, 20, 40), "C"}},
        {"YuqLogEventExceptionStyle", {QColor(170, 40, 120), "X"}},
        {"YuqLogEventErrorStyle", {QColor(210, 40, 40), "E"}},
        {"YuqLogEventWarningStyle", {QColor(220, 140, 0), "W"}},
        {"YuqLogEventHintStyle", {QColor(0, 140, 140), "H"}},
        {"YuqLogEventImportantStyle", {QColor(40, 90, 210), "!"}},
        {"YuqLogEventInfoStyle", {QColor(40, 150, 70), "i"}},
        {"YuqLogEventVerboseStyle", {QColor(100, 120, 140), "v"}},
        {"YuqLogEventVeryverboseStyle", {QColor(140, 150, 160), "vv"}},
        {"YuqLogEventDebugStyle", {QColor(120, 120, 120), "D"}},
        {"YuqLogEventUndefinedStyle", {QColor(160, 160, 160), "?"}},
    };
    auto it = kLooks.find(style);
    return it == kLooks.end() ? KindLook{QColor(160, 160, 160), "?"} : it->second;
}

constexpr int kPad = 4;
constexpr int kButton = 20;
constexpr int kBadge = 18;

// A design length at the window's scale.
int px(int design, double scale) { return static_cast<int>(std::lround(design * scale)); }

}  // namespace

TLogItemDelegate::TLogItemDelegate(TYuqLogTreeview* view) : QStyledItemDelegate(view), view_(view) {}

// At scale 1 the badge starts 6 right of and 3 below the row's corner and is 18 wide; at 1.5 the
// lengths become 9, 5 (4.5 rounded up) and 27.
QRect TLogItemDelegate::badge_rect(const QRect& rect, double scale) {
    return QRect(rect.left() + px(kPad + 2, scale), rect.top() + px(3, scale), px(kBadge, scale), px(kBadge, scale));
}

QRect TLogItemDelegate::when_rect(const QRect& rect, const QFontMetrics& fm, double scale) {
    return QRect(badge_rect(rect, scale).right() + px(kPad + 2, scale), rect.top() + px(2, scale),
                 fm.horizontalAdvance("00:00:00.000") + 2 * px(kPad, scale), fm.height() + 1);
}

QRect TLogItemDelegate::copy_button_rect(const QRect& rect, double scale) {
    const int side = px(kButton, scale);
    // QRect::right() is the last pixel inside, hence the + 1: in a row from 0 to 299 at scale 1
    // the button covers 276 to 295 and leaves 4 pixels free. editorEvent uses the same rectangle
    // for clicks.
    return QRect(rect.right() - px(kPad, scale) - side + 1, rect.top() + px(2, scale), side, side);
}

QRect TLogItemDelegate::open_button_rect(const QRect& rect, double scale) {
    return copy_button_rect(rect, scale).translated(-(px(kButton, scale) + px(kPad, scale)), 0);
}

double TLogItemDelegate::scale() const { return form_scale(view_->window()); }

// Works from the two edges inwards: background, badge and time from the left, then buttons and
// counters from the right, and the text lines in what is left between x and right. The row's
// content comes from the model's roles; the log is not touched.
void TLogItemDelegate::paint(QPainter* p, const QStyleOptionViewItem& option, const QModelIndex& index) const {
    p->save();
    p->setRenderHint(QPainter::Antialiasing, true);
    const QRect r = option.rect;
    const double sc = scale();
    const QPalette& pal = option.palette;
    const KindLook look = look_of(index.data(TLogTreeModel::StyleRole).toString());
    const uint bg = index.data(TLogTreeModel::BgColorRole).toUInt();
    const bool alert = index.data(TLogTreeModel::BgAnimateRole).toBool();
    const bool selected = option.state & QStyle::State_Selected;

    // The row's background as drawn, which every text of the row is made
    // legible on, whatever the theme or the kind's colours.
    const auto over = [](const QColor& top, const QColor& under) {
        // Blends a translucent colour into an opaque one: the error accent (210, 40, 40) with
        // alpha 38 has a share of about 0.149, which over white gives about (248, 223, 223).
        const double a = top.alphaF();
        return QColor::fromRgbF(static_cast<float>(top.redF() * a + under.redF() * (1 - a)),
                                static_cast<float>(top.greenF() * a + under.greenF() * (1 - a)),
                                static_cast<float>(top.blueF() * a + under.blueF() * (1 - a)));
    };
    // The selection wins over the kind's colour, and that over the alert tint. row_bg follows what
    // was painted, as the text colours below are worked out against it.
    QColor row_bg = pal.color(QPalette::Base);
    if (selected) {
        row_bg = pal.color(QPalette::Highlight);
        p->fillRect(r, row_bg);
    } else if (bg != 0) {
        p->fillRect(r, QColor::fromRgba(bg));
        row_bg = over(QColor::fromRgba(bg), row_bg);
    } else if (alert) {
        QColor tint = look.accent;
        tint.setAlpha(38);
        p->fillRect(r, tint);
        row_bg = over(tint, row_bg);
    }
    if (alert) p->fillRect(QRect(r.left(), r.top(), px(3, sc), r.height()), look.accent);

    const QColor text_color = theme_legible_color(
        selected ? pal.color(QPalette::HighlightedText) : pal.color(QPalette::Text), row_bg);
    QColor faded = text_color;
    faded.setAlpha(150);
    // Flattened onto the background first, so that the legibility is judged on the colour as it
    // would appear.
    const QColor dim = theme_legible_color(over(faded, row_bg), row_bg);
    const QColor accent = theme_legible_color(look.accent, row_bg);
    QFont font = option.font;
    const QFontMetrics fm(font);
    // Has to agree with log_row_height, or lines would be cut or leave a gap.
    const int line_h = fm.height() + 1;

    // Kind badge: its letter in black or white, whichever reads on it.
    const QRect badge = badge_rect(r, sc);
    p->setPen(Qt::NoPen);
    p->setBrush(accent);
    p->drawEllipse(badge);
    QFont bf = font;
    bf.setBold(true);
    bf.setPointSizeF(std::max(6.0, font.pointSizeF() * 0.75));
    p->setFont(bf);
    p->setPen(color_contrast(accent, Qt::white) >= color_contrast(accent, Qt::black) ? Qt::white : Qt::black);
    p->drawText(badge, Qt::AlignCenter, QString::fromLatin1(look.badge));

    // Time.
    p->setFont(font);
    const QRect when = when_rect(r, fm, sc);
    p->setPen(dim);
    p->drawText(when, Qt::AlignLeft | Qt::AlignVCenter, index.data(TLogTreeModel::WhenRole).toString());
    int x = when.right() + 1;

    // Right side: copy button, open button, repeat and count texts.
    int right = r.right() - px(kPad, sc);
    // The buttons are drawn as shapes (symbol glyphs are missing from many
    // fonts), in design units on a painter scaled to the window's factor:
    // lines and corners grow with the button.
    auto frame = [&](const QRect& b) {
        // This save has no restore in the lambda: the caller draws its symbol in the 20 by 20
        // units and then restores.
        p->save();
        p->translate(b.topLeft());
        p->scale(b.width() / double(kButton), b.height() / double(kButton));
        p->setPen(QPen(dim, 1));
        p->setBrush(Qt::NoBrush);
        p->drawRoundedRect(QRectF(0.5, 0.5, kButton - 1, kButton - 1), 4, 4);
        p->setPen(QPen(text_color, 1.2));
    };
    const QRect copy = copy_button_rect(r, sc);
    frame(copy);
    {
        const QRectF back(5.5, 4.5, 7, 8);
        p->drawRect(back);
        p->setBrush(selected ? pal.color(QPalette::Highlight) : pal.color(QPalette::Base));
        p->drawRect(back.translated(3, 3));
    }
    p->restore();
    // right moves inwards past each item drawn, and the next one ends there.
    right = copy.left() - px(kPad, sc);
    if (!index.data(TLogTreeModel::OpenRole).toString().isEmpty()) {
        const QRect open = open_button_rect(r, sc);
        frame(open);
        const QPointF a(6.5, kButton - 6.5), b(kButton - 6.5, 6.5);
        p->drawLine(a, b);
        p->drawLine(b, b + QPointF(-5, 0));
        p->drawLine(b, b + QPointF(0, 5));
        p->restore();
        right = open.left() - px(kPad, sc);
    }
    QFont small = font;
    small.setPointSizeF(std::max(6.0, font.pointSizeF() * 0.85));
    const QFontMetrics sfm(small);
    p->setFont(small);
    for (int role : {int(TLogTreeModel::CountRole), int(TLogTreeModel::RepeatRole)}) {
        const QString t = index.data(role).toString();
        if (t.isEmpty()) continue;
        const int w = sfm.horizontalAdvance(t) + px(kPad, sc);
        p->setPen(role == TLogTreeModel::RepeatRole ? accent : dim);
        p->drawText(QRect(right - w, r.top() + px(2, sc), w, line_h), Qt::AlignRight | Qt::AlignVCenter, t);
        right -= w + px(kPad, sc);
    }

    // Text lines.
    p->setFont(font);
    p->setPen(text_color);
    // A narrow row can bring right below x; the width then stays 0 and does not go negative.
    const int text_w = std::max(0, right - x);
    const QStringList lines = index.data(TLogTreeModel::LinesRole).toStringList();
    int y = r.top() + 2;
    for (const auto& l : lines) {
        // Lines that do not fit are left out. In a row of height 52 that starts at 0, with line_h
        // 16, lines start at 2, 18 and 34; a fourth at 50 would end at 66, beyond the bottom.
        if (y + line_h > r.bottom() + 2) break;
        p->drawText(QRect(x, y, text_w, line_h), Qt::AlignLeft | Qt::AlignVCenter,
                    fm.elidedText(l, Qt::ElideRight, text_w));
        y += line_h;
    }
    p->restore();
}

QSize TLogItemDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const {
    const QSize s = index.data(Qt::SizeHintRole).toSize();
    return QSize(option.rect.width() > 0 ? option.rect.width() : 200, s.height());
}

bool TLogItemDelegate::editorEvent(QEvent* event, QAbstractItemModel*, const QStyleOptionViewItem& option,
                                   const QModelIndex& index) {
    if (event->type() != QEvent::MouseButtonRelease) return false;
    auto* me = static_cast<QMouseEvent*>(event);
    if (me->button() != Qt::LeftButton) return false;
    const QPoint pos = me->position().toPoint();
    const QRect copy = copy_button_rect(option.rect, scale());
    if (copy.contains(pos)) {
        // Copies by the view's selection and current row, not by index. The rectangles are in
        // viewport coordinates, so the point is mapped from the viewport.
        view_->copy_to_clipboard(view_->viewport()->mapToGlobal(copy.center()));
        return true;
    }
    const QString file = index.data(TLogTreeModel::OpenRole).toString();
    if (!file.isEmpty() && open_button_rect(option.rect, scale()).contains(pos)) {
        TYuqLogTreeview::open_event_file(file, view_->viewport());
        return true;
    }
    return false;
}

bool TLogItemDelegate::helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                                 const QModelIndex& index) {
    return QStyledItemDelegate::helpEvent(event, view, option, index);
}

// ============================================================ view
TYuqLogTreeview::TYuqLogTreeview(QWidget* parent)
    : QTreeView(parent),
      styles_(new TLogItemStyleLookups(this)),
      model_(new TLogTreeModel(styles_, this)),
      delegate_(new TLogItemDelegate(this)) {
    setObjectName("YuqLogTreeview");
    setProperty("styleLookup", "YuqLogTreeViewStyle");
    setHeaderHidden(true);
    setUniformRowHeights(false);
    setItemDelegate(delegate_);
    setModel(model_);
    setMouseTracking(true);
    model_->set_text_height(fontMetrics().height());
}

TYuqLogTreeview::~TYuqLogTreeview() {
    // The view lets go of the model and deletes it while it is still whole itself, instead of
    // leaving that to the deletion of its children in the QObject destructor.
    setModel(nullptr);
    delete model_;
    model_ = nullptr;
}

void TYuqLogTreeview::changeEvent(QEvent* e) {
    QTreeView::changeEvent(e);
    if (e->type() == QEvent::FontChange && model_) {
        model_->set_text_height(fontMetrics().height());
        emit styles_->texts_changed();
    }
}

log::ILogEventPtr TYuqLogTreeview::selected_event() const {
    auto* r = model_->row_of(currentIndex());
    // The current index can stay on a row that is not selected, after the selection is cleared for
    // instance.
    if (!r || !selectionModel()->isSelected(currentIndex())) return nullptr;
    return r->log_event();
}

bool TYuqLogTreeview::select_event(const log::ILogEventPtr& event) {
    auto* r = model_->ensure_row(event);
    if (!r) return false;
    const QModelIndex i = model_->index_of(r);
    // An index inside a closed group has no place on the screen, so its ancestors are opened
    // before the scrolling.
    for (QModelIndex p = i.parent(); p.isValid(); p = p.parent()) expand(p);
    setCurrentIndex(i);
    selectionModel()->select(i, QItemSelectionModel::ClearAndSelect);
    scrollTo(i);
    return true;
}

QString TYuqLogTreeview::copy_text() const {
    std::string text;
    const bool multi = selectionMode() == QAbstractItemView::ExtendedSelection ||
                       selectionMode() == QAbstractItemView::MultiSelection;
    if (multi) {
        auto dupes = log::new_log_event_dictionary();
        // Goes by tree order, not by the order in which the rows were selected.
        for (auto* r : model_->rows_in_order()) {
            if (!selectionModel()->isSelected(model_->index_of(r))) continue;
            if (auto e = r->log_event()) text += e->print(dupes, 4, "{time} {type}", false, true);
        }
    } else if (auto* r = model_->row_of(currentIndex())) {
        if (auto e = r->log_event()) text = e->print(nullptr, 4, "{time} {type}", false, true);
    }
    return QString::fromStdString(text);
}

void TYuqLogTreeview::copy_to_clipboard(const QPoint& global_button_centre) {
    auto* cb = QGuiApplication::clipboard();
    if (!cb) return;
    cb->setText(copy_text());
    emit copy_button_clicked(global_button_centre);
}

namespace {
std::mutex g_opener_lock;
std::function<void(const std::string&)>& opener_slot() {
    static std::function<void(const std::string&)> opener;
    return opener;
}
}  // namespace

void TYuqLogTreeview::set_file_opener(std::function<void(const std::string&)> opener) {
    std::lock_guard lk(g_opener_lock);
    opener_slot() = std::move(opener);
}

// False for an empty name. Otherwise it returns the answer of ask_off_window, to which it gives
// two steps: the look for the file, and what to do with the result.
bool TYuqLogTreeview::open_event_file(const QString& file, QWidget* anchor) {
    const std::string f = file.toStdString();
    if (f.empty()) return false;
    // The output, working or source file may lie on a slow or hung mount:
    // looked for off the window's thread, and opened only while the window
    // that asked is still shown (one asked without a window is the
    // program's).
    QObject* owner = anchor ? static_cast<QObject*>(anchor) : QCoreApplication::instance();
    return ask_off_window(
        owner, [f] { return window_look_file_exists(f, true); },
        [f, anchor](bool there) {
            if (anchor && !anchor->isVisible()) return;
            if (!there) {
                tell_at(QString::fromStdString(base::translate_fmt("file not found: %s", {f})), anchor);
                return;
            }
            std::function<void(const std::string&)> opener;
            {
                // Copied under the lock and called outside it, so an opener that sets another one
                // does not deadlock.
                std::lock_guard lk(g_opener_lock);
                opener = opener_slot();
            }
            if (opener)
                opener(f);
            else
                desktop_open(f, false, anchor);
        },
        anchor);
}

}  // namespace orvid::gui
