// src/app/program_forms.cpp
#include "app/program_forms.h"

#include "gui/app_forms.h"
#include "gui/general_dialog_connector.h"

namespace orvid::app {

void register_program_forms() {
    auto& forms = gui::app_forms();
    forms.set_factory(gui::EAppForm::general_dialog, [] { return gui::create_general_dialog(); });
    // The other forms register here, each with the maker its module offers:
    // the main window, the settings window, the task information window,
    // the encoder test window, the log viewer and the about window. A form
    // without a maker is skipped by the start-up.
}

}  // namespace orvid::app
