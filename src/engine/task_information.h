// src/engine/task_information.h
#pragma once
// What the task information window reads of a conversion task. A task offers
// it beside Iffmpeg_conversion_task; the window finds it by a dynamic cast, so
// a task without it shows an empty window. Every call is thread-safe and
// answers from the task's current probe result.
#include <cstdint>
#include <string>
#include <vector>

#include "engine/probe_records.h"

namespace orvid::engine {

class Iffmpeg_task_information {
public:
    virtual ~Iffmpeg_task_information() = default;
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
};

}  // namespace orvid::engine
