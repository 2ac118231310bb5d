// src/engine/conversion_task_parts.h
#pragma once
// What the files of the conversion task (conversion_task*.cpp) share:
// small helpers on the program's settings, texts and the probe's tree.
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/conversion_task.h"
#include "settings/orvid_settings.h"

namespace orvid::engine::task_parts {

inline constexpr uint32_t kDeleteRetryMs = 200;
// How long a run's end waits for the deletion of its working file before
// its row changes all the same (a drive that answers deletes at once).
inline constexpr int kEndedRunDeleteWaitMs = 1000;
// How long that deletion is tried again while a killed ffmpeg holds the file.
inline constexpr int kEndedRunDeleteTriesSec = 60;
// How long a finished output's record is waited for before the output is
// marked in the runtime folder (task_finished_mark_file) in its place.
inline constexpr int kRecordWaitMs = 1000;
// The slices of a wait for a record that ■ or the program's end cuts short.
inline constexpr int kRecordWaitSliceMs = 50;

// An analysis ended by the program (its end, the task cleared), by the
// runner's kill or before it ran.
std::string analysis_stopped_text();

// Seconds as the long time format writes them: H:MM:SS.
std::string long_time_text(double seconds);

// A task file of the working folder, which may be shared: a regular file of
// a sane size only, never waited on (a FIFO under a task file's name once
// held the engine's preparation for ever). why: the reason it was refused.
std::string read_text_file(const std::string& path, bool& ok, std::string* why = nullptr);

std::string json_text(const TJson& js);

// How long the output of a finished run should be: the longest of the
// source's streams it converts (the video and the audio tracks), within the
// conversion's duration limit; the probed container length when no stream
// gives one. Subtitles and other streams, which may run past the picture and
// sound, do not count.
double expected_output_seconds(const TFFconv_settings& s);

bool file_present(const std::string& p);

// A setting's current value (none while the store does not know it).
base::TValue setting_value(const std::string& name);

bool busy_policy_try_next();

std::vector<TEncoderPreference> encoder_list(const std::string& short_name);

efinalize_policy overwrite_policy();

std::string with_trailing_delimiter(std::string folder);

// The output folder the program's settings give a source now.
std::string settings_final_folder(const settings::TOrvidSettings& snap, const TMedia_source& asource);

std::string settings_final_folder(const TMedia_source& asource);

// The profile the program's settings give a new source now.
econvert_profiles settings_profile();

std::string file_error_text();

// The analysis a finished probe's tree gives of a source (have_infos false,
// with unusable set, for garbage that ffprobe took for a format).
tffmpeg_source_info probe_tree_info(const Pffprobe_section& root, const TMedia_source& source,
                                    const std::string& hash, std::string& unusable);

// ffprobe's own words of why it read nothing (its ERROR section).
std::string probe_tree_error(const Pffprobe_section& root);

}  // namespace orvid::engine::task_parts
