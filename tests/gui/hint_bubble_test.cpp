#include <gtest/gtest.h>

#include <QPushButton>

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
