// src/gui/focus_ring.cpp
#include "gui/focus_ring.h"

#include <QAbstractItemView>
#include <QAbstractSpinBox>
#include <QApplication>
#include <QComboBox>
#include <QDynamicPropertyChangeEvent>
#include <QEvent>
#include <QLineEdit>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPointer>
#include <QScrollBar>
#include <QTextEdit>
#include <QVariant>
#include <algorithm>
#include <cmath>

#include "gui/scaled_style.h"
#include "gui/theme.h"

namespace orvid::gui {

namespace {

constexpr const char* kRadius = "focusRingRadius";
constexpr int kDesignWidth = 2;
constexpr int kDesignRadius = 3;

int at_factor(int design, const QWidget* w) {
    return std::max(design > 0 ? 1 : 0, static_cast<int>(std::lround(design * part_scale(w))));
}

// A control that takes text shows where the typing goes, however the focus
// came to it: its ring stands in for the frame an edit has always shown.
bool takes_text(const QWidget* w) {
    if (auto* e = qobject_cast<const QLineEdit*>(w)) return !e->isReadOnly();
    if (auto* s = qobject_cast<const QAbstractSpinBox*>(w)) return !s->isReadOnly();
    if (auto* c = qobject_cast<const QComboBox*>(w)) return c->isEditable();
    if (auto* t = qobject_cast<const QTextEdit*>(w)) return !t->isReadOnly();
    if (auto* t = qobject_cast<const QPlainTextEdit*>(w)) return !t->isReadOnly();
    return false;
}

// The part of the control its window shows: its rectangle cut by each of
// the widgets it lies in (a scrolled view's viewport, its row), in its own
// coordinates.
QRect shown_part(const QWidget* control) {
    QRect part = control->rect();
    QPoint offset;  // the control's place in the widget walked through
    for (const QWidget* w = control; w && !w->isWindow(); w = w->parentWidget()) {
        offset += w->pos();
        const QWidget* parent = w->parentWidget();
        if (parent) part &= parent->rect().translated(-offset);
    }
    return part;
}

// The ring itself: a child of the control, as large as it, above its other
// children, transparent to the mouse (childAt passes it by) and to the
// keyboard. It rings the part of the control that shows: a control wider
// than the view it scrolls in (a setting's row on a narrow screen) is ringed
// to the view's edge, not cut there.
class TFocusRingOverlay : public QWidget {
public:
    TFocusRingOverlay() {
        setObjectName(QStringLiteral("FocusRing"));
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setAttribute(Qt::WA_NoSystemBackground);
        setFocusPolicy(Qt::NoFocus);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        const QWidget* control = parentWidget();
        if (!control) return;
        const QRect part = shown_part(control);
        if (part.isEmpty()) return;
        const int width = focus_ring_width(control);
        const QVariant radius = control->property(kRadius);
        const int r = at_factor(radius.isValid() ? radius.toInt() : kDesignRadius, control);
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing, true);
        QPen pen(QColor(theme_colours(form_is_dark(themed_form(control))).focus), width);
        pen.setJoinStyle(Qt::MiterJoin);
        p.setPen(pen);
        p.setBrush(Qt::NoBrush);
        // The pen's middle half its width inside the edge: its straight runs
        // cover whole pixels, in the colour itself.
        const qreal half = width / 2.0;
        const QRectF line = QRectF(part).adjusted(half, half, -half, -half);
        const qreal corner = std::min<qreal>(std::max<qreal>(r - half, 0), std::min(line.width(), line.height()) / 2);
        p.drawRoundedRect(line, corner, corner);
    }
};

// Scrolls each view that holds the control (an item view's row widget, a
// scroll area's contents) so that the control shows whole, ring and all,
// where it can: a control larger than its view shows its top left.
void bring_into_view(QWidget* control) {
    for (QWidget* in = control; in && !in->isWindow(); in = in->parentWidget()) {
        QWidget* viewport = in->parentWidget();
        auto* area = viewport ? qobject_cast<QAbstractScrollArea*>(viewport->parentWidget()) : nullptr;
        if (!area || area->viewport() != viewport) continue;
        auto* view = qobject_cast<QAbstractItemView*>(area);
        if (view && (view->verticalScrollMode() == QAbstractItemView::ScrollPerItem ||
                     view->horizontalScrollMode() == QAbstractItemView::ScrollPerItem)) {
            // A scroll bar that counts rows: the row first (in an item view
            // the child of the viewport is the row's widget).
            const QModelIndex row = view->indexAt(in->geometry().center());
            if (row.isValid()) view->scrollTo(row);
        }
        const auto shift = [](QScrollBar* bar, int low, int high, int room) {
            if (!bar || bar->maximum() == bar->minimum()) return;
            if (low < 0)
                bar->setValue(bar->value() + low);
            else if (high > room)
                bar->setValue(bar->value() + std::min(high - room, low));
        };
        const QRect shown(control->mapTo(viewport, QPoint(0, 0)), control->size());
        if (!view || view->verticalScrollMode() == QAbstractItemView::ScrollPerPixel)
            shift(area->verticalScrollBar(), shown.top(), shown.bottom() + 1, viewport->height());
        if ((!view || view->horizontalScrollMode() == QAbstractItemView::ScrollPerPixel) && !area->isRightToLeft())
            shift(area->horizontalScrollBar(), shown.left(), shown.right() + 1, viewport->width());
    }
}

// Follows the application's focus widget, moving the one ring onto the
// control it stands for, and that control's size, children and place. A
// control the keyboard brought the focus to is kept in view while its view
// lays its rows out again (a setting's description that grows as its choice
// takes the focus moves the rows below), until the user scrolls or clicks.
class TFocusRingTracker : public QObject {
public:
    explicit TFocusRingTracker(QObject* parent) : QObject(parent) {
        connect(qApp, &QApplication::focusChanged, this, [this](QWidget*, QWidget* now) { follow(now); });
        qApp->installEventFilter(this);
    }

    void follow(QWidget* focus) {
        QWidget* control = focus;
        focus_ = focus;
        control_ = control;
        const bool shown = control && shows_focus_ring(focus);
        reveal_ = shown && focus->property("focusVisible").toBool();
        if (!shown) {
            if (ring_) ring_->hide();
            return;
        }
        // Seen whole before it is drawn: a keyboard user goes where the
        // eye cannot follow otherwise.
        if (reveal_) bring_into_view(control);
        if (!ring_) ring_ = new TFocusRingOverlay;
        if (ring_->parentWidget() != control) ring_->setParent(control);
        ring_->setGeometry(control->rect());
        ring_->raise();
        ring_->show();
        ring_->update();
    }

protected:
    bool eventFilter(QObject* watched, QEvent* e) override {
        switch (e->type()) {
            case QEvent::Wheel:
            case QEvent::MouseButtonPress:
                reveal_ = false;  // the user moves the view himself
                break;
            case QEvent::DynamicPropertyChange:
                if (watched == focus_ &&
                    static_cast<QDynamicPropertyChangeEvent*>(e)->propertyName() == "focusVisible")
                    follow(focus_);
                break;
            case QEvent::ChildAdded:
                // A child put in later would cover the ring.
                if (watched == control_ && ring_ && ring_->parentWidget() == control_) {
                    QObject* child = static_cast<QChildEvent*>(e)->child();
                    if (child != ring_ && child->isWidgetType()) ring_->raise();
                }
                break;
            case QEvent::Move:
            case QEvent::Resize:
                if (control_ && ring_ && ring_->isVisible() && watched->isWidgetType() &&
                    (watched == control_ || static_cast<QWidget*>(watched)->isAncestorOf(control_)))
                    moved();
                break;
            default:
                break;
        }
        return false;
    }

private:
    // The control or what holds it moved or changed in size: the ring
    // follows (the part that shows may have changed), and a control the
    // keyboard went to comes back into view once the move is done.
    void moved() {
        ring_->setGeometry(control_->rect());
        ring_->update();
        if (!reveal_ || reveal_queued_) return;
        reveal_queued_ = true;
        QMetaObject::invokeMethod(
            this,
            [this] {
                reveal_queued_ = false;
                if (reveal_ && control_) bring_into_view(control_);
            },
            Qt::QueuedConnection);
    }

    QPointer<QWidget> focus_;
    QPointer<QWidget> control_;
    QPointer<TFocusRingOverlay> ring_;
    bool reveal_ = false;
    bool reveal_queued_ = false;
};

}  // namespace

bool shows_focus_ring(const QWidget* focus) {
    if (!focus || focus->isWindow()) return false;
    return focus->property("focusVisible").toBool() || takes_text(focus);
}

int focus_ring_width(const QWidget* control) { return at_factor(kDesignWidth, control); }

void set_focus_ring_radius(QWidget* control, int radius) {
    if (control) control->setProperty(kRadius, radius);
}

void track_focus_ring() {
    static QPointer<TFocusRingTracker> tracker;
    if (tracker || !qobject_cast<QApplication*>(QCoreApplication::instance())) return;
    tracker = new TFocusRingTracker(QCoreApplication::instance());
    tracker->follow(QApplication::focusWidget());
}

}  // namespace orvid::gui
