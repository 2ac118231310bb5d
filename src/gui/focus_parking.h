// src/gui/focus_parking.h
#pragma once
// Keeps the keyboard focus where the user left it when the control holding
// it is disabled or hidden. Qt hands the focus on then as Tab would: the
// next control shows the focus ring, and Enter or Space presses a button the
// user never went to. Here the focus waits on the window itself, where no
// key presses anything, and goes back to the control once it is enabled
// again, unless the user has put the focus elsewhere meanwhile; it comes
// back with the ring only when it had come by the keyboard.
// One per window; GUI thread only.
#include <QPointer>
#include <QWidget>

namespace orvid::gui {

class TFocusParking {
public:
    // Disables or enables the control; disabling parks the focus first when
    // the control (or a control inside it) holds it, enabling gives it back.
    void set_enabled(QWidget* control, bool enabled);
    // Hides w; the focus it holds waits on the window.
    void hide(QWidget* w);
    // Shows w; the focus its hiding parked goes back to it.
    void show(QWidget* w);

private:
    void park(QWidget* control);
    void unpark(QWidget* control);

    QPointer<QWidget> parked_from_;
    bool ring_ = false;
};

}  // namespace orvid::gui
