// The focus ring's life with the focus: a control reached by Tab keeps its
// ring while a drop-down list or another window takes the focus for a while
// and gives it back, and loses it to a click anywhere, also where the click
// leaves the focus on it or gives it back to it. The ring is found by its colour in the form's
// picture (the light theme's #B45309).
#include <gtest/gtest.h>

#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>
#include <functional>

#include "gui/theme.h"
#include "offscreen_app.h"

using namespace orvid::gui;

namespace {

// Pixels of the ring's colour along the control's top edge, in the form's
// picture.
int ring_pixels_on_top(QWidget* form, QWidget* control) {
    const QImage img = form->grab().toImage();
    const QPoint at = control->mapTo(form, QPoint(0, 0));
    int n = 0;
    for (int x = at.x(); x < at.x() + control->width(); ++x)
        for (int y = at.y(); y < at.y() + 2; ++y)
            if ((img.pixel(x, y) & 0xffffff) == 0xb45309) ++n;
    return n;
}

}  // namespace

TEST(FocusRing, StaysWithTheKeyboardsFocusUntilAClick) {
    orvid::test::offscreen_app();
    QWidget form;
    auto* lay = new QVBoxLayout(&form);
    auto* choice = new QComboBox(&form);
    choice->addItems({"ask", "rename", "overwrite"});
    auto* label = new QLabel("Output overwrite", &form);
    auto* button = new QPushButton("OK", &form);
    lay->addWidget(label);
    lay->addWidget(choice);
    lay->addWidget(button);
    apply_theme(&form, false);
    form.resize(300, 150);
    form.show();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&form));
    const auto ringed = [&] {
        QApplication::processEvents();
        return ring_pixels_on_top(&form, choice) > choice->width() / 2;
    };
    // The offscreen platform hands the activation about for a moment once
    // a popup closed: the form is waited for.
    const auto active = [&] {
        form.activateWindow();
        return QTest::qWaitFor([&] { return QApplication::activeWindow() == &form && QApplication::focusWidget(); }, 5000);
    };
    const auto reach_by_tab = [&] {
        ASSERT_TRUE(active());
        button->setFocus(Qt::OtherFocusReason);
        QTest::keyClick(button, Qt::Key_Backtab);
        ASSERT_EQ(QApplication::focusWidget(), choice);
    };

    struct Case {
        const char* why;
        std::function<void()> away_and_back;
    };
    QWidget other;
    other.resize(100, 100);
    const Case cases[] = {
        {"its drop-down list opened from the keyboard and closed",
         [&] {
             QTest::keyClick(choice, Qt::Key_F4);
             ASSERT_TRUE(QTest::qWaitFor([&] { return choice->view()->isVisible(); }, 5000));
             QTest::keyClick(choice->view(), Qt::Key_Escape);
             ASSERT_TRUE(QTest::qWaitFor([&] { return !choice->view()->isVisible(); }, 5000));
         }},
        {"another window in front, then the form again",
         [&] {
             other.show();
             other.activateWindow();
             ASSERT_TRUE(QTest::qWaitForWindowActive(&other));
             other.hide();
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        reach_by_tab();
        EXPECT_TRUE(ringed()) << "Tab brought the ring";
        c.away_and_back();
        ASSERT_TRUE(active());
        EXPECT_EQ(QApplication::focusWidget(), choice);
        EXPECT_TRUE(QTest::qWaitFor(ringed, 5000)) << "the focus came back with its ring";
    }

    // A click takes the ring away, also where the focus stays on the
    // choice list or comes back to it: the user took the mouse.
    const Case clicks[] = {
        {"a click on the label, which takes no focus", [&] { QTest::mouseClick(label, Qt::LeftButton); }},
        {"a click on an entry of the list opened from the keyboard",
         [&] {
             QTest::keyClick(choice, Qt::Key_F4);
             QAbstractItemView* list = choice->view();
             ASSERT_TRUE(QTest::qWaitFor([&] { return list->isVisible(); }, 5000));
             const QPoint entry = list->visualRect(list->model()->index(1, 0)).center();
             QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, entry);
             ASSERT_TRUE(QTest::qWaitFor([&] { return !list->isVisible(); }, 5000));
             ASSERT_TRUE(active());
         }},
    };
    for (const Case& c : clicks) {
        SCOPED_TRACE(c.why);
        reach_by_tab();
        ASSERT_TRUE(ringed());
        c.away_and_back();
        EXPECT_EQ(QApplication::focusWidget(), choice);
        EXPECT_FALSE(ringed()) << "a click leaves no ring";
    }
}
