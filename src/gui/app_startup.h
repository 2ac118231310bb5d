// src/gui/app_startup.h
#pragma once
#include <string>

namespace orvid::gui {

// The text log file of this run: the folder "log" beside the default working
// folder (the setting's default, never its current value, so the log stays in
// one place whatever the user chooses later), named after the program with a
// time stamp and ".log". Only environment variables are expanded in the
// default; the file system is not touched.
std::string startup_log_file_path(const std::string& default_working_folder);

}  // namespace orvid::gui
