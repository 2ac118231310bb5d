// src/gui/settings_styles.h
#pragma once
// Widgets of the settings window's style book that carry behaviour of their
// own: the root of every styled item (keeps its accept frame over it), the
// lists of the ordered choice editor (drag and drop of rows), the list of
// the settings' groups and the icon of a setting (drawn from its style
// lookup name). GUI thread only.
#include <QFrame>
#include <QLabel>
#include <QListWidget>
#include <QPointer>
#include <QString>
#include <functional>
#include <vector>

namespace orvid::gui {

// Root widget of a styled item. Its "ErrorFrame" child, when it has one,
// always covers it, drawn under the other children (its fill tints the
// item's background, never the icon, the texts or the controls) and
// transparent to the mouse.
class TStyleRoot : public QFrame {
public:
    explicit TStyleRoot(QWidget* parent = nullptr);
    void set_error_frame(QFrame* frame);

protected:
    void resizeEvent(QResizeEvent* e) override;

private:
    QPointer<QFrame> frame_;
};

// A list whose rows are widgets (setItemWidget): it asks for the width its
// widest row needs, so that a layout never gives it less and no row's name
// or control is cut. A row's need follows its fonts (the window scale); the
// list asks again when its own font changes, and rows_changed() tells it
// that rows were put in or a row's content changed.
// Given a room narrower than that (a window held to a small screen), it asks
// for the room only: its rows keep the width they need and the list scrolls
// sideways to them.
class TWidgetRowList : public QListWidget {
    Q_OBJECT
public:
    using QListWidget::QListWidget;
    QSize minimumSizeHint() const override;
    void rows_changed() { updateGeometry(); }
    // The width the list needs to show its widest row whole (its frame and
    // its vertical scroll bar included), of every row or of those shown
    // only; 0 without rows.
    int rows_need(bool shown_only = false) const;
    // The most the list asks for; 0: no limit, and no sideways scrolling.
    void set_room(int width);
    int room() const { return room_; }

protected:
    // A row whose needs changed once it was laid out (shown, polished by the
    // window's sheet, given other rows) tells the view's viewport, which
    // holds no layout to pass it on; the view lays its rows out again after
    // they were polished. Either way the list asks again when the room its
    // rows need changed.
    bool viewportEvent(QEvent* e) override;
    void updateGeometries() override;
    // The view lays its rows out again by itself only when it changes in
    // height: narrower, it would keep them as wide as they were.
    void resizeEvent(QResizeEvent* e) override;

private:
    void ask_again_if_changed();
    // The rows as wide as the widest one needs while the room is short of
    // that (the view then scrolls sideways), else as wide as the view.
    void spread_rows();
    int widest_row(bool shown_only) const;
    int asked_width_ = -1;
    int room_ = 0;
};

// A list of names its view draws itself (no row widgets): it tells the
// width that shows its widest shown name whole, and says when that width
// changed (names put in, shown or hidden, its font changed), for a window
// that sizes it by hand.
class TNameList : public QListWidget {
    Q_OBJECT
public:
    using QListWidget::QListWidget;
    // Its frame and the vertical scroll bar's room included: the room is
    // kept whether the bar shows or not, as more names may show later.
    int names_need() const;
    // The names that width is for (every one by default).
    void set_measured(std::function<bool(const QListWidgetItem*)> measured) { measured_ = std::move(measured); }

signals:
    void names_need_changed();

protected:
    // The view lays its items out again after any of them was shown or
    // hidden.
    void updateGeometries() override;

private:
    std::function<bool(const QListWidgetItem*)> measured_;
    int told_need_ = -1;
};

// A list whose rows can be dragged with the mouse (left button from a row, or
// right button anywhere on a selection) onto itself or onto its partner list.
// The drag carries the source list and the selected row numbers; a drop
// hands them to on_drop with the target row (the row under the point, or the
// last row when the point is below the last one).
class TOrderedList : public TWidgetRowList {
public:
    explicit TOrderedList(QWidget* parent = nullptr);
    // Partner lists whose drags this list accepts (itself always).
    void accept_drops_from(QListWidget* other) { partners_.push_back(other); }
    std::function<void(QListWidget* source, std::vector<int> rows, int target)> on_drop;
    // The rows selected, in list order.
    std::vector<int> selected_rows() const;
    // The target row of a drop at a viewport point.
    int target_row_at(const QPoint& viewport_pos) const;
    static const char* mime_type();

protected:
    void mousePressEvent(QMouseEvent* e) override;
    void startDrag(Qt::DropActions supported) override;
    void dragEnterEvent(QDragEnterEvent* e) override;
    void dragMoveEvent(QDragMoveEvent* e) override;
    void dropEvent(QDropEvent* e) override;

private:
    bool accepts(const QObject* source) const;
    std::vector<QPointer<QListWidget>> partners_;
};

// The icon of a setting or a group: a rounded badge whose colour and letters
// come from its style lookup name ("IconVideoh264" shows "h2").
class TSettingIcon : public QLabel {
    Q_OBJECT
public:
    explicit TSettingIcon(QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* e) override;
};

// A style sheet template with the theme's colours put in: "@window",
// "@base", "@text", "@mid", "@midlight", "@link", "@highlight" and
// "@muted" are replaced by the light or the dark theme's colours.
QString themed_sheet(const char* sheet_template, bool dark);

}  // namespace orvid::gui
