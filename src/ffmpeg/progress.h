// src/ffmpeg/progress.h
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace orvid::ffmpeg {

// ffmpeg's progress as read from its "[info] " statistics lines (ffmpeg runs
// with "-loglevel +level+info"). Each value has a presence flag in front of
// it. The record is reused from line to line by its owner: each line clears
// the flags of frame, fps, q, size, time, speed, drop and dup, while bitrate,
// percent and remaining keep what an earlier line gave them.
struct Tffmpeg_conversion_progress {
    bool have_frame = false;
    int32_t frame = 0;
    bool have_fps = false;
    double fps = 0;
    bool have_q = false;
    double q = 0;
    bool have_size = false;
    double Lsize = 0;
    std::string Lsize_unit;  // "kB"
    bool have_time = false;
    std::string time;        // as ffmpeg prints it: HH:MM:SS.hh
    bool have_bitrate = false;
    double bitrate = 0;
    std::string bitrate_unit;  // "kbits/s"
    bool have_speed = false;
    double speed = 0;  // multiple of real time
    bool have_drop = false;
    int32_t drop = 0;
    bool have_dup = false;
    int32_t dup = 0;
    bool have_percent = false;
    double percent = 0;  // 0..100 of the source duration
    // Filled by the owner from its arrival estimate, never by the parser.
    bool have_remaining = false;
    double remaining_sec = 0;

    // "frame=240  time=00:00:08.00  bitrate=786.4kbits/s  speed=2.67  Encoding
    // time left=..." from the present values (fps, q, size, drop, dup and
    // percent are not shown); empty when nothing is present.
    std::string progress_text() const;
    // The time position in seconds; false (and 0) without a readable time.
    bool time_seconds(double& S) const;
};

// Reads one of ffmpeg's standard-error lines into progress. duration is the
// source duration in seconds (0 or less: none, no percent). Lines that do
// not begin with "[info] " change nothing but the cleared flags. True when
// the line carried progress: a frame count, or for an output without video
// (whose statistics have no frame=) a readable time. Never raises.
bool parse_ffmpeg_progress(std::string_view line, Tffmpeg_conversion_progress& progress, double duration);

// Seconds of an ffmpeg time text "H:MM:SS" with an optional decimal fraction
// ("." or ","), trailing blanks allowed. Hours may exceed 23; minutes and
// seconds are below 60. Negative times and "N/A" do not convert.
bool ffmpeg_time_to_seconds(std::string_view text, double& seconds);

}  // namespace orvid::ffmpeg
