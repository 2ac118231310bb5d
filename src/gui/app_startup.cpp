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
#include <mutex>
#include <unistd.h>

#include "engine/engine_preparation.h"
#include "ffmpeg/encoder_dictionary.h"
#include "fs/known_folders.h"
#include "fs/path_text.h"
#include "gui/app_forms.h"
#include "gui/gui_message_processor.h"
#include "gui/qt_notification_timer.h"
#include "log/log_module.h"
#include "log/notification_queue.h"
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
    services.instance = proc::AppInstanceControl(app_guid, 1);
    // An instance of its own from here: its records are its own once an
    // instance that ends has put its down (taken by the engine's restore).
    proc::claim_instance_records(app_guid);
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
}

void program_gui_services_start() {
    install_qt_notification_platform();
    install_gui_wait_support();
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

void program_services_stop(TProgramServices& services) {
    log::log_to_root(log::LK_INFO, "Program shut-down: saving the settings");
    auto store = settings::get_app_settings();
    store->stop_lazy_save();
    store.reset();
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
