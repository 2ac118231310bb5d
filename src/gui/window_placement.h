// src/gui/window_placement.h
#pragma once
#include <QPoint>
#include <QRect>
#include <QSize>
#include <QWidget>
#include <functional>

namespace orvid::gui {

// Where windows and bubbles go: every window opens centred (on the window it
// belongs to, else on the screen) and stays inside the available area of its
// screen (the screen without the desktop's panels). GUI thread only.

// The available area of the screen that holds the point (the primary screen
// when none does); an empty rectangle without any screen.
QRect available_area_at(const QPoint& global_point);
// The available area of the screen the widget's window is on (by its centre).
QRect available_area_of(const QWidget* widget);

// The top-left corner that puts a rectangle of that size at `wanted` as far
// as the area allows: moved inside it, and at the area's top-left corner when
// larger than the area.
QPoint fit_into(const QRect& area, const QPoint& wanted, const QSize& size);

// A window's frame (its decorations included) is moved inside the available
// area of its screen; a frame larger than the area is first shrunk to it, its
// minimum size too (a window that cannot shrink that far, its maximum size
// fixed, keeps its top-left corner in the area).
void keep_on_screen(QWidget* window);

// Centres the window on the owner's window when that is visible, else on the
// available area of the screen that holds the owner (or the mouse cursor),
// then keeps it on screen.
void center_window(QWidget* window, const QWidget* owner);

// The largest client size of a window on that area: the area less the
// window's frame margins.
QSize largest_client_size(const QWidget* window, const QRect& area);

// Places a window whenever it is shown: centred on owner() (the screen when
// it gives none or a hidden window) on its first show, or on every show with
// center_each_show; kept on screen otherwise, after each resize, and once the
// window system has framed it.
void place_when_shown(QWidget* window, std::function<QWidget*()> owner, bool center_each_show);

}  // namespace orvid::gui
