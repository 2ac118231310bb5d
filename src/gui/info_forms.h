// src/gui/info_forms.h
#pragma once
// The makers of the task information, about and log viewer windows, given to
// the forms registry (app_forms). Call once on the GUI thread before any of
// these forms is asked for.
namespace orvid::gui {

void register_info_forms();

}  // namespace orvid::gui
