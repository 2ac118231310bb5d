// The mouse wheel through the program as main wires it, offscreen, in
// private XDG folders, with Debian's ffmpeg: over a choice list, a number
// box or a slider that does not hold the keyboard focus the wheel scrolls
// the view beneath (the settings' list, the task list) and changes nothing,
// so that the settings file and the task records stay byte for byte as they
// were; the same control clicked (or reached by Tab) takes the wheel.
//
// The wheel comes as the window system brings it (spontaneous, through the
// platform's queue): only such a wheel makes Qt give a control the focus
// by its policy and pass the wheel on to the widgets beneath.
#include <gtest/gtest.h>

#include <QDoubleSpinBox>
#include <QGraphicsOpacityEffect>
#include <QApplication>
#include <QAbstractItemView>
#include <QComboBox>
#include <QPushButton>
#include <QScrollBar>
#include <QSlider>
#include <QTest>
#include <QTimer>
#include <QWindow>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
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
#include "settings/app_settings.h"

// Qt's entry for the window system's input (its platform API, whose header
// Debian ships only with Qt's private headers).
class QWindowSystemInterface {
public:
    static bool handleWheelEvent(QWindow* window, const QPointF& local, const QPointF& global, QPoint pixelDelta,
                                 QPoint angleDelta, Qt::KeyboardModifiers mods, Qt::ScrollPhase phase,
                                 Qt::MouseEventSource source);
};

using namespace orvid;
using namespace orvid::gui;
namespace sfs = std::filesystem;
namespace eng = orvid::engine;
using orvid::test::row_of;
using orvid::test::wait_gui;

namespace {

// One notch of a mouse wheel over the middle of w (down: towards the user,
// which scrolls a view down), as the window system delivers it.
void turn_wheel(QWidget* w, bool down) {
    const QPoint at = w->rect().center();
    QWidget* window = w->window();
    QWindowSystemInterface::handleWheelEvent(window->windowHandle(), w->mapTo(window, at), w->mapToGlobal(at), QPoint(),
                                             QPoint(0, down ? -120 : 120), Qt::NoModifier, Qt::NoScrollPhase,
                                             Qt::MouseEventNotSynthesized);
    for (int i = 0; i < 3; ++i) QApplication::processEvents();
}

// What a control holds.
double value_of(QWidget* w) {
    if (auto* c = qobject_cast<QComboBox*>(w)) return c->currentIndex();
    if (auto* s = qobject_cast<QDoubleSpinBox*>(w)) return s->value();
    if (auto* s = qobject_cast<QAbstractSlider*>(w)) return s->value();
    return -1;
}

// Whether the pointer over the middle of w is over w (a part of it
// included), not over what a fold still under way leaves there.
bool under_pointer(QWidget* w) {
    QWidget* window = w->window();
    QWidget* under = window->childAt(w->mapTo(window, w->rect().center()));
    return under && (under == w || w->isAncestorOf(under));
}

// The wheel over an unfocused control inside a scrolled view: the view
// moves (down where it can, else up) and the control keeps its value.
void expect_view_scrolls_over(QWidget* control, QAbstractScrollArea* view, const char* what) {
    SCOPED_TRACE(what);
    ASSERT_TRUE(control && control->isVisible());
    ASSERT_TRUE(wait_gui([&] { return under_pointer(control); }, 10));
    ASSERT_FALSE(control->hasFocus());
    QScrollBar* bar = view->verticalScrollBar();
    ASSERT_GT(bar->maximum(), 0) << "the view has somewhere to scroll";
    const int at = bar->value();
    const double held = value_of(control);
    const bool down = at < bar->maximum();
    turn_wheel(control, down);
    EXPECT_TRUE(down ? bar->value() > at : bar->value() < at) << "the view moved: " << at << " then " << bar->value();
    EXPECT_EQ(value_of(control), held) << "nothing clicked, nothing changes";
    EXPECT_FALSE(control->hasFocus()) << "the wheel gives no focus";
}

// The focus given as a user gives it: a click on a number box, Tab to a
// choice list (a click would open its drop-down list, whose closing hands
// the window's activation back later, under the test's next wheel).
void focus_as_user(QWidget* control) {
    control->window()->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(control->window()));
    if (qobject_cast<QComboBox*>(control))
        control->setFocus(Qt::TabFocusReason);
    else
        QTest::mouseClick(control, Qt::LeftButton, {}, control->rect().center());
}

// The wheel over a focused control changes it.
void expect_focused_control_takes_the_wheel(QWidget* control, const char* what) {
    SCOPED_TRACE(what);
    ASSERT_TRUE(wait_gui([&] { return under_pointer(control) && control->hasFocus(); }, 10));
    const double held = value_of(control);
    turn_wheel(control, true);
    if (value_of(control) == held) turn_wheel(control, false);  // at its end
    EXPECT_NE(value_of(control), held) << "the control the user chose takes the wheel";
}

// The files a run leaves in the home's settings and data folders, by path,
// with their bytes; the logs aside (each start writes its own).
std::map<std::string, std::string> kept_files(const test::InProcessHome& home) {
    std::map<std::string, std::string> out;
    for (const char* top : {"config", "data"})
        for (const auto& e : sfs::recursive_directory_iterator(home.file(top))) {
            if (!e.is_regular_file()) continue;
            const std::string path = e.path().string();
            if (e.path().extension() == ".log" || path.find("/log") != std::string::npos) continue;
            std::ifstream in(path, std::ios::binary);
            std::ostringstream bytes;
            bytes << in.rdbuf();
            out[path] = bytes.str();
        }
    return out;
}

// A setting's control on the settings' list.
QWidget* setting_control(TSettingsForm* form, const char* setting, const char* control) {
    TSettingEditorBinding* b = form->editor() ? form->editor()->binding_of_setting(setting) : nullptr;
    if (!b) return nullptr;
    form->LBSettings->scrollToItem(b->edit_item(), QAbstractItemView::PositionAtCenter);
    QApplication::processEvents();
    return b->FindStyledControl(control);
}

struct SettingControl {
    const char* setting;
    const char* control;
};
const SettingControl kSettingControls[] = {
    {"update_rule", "choice"},      {"output_overwrite", "choice"},     {"gui_theme", "choice"},
    {"gui_scale", "spinbox"},       {"convert_pressure_max", "spinbox"},
};

// Opens the settings window from the main window, runs in_window in it and
// closes it with OK (or Cancel).
void in_settings(Tvexa_mainform* main_form, const std::function<void(TSettingsForm*)>& in_window, bool ok) {
    bool ran = false;
    QTimer::singleShot(0, [&] {
        auto* sf = qobject_cast<TSettingsForm*>(app_forms().get(EAppForm::settings));
        ASSERT_TRUE(sf && sf->isVisible());
        ASSERT_TRUE(QTest::qWaitForWindowActive(sf));
        in_window(sf);
        ran = true;
        (ok ? sf->BtOk : sf->BtCancel)->click();
    });
    main_form->ButtonSettingsClick();
    EXPECT_TRUE(ran);
}

}  // namespace

TEST(WheelScenario, TheWheelScrollsTheViewsAndSetsOnlyTheControlTheUserChose) {
    test::InProcessHome home;
    std::vector<std::string> sources;
    const std::string first = home.media("clip00.mkv");
    eng::test::make({"-f", "lavfi", "-i", "testsrc=size=160x120:rate=10:d=1", "-c:v", "mpeg4", first});
    sources.push_back(first);
    for (int i = 1; i < 12; ++i) {
        const std::string copy = home.media("clip" + std::string(i < 10 ? "0" : "") + std::to_string(i) + ".mkv");
        sfs::copy_file(first, copy);
        sources.push_back(copy);
    }
    const auto row_profile = [](const eng::Iffmpeg_conversion_taskPtr& t) -> QComboBox* {
        TVexaItem* row = row_of(t);
        return row ? row->element_as<QComboBox>("CbProfile") : nullptr;
    };
    const auto open_row_settings = [&](test::InProcessProgram& program, const eng::Iffmpeg_conversion_taskPtr& t) {
        program.main_form->LbConvert()->scrollToTop();
        QApplication::processEvents();
        TVexaItem* row = row_of(t);
        if (!row || !row->ensure_widget()) return false;
        row->element_as<QPushButton>("ButtonSettings")->click();
        // The settings unfold for 0.3 s: their controls move until they
        // are whole.
        const auto unfolded = [&] {
            auto* speed = row->element_as<QWidget>("LayoutSpeedSettings");
            auto* fade = speed ? qobject_cast<QGraphicsOpacityEffect*>(speed->graphicsEffect()) : nullptr;
            return fade && fade->opacity() == 1.0 && row_profile(t) && under_pointer(row_profile(t));
        };
        return wait_gui(unfolded, 10);
    };

    // The first run: the rows, as the user added them.
    const auto wait_rows = [&](test::InProcessProgram& program) {
        for (const auto& s : sources) {
            eng::Iffmpeg_conversion_taskPtr t;
            // Its thumbnail too, which its record keeps.
            if (!wait_gui([&] { return (t = program.task_of(s)) && row_of(t) && t->get_state() == eng::task_ready; }, 120) ||
                !wait_gui([&] { return t->source_info().thumb_data.size() > 32; }, 60))
                return false;
        }
        return QTest::qWaitForWindowActive(program.main_form);
    };
    std::map<std::string, std::string> before;
    {
        test::InProcessProgram program("{3B7D2E41-9A6C-4F18-B5E0-7C2D8A1F4E96}");
        ASSERT_TRUE(program.start());
        settings::get_app_settings()->Setsettings_expertise(settings::settingexpertise_expert);
        ASSERT_TRUE(test::drop_paths(program.main_form, sources));
        program.main_form->wait_workers();
        ASSERT_TRUE(wait_rows(program));
        program.stop();
        before = kept_files(home);
    }
    ASSERT_FALSE(before.empty());

    // The second run: the wheel over every kind of control, none of them
    // clicked, as the user scrolls the task list and the settings.
    {
        test::InProcessProgram program("{3B7D2E41-9A6C-4F18-B5E0-7C2D8A1F4E97}");
        ASSERT_TRUE(program.start());
        ASSERT_TRUE(wait_rows(program));
        const auto task = program.task_of(first);
        const int profile_was = static_cast<int>(task->convert_settings().profile);
        ASSERT_TRUE(open_row_settings(program, task));
        QListWidget* list = program.main_form->LbConvert();
        TVexaItem* row = row_of(task);
        for (const char* name : {"CbProfile", "CbPreset", "SbQuality"}) {
            list->scrollToTop();
            QApplication::processEvents();
            expect_view_scrolls_over(row->element_as<QWidget>(name), list, name);
        }
        EXPECT_EQ(static_cast<int>(task->convert_settings().profile), profile_was);
        // The pressure gauge's hand, on no scrolled view: the wheel passes.
        auto* hand = program.main_form->findChild<QSlider*>("TBPressure");
        ASSERT_NE(hand, nullptr);
        ASSERT_TRUE(wait_gui([&] { return hand->isVisible(); }, 30)) << "the gauge's first measure";
        const int hand_at = hand->value();
        turn_wheel(hand, true);
        EXPECT_EQ(hand->value(), hand_at) << "the pressure gauge's hand";
        EXPECT_FALSE(hand->hasFocus());
        in_settings(
            program.main_form,
            [&](TSettingsForm* sf) {
                for (const SettingControl& c : kSettingControls) {
                    QWidget* control = setting_control(sf, c.setting, c.control);
                    ASSERT_TRUE(control) << c.setting;
                    expect_view_scrolls_over(control, sf->LBSettings, c.setting);
                }
            },
            true);
        program.stop();
    }
    const auto after = kept_files(home);
    for (const auto& [path, bytes] : before) {
        SCOPED_TRACE(path);
        const auto it = after.find(path);
        ASSERT_NE(it, after.end()) << "kept";
        EXPECT_TRUE(it->second == bytes) << "byte for byte as before the wheel";
    }
    EXPECT_EQ(after.size(), before.size());

    // The third run: the same controls, clicked (the hand reached by Tab, as
    // a click moves it), take the wheel.
    {
        test::InProcessProgram program("{3B7D2E41-9A6C-4F18-B5E0-7C2D8A1F4E98}");
        ASSERT_TRUE(program.start());
        ASSERT_TRUE(wait_rows(program));
        const auto task = program.task_of(first);
        ASSERT_TRUE(open_row_settings(program, task));
        QComboBox* profile = row_profile(task);
        const int profile_was = static_cast<int>(task->convert_settings().profile);
        focus_as_user(profile);
        expect_focused_control_takes_the_wheel(profile, "a row's profile list");
        EXPECT_TRUE(wait_gui([&] { return static_cast<int>(task->convert_settings().profile) != profile_was; }, 10))
            << "the task takes the profile chosen";
        auto* hand = program.main_form->findChild<QSlider*>("TBPressure");
        ASSERT_NE(hand, nullptr);
        ASSERT_TRUE(wait_gui([&] { return hand->isVisible(); }, 30)) << "the gauge's first measure";
        program.main_form->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(program.main_form));
        hand->setFocus(Qt::TabFocusReason);  // a click would move it
        expect_focused_control_takes_the_wheel(hand, "the pressure gauge's hand");
        in_settings(
            program.main_form,
            [&](TSettingsForm* sf) {
                for (const SettingControl& c : kSettingControls) {
                    QWidget* control = setting_control(sf, c.setting, c.control);
                    ASSERT_TRUE(control) << c.setting;
                    focus_as_user(control);
                    expect_focused_control_takes_the_wheel(control, c.setting);
                }
            },
            false);
        program.stop();
    }
}
