// src/gui/scaled_style.h
#pragma once
// The parts the style draws at a size of its own, whatever the fonts: the
// check boxes' and radio buttons' boxes, the arrows of the trees' branches,
// of the number boxes and of the choice lists, and the icons of buttons,
// choice lists and item views (a language's flag, the about window's copy
// buttons, the log viewer's report button). Each window has its own
// factor (window_scale.h), which the application's one style cannot know:
// the style installed here asks the window each part lies in and draws the
// part as the base style draws it at factor 1, magnified by the factor
// (at factor 1 it is the base style, pixel for pixel). A check box's box in
// a themed form (theme.h) takes the theme's colours, and a control there
// gets no focus frame of the base style: the focus ring is the program's
// own (focus_ring.h); an item view keeps the frame of its current row.
#include <QWidget>

namespace orvid::gui {

// Installs the style over the application's own (once; later calls do
// nothing). apply_theme calls it; GUI thread.
void use_scaled_style();

// The factor of the window the widget lies in: the nearest scaled form
// among the widget and its parents (a drop-down list, a window of its own,
// takes its combo's), 1 when none is.
double part_scale(const QWidget* w);

}  // namespace orvid::gui
