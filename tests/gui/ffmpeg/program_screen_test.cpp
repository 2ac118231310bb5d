// The program as main wires it, offscreen on one screen of 1600x1000 with the
// window scale 1.5 in its settings: the main window fades in centred and no
// larger than the screen, its gauge on the screen; the help menu's update
// check and the about window's "Open source" speak in bubbles that stay on
// the screen at its edges; the log viewer, the task information window and
// the settings window open centred on the main window. In the settings
// window the folders are real paths, and the engine folder's default is
// accepted again by its reset after a wrong folder was refused.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QLineEdit>
#include <QMenu>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <QTimer>
#include <filesystem>
#include <functional>
#include <sys/stat.h>

#include "app/program_forms.h"
#include "base/var_rec.h"
#include "engine/engine_preparation.h"
#include "ffmpeg/encoder_dictionary.h"
#include "gui/about_form.h"
#include "gui/app_forms.h"
#include "gui/app_startup.h"
#include "gui/main_window.h"
#include "gui/pressure_gauge.h"
#include "gui/settings_editor.h"
#include "gui/settings_form.h"
#include "gui/splash_form.h"
#include "gui/window_scale.h"
#include "log/log_module.h"
#include "gui/menu_actions.h"
#include "gui/offscreen_app.h"
#include "settings/app_settings.h"
#include "settings/orvid_settings.h"
#include "support/temp_dir.h"
#include "support/scoped_env.h"
#include "support/test_alone.h"
#include "support/exit_signals.h"

using namespace orvid;
using namespace orvid::gui;
namespace sfs = std::filesystem;

namespace {

bool wait_gui(const std::function<bool()>& pred, int seconds) { return QTest::qWaitFor(pred, seconds * 1000); }

using test::action_named;

// Whether a window is centred on another (to the pixel, each axis).
::testing::AssertionResult centred_on(const QWidget* w, const QWidget* on) {
    const QPoint d = w->frameGeometry().center() - on->frameGeometry().center();
    if (std::abs(d.x()) <= 1 && std::abs(d.y()) <= 1) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << w->objectName().toStdString() << " is off the centre by " << d.x() << ","
                                         << d.y();
}

QString rect_text(const QRect& r) {
    return QString("%1,%2 %3x%4").arg(r.x()).arg(r.y()).arg(r.width()).arg(r.height());
}

}  // namespace

TEST(ProgramScreen, WindowsAndBubblesStayOnTheScreenAtTheirPlace) {
    const bool fresh = QCoreApplication::instance() == nullptr;
    if (!test::offscreen_app_with_screen(1600, 1000)) {
        // An earlier test of this process made the application on another
        // screen: the test runs alone in a fresh process of this program.
        ASSERT_FALSE(fresh) << "the offscreen platform did not take the screen of 1600x1000";
        const test::TAloneRun alone = test::run_test_alone(test::current_test_name());
        EXPECT_TRUE(alone.passed()) << "exit status " << alone.status << "\n" << alone.output;
        return;
    }
    test::TempDir home;
    for (const char* sub : {"data", "config", "run", "home/Videos", "no-programs"})
        sfs::create_directories(home.file(sub));
    ::chmod(home.file("run").c_str(), 0700);
    test::ScopedEnv env;
    env.set("XDG_DATA_HOME", home.file("data"));
    env.set("XDG_CONFIG_HOME", home.file("config"));
    env.set("XDG_RUNTIME_DIR", home.file("run"));
    env.set("HOME", home.file("home"));

    settings::close_settings();
    settings::release_app_settings();
    ffmpeg::release_encoder_dictionary();
    engine::release_engine_binaries();
    log::log_startup();
    TProgramServices services;
    program_services_start(services, "{5E0C4B2A-7D41-4F0B-9C6E-1A8D3F2B7E55}");
    program_gui_services_start();
    orvid::test::keep_test_exit_signals();  // the program's handlers end no test
    app::register_program_forms();
    if (auto dict = std::dynamic_pointer_cast<ffmpeg::TEncoderDictionary>(ffmpeg::get_encoder_dictionary()))
        dict->set_test_profile({"1", "160x120"});
    // The user's window scale, as the settings file holds it.
    settings::TOrvidSettings snap;
    ASSERT_TRUE(settings::get_settings_snapshot(snap));
    ASSERT_TRUE(settings::get_app_settings()->commit_value("gui_scale", base::TValue::from(1.5)));

    auto* splash = new TSplashForm(true);
    splash->show();
    ASSERT_TRUE(wait_gui([&] { return splash->init_completed(); }, 120));
    auto& forms = app_forms();
    auto* main_form = qobject_cast<Tvexa_mainform*>(forms.get(EAppForm::main_window));
    ASSERT_NE(main_form, nullptr);
    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();

    // The hand-over fades the main window in.
    auto* fade = main_form->findChild<QPropertyAnimation*>("MainFormFadeIn");
    ASSERT_NE(fade, nullptr) << "the main window fades in";
    EXPECT_EQ(fade->propertyName(), "windowOpacity");
    EXPECT_EQ(fade->duration(), 2000);
    EXPECT_EQ(fade->easingCurve().type(), QEasingCurve::OutExpo);
    EXPECT_TRUE(wait_gui([&] { return main_form->windowOpacity() == 1.0; }, 10));

    // Scaled by 1.5, yet no larger than the screen, and centred on it.
    EXPECT_FLOAT_EQ(form_scale(main_form), 1.5f);
    const QRect frame = main_form->frameGeometry();
    EXPECT_TRUE(screen.contains(frame)) << rect_text(frame).toStdString();
    EXPECT_LE(std::abs(frame.center().y() - screen.center().y()), 1) << "centred on the screen";
    EXPECT_LE(std::abs(frame.center().x() - screen.center().x()), 1);
    EXPECT_LE(main_form->minimumWidth(), screen.width());
    EXPECT_LE(main_form->minimumHeight(), screen.height());
    QWidget* gauge = main_form->Pressure();
    const QRect gauge_at(gauge->mapToGlobal(QPoint(0, 0)), gauge->size());
    EXPECT_TRUE(screen.contains(gauge_at)) << "the gauge " << rect_text(gauge_at).toStdString();

    // Help > Need Help? > Check Update, with the window at the screen's top:
    // its bubble above the help button stays on the screen.
    QAction* check = action_named(main_form->PopupHelp(), "MenuCheckUpdate");
    ASSERT_NE(check, nullptr);
    ASSERT_NE(qobject_cast<QMenu*>(check->parent()), nullptr);
    EXPECT_EQ(check->parent()->objectName(), "MenuNeedHelp") << "in the \"Need Help?\" submenu";
    main_form->move(main_form->frameGeometry().x(), screen.top());
    THintBubble* bubble = splash->PopupBubble();
    bubble->hide();
    check->trigger();
    ASSERT_TRUE(wait_gui([&] { return bubble->isVisible(); }, 30)) << "the check says how it went";
    EXPECT_TRUE(screen.contains(bubble->frameGeometry())) << rect_text(bubble->frameGeometry()).toStdString();

    // An addition that added nothing, with the window dragged past the
    // screen's left edge: the bubble under the Add button is not cut.
    const QPoint was = main_form->pos();
    main_form->move(screen.left() - 200, screen.top() + 100);
    bubble->hide();
    main_form->tell_nothing_added("The folder \"papers\" is no DVD or Blu-ray folder");
    ASSERT_TRUE(bubble->isVisible());
    EXPECT_TRUE(screen.contains(bubble->frameGeometry())) << rect_text(bubble->frameGeometry()).toStdString();
    main_form->move(was);

    // The about window at the screen's left edge: "Open source" without a
    // program that opens pages tells so in a bubble that is not cut.
    auto* about = qobject_cast<TAboutForm*>(forms.ensure(EAppForm::about));
    ASSERT_NE(about, nullptr);
    about->show();
    EXPECT_TRUE(centred_on(about, main_form));
    about->move(screen.left(), about->frameGeometry().y());
    bubble->hide();
    const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", home.file("no-programs").c_str(), 1);
    about->open_source_button()->click();
    ::setenv("PATH", path.c_str(), 1);
    ASSERT_TRUE(bubble->isVisible());
    EXPECT_TRUE(screen.contains(bubble->frameGeometry())) << rect_text(bubble->frameGeometry()).toStdString();
    about->close();

    // The log viewer and the task information window open on the main window.
    QAction* view_log = action_named(main_form->PopupHelp(), "MenuOpenLog");
    ASSERT_NE(view_log, nullptr);
    view_log->trigger();
    QWidget* viewer = forms.get(EAppForm::log_viewer);
    ASSERT_TRUE(viewer && viewer->isVisible());
    EXPECT_TRUE(centred_on(viewer, main_form));
    EXPECT_TRUE(screen.contains(viewer->frameGeometry())) << rect_text(viewer->frameGeometry()).toStdString();
    viewer->close();
    QWidget* infos = forms.ensure(EAppForm::task_infos);
    ASSERT_NE(infos, nullptr);
    infos->show();
    EXPECT_TRUE(centred_on(infos, main_form));
    EXPECT_TRUE(screen.contains(infos->frameGeometry()));
    infos->close();

    // The settings window: real folders; a wrong engine folder is refused
    // (OK disabled, saying why) and its reset brings the default back,
    // accepted as at start-up.
    const QString real_engine = QString::fromStdString(home.file("data") + "/Yuq/orvid/1/engine");
    const QString real_videos = QString::fromStdString(home.file("home") + "/Videos");
    bool checked = false;
    QTimer::singleShot(0, [&] {
        auto* sf = qobject_cast<TSettingsForm*>(forms.get(EAppForm::settings));
        ASSERT_TRUE(sf && sf->isVisible());
        struct Close {
            TSettingsForm* f;
            ~Close() {
                if (f->isVisible()) f->BtCancel->click();
            }
        } close{sf};
        EXPECT_TRUE(centred_on(sf, main_form));
        sf->CbSettingLevel->setCurrentIndex(3);  // Expert
        sf->CbSettingLevelChange();
        QCoreApplication::processEvents();
        auto edit_of = [&](const char* name) {
            auto* b = sf->editor()->binding_of_setting(name);
            return b ? qobject_cast<QLineEdit*>(b->FindStyledControl("edit")) : nullptr;
        };
        QLineEdit* engine = edit_of("bin_folder");
        QLineEdit* target = edit_of("target_folder");
        ASSERT_TRUE(engine && target);
        EXPECT_EQ(engine->text(), real_engine) << "the real path, not %programdata%";
        EXPECT_EQ(target->text(), real_videos) << "the real path, not %userprofile%";

        // The engine folder's programs are looked for off the window's
        // thread: its verdict comes later.
        engine->setText(home.file("no-programs").c_str());
        ASSERT_TRUE(wait_gui([&] { return !sf->engine_check_pending(); }, 30));
        EXPECT_FALSE(sf->BtOk->isEnabled()) << "refused";
        EXPECT_FALSE(sf->BtApply->isEnabled());
        EXPECT_FALSE(sf->BtOk->toolTip().isEmpty()) << "and says why";

        auto* binding = sf->editor()->binding_of_setting("bin_folder");
        auto* reset = qobject_cast<QAbstractButton*>(binding->FindStyledControl("BtReset"));
        ASSERT_NE(reset, nullptr);
        reset->click();
        engine = edit_of("bin_folder");
        ASSERT_NE(engine, nullptr);
        ASSERT_TRUE(wait_gui([&] { return !sf->engine_check_pending(); }, 30));
        EXPECT_EQ(engine->text(), real_engine);
        EXPECT_NE(binding->adapter()->description().find("found"), std::string::npos)
            << binding->adapter()->description();
        EXPECT_TRUE(sf->BtOk->isEnabled()) << "the default is accepted";
        EXPECT_TRUE(sf->BtOk->toolTip().isEmpty());
        checked = true;
        sf->BtOk->click();
    });
    main_form->ButtonSettingsClick();
    EXPECT_TRUE(checked);
    auto store = settings::get_app_settings();
    EXPECT_EQ(store->setting_string_value("bin_folder", ""), settings::kDefaultEngineFolder)
        << "kept as the settings file has it";
    EXPECT_EQ(store->setting_string_value("target_folder", ""), "%userprofile%/Videos");

    base::set_translator(base::new_bypass_translator());
    program_forms_release();
    program_services_stop(services);
}
