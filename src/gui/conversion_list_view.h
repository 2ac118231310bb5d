// src/gui/conversion_list_view.h
#pragma once
// What lets the conversion list hold thousands of rows: a delegate that
// paints each row from its look (TVexaItem::look), and a binder that gives a
// row its real widget when the user points at it or presses on it, keeps a
// few widgets of the rows in use, and releases the others. Adding a row adds
// a list item and no widget, so neither adding nor scrolling grows with the
// number of rows.
//
// One binder per list, a child of the list, made by the first
// TVexaItem::AddToListbox. GUI thread only.
#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <QStyledItemDelegate>
#include <QTimer>
#include <functional>
#include <vector>

class QAbstractButton;
class QListWidget;

namespace orvid::gui {

class TVexaItem;

class TVexaListBinder : public QObject {
    Q_OBJECT
public:
    // The data role of a list item that holds its row, a guarded pointer:
    // a row deleted with its list leaves nothing dangling behind.
    static constexpr int kItemRole = Qt::UserRole + 0x5658;
    static QVariant row_data(TVexaItem* row);
    static TVexaItem* row_of(const QVariant& data);
    // Widgets kept for rows out of use before the oldest are released.
    static constexpr int kMaxLiveWidgets = 24;
    // The row under the pointer gets its widget once the pointer has rested
    // and the list has been still this long; rows passing under a moving
    // pointer or a scrolling list stay painted.
    static constexpr int kSettleMs = 120;

    // The list's binder, made with its delegate on first use.
    static TVexaListBinder* attach(QListWidget* list);
    // The list's binder; nullptr when it has none.
    static TVexaListBinder* find(QListWidget* list);

    // A row got its widget or was used: it becomes the most recent.
    void touch(TVexaItem* item);
    // Releases widgets beyond the limit, oldest first, except pinned rows and
    // the row under the pointer.
    void trim();
    // A painted row's look changed: it is repainted with the others that
    // changed, once the current events are done.
    void row_changed(TVexaItem* item);
    // A painted row shows the busy indicator: keep it moving while it shows.
    void animate_pending();
    // The rows that have a widget now.
    int live_count() const;
    // A row's speed settings opened (open) or folded, or a row that had them
    // open left the list: the rows take the width this asks for, and the
    // row that opened them keeps its buttons in view.
    void folding_changed(TVexaItem* row, bool open);
    // The narrowest the rows go at factor 1 (TVexaItemDelegate's widths).
    int row_width() const;
    // The window's scale factor and theme, as the painted rows follow them.
    double scale() const;
    bool dark() const;
    // 0..1: where the busy indicator's block is.
    double pending_phase() const;
    QListWidget* list() const { return list_; }
    // Told the rows in view, top to bottom, a moment after the list scrolled,
    // changed its size or its rows (at most once per kInViewMs), so that
    // their work is done first.
    static constexpr int kInViewMs = 100;
    void set_in_view_sink(std::function<void(const std::vector<TVexaItem*>&)> sink);
    // The rows in view now, top to bottom.
    std::vector<TVexaItem*> rows_in_view() const;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    explicit TVexaListBinder(QListWidget* list);
    void hover(const QPoint& viewport_pos);
    void settled();
    void use_row_under_pointer(bool make_widget);
    void pulse();
    void window_changed(bool scale_changed);
    void repaint_changed();
    void view_may_have_changed();
    void tell_in_view();

    QListWidget* list_;
    QObject* list_object_;  // the same, asked what it still is while it is destroyed
    std::vector<QPointer<TVexaItem>> live_;  // least recently used first
    QPointer<TVexaItem> hovered_;
    QPoint pointer_;  // in the viewport
    bool have_pointer_ = false;
    QTimer settle_;
    QTimer pulse_;
    QTimer repaint_;
    QTimer in_view_;
    std::function<void(const std::vector<TVexaItem*>&)> in_view_sink_;
    std::vector<QPointer<TVexaItem>> told_in_view_;
    std::vector<QPointer<TVexaItem>> changed_;
    // Rows came or went since the last repaint: the list's layout may be
    // pending, and asking a row's rectangle then lays out every row.
    bool rows_moved_ = false;
    QElapsedTimer clock_;
    QElapsedTimer since_scroll_;
    QPointer<QAbstractButton> pending_click_;
    QPointer<QWidget> watched_window_;
    bool unfolded_ = false;  // a row of the list has its speed settings open
};

class TVexaItemDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    // A row's width at factor 1 with its speed settings open (what its parts
    // need, the name and the detail at their narrowest, and a few pixels
    // for the rounding of the parts at a factor): the window makes its list
    // that wide where the screen has room for it. A 960 pixels wide screen
    // has room for it at factor 1, and so has a 1920 pixels wide one at 2,
    // beside the side bar and the list's vertical scroll bar.
    static constexpr int kRowWidth = 856;
    // The narrowest a folded row goes (its name and detail shortened). The
    // rows are as wide as the list, never narrower than that while every
    // row is folded, nor than kRowWidth while one is open: a list narrower
    // than its rows scrolls sideways.
    static constexpr int kFoldedRowWidth = 352;

    explicit TVexaItemDelegate(TVexaListBinder* binder);
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;

private:
    TVexaListBinder* binder_;
};

}  // namespace orvid::gui
