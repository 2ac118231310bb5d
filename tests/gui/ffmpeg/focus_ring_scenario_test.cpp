// The keyboard's focus ring through the program as main wires it (services,
// forms registry, splash form, the real engine and Debian's ffmpeg),
// offscreen, in private XDG folders: Tab walks once round every window the
// user opens (the main window with a row's settings unfolded, the settings
// with every group shown, the about window, the log viewer, the encoder
// test window, a task's information, the target-file question), in the
// light and the dark theme at the window scales 1 and 2, and each control
// the focus reaches shows the ring of the theme's focus colour (#B45309
// light, #FBBF24 dark) on each of its four sides in the window's picture:
// drawn, and cut neither by a neighbour nor by the edge of the view it
// scrolls in. A click leaves no ring on any other control.
//
// With ORVID_SCREENSHOT_DIR set, the window is kept there as a picture for
// each control that shows no whole ring.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAbstractScrollArea>
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QGraphicsOpacityEffect>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "engine/ffmpeg/conversion_task_test.h"
#include "gui/app_forms.h"
#include "gui/conversion_list_item.h"
#include "gui/drop_paths.h"
#include "gui/ffmpeg/program_in_process.h"
#include "gui/main_window.h"
#include "gui/settings_editor.h"
#include "gui/settings_form.h"
#include "gui/target_file_choice.h"
#include "gui/theme.h"
#include "gui/window_scale.h"
#include "settings/app_settings.h"
#include "support/test_alone.h"

using namespace orvid;
using namespace orvid::gui;
namespace eng = orvid::engine;
using orvid::test::row_of;
using orvid::test::wait_gui;

namespace focus_ring_scenario {

struct Look {
    bool dark;
    double scale;
    const char* name;
    QRgb ring() const { return dark ? qRgb(0xfb, 0xbf, 0x24) : qRgb(0xb4, 0x53, 0x09); }
};
const Look kLooks[] = {
    {false, 1.0, "light, scale 1"},
    {true, 1.0, "dark, scale 1"},
    {false, 2.0, "light, scale 2"},
    {true, 2.0, "dark, scale 2"},
};

bool is_ring(QRgb c, QRgb ring) {
    return std::abs(qRed(c) - qRed(ring)) <= 10 && std::abs(qGreen(c) - qGreen(ring)) <= 10 &&
           std::abs(qBlue(c) - qBlue(ring)) <= 10;
}

// A name for a control that a failure can be read by: its class and name,
// the setting or the list row it belongs to, its window.
std::string describe(QWidget* w) {
    std::string s = std::string(w->metaObject()->className()) + " '" + w->objectName().toStdString() + "'";
    if (auto* b = qobject_cast<QAbstractButton*>(w); b && !b->text().isEmpty()) s += " \"" + b->text().toStdString() + "\"";
    for (QWidget* p = w->parentWidget(); p && !p->isWindow(); p = p->parentWidget())
        if (p->objectName() == "StyleRoot") {
            if (auto* title = p->findChild<QLabel*>("text"); title && !title->text().isEmpty())
                s += " of \"" + title->text().toStdString() + "\"";
            break;
        }
    return s + " in " + w->window()->objectName().toStdString();
}

// The part of w its window shows, in the window's coordinates: its
// rectangle cut by each widget it lies in.
QRect shown_part(QWidget* window, QWidget* w) {
    QRect part(w->mapTo(window, QPoint(0, 0)), w->size());
    for (QWidget* p = w->parentWidget(); p && p != window; p = p->parentWidget())
        part &= QRect(p->mapTo(window, QPoint(0, 0)), p->size());
    return part & window->rect();
}

// Where the control is cut although it need not be: the sides of its
// rectangle a scrolled view hides while the view could show them (a
// control larger than its view shows as much of itself as the view holds).
std::string needlessly_cut(QWidget* window, QWidget* control) {
    const QRect whole(control->mapTo(window, QPoint(0, 0)), control->size());
    const QRect part = shown_part(window, control);
    QRect room = window->rect();
    for (QWidget* p = control->parentWidget(); p && p != window; p = p->parentWidget())
        if (auto* area = qobject_cast<QAbstractScrollArea*>(p->parentWidget()); area && area->viewport() == p)
            room &= QRect(p->mapTo(window, QPoint(0, 0)), p->size());
    std::string cut;
    if (part.width() < std::min(whole.width(), room.width())) cut += " sideways";
    if (part.height() < std::min(whole.height(), room.height())) cut += " up or down";
    return cut.empty() ? cut : "the view cuts it" + cut + " where it has room for it";
}

// The sides of the control whose ring does not show in the window's
// picture, round the part of the control that shows: along the middle
// third of each side (a round control's ring meets its straight sides
// there only), the positions where none of the pixels within twice the
// ring's width inside the edge has the ring's colour, more than one in ten.
std::string sides_without_ring(QWidget* window, QWidget* control, const Look& look) {
    const QRect at = shown_part(window, control);
    if (at.width() < 4 || at.height() < 4) return "all sides: it does not show";
    const QImage img = window->grab(at).toImage();
    if (img.width() != at.width() || img.height() != at.height()) return "all sides: the window cuts it";
    const int depth = std::max(2, static_cast<int>(std::lround(4 * look.scale)));
    const auto covered = [&](bool horizontal, bool far) {
        const int length = horizontal ? img.width() : img.height();
        const int thickness = horizontal ? img.height() : img.width();
        int from = length / 3, to = length - length / 3, found = 0;
        for (int i = from; i < to; ++i)
            for (int d = 0; d < std::min(depth, thickness); ++d) {
                const int across = far ? thickness - 1 - d : d;
                const QRgb c = horizontal ? img.pixel(i, across) : img.pixel(across, i);
                if (is_ring(c, look.ring())) {
                    ++found;
                    break;
                }
            }
        return to > from && found * 10 >= (to - from) * 9;
    };
    std::string missing;
    const std::pair<const char*, bool> sides[] = {
        {"top", covered(true, false)}, {"bottom", covered(true, true)},
        {"left", covered(false, false)}, {"right", covered(false, true)}};
    for (const auto& [side, ok] : sides)
        if (!ok) missing += std::string(missing.empty() ? "" : ", ") + side;
    return missing;
}

// Runs of six or more pixels of the ring's colour in the window's picture
// outside the control (the one control allowed a ring; none: nullptr).
int ring_runs_outside(QWidget* window, QWidget* control, const Look& look) {
    const QImage img = window->grab().toImage();
    const QRect allowed =
        control ? QRect(control->mapTo(window, QPoint(0, 0)), control->size()) : QRect();
    int runs = 0;
    for (int y = 0; y < img.height(); ++y) {
        int run = 0;
        for (int x = 0; x < img.width(); ++x) {
            const bool ring = !allowed.contains(x, y) && is_ring(img.pixel(x, y), look.ring());
            run = ring ? run + 1 : 0;
            if (run == 6) ++runs;
        }
    }
    return runs;
}

void settle() {
    for (int i = 0; i < 3; ++i) QApplication::processEvents();
}

// The focus put on the window's own focus chain, as the user brings the
// window forward.
bool bring_forward(QWidget* window) {
    window->raise();
    window->activateWindow();
    return QTest::qWaitForWindowActive(window);
}

// Goes once round the window's Tab chain from where its focus is, checking
// the ring on each control the focus reaches; answers the controls reached.
// A control that keeps the focus for a Tab (a label's next link) is taken
// once.
std::vector<std::string> tab_round(QWidget* window, const Look& look) {
    std::vector<std::string> reached;
    if (!bring_forward(window)) {
        ADD_FAILURE() << window->objectName().toStdString() << " does not come forward";
        return reached;
    }
    std::set<QWidget*> seen;
    QWidget* first = nullptr;
    for (int step = 0, still = 0; step < 1000; ++step) {
        QWidget* at = QApplication::focusWidget();
        QTest::keyClick(at ? at : window, Qt::Key_Tab);
        settle();
        QWidget* w = QApplication::focusWidget();
        if (!w || w->window() != window) {
            ADD_FAILURE() << "Tab took the focus out of " << window->objectName().toStdString();
            break;
        }
        if (w == window) {
            ADD_FAILURE() << "Tab from " << (at ? describe(at) : "nowhere") << " left the focus on the window itself";
            continue;
        }
        if (w == at) {
            if (++still > 20) {
                ADD_FAILURE() << "Tab stays on " << describe(w);
                break;
            }
            continue;
        }
        still = 0;
        if (w == first) break;  // once round
        if (!first) first = w;
        if (!seen.insert(w).second) continue;
        reached.push_back(describe(w));
        QWidget* control = w;
        const std::string missing = sides_without_ring(window, control, look);
        const std::string cut = needlessly_cut(window, control);
        if (!missing.empty() || !cut.empty()) {
            if (!missing.empty())
                ADD_FAILURE() << look.name << ": " << describe(w) << " holds the focus and shows no ring on its "
                              << missing;
            if (!cut.empty()) ADD_FAILURE() << look.name << ": " << describe(w) << " holds the focus and " << cut;
            if (const char* dir = std::getenv("ORVID_SCREENSHOT_DIR"))
                window->grab().save(QString::fromLocal8Bit(dir) + QStringLiteral("/focus_%1_%2_%3.png")
                                                                      .arg(window->objectName())
                                                                      .arg(look.dark ? "dark" : "light")
                                                                      .arg(reached.size()));
        }
        const int elsewhere = ring_runs_outside(window, control, look);
        EXPECT_EQ(elsewhere, 0) << look.name << ": with the focus on " << describe(w)
                                << ", rings show elsewhere too";
    }
    return reached;
}

bool reached_one(const std::vector<std::string>& reached, const std::string& part) {
    for (const auto& r : reached)
        if (r.find(part) != std::string::npos) return true;
    return false;
}

// What closes a window however the test's checks in it end.
struct Closing {
    std::function<void()> close;
    ~Closing() { close(); }
};

// Runs in_window once the modal window that open opens is up (from a timer,
// which also fires inside the window's own loop); in_window closes it.
void in_modal(const std::function<QWidget*()>& find, const std::function<void(QWidget*)>& in_window,
              const std::function<void()>& open) {
    bool ran = false;
    orvid::test::when_shown(find, [&](QWidget* w) {
        in_window(w);
        ran = true;
    });
    open();
    EXPECT_TRUE(ran);
}

}  // namespace focus_ring_scenario

using namespace focus_ring_scenario;

TEST(FocusRingScenario, EveryControlTheKeyboardReachesShowsItsRingWhole) {
    // The smallest screen the windows are made for, which holds them whole
    // up to the factor 2: there the settings' rows scroll sideways.
    const bool fresh = QCoreApplication::instance() == nullptr;
    if (!orvid::test::offscreen_app_with_screen(960, 540)) {
        // An earlier test of this process made the application on another
        // screen: the test runs alone in a fresh process of this program.
        ASSERT_FALSE(fresh) << "the offscreen platform did not take the screen of 960x540";
        const orvid::test::TAloneRun alone = orvid::test::run_test_alone(orvid::test::current_test_name());
        EXPECT_TRUE(alone.passed()) << "exit status " << alone.status << "\n" << alone.output;
        return;
    }
    orvid::test::InProcessHome home;
    const std::string clip = home.media("clip.mkv");
    eng::test::make({"-f", "lavfi", "-i", "testsrc=size=160x120:rate=10:d=1", "-f", "lavfi", "-i", "sine=d=1",
                     "-c:v", "mpeg4", "-c:a", "mp2", clip});
    orvid::test::InProcessProgram program("{5E2A7C14-9B3D-4F86-A0C1-3D8E6B7F2A59}");
    ASSERT_TRUE(program.start());
    auto store = settings::get_app_settings();
    store->Setsettings_expertise(settings::settingexpertise_expert);  // every group of the settings shows
    Tvexa_mainform* main_form = program.main_form;
    ASSERT_TRUE(orvid::test::drop_paths(main_form, {clip}));
    main_form->wait_workers();
    eng::Iffmpeg_conversion_taskPtr task;
    ASSERT_TRUE(wait_gui([&] { return (task = program.task_of(clip)) && row_of(task); }, 60));
    ASSERT_TRUE(wait_gui([&] { return task->get_state() == eng::task_ready; }, 120));
    // The output's name taken by a folder: the finished conversion asks.
    const std::string target = task->final_file();
    std::filesystem::create_directories(target + "/inside");

    for (const Look& look : kLooks) {
        SCOPED_TRACE(look.name);
        ASSERT_TRUE(store->commit_value("gui_theme", base::TValue::from(std::string(look.dark ? "dark" : "light"))) ||
                    form_is_dark(main_form) == look.dark);
        store->commit_value("gui_scale", base::TValue::from(look.scale));
        ASSERT_TRUE(wait_gui(
            [&] { return form_is_dark(main_form) == look.dark && form_scale(main_form) == float(look.scale); }, 10));

        // The main window, the row's settings unfolded (the ⚙ clicked).
        TVexaItem* row = row_of(task);
        ASSERT_TRUE(row && row->ensure_widget());
        row->ScrollIntoView();
        auto* speed = row->element_as<QWidget>("LayoutSpeedSettings");
        if (!speed || !speed->isVisible()) {
            row->element_as<QPushButton>("ButtonSettings")->click();
            ASSERT_TRUE(wait_gui(
                [&] {
                    auto* s = row->element_as<QWidget>("LayoutSpeedSettings");
                    auto* fade = s ? qobject_cast<QGraphicsOpacityEffect*>(s->graphicsEffect()) : nullptr;
                    return s && s->isVisible() && (!fade || fade->opacity() == 1.0);
                },
                10));
        }
        const auto main_reached = tab_round(main_form, look);
        for (const char* part : {"ButtonSettings", "ButtonAdd", "FinalNameEdit", "CbProfile", "TBPressure"})
            EXPECT_TRUE(reached_one(main_reached, part)) << part << " is not reached by Tab";

        // A click leaves no ring elsewhere: the ring of a button reached by
        // Tab goes with a click on the window, and with a click into the
        // row's name only the name shows one.
        ASSERT_TRUE(bring_forward(main_form));
        main_form->ButtonAdd()->setFocus(Qt::TabFocusReason);
        settle();
        ASSERT_TRUE(sides_without_ring(main_form, main_form->ButtonAdd(), look).empty());
        QTest::mouseClick(main_form->SBLabel(), Qt::LeftButton);
        settle();
        EXPECT_EQ(ring_runs_outside(main_form, nullptr, look), 0) << "a click on the status line left a ring";
        main_form->ButtonAdd()->setFocus(Qt::TabFocusReason);
        auto* name = row->element_as<QLineEdit>("FinalNameEdit");
        ASSERT_TRUE(name);
        QTest::mouseClick(name, Qt::LeftButton);
        settle();
        EXPECT_EQ(QApplication::focusWidget(), name);
        EXPECT_EQ(ring_runs_outside(main_form, name, look), 0) << "a click into the name left a ring elsewhere";
        EXPECT_EQ(sides_without_ring(main_form, name, look), "") << "the edit shows where the typing goes";

        // The settings, every group.
        in_modal([] { return app_forms().get(EAppForm::settings); },
                 [&](QWidget* w) {
                     auto* sf = qobject_cast<TSettingsForm*>(w);
                     const Closing cancel{[sf] { sf->BtCancel->click(); }};
                     const auto reached = tab_round(sf, look);
                     for (const char* part : {"QComboBox 'choice'", "'spinbox'", "'checkbox'", "'edit'",
                                              "'ListSelected'", "'number'", "'ButtonUp'", "'LBSearch'", "BtOk"})
                         EXPECT_TRUE(reached_one(reached, part))
                             << part << " is not reached by Tab: " << ::testing::PrintToString(reached);
                     // A click on a check box after Tab to a choice list: no
                     // ring, there or anywhere.
                     ASSERT_TRUE(bring_forward(sf));
                     TSettingEditorBinding* rule = sf->editor()->binding_of_setting("update_rule");
                     TSettingEditorBinding* beta = sf->editor()->binding_of_setting("search_beta");
                     ASSERT_TRUE(rule && beta);
                     sf->LBSettings->scrollToItem(rule->edit_item(), QAbstractItemView::PositionAtTop);
                     QWidget* choice = rule->FindStyledControl("choice");
                     QWidget* box = beta->FindStyledControl("checkbox");
                     ASSERT_TRUE(choice && box);
                     choice->setFocus(Qt::TabFocusReason);
                     settle();
                     EXPECT_EQ(sides_without_ring(sf, choice, look), "");
                     QTest::mouseClick(box, Qt::LeftButton);
                     settle();
                     EXPECT_EQ(QApplication::focusWidget(), box);
                     EXPECT_EQ(ring_runs_outside(sf, nullptr, look), 0) << "a click on a check box left a ring";
                 },
                 [&] { main_form->ButtonSettingsClick(); });

        // The about window.
        in_modal([] { return app_forms().get(EAppForm::about); },
                 [&](QWidget* w) {
                     const Closing close{[w] { w->close(); }};
                     EXPECT_FALSE(tab_round(w, look).empty());
                 },
                 [&] { main_form->PopupHelp()->findChild<QAction*>("MenuAbout")->trigger(); });

        // The log viewer and the encoder test window.
        main_form->PopupHelp()->findChild<QAction*>("MenuOpenLog")->trigger();
        QWidget* log_viewer = app_forms().get(EAppForm::log_viewer);
        ASSERT_TRUE(log_viewer && wait_gui([&] { return log_viewer->isVisible(); }, 10));
        EXPECT_FALSE(tab_round(log_viewer, look).empty());
        log_viewer->close();
        main_form->ButtonTestEncodersClick();
        QWidget* tests = app_forms().get(EAppForm::encoder_test);
        ASSERT_TRUE(tests && wait_gui([&] { return tests->isVisible(); }, 10));
        const auto test_reached = tab_round(tests, look);
        EXPECT_TRUE(reached_one(test_reached, "BtStartTest")) << "an encoder's Test is not reached by Tab";
        tests->close();

        // The task's information.
        row->ShowTaskInformation();
        QWidget* infos = app_forms().get(EAppForm::task_infos);
        ASSERT_TRUE(infos && wait_gui([&] { return infos->isVisible(); }, 10));
        EXPECT_FALSE(tab_round(infos, look).empty());
        infos->close();

        // The target-file question of the finished conversion, given up.
        bool asked = false;
        orvid::test::when_shown([] { return app_forms().get(EAppForm::target_file_choice); },
                         [&](QWidget* w) {
                             asked = true;
                             const auto reached = tab_round(w, look);
                             EXPECT_TRUE(reached_one(reached, "BtGiveUp") || reached.size() >= 2);
                             qobject_cast<TFrmTargetFileChoice*>(w)->BtGiveUp()->click();
                         });
        row->element_as<QPushButton>("ButtonGo")->click();
        EXPECT_TRUE(wait_gui([&] { return asked && !app_forms().get(EAppForm::target_file_choice)->isVisible(); },
                             300));
        ASSERT_TRUE(wait_gui([&] { return row->element_as<QPushButton>("ButtonGo")->isVisible(); }, 60))
            << "the row offers its conversion again";
    }
    task.reset();
    program.stop();
}
