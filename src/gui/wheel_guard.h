// src/gui/wheel_guard.h
#pragma once
// The mouse wheel sets a value only where the user chose to set one. A
// choice list, a number box or a slider (not a scroll bar) takes the wheel
// only while it holds the keyboard focus, which a click or Tab gives it and
// the wheel never does; over any other, the wheel goes on to what lies
// under it, so that a scrolled view (the settings' list, the task list)
// scrolls on as the pointer passes over its controls. Controls that turn the
// wheel into a change by design of their own (the number of an encoder
// preference row, a line edit) are not among these and keep it.
#include <QWidget>

namespace orvid::gui {

// Whether the wheel over w waits for w's keyboard focus.
bool wheel_needs_focus(const QWidget* w);

// Installs the rule for the application, once (later calls do nothing):
// every such control, made before or after, loses the wheel's focus grant
// (Qt::WheelFocus becomes Qt::StrongFocus). The program's GUI start calls
// it, and so does apply_theme for windows made without it; GUI thread.
void guard_wheel();

}  // namespace orvid::gui
