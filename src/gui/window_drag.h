// src/gui/window_drag.h
#pragma once
class QWidget;

namespace orvid::gui {

// A frameless window moves when the left button drags the given panel: the
// filter lives as long as the panel.
void drag_window_by(QWidget* panel);

}  // namespace orvid::gui
