// The splash form's start-up with the real settings store, the real engine
// and the real notification queue: the steps in order, scale and theme from
// the settings file, the engine-folder check and the hand-over.
#include <gtest/gtest.h>

#include <QComboBox>
#include <sys/stat.h>
#include <QCoreApplication>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <thread>

#include "base/core_interfaces.h"
#include "base/international.h"
#include "fs/version_info.h"
#include "gui/app_forms.h"
#include "gui/app_startup.h"
#include "gui/general_dialog_connector.h"
#include "gui/qt_notification_timer.h"
#include "gui/settings_editor.h"
#include "gui/settings_form.h"
#include "gui/splash_form.h"
#include "gui/startup_engine_check.h"
#include "gui/theme.h"
#include "gui/translation_engine.h"
#include "gui/window_placement.h"
#include "gui/window_scale.h"
#include "l10n/keyed_digest.h"
#include "l10n/originals.h"
#include "l10n/translation.h"
#include "l10n/translation_file_format.h"
#include "l10n/translation_parser.h"
#include "log/log_module.h"
#include "log/object_with_log.h"
#include "offscreen_app.h"
#include "settings/orvid_settings.h"
#include "settings/settings_internal.h"
#include "support/temp_dir.h"
#include "nlohmann/json.hpp"

#include <QCloseEvent>
#include "update/online_bundle.h"
#include "update/update_server.h"
#include "gui/general_dialog.h"
#include "gui/main_window.h"
#include "fake_gui_task.h"
#include "support/scoped_env.h"
#include <QAction>
#include <QTimer>
#include <QImage>
#include <QTextDocument>
#include <QPushButton>
#include <nlohmann/json.hpp>

using namespace orvid;
using namespace orvid::gui;
namespace fsys = std::filesystem;
namespace eng = orvid::engine;

namespace {

bool run_until(const std::function<bool()>& cond, int seconds = 90) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

// A modal dialog runs a loop of its own: a timer answers it from inside,
// keeping what it showed.
struct DialogAnswer {
    QString title, content;
    bool answered = false;
};

void answer_dialog(TGeneralDialog* d, int modal_result, DialogAnswer& out) {
    auto* t = new QTimer(d);
    t->setInterval(50);
    QObject::connect(t, &QTimer::timeout, d, [d, modal_result, &out, t] {
        if (!d->isVisible()) return;
        out.title = d->HtTitle()->HTMLText();
        out.content = d->HtContent()->HTMLText();
        for (auto* b : d->buttons())
            if (b->property("modalresult").toInt() == modal_result) b->click();
        out.answered = true;
        t->stop();
        t->deleteLater();
    });
    t->start();
}

// A start-up in a private data folder with the settings file given.
class Startup : public ::testing::Test {
protected:
    void SetUp() override {
        env.set("XDG_DATA_HOME", home.file("data"));
        env.set("XDG_CONFIG_HOME", home.file("config"));
        test::offscreen_app();
        // A form an earlier test of this process left (the task information
        // window a row opened) would not be made again by this start-up.
        program_forms_release();
        log::log_startup();
        // A start-up begins without windows: an earlier test of this process
        // may have left one (the task information window) in the registry.
        program_forms_release();
        install_qt_notification_platform();
        log::notification_service()->clear_all();
    }
    void TearDown() override {
        program_forms_release();
        settings::close_settings();
        settings::release_app_settings();
    }
    void write_settings(const std::string& json_text) {
        const std::string file = home.file("data/Yuq/orvid/1/settings.json");
        fsys::create_directories(fsys::path(file).parent_path());
        test::write_file(file, json_text);
    }
    // The deployment that trusts and keys the local HTTPS update server,
    // sending the checks to base.
    void deploy_update_server(test::UpdateServer& server, const std::string& base) {
        std::string pub;
        ASSERT_EQ(test::run_capture({"openssl", "rsa", "-in", server.key_file(), "-pubout"}, &pub), 0);
        pub = pub.substr(pub.find("-----BEGIN"));
        const std::string deployment = home.file("data/Yuq/orvid/1/deployment.json");
        fsys::create_directories(fsys::path(deployment).parent_path());
        test::write_file(deployment, nlohmann::json{{"update_server", base},
                                                    {"public_keys", {{{"id", "K"}, {"key", pub}}}},
                                                    {"ca_file", server.cert_file()}}
                                         .dump());
    }
    // The forms the other modules own, as plain widgets; their creation order
    // is recorded.
    void register_forms() {
        auto& forms = app_forms();
        forms.set_factory(EAppForm::general_dialog, [] { return create_general_dialog(); });
        const std::pair<EAppForm, const char*> plain[] = {
            {EAppForm::settings, "settings"},       {EAppForm::task_infos, "task_infos"},
            {EAppForm::encoder_test, "encoder_test"}, {EAppForm::log_viewer, "log_viewer"},
            {EAppForm::about, "about"},             {EAppForm::main_window, "main_window"},
        };
        for (const auto& [which, name] : plain) {
            std::string n = name;
            forms.set_factory(which, [this, n] {
                created.push_back(n);
                auto* w = new QWidget();
                w->setObjectName(QString::fromStdString(n));
                w->resize(300, 200);
                return w;
            });
        }
    }
    TSplashForm* start() {
        register_forms();
        settings::init_settings();
        auto* splash = new TSplashForm(false);
        splash->show();
        return splash;
    }
    test::TempDir home;
    test::ScopedEnv env;
    std::vector<std::string> created;
};

TEST_F(Startup, StepsInOrderThenHandOverToTheMainWindow) {
    TSplashForm* splash = start();
    {
        SCOPED_TRACE("the first frame, before any step ran");
        QTextDocument shown;
        shown.setHtml(splash->HtCurrentStep()->text());
        EXPECT_EQ(shown.toPlainText().trimmed().toStdString(), "") << "no placeholder on the step line";
        // The line itself, without the window's fade-in over it.
        const QImage step = splash->HtCurrentStep()->grab().toImage();
        const QRgb paper = step.pixel(0, 0);
        int ink = 0;
        for (int y = 0; y < step.height(); ++y)
            for (int x = 0; x < step.width(); ++x) ink += step.pixel(x, y) != paper;
        EXPECT_EQ(ink, 0) << "nothing is drawn on the step line";
    }
    ASSERT_TRUE(run_until([&] { return splash->init_completed(); }));

    const QStringList expected = {
        "loading generic popup form ...",
        "loading target file choice form ...",
        "starting popup service ...",
        "no update server configured ...",
        "Checking conversion engine ...",
        "loading settings form ...",
        "loading conversion information form ...",
        "loading encoder test form ...",
        "loading log viewer form ...",
        "loading about form ...",
        "loading main form ...",
        "Retrieving computer ID ...",
        QStringLiteral("Orvid %1 - Id %2").arg(ORVID_VERSION_TEXT, QString::fromStdString(TSplashForm::computer_id())),
    };
    EXPECT_EQ(splash->step_history(), expected);
    EXPECT_EQ(created, (std::vector<std::string>{"settings", "task_infos", "encoder_test", "log_viewer", "about",
                                                 "main_window"}));
    EXPECT_TRUE(splash->HtCurrentStep()->HTMLText().startsWith("<div id=\"splash-version\">Orvid "));
    EXPECT_TRUE(splash->HtRightLabel()->HTMLText().contains("<div id=\"splash-mesg\">No update server configured</div>"))
        << "no deployment file: nothing is asked";

    QWidget* mw = app_forms().get(EAppForm::main_window);
    ASSERT_NE(mw, nullptr);
    EXPECT_TRUE(mw->isVisible());
    EXPECT_EQ(mw->windowTitle(), QStringLiteral("Yuq Orvid ") + ORVID_VERSION_TEXT);
    EXPECT_FALSE(splash->isVisible()) << "the splash steps back after the hand-over";
    EXPECT_TRUE(log::notification_service()->have_connector("TGeneralDialog"));

    // A step line text from a worker thread does not block the worker and is
    // shown once the GUI thread runs.
    std::thread worker([&] { splash->update_current_step("from a worker", true); });
    worker.join();
    ASSERT_TRUE(run_until([&] { return splash->step_history().endsWith("from a worker"); }, 10));
    EXPECT_EQ(splash->HtCurrentStep()->HTMLText(), "<div id=\"splash-version\">from a worker</div>");

    // After the hand-over, a changed theme or scale reaches the windows.
    ASSERT_TRUE(settings::get_app_settings()->commit_value("gui_theme", base::TValue::from(std::string("dark"))));
    ASSERT_TRUE(run_until([&] { return form_is_dark(mw); }, 10));
    EXPECT_EQ(splash->CSSDictionary()->default_css(), "DarkTheme");
    ASSERT_TRUE(settings::get_app_settings()->commit_value("gui_scale", base::TValue::from(1.25f)));
    ASSERT_TRUE(run_until([&] { return form_scale(mw) == 1.25f; }, 10));
    // A factor the screen cannot hold is the largest it holds.
    ASSERT_TRUE(settings::get_app_settings()->commit_value("gui_scale", base::TValue::from(4.0f)));
    const float largest = largest_gui_scale(available_area_of(mw).size());
    ASSERT_LT(largest, 4.0f) << "the test's screen is smaller than a desktop's";
    ASSERT_TRUE(run_until([&] { return form_scale(mw) == largest; }, 10)) << form_scale(mw) << " for " << largest;
}

// A main window that refuses to close, as one with conversions running.
class TRefusingWindow : public QWidget {
protected:
    void closeEvent(QCloseEvent* e) override { e->ignore(); }
};

// The user refused the restart (a conversion runs): the lazy save goes on,
// so a change made afterwards still reaches the settings file.
TEST_F(Startup, RefusedShutdownKeepsTheLazySave) {
    register_forms();
    app_forms().set_factory(EAppForm::main_window, [] { return static_cast<QWidget*>(new TRefusingWindow); });
    auto store = std::dynamic_pointer_cast<settings::TAppSettings>(settings::get_app_settings());
    ASSERT_NE(store, nullptr);
    store->set_lazy_save_interval_ms(50);
    settings::init_settings();
    auto* splash = new TSplashForm(false);
    splash->show();
    ASSERT_TRUE(run_until([&] { return splash->init_completed(); }));

    EXPECT_FALSE(splash->shutdown_app(true)) << "the main window refused to close";
    EXPECT_TRUE(app_forms().get(EAppForm::main_window)->isVisible());
    ASSERT_TRUE(store->commit_value("convert_max", base::TValue::from(int32_t(5))));
    const std::string file = home.file("data/Yuq/orvid/1/settings.json");
    EXPECT_TRUE(run_until(
        [&] {
            if (!fsys::exists(file)) return false;
            const auto j = nlohmann::json::parse(test::read_file(file), nullptr, false);
            return j.is_object() && j.contains("convert_max") && j["convert_max"]["v"] == 5;
        },
        20))
        << "the change was saved by the lazy save";
}

// A settings file that cannot be read is set aside, and the user is told
// where it was kept, once, in the general dialog.
TEST_F(Startup, SettingsFileSetAsideIsShownToTheUser) {
    write_settings("not a settings file");
    TSplashForm* splash = start();
    ASSERT_TRUE(run_until([&] { return splash->init_completed(); }));
    auto* dlg = qobject_cast<TGeneralDialog*>(app_forms().get(EAppForm::general_dialog));
    ASSERT_NE(dlg, nullptr);
    ASSERT_TRUE(run_until([&] { return dlg->isVisible(); }, 10)) << "the notice is shown";
    auto conn = general_dialog_connector(dlg);
    ASSERT_TRUE(conn && conn->invoker());
    EXPECT_EQ(conn->invoker()->uid(), TSplashForm::kSettingsSetAsideUid);
    const std::string file = home.file("data/Yuq/orvid/1/settings.json");
    const QString body = dlg->HtContent()->HTMLText();
    EXPECT_TRUE(body.contains(QString::fromStdString(file + ".unreadable-"))) << body.toStdString();
    EXPECT_FALSE(fsys::exists(file)) << "the damaged file was moved aside, not rewritten";
}

struct ScaleThemeCase {
    const char* file_scale;
    const char* theme;
    float want_scale;
    bool dark;
    const char* why;
};

class StartupScaleTheme : public Startup, public ::testing::WithParamInterface<ScaleThemeCase> {};

TEST_P(StartupScaleTheme, FromTheSettingsFile) {
    const auto& c = GetParam();
    write_settings(std::string(R"({"yuq_settings": {"timestamp": 0, "revision": 1}, "gui_scale": {"tk": 4, "v": )") +
                   c.file_scale + R"(}, "gui_theme": {"tk": 18, "v": ")" + c.theme + R"("}})");
    TSplashForm* splash = start();
    ASSERT_TRUE(run_until([&] { return splash->init_completed(); }));
    // The setting's value within its range, held to what the screen holds.
    const float want = std::min(c.want_scale, largest_gui_scale(available_area_of(splash).size()));
    EXPECT_FLOAT_EQ(form_scale(splash), want) << c.why;
    // Scaled, and never wider than the screen.
    const int largest = largest_client_size(splash, available_area_of(splash)).width();
    EXPECT_EQ(splash->width(), std::min(largest, static_cast<int>(std::lround(TSplashForm::kDesignWidth * want))));
    QWidget* dlg = app_forms().get(EAppForm::general_dialog);
    ASSERT_NE(dlg, nullptr);
    EXPECT_FLOAT_EQ(form_scale(dlg), want) << "the dialogs follow the scale at the hand-over";
    EXPECT_EQ(form_is_dark(splash), c.dark);
    EXPECT_EQ(form_is_dark(dlg), c.dark);
    EXPECT_EQ(splash->CSSDictionary()->default_css(), c.dark ? "DarkTheme" : "LightTheme");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StartupScaleTheme,
    ::testing::Values(ScaleThemeCase{"0.3", "dark", 0.5f, true, "below the range: clamped to 0.5"},
                      ScaleThemeCase{"6", "Dark", 4.0f, false, "above the range: 4, or what the screen holds; only \"dark\" is dark"},
                      ScaleThemeCase{"1.5", "", 1.5f, false, "inside the range; empty theme is light"}),
    [](const auto& info) { return std::to_string(info.index); });

// The engine-folder check with the real engine: a folder the user chose
// without ffmpeg and ffprobe is reset to the default.
// With the rule that never checks, the start-up goes straight from the
// update step to the engine check.
TEST_F(Startup, UpdateRuleNeverSkipsTheCheck) {
    write_settings(R"({"yuq_settings": {"timestamp": 0, "revision": 1}, "update_rule": {"tk": 3, "v": 5}})");
    TSplashForm* splash = start();
    ASSERT_TRUE(run_until([&] { return splash->init_completed(); }));
    const QStringList steps = splash->step_history();
    const auto at = steps.indexOf("update check skipped ...");
    ASSERT_GE(at, 0) << steps.join(" | ").toStdString();
    EXPECT_EQ(steps.value(at + 1), "Checking conversion engine ...");
    EXPECT_EQ(splash->updater()->Rules(), update::UpdateRule_Never);
}

// The update commands of the main window run a check through the splash
// form's bundle, with its course beside the button and in the dialogs: a
// check refused as too recent, one that finds nothing, an offer declined
// (nothing downloaded), a missing configuration and a failure with its
// report. The server is a local HTTPS one, trusted and keyed through the
// deployment file.
TEST_F(Startup, UpdateCommandsShowTheirCourse) {
    test::UpdateServer server(true);
    const std::string deployment = home.file("data/Yuq/orvid/1/deployment.json");
    auto deploy = [&](const std::string& base) { deploy_update_server(server, base); };
    ASSERT_NO_FATAL_FAILURE(deploy(server.base()));
    write_settings(R"({"yuq_settings": {"timestamp": 0, "revision": 1}, "search_beta": {"tk": 3, "v": 1}})");
    test::TempDir work;
    auto repo_factory = [&work] {
        eng::TConversionRepoConfig c;
        c.working_folder = work.str();
        return std::static_pointer_cast<eng::Iffmpeg_conversion_repo>(std::make_shared<test::TestRepo>(std::move(c)));
    };
    register_forms();
    app_forms().set_factory(EAppForm::main_window, [&] { return new Tvexa_mainform(repo_factory); });
    settings::init_settings();
    auto* splash = new TSplashForm(false);
    splash->show();
    ASSERT_TRUE(run_until([&] { return splash->init_completed(); }));
    EXPECT_TRUE(splash->step_history().contains("Contacting update server ..."));
    EXPECT_TRUE(splash->HtRightLabel()->HTMLText().contains("You are up to date"));
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_NE(server.requests()[0].find("\"search\": \"beta,release\""), std::string::npos)
        << "the beta setting reaches the check: " << server.requests()[0];
    auto* mw = qobject_cast<Tvexa_mainform*>(app_forms().get(EAppForm::main_window));
    ASSERT_NE(mw, nullptr);
    ASSERT_TRUE(run_until([&] { return mw->ButtonUpdateSoftware()->isEnabled(); }, 30));
    auto bubble_says = [&](const char* text) {
        return run_until([&] { return splash->PopupBubble()->text() == QString::fromUtf8(text); }, 30);
    };
    auto bundle = std::dynamic_pointer_cast<update::TOnlineBundle>(splash->updater());
    ASSERT_TRUE(bundle);

    // Just checked and nothing offered: a check for a new version is refused.
    mw->ButtonUpdateSoftware()->click();
    EXPECT_TRUE(bubble_says("Update searched not a long time ago. Please wait 1 hour."));
    EXPECT_EQ(server.requests().size(), 1u);

    // Help > Check Update, later: asked and answered.
    bundle->set_search_time_stamp(0);
    QAction* menu_item = mw->findChild<QAction*>("MenuCheckUpdate");
    ASSERT_NE(menu_item, nullptr);
    menu_item->trigger();
    EXPECT_TRUE(bubble_says("You are up to date"));
    ASSERT_EQ(server.requests().size(), 2u);
    EXPECT_NE(server.requests()[1].find("\"t\": \"have_version\""), std::string::npos) << server.requests()[1];

    // An offer waits for the user; declined, nothing is downloaded.
    server.put_file("setup.run", "program");
    server.set_answer({{"status", "have_update"},
                       {"update_flavor", "version"},
                       {"dl_count", "1"},
                       {"download_link_0", server.file_url("setup.run")},
                       {"file_size_0", "7"},
                       {"target_path_0", home.file("data/Yuq/orvid/1/setup.run")}});
    bundle->set_search_time_stamp(0);
    mw->ButtonUpdateSoftware()->click();
    auto* dialog = qobject_cast<TGeneralDialog*>(app_forms().get(EAppForm::general_dialog));
    ASSERT_NE(dialog, nullptr);
    DialogAnswer offer;
    answer_dialog(dialog, 8, offer);
    ASSERT_TRUE(run_until([&] { return offer.answered; }, 30));
    EXPECT_TRUE(offer.title.contains("Software updates are available!"));
    EXPECT_TRUE(offer.content.contains("New version available"));
    ASSERT_TRUE(run_until([&] { return splash->step_history().endsWith("Available update skipped ..."); }, 30));
    EXPECT_EQ(bundle->Status(), update::obs_update_available);
    for (const auto& r : server.requests()) EXPECT_EQ(r.find("\"GET\""), std::string::npos) << r;

    // Accepted: the progress bar follows the download to its end.
    const std::string payload = "component bytes";
    server.put_file("comp.bin", payload);
    std::string sha;
    test::write_file(home.file("ref.bin"), payload);
    test::run_capture({"sha1sum", home.file("ref.bin")}, &sha);
    server.set_answer({{"status", "have_update"},
                       {"update_flavor", "lang"},
                       {"dl_count", "1"},
                       {"download_link_0", server.file_url("comp.bin")},
                       {"file_size_0", std::to_string(payload.size())},
                       {"file_hash_0", sha.substr(0, 40)},
                       {"target_path_0", home.file("data/Yuq/orvid/1/comp.bin")}});
    ASSERT_TRUE(bundle->reset());
    bundle->set_search_time_stamp(0);
    DialogAnswer accept;
    answer_dialog(dialog, 32, accept);
    mw->ButtonUpdateSoftware()->click();
    ASSERT_TRUE(run_until([&] { return accept.answered; }, 30));
    EXPECT_TRUE(accept.content.contains("langage pack available"));
    ASSERT_TRUE(run_until([&] { return bundle->Status() == update::obs_updating_success; }, 30));
    ASSERT_TRUE(bubble_says("Update operations success"));
    EXPECT_TRUE(splash->ProgressBar1()->isVisibleTo(splash)) << "shown once the user accepted";
    EXPECT_EQ(splash->ProgressBar1()->value(), 100);
    EXPECT_FALSE(splash->DownloadProgressTimer()->isActive()) << "stopped at the end";
    EXPECT_EQ(test::read_file(home.file("data/Yuq/orvid/1/comp.bin")), payload);

    // No configuration: said at once, nothing sent.
    fsys::remove(deployment);
    const size_t sent = server.requests().size();
    mw->ButtonUpdateSoftware()->click();
    EXPECT_TRUE(bubble_says("No update server configured"));
    EXPECT_EQ(server.requests().size(), sent);

    // A server that cannot be reached: the failure dialog with the report.
    deploy("https://127.0.0.1:9");
    DialogAnswer failure;
    answer_dialog(dialog, 8, failure);
    mw->ButtonUpdateSoftware()->click();
    ASSERT_TRUE(run_until([&] { return failure.answered; }, 60));
    EXPECT_TRUE(failure.title.contains("Update failed"));
    EXPECT_TRUE(failure.content.contains("We were unable to reach the update server"));
    EXPECT_TRUE(failure.content.contains("Internet connection is not available")) << failure.content.toStdString();
    EXPECT_EQ(bundle->Status(), update::obs_net_error);
}

// A server that trickles its answer (a header line a second) holds the
// start-up no longer than its wait: the check is given up, the log says
// why, the start-up hands over, and the failure is told as a network one.
TEST_F(Startup, SlowUpdateServerIsGivenUp) {
    test::UpdateServer server(true);
    server.set_trickle(120);
    ASSERT_NO_FATAL_FAILURE(deploy_update_server(server, server.base()));
    register_forms();
    settings::init_settings();
    auto* splash = new TSplashForm(false);
    splash->set_startup_update_wait_ms(500);
    splash->show();
    ASSERT_TRUE(run_until([&] { return splash->init_completed(); }, 60));
    EXPECT_TRUE(splash->step_history().contains("Contacting update server ..."));
    EXPECT_EQ(server.requests().size(), 1u);
    auto* dialog = qobject_cast<TGeneralDialog*>(app_forms().get(EAppForm::general_dialog));
    ASSERT_NE(dialog, nullptr);
    DialogAnswer failure;
    answer_dialog(dialog, 8, failure);
    ASSERT_TRUE(run_until([&] { return failure.answered; }, 30)) << "well before the trickle's end";
    EXPECT_TRUE(failure.title.contains("Update failed"));
    EXPECT_TRUE(failure.content.contains("We were unable to reach the update server"));
    EXPECT_TRUE(failure.content.contains("The update server did not answer within 1 s: the check is given up"))
        << failure.content.toStdString();
    EXPECT_EQ(splash->updater()->Status(), update::obs_net_error);
}

// The start-up's update check with a FIFO where the update state file is
// (the program's product): the log says why it was not read, the check is
// sent, and its answer replaces the FIFO with the state.
TEST_F(Startup, RefusedUpdateStateFileIsLoggedAndReplaced) {
    test::UpdateServer server(true);
    ASSERT_NO_FATAL_FAILURE(deploy_update_server(server, server.base()));
    // The server's object points the configuration folder into its own. The
    // program's version object is process-wide: it keeps the product id of
    // its first user (78 when the splash form is the first).
    char id[16];
    std::snprintf(id, sizeof id, "%02X",
                  static_cast<unsigned>(
                      fs::get_exe_version_info(78, "", base::ETargetPlatform::targetplatform_unknown)->ProductID()));
    const std::string state = server.dir().file(std::string("config/Yuq/Online/oupdate_") + id);
    fsys::create_directories(fsys::path(state).parent_path());
    ASSERT_EQ(::mkfifo(state.c_str(), 0600), 0);
    // The process-wide bundle as at a program's start (an earlier test of
    // this process may have left its own, done with its checks).
    update::release_online_bundle();
    TSplashForm* splash = start();
    ASSERT_TRUE(run_until([&] { return splash->init_completed(); }, 60));
    auto bundle = std::dynamic_pointer_cast<update::TOnlineBundle>(splash->updater());
    ASSERT_TRUE(bundle);
    ASSERT_TRUE(run_until([&] { return bundle->Status() == update::obs_uptodate; }, 60)) << int(bundle->Status());
    bundle->wait_idle();
    EXPECT_EQ(server.requests().size(), 1u);
    std::string logged;
    if (auto g = bundle->log_group())
        for (const auto& e : g->child_list()) logged += e->text() + "\n";
    EXPECT_NE(logged.find("The update state file \"" + state +
                          "\" was not read: the file is not a regular file (a FIFO)"),
              std::string::npos)
        << logged;
    struct stat st {};
    ASSERT_EQ(::lstat(state.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode)) << "the state replaced the FIFO";
    EXPECT_EQ(update::TIniFile(state).read_integer("update", "status", -1), update::obs_uptodate);
    update::release_online_bundle();
}

TEST_F(Startup, EngineFolderCheck) {
    test::TempDir empty, engine;
    for (const char* name : {"ffmpeg", "ffprobe"})
        fsys::create_symlink(std::string("/usr/bin/") + name, engine.file(name));
    struct Case {
        std::string folder;  // empty: the default
        bool reset;
        std::string found_in;
        const char* why;
    };
    const Case cases[] = {
        {empty.str(), true, "/usr/bin", "chosen folder without the engine: reset to the default"},
        {engine.str(), false, engine.str(), "chosen folder holding the engine: kept"},
        {"", false, "/usr/bin", "the default folder falls back on the system's programs"},
    };
    settings::init_settings();
    auto store = settings::get_app_settings();
    settings::TOrvidSettings snap;
    ASSERT_TRUE(settings::get_settings_snapshot(snap));
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        ++index;
        settings::IAppSettingValueReadWritePtr edit;
        ASSERT_TRUE(store->setting_edit("bin_folder", edit));
        if (c.folder.empty())
            edit->load_default();
        else
            edit->set_string(c.folder, true);
        ASSERT_TRUE(edit->commit());

        auto holder = std::make_shared<log::TInterfacedObjectWithLog>();
        log::ILogGroupPtr lg;
        holder->log_group_init(lg, "engine check " + std::to_string(index), nullptr);
        ASSERT_NE(lg, nullptr);
        const TEngineFolderCheck r = check_engine_folder(store, lg);
        EXPECT_TRUE(r.available);
        EXPECT_EQ(r.was_reset, c.reset);
        bool is_default = false;
        const std::string now = settings::get_engine_folder(store, is_default);
        EXPECT_EQ(is_default, c.reset || c.folder.empty());
        EXPECT_EQ(r.folder, now);

        std::vector<std::pair<log::Tlog_kind, std::string>> lines;
        for (const auto& ev : lg->child_list()) lines.emplace_back(ev->log_type(), ev->text());
        std::vector<std::pair<log::Tlog_kind, std::string>> want;
        if (c.reset) {
            want.emplace_back(log::LK_ERROR, "Conversion engine not found in folder \"" + c.folder + "\".");
            want.emplace_back(log::LK_INFO, "Conversion engine folder has been reset to \"" +
                                                std::string(settings::kDefaultEngineFolder) + "\".");
        }
        want.emplace_back(log::LK_INFO, "Conversion engine available in folder \"" + c.found_in + "\"");
        EXPECT_EQ(lines, want);
    }
}

// The engine-folder check runs the engine's programs; a slow start of them
// (a loaded machine, a slow drive) holds a worker, not the window's thread:
// the window answers while ffmpeg has not answered, the start-up waits for
// the check's answer (the update check and the windows after it), calls
// asking for an update check meanwhile say that one is on its way and start
// no second engine check, and the start-up goes on with the folder once
// ffmpeg answers.
TEST_F(Startup, EngineFolderCheckLeavesTheWindowAnswering) {
    test::TempDir engine;
    const std::string started = engine.file("started"), release = engine.file("release"),
                      ended = engine.file("ended"), calls = engine.file("calls.log");
    // Waits at most 40 s (below the version query's time-out): a window held
    // by the check would wait that long.
    test::write_file(engine.file("ffmpeg"),
                     "#!/bin/sh\necho \"$*\" >> '" + calls + "'\n"
                     "if [ \"$1\" = \"-version\" ]; then\n"
                     "  : > '" + started + "'\n"
                     "  i=0; while [ ! -e '" + release + "' ] && [ $i -lt 400 ]; do sleep 0.1; i=$((i+1)); done\n"
                     "  : > '" + ended + "'\n"
                     "fi\n"
                     "exec /usr/bin/ffmpeg \"$@\"\n");
    ::chmod(engine.file("ffmpeg").c_str(), 0755);
    fsys::create_symlink("/usr/bin/ffprobe", engine.file("ffprobe"));
    write_settings(nlohmann::json{{"yuq_settings", {{"timestamp", 0}, {"revision", 1}}},
                                  {"bin_folder", {{"tk", 18}, {"v", engine.str()}}}}
                       .dump());
    TSplashForm* splash = start();
    ASSERT_TRUE(run_until([&] { return fsys::exists(started); }, 120));
    bool answered = false;
    QTimer::singleShot(0, splash, [&] { answered = true; });
    ASSERT_TRUE(run_until([&] { return answered; }, 30));
    EXPECT_FALSE(fsys::exists(ended)) << "the window's thread waited for ffmpeg";
    EXPECT_TRUE(splash->user_check_update()) << "the start-up's check follows the engine check";
    EXPECT_FALSE(splash->init_completed());
    EXPECT_FALSE(splash->step_history().contains("Checking conversion engine ..."))
        << "the start-up waits for the engine check";

    test::write_file(release, "");
    ASSERT_TRUE(run_until([&] { return splash->init_completed(); }));
    EXPECT_TRUE(splash->engine_check().available);
    EXPECT_FALSE(splash->engine_check().was_reset);
    EXPECT_EQ(splash->engine_check().folder, engine.str());
    EXPECT_EQ(splash->updater()->target_directory(), engine.str());
    const QStringList steps = splash->step_history();
    EXPECT_EQ(steps.indexOf("no update server configured ...") + 1, steps.indexOf("Checking conversion engine ..."))
        << steps.join(" | ").toStdString();
    const std::string runs = test::read_file(calls);
    size_t version_runs = 0;
    for (size_t at = runs.find("-version"); at != std::string::npos; at = runs.find("-version", at + 1)) ++version_runs;
    EXPECT_EQ(version_runs, 1u) << runs;
}

std::string main_title() { return std::string("Yuq Orvid ") + ORVID_VERSION_TEXT; }

// A French translation of the main window's title in the program's language
// folder, as a translator would deliver it.
void write_french_title(const std::string& lang) {
    auto store = l10n::new_naked_original_provider(nullptr);
    store->TryAdd(l10n::TOriginalItem::CreateFromValue(
        l10n::TOriginalValue::from(base::TValue::from_string(main_title())), {}, 1));
    base::ILocalePtr fr;
    ASSERT_TRUE(base::get_international()->find_lang("fr-FR", fr));
    auto tx = l10n::TTranslation::Create(store, fr, l10n::txsrc_local_file);
    tx->Init(fr, "Yuq Orvid");
    l10n::IOriginalItemInternalPtr org;
    ASSERT_TRUE(tx->FindOriginalByText(main_title(), org));
    org->translation()->Setas_string("Orvid de Yuq");
    org->translation()->Setrevision(1);
    l10n::install_translation_files();
    store->Setlookup_folder(lang);
    fsys::create_directories(lang);
    ASSERT_EQ(tx->SaveToDirectory(), lang);
}

// Chooses, in the settings window's language list, the entry whose text
// holds `text`, and closes the window with OK.
void choose_language(const QString& text) {
    TSettingsForm sf;
    ASSERT_TRUE(sf.prepare_editing(nullptr));
    auto* binding = sf.editor()->binding_of_setting("lang_langid");
    ASSERT_NE(binding, nullptr);
    auto* choice = qobject_cast<QComboBox*>(binding->FindStyledControl("choice"));
    ASSERT_NE(choice, nullptr);
    const int at = choice->findText(text, Qt::MatchContains);
    ASSERT_GE(at, 0) << text.toStdString() << " is not listed";
    choice->setCurrentIndex(at);
    // OK waits for the engine folder's verdict, looked for off the GUI thread.
    ASSERT_TRUE(run_until([&] { return !sf.engine_check_pending(); }, 10));
    sf.BtOkClick();
}

// The windows are captured at start; a translation found in the program's
// language folder, loaded on the user's request, reaches the windows made
// during the start-up.
TEST_F(Startup, TranslationReachesTheWindows) {
    const std::string title = main_title();
    write_french_title(home.file("data/Yuq/orvid/1/lang"));
    TSplashForm* splash = start();
    ASSERT_NE(splash->translation_engine(), nullptr);
    ASSERT_TRUE(run_until([&] { return splash->init_completed(); }));
    ASSERT_TRUE(run_until([&] { return splash->translation_engine()->source_loaded(l10n::txsrc_local_file); }));
    QWidget* mw = app_forms().get(EAppForm::main_window);
    ASSERT_NE(mw, nullptr);
    EXPECT_EQ(mw->windowTitle().toStdString(), title);

    ASSERT_TRUE(splash->user_translation_update("fr-FR", "", false));
    ASSERT_TRUE(run_until([&] { return mw->windowTitle() == "Orvid de Yuq"; }));
    ASSERT_TRUE(splash->current_translation());
    EXPECT_EQ(base::translate(title), "Orvid de Yuq");
    EXPECT_FALSE(splash->user_translation_update("de-DE", "", false)) << "no German translation";
    base::set_translator(base::new_bypass_translator());
}

// Going back to the software's own language after a translation was applied:
// the windows show their original texts again, the choice is kept in the
// settings and the next start is in English.
TEST_F(Startup, SoftwareLanguageComesBackAndStaysAfterARestart) {
    write_french_title(home.file("data/Yuq/orvid/1/lang"));
    TSplashForm* splash = start();
    ASSERT_TRUE(run_until([&] { return splash->init_completed(); }));
    ASSERT_TRUE(run_until([&] { return splash->translation_engine()->source_loaded(l10n::txsrc_local_file); }));
    QWidget* mw = app_forms().get(EAppForm::main_window);
    ASSERT_NE(mw, nullptr);

    choose_language("(local)");
    ASSERT_TRUE(run_until([&] { return mw->windowTitle() == "Orvid de Yuq"; }));
    choose_language("Software language");
    ASSERT_TRUE(run_until([&] { return mw->windowTitle().toStdString() == main_title(); }))
        << mw->windowTitle().toStdString();
    EXPECT_EQ(base::translate(main_title()), main_title()) << "the translator gives the originals";
    l10n::ITranslationParserPtr parser;
    ASSERT_TRUE(l10n::get_translation_parser(parser));
    EXPECT_EQ(parser->current(), nullptr) << "no translation in force";
    EXPECT_EQ(settings::get_app_settings()->setting_string_value("lang_langid", ""), "user");

    // The next start.
    program_forms_release();
    settings::close_settings();
    settings::release_app_settings();
    splash = start();
    ASSERT_TRUE(run_until([&] { return splash->init_completed(); }));
    ASSERT_TRUE(run_until([&] { return splash->translation_engine()->source_loaded(l10n::txsrc_local_file); }));
    EXPECT_EQ(settings::get_app_settings()->setting_string_value("lang_langid", ""), "user");
    // The start asks for its language before the hand-over: no load began.
    ASSERT_TRUE(l10n::get_translation_parser(parser));
    auto own_parser = std::dynamic_pointer_cast<l10n::TTranslationParser>(parser);
    ASSERT_TRUE(own_parser);
    EXPECT_EQ(own_parser->load_state(), l10n::tps_idle);
    mw = app_forms().get(EAppForm::main_window);
    ASSERT_NE(mw, nullptr);
    EXPECT_EQ(mw->windowTitle().toStdString(), main_title());
    EXPECT_FALSE(splash->current_translation()) << "nothing was applied at start";
    base::set_translator(base::new_bypass_translator());
}

// The keyed digests of translated web addresses are checked with the key of
// the settings (built in as the setting's default), never with an empty one.
TEST_F(Startup, DigestKeyComesFromTheSettings) {
    const std::string built_in = settings::default_orvid_settings().lang_sensitive_key;
    ASSERT_EQ(built_in.size(), 38u) << "a GUID in braces";
    struct Case { std::string file_key; std::string key; const char* why; };
    const Case cases[] = {
        {"", built_in, "no setting in the file: the built-in key"},
        {"{11111111-2222-3333-4444-555555555555}", "{11111111-2222-3333-4444-555555555555}", "the file's key"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        write_settings(c.file_key.empty() ? R"({"yuq_settings": {"timestamp": 0, "revision": 1}})"
                                          : R"({"yuq_settings": {"timestamp": 0, "revision": 1},
                                               "lang_sensitive_key": {"tk": 18, "v": ")" + c.file_key + R"("}})");
        TSplashForm* splash = start();
        ASSERT_TRUE(run_until([&] { return splash->init_completed(); }));
        l10n::ITranslationParserPtr parser;
        ASSERT_TRUE(l10n::get_translation_parser(parser));
        EXPECT_EQ(parser->sensitive_key(), c.key);

        // An entry for an address is shown only with the digest of that key.
        auto store = l10n::new_naked_original_provider(nullptr);
        const std::string text = "Help: https://www.example.com/help";
        store->TryAdd(l10n::TOriginalItem::CreateFromValue(l10n::TOriginalValue::from(base::TValue::from_string(text)),
                                                           {l10n::tf_sensitive}, 1));
        auto tx = l10n::TTranslation::Create(store, nullptr, l10n::txsrc_online);
        tx->Init(nullptr, "Yuq Orvid");
        l10n::IOriginalItemInternalPtr org;
        ASSERT_TRUE(tx->FindOriginalByText(text, org));
        auto entry = std::dynamic_pointer_cast<l10n::TlocalisedItem>(org->translation());
        ASSERT_TRUE(entry);
        entry->Setas_string("Aide : https://www.example.com/aide");
        entry->Setrevision(1);
        entry->update_signature();
        EXPECT_EQ(entry->avail(), l10n::translation_available);
        entry->Setsignature(l10n::hmac_sha1_hex("", "Aide : https://www.example.com/aide"));
        EXPECT_EQ(entry->avail(), l10n::translation_need_signature) << "a digest anyone could make";

        program_forms_release();
        settings::close_settings();
        settings::release_app_settings();
    }
}

}  // namespace
