#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <algorithm>
#include <cmath>

#include "gui/hint_bubble.h"
#include "gui/theme.h"
#include "gui/window_scale.h"
#include "offscreen_app.h"
#include "render_measure.h"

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

// The start screen's bubble also speaks for the main window and its rows:
// it takes the factor of the window holding the control it points at, each
// time it opens, and a form's own factor never scales it a second time.
TEST(HintBubble, TakesTheFactorOfTheWindowItPointsInto) {
    orvid::test::offscreen_app();
    QWidget unscaled;  // the start screen, always at its design size
    auto* own = new QPushButton("own", &unscaled);
    unscaled.resize(300, 200);
    unscaled.show();
    QWidget form;
    auto* add = new QPushButton("add", &form);
    form.resize(300, 200);
    auto* form_bubble = new THintBubble(&form);  // a form's own bubble, there before the form scales
    scale_form(&form, 1.5f);
    form.show();
    THintBubble bubble(&unscaled);
    auto* label = bubble.findChild<QLabel*>("PnlBubble");
    ASSERT_NE(label, nullptr);
    const double design = label->font().pointSizeF();
    const QString text = "A hint long enough to wrap inside the bubble's width, twice over at least.";

    bubble.ShowBubble(text, own, 0, 0);
    const QSize at_one = bubble.size();
    EXPECT_EQ(label->margin(), 10);

    bubble.ShowBubble(text, add, 0, 0);
    EXPECT_DOUBLE_EQ(label->font().pointSizeF(), design * 1.5) << "the main window's factor";
    EXPECT_EQ(label->margin(), 15);
    EXPECT_EQ(label->maximumWidth(), 480);
    EXPECT_GT(bubble.width(), at_one.width());
    EXPECT_GT(bubble.height(), at_one.height());

    bubble.ShowBubble(text, own, 0, 0);
    EXPECT_DOUBLE_EQ(label->font().pointSizeF(), design) << "back at the start screen's";
    EXPECT_EQ(bubble.size(), at_one);

    auto* form_label = form_bubble->findChild<QLabel*>("PnlBubble");
    form_bubble->ShowBubble(text, nullptr, 100, 100);
    EXPECT_DOUBLE_EQ(form_label->font().pointSizeF(), design * 1.5) << "scaled once, not by the form and again";
    scale_form(&form, 1.0f);
    form_bubble->ShowBubble(text, add, 0, 0);
    EXPECT_DOUBLE_EQ(form_label->font().pointSizeF(), design);
}

namespace {

// The distance of colour c from the colours between a and b (the blends the
// panel's anti-aliased edge draws of its border over its fill).
double off_blend(QRgb c, QRgb a, QRgb b) {
    const double d[3] = {double(qRed(b) - qRed(a)), double(qGreen(b) - qGreen(a)), double(qBlue(b) - qBlue(a))};
    const double v[3] = {double(qRed(c) - qRed(a)), double(qGreen(c) - qGreen(a)), double(qBlue(c) - qBlue(a))};
    const double dd = d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
    const double t = dd > 0 ? std::clamp((v[0] * d[0] + v[1] * d[1] + v[2] * d[2]) / dd, 0.0, 1.0) : 0.0;
    double most = 0;
    for (int i = 0; i < 3; ++i) most = std::max(most, std::abs(v[i] - t * d[i]));
    return most;
}

}  // namespace

// The panel has rounded corners, the bubble's window is a rectangle: what
// the screen shows there is what lies behind the bubble, never the window's
// own colour (#EFEFEF in the dark theme). The picture is put together as the
// window system does without a compositor: the form, and over it the
// bubble's pixels inside its shape.
TEST(HintBubble, ItsCornersShowWhatLiesBehindIt) {
    orvid::test::offscreen_app();
    for (const bool dark : {true, false})
        for (const float scale : {1.0f, 1.5f, 2.0f}) {
            SCOPED_TRACE(std::string(dark ? "dark" : "light") + " at " + std::to_string(scale));
            QWidget form;
            form.resize(500, 300);
            auto* add = new QPushButton("add", &form);
            add->setGeometry(150, 120, 200, 60);
            auto* bubble = new THintBubble(&form);
            scale_form(&form, scale);
            apply_theme(&form, dark);
            form.show();
            QApplication::processEvents();
            bubble->ShowBubble("\"clip\" is in the list already", add, 0, 0);
            QApplication::processEvents();
            const QImage behind = form.grab().toImage();
            const QImage drawn = bubble->grab().toImage();
            ASSERT_EQ(drawn.size(), bubble->size());
            const QPoint at = form.mapFromGlobal(bubble->pos());
            const QRegion shape = bubble->mask().isEmpty() ? QRegion(bubble->rect()) : bubble->mask();
            QImage seen = behind;
            for (int y = 0; y < drawn.height(); ++y)
                for (int x = 0; x < drawn.width(); ++x)
                    if (shape.contains(QPoint(x, y))) seen.setPixel(at + QPoint(x, y), drawn.pixel(x, y));
            orvid::test::render::save(seen, std::string("bubble_") + (dark ? "dark" : "light") + "_" +
                                                std::to_string(int(scale * 10)) + ".png");
            const TThemeColours& colours = theme_colours(dark);
            const QRgb fill = QColor(colours.bubble).rgb(), border = QColor(colours.bubble_border).rgb();
            EXPECT_EQ(drawn.pixel(drawn.width() / 2, 2 * int(scale)) | 0xff000000u, fill) << "the panel is drawn";
            const int r = static_cast<int>(10 * scale);
            const QPoint corners[] = {{0, 0}, {drawn.width() - r, 0}, {0, drawn.height() - r},
                                      {drawn.width() - r, drawn.height() - r}};
            int shown_behind = 0;
            for (const QPoint& corner : corners)
                for (int y = corner.y(); y < corner.y() + r; ++y)
                    for (int x = corner.x(); x < corner.x() + r; ++x) {
                        const QPoint p = at + QPoint(x, y);
                        const QRgb c = seen.pixel(p) | 0xff000000u;
                        if (c == (behind.pixel(p) | 0xff000000u)) {
                            ++shown_behind;
                            continue;
                        }
                        ASSERT_LE(off_blend(c, fill, border), 3.0)
                            << "pixel " << x << "," << y << " #" << std::hex << c << " is neither behind nor panel";
                    }
            for (const QPoint& corner : corners) {
                const QPoint tip(corner.x() ? drawn.width() - 1 : 0, corner.y() ? drawn.height() - 1 : 0);
                EXPECT_EQ(seen.pixel(at + tip), behind.pixel(at + tip)) << "corner " << tip.x() << "," << tip.y();
            }
            EXPECT_GE(shown_behind, 4 * r / 2) << "each corner lets through what is behind";
        }
}
