// src/gui/app_startup.cpp
#include "gui/app_startup.h"
#include "gui/application_host.h"

#include <QApplication>
#include <QSocketNotifier>
#include <QWidget>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cerrno>
#include <fcntl.h>
#include <atomic>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>
#include <unistd.h>

#include "engine/engine_preparation.h"
#include "ffmpeg/encoder_dictionary.h"
#include "engine/conversion_repository.h"
#include "engine/thumbnailer.h"
#include "fs/known_folders.h"
#include "fs/left_temporaries.h"
#include "fs/path_text.h"
#include "gui/app_forms.h"
#include "gui/gui_message_processor.h"
#include "gui/qt_notification_timer.h"
#include "gui/wheel_guard.h"
#include "log/log_module.h"
#include "log/notification_queue.h"
#include "net/http_client.h"
#include "platform/runtime_dir.h"
#include "proc/instance_records.h"
#include "proc/program_end.h"
#include "proc/thread_registry.h"
#include "settings/app_settings.h"
#include "settings/orvid_settings.h"

namespace orvid::gui {

namespace {

// The self-pipe of the exit signals: the handler only writes a byte; the GUI
// thread reads it and ends the loop.
int g_signal_pipe[2] = {-1, -1};

void on_exit_signal(int) {
    const int saved = errno;
    // Children that only serve the start-up or the engine's preparation are
    // killed at once, so that whatever step waits on one returns now.
    proc::signal_program_end();
    const char b = 1;
    if (g_signal_pipe[1] >= 0) {
        [[maybe_unused]] ssize_t n = ::write(g_signal_pipe[1], &b, 1);
    }
    errno = saved;
}

void install_exit_signals() {
    if (g_signal_pipe[0] >= 0) return;
    if (::pipe2(g_signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
    proc::prepare_program_end();
    auto* notifier = new QSocketNotifier(g_signal_pipe[0], QSocketNotifier::Read, QCoreApplication::instance());
    QObject::connect(notifier, &QSocketNotifier::activated, [] {
        char buf[16];
        while (::read(g_signal_pipe[0], buf, sizeof buf) > 0) {
        }
        log::log_to_root(log::LK_INFO, "Exit requested by a signal");
        QCoreApplication::exit(0);
    });
    struct sigaction sa {};
    sa.sa_handler = on_exit_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &sa, nullptr);
    ::sigaction(SIGINT, &sa, nullptr);
}

std::mutex g_log_fault_lock;
std::string g_log_fault;

// Set once the end of the start that made it begins: its sweep waits no more.
std::mutex g_sweep_lock;
std::shared_ptr<std::atomic<bool>> g_sweep_ending;

// The program's folders that its writers put temporaries in (the working
// folder aside). They are the program's own: every temporary of its form
// there is one of its writers' (an update's staging folder takes the name
// of whatever the update fills). The "settings.json.XXXXXX" of earlier
// versions stays: a person may name a copy so as well.
std::vector<std::string> temporaries_folders(const std::string& log_file) {
    std::vector<std::string> out = {
        fs::extract_file_dir(fs::expand_path(settings::kSettingsFilePath)),
        fs::expand_path(kTranslationFolder),
        fs::extract_file_dir(log_file),
        fs::expand_path(engine::Tthumb_options{}.cache_path),
        fs::expand_path(engine::kRemovedTasksFolder),
        fs::combine_path(fs::get_known_folder(fs::KF_USER_APPDATA), "Yuq/Online"),
    };
    std::string runtime;
    int32_t status = 0;
    if (platform::runtime_dir(runtime, status)) out.push_back(runtime);
    return out;
}

// Removes what a killed run left in the program's folders, once they are
// this start's alone; on a thread of its own.
void start_temporaries_sweep(const std::string& log_file) {
    auto ending = std::make_shared<std::atomic<bool>>(false);
    {
        std::lock_guard g(g_sweep_lock);
        g_sweep_ending = ending;
    }
    auto folders = temporaries_folders(log_file);
    const int64_t started = fs::wall_clock_ns();
    try {
        proc::start_owned_thread([ending, started, folders = std::move(folders)] {
            proc::await_instance_records(engine::kEndedInstanceRecordsWait,
                                         [ending] { return ending->load() || proc::program_end_signalled(); });
            if (!proc::instance_files_own()) {
                log::log_to_root(log::LK_INFO,
                                 "The temporary files of earlier runs stay: another instance may still write them");
                return;
            }
            for (const auto& folder : folders) {
                if (ending->load()) return;
                fs::remove_left_temporaries(folder, started, {}, [](const std::string& path) {
                    log::log_to_root(log::LK_INFO, "Temporary file of an earlier run removed: %s", {path});
                });
            }
        });
    } catch (const std::system_error&) {
        // No thread to be had: they stay for a later start.
    }
}

}  // namespace

std::string startup_log_fault() {
    std::lock_guard g(g_log_fault_lock);
    return g_log_fault;
}

std::string startup_log_file_path(const std::string& default_working_folder) {
    const std::string folder = fs::expand_path(default_working_folder, false);
    const std::string name = log::log_file_base_name(true) + ".log";
    return fs::normalize_path(fs::combine_file_path(folder, "../log", name));
}

void program_services_start(TProgramServices& services, const std::string& app_guid) {
    services.end_begun = false;
    services.instance = proc::AppInstanceControl(app_guid, 1);
    // An instance of its own from here: its records are its own once an
    // instance that ends has put its down (taken by the engine's restore).
    proc::claim_instance_records(app_guid, services.instance && services.instance->is_server());
    // The text log first: the settings build runs on its own thread and
    // reports there (a settings file set aside), so the log must be listening
    // before that thread starts.
    services.log_file_path = startup_log_file_path(settings::default_orvid_settings().working_folder);
    // A log file that cannot be written (a read-only data folder, a file
    // where its folder should be): the log goes to the standard error output
    // instead, and the user is told once the windows can (the splash form).
    std::string why;
    if (log::log_file_writable(services.log_file_path, why)) {
        services.log_dispatcher = log::new_legacy_log_file_dispatcher(services.log_file_path, "{time} {type}", false);
    } else {
        services.log_fault = "The log file " + services.log_file_path + " cannot be written: " + why;
        services.log_dispatcher = log::new_stderr_log_dispatcher("{time} {type}");
    }
    {
        std::lock_guard g(g_log_fault_lock);
        g_log_fault = services.log_fault;
    }
    log::register_log_dispatcher(services.log_dispatcher);
    if (!services.log_fault.empty())
        log::log_to_root(log::LK_ERROR, "%s; the log goes to the standard error output", {services.log_fault});
    settings::init_settings();
    start_temporaries_sweep(services.log_file_path);
}

void program_gui_services_start() {
    install_qt_notification_platform();
    install_gui_wait_support();
    // Before any window: no wheel sets a control the user did not choose.
    guard_wheel();
    // A dialog that ends the program without a shutdown manager leaves the
    // GUI loop; the exit steps after it run as for a closed main window.
    log::set_orderly_exit_terminator([](int code) {
        QMetaObject::invokeMethod(
            QCoreApplication::instance(), [code] { QCoreApplication::exit(code); }, Qt::QueuedConnection);
    });
    install_exit_signals();
    // Named actions of update scripts act on this program.
    update::register_application_host(new_qt_application_host());
}

void program_end_begins(TProgramServices& services) {
    {
        std::lock_guard g(g_sweep_lock);
        if (g_sweep_ending) g_sweep_ending->store(true);
    }
    // The settings go down first: a start made once the control is given up
    // reads them at once. Changes made after this are not saved, so that
    // this end never writes over what such a start saves.
    if (auto store = settings::get_app_settings()) {
        log::log_to_root(log::LK_INFO, "Program shut-down: saving the settings");
        store->stop_lazy_save();
    }
    log::log_to_root(log::LK_INFO, "Program shut-down: the single-instance control is given up");
    services.instance.reset();
    proc::release_app_instance_control();
    services.end_begun = true;
}

void program_exit_if_held(int exit_code) {
    proc::join_owned_threads();
    if (proc::threads_left_running(std::chrono::milliseconds(500)) == 0) return;
    std::fflush(nullptr);
    ::_exit(exit_code);
}

void program_forms_release() {
    update::register_application_host(nullptr);
    auto service = log::notification_service();
    service->stop();
    service->RegisterShutdownManager(nullptr);
    service->clear_connectors();
    auto& forms = app_forms();
    for (int i = 0; i < static_cast<int>(EAppForm::count_); ++i) {
        const auto which = static_cast<EAppForm>(i);
        if (QWidget* w = forms.get(which)) {
            forms.set(which, nullptr);
            delete w;
        }
    }
}

void program_end_in_gui(TProgramServices& services, const std::function<void()>& held,
                        const std::function<void(const char*)>& step) {
    const auto done = [&step](const char* name) {
        if (step) step(name);
    };
    program_end_begins(services);
    done("end begins");
    if (held) held();
    done("held");
    // Requests still running (an update check, a download) are stopped and
    // waited for before anything they use goes away, libcurl and OpenSSL
    // last of all.
    if (!net::end_http_requests(10000))
        log::log_to_root(log::LK_WARNING, "Program shut-down: a network request did not end");
    done("requests");
    program_forms_release();
    // Threads whose objects the forms let go (a translation listing, a
    // finaliser) end before the services they use stop.
    proc::join_owned_threads();
    done("windows");
}

void program_services_stop(TProgramServices& services) {
    if (!services.end_begun) {
        if (auto store = settings::get_app_settings()) {
            log::log_to_root(log::LK_INFO, "Program shut-down: saving the settings");
            store->stop_lazy_save();
        }
    }
    settings::close_settings();
    settings::release_app_settings();
    ffmpeg::release_encoder_dictionary();
    engine::release_engine_binaries();
    // The engine's end has put the task records down: a start waiting for
    // them reads them now.
    proc::release_instance_records();
    log::log_to_root(log::LK_INFO, "Program shut-down: settings closed, logs flushed next");
    if (auto root = log::root_log_group()) root->stop();
    log::shutdown_log_dispatchers();
    services.log_dispatcher.reset();
    services.instance.reset();
    proc::release_app_instance_control();
}

}  // namespace orvid::gui
