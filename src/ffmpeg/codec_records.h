// src/ffmpeg/codec_records.h
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "ffmpeg/json_members.h"
#include "ffmpeg/output_stream.h"
#include "proc/run_app.h"

namespace orvid::ffmpeg {

// What one encoder of the catalogue is. Filled once by the encoder's
// constructor, fixed afterwards.
struct TffmpegCodecDefinition {
    ecodec_type codec_type = ecodec_type::none;
    evideo_codec video_codec = evideo_codec::none;
    eaudio_codec audio_codec = eaudio_codec::none;
    esubtitle_codec subtt_codec = esubtitle_codec::none;
    std::string format_name;  // output format family: "h264", "aac", ...
    std::string codec_name;   // ffmpeg encoder name, the encoder's key
    std::string long_name;
    std::string caption;
    std::string in_formats;   // accepted pixel or sample formats, blank-separated
    TFFmpegCodecQRange q_range;

    // Without an object: false, the record left as it was. q_range is not stored.
    bool LoadFromJson(const TJson& Js);
    void SaveToJson(TJson& Js) const;
};

// One encoder test and its result. Values are kept as the texts they are on
// the ffmpeg command line.
struct TFFmpegCodecTestItem {
    std::string format_name;
    std::string codec_name;
    ecodec_type codec_type = ecodec_type::none;
    eencoding_speed encoder_speed = eencoding_speed::normal;
    ehw_flavor hw_flavor = ehw_flavor::software;
    std::string test_duration;     // seconds
    std::string video_resolution;  // "1920x1080"
    std::string video_framerate;
    std::string audio_samplerate;
    std::string audio_channels;
    std::string cmdline;           // the encoder options of the test, blank-separated
    std::string test_file;
    std::string log_file;
    bool started = false;
    bool success = false;
    float speed = 0;               // multiple of real time
    int64_t test_timestamp = 0;    // Unix seconds (UTC) of the verdict

    // "Testing Video h264 1920x1080, 30 fps (libx264 software), please wait..."
    // (translated); empty for a type other than video and audio.
    std::string description() const;
    // Identity of a test: its definition (not its results) hashed with hash64.
    uint64_t test_key() const;
    // Without an object: the record reset, false.
    bool LoadFromJson(const TJson& Js);
    void SaveToJson(TJson& Js) const;
};

class IffmpegEncoder;

// One scheduled encoder test: the prepared ffmpeg process and where its
// result goes.
struct TffmpegTestRun {
    int32_t test_index = 0;     // position in the list the preparation returned
    int32_t encoder_index = 0;  // position of its item in the encoder's test set
    std::shared_ptr<IffmpegEncoder> encoder;
    TFFmpegCodecTestItem test_item;
    std::shared_ptr<proc::IRunApp> runapp;
};

}  // namespace orvid::ffmpeg
