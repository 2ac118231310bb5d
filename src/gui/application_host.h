// src/gui/application_host.h
#pragma once
// The Qt program as the host of named actions: "terminate" leaves the GUI
// loop (the program's exit steps run after it), "formclose" and modal
// results reach the active window, and work from other threads is queued to
// the GUI thread.
#include <memory>

#include "update/actions.h"

namespace orvid::gui {

std::shared_ptr<update::IApplicationHost> new_qt_application_host();

}  // namespace orvid::gui
