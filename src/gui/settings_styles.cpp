// src/gui/settings_styles.cpp
// The settings window's style book: one builder per style name, each making
// a widget whose named children are the elements the editor binds.
#include "gui/settings_styles.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QDrag>
#include <QDragEnterEvent>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QIcon>
#include <QResizeEvent>
#include <QScrollBar>
#include <QStyleOptionFrame>
#include <QStyleOptionMenuItem>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>

#include "gui/html_label.h"
#include "gui/settings_editor.h"
#include "gui/theme.h"

namespace orvid::gui {

// ---------------------------------------------------------------------------
// TStyleRoot

TStyleRoot::TStyleRoot(QWidget* parent) : QFrame(parent) { setObjectName("StyleRoot"); }

// The frame is a backdrop as large as the whole item and lies under the item's other children.
// Passing null forgets it, and resizeEvent then has nothing to follow.
void TStyleRoot::set_error_frame(QFrame* frame) {
    frame_ = frame;
    if (!frame) return;
    // Clicks that land on the frame between the controls go through to the item below it.
    frame->setAttribute(Qt::WA_TransparentForMouseEvents);
    frame->setGeometry(rect());
    frame->lower();
}

// No layout holds the error frame, so its size is set by hand at each resize; without this it
// would keep the size it had when it was given.
void TStyleRoot::resizeEvent(QResizeEvent* e) {
    QFrame::resizeEvent(e);
    if (frame_) {
        frame_->setGeometry(rect());
        frame_->lower();
    }
}

// ---------------------------------------------------------------------------
// TWidgetRowList

int TWidgetRowList::widest_row(bool shown_only) const {
    // Stays 0 when no item has a row widget, or when shown_only leaves none; rows_need passes that
    // 0 on to mean that there is nothing to measure.
    int widest = 0;
    for (int i = 0; i < count(); ++i)
        if (QWidget* row = shown_only && item(i)->isHidden() ? nullptr : itemWidget(item(i))) {
            // A row not shown yet has not taken the window's sheet (its
            // paddings and borders) yet.
            row->ensurePolished();
            widest = std::max(widest, row->minimumSizeHint().width());
        }
    return widest;
}

// The view's width that shows the widest row uncut: a row of 300 with a frame of 1 and a scroll
// bar of 16 gives 300 + 2 + 16 = 318.
int TWidgetRowList::rows_need(bool shown_only) const {
    const int widest = widest_row(shown_only);
    if (widest == 0) return 0;
    // The vertical scroll bar's room is kept whether it shows or not: a row
    // that fits only without it would be cut once the list grows.
    int width = widest + 2 * frameWidth();
    if (verticalScrollBarPolicy() != Qt::ScrollBarAlwaysOff) width += verticalScrollBar()->sizeHint().width();
    return width;
}

// The rows' need raises the list's own minimum, but not past the room set by set_room: a need of
// 318 in a room of 250 asks for 250, and the rest is reached by scrolling sideways. A room of 0
// sets no limit.
QSize TWidgetRowList::minimumSizeHint() const {
    const QSize own = QListWidget::minimumSizeHint();
    int width = rows_need();
    if (width == 0) return own;
    if (room_ > 0) width = std::min(width, room_);
    return {std::max(own.width(), width), own.height()};
}

// A width of 0 or less lifts the limit and takes the horizontal scroll bar away. An unchanged room
// returns early, so that callers may repeat the call during a layout without starting another one.
void TWidgetRowList::set_room(int width) {
    width = std::max(width, 0);
    if (width == room_) return;
    room_ = width;
    setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
    setHorizontalScrollBarPolicy(room_ > 0 ? Qt::ScrollBarAsNeeded : Qt::ScrollBarAlwaysOff);
    spread_rows();
    updateGeometry();
}

// Switches the rows between following the view (width 0) and being as wide as the widest one. With
// a room of 250, a need of 318 and a widest row of 300, each sized row gets 300; when a search
// leaves rows that need only 240, they go back to 0.
void TWidgetRowList::spread_rows() {
    // The rows shown decide: those a search leaves (the scale's row alone)
    // may fit the view, where their descriptions wrap.
    const int need = rows_need(true);
    const int width = room_ > 0 && need > room_ ? widest_row(true) : 0;
    // The view gives every row the width of its widest item: the rows that
    // set their height carry it (a row without a size of its own keeps the
    // one its delegate gives it).
    for (int i = 0; i < count(); ++i) {
        QListWidgetItem* it = item(i);
        const QSize hint = it->sizeHint();
        if (!itemWidget(it) || hint.height() < 0) continue;
        // Written only when it differs: a new size hint makes the view lay its items out again,
        // which comes back here through updateGeometries and would never settle.
        if (hint.width() != width) it->setSizeHint(QSize(width, hint.height()));
    }
}

// The row widgets are children of the viewport, so a row whose contents changed size announces it
// there with a LayoutRequest. The base class handles the event first, then the list's width is
// checked.
bool TWidgetRowList::viewportEvent(QEvent* e) {
    const bool done = QListWidget::viewportEvent(e);
    if (e->type() == QEvent::LayoutRequest) ask_again_if_changed();
    return done;
}

// The view calls this after it has laid its items out, which also catches rows that were added,
// removed, hidden or shown without any layout request of their own.
void TWidgetRowList::updateGeometries() {
    QListWidget::updateGeometries();
    ask_again_if_changed();
}

// Only a new width makes the rows be laid out again, as a new height does not change the width
// they are given. The delayed call merges the many steps of a window being dragged into fewer
// layouts.
void TWidgetRowList::resizeEvent(QResizeEvent* e) {
    QListWidget::resizeEvent(e);
    if (e->size().width() != e->oldSize().width()) scheduleDelayedItemsLayout();
}

// The rows are spread before the early return because the shown rows may change while the list's
// minimum width does not. Remembering the width last asked for ends the circle in which
// updateGeometry leads to a layout, and the layout back here.
void TWidgetRowList::ask_again_if_changed() {
    if (room_ > 0) spread_rows();
    const int width = minimumSizeHint().width();
    if (width == asked_width_) return;
    asked_width_ = width;
    updateGeometry();
}

// ---------------------------------------------------------------------------
// TNameList

int TNameList::names_need() const {
    // The style sheet's font and paddings must be in place before the entries are measured, else a
    // list not shown yet would report too small a width.
    ensurePolished();
    int widest = 0;
    for (int i = 0; i < count(); ++i) {
        // Hidden names do not count, nor do those the optional measured_ filter turns down;
        // without a filter each shown name counts.
        if (item(i)->isHidden() || (measured_ && !measured_(item(i)))) continue;
        widest = std::max(widest, sizeHintForIndex(model()->index(i, 0)).width());
    }
    // Unlike rows_need, an empty list still answers with the width of its frame and scroll bar,
    // not with 0.
    int width = widest + 2 * frameWidth();
    if (verticalScrollBarPolicy() != Qt::ScrollBarAlwaysOff) width += verticalScrollBar()->sizeHint().width();
    return width;
}

// Tells listeners only about a changed need. The new value is stored before the signal goes out,
// so a listener that resizes this list and so comes back here finds nothing new to tell.
void TNameList::updateGeometries() {
    QListWidget::updateGeometries();
    const int need = names_need();
    if (need == told_need_) return;
    told_need_ = need;
    emit names_need_changed();
}

// ---------------------------------------------------------------------------
// TOrderedList

TOrderedList::TOrderedList(QWidget* parent) : TWidgetRowList(parent) {
    setSelectionMode(QAbstractItemView::ExtendedSelection);
    setDragEnabled(true);
    setAcceptDrops(true);
    setDropIndicatorShown(true);
    // DragDrop and not InternalMove, since rows may also come from a partner list and InternalMove
    // takes only the list's own.
    setDragDropMode(QAbstractItemView::DragDrop);
    setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
}

// Marks drag data made by startDrag. It holds bare row numbers, which mean something only together
// with the list they come from; that is why the drag handlers check the source as well as this
// format.
const char* TOrderedList::mime_type() { return "application/x-orvid-ordered-rows"; }

// Walks the list from the top, so the rows come in ascending order whatever the order in which the
// user selected them.
std::vector<int> TOrderedList::selected_rows() const {
    std::vector<int> rows;
    for (int i = 0; i < count(); ++i)
        if (item(i)->isSelected()) rows.push_back(i);
    return rows;
}

// A drop on no row counts as one on the last: with three rows, the empty space below them gives 2.
// An empty list gives 0, which is then not the number of an existing row, so on_drop has to allow
// for that.
int TOrderedList::target_row_at(const QPoint& viewport_pos) const {
    if (count() == 0) return 0;
    QListWidgetItem* it = itemAt(viewport_pos);
    return it ? row(it) : count() - 1;
}

// The right button drags the selected rows at once. The press is kept from the base class, which
// could change the selection about to be dragged; with nothing selected it is handled as usual.
void TOrderedList::mousePressEvent(QMouseEvent* e) {
    if (e->button() == Qt::RightButton && !selected_rows().empty()) {
        startDrag(Qt::MoveAction);
        return;
    }
    QListWidget::mousePressEvent(e);
}

// Replaces the view's own drag, which would carry the model's items and take the moved ones out
// afterwards. Here only the row numbers travel, as text: rows 0, 2 and 5 become "0,2,5,".
void TOrderedList::startDrag(Qt::DropActions) {
    const auto rows = selected_rows();
    if (rows.empty()) return;
    QByteArray data;
    for (int r : rows) data += QByteArray::number(r) + ",";
    auto* mime = new QMimeData;
    mime->setData(mime_type(), data);
    auto* drag = new QDrag(this);
    // The drag owns the mime data from here on, so it is not deleted in this method.
    drag->setMimeData(mime);
    // The picture: the list cropped to the union of the dragged rows.
    QRect area;
    // The union is a single rectangle: dragging rows 1 and 4 also pictures rows 2 and 3 between
    // them.
    for (int r : rows) area = area.united(visualItemRect(item(r)));
    if (!area.isEmpty()) {
        QPixmap shot = viewport()->grab(area);
        drag->setPixmap(shot);
        // The picture's width is in device pixels but the hot spot in logical ones: 800 pixels at
        // a ratio of 2 give 800 / 2 / 2 = 200, the middle of a picture shown 400 wide. The mouse
        // holds it near its top edge.
        drag->setHotSpot(QPoint(shot.width() / 2 / std::max(1.0, shot.devicePixelRatio()), 4));
    }
    // Returns only when the drag has ended. Its result is not needed, as the drop's receiver has
    // moved the rows through on_drop by then.
    drag->exec(Qt::MoveAction);
}

// The list itself is accepted for reordering, a partner for moving rows across. A drag from
// another program has a null source, which equals neither this list nor a partner, as null
// partners are skipped.
bool TOrderedList::accepts(const QObject* source) const {
    if (source == this) return true;
    for (const auto& p : partners_)
        if (p && p.data() == source) return true;
    return false;
}

void TOrderedList::dragEnterEvent(QDragEnterEvent* e) {
    if (e->mimeData()->hasFormat(mime_type()) && accepts(e->source())) e->acceptProposedAction();
    else e->ignore();
}

// Every position in the list is accepted alike; which row is meant is worked out only at the drop,
// by target_row_at.
void TOrderedList::dragMoveEvent(QDragMoveEvent* e) {
    if (e->mimeData()->hasFormat(mime_type()) && accepts(e->source())) e->acceptProposedAction();
    else e->ignore();
}

// Repeats the checks of the drag handlers, then turns the text back into numbers. The comma after
// the last number leaves an empty part, which is skipped and not read as row 0.
void TOrderedList::dropEvent(QDropEvent* e) {
    if (!e->mimeData()->hasFormat(mime_type()) || !accepts(e->source())) {
        e->ignore();
        return;
    }
    std::vector<int> rows;
    for (const QByteArray& part : e->mimeData()->data(mime_type()).split(','))
        if (!part.isEmpty()) rows.push_back(part.toInt());
    e->setDropAction(Qt::CopyAction);  // the rows are moved by on_drop, not by the view
    e->accept();
    // The row numbers belong to the source list and the target row to this one. The handler gets
    // the source so that it can tell a reordering within this list from a move between two lists.
    if (on_drop) on_drop(qobject_cast<QListWidget*>(e->source()), rows, target_row_at(e->position().toPoint()));
}

// ---------------------------------------------------------------------------
// TSettingIcon

TSettingIcon::TSettingIcon(QWidget* parent) : QLabel(parent) {
    setObjectName("SettingIcon");
    setFixedSize(32, 32);
}

// Draws a badge of two letters taken from the styleLookup property, and nothing while that is
// empty. "IconVideoCodec" loses "Icon", then "Video", and shows "Co".
void TSettingIcon::paintEvent(QPaintEvent*) {
    QString name = property("styleLookup").toString();
    if (name.isEmpty()) return;
    QString letters = name;
    if (letters.startsWith("Icon")) letters = letters.mid(4);
    // The prefixes are tried in this order, so "GroupVideoCodec" loses both of its own. A name
    // that is nothing but a prefix is kept, so that "IconVideo" still shows "Vi" and not an empty
    // badge.
    for (const char* prefix : {"Group", "Video", "Audio"})
        if (letters.startsWith(prefix) && letters.size() > int(strlen(prefix))) letters = letters.mid(strlen(prefix));
    letters = letters.left(2);
    // A hue of the name's own; the lightness gives way where white letters
    // would not read on it.
    const uint h = qHash(name);
    // The remainder keeps the hue in the range 0 to 359: a hash of 725 gives hue 5. The same name
    // gets the same colour at each repaint.
    const QColor c = theme_legible_color(QColor::fromHsl(int(h % 360), 120, 110), Qt::white);
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 7, 7);
    p.fillPath(path, c);
    p.setPen(Qt::white);
    QFont f = font();
    f.setBold(true);
    // A font sized in pixels reports a point size of -1, which setPointSizeF does not take; the
    // lower bound of 6 covers that case too.
    f.setPointSizeF(std::max(6.0, f.pointSizeF()));
    p.setFont(f);
    p.drawText(rect(), Qt::AlignCenter, letters);
}

// ---------------------------------------------------------------------------
// Builders

namespace {

QLabel* title_label(QWidget* parent) {
    auto* l = new QLabel(parent);
    l->setObjectName("text");
    QFont f = l->font();
    f.setBold(true);
    l->setFont(f);
    return l;
}

// The object name is what the editor finds the button by, so the spelling and case used by the
// builders ("btRemove" beside "BtAdd") must stay as they are.
QToolButton* tool_button(QWidget* parent, const char* name, const QString& text, const QString& tip) {
    auto* b = new QToolButton(parent);
    b->setObjectName(name);
    b->setText(text);
    b->setToolTip(tip);
    b->setAutoRaise(true);
    return b;
}

TCSSLookupHtLabel* description_label(QWidget* parent) {
    auto* d = new TCSSLookupHtLabel(parent);
    d->setObjectName("description");
    d->setWordWrap(true);
    d->setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
    // A clicked link is reported by the label's linkActivated signal and not opened by Qt, so
    // links can also lead to places inside the program.
    d->setOpenExternalLinks(false);
    d->setProperty("styleLookup", "SettingDescription");
    return d;
}

// The frame of every setting item: icon, title row with its buttons, the
// editor part given by the caller, the description, and optionally the
// accept frame.
struct Skeleton {
    TStyleRoot* root;
    QHBoxLayout* header;
    QVBoxLayout* body;
};

// The body is returned unfinished: the caller puts its editor below the header and then calls
// finish, which adds the description last. Widgets get the root as an ancestor, so deleting the
// root deletes the whole item.
Skeleton skeleton(QWidget* parent, bool with_reset, bool with_refresh, bool with_frame) {
    auto* root = new TStyleRoot(parent);
    root->setProperty("styleLookup", "SettingItem");
    auto* outer = new QHBoxLayout(root);
    outer->setContentsMargins(8, 6, 8, 6);
    outer->setSpacing(10);
    auto* icon = new TSettingIcon(root);
    outer->addWidget(icon, 0, Qt::AlignTop);
    auto* body = new QVBoxLayout;
    body->setSpacing(4);
    outer->addLayout(body, 1);
    auto* header = new QHBoxLayout;
    header->setSpacing(4);
    header->addWidget(title_label(root), 1);
    if (with_refresh) header->addWidget(tool_button(root, "BtRefresh", QString::fromUtf8("\u27f3"), "Refresh"));
    if (with_reset)
        header->addWidget(tool_button(root, "BtReset", QString::fromUtf8("\u21ba"), "Reset to the default value"));
    body->addLayout(header);
    if (with_frame) {
        // The frame stays out of the layouts, since it must lie behind the whole item and not take
        // a place in it; set_error_frame gives it its size.
        auto* frame = new QFrame(root);
        frame->setObjectName("ErrorFrame");
        frame->hide();
        root->set_error_frame(frame);
    }
    return {root, header, body};
}

// Closes an item begun by skeleton. A null editor is allowed and leaves only the description under
// the title.
void finish(Skeleton& s, QWidget* editor) {
    if (editor) s.body->addWidget(editor);
    s.body->addWidget(description_label(s.root));
}

// A heading between settings, made without skeleton because it has no editor, reset button or
// description. Its title is 1.3 times the usual size, so 10 points become 13.
QWidget* build_group(QWidget* parent) {
    auto* root = new TStyleRoot(parent);
    root->setProperty("styleLookup", "SettingGroupItem");
    auto* lay = new QHBoxLayout(root);
    lay->setContentsMargins(8, 10, 8, 4);
    lay->addWidget(new TSettingIcon(root));
    auto* t = title_label(root);
    QFont f = t->font();
    f.setPointSizeF(f.pointSizeF() * 1.3);
    t->setFont(f);
    lay->addWidget(t, 1);
    return root;
}

QWidget* build_checkbox(QWidget* parent) {
    auto s = skeleton(parent, true, false, false);
    auto* cb = new QCheckBox(s.root);
    cb->setObjectName("checkbox");
    finish(s, cb);
    return s.root;
}

// A choice list whose drop-down list is as wide as its widest entry. Qt
// opens the list as wide as the combo, whose width counts each entry's text
// and icon only, while the list draws its entries as menu entries, with a
// column for the icon and margins of their own: the widest entry would be
// shortened in its middle ("E…lish"). The list takes the width the style
// gives a menu entry of that text and icon.
class TChoiceCombo : public QComboBox {
public:
    using QComboBox::QComboBox;
    // The width is worked out at each opening, so entries added or translated since the last one
    // count. It must be set before the base class opens the list, which takes its size from it.
    void showPopup() override {
        QAbstractItemView* list = view();
        const QFontMetrics fm(font());
        QStyleOptionMenuItem entry;
        entry.initFrom(this);
        entry.menuItemType = QStyleOptionMenuItem::Normal;
        entry.checkType = QStyleOptionMenuItem::NonExclusive;
        // The icon column is reserved for every entry, including those without an icon, because
        // the style aligns all texts behind the widest one.
        entry.maxIconWidth = std::max(list->iconSize().width(), iconSize().width()) + 4;
        entry.font = font();
        entry.fontMetrics = fm;
        int widest = 0;
        for (int i = 0; i < count(); ++i) {
            entry.text = itemText(i);
            entry.icon = itemIcon(i);
            const QSize text(fm.horizontalAdvance(entry.text), fm.height());
            widest = std::max(widest, style()->sizeFromContents(QStyle::CT_MenuItem, &entry, text, this).width());
        }
        int width = widest + 2 * list->frameWidth();
        // The scroll bar takes room only when the entries do not all fit: with 10 visible at most,
        // 12 entries need it and 10 do not.
        if (count() > maxVisibleItems()) width += list->verticalScrollBar()->sizeHint().width();
        list->setMinimumWidth(width);
        QComboBox::showPopup();
    }
};

QComboBox* combo(QWidget* parent) {
    auto* c = new TChoiceCombo(parent);
    c->setObjectName("choice");
    // The combo follows its entries whenever they change, not only at its first show, as its lists
    // are filled after it is built. The minimum of 260 keeps short lists from making it tiny.
    c->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    c->setMinimumWidth(260);
    return c;
}

QWidget* build_combo(QWidget* parent) {
    auto s = skeleton(parent, true, false, false);
    auto* row = new QWidget(s.root);
    auto* lay = new QHBoxLayout(row);
    lay->setContentsMargins(0, 0, 0, 0);
    lay->addWidget(combo(row));
    // The stretch takes the spare width, so the combo keeps the width of its contents and does not
    // fill the row.
    lay->addStretch(1);
    finish(s, row);
    return s.root;
}

// The chosen language's flag: drawn again from its picture at the label's
// size whenever that changes (the window's factor), never a small picture
// in a large label.
class TFlagGlyph : public QLabel {
public:
    using QLabel::QLabel;

protected:
    // Only a resize reads the flagIcon property here; setting it does not draw by itself. The
    // label has a fixed size, so setting the pixmap cannot cause another resize.
    void resizeEvent(QResizeEvent* e) override {
        QLabel::resizeEvent(e);
        const QIcon icon = property("flagIcon").value<QIcon>();
        if (!icon.isNull()) setPixmap(icon.pixmap(size()));
    }
};

// The only item with a refresh button, which serves its list of languages. While the flag is
// hidden the layout gives it no room, and the combo starts at the left edge.
QWidget* build_lang(QWidget* parent) {
    auto s = skeleton(parent, true, true, true);
    auto* row = new QWidget(s.root);
    auto* lay = new QHBoxLayout(row);
    lay->setContentsMargins(0, 0, 0, 0);
    auto* flag = new TFlagGlyph(row);
    flag->setObjectName("FlagGlyph");
    flag->setFixedSize(24, 18);
    flag->hide();  // until the chosen language has a flag picture
    lay->addWidget(flag);
    lay->addWidget(combo(row));
    lay->addStretch(1);
    finish(s, row);
    return s.root;
}

// Whole and fractional numbers share one widget class; the valueType property tells them apart.
// Range, step and decimals are not set here, so until they are, the box has Qt's defaults.
QWidget* build_spin(QWidget* parent, bool integer) {
    auto s = skeleton(parent, true, false, false);
    auto* row = new QWidget(s.root);
    auto* lay = new QHBoxLayout(row);
    lay->setContentsMargins(0, 0, 0, 0);
    auto* spin = new QDoubleSpinBox(row);
    spin->setObjectName("spinbox");
    spin->setProperty("valueType", integer ? "integer" : "float");
    spin->setMinimumWidth(120);
    lay->addWidget(spin);
    lay->addStretch(1);
    finish(s, row);
    return s.root;
}

// The directory variant is the text editor plus a folder button and an error frame; both depend on
// the same flag.
QWidget* build_text(QWidget* parent, bool directory) {
    auto s = skeleton(parent, true, false, directory);
    auto* row = new QWidget(s.root);
    auto* lay = new QHBoxLayout(row);
    lay->setContentsMargins(0, 0, 0, 0);
    lay->setSpacing(2);
    auto* edit = new QLineEdit(row);
    edit->setObjectName("edit");
    lay->addWidget(edit, 1);
    if (directory) lay->addWidget(tool_button(row, "popButton", QString::fromUtf8("\u2026"), "Choose a folder"));
    finish(s, row);
    return s.root;
}

// Two ordered lists side by side, the selected one given 3 parts of the spare width to the other's
// 2, with the buttons that move rows between them.
QWidget* build_selection(QWidget* parent) {
    auto s = skeleton(parent, true, false, true);
    auto* row = new QWidget(s.root);
    auto* lay = new QHBoxLayout(row);
    lay->setContentsMargins(0, 0, 0, 0);
    auto* left = new QVBoxLayout;
    auto* lsel = new QLabel("Selected (in order of preference)", row);
    lsel->setObjectName("LabelSelected");
    left->addWidget(lsel);
    auto* selected = new TOrderedList(row);
    selected->setObjectName("ListSelected");
    left->addWidget(selected, 1);
    lay->addLayout(left, 3);
    auto* mid = new QVBoxLayout;
    mid->addStretch(1);
    mid->addWidget(tool_button(row, "BtAdd", QString::fromUtf8("\u25c0"), "Use the selected encoders"));
    mid->addWidget(tool_button(row, "btRemove", QString::fromUtf8("\u25b6"), "Do not use the selected encoders"));
    mid->addStretch(1);
    lay->addLayout(mid);
    auto* right = new QVBoxLayout;
    auto* lav = new QLabel("Not used", row);
    lav->setObjectName("LabelAvailable");
    right->addWidget(lav);
    auto* available = new TOrderedList(row);
    available->setObjectName("ListAvailable");
    right->addWidget(available, 1);
    lay->addLayout(right, 2);
    // Each list accepts drops only from itself and its partners, so both directions have to be
    // registered for rows to go back and forth.
    selected->accept_drops_from(available);
    available->accept_drops_from(selected);
    row->setMinimumHeight(150);
    // The item does not use finish, because the lists need the stretch: height gained by dragging
    // the grip goes to them and not to the description. The grip also has to come below the
    // description.
    s.body->addWidget(row, 1);
    s.body->addWidget(description_label(s.root));
    // The strip that changes the row's height: a short handle in its middle
    // (no bar as wide as the row, which reads as a scroll bar), the strip lit
    // under the mouse and while it is dragged.
    auto* grip = new QFrame(s.root);
    grip->setObjectName("HeightAdjust");
    // The margins of 3 above and below leave the handle 4 of these 10 pixels, while the whole
    // strip can be grabbed.
    grip->setFixedHeight(10);
    grip->setCursor(Qt::SizeVerCursor);
    grip->setToolTip("Drag to change the height");
    // A plain frame is not repainted when the mouse enters or leaves it; this attribute makes it
    // so, which a hover rule of the style sheet needs.
    grip->setAttribute(Qt::WA_Hover);
    auto* gl = new QHBoxLayout(grip);
    gl->setContentsMargins(0, 3, 0, 3);
    auto* handle = new QFrame(grip);
    handle->setObjectName("HeightAdjustHandle");
    handle->setFixedWidth(40);
    // A press on the handle must reach the grip below it, else the middle of the strip would not
    // drag.
    handle->setAttribute(Qt::WA_TransparentForMouseEvents);
    gl->addStretch(1);
    gl->addWidget(handle);
    gl->addStretch(1);
    s.body->addWidget(grip);
    return s.root;
}

QWidget* build_string_list(QWidget* parent) {
    auto s = skeleton(parent, true, false, true);
    auto* row = new QWidget(s.root);
    auto* lay = new QHBoxLayout(row);
    lay->setContentsMargins(0, 0, 0, 0);
    auto* list = new TWidgetRowList(row);
    list->setObjectName("ListStringEdit");
    list->setMinimumHeight(110);
    lay->addWidget(list, 1);
    auto* buttons = new QVBoxLayout;
    buttons->addWidget(tool_button(row, "StringAdd", "+", "Add a line"));
    buttons->addWidget(tool_button(row, "StringRemove", QString::fromUtf8("\u2212"), "Remove the selected lines"));
    buttons->addStretch(1);
    lay->addLayout(buttons);
    finish(s, row);
    return s.root;
}

// The number of simultaneous uses of an encoder: as wide as its widest
// value ("99", "∞") needs at its font, with the frame and padding its style
// gives an edit, so that it follows the window scale and the theme's sheet.
class TLimitEdit : public QLineEdit {
public:
    using QLineEdit::QLineEdit;
    // Only the width is taken from the style's answer; the height is that of a usual line edit,
    // which has the frame counted in already. Measuring after ensurePolished uses the sheet's font
    // and not the default one.
    QSize sizeHint() const override {
        ensurePolished();
        const QFontMetrics fm(font());
        int text = 0;
        for (const QString& widest : {QStringLiteral("99"), QString::fromUtf8("\u221e")})
            text = std::max(text, fm.horizontalAdvance(widest));
        const QMargins tm = textMargins(), cm = contentsMargins();
        // The edit keeps 2 pixels of its own on each side of its text.
        const QSize contents(text + 4 + tm.left() + tm.right() + cm.left() + cm.right(), QLineEdit::sizeHint().height());
        QStyleOptionFrame opt;
        initStyleOption(&opt);
        return {style()->sizeFromContents(QStyle::CT_LineEdit, &opt, contents, this).width(), contents.height()};
    }
    // The same as the preferred size, so a crowded row cannot squeeze the edit below its widest
    // value.
    QSize minimumSizeHint() const override { return sizeHint(); }
};

// A row of the ordered choice lists.
QWidget* build_updown_row(QWidget* parent) {
    // The use limit and the move buttons each sit in a container of their own, so that either
    // group can be hidden as one for lists that do not need it.
    auto* root = new TStyleRoot(parent);
    root->setProperty("styleLookup", "ListBoxItemWithUpDown");
    auto* lay = new QHBoxLayout(root);
    lay->setContentsMargins(4, 1, 4, 1);
    lay->setSpacing(4);
    auto* nb = new QLabel(root);
    nb->setObjectName("Nb");
    // Keeps the texts of all rows starting at the same place while the numbers before them differ
    // in width, such as 9 and 10.
    nb->setMinimumWidth(22);
    lay->addWidget(nb);
    auto* glyph = new QLabel(root);
    glyph->setObjectName("glyphstyle");
    lay->addWidget(glyph);
    auto* text = new QLabel(root);
    text->setObjectName("text");
    lay->addWidget(text, 1);
    auto* maxinst = new QWidget(root);
    maxinst->setObjectName("MaxInstLayout");
    maxinst->setToolTip("Maximum number of simultaneous uses of this encoder");
    auto* ml = new QHBoxLayout(maxinst);
    ml->setContentsMargins(0, 0, 0, 0);
    ml->setSpacing(0);
    ml->addWidget(tool_button(maxinst, "ButtonLeft", QString::fromUtf8("\u2039"), "Fewer simultaneous uses"));
    auto* number = new TLimitEdit(maxinst);
    number->setObjectName("number");
    number->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    number->setAlignment(Qt::AlignCenter);
    ml->addWidget(number);
    ml->addWidget(tool_button(maxinst, "ButtonRight", QString::fromUtf8("\u203a"), "More simultaneous uses"));
    lay->addWidget(maxinst);
    auto* updown = new QWidget(root);
    updown->setObjectName("UpDownLayout");
    auto* ul = new QHBoxLayout(updown);
    ul->setContentsMargins(0, 0, 0, 0);
    ul->setSpacing(0);
    ul->addWidget(tool_button(updown, "ButtonDown", QString::fromUtf8("\u25bc"), "Move down"));
    ul->addWidget(tool_button(updown, "ButtonUp", QString::fromUtf8("\u25b2"), "Move up"));
    lay->addWidget(updown);
    return root;
}

// A row carries both an edit and a label for its text, each under its own name, although only the
// edit is visible at first. The refusal sign is hidden too and takes no room until it is shown.
QWidget* build_string_row(QWidget* parent) {
    auto* root = new TStyleRoot(parent);
    root->setProperty("styleLookup", "StringListRowStyle");
    auto* lay = new QHBoxLayout(root);
    lay->setContentsMargins(2, 1, 2, 1);
    auto* edit = new QLineEdit(root);
    edit->setObjectName("Edit");
    lay->addWidget(edit, 1);
    auto* text = new QLabel(root);
    text->setObjectName("Text");
    text->hide();  // the edit always shows the text here
    lay->addWidget(text);
    auto* err = new QLabel("!", root);
    err->setObjectName("Error");
    err->setToolTip("This value is refused");
    err->hide();
    lay->addWidget(err);
    lay->addWidget(tool_button(root, "ButtonAdd", "+", "Add a line"));
    lay->addWidget(tool_button(root, "ButtonDel", QString::fromUtf8("\u2212"), "Remove this line"));
    return root;
}

// Built like the string list, but its elements have names of their own, so the editor can bind the
// two kinds differently.
QWidget* build_credential_list(QWidget* parent) {
    auto s = skeleton(parent, true, false, true);
    auto* row = new QWidget(s.root);
    auto* lay = new QHBoxLayout(row);
    lay->setContentsMargins(0, 0, 0, 0);
    auto* list = new TWidgetRowList(row);
    list->setObjectName("ListCredentialEdit");
    list->setMinimumHeight(110);
    lay->addWidget(list, 1);
    auto* buttons = new QVBoxLayout;
    buttons->addWidget(tool_button(row, "CredentialAdd", "+", "Add a login"));
    buttons->addWidget(tool_button(row, "CredentialRemove", QString::fromUtf8("\u2212"), "Remove the selected logins"));
    buttons->addStretch(1);
    lay->addLayout(buttons);
    finish(s, row);
    return s.root;
}

QWidget* build_credential_row(QWidget* parent) {
    auto* root = new TStyleRoot(parent);
    root->setProperty("styleLookup", "CredentialRowStyle");
    auto* lay = new QHBoxLayout(root);
    lay->setContentsMargins(2, 1, 2, 1);
    auto* text = new QLabel(root);
    text->setObjectName("Text");
    text->setMinimumWidth(120);
    lay->addWidget(text);
    auto* edits = new QWidget(root);
    edits->setObjectName("EditLayout");
    auto* el = new QHBoxLayout(edits);
    el->setContentsMargins(0, 0, 0, 0);
    el->setSpacing(2);
    // The first of each pair is the object name the field is found by, the second only the hint
    // shown while it is empty. Their order here is the order on screen.
    const std::pair<const char*, const char*> fields[] = {{"match", "site or address"},
                                                          {"username", "user name"},
                                                          {"password", "password"},
                                                          {"twofactor", "two-factor code"},
                                                          {"videopass", "video password"}};
    for (const auto& [name, prompt] : fields) {
        auto* e = new QLineEdit(edits);
        e->setObjectName(name);
        e->setPlaceholderText(prompt);
        // Secrets are never shown in clear.
        if (std::string(name) != "match" && std::string(name) != "username") e->setEchoMode(QLineEdit::Password);
        el->addWidget(e, 1);
    }
    lay->addWidget(edits, 1);
    auto* err = new QLabel("!", root);
    err->setObjectName("Error");
    err->hide();
    lay->addWidget(err);
    lay->addWidget(tool_button(root, "ButtonAdd", "+", "Add a login"));
    lay->addWidget(tool_button(root, "ButtonDel", QString::fromUtf8("\u2212"), "Remove this login"));
    return root;
}

}  // namespace

QString themed_sheet(const char* sheet_template, bool dark) {
    return theme_fill_colours(QString::fromUtf8(sheet_template), dark);
}

// Filled once, at the first call, and never deleted, so it can still be used while other static
// objects are destroyed at exit. The table holds both the setting items and the rows of their
// lists.
TSettingsStyleFactory& settings_style_factory() {
    static TSettingsStyleFactory* f = [] {
        auto* fac = new TSettingsStyleFactory;
        fac->register_style("SettingAppEditGroupStyle", &build_group);
        fac->register_style("SettingCheckBoxStyle", &build_checkbox);
        fac->register_style("SettingComboChoiceStyle", &build_combo);
        // A registered maker takes only the parent, so a small function fixes the second argument
        // of the builders that serve two styles.
        fac->register_style("SettingFloatEditStyle", [](QWidget* p) { return build_spin(p, false); });
        fac->register_style("SettingIntegerEditStyle", [](QWidget* p) { return build_spin(p, true); });
        fac->register_style("SettingTextEditStyle", [](QWidget* p) { return build_text(p, false); });
        fac->register_style("SettingRWDirectoryEditStyle", [](QWidget* p) { return build_text(p, true); });
        fac->register_style("SettingAppLangEditStyle", &build_lang);
        fac->register_style("SettingAppAvailableSelection", &build_selection);
        fac->register_style("SettingStringListStyle", &build_string_list);
        fac->register_style("ListBoxItemWithUpDown", &build_updown_row);
        fac->register_style("StringListRowStyle", &build_string_row);
        fac->register_style("SettingCredentialListStyle", &build_credential_list);
        fac->register_style("CredentialRowStyle", &build_credential_row);
        return fac;
    }();
    return *f;
}

}  // namespace orvid::gui
