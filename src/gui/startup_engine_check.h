// src/gui/startup_engine_check.h
#pragma once
#include <string>

#include "log/log_interfaces.h"
#include "settings/app_settings.h"

namespace orvid::gui {

// What the engine-folder check of the start-up found.
struct TEngineFolderCheck {
    std::string folder;          // the engine folder in force afterwards (as stored)
    bool is_default = true;      // whether that folder is the setting's default
    bool available = false;      // ffmpeg and ffprobe usable
    bool was_reset = false;      // bin_folder was reset to its default
};

// Which engine programs an engine folder gives, by the engine's own rule: a
// folder the user chose must hold the executable files itself; the default
// engine folder (also its "gpl" subfolder) falls back on the programs on
// PATH. folder as stored (environment variables are expanded here).
struct TEngineFolderPrograms {
    bool ffmpeg = false;
    bool ffprobe = false;
    bool is_default = false;
};
TEngineFolderPrograms engine_folder_programs(const std::string& folder);

// The engine-folder check of the start-up: makes the engine executables from
// the engine folder the settings name. An engine folder that is not the
// default must hold ffmpeg and ffprobe itself; when it does not (or the
// programs cannot be used), the check logs LK_ERROR "Conversion engine not
// found in folder "<folder>"." into lg, resets bin_folder to its default
// (logging LK_INFO "Conversion engine folder has been reset to "<folder>"."),
// and makes the executables from the default folder. The default folder may
// fall back on the programs on PATH; a found engine is logged as LK_INFO
// "Conversion engine available in folder "<folder>"" with the folder that
// holds it. lg may be empty (nothing logged).
TEngineFolderCheck check_engine_folder(const settings::IAppSettingsPtr& settings, const log::ILogGroupPtr& lg);

}  // namespace orvid::gui
