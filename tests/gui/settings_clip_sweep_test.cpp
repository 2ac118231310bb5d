// The sweep of the settings window's room, opened as the program opens it
// (the factor set first, then the settings listed): every setting (the
// level raised to the expert's in the open window), and the encoder
// lists with all their rows in one list and then in the other, at the window
// scales 1, 1.5 and 2 on a desktop's screen and on a screen of 960x540 (a
// 1920x1080 screen at the display's factor 2), with the window at its
// design size and at the smallest size it can be given. Each label, button, choice list, number
// field and edit must get the room its text and its frame need, and lie
// inside what holds it, and each name in a list drawn whole: a clipped one
// fails, named with its text. Set back to factor 1, the window's bottom bar
// is one line again. A factor the small screen cannot hold (2.5) is taken as
// the largest it holds, which the scale's row names.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAbstractScrollArea>
#include <QAbstractSpinBox>
#include <QApplication>
#include <QComboBox>
#include <QScreen>
#include <QScrollBar>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QListWidget>
#include <QStyleOptionFrame>
#include <QStyleOptionViewItem>
#include <QAbstractItemDelegate>
#include <QTest>
#include <algorithm>
#include <cstdlib>
#include <initializer_list>
#include <numeric>
#include <string>
#include <vector>

#include "ffmpeg/encoder_dictionary.h"
#include "gui/app_forms.h"
#include "gui/elided_label.h"
#include "gui/settings_editor.h"
#include "gui/settings_form.h"
#include "gui/theme.h"
#include "gui/window_scale.h"
#include "program_store_fixture.h"
#include "support/test_alone.h"

using namespace orvid;
using namespace orvid::gui;

namespace {

// A widget that is a row of a list: its list's viewport shows only part of
// it while the list scrolls.
bool is_list_row(const QWidget* w) {
    const QWidget* parent = w->parentWidget();
    auto* area = parent ? qobject_cast<const QAbstractScrollArea*>(parent->parentWidget()) : nullptr;
    return area && area->viewport() == parent;
}

// The text the widget shows (its prompt when an edit is empty).
QString shown_text(const QWidget* w) {
    if (auto* l = qobject_cast<const QLabel*>(w)) return l->text();
    if (auto* b = qobject_cast<const QAbstractButton*>(w)) return b->text();
    if (auto* e = qobject_cast<const QLineEdit*>(w)) return e->text().isEmpty() ? e->placeholderText() : e->text();
    if (auto* c = qobject_cast<const QComboBox*>(w)) return c->currentText();
    if (auto* s = qobject_cast<const QAbstractSpinBox*>(w)) return s->text();
    return {};
}

std::string described(const QWidget* w) {
    std::string path;
    for (const QWidget* p = w; p && !p->isWindow(); p = p->parentWidget()) {
        if (p->objectName().isEmpty()) continue;
        path = p->objectName().toStdString() + (path.empty() ? "" : "/" + path);
        if (p->property("styleLookup").toString() == "SettingItem") break;
    }
    return std::string(w->metaObject()->className()) + " " + path + " \"" + shown_text(w).left(60).toStdString() + "\"";
}

// The width an edit has for its text: the style's contents rectangle less
// the text margins and the edit's own margin of 2 pixels each side.
int edit_text_room(const QLineEdit* e) {
    QStyleOptionFrame opt;
    opt.initFrom(e);
    opt.rect = e->rect();
    opt.lineWidth = e->hasFrame() ? e->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, &opt, e) : 0;
    const QRect r = e->style()->subElementRect(QStyle::SE_LineEditContents, &opt, e);
    const QMargins m = e->textMargins();
    return r.width() - m.left() - m.right() - 4;
}

// What the widget lacks to show its text and its parts whole; empty when it
// lacks nothing.
std::string lack(const QWidget* w) {
    const QWidget* parent = w->parentWidget();
    if (parent && !is_list_row(w) && !parent->rect().contains(w->geometry()))
        return "lies outside its parent, at " + std::to_string(w->x()) + "," + std::to_string(w->y()) + " " +
               std::to_string(w->width()) + "x" + std::to_string(w->height()) + " in " +
               std::to_string(parent->width()) + "x" + std::to_string(parent->height());
    if (is_list_row(w)) {
        // A row lies whole in its list's content: the view, and where the
        // list scrolls sideways what its scroll bar reaches.
        const QScrollBar* across = static_cast<const QAbstractScrollArea*>(parent->parentWidget())->horizontalScrollBar();
        const int offset = across->isVisible() ? across->value() : 0;
        const int content = parent->width() + (across->isVisible() ? across->maximum() : 0);
        if (w->x() + offset < 0 || w->x() + offset + w->width() > content)
            return "a row wider than its list's content, at " + std::to_string(w->x() + offset) + " " +
                   std::to_string(w->width()) + " wide in " + std::to_string(content);
    }
    if (is_list_row(w) && w->width() < w->minimumSizeHint().width())
        return "a row of " + std::to_string(w->width()) + " pixels for the " +
               std::to_string(w->minimumSizeHint().width()) + " its parts need";
    if (auto* el = qobject_cast<const TElidedLabel*>(w)) return el->elided() ? "shortened with an ellipsis" : "";
    if (auto* l = qobject_cast<const QLabel*>(w); l && l->wordWrap()) {
        const int needed = l->heightForWidth(l->width());
        return l->height() < needed ? "wrapped text of " + std::to_string(needed) + " pixels high in " +
                                          std::to_string(l->height())
                                    : "";
    }
    if (auto* e = qobject_cast<const QLineEdit*>(w)) {
        const int needed = e->fontMetrics().horizontalAdvance(shown_text(e));
        return needed > edit_text_room(e) ? "text of " + std::to_string(needed) + " pixels in a field with room for " +
                                                std::to_string(edit_text_room(e))
                                          : "";
    }
    // Across, a control needs its whole size hint (its text and the room
    // its style gives it); a row's height may give a pixel of the style's
    // padding at a factor, so down it needs its text's height.
    if (qobject_cast<const QLabel*>(w) || qobject_cast<const QAbstractButton*>(w) ||
        qobject_cast<const QComboBox*>(w) || qobject_cast<const QAbstractSpinBox*>(w)) {
        const QSize needed(w->minimumSizeHint().width(), w->fontMetrics().height());
        if (w->width() < needed.width() || w->height() < needed.height())
            return std::to_string(w->width()) + "x" + std::to_string(w->height()) + " for the " +
                   std::to_string(needed.width()) + "x" + std::to_string(needed.height()) + " it needs";
    }
    return "";
}

// The rows of a list that draws its items itself (no row widget) whose text
// and icon need more than the list's view is wide: the list shortens them.
std::string shortened_items(const QListWidget* list) {
    std::string out;
    for (int i = 0; i < list->count(); ++i) {
        const QListWidgetItem* item = list->item(i);
        if (item->isHidden() || list->itemWidget(const_cast<QListWidgetItem*>(item))) continue;
        QStyleOptionViewItem opt;
        opt.initFrom(list);
        opt.widget = list;
        opt.font = list->font();
        const int icon = list->style()->pixelMetric(QStyle::PM_SmallIconSize, nullptr, list);
        opt.decorationSize = list->iconSize().isValid() ? list->iconSize() : QSize(icon, icon);
        const QModelIndex index = list->model()->index(i, 0);
        const int needed = list->itemDelegateForIndex(index)->sizeHint(opt, index).width();
        if (needed > list->viewport()->width())
            out += " \"" + item->text().toStdString() + "\" needs " + std::to_string(needed) + " of " +
                   std::to_string(list->viewport()->width()) + ";";
    }
    return out;
}

// Every part of root that shows: each clipped one is a failure. Answers how
// many were looked at.
int expect_whole(QWidget* root, QWidget* form) {
    int looked = 0;
    for (QWidget* w : root->findChildren<QWidget*>()) {
        if (!w->isVisibleTo(form) || w->isWindow()) continue;
        ++looked;
        const std::string why = lack(w);
        EXPECT_TRUE(why.empty()) << described(w) << ": " << why;
        if (auto* list = qobject_cast<QListWidget*>(w)) {
            const std::string items = shortened_items(list);
            EXPECT_TRUE(items.empty()) << described(w) << ": items shortened:" << items;
        }
    }
    return looked;
}

// The window's factor and the screen it is shown on; whether the bottom bar
// is folded there (the screen narrower than the bar in one line) once its
// problem box shows.
struct TRoomCase {
    float scale;
    QSize screen;
    bool bar_folded = false;
    // The factor the setting asks for, when the screen holds less (0: scale).
    float asked = 0;
};

// The description shown under a setting's row.
QString editor_description(TSettingsForm& form, const char* setting) {
    TSettingEditorBinding* b = form.editor() ? form.editor()->binding_of_setting(setting) : nullptr;
    auto* label = b ? qobject_cast<QLabel*>(b->FindStyledControl("description")) : nullptr;
    return label && label->isVisibleTo(&form) ? label->text() : QString();
}

// Whether the window's buttons lie on a line below its level choice.
bool buttons_below_level(const TSettingsForm& form) {
    return form.BtOk->geometry().top() >= form.CbSettingLevel->geometry().bottom();
}

class SettingsRoom : public test::ProgramStoreTest<TRoomCase> {
protected:
    void SetUp() override {
        if (!test::offscreen_app_with_screen(GetParam().screen.width(), GetParam().screen.height())) {
            alone = true;
            return;
        }
        ProgramStoreTest::SetUp();
    }
    void TearDown() override {
        if (!alone) ProgramStoreTest::TearDown();
    }
    // An earlier test of this process made the application on another
    // screen: the test runs alone in a fresh process, its result this one's.
    bool ran_alone() {
        if (!alone) return false;
        const test::TAloneRun run = test::run_test_alone(test::current_test_name());
        EXPECT_TRUE(run.passed()) << "exit status " << run.status << "\n" << run.output;
        return true;
    }

    bool alone = false;
};

TEST_P(SettingsRoom, EverySettingShowsItsTextsAndControlsWhole) {
    if (ran_alone()) return;
    const float scale = GetParam().scale;
    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    TSettingsForm form(store);
    // The catalogue's own captions: its encoders untested, without ffmpeg.
    auto catalogue = std::make_shared<ffmpeg::TEncoderDictionary>();
    catalogue->init();
    form.set_encoder_catalogue(catalogue);
    // The program's order: the forms take the factor at the start, before
    // any setting is listed; the settings are listed as the window opens.
    app_forms().set(EAppForm::settings, &form);
    app_forms().update_skin("light", &css);
    // The setting's value as the program takes it: held to what the screen
    // holds.
    const float asked = GetParam().asked > 0 ? GetParam().asked : scale;
    app_forms().update_scale(gui_scale_on_screen(asked, &form));
    ASSERT_EQ(form_scale(&form), scale) << "asked for " << asked;
    ASSERT_TRUE(form.prepare_editing(nullptr));
    // The scale's row says how far this screen goes, where it goes below 4.
    const QString note = editor_description(form, "gui_scale");
    if (screen.width() < 1920) {
        EXPECT_TRUE(note.contains(QString("a scale of %1 at most").arg(QString::number(largest_gui_scale(screen.size()), 'g', 3))))
            << note.toStdString();
    } else {
        EXPECT_FALSE(note.contains("at most")) << note.toStdString();
    }
    form.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
    // Every setting, as the user asks for them in the open window.
    form.CbSettingLevel->setCurrentIndex(form.CbSettingLevel->count() - 1);
    form.CbSettingLevelChange();
    QListWidget* list = form.LBSettings;
    // Until the window's layout is at rest: a change deep in a row climbs
    // one layout a round of events (a list whose rows were polished asks
    // again, the row holding it after it, the window's layout last).
    const auto settle = [&] {
        auto state = [&] { return std::vector<QSize>{form.size(), form.minimumSize(), form.layout()->totalMinimumSize()}; };
        int quiet = 0;
        for (int round = 0; round < 200 && quiet < 10; ++round) {
            const auto before = state();
            QApplication::processEvents();
            form.layout()->activate();
            QApplication::processEvents();
            quiet = state() == before ? quiet + 1 : 0;
        }
        EXPECT_EQ(quiet, 10) << "the window's layout comes to rest";
    };
    // With ORVID_SCREENSHOT_DIR set, the window is kept there as each sweep
    // finds it.
    int shots = 0;
    const auto sweep = [&](const std::string& what) {
        SCOPED_TRACE(what);
        if (const char* out = std::getenv("ORVID_SCREENSHOT_DIR"))
            form.grab().save(QString("%1/settings_%2_%3.png")
                                 .arg(out, QString::fromStdString(test::current_test_name()).section('/', -1))
                                 .arg(++shots));
        const QRect at = form.frameGeometry();
        EXPECT_TRUE(screen.contains(at)) << "the window lies on the screen: " << at.width() << "x" << at.height()
                                         << " at " << at.x() << "," << at.y();
        if (form.LayoutProblem->isVisible() || !GetParam().bar_folded) {
            EXPECT_EQ(buttons_below_level(form), GetParam().bar_folded) << "the buttons below the level choice";
        }
        int looked = expect_whole(&form, &form);
        for (int i = 0; i < list->count(); ++i) {
            QWidget* row = list->itemWidget(list->item(i));
            if (!row) continue;
            list->scrollToItem(list->item(i));
            settle();
            // The row itself lies whole in the list's content, reached by
            // scrolling sideways where the list is narrower than the row.
            const std::string why = lack(row);
            EXPECT_TRUE(why.empty()) << described(row) << ": " << why;
            looked += expect_whole(row, &form);
        }
        EXPECT_GT(looked, 300) << "the settings' parts are looked at";
    };
    // The ordered lists with every row in the list not used, then in the
    // list of those used.
    const auto sweep_with_rows_moved = [&](const std::string& size) {
        sweep(size);
        for (bool to_selected : {false, true}) {
            for (TSettingEditorBinding* b : form.editor()->gui_adapters()) {
                QListWidget* from = to_selected ? b->list_available() : b->list_selected();
                if (!from || !b->list_available() || !b->list_selected()) continue;
                std::vector<int> rows(static_cast<size_t>(from->count()));
                std::iota(rows.begin(), rows.end(), 0);
                b->move_rows_between(!to_selected, rows);
            }
            settle();
            sweep(size + (to_selected ? ", every row used" : ", every row not used"));
        }
    };
    settle();
    const QSize opened = form.size();
    EXPECT_GE(opened.width(), std::min<long>(screen.width(), std::lround(TSettingsForm::kDesignWidth * scale)))
        << "at least its design size where the screen has room for it";
    sweep_with_rows_moved("as it opens, " + std::to_string(opened.width()) + "x" + std::to_string(opened.height()));
    form.resize(1, 1);
    settle();
    ASSERT_LT(form.height(), opened.height()) << "the window can be made smaller";
    sweep_with_rows_moved("at the smallest size, " + std::to_string(form.width()) + "x" +
                          std::to_string(form.height()));
    // Found by a search, the scale's row is as wide as the view, not as the
    // rows out of sight: the note under it wraps in view, no sideways bar.
    if (!note.isEmpty()) {
        SCOPED_TRACE("the scale's row found by a search");
        form.EditSearch->setText("Visual scale");
        settle();
        TSettingEditorBinding* b = form.editor()->binding_of_setting("gui_scale");
        ASSERT_NE(b, nullptr);
        auto* label = qobject_cast<QLabel*>(b->FindStyledControl("description"));
        ASSERT_NE(label, nullptr);
        list->scrollToItem(b->edit_item());
        settle();
        EXPECT_FALSE(list->horizontalScrollBar()->isVisible()) << "the list scrolls sideways";
        const int left = label->mapTo(list->viewport(), QPoint()).x();
        EXPECT_TRUE(left >= 0 && left + label->width() <= list->viewport()->width())
            << "the note at " << left << ", " << label->width() << " wide, in a view " << list->viewport()->width()
            << " wide";
        EXPECT_EQ(lack(label), "") << described(label);
        form.EditSearch->clear();
        settle();
    }
    // Back at factor 1 the bar is one line again, its controls and the
    // groups' names whole.
    app_forms().update_scale(1.0f);
    settle();
    SCOPED_TRACE("back at factor 1");
    EXPECT_FALSE(buttons_below_level(form)) << "the buttons beside the level choice";
    for (QWidget* w : std::initializer_list<QWidget*>{form.LblWarn, form.BtInspect, form.LabelUserLevel,
                                                      form.CbSettingLevel, form.BtReset, form.BtCancel, form.BtApply,
                                                      form.BtOk}) {
        if (w->isVisibleTo(&form)) {
            EXPECT_EQ(lack(w), "") << described(w);
        }
    }
    EXPECT_EQ(shortened_items(form.LBSearch), "");
}

// A desktop's screen: the window at factor 2 is shown at its size. A narrow
// one: the window is held to the screen's width, the rows still whole; at
// 1.5 and 2 they are wider than the screen and their list scrolls sideways,
// the bottom bar takes two lines and the groups' list gives the rows only
// what it can spare beyond its widest group's name (the expert's groups
// shown once the window is open).
INSTANTIATE_TEST_SUITE_P(Scales, SettingsRoom,
                         ::testing::Values(TRoomCase{1.0f, {1920, 1080}}, TRoomCase{1.5f, {1920, 1080}},
                                           TRoomCase{2.0f, {1920, 1080}}, TRoomCase{1.0f, {960, 540}},
                                           TRoomCase{1.5f, {960, 540}, true}, TRoomCase{2.0f, {960, 540}, true},
                                           TRoomCase{2.0f, {960, 540}, true, 2.5f}),
                         [](const auto& info) {
                             const TRoomCase& c = info.param;
                             const std::string name = "x" + std::to_string(std::lround((c.asked > 0 ? c.asked : c.scale) * 10));
                             return c.screen.width() >= 1920 ? name
                                                             : name + "_on" + std::to_string(c.screen.width()) +
                                                                   "x" + std::to_string(c.screen.height());
                         });

}  // namespace
