// src/engine/task_information.h
#pragma once
// What the task information window reads of a conversion task. The engine's
// task offers it beside Iffmpeg_conversion_task; the window finds it by a
// dynamic cast, so a task without it shows an empty window. Every call is
// thread-safe and answers from the task's current probe result and settings.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "engine/conv_settings.h"
#include "engine/probe_records.h"

namespace orvid::engine {

// One stream of the output: its number in the output, its kind ("video",
// "audio", "subtitle") and a text for people naming the codec, the encoder
// and the settings it is converted with.
struct TTaskTargetStream {
    int32_t index = 0;
    std::string codec_type;
    std::string detail;
};

// The output as the conversion makes it: the profile and container, and
// every enabled output stream in the order ffmpeg writes them.
struct TTaskTargetInfo {
    std::string format;
    std::vector<TTaskTargetStream> streams;
};

class Iffmpeg_task_information {
public:
    virtual ~Iffmpeg_task_information() = default;
    // The source's title as the list shows it.
    virtual std::string display_title() = 0;
    // The output's name without folder and extension.
    virtual std::string final_name() = 0;
    // The full path the output takes once finalised.
    virtual std::string final_file() = 0;
    // False (out untouched) until a probe has given the container.
    virtual bool get_ffmpeg_format_info(Tffmpeg_format_info& info) = 0;
    // False (out untouched) until a probe has given the streams.
    virtual bool get_ffmpeg_streams_info(std::vector<Tffmpeg_stream_info>& streams) = 0;
    // The PNG bytes of the task's preview picture; false when it has none.
    virtual bool load_preview_bitmap(std::vector<uint8_t>& png) = 0;
    // The output's format and streams; false (out untouched) until the
    // probe has given the streams the output is made of.
    virtual bool get_target_info(TTaskTargetInfo& info) = 0;
};

// Names the encoder that converts a codec (short name: "h264", "aac", ...);
// empty when none can.
using TTargetEncoderNamer = std::function<std::string(const std::string& short_name)>;

// The output described from a conversion's settings: the format from the
// profile and extension, one stream per enabled output (video, then audio,
// then subtitles), each with the codec the output holds (the name ffprobe
// gives it), its encoder and settings. Texts go through translate_fmt. A
// cover picture the result carries (cover.stream 0 or more) follows the
// audio streams, as ffmpeg writes it. source_streams (the probe's) name the
// codec of a copied subtitle stream.
struct TCoverChoice;
TTaskTargetInfo describe_conversion_target(const TFFconv_settings& settings, const TTargetEncoderNamer& encoder_of,
                                           const TCoverChoice* cover = nullptr,
                                           const std::vector<Tffmpeg_stream_info>* source_streams = nullptr);

}  // namespace orvid::engine
