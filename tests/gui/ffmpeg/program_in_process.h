// tests/gui/ffmpeg/program_in_process.h
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <QLabel>
#include <QTest>
#include <QTimer>
#include <QWidget>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/program_forms.h"
#include "base/core_interfaces.h"
#include "base/tvalue.h"
#include "engine/conversion_repository.h"
#include "engine/engine_preparation.h"
#include "ffmpeg/encoder_dictionary.h"
#include "gui/app_forms.h"
#include "gui/ffmpeg/encoder_cache_seed.h"
#include "gui/app_startup.h"
#include "gui/conversion_list_item.h"
#include "gui/drop_paths.h"
#include "gui/main_window.h"
#include "gui/offscreen_app.h"
#include "gui/splash_form.h"
#include "log/log_module.h"
#include "net/http_client.h"
#include "settings/app_settings.h"
#include "settings/orvid_settings.h"
#include "support/child_process.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/exit_signals.h"

namespace orvid::test {

// Starts the program in this process as main does (logging, services, GUI
// services, the forms), from a fresh state: the settings and the engine of
// tests that ran before in this process go first. The encoder catalogue
// takes its small test profile, which keeps a first start's encoder tests
// short; a test_timeout_ms above 0 gives each encoder test that long.
inline void start_program_in_process(gui::TProgramServices& services, const std::string& app_guid,
                                     int test_timeout_ms = 0) {
    settings::close_settings();
    settings::release_app_settings();
    ffmpeg::release_encoder_dictionary();
    engine::release_engine_binaries();
    log::log_startup();
    gui::program_services_start(services, app_guid);
    gui::program_gui_services_start();
    orvid::test::keep_test_exit_signals();  // the program's handlers end no test
    app::register_program_forms();
    if (auto dict = std::dynamic_pointer_cast<ffmpeg::TEncoderDictionary>(ffmpeg::get_encoder_dictionary())) {
        dict->set_test_profile({"1", "160x120"});
        if (test_timeout_ms > 0) dict->set_test_timeout_ms(test_timeout_ms);
    }
}

// Lifts the CPU gate: the machine runs other work (other tests, other
// builds), so the test lets conversions start whatever the load, as a user
// does by moving the pressure gauge's hand to 100 (the gauge follows the
// setting). Every test that converts calls it once the settings are built;
// true once the store holds the value.
inline bool lift_cpu_gate() {
    auto store = settings::get_app_settings();
    if (!store) return false;
    store->commit_value("convert_pressure_max", base::TValue::from(100.0));  // false when it is 100 already
    return store->setting_double_value("convert_pressure_max", 0) == 100.0;
}

// Whether a home starts with the encoder catalogue's kept cache (the start
// goes straight to its work) or as a new user's, whose first start tests
// the encoders.
enum class EncoderCache { kept, untested };

// Private folders of a home for the test's time: data, config, runtime,
// Videos and a folder for the test's media, named by the XDG variables and
// HOME until the test ends (the tests after it get their environment back).
struct InProcessHome {
    TempDir dir;
    ScopedEnv env;
    explicit InProcessHome(EncoderCache cache = EncoderCache::kept) {
        for (const char* sub : {"data", "config", "run", "home/Videos", "media"})
            std::filesystem::create_directories(dir.file(sub));
        ::chmod(dir.file("run").c_str(), 0700);
        env.set("XDG_DATA_HOME", dir.file("data"));
        env.set("XDG_CONFIG_HOME", dir.file("config"));
        env.set("XDG_RUNTIME_DIR", dir.file("run"));
        env.set("HOME", dir.file("home"));
        if (cache == EncoderCache::kept) seed_encoder_cache();
    }
    std::string file(const std::string& rel) const { return dir.file(rel); }
    std::string videos(const std::string& name) const { return dir.file("home/Videos/" + name); }
    std::string media(const std::string& name) const { return dir.file("media/" + name); }
};

// Another process of this test program running the one (disabled) test of
// filter, a host of a test's program: this process's environment (the
// home an InProcessHome made) with extra added, in its mounts, what it says
// written to log.
inline ChildProcess start_host_test(const std::string& filter, const std::vector<std::string>& extra,
                                    const std::string& log) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    env.insert(env.end(), extra.begin(), extra.end());
    ChildStdio io;
    io.out_file = io.err_file = log;
    return start_child({"/proc/self/exe", "--gtest_also_run_disabled_tests", "--gtest_filter=" + filter}, io, &env);
}

// The list row that shows a task (nullptr while it has none).
inline gui::TVexaItem* row_of(const engine::Iffmpeg_conversion_taskPtr& task) {
    auto ad = task ? std::dynamic_pointer_cast<gui::TVexaItemAdapter>(task->gui_adapter()) : nullptr;
    return ad ? ad->item() : nullptr;
}

// Runs the window's loop until pred holds or the seconds have passed; true
// when it held.
inline bool wait_gui(const std::function<bool()>& pred, int seconds) { return QTest::qWaitFor(pred, seconds * 1000); }

// Runs act once a visible widget that find gives exists, from a timer that
// also fires inside modal loops (a question and a save dialog each run one,
// in which the test's waits do not return).
inline void when_shown(const std::function<QWidget*()>& find, std::function<void(QWidget*)> act) {
    auto* poll = new QTimer(qApp);
    poll->setInterval(20);
    QObject::connect(poll, &QTimer::timeout, [poll, find, act] {
        QWidget* w = find();
        if (!w || !w->isVisible()) return;
        poll->stop();
        poll->deleteLater();
        act(w);
    });
    poll->start();
}

// ffprobe reads a video stream of some length from the file: it plays.
inline bool video_plays(const std::string& path) {
    std::string out;
    if (run_capture({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "format=duration", "-of",
                     "csv=p=0", path},
                    &out) != 0)
        return false;
    try {
        return std::stod(out) > 0.5;
    } catch (...) {
        return false;
    }
}

// Whether a task's run has ended, well or not.
inline bool task_ended(const engine::Iffmpeg_conversion_taskPtr& t) {
    const auto s = t->get_state();
    return s == engine::task_done || s == engine::task_convert_failed || s == engine::task_finalize_failed;
}

// The program started in this process, and its end as main has it. Each
// test gives its own application GUID (its single-instance channel). start()
// is the whole way to a ready main window; a test that watches the start-up
// itself takes its steps, launch() and open(), and its own waits between.
struct InProcessProgram {
    gui::TProgramServices services;
    gui::Tvexa_mainform* main_form = nullptr;
    std::shared_ptr<engine::Tffmpeg_conversion_repo> repo;

    explicit InProcessProgram(std::string app_guid, int test_timeout_ms = 120000)
        : app_guid_(std::move(app_guid)), test_timeout_ms_(test_timeout_ms) {}
    InProcessProgram(const InProcessProgram&) = delete;
    InProcessProgram& operator=(const InProcessProgram&) = delete;
    // A test that ended early (a failed assertion) ends its program too, as
    // main would: its window, engine, settings, log and single-instance
    // channel would otherwise stay for the next test of this process, whose
    // start could then never be ready.
    ~InProcessProgram() {
        if (launched_) stop();
    }

    // main's start before the splash form: logging, services, GUI services,
    // the forms.
    void launch() {
        launched_ = true;
        offscreen_app();
        start_program_in_process(services, app_guid_, test_timeout_ms_);
    }
    // The splash form shown and its start-up steps done; true once the main
    // window exists.
    bool open() {
        auto* splash = new gui::TSplashForm(true);
        splash->show();
        if (!wait_gui([&] { return splash->init_completed(); }, 120)) return false;
        main_form = qobject_cast<gui::Tvexa_mainform*>(gui::app_forms().get(gui::EAppForm::main_window));
        return main_form != nullptr;
    }
    // True once the main window is ready within seconds (the restored rows
    // are back, perhaps still waiting for their drives), its encoder test
    // window closed and the CPU gate lifted: a start held by a drive does
    // not meet the bound.
    bool start_within(int seconds) {
        launch();
        if (!open() || !wait_gui([&] { return main_form->ready(); }, seconds)) return false;
        if (QWidget* tests = gui::app_forms().get(gui::EAppForm::encoder_test)) tests->close();
        if (!lift_cpu_gate()) return false;
        repo = std::dynamic_pointer_cast<engine::Tffmpeg_conversion_repo>(main_form->repo());
        return repo != nullptr;
    }
    // start_within, and the restored tasks took their states as their drives
    // answered: on the test's folders, soon after.
    bool start() { return start_within(600) && wait_gui([&] { return restored_looked(); }, 120); }
    // A source dropped on the main window, up to its ready row; a row is
    // known by the path of the file it leads to (row_source where a link
    // on the way makes that another than source).
    engine::Iffmpeg_conversion_taskPtr add(const std::string& source, const std::string& row_source = {}) {
        if (!drop_paths(main_form, {source})) return nullptr;
        main_form->wait_workers();
        auto t = task_of(row_source.empty() ? source : row_source);
        if (!t || !wait_gui([&] { return row_of(t) && t->get_state() == engine::task_ready; }, 120)) return nullptr;
        return t;
    }
    // No restored task waits for its drive any more.
    bool restored_looked() const {
        for (const auto& t : repo->tasks())
            if (t->get_state() == engine::task_drive_wait) return false;
        return true;
    }
    // What the main window says while it is not ready ("" before it exists).
    std::string loading_text() const {
        return main_form ? main_form->LBWaitLoading()->text().toStdString() : std::string();
    }
    engine::Iffmpeg_conversion_taskPtr task_of(const std::string& source) const {
        for (const auto& t : repo->tasks())
            if (t->source().first_media() == source) return t;
        return nullptr;
    }
    // The program's end in main's order (gui::program_end_in_gui, then the
    // services and the logs). during_end runs once the end has begun (the
    // single-instance control given up), before the windows and the engine
    // go: an end held there. The translator the splash form set goes then
    // too, so the next start in this process sets its own.
    // The end's own steps are timed (end_seconds, end_steps); the test's
    // hold and what readies the process for the next test are not.
    // after_windows runs once the windows have gone, while the program's log
    // still holds what they said at their end.
    void stop(const std::function<void()>& during_end = {}, const std::function<void()>& after_windows = {}) {
        if (!launched_) return;
        launched_ = false;
        main_form = nullptr;
        repo.reset();
        end_seconds_ = 0;
        end_steps_.clear();
        auto since = std::chrono::steady_clock::now();
        const auto timed = [&](const char* name) {
            const auto now = std::chrono::steady_clock::now();
            const double s = std::chrono::duration<double>(now - since).count();
            since = now;
            if (std::string(name) == "held") return;
            end_seconds_ += s;
            end_steps_ += (end_steps_.empty() ? "" : ", ") + std::string(name) + " " + std::to_string(s) + " s";
        };
        gui::program_end_in_gui(
            services,
            [&] {
                if (during_end) during_end();
                base::set_translator(base::new_bypass_translator());
            },
            timed);
        if (after_windows) after_windows();
        net::reopen_http_requests();  // for the next start in this process
        since = std::chrono::steady_clock::now();
        gui::program_services_stop(services);
        timed("services");
        log::log_shutdown();
        timed("logs");
        log::log_startup();  // as the test program runs its tests
    }
    // The last end's seconds, and each step's.
    double end_seconds() const { return end_seconds_; }
    const std::string& end_steps() const { return end_steps_; }

private:
    std::string app_guid_;
    int test_timeout_ms_;
    bool launched_ = false;  // launched and not stopped yet
    double end_seconds_ = 0;
    std::string end_steps_;
};

}  // namespace orvid::test
