/*
 * Feeds made-up mouse events to the children of a shown window and checks by its frame position
 * that a left-button drag on one panel moves it, while a right-button drag, a move after release
 * or a drag on a sibling does not.
 */
#include "gui/window_drag.h"

#include <gtest/gtest.h>

#include <QMouseEvent>
#include <QVBoxLayout>
#include <QWidget>
#include <memory>

#include "offscreen_app.h"

namespace orvid::gui {
namespace {

void send(QWidget* to, QEvent::Type type, QPoint global, Qt::MouseButton button, Qt::MouseButtons buttons) {
    // The local position is worked out at each send, so it stays right after the window has moved
    // under a fixed global point.
    QMouseEvent e(type, to->mapFromGlobal(QPointF(global)), QPointF(global), button, buttons, Qt::NoModifier);
    QCoreApplication::sendEvent(to, &e);
}

TEST(WindowDrag, TheLeftButtonOnThePanelMovesItsWindowAndOnlyWhileHeld) {
    orvid::test::offscreen_app();
    auto window = std::make_unique<QWidget>();
    auto* panel = new QWidget(window.get());
    auto* other = new QWidget(window.get());
    auto* layout = new QVBoxLayout(window.get());
    layout->addWidget(panel);
    layout->addWidget(other);
    window->setGeometry(100, 100, 200, 150);
    window->show();
    drag_window_by(panel);
    const QPoint start = window->frameGeometry().topLeft();
    // Taken once, before any drag: later offsets count from this screen point, so a frame at (100,
    // 100) dragged by (40, 25) must end at (140, 125).
    const QPoint grab = panel->mapToGlobal(QPoint(5, 5));

    send(panel, QEvent::MouseButtonPress, grab, Qt::RightButton, Qt::RightButton);
    send(panel, QEvent::MouseMove, grab + QPoint(30, 30), Qt::NoButton, Qt::RightButton);
    EXPECT_EQ(window->frameGeometry().topLeft(), start) << "the right button does not drag";
    send(panel, QEvent::MouseButtonRelease, grab + QPoint(30, 30), Qt::RightButton, Qt::NoButton);

    send(panel, QEvent::MouseButtonPress, grab, Qt::LeftButton, Qt::LeftButton);
    send(panel, QEvent::MouseMove, grab + QPoint(40, 25), Qt::NoButton, Qt::LeftButton);
    EXPECT_EQ(window->frameGeometry().topLeft(), start + QPoint(40, 25));
    send(panel, QEvent::MouseButtonRelease, grab + QPoint(40, 25), Qt::LeftButton, Qt::NoButton);

    // Read afresh because the drag moved the window; start no longer fits.
    const QPoint after = window->frameGeometry().topLeft();
    send(panel, QEvent::MouseMove, grab + QPoint(90, 90), Qt::NoButton, Qt::NoButton);
    send(other, QEvent::MouseButtonPress, other->mapToGlobal(QPoint(1, 1)), Qt::LeftButton, Qt::LeftButton);
    send(other, QEvent::MouseMove, other->mapToGlobal(QPoint(50, 50)), Qt::NoButton, Qt::LeftButton);
    EXPECT_EQ(window->frameGeometry().topLeft(), after) << "released, and other children do not drag";
}

}  // namespace
}  // namespace orvid::gui
