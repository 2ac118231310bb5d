// src/gui/wheel_guard.cpp
#include "gui/wheel_guard.h"

#include <QAbstractSlider>
#include <QAbstractSpinBox>
#include <QApplication>
#include <QComboBox>
#include <QEvent>
#include <QPointer>
#include <QScrollBar>
#include <QWheelEvent>

namespace orvid::gui {

namespace {

constexpr char kWheelSetsValue[] = "wheelSetsValue";
// Half a second without a notch ends a gesture (window system time, ms).
constexpr quint64 kGesturePauseMs = 500;
// The pointer moved once it is this far from where the gesture began: a
// hand on the mouse shakes it by a pixel or two while the wheel turns.
constexpr qreal kPointerStillPx = 4;

// Qt gives a control whose policy holds the wheel's bit the focus before
// any filter sees the wheel: the guard below would then find every control
// under the pointer focused. Without the bit a click and Tab still give it.
void drop_wheel_focus(QWidget* w) {
    const int policy = w->focusPolicy();
    if ((policy & Qt::WheelFocus) == Qt::WheelFocus) w->setFocusPolicy(Qt::FocusPolicy(policy & ~0x4));
}

// The control under the rule that w is or is part of (a number box's edit),
// within w's window.
QWidget* guarded_control_at(QWidget* w) {
    for (; w; w = w->isWindow() ? nullptr : w->parentWidget())
        if (wheel_needs_focus(w)) return w;
    return nullptr;
}

class TWheelGuard : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject* o, QEvent* e) override {
        switch (e->type()) {
            case QEvent::Polish:
                // A control is polished before it is first shown: every one
                // made after the guard came loses the grant before a wheel
                // can reach it.
                if (auto* w = qobject_cast<QWidget*>(o); w && wheel_needs_focus(w)) drop_wheel_focus(w);
                return false;
            case QEvent::MouseButtonPress:
            case QEvent::MouseButtonDblClick:
            case QEvent::KeyPress:
                // The user did something else (a click may have chosen the
                // control now under the pointer): the next notch begins anew.
                if (e->spontaneous()) gesture_ = {};
                return false;
            case QEvent::Wheel:
                if (auto* w = qobject_cast<QWidget*>(o)) return wheel(w, static_cast<QWheelEvent*>(e));
                return false;
            default: return false;
        }
    }

private:
    // The gesture under way: its window, where its pointer stands, when its
    // last notch came, and the widget its notches go to: the focused control
    // it began over, else the view that took a notch (none until one did).
    struct Gesture {
        QPointer<QWidget> window;
        QPointF at;
        quint64 last = 0;
        QPointer<QWidget> target;
    };

    bool goes_on(const QWidget* w, const QWheelEvent* e) const {
        if (!gesture_.window || w->window() != gesture_.window) return false;
        if ((e->globalPosition() - gesture_.at).manhattanLength() > kPointerStillPx) return false;
        // A time stamp that goes back is no notch of the gesture.
        return e->timestamp() >= gesture_.last && e->timestamp() - gesture_.last <= kGesturePauseMs;
    }

    bool wheel(QWidget* w, QWheelEvent* e) {
        if (!e->spontaneous()) {
            // Passed on by code: ours below, or a view handing the wheel to
            // its scroll bar. A control under the rule takes it only focused.
            if (w == delivering_ || !wheel_needs_focus(w) || w->hasFocus()) return false;
            e->ignore();
            return true;
        }
        // The window system's wheel, at the widget under the pointer: sent
        // on from here as the gesture says, never as Qt would (up from the
        // widget under the pointer, to whatever takes it now).
        if (!goes_on(w, e)) {
            gesture_ = {};
            gesture_.window = w->window();
            gesture_.at = e->globalPosition();
            QWidget* control = guarded_control_at(w);
            if (control) drop_wheel_focus(control);
            if (control && control->hasFocus()) gesture_.target = control;
        }
        gesture_.last = e->timestamp();
        if (gesture_.target && gesture_.target->isVisible()) {
            // The view keeps the gesture at its end too: the wheel does not
            // spill over into another view mid-gesture.
            send(gesture_.target, e);
        } else {
            // Up from the widget under the pointer past every control under
            // the rule, to the first that takes it: that view keeps the rest.
            gesture_.target = pass_up(w, e);
        }
        e->accept();
        return true;
    }

    QWidget* pass_up(QWidget* from, const QWheelEvent* e) {
        for (QPointer<QWidget> w = from; w;) {
            if (!wheel_needs_focus(w) && send(w, e)) return w;
            // A wheel's handler may have removed the widget it ran in.
            if (!w || w->isWindow() || w->testAttribute(Qt::WA_NoMousePropagation)) break;
            w = w->parentWidget();
        }
        return nullptr;
    }

    // Whether w took the wheel, as Qt judges a widget on the way up.
    bool send(QWidget* w, const QWheelEvent* e) {
        QWheelEvent copy(w->mapFromGlobal(e->globalPosition()), e->globalPosition(), e->pixelDelta(), e->angleDelta(),
                         e->buttons(), e->modifiers(), e->phase(), e->inverted(), e->source(), e->pointingDevice());
        copy.setTimestamp(e->timestamp());
        QPointer<QWidget> was = delivering_;
        delivering_ = w;
        const bool handled = QCoreApplication::sendEvent(w, &copy);
        delivering_ = was;
        return handled && copy.isAccepted();
    }

    Gesture gesture_;
    QPointer<QWidget> delivering_;
};

}  // namespace

bool wheel_needs_focus(const QWidget* w) {
    if (!w || qobject_cast<const QScrollBar*>(w)) return false;
    return qobject_cast<const QComboBox*>(w) || qobject_cast<const QAbstractSpinBox*>(w) ||
           qobject_cast<const QAbstractSlider*>(w) || w->property(kWheelSetsValue).toBool();
}

void guard_wheel_of(QWidget* w) {
    if (!w) return;
    w->setProperty(kWheelSetsValue, true);
    drop_wheel_focus(w);
}

void guard_wheel() {
    static QPointer<TWheelGuard> guard;
    if (guard || !qobject_cast<QApplication*>(QCoreApplication::instance())) return;
    guard = new TWheelGuard(QCoreApplication::instance());
    QCoreApplication::instance()->installEventFilter(guard);
    for (QWidget* w : QApplication::allWidgets())
        if (wheel_needs_focus(w)) drop_wheel_focus(w);
}

}  // namespace orvid::gui
