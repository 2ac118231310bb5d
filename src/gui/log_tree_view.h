// src/gui/log_tree_view.h
#pragma once
// A tree view that shows one log group and follows it live.
//
// Every event below the display root is a row. Rows are made lazily: the
// top level at once, a group's children when the group is expanded (or when
// a caller needs the row of one of them), at most events_display_limit of
// them per group. The logging engine tells a row of changes through
// ILogEventGuiAdapter from whatever thread logs; the row only flips an atomic
// flag and posts one refresh to the GUI thread, so any number of updates
// before the GUI runs cost one refresh. A row holds its event weakly: the
// event may go away while its row exists, and the row is then removed.
//
// Ownership: the view owns its model, its settings and its delegate; the
// model owns the rows; an event holds its row's adapter (the logging engine's
// rule) and a row only a weak link back. Everything but the adapter calls runs
// on the GUI thread.
#include <QAbstractItemModel>
#include <QFontMetrics>
#include <QStyledItemDelegate>
#include <QTreeView>
#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "log/log_interfaces.h"

namespace orvid::gui {

class TLogTreeModel;
class TYuqLogTreeview;

// The per-kind style names and background colours and the display settings
// every row reads. Changes act on the rows of the view that owns it.
class TLogItemStyleLookups : public QObject {
    Q_OBJECT
public:
    explicit TLogItemStyleLookups(QObject* parent = nullptr);

    // The style name of a kind as stored (LK_UNDEFINED: the default one).
    QString style_name(log::Tlog_kind kind) const;
    void set_style_name(log::Tlog_kind kind, const QString& name);
    // The style a row of that kind takes: its own name, else the default.
    QString effective_style(log::Tlog_kind kind) const;
    // 0xAARRGGBB; 0 is no colour.
    uint32_t bgcolor(log::Tlog_kind kind) const;
    void set_bgcolor(log::Tlog_kind kind, uint32_t color);

    int events_display_limit() const { return limit_; }
    // Also makes the logging engine keep at least that many first items of
    // each group (log::log_retention), so that the rows it allows have their
    // events; 0 or less (no limit) leaves the engine's bound as it is.
    void set_events_display_limit(int v);
    bool translated() const { return translated_; }
    void set_translated(bool v);
    float minimum_height() const { return minimum_height_; }
    void set_minimum_height(float v);

    // Copies names, colours, the display limit and `translated` (not the
    // minimum height).
    void assign(const TLogItemStyleLookups& other);

    static QString default_style_name(log::Tlog_kind kind);

signals:
    void style_changed(int kind);
    void bgcolor_changed(int kind);
    void texts_changed();

private:
    std::array<QString, log::kLogKindCount> names_;
    std::array<uint32_t, log::kLogKindCount> colors_{};
    int limit_ = 1000;
    bool translated_ = true;
    float minimum_height_ = 20;
};

// One row: the view side of one event. Created and destroyed by the model.
class TYuqLogTreeviewItem : public log::ILogEventGuiAdapter,
                            public std::enable_shared_from_this<TYuqLogTreeviewItem> {
public:
    struct Link;  // the model, as far as another thread may reach it

    TYuqLogTreeviewItem(std::shared_ptr<Link> link, const log::ILogEventPtr& event,
                        const log::ILogGuiGlobalSettingPtr& settings);

    // ILogEventGuiAdapter
    void* gui_object() override { return this; }
    log::ILogEventPtr log_event() override { return NmLogEvent.lock(); }
    log::ILogGuiGlobalSettingPtr global_setting() override { return NmGuiSettings.lock(); }
    std::string StyleLookup() override;
    void SetStyleLookup(std::string_view v) override;
    void update_events(const log::ILogEventPtr& aEvent, bool is_added) override;
    void delete_events() override;
    void sync_events() override;
    void refresh_display() override;

    // ----- GUI thread only
    TYuqLogTreeviewItem* parent_row() const { return parent_; }
    int row_count() const { return static_cast<int>(children_.size()); }
    TYuqLogTreeviewItem* child(int i) const { return children_[static_cast<size_t>(i)].get(); }
    log::Tlog_kind kind() const { return kind_; }
    const QString& style() const { return style_; }
    const QStringList& lines() const { return lines_; }
    const QString& when_text() const { return when_; }
    const QString& count_text() const { return count_; }
    bool repeat_visible() const { return repeat_visible_; }
    const QString& repeat_text() const { return repeat_; }
    bool open_visible() const { return !file_uri_.isEmpty(); }
    const QString& file_uri() const { return file_uri_; }
    uint32_t bgcolor() const { return bgcolor_; }
    bool bg_animate() const { return bg_animate_; }
    QString hint() const { return hint_; }
    int height() const { return height_; }
    bool is_group() const { return is_group_; }
    int child_event_count() const { return child_events_; }
    // How many times the texts were refreshed (the first fill included).
    int refresh_count() const { return refresh_count_; }
    bool needs_refresh() const { return FNeedGuiRefresh.load() != 0; }

private:
    friend class TLogTreeModel;
    std::weak_ptr<log::ILogEvent> NmLogEvent;
    std::weak_ptr<log::ILogGuiGlobalSetting> NmGuiSettings;
    std::atomic<int> FNeedGuiRefresh{1};
    std::atomic<bool> destroying_{false};
    std::shared_ptr<Link> link_;

    TYuqLogTreeviewItem* parent_ = nullptr;
    int row_ = 0;
    std::vector<std::shared_ptr<TYuqLogTreeviewItem>> children_;
    bool fetched_ = false;  // its children are shown (expanded or asked for)

    log::Tlog_kind kind_ = log::LK_UNDEFINED;
    QString style_;
    QStringList lines_;
    QString when_, count_, repeat_, file_uri_, hint_;
    bool repeat_visible_ = false;
    bool is_group_ = false;
    int child_events_ = 0;
    uint32_t bgcolor_ = 0;
    bool bg_animate_ = false;
    int height_ = 0;
    int refresh_count_ = 0;
};

// The model over the display root. GUI thread only, except the adapter calls
// the logging engine makes on the rows and on the root.
class TLogTreeModel : public QAbstractItemModel, public log::ILogGuiGlobalSetting {
    Q_OBJECT
public:
    enum Roles {
        KindRole = Qt::UserRole + 1,
        StyleRole,
        WhenRole,
        CountRole,
        RepeatRole,    // empty when hidden
        OpenRole,      // the file of the open button, empty when hidden
        BgColorRole,   // uint 0xAARRGGBB, 0: none
        BgAnimateRole,
        LinesRole,
    };

    TLogTreeModel(TLogItemStyleLookups* styles, QObject* parent = nullptr);
    ~TLogTreeModel() override;

    log::ILogGroupPtr display_root() const { return root_; }
    // Nothing when it is the current root; otherwise the rows are rebuilt.
    void set_display_root(const log::ILogGroupPtr& root);

    TYuqLogTreeviewItem* row_of(const QModelIndex& index) const;
    QModelIndex index_of(const TYuqLogTreeviewItem* row) const;
    // The row of an event below the root, making the rows of its ancestors
    // on the way (within the display limit); nullptr when it is not shown.
    TYuqLogTreeviewItem* ensure_row(const log::ILogEventPtr& event);
    // Every row in display order (parents before children).
    std::vector<TYuqLogTreeviewItem*> rows_in_order() const;

    // QAbstractItemModel
    QModelIndex index(int row, int column, const QModelIndex& parent = {}) const override;
    QModelIndex parent(const QModelIndex& child) const override;
    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    bool hasChildren(const QModelIndex& parent = {}) const override;
    bool canFetchMore(const QModelIndex& parent) const override;
    void fetchMore(const QModelIndex& parent) override;
    QVariant data(const QModelIndex& index, int role) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

    // ILogGuiGlobalSetting (the rows' settings)
    std::string GetLogItemStyleLookup(log::Tlog_kind kind) override;
    uint32_t GetLogItemBgColor(log::Tlog_kind kind) override;
    int events_display_limit() override { return styles_->events_display_limit(); }
    void set_events_display_limit(int v) override { styles_->set_events_display_limit(v); }
    bool translated() override { return styles_->translated(); }
    void set_translated(bool v) override { styles_->set_translated(v); }
    float minimum_height() override { return styles_->minimum_height(); }
    void set_minimum_height(float v) override { styles_->set_minimum_height(v); }

    // The height of one text line the rows are measured with.
    void set_text_height(int h) { text_height_ = h; }
    // Runs what the rows and the root have posted (tests; the event loop does
    // it otherwise).
    static void process_posted();

private:
    friend class TYuqLogTreeviewItem;
    class RootAdapter;

    std::shared_ptr<TYuqLogTreeviewItem> make_row(const log::ILogEventPtr& event, TYuqLogTreeviewItem* parent,
                                                  int row);
    void fill_texts(TYuqLogTreeviewItem& row);
    void sync_row(TYuqLogTreeviewItem& row, bool force);
    void refresh_posted(const std::shared_ptr<TYuqLogTreeviewItem>& row);
    void remove_posted(const std::shared_ptr<TYuqLogTreeviewItem>& row);
    void append_top(const std::vector<std::weak_ptr<log::ILogEvent>>& events);
    void detach_rows(std::vector<std::shared_ptr<TYuqLogTreeviewItem>>& rows);
    bool is_ours(const log::ILogEventGuiAdapterPtr& a) const;
    void rows_changed(const std::vector<log::ILogEventGuiAdapterPtr>& adapters, bool restyle);
    void rebuild();
    void on_style_changed(int kind);
    void on_bgcolor_changed(int kind);
    void on_texts_changed();

    TLogItemStyleLookups* styles_;
    std::shared_ptr<TYuqLogTreeviewItem::Link> link_;
    std::shared_ptr<log::ILogGuiGlobalSetting> settings_;  // this, without ownership
    std::shared_ptr<RootAdapter> root_adapter_;
    log::ILogGroupPtr root_;
    std::vector<std::shared_ptr<TYuqLogTreeviewItem>> top_;
    int text_height_ = 14;
};

// Draws a row: kind badge, time, text lines, child count, repeat text, and
// the open and copy buttons at the right.
class TLogItemDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    explicit TLogItemDelegate(TYuqLogTreeview* view);
    void paint(QPainter* p, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    bool editorEvent(QEvent* event, QAbstractItemModel* model, const QStyleOptionViewItem& option,
                     const QModelIndex& index) override;
    bool helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                   const QModelIndex& index) override;

    // Where the kind's badge, the time (in the row's font) and the buttons of
    // a row drawn in rect stand, at the window scale given (their sizes and
    // gaps are design sizes).
    static QRect badge_rect(const QRect& rect, double scale = 1.0);
    static QRect when_rect(const QRect& rect, const QFontMetrics& fm, double scale = 1.0);
    static QRect copy_button_rect(const QRect& rect, double scale = 1.0);
    static QRect open_button_rect(const QRect& rect, double scale = 1.0);

private:
    // The scale of the view's window.
    double scale() const;

    TYuqLogTreeview* view_;
};

// The log tree view control.
class TYuqLogTreeview : public QTreeView {
    Q_OBJECT
public:
    explicit TYuqLogTreeview(QWidget* parent = nullptr);
    ~TYuqLogTreeview() override;

    log::ILogGroupPtr display_root() const { return model_->display_root(); }
    void set_display_root(const log::ILogGroupPtr& root) { model_->set_display_root(root); }
    TLogItemStyleLookups* item_styles() const { return styles_; }
    TLogTreeModel* log_model() const { return model_; }

    // The event of the current row; nil when none or when it is gone.
    log::ILogEventPtr selected_event() const;
    // Makes the event's row current and selected (its ancestors expanded);
    // false when the event has no row.
    bool select_event(const log::ILogEventPtr& event);

    int events_display_limit() const { return styles_->events_display_limit(); }
    void set_events_display_limit(int v) { styles_->set_events_display_limit(v); }
    bool translated() const { return styles_->translated(); }
    void set_translated(bool v) { styles_->set_translated(v); }
    float minimum_height() const { return styles_->minimum_height(); }
    void set_minimum_height(float v) { styles_->set_minimum_height(v); }

    // The text the copy button puts on the clipboard: with multi-selection
    // every selected row in display order (an event below several selected
    // groups once), otherwise the current row; empty when nothing is selected.
    QString copy_text() const;
    // The copy button's work: the clipboard gets copy_text(), then
    // copy_button_clicked is emitted with the button's place on the screen.
    void copy_to_clipboard(const QPoint& global_button_centre);
    // The open button's work: the event's file is looked for off the
    // window's thread; once found it is opened with the desktop's program,
    // else the user is told at anchor. Nothing happens when anchor (the
    // window that asked) is gone or hidden by then. True when the look
    // started.
    static bool open_event_file(const QString& file, QWidget* anchor);
    // Test seam: opens a found file in place of the desktop's program.
    static void set_file_opener(std::function<void(const std::string&)> opener);

signals:
    void copy_button_clicked(QPoint global_centre);

protected:
    void changeEvent(QEvent* e) override;

private:
    TLogItemStyleLookups* styles_;
    TLogTreeModel* model_;
    TLogItemDelegate* delegate_;
};

// The height of a row of `lines` lines of text whose line is text_height high.
int log_row_height(int text_height, int lines, float minimum_height);
// "hh:nn:ss.zzz" of a date-time (days since 1899-12-30).
QString log_when_text(double when);

}  // namespace orvid::gui
