// src/gui/startup_engine_check.cpp
#include "gui/startup_engine_check.h"

#include "engine/engine_preparation.h"
#include "gui/desktop_open.h"
#include "fs/known_folders.h"
#include "fs/node_info.h"
#include "fs/path_text.h"
#include "proc/program_end.h"
#include "settings/orvid_settings.h"


namespace orvid::gui {

namespace {

// An executable file of that name in the folder.
bool has_program(const std::string& dir, const char* name) {
    if (dir.empty()) return false;
    const uint32_t f = fs::check_path_access(fs::combine_path(dir, name));
    return (f & fs::PATH_ACCESS_FILE) && (f & fs::PATH_ACCESS_EXECUTE);
}

std::string comparable(const std::string& folder) {
    std::string p = fs::normalize_path(fs::expand_path(folder, false));
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    return p;
}

// Both engine programs lie in the folder itself.
bool folder_holds_engine(const std::string& folder) {
    const std::string dir = comparable(folder);
    return has_program(dir, "ffmpeg") && has_program(dir, "ffprobe");
}

void log_available(const log::ILogGroupPtr& lg) {
    if (!lg) return;
    auto ff = engine::engine_ffmpeg();
    const std::string where = ff ? ff->fq_dir() : std::string();
    lg->AddLog(log::LK_INFO, "Conversion engine available in folder \"%s\"", {where});
}

}  // namespace

TEngineFolderPrograms engine_folder_programs(const std::string& folder) {
    TEngineFolderPrograms r;
    const std::string dir = comparable(folder);
    const std::string def = comparable(settings::kDefaultEngineFolder);
    r.is_default = dir == def || dir == comparable(fs::combine_path(settings::kDefaultEngineFolder, "gpl"));
    r.ffmpeg = has_program(dir, "ffmpeg") || (r.is_default && program_on_path("ffmpeg"));
    r.ffprobe = has_program(dir, "ffprobe") || (r.is_default && program_on_path("ffprobe"));
    return r;
}

TEngineFolderCheck check_engine_folder(const settings::IAppSettingsPtr& settings, const log::ILogGroupPtr& lg) {
    TEngineFolderCheck r;
    r.folder = settings::get_engine_folder(settings, r.is_default);
    // A folder the user chose must hold the engine itself; only the default
    // one may stand for the system's programs (by the rule the settings
    // window checks with, so that it accepts what the start-up accepts).
    const bool stands_for_path = r.is_default || engine_folder_programs(r.folder).is_default;
    const bool usable = engine::set_engine_path(r.folder, false);
    // Ended by the program's end (its version queries killed): nothing is
    // judged, nor the user's folder reset.
    if (proc::program_end_signalled()) return r;
    if (usable && (stands_for_path || folder_holds_engine(r.folder))) {
        r.available = true;
        log_available(lg);
        return r;
    }
    if (lg) lg->AddLog(log::LK_ERROR, "Conversion engine not found in folder \"%s\".", {r.folder});
    if (!stands_for_path && settings) {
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
