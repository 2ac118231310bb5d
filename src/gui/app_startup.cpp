// src/gui/app_startup.cpp
#include "gui/app_startup.h"

#include "fs/known_folders.h"
#include "fs/path_text.h"
#include "log/log_module.h"

namespace orvid::gui {

std::string startup_log_file_path(const std::string& default_working_folder) {
    const std::string folder = fs::expand_path(default_working_folder, false);
    const std::string name = log::log_file_base_name(true) + ".log";
    return fs::normalize_path(fs::combine_file_path(folder, "../log", name));
}

}  // namespace orvid::gui
