// src/gui/app_startup.h
#pragma once
#include <functional>
#include <memory>
#include <string>

#include "log/log_interfaces.h"
#include "proc/single_instance.h"

namespace orvid::gui {

// The text log file of this run: the folder "log" beside the default working
// folder (the setting's default, never its current value, so the log stays in
// one place whatever the user chooses later), named after the program with a
// time stamp and ".log". Only environment variables are expanded in the
// default; the file system is not touched.
std::string startup_log_file_path(const std::string& default_working_folder);

// What the program's start-up holds for the whole run.
struct TProgramServices {
    std::shared_ptr<proc::IAppInstanceControl> instance;
    std::string log_file_path;
    log::ILogDispatcherPtr log_dispatcher;
    // Why the log file cannot be written (the log then goes to the standard
    // error output); empty when it can.
    std::string log_fault;
    // program_end_begins has saved the settings and given the control up.
    bool end_begun = false;
};

// The log_fault of the last program_services_start (empty when none ran).
std::string startup_log_fault();

// The folder of the program's translations.
inline constexpr const char* kTranslationFolder = "%ProgramData%/Yuq/orvid/1/lang";

// The program's application GUID (it also names the single-instance channel).
inline constexpr const char* kOrvidAppGuid = "{6B1F2E0A-9C4D-4E57-8A3B-2D7C5E9F1A04}";

// The start-up before the GUI, in this order: the single-instance control
// for app_guid with one instance (a later instance hands its command line to
// the running one and ends here with the exit code it receives, 1), and its
// records lock claimed (proc/instance_records.h); the
// text log file, registered as a log dispatcher with the header
// "{time} {type}"; the settings store (built and loaded on its own thread,
// which logs what it finds; nothing waits here); and, on a thread of its
// own, once the program's folders are this start's alone
// (proc::instance_files_own, within kEndedInstanceRecordsWait), the
// temporary files a killed run left in them (fs/left_temporaries.h): the
// settings', the translations', the log's, the thumbnails', the update
// state's and the runtime folder (the engine's start sweeps the working
// folder). Main thread; call after the logging module started.
void program_services_start(TProgramServices& services, const std::string& app_guid);

// The GUI services, once the QApplication exists: the notification queue's
// Qt platform, the GUI-friendly waits, the orderly exit that ends the GUI
// loop, and SIGINT/SIGTERM, which end the GUI loop as closing the main
// window does.
void program_gui_services_start();

// The first exit step, once the GUI loop has returned and before anything is
// waited for: the settings are saved (the lazy save writes pending changes
// and ends; later changes are not saved), then the single-instance control
// is given up (its channel stops answering and its lock goes), so that a new
// start while this one ends (held by a drive that does not answer, say) runs
// as an instance of its own instead of handing its command line to one that
// is going away. That start reads the settings as saved here; it reads the
// task records once program_services_stop let the records lock go
// (proc/instance_records.h).
void program_end_begins(TProgramServices& services);

// Every form of the registry destroyed and the notification service stopped
// (while the QApplication still exists).
void program_forms_release();

// The program's end once the GUI loop has returned, while the QApplication
// still exists, in main's order: program_end_begins (a start from here on
// is an instance of its own), held (none in the program: a test holds the
// end there), the network requests still running stopped and waited for
// before anything they use goes, the forms released (the engine's end with
// the main window's), and the threads they let go joined. step, when given,
// is told the end of each part by its name: "end begins", "held",
// "requests", "windows".
void program_end_in_gui(TProgramServices& services, const std::function<void()>& held = {},
                        const std::function<void(const char*)>& step = {});

// The exit steps once the GUI loop has returned, in this order: the lazy
// save writes pending changes and ends (when program_end_begins has not),
// the settings are released (their threads joined), the encoder catalogue
// and the engine executables are released, the records lock goes (the
// engine's end has put the task records down), the root log is stopped,
// every log dispatcher is flushed and its writer joined, and the
// single-instance control is released (when program_end_begins has not) so
// the next start finds no running instance.
void program_services_stop(TProgramServices& services);

// The last exit step, after program_services_stop and the log's shut-down:
// the threads that shut-down joins left running are given half a second;
// while one still runs (held in a system call on a drive that does not
// answer: a move, a deletion, a look, a killed child's reaper) the process
// ends here with _exit(exit_code), since its static objects must not go
// under such a thread. Returns otherwise, for the normal exit.
void program_exit_if_held(int exit_code);

}  // namespace orvid::gui
