// src/gui/focus_ring.h
#pragma once
// The ring round the control that holds the keyboard focus: one for the
// whole program, drawn by itself over the control rather than by the style
// sheets, which each window, list row and control style may override (a
// sheet's own frame of a choice list, a number box or a list, set closer to
// the control, wins over the theme's ring rule whatever its selector says).
//
// The ring lies inside the control's edges, on top of its children, in the
// theme's focus colour (TThemeColours::focus) of the window it lies in, 2
// pixels wide at factor 1 and as many times wider as the window's factor,
// its corners rounded as the control's own (3 pixels, or what
// set_focus_ring_radius says, at factor 1). Inside its control no neighbour
// covers it. A control that takes the focus by the keyboard inside a
// scrolled view (the settings' list, the task list) is scrolled wholly into
// the view, and kept there while the view lays its rows out again, until
// the user scrolls or clicks; a control larger than its view is ringed
// along the part the view shows, so that no edge of the view cuts the ring.
//
// It shows on the application's focus widget (a tab widget's tabs, not the
// tab widget whose focus they hold) while that widget took the focus by
// the keyboard (the property "focusVisible" that track_keyboard_focus keeps)
// or takes text (an edit, a number box, an editable choice list), which
// shows its focus however it came. A click on a button or a choice list
// shows none, and no control but the focus widget ever shows one. GUI
// thread only.
#include <QWidget>

namespace orvid::gui {

// Installs the ring for the application (once; later calls do nothing).
// track_keyboard_focus calls it.
void track_focus_ring();

// Whether the widget, holding the focus, shows the ring.
bool shows_focus_ring(const QWidget* focus);

// The radius of the ring's corners at factor 1 for a control whose corners
// are rounder than the default (a round button).
void set_focus_ring_radius(QWidget* control, int radius);

// The width of the ring round a control, in pixels of its window.
int focus_ring_width(const QWidget* control);

}  // namespace orvid::gui
