// src/engine/conv_settings.h
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "engine/media_source.h"
#include "engine/probe_records.h"
#include "ffmpeg/output_stream.h"
#include "settings/convert_profiles.h"

namespace orvid::engine {

using ffmpeg::TFFconv_audio_output;
using ffmpeg::TFFconv_ratecontrol;
using ffmpeg::TFFconv_subtitle_output;
using ffmpeg::TFFconv_video_output;
using settings::econvert_profiles;

// The complete description of one conversion: source, result name and place,
// the part of the source converted, the profile and the output streams. A
// plain value owned by its conversion task, which guards it; the operations
// below are what the task's editors call.
//
// The rate-control operations work on the audio outputs in the profile
// mp3_audio and on the video outputs otherwise. The apply_ operations return
// true when they changed anything.
struct TFFconv_settings {
    TMedia_source source;
    std::string hash;          // the source's hash, naming the task's files
    std::string final_folder;
    // The user chose final_folder for this task (the target-file choice):
    // it no longer follows the program's output folder setting.
    bool final_folder_user = false;
    std::string final_name;    // without extension; empty: the task's default name
    std::string final_ext;     // with its dot
    double source_duration = 0;
    int64_t source_datasize = 0;
    double start_time = 0;
    double duration_limit = 0;   // 0 or less: no limit
    int64_t filesize_limit = 0;  // 0: none
    double saved_ts = 0;         // days since 1899-12-30, local time; set by SaveToJson
    bool keep_source_datetime = false;
    // The task's place in the list: tasks added later have larger numbers,
    // so the list keeps the order of addition across restarts. 0: not known
    // (a settings file of an earlier version).
    int64_t list_order = 0;
    econvert_profiles profile = econvert_profiles::mp4_safe;
    // The user picked profile in the task's own list. Otherwise it is the
    // program's pick for the file analysed last (the settings' default
    // profile, fitted to what the file holds), picked again when another file
    // takes the source's name; the user's stays while it fits. A record of an
    // earlier version, which does not say, counts as the user's.
    bool profile_user = false;
    std::vector<TFFconv_video_output> out_videos;
    std::vector<TFFconv_audio_output> out_audios;
    std::vector<TFFconv_subtitle_output> out_stts;

    void init();
    // Reads the source and the members; an absent output array empties its
    // list. True when the record was written by SaveToJson (saved_ts > 0).
    bool LoadFromJson(const TJson& Js);
    // Stamps saved_ts with the current local date and time, then writes.
    void SaveToJson(TJson& Js);
    std::string file_extension() const;
    // source_duration - start_time, replaced by duration_limit when that is
    // above 0 and smaller.
    double effective_duration() const;
    int64_t estimate_output_filesize() const;
    // Refreshes the rate-control limits and points every output at its probed
    // stream in asource, which must outlive the use of those references.
    void apply_limits(const tffmpeg_source_info& asource);
    bool apply_bitrate(double br_kbps);
    bool apply_quality_percent(float value, bool on_sane);
    bool apply_ratecontrol_preset(ffmpeg::eratecontrol_preset aPreset);
    // size_bytes: the wanted result size in kilobits (megabytes x 8000).
    bool apply_size(double size_bytes);
    // Bounds of the target-size slider in kilobits; returns the current size.
    double target_size_trackbar(double& aMin, double& aMax, double& aStep, bool ause_sane) const;
    // The enabled output number index (from 0), copied.
    bool have_video(TFFconv_video_output& rcs, int32_t index) const;
    bool have_audio(TFFconv_audio_output& rcs, int32_t index) const;
    bool have_subtt(TFFconv_subtitle_output& rcs, int32_t index) const;
    bool have_video_rc(TFFconv_ratecontrol& rcs, int32_t index) const;
    bool have_audio_rc(TFFconv_ratecontrol& rcs, int32_t index) const;

private:
    bool works_on_audio() const { return profile == econvert_profiles::mp3_audio; }
    int64_t enabled_audio_kbps() const;
};

}  // namespace orvid::engine
