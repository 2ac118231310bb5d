// The mouse wheel through the program as main wires it, offscreen, in
// private XDG folders, with Debian's ffmpeg: over a choice list, a number
// box, a slider or an encoder preference row's number that does not hold
// the keyboard focus the wheel scrolls the view beneath (the settings' list,
// the task list) and changes nothing, so that the settings file and the task
// records stay byte for byte as they were; the same control clicked (or
// reached by Tab) takes the wheel, but only a gesture that begins over it:
// one that began by scrolling the view keeps to the view when the scroll
// brings the focused control under the pointer.
//
// The wheel comes as the window system brings it (spontaneous, through the
// platform's queue): only such a wheel makes Qt give a control the focus
// by its policy and pass the wheel on to the widgets beneath. Its notches
// carry the window system's time stamps, which the test sets: the gestures'
// half second is the notches' own time, whatever the machine's load.
#include <gtest/gtest.h>

#include <QDoubleSpinBox>
#include <QGraphicsOpacityEffect>
#include <QApplication>
#include <QAbstractItemView>
#include <QComboBox>
#include <QLineEdit>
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
    static bool handleWheelEvent(QWindow* window, ulong timestamp, const QPointF& local, const QPointF& global,
                                 QPoint pixelDelta, QPoint angleDelta, Qt::KeyboardModifiers mods,
                                 Qt::ScrollPhase phase, Qt::MouseEventSource source, bool inverted);
};

using namespace orvid;
using namespace orvid::gui;
namespace sfs = std::filesystem;
namespace eng = orvid::engine;
using orvid::test::row_of;
using orvid::test::wait_gui;

namespace {

// The window system's clock of the notches, in ms.
ulong g_wheel_ms = 1000000;
// Notches of one gesture come this far apart (a slow turn of the wheel); a
// pause ends a gesture.
constexpr ulong kNextNotchMs = 450;
constexpr ulong kPauseMs = 600;

// One notch of a mouse wheel at a point of window (down: towards the user,
// which scrolls a view down), as the window system delivers it, after_ms
// after the notch before.
void notch_at(QWidget* window, QPoint at, bool down, ulong after_ms) {
    g_wheel_ms += after_ms;
    QWindowSystemInterface::handleWheelEvent(window->windowHandle(), g_wheel_ms, at, window->mapToGlobal(QPointF(at)),
                                             QPoint(), QPoint(0, down ? -120 : 120), Qt::NoModifier,
                                             Qt::NoScrollPhase, Qt::MouseEventNotSynthesized, false);
    for (int i = 0; i < 3; ++i) QApplication::processEvents();
}

QPoint centre_in_window(QWidget* w) { return w->mapTo(w->window(), w->rect().center()); }

// A notch over the middle of w, after a pause: a gesture of its own.
void turn_wheel(QWidget* w, bool down) { notch_at(w->window(), centre_in_window(w), down, kPauseMs); }

// What a control holds.
QString value_of(QWidget* w) {
    if (auto* c = qobject_cast<QComboBox*>(w)) return QString::number(c->currentIndex());
    if (auto* s = qobject_cast<QDoubleSpinBox*>(w)) return QString::number(s->value());
    if (auto* s = qobject_cast<QAbstractSlider*>(w)) return QString::number(s->value());
    if (auto* e = qobject_cast<QLineEdit*>(w)) return e->text();
    return {};
}

// Whether the pointer at a point of w's window is over w (a part of it
// included), not over what a fold still under way leaves there.
bool under_point(QWidget* w, QPoint at) {
    QWidget* under = w->window()->childAt(at);
    return under && (under == w || w->isAncestorOf(under));
}

// Whether the pointer over the middle of w is over w.
bool under_pointer(QWidget* w) { return under_point(w, centre_in_window(w)); }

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
    const QString held = value_of(control);
    const bool down = at < bar->maximum();
    turn_wheel(control, down);
    EXPECT_TRUE(down ? bar->value() > at : bar->value() < at) << "the view moved: " << at << " then " << bar->value();
    EXPECT_EQ(value_of(control), held) << "nothing clicked, nothing changes";
    EXPECT_FALSE(control->hasFocus()) << "the wheel gives no focus";
}

// The focus given as a user gives it: a click on a number box or an edit,
// Tab to a choice list (a click would open its drop-down list, whose closing
// hands the window's activation back later, under the test's next wheel).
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
    const QString held = value_of(control);
    turn_wheel(control, true);
    if (value_of(control) == held) turn_wheel(control, false);  // at its end
    EXPECT_NE(value_of(control), held) << "the control the user chose takes the wheel";
}

// Scrolls view until the middle of control stands `below` pixels lower
// than the point at of its window.
void place_below(QWidget* control, QAbstractScrollArea* view, QPoint at, int below) {
    QScrollBar* bar = view->verticalScrollBar();
    bar->setValue(bar->value() + centre_in_window(control).y() - at.y() - below);
    QApplication::processEvents();
}

// A gesture that begins over a view above a focused control scrolls the
// view, notch after notch, as the scroll brings the control under the
// pointer and past it: the control changes at no notch. A gesture that
// begins over the control, after a pause or with the pointer moved to it,
// sets it.
void expect_gesture_keeps_to_its_view(QWidget* control, QAbstractScrollArea* view, const char* what) {
    SCOPED_TRACE(what);
    QWidget* window = control->window();
    ASSERT_TRUE(wait_gui([&] { return under_pointer(control) && control->hasFocus(); }, 10));
    QScrollBar* bar = view->verticalScrollBar();
    const QRect viewport(view->viewport()->mapTo(window, QPoint()), view->viewport()->size());
    place_below(control, view, viewport.center(), 0);
    const QPoint centre = centre_in_window(control);

    // A notch's stride, over the view just above the control.
    const int from = bar->value();
    const QPoint above = centre - QPoint(0, control->height());
    ASSERT_TRUE(viewport.contains(above));
    notch_at(window, above, true, kPauseMs);
    const int stride = bar->value() - from;
    ASSERT_GT(stride, 0) << "a notch over the view scrolls it";
    bar->setValue(from);
    QApplication::processEvents();

    // The pointer where the control stands after a notch or two.
    const int notches = std::min(2, (centre.y() - viewport.top() - 1) / stride);
    ASSERT_GE(notches, 1) << "room above the control";
    const QPoint at = centre - QPoint(0, notches * stride);
    ASSERT_GE(bar->maximum() - from, notches * stride) << "room to scroll to the control";
    const QString held = value_of(control);
    ASSERT_FALSE(under_point(control, at));
    for (int i = 0; i < notches; ++i) notch_at(window, at, true, i == 0 ? kPauseMs : kNextNotchMs);
    ASSERT_TRUE(under_point(control, at)) << "the scroll brought the control under the pointer";
    for (int i = 0; i < 3; ++i) {
        const int was = bar->value();
        notch_at(window, at, true, kNextNotchMs);
        EXPECT_EQ(value_of(control), held) << "notch " << i << " of a gesture that began by scrolling the view";
        EXPECT_TRUE(bar->value() > was || bar->value() == bar->maximum()) << "the view took notch " << i;
    }
    EXPECT_TRUE(control->hasFocus());

    // After a pause, a notch over it begins a gesture that sets it.
    place_below(control, view, at, 0);
    ASSERT_TRUE(under_point(control, at));
    notch_at(window, at, true, kPauseMs);
    if (value_of(control) == held) notch_at(window, at, false, kNextNotchMs);  // at its end
    EXPECT_NE(value_of(control), held) << "a gesture that began over the focused control";

    // So does a notch the pointer moved to, however soon.
    place_below(control, view, at, stride);
    notch_at(window, at, true, kPauseMs);
    const QString now = value_of(control);
    const QPoint moved = centre_in_window(control) + QPoint(control->width() / 4, 0);
    ASSERT_TRUE(under_point(control, moved));
    notch_at(window, moved, true, 50);
    if (value_of(control) == now) notch_at(window, moved, false, 50);  // at its end
    EXPECT_NE(value_of(control), now) << "the pointer moved onto the focused control";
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

// The number of an encoder preference row ("Microsoft MF" of the AAC
// encoders, the last chosen row), its setting centred on the settings' list
// (whose rows out of view are hidden, and built again as the encoder lists
// fill).
QLineEdit* encoder_number(TSettingsForm* form) {
    QLineEdit* number = nullptr;
    wait_gui(
        [&] {
            TSettingEditorBinding* b = form->editor() ? form->editor()->binding_of_setting("encoders_aac") : nullptr;
            QListWidget* rows = b ? b->list_selected() : nullptr;
            if (!rows || rows->count() == 0) return false;
            form->LBSettings->scrollToItem(b->edit_item(), QAbstractItemView::PositionAtCenter);
            QApplication::processEvents();
            number = qobject_cast<QLineEdit*>(
                find_style_element(rows->itemWidget(rows->item(rows->count() - 1)), "number"));
            return number && number->isVisible() && under_pointer(number);
        },
        10);
    return number;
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
        ASSERT_TRUE(test::drop_paths(program.main_form, sources));
        program.main_form->wait_workers();
        ASSERT_TRUE(wait_rows(program));
        // The level that shows every setting, the encoder lists among them,
        // chosen in the settings window and kept.
        in_settings(
            program.main_form,
            [](TSettingsForm* sf) {
                const int expert = static_cast<int>(settings::settingexpertise_expert);
                sf->CbSettingLevel->setCurrentIndex(expert);
                emit sf->CbSettingLevel->activated(expert);
            },
            true);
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
                expect_view_scrolls_over(encoder_number(sf), sf->LBSettings, "an encoder preference row's number");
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
    // a click moves it), take the wheel; a gesture that began by scrolling
    // passes them by.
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
        // A row further down, where a notch's scroll can bring its profile
        // list up to the pointer.
        const auto lower = program.task_of(sources[4]);
        ASSERT_TRUE(open_row_settings(program, lower));
        focus_as_user(row_profile(lower));
        expect_gesture_keeps_to_its_view(row_profile(lower), program.main_form->LbConvert(), "a row's profile list");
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
                QLineEdit* number = encoder_number(sf);
                ASSERT_TRUE(number);
                focus_as_user(number);
                expect_focused_control_takes_the_wheel(number, "an encoder preference row's number");
                QWidget* scale = setting_control(sf, "gui_scale", "spinbox");
                ASSERT_TRUE(scale);
                focus_as_user(scale);
                expect_gesture_keeps_to_its_view(scale, sf->LBSettings, "gui_scale");
                number = encoder_number(sf);
                ASSERT_TRUE(number);
                focus_as_user(number);
                expect_gesture_keeps_to_its_view(number, sf->LBSettings, "an encoder preference row's number");
            },
            false);
        program.stop();
    }
}
