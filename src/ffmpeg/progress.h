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
    // Filled by the owner, never by the parser: when the line that gave this
    // record arrived (base::hr_ticks); 0 when it does not say.
    int64_t received_ticks = 0;

    // "frame=240  time=00:00:08.00  bitrate=786.4kbits/s  speed=2.67  Encoding
    // time left=..." from the present values (fps, q, size, drop, dup and
    // percent are not shown); empty when nothing is present.
    std::string progress_text() const;
    // The time position in seconds; false (and 0) without a readable time.
    bool time_seconds(double& S) const;
};

// What a person is shown of a running conversion, read from the latest
// progress record: how far it is, the time left, the bitrate of the output and
// the speed; never ffmpeg's raw statistics.
//
// The time left is the owner's windowed estimate when it has one; until then
// (the first seconds of a run, or a run too short for the window) it comes
// from ffmpeg's speed, the media time already converted and the percent.
// ffmpeg's bitrate is the size written so far over the media time; the muxers
// write their output in blocks, so while only the file's header is written
// (under 64 KiB) the figure says nothing about the output and is left out.
//
// A record whose line arrived kProgressStallSeconds or more ago (by the
// installed tick source) is stale: ffmpeg is stopped or stuck. Its percent
// still holds, but the time left, the bitrate and the speed would be an old
// estimate counted down; the summary says ffmpeg is waited for instead.
inline constexpr double kProgressStallSeconds = 10;
struct Tffmpeg_progress_summary {
    bool have_percent = false;
    double percent = 0;
    bool have_remaining = false;
    double remaining_sec = 0;
    bool have_bitrate = false;
    double bitrate_kbps = 0;  // kilobits (1000 bits) per second
    bool have_speed = false;
    double speed = 0;
    // No progress line for stalled_sec seconds (at least kProgressStallSeconds).
    bool stalled = false;
    double stalled_sec = 0;

    // "45%  ·  12s left  ·  2.8 Mbit/s  ·  speed x4.9" from the known values,
    // each part translated; "45%  ·  waiting for ffmpeg, no progress for 32s"
    // when stalled; empty when nothing is known.
    std::string text() const;
};
Tffmpeg_progress_summary summarize_progress(const Tffmpeg_conversion_progress& progress);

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
