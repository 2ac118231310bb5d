// src/gui/window_drag.cpp
#include "gui/window_drag.h"

#include <QEvent>
#include <QMouseEvent>
#include <QObject>
#include <QWidget>

namespace orvid::gui {

namespace {

// Turns mouse events seen on a panel into moves of its top-level window: a left press records the
// grip, moves follow it, a release ends it.
class TWindowDragFilter : public QObject {
public:
    explicit TWindowDragFilter(QWidget* panel) : QObject(panel), panel_(panel) {}

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched != panel_) return false;
        QWidget* window = panel_->window();
        switch (event->type()) {
        case QEvent::MouseButtonPress: {
            auto* me = static_cast<QMouseEvent*>(event);
            if (me->button() == Qt::LeftButton) {
                dragging_ = true;
                // The grip is measured from the frame's corner, which move() also places: pressed
                // at (510, 320) with the frame at (400, 300), it is (110, 20), so a pointer at
                // (530, 320) puts the frame at (420, 300).
                from_ = me->globalPosition().toPoint() - window->frameGeometry().topLeft();
            }
            break;
        }
        case QEvent::MouseMove:
            if (dragging_) window->move(static_cast<QMouseEvent*>(event)->globalPosition().toPoint() - from_);
            break;
        case QEvent::MouseButtonRelease:
            dragging_ = false;
            break;
        default:
            break;
        }
        // Nothing is consumed, so the panel still handles its own mouse events.
        return false;
    }

private:
    QWidget* panel_;
    QPoint from_;
    bool dragging_ = false;
};

}  // namespace

void drag_window_by(QWidget* panel) {
    if (panel) panel->installEventFilter(new TWindowDragFilter(panel));
}

}  // namespace orvid::gui
