/*
 * Puts a dialog through its request record: a test fills in title, body, buttons and scale, calls
 * present(), then clicks, ticks or measures. An answer comes back through the callback handed to
 * present(), and a modal show also returns it. The countdown is stepped by calling the timer's
 * handler directly, so it costs no real time. The fixture gives each of its tests a fresh dialog
 * and theme dictionary. The tests of place and room build their own, because they depend on when
 * the dialog is made, scaled and themed.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QFontInfo>
#include <QScreen>
#include <cmath>
#include <QTextDocument>
#include <QTimer>
#include <vector>

#include "gui/app_forms.h"
#include "gui/general_dialog.h"
#include "gui/html_label.h"
#include "gui/theme.h"
#include "gui/window_scale.h"
#include "offscreen_app.h"

using namespace orvid::gui;

namespace {
// Puts the answer in as the first property, as text, and the extras behind it in the order given:
// button("Close", 8, {{"flat", "true"}}) yields modalresult "8", then flat "true".
TDialogButtonDef button(const char* caption, int mr, std::vector<std::pair<std::string, std::string>> more = {}) {
    TDialogButtonDef b{caption, {{"modalresult", std::to_string(mr)}}};
    for (auto& p : more) b.props.push_back(p);
    return b;
}

// Searches by the answer and not by the caption, since a countdown rewrites the caption ("No"
// becomes "No(3)"). The first match wins, and null comes back when no button carries the answer.
QPushButton* find_button(TGeneralDialog& d, int mr) {
    for (QPushButton* b : d.buttons())
        if (b->property("modalresult").toInt() == mr) return b;
    return nullptr;
}

struct DialogFixture : ::testing::Test {
    void SetUp() override {
        // No QWidget can be constructed before the application object exists, so this comes first
        // and the dialog is created here instead of in a member initialiser.
        orvid::test::offscreen_app();
        fill_theme_css(css);
        dlg = std::make_unique<TGeneralDialog>();
        dlg->HtTitle()->setCSSDictionary(&css);
        dlg->HtContent()->setCSSDictionary(&css);
        dlg->set_open_log_handler([this] { ++open_log_calls; });
    }
    // Declared before dlg so that it is destroyed after it: the dialog's labels are set to use
    // this dictionary for as long as they live.
    TCSSDictionary css;
    std::unique_ptr<TGeneralDialog> dlg;
    int open_log_calls = 0;
};
}  // namespace

TEST_F(DialogFixture, HtmlTitleBodyAndButtonsFromRecords) {
    TGeneralDialogRequest req;
    req.title = "Update <em>failed</em>";
    // Only the file name is escaped, as the div around it is meant as markup. Unescaped, the part
    // in angle brackets could be read as a tag and be missing from the plain text compared below.
    req.body = "<div>" + html_escape(std::string("file <a&b>.mkv")) + "</div>";
    req.buttons = {button("Open log", 52, {{"StyleLookup", "ButtonStyleAction1Yuq"}, {"hint", "see the log"}}),
                   button("Close", 8, {{"NoSuchProperty", "x"}, {"flat", "true"}})};
    std::vector<int> answers;
    // A modeless show returns -1 at once; the answer arrives later, through the callback.
    EXPECT_EQ(dlg->present(req, [&](int r) { answers.push_back(r); }), -1);
    EXPECT_TRUE(dlg->isVisible());

    EXPECT_TRUE(dlg->HtTitle()->HTMLText().contains("<H1 id=\"diagtitle\">Update <em>failed</em></H1>"));
    QTextDocument doc;
    doc.setHtml(dlg->HtContent()->text());
    EXPECT_EQ(doc.toPlainText().trimmed(), "file <a&b>.mkv") << "outside text escaped in the body";
    EXPECT_TRUE(dlg->HtContent()->text().contains("#diagcontent")) << "styled by the dictionary's entry";

    const auto buttons = dlg->buttons();
    ASSERT_EQ(buttons.size(), 2);
    EXPECT_EQ(buttons[0]->text(), "Open log");
    EXPECT_EQ(buttons[0]->property("styleLookup").toString(), "ButtonStyleAction1Yuq");
    EXPECT_EQ(buttons[0]->toolTip(), "see the log");
    EXPECT_TRUE(buttons[0]->isDefault());
    // The unknown property stands before "flat" in the record, so a flat button proves that the
    // work went on past it.
    EXPECT_TRUE(buttons[1]->isFlat()) << "a property that cannot be set does not stop the others";
    EXPECT_FALSE(dlg->CheckBoxAlwayz()->isVisibleTo(dlg.get()));

    // This button carries the answer 52, yet its click goes to the log handler and no answer is
    // delivered.
    buttons[0]->click();
    EXPECT_EQ(open_log_calls, 1);
    EXPECT_TRUE(dlg->isVisible()) << "Open log keeps the dialog open";
    EXPECT_TRUE(answers.empty());

    buttons[1]->click();
    EXPECT_FALSE(dlg->isVisible());
    EXPECT_EQ(answers, std::vector<int>{8});
}

TEST_F(DialogFixture, CountdownThenAutomaticAnswerAndNoneAfterwards) {
    TGeneralDialogRequest req;
    req.body = "Continue?";
    req.buttons = {button("Yes", 6), button("No", 7)};
    req.auto_result = 7;
    req.auto_delay = 3;
    std::vector<int> answers;
    dlg->present(req, [&](int r) { answers.push_back(r); });
    QPushButton* no = find_button(*dlg, 7);
    ASSERT_NE(no, nullptr);
    EXPECT_TRUE(dlg->AutoResultTimer().isActive());
    EXPECT_EQ(dlg->AutoResultTimer().interval(), 1000);
    std::vector<QString> captions{no->text()};
    // The test runs no event loop of its own, so these calls stand in for the timer's ticks. With
    // a delay of 3 the caption starts at (3), and two ticks bring it to (2) and (1).
    for (int i = 0; i < 2; ++i) {
        dlg->AutoResultTimerTimer();
        captions.push_back(no->text());
    }
    EXPECT_EQ(captions, (std::vector<QString>{"No(3)", "No(2)", "No(1)"}));
    EXPECT_TRUE(answers.empty());
    // The third tick is the one that answers, so a delay of 3 means three full intervals of 1000
    // ms.
    dlg->AutoResultTimerTimer();
    EXPECT_EQ(answers, std::vector<int>{7}) << "answered one second after (1)";
    EXPECT_FALSE(dlg->AutoResultTimer().isActive());

    // The same dialog is used again on purpose: a countdown left over from the first request would
    // show up in the caption or in the timer.
    TGeneralDialogRequest plain;
    plain.buttons = {button("OK", 1)};
    dlg->present(plain, [&](int r) { answers.push_back(r); });
    EXPECT_EQ(find_button(*dlg, 1)->text(), "OK") << "no countdown carried over";
    EXPECT_FALSE(dlg->AutoResultTimer().isActive());
    // A tick that arrives with no countdown set must neither answer nor close the dialog.
    dlg->AutoResultTimerTimer();
    EXPECT_EQ(answers.size(), 1u);
    EXPECT_TRUE(dlg->isVisible());
    dlg->close();
    EXPECT_EQ(answers.size(), 2u) << "closing a modeless show completes it";
}

TEST_F(DialogFixture, ModalShowReturnsTheClickedAnswer) {
    TGeneralDialogRequest req;
    req.modal = true;
    req.buttons = {button("Update", 32), button("Close", 8)};
    std::vector<int> answers;
    // Queued before present(), because a modal show does not return until it is answered. The
    // click then runs inside the dialog's own event loop; queued afterwards, it would never be
    // reached.
    QTimer::singleShot(0, dlg.get(), [&] {
        EXPECT_TRUE(dlg->isModal());
        find_button(*dlg, 32)->click();
    });
    EXPECT_EQ(dlg->present(req, [&](int r) { answers.push_back(r); }), 32);
    EXPECT_EQ(answers, std::vector<int>{32});
    EXPECT_FALSE(dlg->isVisible());
}

TEST_F(DialogFixture, HeightFollowsBodyAndScale) {
    struct Case {
        double sx, sy;
        const char* why;
    };
    // One dialog goes through all the cases. At 2 by 1.5 it measures 888 by 282; if factors were
    // multiplied onto the current size, the last case would stay there instead of returning to 444
    // by 188.
    const Case cases[] = {{1, 1, "design size without a body"},
                          {2, 1.5, "scaled"},
                          {1, 1, "back from the factors in force"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        TGeneralDialogRequest req;
        req.scale_x = c.sx;
        req.scale_y = c.sy;
        req.buttons = {button("OK", 1)};
        dlg->present(req, nullptr);
        EXPECT_EQ(dlg->height(), static_cast<int>(std::lround((128 + 60) * c.sy)));
        EXPECT_EQ(dlg->width(), static_cast<int>(std::lround(444 * c.sx)));
        dlg->close();
    }
    TGeneralDialogRequest longer;
    // Two unbroken words of 2000 letters, followed by ordinary words, so the body holds both text
    // that offers no break at a space and text that does.
    longer.body = std::string(4000, 'w').insert(2000, " ");
    for (int i = 0; i < 40; ++i) longer.body->append(" many words of text");
    dlg->present(longer, nullptr);
    EXPECT_GT(dlg->height(), 188) << "a long body grows the dialog";
    dlg->close();
}

// At the window scale the program gives its dialogs (scaled first, then
// themed), the buttons made for a question take the scaled text size as
// the title and the body do, and their captions fit.
TEST_F(DialogFixture, ButtonsFollowTheWindowScale) {
    // Read before scale_form(), which changes the font; later it would no longer be the design
    // size.
    const double design = QFontInfo(dlg->font()).pointSizeF();
    scale_form(dlg.get(), 1.5f);
    apply_theme(dlg.get(), true);
    TGeneralDialogRequest req;
    req.scale_x = req.scale_y = 1.5;
    req.title = "Unfinished conversions";
    req.body = "<div>There is still some conversion jobs not yet finished.</div>";
    req.buttons = {button("Yes", 6, {{"StyleLookup", "ButtonStyleAction1Yuq"}}),
                   button("No", 7, {{"StyleLookup", "ButtonStyleAction1Yuq"}})};
    dlg->present(req, nullptr);
    QApplication::processEvents();
    ASSERT_EQ(dlg->buttons().size(), 2);
    for (QPushButton* b : dlg->buttons()) {
        SCOPED_TRACE(b->text().toStdString());
        // The tolerance allows for font sizes being rounded, but not for a factor missed or
        // applied twice: a design size of 9 should give 13.5, while 9 or 20.25 would fail.
        EXPECT_NEAR(QFontInfo(b->font()).pointSizeF(), design * 1.5, 0.6);
        EXPECT_GE(b->width(), b->fontMetrics().horizontalAdvance(b->text()));
    }
    dlg->close();
}

// A question the main window raises at its window scale 1.5 (the dialog was
// scaled with the other windows): the dialog takes that factor once, not
// 1.5 x 1.5, and opens centred on the main window, inside the screen, each
// time it is shown.
TEST(DialogPlace, AQuestionOpensCentredOnTheMainWindowAtItsScale) {
    orvid::test::offscreen_app();
    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    app_forms().set_factory(EAppForm::general_dialog, [] { return static_cast<QWidget*>(new TGeneralDialog()); });
    auto* dlg = static_cast<TGeneralDialog*>(app_forms().ensure(EAppForm::general_dialog));
    // Called after ensure(), so that the dialog already exists when the factor is handed out and
    // is scaled like the other windows.
    app_forms().update_scale(1.5f);
    // A main window (as scaled) where the dialog fits on the screen around
    // its centre.
    QWidget main;
    main.resize(400, 240);
    main.show();
    app_forms().set(EAppForm::main_window, &main);
    // Leaving window frames aside, these put the main window's centre 80 pixels above the screen's
    // centre, then 50 left of it and 140 below. A dialog that kept its first position would fail
    // at the second place.
    const QPoint places[] = {screen.center() - QPoint(200, 200), screen.center() - QPoint(250, -20)};
    for (const QPoint& at : places) {
        SCOPED_TRACE(at.x());
        main.move(at);
        QApplication::processEvents();
        TGeneralDialogRequest req;
        // The request names the factor the dialog already has. Taken once, the width is 444 x 1.5
        // = 666; taken twice it would be 999.
        req.scale_x = req.scale_y = 1.5;
        req.title = "Unfinished conversions";
        req.body = "<div>There is still some conversion jobs not yet finished.</div>";
        req.buttons = {button("Yes", 6), button("No", 7)};
        dlg->present(req, nullptr);
        QApplication::processEvents();
        EXPECT_FLOAT_EQ(form_scale(dlg), 1.5f);
        EXPECT_EQ(dlg->width(), static_cast<int>(std::lround(444 * 1.5)));
        const QPoint off = dlg->frameGeometry().center() - main.frameGeometry().center();
        EXPECT_LE(std::abs(off.x()), 2) << "centred on the main window";
        EXPECT_LE(std::abs(off.y()), 2);
        EXPECT_TRUE(screen.contains(dlg->frameGeometry()));
        dlg->close();
    }
    // The registry outlives this test, so its entries are cleared before the dialog is deleted and
    // the main window leaves scope.
    app_forms().set(EAppForm::main_window, nullptr);
    app_forms().set(EAppForm::general_dialog, nullptr);
    app_forms().set_factory(EAppForm::general_dialog, nullptr);
    delete dlg;
}

// The program scales its windows before it gives them their theme, and the
// dialog is not shown yet then: at every factor the title keeps its room
// below the dialog's top border, and the body its room at the sides, as
// the theme's style sheet polishes them.
TEST(DialogScale, TitleAndBodyKeepTheirRoomWhenThemedAfterTheScale) {
    orvid::test::offscreen_app();
    // Filled before any dialog is made: a label takes up the process-wide dictionary that exists
    // when it is constructed, and this test hands none over itself.
    TCSSDictionary css;
    fill_theme_css(css);
    for (float scale : {1.0f, 1.5f, 2.0f, 4.0f}) {
        SCOPED_TRACE(scale);
        TGeneralDialog dlg;
        scale_form(&dlg, scale);
        apply_theme(&dlg, scale >= 2.0f);
        TGeneralDialogRequest req;
        req.scale_x = req.scale_y = scale;
        req.title = "Unfinished conversions";
        req.body = "<div>There is still some conversion jobs not yet finished.</div>";
        req.buttons = {button("Yes", 6), button("No", 7)};
        dlg.present(req, nullptr);
        QApplication::processEvents();
        // Measures the area inside a label's margins, in the dialog's coordinates, because the
        // style sheet's room lies between the label's edge and its contents.
        const auto at = [&](QLabel* l) { return QRect(l->mapTo(&dlg, l->contentsRect().topLeft()), l->contentsRect().size()); };
        EXPECT_GE(at(dlg.HtTitle()).top(), std::lround(10 * scale)) << "the title's room above it";
        EXPECT_GE(at(dlg.HtContent()).left(), std::lround(20 * scale)) << "the body's room at its side";
        // QRect::right() is the last pixel inside, left + width - 1. At 1.5 a body that ends
        // exactly 30 pixels short of the edge gives width - 31 and passes.
        EXPECT_LE(at(dlg.HtContent()).right(), dlg.width() - std::lround(20 * scale));
        dlg.close();
    }
}
