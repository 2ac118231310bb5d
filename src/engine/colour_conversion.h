// src/engine/colour_conversion.h
#pragma once
// How a source's picture becomes the picture of an output. Every video output
// is 8-bit 4:2:0 tagged BT.709 (what players and other programs rely on), so
// the pixels are converted to look as the source looks:
//
// - a BT.709 source passes unchanged (only named as the input of a scaling);
// - a source of another matrix (BT.601, BT.2020 without HDR, SMPTE 240M,
//   FCC) has its matrix converted; a source that names none is taken as
//   players take it: BT.601 up to 576 lines, BT.709 above;
// - an RGB source is written with the BT.709 matrix;
// - an HDR source (PQ or HLG transfer) is tone-mapped to SDR BT.709 with
//   ffmpeg's zscale and tonemap filters, light above the source's peak
//   clipped to white by the limiter filter; an engine without them converts
//   the matrix only, and says so.
//
// The live preview and the thumbnails use the same plan, so that they show
// the picture as the output will, and decode the stream the plan was read
// from: the one the output converts, not the one ffmpeg would pick itself
// (the largest), which may be another video with other colours. Plain
// functions over values; only names from fixed tables reach a filter text,
// never a text read from the source.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "engine/probe_records.h"
#include "log/log_kinds.h"

namespace orvid::engine {

enum class ecolour_route : uint8_t {
    colour_keep,              // BT.709 (or grey) already
    colour_matrix,            // YUV of another matrix: the matrix is converted
    colour_rgb,               // RGB: written with the BT.709 matrix
    colour_tonemap,           // HDR: tone-mapped to SDR BT.709
    colour_hdr_not_tonemapped,  // HDR on an engine without the filters: matrix only
};

struct TColourPlan {
    ecolour_route route = ecolour_route::colour_keep;
    // The source's matrix as ffmpeg's scale filter names it ("bt601",
    // "bt709", "bt2020", "smpte240m", "fcc"); empty for RGB.
    std::string matrix = "bt709";
    // How the log names it ("BT.601", "BT.709", "BT.2020", "SMPTE 240M",
    // "FCC", "RGB").
    std::string label = "BT.709";
    // The source names no matrix: matrix follows from its height.
    bool untagged = false;
    int32_t height = 0;
    // HDR sources: "PQ" or "HLG", and what zscale is told of the input.
    std::string hdr;
    std::string in_transfer;   // "smpte2084" or "arib-std-b67"
    std::string in_zmatrix;    // "bt2020nc", "bt2020c", "bt709", "bt470bg" or "smpte170m"
    std::string in_primaries;  // "bt2020", "bt709", "bt470bg", "smpte170m", "smpte432" or "smpte431"
    bool full_range = false;
    // The stream the plan was read from, as ffmpeg's "-map" names it
    // (input:index); source_stream -1: none (ffmpeg then picks one itself).
    int32_t source_input = 0;
    int32_t source_stream = -1;

    bool operator==(const TColourPlan&) const = default;
};

// The filters the engine must offer to tone-map.
inline constexpr const char* kToneMapFilters[] = {"zscale", "tonemap", "limiter"};
// Whether a filter listing (names) holds every one of kToneMapFilters.
bool can_tone_map_with(const std::vector<std::string>& filters);

// The plan for a probed video stream (of the first input). can_tonemap: the engine offers the
// tone-mapping filters.
TColourPlan plan_colour(const Tffmpeg_stream_info& stream, bool can_tonemap);

// The video filter chain that turns the source's picture into the output's,
// scaled to width as "scale=<width>:-2" does (width 0: the source's size).
// Empty when nothing is to be done (a BT.709 source that keeps its size).
std::string output_colour_filter(const TColourPlan& plan, int32_t width);

// The video filter chain that shows the source's picture as an output would
// look, ending in a scale with scale_args ("64:64:force_original_aspect_ratio=decrease";
// empty: the size kept) whose result is RGB for a PNG.
std::string picture_colour_filter(const TColourPlan& plan, const std::string& scale_args);

// The arguments that make an output decode the plan's stream ("-map",
// "0:1"): the conversion's video, its preview and the thumbnails. Empty when
// the plan names no stream.
std::vector<std::string> picture_stream_map(const TColourPlan& plan);

// What the task's log says of the plan (translated), in order.
std::vector<std::pair<log::Tlog_kind, std::string>> colour_log_lines(const TColourPlan& plan);

// What the task's row must say of the result (translated): the HDR source
// that was not tone-mapped; empty otherwise.
std::string colour_note(const TColourPlan& plan);

}  // namespace orvid::engine
