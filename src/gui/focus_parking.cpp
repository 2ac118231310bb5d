// src/gui/focus_parking.cpp
#include "gui/focus_parking.h"

#include <QVariant>

namespace orvid::gui {

// Takes the focus off a control before it is disabled or hidden and returns it afterwards. Parking
// must come before the change, while the control still holds the focus; unparking comes after it,
// since a disabled or hidden widget cannot take the focus. There is one parked_from_, so a later
// park replaces an earlier one.
void TFocusParking::park(QWidget* control) {
    QWidget* window = control->window();
    QWidget* focus = window->focusWidget();
    if (!focus || focus == window || (focus != control && !control->isAncestorOf(focus))) return;
    parked_from_ = focus;
    // The theme's mark of a focus that came by the keyboard (track_keyboard_focus).
    ring_ = focus->property("focusVisible").toBool();
    window->setFocus(Qt::OtherFocusReason);
}

void TFocusParking::unpark(QWidget* control) {
    QWidget* back = parked_from_;
    if (!back || (back != control && !control->isAncestorOf(back))) return;
    // Forgotten before the checks below, so the focus is offered back once, even if they refuse
    // it.
    parked_from_ = nullptr;
    QWidget* window = back->window();
    if (window->focusWidget() != window || !back->isEnabled() || !back->isVisible()) return;
    back->setFocus(ring_ ? Qt::TabFocusReason : Qt::OtherFocusReason);
}

void TFocusParking::set_enabled(QWidget* control, bool enabled) {
    if (!control) return;
    if (!enabled) park(control);
    control->setEnabled(enabled);
    if (enabled) unpark(control);
}

void TFocusParking::hide(QWidget* w) {
    if (!w) return;
    park(w);
    w->hide();
}

void TFocusParking::show(QWidget* w) {
    if (!w) return;
    w->show();
    unpark(w);
}

}  // namespace orvid::gui
