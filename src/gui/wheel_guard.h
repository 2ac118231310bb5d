// src/gui/wheel_guard.h
#pragma once
// The mouse wheel sets a value only where the user chose to set one before
// turning it. A choice list, a number box, a slider (not a scroll bar) and a
// control put under the rule by guard_wheel_of (the number of an encoder
// preference row, an edit that turns the wheel into a change of its own)
// take the wheel only while they hold the keyboard focus, which a click or
// Tab gives them and the wheel never does; over any other, the wheel goes on
// to what lies under it, so that a scrolled view (the settings' list, the
// task list) scrolls on as the pointer passes over its controls.
//
// The notches of one gesture go where its first went, as a browser sends
// them: a gesture that began by scrolling a view scrolls that view to its
// end, also once the scroll has brought a focused control under the pointer
// (which would otherwise take the rest); one that began over a focused
// control sets that control. A gesture lasts while its notches keep coming:
// it ends when the pointer moves, when the user presses a key or a mouse
// button, or when half a second passes without a notch. That time is the
// window system's, read from the notches' own time stamps, never the
// program's clock: a busy GUI thread that takes several notches late, at
// once, neither splits a gesture nor joins two.
#include <QWidget>

namespace orvid::gui {

// Whether the wheel over w waits for w's keyboard focus.
bool wheel_needs_focus(const QWidget* w);

// Puts w, a control that turns the wheel into a change of its own, under
// the rule. GUI thread.
void guard_wheel_of(QWidget* w);

// Installs the rule for the application, once (later calls do nothing):
// every such control, made before or after, loses the wheel's focus grant
// (Qt::WheelFocus becomes Qt::StrongFocus). The program's GUI start calls
// it, and so does apply_theme for windows made without it; GUI thread.
void guard_wheel();

}  // namespace orvid::gui
