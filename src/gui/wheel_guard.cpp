// src/gui/wheel_guard.cpp
#include "gui/wheel_guard.h"

#include <QAbstractSlider>
#include <QAbstractSpinBox>
#include <QApplication>
#include <QComboBox>
#include <QEvent>
#include <QPointer>
#include <QScrollBar>

namespace orvid::gui {

namespace {

// Qt gives a control whose policy holds the wheel's bit the focus before
// any filter sees the wheel: the guard below would then find every control
// under the pointer focused. Without the bit a click and Tab still give it.
void drop_wheel_focus(QWidget* w) {
    const int policy = w->focusPolicy();
    if ((policy & Qt::WheelFocus) == Qt::WheelFocus) w->setFocusPolicy(Qt::FocusPolicy(policy & ~0x4));
}

class TWheelGuard : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject* o, QEvent* e) override {
        if (e->type() != QEvent::Polish && e->type() != QEvent::Wheel) return false;
        auto* w = qobject_cast<QWidget*>(o);
        if (!w || !wheel_needs_focus(w)) return false;
        // A control is polished before it is first shown: every one made
        // after the guard came loses the grant before a wheel can reach it.
        if (e->type() == QEvent::Polish) {
            drop_wheel_focus(w);
            return false;
        }
        if (w->hasFocus()) return false;
        drop_wheel_focus(w);
        // Not taken here: Qt offers the wheel to the widgets beneath, up to
        // the view that scrolls.
        e->ignore();
        return true;
    }
};

}  // namespace

bool wheel_needs_focus(const QWidget* w) {
    if (!w || qobject_cast<const QScrollBar*>(w)) return false;
    return qobject_cast<const QComboBox*>(w) || qobject_cast<const QAbstractSpinBox*>(w) ||
           qobject_cast<const QAbstractSlider*>(w);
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
