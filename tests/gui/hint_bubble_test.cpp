#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QPushButton>
#include <QScreen>

#include "gui/hint_bubble.h"
#include "offscreen_app.h"

using namespace orvid::gui;

TEST(HintBubble, DurationFollowsTextLengthWithinBounds) {
    struct Case {
        int len;
        double secs;
    };
    const Case cases[] = {{1, 4.0}, {24, 4.0}, {60, 10.0}, {120, 20.0}, {500, 20.0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.len);
        EXPECT_DOUBLE_EQ(THintBubble::bubble_duration(QString(c.len, 'x')), c.secs);
    }
}

TEST(HintBubble, FadesDuringItsLastSecondAndReopensAtAnotherControl) {
    orvid::test::offscreen_app();
    QWidget host;
    host.resize(400, 300);
    auto* a = new QPushButton("a", &host);
    auto* b = new QPushButton("b", &host);
    b->move(200, 100);
    host.show();
    double now = 100.0;
    THintBubble bubble;
    bubble.set_clock([&] { return now; });

    bubble.ShowBubble("short hint", a, 0, 0);
    EXPECT_TRUE(bubble.isVisible());
    EXPECT_EQ(bubble.target(), a);
    EXPECT_EQ(bubble.text(), "short hint");
    now = 102.5;
    bubble.tick();
    EXPECT_DOUBLE_EQ(bubble.windowOpacity(), 1.0);
    now = 103.5;
    bubble.tick();
    EXPECT_NEAR(bubble.windowOpacity(), 0.5, 0.01) << "fading in the last second";

    bubble.ShowBubble("other", b, 0, 0);
    EXPECT_EQ(bubble.reopen_count(), 1) << "another control closes it first";
    EXPECT_EQ(bubble.target(), b);
    const QPoint centre = b->mapToGlobal(b->rect().center());
    EXPECT_LE(std::abs(bubble.geometry().center().x() - centre.x()), 1);
    now = 103.5 + 4.0;
    bubble.tick();
    EXPECT_FALSE(bubble.isVisible());

    bubble.ShowBubble("free", nullptr, 500, 400);
    EXPECT_EQ(bubble.pos(), QPoint(static_cast<int>(500 - bubble.width() / 4.0), 400 - bubble.height()));
}

// A bubble meant for a control at the screen's edge (a window at the top of
// the screen, a button at its left edge) is moved inside the screen, never
// cut.
TEST(HintBubble, StaysInsideTheScreen) {
    orvid::test::offscreen_app();
    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    QWidget host(nullptr, Qt::FramelessWindowHint);
    host.resize(screen.width(), 120);
    auto* left = new QPushButton("left", &host);
    left->setGeometry(0, 40, 30, 30);
    auto* right = new QPushButton("right", &host);
    right->setGeometry(screen.width() - 30, 40, 30, 30);
    host.show();
    host.move(screen.topLeft());
    THintBubble bubble;
    const QString text = QString("A long hint that makes a wide bubble, wider than the button it points at.");
    struct Case {
        QWidget* source;
        double h, v;
        const char* why;
    };
    const Case cases[] = {
        {left, 60, -80, "above a control at the screen's top"},
        {left, 0, 0, "centred on a control at the left edge"},
        {right, 60, 0, "right of a control at the right edge"},
        {nullptr, double(screen.left()), double(screen.top()), "at the screen's corner"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        bubble.ShowBubble(text, c.source, c.h, c.v);
        EXPECT_TRUE(screen.contains(bubble.frameGeometry())) << bubble.frameGeometry().x() << ","
                                                             << bubble.frameGeometry().y();
    }
}
