// src/ffmpeg/ffmpeg_binaries.h
#pragma once
#include <memory>
#include <string>

#include "fs/known_folders.h"
#include "proc/binary.h"

namespace orvid::ffmpeg {

// Version expressions of the engine's programs. The version text may carry
// "+" and "~" as distribution builds do ("5.1.9-0+deb12u1").
inline constexpr const char* kFfmpegVersionCapture = R"(^ffmpeg version ([a-zA-Z0-9\-\._+~]+)\s+)";
inline constexpr const char* kFfprobeVersionCapture = R"(^ffprobe version ([a-zA-Z0-9\-\._+~]+)\s+)";
// The engine folder under KF_COMMON_APPDATA when no folder is given.
inline constexpr const char* kDefaultEngineSubfolder = "Yuq/orvid/1/engine";

// Makes the locator of ffmpeg (ffprobe): the engine folder (folder under kf,
// its variables and known-folder names expanded; an absolute folder stands
// for itself; empty: the default engine folder), then the programs on PATH.
// bin is always set; the result is whether the program was found and its
// version read.
bool new_ffmpeg_binary(std::shared_ptr<proc::IBinary>& bin, const std::string& folder, fs::Tknown_folder kf);
bool new_ffprobe_binary(std::shared_ptr<proc::IBinary>& bin, const std::string& folder, fs::Tknown_folder kf);

}  // namespace orvid::ffmpeg
