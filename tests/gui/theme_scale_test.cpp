/*
 * Drives real Qt widgets through scale factors and theme changes, then reads back their sizes,
 * fonts, margins, sheets, palettes and focus. The pure rules (clamping a factor, the largest one a
 * screen holds, rewriting a sheet) run through tables of cases, while the widget tests call
 * offscreen_app() before they make any widget. Tests that scale a form apply more than one factor
 * to it, so that a value computed from the last scaled size instead of the design would show.
 * Forms sit in a local TAppForms or are scaled directly, except in the one test that uses the
 * shared app_forms() and has to empty its slot and factory again.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QGuiApplication>
#include <QScreen>
#include <QLabel>
#include <QLineEdit>
#include <QTest>
#include <QMenu>
#include <QPushButton>
#include <QVBoxLayout>
#include <cmath>
#include <functional>

#include "gui/app_forms.h"
#include "gui/html_label.h"
#include "gui/theme.h"
#include "gui/window_scale.h"
#include "offscreen_app.h"

using namespace orvid::gui;

TEST(WindowScale, ClampsTheSetting) {
    struct Case {
        float in, out;
        const char* why;
    };
    // NaN needs a case of its own because it compares false with both bounds, so a clamp built on
    // comparisons could let it through. It has to give the neutral 1, not one of the bounds.
    const Case cases[] = {
        {0.3f, 0.5f, "below the range"},  {6.0f, 4.0f, "above the range"}, {0.5f, 0.5f, "lower bound"},
        {4.0f, 4.0f, "upper bound"},      {1.25f, 1.25f, "inside"},        {NAN, 1.0f, "not a number"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_FLOAT_EQ(clamp_gui_scale(c.in), c.out);
    }
}

// The largest factor a screen holds: 2 on the smallest screen the windows
// are made for, where the sweeps prove every window whole, and the factor at
// which another screen is as large in design pixels, within the range.
TEST(WindowScale, AScreenHoldsTheFactorsThatKeepTheWindowsOnIt) {
    struct Case {
        QSize area;
        float largest;
        const char* why;
    };
    // Each side gives its own factor, width * 2 / 960 and height * 2 / 540, and the smaller one
    // counts. For 320x200 that is 0.667 against 0.741, so the width decides. For 200x100 both fall
    // under 0.5 and the range's lower bound takes over. A default QSize is invalid, -1 by -1, and
    // must not be taken for a tiny screen.
    const Case cases[] = {
        {{960, 540}, 2.0f, "the smallest screen"},
        {{960, 510}, 510 * 2.0f / 540, "its height less a panel"},
        {{1366, 768}, 768 * 2.0f / 540, "its height the narrower room"},
        {{1920, 1080}, 4.0f, "a desktop's screen holds the whole range"},
        {{3840, 2160}, 4.0f, "never above the range"},
        {{320, 200}, 320 * 2.0f / 960, "a screen smaller than any the windows are made for, its width the narrower"},
        {{200, 100}, 0.5f, "never below the range"},
        {{}, 4.0f, "no screen known: the range"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_NEAR(largest_gui_scale(c.area), c.largest, 0.01f);
    }
}

TEST(WindowScale, FormsFollowTheClampedFactorFromTheirCurrentOne) {
    orvid::test::offscreen_app();
    TAppForms forms;
    auto* dlg = new QDialog();
    dlg->resize(444, 136);
    QFont f = dlg->font();
    // An explicit point size keeps the expected 10 * 4 = 40 independent of the platform's default
    // font.
    f.setPointSizeF(10);
    dlg->setFont(f);
    auto* button = new QPushButton("OK", dlg);
    // A fixed size is a minimum and a maximum that are equal, so both have to be scaled: 80x30 at
    // 4 is 320x120.
    button->setFixedSize(80, 30);
    auto* about = new QDialog();
    about->resize(300, 200);
    forms.set(EAppForm::general_dialog, dlg);
    forms.set(EAppForm::about, about);

    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    // The request of 6 is clamped, and update_scale returns the factor it applied. The dialog then
    // wants 444 * 4 = 1776 by 136 * 4 = 544. Only the width is expected to be capped here, so the
    // test needs a screen at least 544 pixels high.
    EXPECT_FLOAT_EQ(forms.update_scale(6.0f), 4.0f);
    EXPECT_EQ(dlg->size(), QSize(std::min(1776, screen.width()), 544)) << "never wider than the screen";
    EXPECT_EQ(button->minimumSize(), QSize(320, 120));
    EXPECT_EQ(button->maximumSize(), QSize(320, 120));
    EXPECT_DOUBLE_EQ(dlg->font().pointSizeF(), 40.0);
    EXPECT_EQ(about->size(), QSize(std::min(1200, screen.width()), std::min(800, screen.height())))
        << "the about window follows too";

    // Going from 4 to 0.5 shows where sizes come from: 444 * 0.5 = 222. Had the width been capped
    // at, say, 800 and then multiplied by 0.5 / 4, it would end at 100.
    EXPECT_FLOAT_EQ(forms.update_scale(0.3f), 0.5f);
    EXPECT_EQ(dlg->size(), QSize(222, 68)) << "the new size comes from the design size, not the scaled one";
    EXPECT_EQ(button->minimumSize(), QSize(40, 15));
    EXPECT_FLOAT_EQ(form_scale(dlg), 0.5f);

    // The dialog is deleted while still registered, so the reference has to empty itself. The
    // update_scale call below would otherwise reach a destroyed widget.
    delete dlg;
    EXPECT_EQ(forms.get(EAppForm::general_dialog), nullptr) << "a destroyed form leaves an empty reference";
    forms.update_scale(2.0f);  // skips it
    delete about;
}

// A factor that would make a window larger than the screen stops at the
// screen's available area, its minimum size too; a smaller factor later gives
// the window back the size it wanted.
TEST(WindowScale, AWindowNeverGrowsPastTheScreen) {
    orvid::test::offscreen_app();
    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    QWidget window;
    // Sizes taken from the screen make the test hold on any screen: half of it times 3 is one and
    // a half screens and must be capped, while the minimum, a quarter times 3, is three quarters
    // and still fits.
    window.resize(screen.width() / 2, screen.height() / 2);
    window.setMinimumSize(screen.width() / 4, screen.height() / 4);
    window.show();
    // Away from the corner, a window grown to the screen's size would pass the far edges unless it
    // is moved as well.
    window.move(screen.topLeft() + QPoint(40, 40));
    const QSize design = window.size(), design_min = window.minimumSize();

    scale_form(&window, 3.0f);
    // The frame's geometry includes the title bar and borders, so this asks for more than the
    // window's own size fitting.
    EXPECT_LE(window.frameGeometry().width(), screen.width());
    EXPECT_LE(window.frameGeometry().height(), screen.height());
    EXPECT_LE(window.minimumWidth(), screen.width());
    EXPECT_LE(window.minimumHeight(), screen.height());
    EXPECT_TRUE(screen.contains(window.frameGeometry())) << "kept on the screen";

    // The capped size must not have replaced the wanted one: a full screen's width divided by 3
    // would give a third of the screen instead of the half it began with.
    scale_form(&window, 1.0f);
    EXPECT_EQ(window.size(), design) << "its own proportions again";
    EXPECT_EQ(window.minimumSize(), design_min);
}

// A factor applied while a window shows (the settings window after Apply):
// the window grows and shrinks around its centre, where the user sees it,
// rather than from its top-left corner against the screen's far edges.
TEST(WindowScale, AShownWindowKeepsItsCentre) {
    orvid::test::offscreen_app();
    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    auto& forms = app_forms();
    // The factory captures the local screen by reference, so it must not stay in the shared
    // registry after this test returns.
    forms.set_factory(EAppForm::settings, [&] {
        auto* w = new QDialog;
        w->resize(screen.width() / 2, screen.height() / 2);
        w->setMinimumSize(screen.width() / 4, screen.height() / 4);
        return static_cast<QWidget*>(w);
    });
    QWidget* window = forms.ensure(EAppForm::settings);
    window->show();
    // Pending move and resize events are delivered first, so that the geometry read next is the
    // settled one.
    QApplication::processEvents();
    const QPoint centre = window->frameGeometry().center();
    // The rest relies on this start: from the middle, the window has equal room on both sides to
    // grow. Two pixels of Manhattan distance allow one of rounding on each axis.
    ASSERT_LE((centre - screen.center()).manhattanLength(), 2) << "opened centred";
    // At 1.5 the window takes three quarters of the screen, so the cap plays no part. Each centre
    // is compared with the first one, not the previous one, so small shifts cannot add up
    // unnoticed.
    for (float scale : {1.5f, 0.75f, 1.0f}) {
        SCOPED_TRACE(scale);
        forms.update_scale(scale);
        QApplication::processEvents();
        EXPECT_LE((window->frameGeometry().center() - centre).manhattanLength(), 2)
            << "moved to " << window->frameGeometry().x() << "," << window->frameGeometry().y();
        EXPECT_TRUE(screen.contains(window->frameGeometry()));
    }
    // The slot and the factory are emptied before the window goes, leaving the shared registry
    // without this test's window or its lambda.
    forms.set(EAppForm::settings, nullptr);
    forms.set_factory(EAppForm::settings, nullptr);
    delete window;
}

// A sheet written for factor 1 at another factor: its pixel lengths are
// scaled, a radius never passes half of the side it rounds, and what is no
// pixel length stays.
TEST(WindowScale, StyleSheetLengthsFollowTheFactor) {
    struct Case {
        const char* design;
        double scale;
        const char* scaled;
        const char* why;
    };
    // Ordinary lengths round to the nearest pixel, halves away from zero: -5 * 1.5 = -7.5 gives
    // -8. Radii round down: 22 * 0.75 = 16.5 gives 16, within half of the 33 pixel side. A 1px
    // border at 0.5 stays 1px and does not vanish.
    const Case cases[] = {
        {"QLabel { font-size: 14px; padding: 2px 4px; }", 1.5, "QLabel { font-size: 21px; padding: 3px 6px; }",
         "lengths"},
        {"QSlider::handle { width: 14px; margin: -5px 0; border-radius: 7px; }", 1.5,
         "QSlider::handle { width: 21px; margin: -8px 0; border-radius: 10px; }",
         "a radius rounds down (10.5 would pass half of 21), a negative margin keeps its sign"},
        {"QPushButton { width: 44px; border-radius: 22px; }", 0.75, "QPushButton { width: 33px; border-radius: 16px; }",
         "a round button stays round when shrunk"},
        {"QFrame { border: 1px solid #c3ccd5; }", 0.5, "QFrame { border: 1px solid #c3ccd5; }", "a hairline stays"},
        {"QLabel { border: 0px; font-size: 1.5em; color: #102030; }", 2.0,
         "QLabel { border: 0px; font-size: 1.5em; color: #102030; }", "zero, other units and colours stay"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(scale_style_sheet(c.design, c.scale).toStdString(), c.scaled);
    }
}

// The sheets, contents margins and layout spacing of a form follow each new
// factor from their design values: going back to 1 gives the design back,
// whatever factors came between.
TEST(WindowScale, SheetsMarginsAndSpacingFollowTheFormWithoutDrift) {
    orvid::test::offscreen_app();
    QWidget form;
    auto* lay = new QVBoxLayout(&form);
    lay->setContentsMargins(8, 6, 8, 6);
    lay->setSpacing(2);
    auto* label = new QLabel("text", &form);
    label->setContentsMargins(40, 10, 40, 0);
    lay->addWidget(label);
    const QString design = "QLabel { font-size: 14px; }";
    // The label's sheet goes in through this call, which keeps the unscaled text beside the
    // applied one. That text is what design_style_sheet gives back after each step below.
    set_scaled_style_sheet(label, design);
    struct Step {
        float scale;
        QMargins layout, label;
        int spacing;
        const char* sheet;
    };
    // The first factor is one that rounds: a margin of 6 becomes 4.5, then 5, and the 14px text
    // 10.5, then 11. Doubling those on the way to 1.5 would give 10 and 22, where the design gives
    // 9 and 21.
    const Step steps[] = {
        {0.75f, {6, 5, 6, 5}, {30, 8, 30, 0}, 2, "QLabel { font-size: 11px; }"},
        {1.5f, {12, 9, 12, 9}, {60, 15, 60, 0}, 3, "QLabel { font-size: 21px; }"},
        {1.0f, {8, 6, 8, 6}, {40, 10, 40, 0}, 2, "QLabel { font-size: 14px; }"},
    };
    for (const auto& st : steps) {
        SCOPED_TRACE(st.scale);
        scale_form(&form, st.scale);
        EXPECT_EQ(lay->contentsMargins(), st.layout);
        EXPECT_EQ(lay->spacing(), st.spacing);
        EXPECT_EQ(label->contentsMargins(), st.label);
        EXPECT_EQ(label->styleSheet().toStdString(), st.sheet);
        EXPECT_EQ(design_style_sheet(label), design);
        // The form is never shown, so the label has to be polished by hand before its font
        // reflects the sheet.
        label->ensurePolished();
        // A font set in points reports a pixel size of -1, so this also fails if the form's font
        // scaling replaces the size the sheet gives. For 0.75, lround(10.5) is 11, as in the
        // sheet.
        EXPECT_EQ(label->font().pixelSize(), std::lround(14 * st.scale)) << "the sheet's text size wins";
    }
}

// A form's menus are windows of their own but drawn for the form: their
// text follows its factor, a submenu's too.
TEST(WindowScale, MenusFollowTheirForm) {
    orvid::test::offscreen_app();
    QWidget form;
    auto* menu = new QMenu(&form);
    // addMenu makes the submenu a child of the menu, so the factor has to reach deeper than the
    // form's direct children.
    QMenu* sub = menu->addMenu("Need Help?");
    sub->addAction("View Log");
    menu->addAction("About");
    const double design = menu->font().pointSizeF();
    const int row = menu->sizeHint().height();
    scale_form(&form, 1.5f);
    EXPECT_DOUBLE_EQ(menu->font().pointSizeF(), design * 1.5);
    EXPECT_DOUBLE_EQ(sub->font().pointSizeF(), design * 1.5);
    // Only growth is asked for, since the size hint also holds the style's own margins and text
    // metrics that need not grow by exactly 1.5.
    EXPECT_GT(menu->sizeHint().height(), row);
    scale_form(&form, 1.0f);
    EXPECT_DOUBLE_EQ(menu->font().pointSizeF(), design);
    EXPECT_DOUBLE_EQ(sub->font().pointSizeF(), design);
}

TEST(AppForms, EnsureMakesAFormOnceThroughItsFactory) {
    orvid::test::offscreen_app();
    TAppForms forms;
    EXPECT_EQ(forms.ensure(EAppForm::about), nullptr) << "no factory, no form";
    int made = 0;
    forms.set_factory(EAppForm::about, [&made]() -> QWidget* {
        ++made;
        return new QDialog();
    });
    QWidget* first = forms.ensure(EAppForm::about);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(forms.ensure(EAppForm::about), first);
    EXPECT_EQ(made, 1);
    // Deleting the form empties its slot but leaves the factory, so the next ensure makes another.
    // The count proves it, because the new dialog may get the old one's address and comparing
    // pointers would tell nothing.
    delete first;
    QWidget* second = forms.ensure(EAppForm::about);
    EXPECT_EQ(made, 2) << "a closed form is made again";
    delete second;
}

TEST(Theme, DarkOnlyForDarkSwitchesSheetsAndCss) {
    orvid::test::offscreen_app();
    // Declared ahead of the label that is given its address, the dictionary outlives it.
    TCSSDictionary css;
    fill_theme_css(css);
    TAppForms forms;
    auto main = std::make_unique<QWidget>();
    auto* wait = new QLabel("loading", main.get());
    wait->setObjectName("LBWaitLoading");
    auto* action = new QPushButton("Go", main.get());
    set_style_lookup(action, "ButtonStyleAction1Yuq");
    forms.set(EAppForm::main_window, main.get());
    TCSSLookupHtLabel label;
    label.setCSSDictionary(&css);

    struct Case {
        const char* skin;
        bool dark;
    };
    // Dark comes twice with light between, so that each switch has something to undo. The match is
    // exact and case-sensitive: "Dark" gives the light theme, as an empty name does.
    const Case cases[] = {{"dark", true}, {"", false}, {"dark", true}, {"Dark", false}, {"light", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.skin);
        forms.update_skin(c.skin, &css);
        EXPECT_EQ(css.default_css(), c.dark ? "DarkTheme" : "LightTheme");
        EXPECT_EQ(form_is_dark(main.get()), c.dark);
        EXPECT_EQ(main->styleSheet(), theme_style_sheet(c.dark));
        EXPECT_EQ(main->palette().color(QPalette::Window), theme_palette(c.dark).color(QPalette::Window));
        EXPECT_EQ(wait->palette().color(QPalette::WindowText), c.dark ? QColor("#F5DEB3") : QColor("#4D5B69"));
        std::string expect;
        ASSERT_TRUE(css.find_css(c.dark ? "DarkTheme" : "LightTheme", expect));
        // Nothing is called on the label after the switch: it has to pick up the dictionary's new
        // default by itself.
        EXPECT_EQ(label.Styles().toStdString(), expect);
    }
    for (bool dark : {false, true}) {
        std::string text;
        ASSERT_TRUE(css.find_css(dark ? "DarkTheme" : "LightTheme", text));
        for (const char* id : {"#splash-title", "#splash-version", "#splash-mesg", "#diagtitle", "#diagcontent"})
            EXPECT_NE(text.find(id), std::string::npos) << id;
    }
}

// A control hidden or disabled while it holds a focus the mouse gave it
// leaves the focus on its window: Qt would hand it on to the next control of
// the Tab chain, as Tab does, ringed, and Space would press that one. Tab
// itself still walks the chain with its ring.
TEST(Theme, AHiddenOrDisabledFocusWaitsOnItsWindow) {
    orvid::test::offscreen_app();
    struct Case {
        const char* why;
        std::function<void(QWidget* focused, QWidget* box)> take_away;
    };
    const Case cases[] = {
        {"the control hidden", [](QWidget* focused, QWidget*) { focused->hide(); }},
        {"the control disabled", [](QWidget* focused, QWidget*) { focused->setEnabled(false); }},
        {"what holds it hidden", [](QWidget*, QWidget* box) { box->hide(); }},
        {"what holds it disabled", [](QWidget*, QWidget* box) { box->setEnabled(false); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        QWidget form;
        auto* lay = new QVBoxLayout(&form);
        // The field sits inside the box and the button outside it, so the button stays reachable,
        // and next in the Tab chain, whichever of the two is taken away.
        auto* box = new QWidget(&form);
        auto* inner = new QVBoxLayout(box);
        auto* field = new QLineEdit(box);
        inner->addWidget(field);
        lay->addWidget(box);
        auto* next = new QPushButton("Settings", &form);
        lay->addWidget(next);
        int pressed = 0;
        QObject::connect(next, &QPushButton::clicked, [&pressed] { ++pressed; });
        apply_theme(&form, false);
        form.show();
        // Keyboard focus exists only in an active window. Without this wait focusWidget() could be
        // null from the start, and the checks after take_away would pass without testing anything.
        ASSERT_TRUE(QTest::qWaitForWindowActive(&form));
        QTest::mouseClick(field, Qt::LeftButton);
        ASSERT_EQ(QApplication::focusWidget(), field);
        c.take_away(field, box);
        QWidget* focus = QApplication::focusWidget();
        // No focus at all is as good as focus on the form. The message dereferences focus only
        // when the check fails, which a null focus cannot cause.
        EXPECT_TRUE(focus == nullptr || focus == &form) << "the focus went to " << focus->metaObject()->className();
        EXPECT_FALSE(next->property("focusVisible").toBool());
        // The key goes where a user's would, to the focused widget, or to the form when there is
        // none. keyClick sends press and release, and a button clicks on the release.
        QTest::keyClick(focus ? focus : &form, Qt::Key_Space);
        EXPECT_EQ(pressed, 0) << "Space pressed a button the user did not go to";
        // Back in reach, the control takes the keyboard's Tab with its ring.
        box->setEnabled(true);
        box->show();
        // Box and field are both restored whichever one the case took, which lets the four cases
        // share this ending.
        field->setEnabled(true);
        field->show();
        // Focus is given back for a mouse reason, without the keyboard, so the ring found on the
        // button afterwards comes from the Tab key.
        field->setFocus(Qt::MouseFocusReason);
        QTest::keyClick(field, Qt::Key_Tab);
        EXPECT_EQ(QApplication::focusWidget(), next) << "Tab walks on";
        EXPECT_TRUE(next->property("focusVisible").toBool()) << "with its ring";
    }
}
