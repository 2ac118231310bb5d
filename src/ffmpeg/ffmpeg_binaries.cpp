// src/ffmpeg/ffmpeg_binaries.cpp
#include "ffmpeg/ffmpeg_binaries.h"

namespace orvid::ffmpeg {

namespace {

// Sets up the locator for both public makers, which differ only in program name and version
// expression. With an empty folder kf is ignored and KF_COMMON_APPDATA is used.
bool make_binary(std::shared_ptr<proc::IBinary>& bin, const char* name, const char* capture, const std::string& folder,
                 fs::Tknown_folder kf) {
    // Replaces what bin held before the search runs, so a failed call does not keep the caller's
    // earlier locator.
    bin = proc::new_binary(name);
    bin->Setversion_cmdline("-version");
    bin->Setversion_capture(capture);
    bin->Setcapture_group(1);
    if (!folder.empty())
        bin->add_search(kf, fs::expand_path(folder));
    else
        bin->add_search(fs::KF_COMMON_APPDATA, kDefaultEngineSubfolder);
    // An engine folder without the programs falls back on the system's.
    bin->add_search(fs::KF_SEARCH_PATH, std::vector<std::string>{});
    return bin->available();
}

}  // namespace

bool new_ffmpeg_binary(std::shared_ptr<proc::IBinary>& bin, const std::string& folder, fs::Tknown_folder kf) {
    return make_binary(bin, "ffmpeg", kFfmpegVersionCapture, folder, kf);
}

bool new_ffprobe_binary(std::shared_ptr<proc::IBinary>& bin, const std::string& folder, fs::Tknown_folder kf) {
    return make_binary(bin, "ffprobe", kFfprobeVersionCapture, folder, kf);
}

}  // namespace orvid::ffmpeg
