// src/gui/startup_engine_check.cpp
#include "gui/startup_engine_check.h"

#include "engine/engine_preparation.h"
#include "fs/known_folders.h"
#include "fs/node_info.h"
#include "fs/path_text.h"
#include "settings/orvid_settings.h"

namespace orvid::gui {

namespace {

// Both engine programs lie in the folder itself.
bool folder_holds_engine(const std::string& folder) {
    const std::string dir = fs::expand_path(folder);
    for (const char* name : {"ffmpeg", "ffprobe"})
        if (!fs::file_exists(fs::combine_path(dir, name))) return false;
    return true;
}

void log_available(const log::ILogGroupPtr& lg) {
    if (!lg) return;
    auto ff = engine::engine_ffmpeg();
    const std::string where = ff ? ff->fq_dir() : std::string();
    lg->AddLog(log::LK_INFO, "Conversion engine available in folder \"%s\"", {where});
}

}  // namespace

TEngineFolderCheck check_engine_folder(const settings::IAppSettingsPtr& settings, const log::ILogGroupPtr& lg) {
    TEngineFolderCheck r;
    r.folder = settings::get_engine_folder(settings, r.is_default);
    // A folder the user chose must hold the engine itself; only the default
    // one may stand for the system's programs.
    const bool usable = engine::set_engine_path(r.folder, false);
    if (usable && (r.is_default || folder_holds_engine(r.folder))) {
        r.available = true;
        log_available(lg);
        return r;
    }
    if (lg) lg->AddLog(log::LK_ERROR, "Conversion engine not found in folder \"%s\".", {r.folder});
    if (!r.is_default && settings) {
        settings::IAppSettingValueReadWritePtr edit;
        if (settings->setting_edit("bin_folder", edit) && edit && edit->load_default() && edit->commit()) {
            r.was_reset = true;
            r.folder = settings::get_engine_folder(settings, r.is_default);
            if (lg) lg->AddLog(log::LK_INFO, "Conversion engine folder has been reset to \"%s\".", {r.folder});
        } else {
            r.folder = settings::get_engine_folder(settings, r.is_default);
        }
        r.available = engine::set_engine_path(r.folder, false);
        if (r.available) log_available(lg);
    }
    return r;
}

}  // namespace orvid::gui
