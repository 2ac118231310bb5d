// src/gui/settings_forms.h
#pragma once

namespace orvid::gui {

// Registers the makers of the settings window (EAppForm::settings) and of the
// encoder test window (EAppForm::encoder_test) with the forms registry.
// Called once at start-up on the GUI thread, before any form opens them.
void register_settings_forms();

}  // namespace orvid::gui
