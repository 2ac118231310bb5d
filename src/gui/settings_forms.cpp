// src/gui/settings_forms.cpp
#include "gui/settings_forms.h"

#include "gui/app_forms.h"
#include "gui/encoder_test_form.h"
#include "gui/settings_form.h"

namespace orvid::gui {

// Hands the forms registry the makers of two windows; their parent, the main window, is looked up
// only when a maker runs, not while registering.
void register_settings_forms() {
    app_forms().set_factory(EAppForm::settings, [] { return new TSettingsForm(nullptr, app_forms().get(EAppForm::main_window)); });
    app_forms().set_factory(EAppForm::encoder_test, [] { return new TFrmEncoderTest(app_forms().get(EAppForm::main_window)); });
}

}  // namespace orvid::gui
