// src/engine/capability_queries.h
#pragma once
// What the installed ffmpeg supports, read from its listings: build
// configuration ("-buildconf"), container formats ("-formats"), codecs
// ("-codecs"), encoders ("-encoders"), filters ("-filters") and bitstream
// filters ("-bsfs").
//
// These are pure readers of the recorded output lines (each line may still
// end with its line break). Lines that match no pattern are skipped; nothing
// raises. Running the programs and storing the results is the engine
// preparation's job (engine_preparation.h).
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "engine/probe_records.h"

namespace orvid::engine {

// One line of "-formats".
struct Tffmpeg_format_support {
    bool demux = false;
    bool mux = false;
    std::string name;  // may hold several names joined by "," ("matroska,webm")
    std::string description;
    bool operator==(const Tffmpeg_format_support&) const = default;
};

// One decoder or encoder of a codec.
struct Tffmpeg_codec_options {
    std::string format_name;  // the codec's name
    std::string codec_id;     // the decoder's or encoder's own name
    bool is_encoder = false;
    bool operator==(const Tffmpeg_codec_options&) const = default;
};

// One line of "-codecs". The decoder and encoder lists are filled only for
// encodable codecs among kListedOutputCodecs.
struct Tffmpeg_codec_support {
    bool decoding = false;
    bool encoding = false;
    bool is_video = false;
    bool is_audio = false;
    bool is_subtt = false;
    bool is_mdata = false;
    bool intra_frame_only = false;
    bool lossy = false;
    bool lossless = false;
    std::string name;
    std::string description;
    std::vector<Tffmpeg_codec_options> decoders;
    std::vector<Tffmpeg_codec_options> encoders;
    bool operator==(const Tffmpeg_codec_support&) const = default;
};

// One line of "-encoders".
struct Tffmpeg_encoder_support {
    bool is_video = false;
    bool is_audio = false;
    bool is_subtt = false;
    bool frame_level_multithreading = false;
    bool slice_level_multithreading = false;
    bool is_experimental = false;
    bool draw_horizontal_band = false;
    bool direct_rendering = false;
    std::string name;
    std::string description;
    bool operator==(const Tffmpeg_encoder_support&) const = default;
};

using Tffmpeg_formats = std::map<std::string, Tffmpeg_format_support>;
using Tffmpeg_codecs = std::map<std::string, Tffmpeg_codec_support>;
using Tffmpeg_encoders = std::map<std::string, Tffmpeg_encoder_support>;

// The output codecs whose decoders and encoders are listed.
inline constexpr const char* kListedOutputCodecs[] = {"h264", "hevc", "av1", "vp8", "vp9", "aac", "ac3", "mp3"};

// Removes every character up to U+0020 at both ends.
std::string trim_listing(std::string_view s);

// Lines that begin with a space, trimmed, in order.
std::vector<std::string> parse_buildconf_lines(const std::vector<std::string>& lines);
// Every format line by name (a later line of the same name replaces an
// earlier one). The flags must open the line, so headings and descriptions
// that happen to hold "D" or "E" are not read as formats.
Tffmpeg_formats parse_format_lines(const std::vector<std::string>& lines);
// Every codec line by name.
Tffmpeg_codecs parse_codec_lines(const std::vector<std::string>& lines);
// Every encoder line, in listing order (names as ffmpeg prints them).
std::vector<Tffmpeg_encoder_support> parse_encoder_lines(const std::vector<std::string>& lines);
// The names of the filters, in listing order.
std::vector<std::string> parse_filter_lines(const std::vector<std::string>& lines);
// Appends each trimmed, non-empty line that does not end with ":" (the
// heading) to bsfs.
void parse_bsf_lines(const std::vector<std::string>& lines, std::vector<std::string>& bsfs);

// What ffprobe tells of itself: the arguments of the query (after the
// program) and its escaped output read (Tffprobe_ini_reader of
// ffprobe_section.h): the first PROGRAM_VERSION section, every
// LIBRARY_VERSION and PIXEL_FORMAT section in order. Each result is set only
// when the output holds its sections (the caller keeps what it had otherwise).
std::vector<std::string> ffprobe_versions_args();
struct Tffprobe_capabilities {
    bool have_version = false;
    Tffmpeg_software_version_info version;
    std::vector<Tffmpeg_library_version_info> libraries;
    std::vector<Tffmpeg_pixel_format_info> pixel_formats;
};
Tffprobe_capabilities parse_ffprobe_versions(const std::vector<std::string>& lines);

}  // namespace orvid::engine
