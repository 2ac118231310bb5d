// src/engine/colour_conversion.cpp
#include "engine/colour_conversion.h"

#include <algorithm>
#include <string_view>

#include "base/core_interfaces.h"
#include "base/format.h"

namespace orvid::engine {

namespace {

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

bool rgb_pixel_format(std::string_view f) {
    for (std::string_view p : {"rgb", "bgr", "gbr", "argb", "abgr", "0rgb", "0bgr", "x2rgb", "x2bgr", "pal8"})
        if (starts_with(f, p)) return true;
    return false;
}

bool grey_pixel_format(std::string_view f) { return starts_with(f, "gray") || starts_with(f, "ya8") || starts_with(f, "ya16"); }

struct TMatrixName {
    const char* probe;  // ffprobe's color_space
    const char* scale;  // the scale filter's name
    const char* label;
};
constexpr TMatrixName kMatrices[] = {
    {"bt709", "bt709", "BT.709"},         {"bt470bg", "bt601", "BT.601"},      {"smpte170m", "bt601", "BT.601"},
    {"bt2020nc", "bt2020", "BT.2020"},    {"bt2020c", "bt2020", "BT.2020"},    {"smpte240m", "smpte240m", "SMPTE 240M"},
    {"fcc", "fcc", "FCC"},
};

const TMatrixName* find_matrix(const std::string& probe_name) {
    for (const auto& m : kMatrices)
        if (probe_name == m.probe) return &m;
    return nullptr;
}

// The names zscale takes for an HDR source's matrix and primaries; any other
// value (unknown, or a tag zscale cannot read) is taken as BT.2020, which
// every HDR format uses.
const char* hdr_zmatrix(const std::string& v) {
    for (const char* n : {"bt2020nc", "bt2020c", "bt709", "bt470bg", "smpte170m"})
        if (v == n) return n;
    return "bt2020nc";
}
const char* hdr_primaries(const std::string& v) {
    for (const char* n : {"bt2020", "bt709", "bt470bg", "smpte170m", "smpte432", "smpte431"})
        if (v == n) return n;
    return "bt2020";
}

std::string range_name(const TColourPlan& p) { return p.full_range ? "pc" : "tv"; }

// Linear light with BT.709 primaries in 32-bit float, the tone curve, then
// BT.709 8-bit 4:2:0. Scaling happens in the first step, before the costly
// float stages.
//
// The tone curve maps the source's peak to white: tonemap reads the peak from
// each frame (its content light level, else its mastering display), 1000
// nits without either. Light above that peak (a PQ picture may hold up to
// 10,000 nits) leaves the curve above 1.0, which the way back to BT.709 would
// write as super-whites (luma above 235) into an output tagged limited range.
// The limiters clip the 8-bit picture to that range (luma 16-235, chroma
// 16-240): for grey highlights the picture a clip in the float stage gives,
// for coloured ones close to it, at no measurable cost, where one more float
// pass (lut1d or lut3d, the filters that clip there) costs about a tenth of
// the conversion's CPU time.
std::string tone_map_chain(const TColourPlan& p, int32_t width) {
    std::string z = "zscale=";
    if (width > 0) z += base::format("w=%d:h=-2:f=bicubic:", {width});
    z += "tin=" + p.in_transfer + ":min=" + p.in_zmatrix + ":pin=" + p.in_primaries + ":rin=" + range_name(p) +
         ":t=linear:npl=100:p=bt709";
    return z + ",format=gbrpf32le,tonemap=tonemap=hable:desat=0,zscale=t=bt709:m=bt709:r=tv,format=yuv420p,"
               "limiter=min=16:max=235:planes=1,limiter=min=16:max=240:planes=6";
}

}  // namespace

bool can_tone_map_with(const std::vector<std::string>& filters) {
    return std::all_of(std::begin(kToneMapFilters), std::end(kToneMapFilters), [&](const char* f) {
        return std::find(filters.begin(), filters.end(), f) != filters.end();
    });
}

TColourPlan plan_colour(const Tffmpeg_stream_info& s, bool can_tonemap) {
    TColourPlan p;
    p.source_stream = s.index;
    p.height = s.height;
    p.full_range = s.color_range == "pc" || starts_with(s.pix_fmt, "yuvj");
    if (rgb_pixel_format(s.pix_fmt) || s.color_space == "gbr") {
        p.route = ecolour_route::colour_rgb;
        p.matrix.clear();
        p.label = "RGB";
        p.full_range = true;
        return p;
    }
    if (grey_pixel_format(s.pix_fmt)) return p;  // no colour to convert
    if (s.color_transfer == "smpte2084" || s.color_transfer == "arib-std-b67") {
        p.hdr = s.color_transfer == "smpte2084" ? "PQ" : "HLG";
        p.in_transfer = s.color_transfer;
        p.in_zmatrix = hdr_zmatrix(s.color_space);
        p.in_primaries = hdr_primaries(s.color_primaries);
        const TMatrixName* m = find_matrix(p.in_zmatrix);
        p.matrix = m->scale;
        p.label = m->label;
        p.route = can_tonemap ? ecolour_route::colour_tonemap : ecolour_route::colour_hdr_not_tonemapped;
        return p;
    }
    const TMatrixName* m = find_matrix(s.color_space);
    if (!m) {
        // What players do with a picture that names no matrix.
        p.untagged = true;
        m = s.height > 576 ? &kMatrices[0] : &kMatrices[1];
    }
    p.matrix = m->scale;
    p.label = m->label;
    p.route = p.matrix == "bt709" ? ecolour_route::colour_keep : ecolour_route::colour_matrix;
    return p;
}

std::string output_colour_filter(const TColourPlan& p, int32_t width) {
    const std::string size = width > 0 ? base::format("%d:-2:", {width}) : std::string();
    switch (p.route) {
        case ecolour_route::colour_tonemap:
            return tone_map_chain(p, width);
        case ecolour_route::colour_rgb:
            return "scale=" + size + "out_color_matrix=bt709:out_range=tv";
        case ecolour_route::colour_keep:
            // Nothing to convert unless the size or the range changes.
            if (width <= 0 && !p.full_range) return {};
            [[fallthrough]];
        case ecolour_route::colour_matrix:
        case ecolour_route::colour_hdr_not_tonemapped:
            return "scale=" + size + "in_color_matrix=" + p.matrix + ":in_range=" + range_name(p) +
                   ":out_color_matrix=bt709:out_range=tv";
    }
    return {};
}

std::string picture_colour_filter(const TColourPlan& p, const std::string& scale_args) {
    const std::string size = scale_args.empty() ? std::string() : scale_args + ":";
    switch (p.route) {
        case ecolour_route::colour_tonemap:
            return tone_map_chain(p, 0) + ",scale=" + size + "in_color_matrix=bt709:in_range=tv";
        case ecolour_route::colour_rgb:
            return scale_args.empty() ? std::string("scale") : "scale=" + scale_args;
        case ecolour_route::colour_keep:
        case ecolour_route::colour_matrix:
        case ecolour_route::colour_hdr_not_tonemapped:
            return "scale=" + size + "in_color_matrix=" + p.matrix + ":in_range=" + range_name(p);
    }
    return {};
}

std::vector<std::string> picture_stream_map(const TColourPlan& p) {
    if (p.source_stream < 0 || p.source_input < 0) return {};
    return {"-map", base::format("%d:%d", {p.source_input, p.source_stream})};
}

std::vector<std::pair<log::Tlog_kind, std::string>> colour_log_lines(const TColourPlan& p) {
    std::vector<std::pair<log::Tlog_kind, std::string>> out;
    switch (p.route) {
        case ecolour_route::colour_keep:
            out.emplace_back(log::LK_INFO, base::translate("Colour: BT.709 kept"));
            break;
        case ecolour_route::colour_matrix:
        case ecolour_route::colour_rgb:
            out.emplace_back(log::LK_INFO, base::translate_fmt("Colour: %s to BT.709", {p.label}));
            break;
        case ecolour_route::colour_tonemap:
            out.emplace_back(log::LK_INFO, base::translate_fmt("HDR (%s) tone-mapped to SDR", {p.hdr}));
            break;
        case ecolour_route::colour_hdr_not_tonemapped:
            out.emplace_back(log::LK_WARNING, colour_note(p));
            out.emplace_back(log::LK_INFO, base::translate_fmt("Colour: %s to BT.709", {p.label}));
            break;
    }
    if (p.untagged)
        out.emplace_back(log::LK_INFO, base::translate_fmt("The source names no colour matrix: %s, as players take a "
                                                           "picture of %d lines",
                                                           {p.label, p.height}));
    return out;
}

std::string colour_note(const TColourPlan& p) {
    if (p.route != ecolour_route::colour_hdr_not_tonemapped) return {};
    return base::translate_fmt("HDR (%s) converted without tone mapping: the engine lacks the zscale and tonemap filters",
                               {p.hdr});
}

}  // namespace orvid::engine
