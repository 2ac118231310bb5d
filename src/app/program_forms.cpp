// src/app/program_forms.cpp
#include "app/program_forms.h"

#include "gui/app_forms.h"
#include "gui/general_dialog_connector.h"
#include "gui/info_forms.h"
#include "gui/log_viewer.h"
#include "gui/main_window.h"
#include "gui/report_tool_run.h"
#include "gui/settings_forms.h"

namespace orvid::app {

void register_program_forms() {
    auto& forms = gui::app_forms();
    forms.set_factory(gui::EAppForm::general_dialog, [] { return gui::create_general_dialog(); });
    // The settings window and the encoder test window.
    gui::register_settings_forms();
    // The task information window, the about window and the log viewer.
    gui::register_info_forms();
    // Its report button starts the report tool.
    gui::TLogViewerForm::set_report_starter_factory(gui::report_tool_starter_factory());
    // The main window and the target-file choice dialog.
    gui::register_main_window_form();
}

}  // namespace orvid::app
