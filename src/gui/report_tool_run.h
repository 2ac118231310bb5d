// src/gui/report_tool_run.h
#pragma once
// The log viewer's report button on the report-tool starter: the starter is
// made with the product id 78 and the minimum tool version "3", started at
// once, and its state changes are handed on (from the starter's threads).
// Without an update address in the options, the deployment file is read
// again for the tool's update server and the keys of its signed answer.
#include "gui/log_viewer.h"
#include "update/report_starter.h"

namespace orvid::gui {

TReportStarterFactory report_tool_starter_factory(update::TReportStarterOptions options = {});

}  // namespace orvid::gui
