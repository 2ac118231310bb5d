// Orvid's entry point: the services before the GUI, the GUI loop with the
// splash form as the first form, and the exit steps after it.
#include <QApplication>

#include "app/program_forms.h"
#include "base/runtime.h"
#include "gui/app_startup.h"
#include "gui/splash_form.h"
#include "log/log_module.h"

int main(int argc, char** argv) {
    orvid::base::runtime_startup();
    orvid::log::log_startup();
    orvid::gui::TProgramServices services;
    // A second instance ends in here with exit code 1.
    orvid::gui::program_services_start(services, orvid::gui::kOrvidAppGuid);

    int exit_code = 0;
    {
        QApplication app(argc, argv);
        orvid::gui::program_gui_services_start();
        orvid::app::register_program_forms();
        auto* splash = new orvid::gui::TSplashForm(true);
        splash->show();
        exit_code = app.exec();
        // A new start from here on is an instance of its own.
        orvid::gui::program_end_in_gui(services);
    }

    orvid::gui::program_services_stop(services);
    orvid::log::log_shutdown();
    // Settings saved and logs flushed: a thread that a drive holds is not
    // joined, the process ends here without it.
    orvid::gui::program_exit_if_held(exit_code);
    orvid::base::runtime_shutdown();
    return exit_code;
}
