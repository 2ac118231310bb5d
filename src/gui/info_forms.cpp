// src/gui/info_forms.cpp
#include "gui/info_forms.h"

#include "gui/about_form.h"
#include "gui/app_forms.h"
#include "gui/log_viewer.h"
#include "gui/task_info_form.h"

namespace orvid::gui {

// Gives the forms registry a maker for each of three windows, building none of them here; the
// about window looks up its owner, the main window, only when its maker runs.
void register_info_forms() {
    auto& forms = app_forms();
    forms.set_factory(EAppForm::task_infos, [] { return static_cast<QWidget*>(new TInfosForm); });
    forms.set_factory(EAppForm::about, [] {
        auto* owner = app_forms().get(EAppForm::main_window);
        return static_cast<QWidget*>(new TAboutForm(owner));
    });
    forms.set_factory(EAppForm::log_viewer, [] { return static_cast<QWidget*>(new TLogViewerForm); });
}

}  // namespace orvid::gui
