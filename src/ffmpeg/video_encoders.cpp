// src/ffmpeg/video_encoders.cpp
#include "ffmpeg/video_encoders.h"

#include <algorithm>
#include <cmath>
#include <initializer_list>

#include "base/core_interfaces.h"

namespace orvid::ffmpeg {

namespace {

using TArgs = std::vector<std::string>;
using P = eratecontrol_preset;

// Fills the fields common to the video encoders. The audio and subtitle codecs are set to none, so
// a definition names exactly one codec kind. long_name is passed through base::translate here,
// when the encoder is constructed, so callers hand over the untranslated text; caption is stored
// as given. in_formats is a single string of ffmpeg pixel format names separated by blanks.
void set_video_definition(TffmpegCodecDefinition& d, evideo_codec vc, const char* format_name,
                          const char* codec_name, const char* long_name, const char* caption, const char* in_formats,
                          const TFFmpegCodecQRange& q_range) {
    d.codec_type = ecodec_type::video;
    d.video_codec = vc;
    d.audio_codec = eaudio_codec::none;
    d.subtt_codec = esubtitle_codec::none;
    d.format_name = format_name;
    d.codec_name = codec_name;
    d.long_name = base::translate(long_name);
    d.caption = caption;
    d.in_formats = in_formats;
    d.q_range = q_range;
}

// Appends the items in the order given. An option and its value must be two separate items, since
// each element becomes an argument of its own.
void add(TArgs& a, std::initializer_list<std::string> items) { a.insert(a.end(), items.begin(), items.end()); }
// Takes 64 bits so that multiples of the bitrate and 32-bit quantizers both pass without
// narrowing.
std::string n(int64_t v) { return std::to_string(v); }
// One element: the kbit/s value followed by "k".
std::string kb(int64_t v) { return std::to_string(v) + "k"; }
// Limited to the 1..51 of the H.264/HEVC quantizers.
std::string C(int64_t v) { return n(std::clamp<int64_t>(v, 1, 51)); }

// The terms a builder writes, computed once per call. Multiples of B are
// taken in 64 bits.
struct Terms {
    // Held in 64 bits because the builders multiply it by up to 16 before it is turned into text.
    int64_t B = 0;       // current bitrate, kbit/s
    // Depends on the scale given to terms(), so the same quality setting yields another number for
    // an encoder with another scale.
    int32_t Q = 0;       // current quality on the builder's scale
    int64_t Pct = 0;     // current quality percentage, rounded halves to even
    int32_t S = 0;       // sane quality on the builder's scale
    // Comes from the scale alone and ignores the user's settings; most automatic presets write it.
    int32_t D = 0;       // the scale's fixed default
    // Comes from the rate control's sane_bitrate, not from the bitrate currently set; used where
    // an automatic preset still has to name a bitrate.
    int64_t sane_B = 0;  // sane bitrate
};

// Gathers the rate-control values for one builder call. scale decides Q, S and D; B, Pct and
// sane_B do not depend on it. A builder must therefore pass the scale its options are measured in.
Terms terms(const TFFconv_video_output& out, const TFFmpegCodecQRange& scale) {
    const TFFconv_ratecontrol& rc = out.rate_control;
    Terms t;
    t.B = rc.getcurrent_bitrate();
    const float q = rc.getcurrent_quality();
    t.Q = quality_to_q(q, scale);
    // The finite test has to come first: clamp lets a NaN through, and converting that to an
    // integer is undefined. Such a quality becomes 0. With the default rounding mode 62.5 gives 62
    // and 63.5 gives 64.
    t.Pct = std::isfinite(q) ? static_cast<int64_t>(std::nearbyint(std::clamp(q, 0.0f, 100.0f))) : 0;
    t.S = quality_to_q(rc.sane_quality, scale);
    t.D = scale.reasonable_default;
    t.sane_B = rc.sane_bitrate;
    return t;
}

// Shared by libx264 and libx265, which take the same rate options; the caller's scale makes the
// CRF fit the codec. A preset outside the four cases would append nothing.
void x26x_args(TArgs& a, P preset, const Terms& t) {
    switch (preset) {
        case P::automatic: add(a, {"-crf", n(t.D)}); break;
        // The peak equals the average and the buffer holds three seconds of it: B = 2000 gives
        // -b:v 2000k -maxrate 2000k -bufsize 6000k.
        case P::bitrate: add(a, {"-b:v", kb(t.B), "-maxrate", kb(t.B), "-bufsize", kb(3 * t.B)}); break;
        case P::quality: add(a, {"-crf", n(t.Q)}); break;
        // The CRF steers the quality and the bitrate acts only as a ceiling. There is no -b:v here
        // because an average bitrate target is a different rate-control mode from CRF.
        case P::both: add(a, {"-crf", n(t.Q), "-maxrate", kb(t.B), "-bufsize", kb(3 * t.B)}); break;
    }
}

// Shared by the H.264 and AV1 NVENC encoders; the HEVC one writes its own options. The mode is vbr
// throughout, and the preset decides whether -cq, -b:v or both steer it. NVENC's p1 to p7 run from
// fastest to slowest, so a pure quality target gets the slowest setting and a pure bitrate target
// the fastest one used here.
void nvenc_args(TArgs& a, P preset, const Terms& t) {
    switch (preset) {
        case P::automatic: add(a, {"-preset", "p4", "-tune", "hq", "-rc", "vbr", "-cq", n(t.D)}); break;
        case P::bitrate: add(a, {"-preset", "p3", "-tune", "hq", "-rc", "vbr", "-b:v", kb(t.B)}); break;
        case P::quality: add(a, {"-preset", "p7", "-tune", "hq", "-rc", "vbr", "-cq", n(t.Q)}); break;
        case P::both: add(a, {"-preset", "p4", "-tune", "hq", "-rc", "vbr", "-cq", n(t.Q), "-b:v", kb(t.B)}); break;
    }
}

// Bitrate options for a variable rate with a peak of twice the average; AMF and QSV builders
// append it after their mode options. The buffer holds one second at the peak rate and starts 80%
// full: B = 5000 gives -b:v 5000k, -maxrate and -bufsize 10000k and -rc_init_occupancy 8000k.
void vbr_peak_tail(TArgs& a, const Terms& t) {
    // Multiplying by 16 before dividing by 10 keeps the factor 1.6 in integers; the result is cut
    // down, so B = 1234 gives 1974.
    add(a, {"-b:v", kb(t.B), "-maxrate", kb(2 * t.B), "-bufsize", kb(2 * t.B), "-rc_init_occupancy", kb(16 * t.B / 10)});
}

// I, P and B frames share one quantizer, and -qmin and -qmax put a window around it. The window is
// 8 steps either way for automatic and both, and 4 for quality, which holds the encoder closer to
// the requested value.
void amf_h264_args(TArgs& a, P preset, const Terms& t) {
    switch (preset) {
        case P::automatic:
            // C limits only the window's edges to 1..51; the quantizer itself is written as the
            // scale gives it.
            add(a, {"-rc", "cqp", "-qp_i", n(t.D), "-qp_p", n(t.D), "-qp_b", n(t.D), "-qmin", C(t.D - 8), "-qmax",
                    C(t.D + 8)});
            break;
        case P::bitrate:
            add(a, {"-rc", "vbr_latency"});
            vbr_peak_tail(a, t);
            break;
        case P::quality:
            // Q = 20 gives a window of 16..24; near the end of the range it is cut off, so Q = 49
            // gives 45..51.
            add(a, {"-rc", "cqp", "-qp_i", n(t.Q), "-qp_p", n(t.Q), "-qp_b", n(t.Q), "-qmin", C(t.Q - 4), "-qmax",
                    C(t.Q + 4)});
            break;
        case P::both:
            // The quantizer window is wider than for quality because the bitrate options that
            // follow need room to move: Q = 20 gives 12..28.
            add(a, {"-rc", "vbr_peak", "-qp_i", n(t.Q), "-qp_p", n(t.Q), "-qp_b", n(t.Q), "-qmin", C(t.Q - 8), "-qmax",
                    C(t.Q + 8)});
            vbr_peak_tail(a, t);
            break;
    }
}

void amf_hevc_args(TArgs& a, P preset, const Terms& t) {
    auto qps = [&](int64_t q, int64_t spread) {
        add(a, {"-qp_i", n(q), "-qp_p", n(q), "-min_qp_i", C(q - spread), "-max_qp_i", C(q + spread), "-min_qp_p",
                C(q - spread), "-max_qp_p", C(q + spread)});
    };
    switch (preset) {
        case P::automatic:
            add(a, {"-rc", "cqp"});
            qps(t.D, 8);
            break;
        case P::bitrate:
            add(a, {"-rc", "vbr_latency"});
            vbr_peak_tail(a, t);
            break;
        case P::quality:
            add(a, {"-rc", "cqp"});
            qps(t.Q, 4);
            break;
        case P::both:
            add(a, {"-rc", "vbr_peak"});
            qps(t.Q, 8);
            vbr_peak_tail(a, t);
            break;
    }
}

// Shared by the H.264, HEVC, AV1 and VP9 Quick Sync builders, which add their own leading options
// first. Three of the presets turn on look-ahead with a depth of 60 frames; both leaves it out and
// gives a peak rate and buffer through vbr_peak_tail instead.
void qsv_args(TArgs& a, P preset, const Terms& t) {
    switch (preset) {
        case P::automatic: add(a, {"-global_quality", n(t.D), "-look_ahead_depth", "60", "-look_ahead", "1"}); break;
        case P::bitrate: add(a, {"-b:v", kb(t.B), "-look_ahead_depth", "60", "-look_ahead", "1"}); break;
        case P::quality: add(a, {"-global_quality", n(t.Pct), "-look_ahead_depth", "60", "-look_ahead", "1"}); break;
        case P::both:
            add(a, {"-global_quality", n(t.Pct)});
            vbr_peak_tail(a, t);
            break;
    }
}

}  // namespace

// Returns the base-2 logarithm of the column count, which is the form libvpx expects for
// -tile-columns. A zero or negative width gives 0, a single column.
int32_t vp9_tile_columns_log2(int32_t width) {
    // Superblocks of 64 pixels; a tile column holds at least four of them.
    const int32_t superblocks = (std::max(width, 0) + 63) / 64;
    // Each round tests whether twice the columns would still leave four superblocks apiece. A
    // width of 1920 is 30 superblocks: 15 and 7 pass, 3 does not, so the result is 2, meaning four
    // columns. The limit of 6 is reached from a width of 16384, with 64 columns.
    int32_t log2 = 0;
    while (log2 < 6 && (superblocks >> (log2 + 1)) >= 4) ++log2;
    return log2;
}

// ---------------------------------------------------------------------------
// Constructors

TFFmpegEncoder_libopenh264::TFFmpegEncoder_libopenh264(TEncoderDictionary* aParent) : TFFmpegEncoderBase(aParent) {
    set_video_definition(Fdefinition, evideo_codec::avc, "h264", "libopenh264", "H.264 / AVC / MPEG-4 AVC / MPEG-4 part 10 encoder via Cisco OpenH264 library", "Cisco OpenH264",
                         "yuv420p", qrange_avc);
}

TFFmpegEncoder_libx264::TFFmpegEncoder_libx264(TEncoderDictionary* aParent) : TFFmpegEncoderBase(aParent) {
    set_video_definition(Fdefinition, evideo_codec::avc, "h264", "libx264", "H.264 / AVC / MPEG-4 AVC / MPEG-4 part 10 encoder via Videolan x264 library", "Videolan x264",
                         "yuv420p yuvj420p yuv422p yuvj422p yuv444p yuvj444p nv12 nv16 nv21 yuv420p10le yuv422p10le yuv444p10le nv20le gray gray10le", qrange_avc);
}

// The libx264 constructor has already filled the definition, so only the fields that differ are
// replaced here; the codec, the format name and the quality range stay as it set them. A field
// added to that constructor applies here too unless it is overridden.
TFFmpegEncoder_libx264rgb::TFFmpegEncoder_libx264rgb(TEncoderDictionary* aParent) : TFFmpegEncoder_libx264(aParent) {
    // This is the encoder name ffmpeg knows; libx264rgb is a separate encoder there, taking RGB
    // input where libx264 takes YUV and gray.
    Fdefinition.codec_name = "libx264rgb";
    Fdefinition.long_name = base::translate("H.264 / AVC / MPEG-4 AVC / MPEG-4 part 10 RGB encoder via Videolan x264 library");
    Fdefinition.caption = "Videolan x264 RGB";
    Fdefinition.in_formats = "bgr0 bgr24 rgb24";
}

TFFmpegEncoder_h264_nvenc::TFFmpegEncoder_h264_nvenc(TEncoderDictionary* aParent) : TFFmpegEncoderBase(aParent) {
    set_video_definition(Fdefinition, evideo_codec::avc, "h264", "h264_nvenc", "H.264 / AVC / MPEG-4 AVC / MPEG-4 part 10 encoder via NVIDIA NVENC", "NVIDIA NVENC",
                         "yuv420p nv12 p010le yuv444p p016le yuv444p16le bgr0 bgra rgb0 rgba x2rgb10le x2bgr10le gbrp gbrp16le cuda d3d11", qrange_avc);
}

TFFmpegEncoder_h264_amf::TFFmpegEncoder_h264_amf(TEncoderDictionary* aParent) : TFFmpegEncoderBase(aParent) {
    set_video_definition(Fdefinition, evideo_codec::avc, "h264", "h264_amf", "H.264 / AVC / MPEG-4 AVC / MPEG-4 part 10 Encoder via AMD Advanced Media Framework (AMF)", "AMD AMF",
                         "yuv420p d3d11 dxva2_vld", qrange_avc);
}

// Uses the Media Foundation quality scale, as the HEVC encoder of the same family does, instead of
// the H.264 quantizer scale.
TFFmpegEncoder_h264_mf::TFFmpegEncoder_h264_mf(TEncoderDictionary* aParent) : TFFmpegEncoderBase(aParent) {
    set_video_definition(Fdefinition, evideo_codec::avc, "h264", "h264_mf", "H.264 / AVC / MPEG-4 AVC / MPEG-4 part 10 Encoder via Microsoft Media Foundation (MF)", "Microsoft MF",
                         "nv12 yuv420p", qrange_mf);
}

TFFmpegEncoder_h264_qsv::TFFmpegEncoder_h264_qsv(TEncoderDictionary* aParent) : TFFmpegEncoderBase(aParent) {
    set_video_definition(Fdefinition, evideo_codec::avc, "h264", "h264_qsv", "H.264 / AVC / MPEG-4 AVC / MPEG-4 part 10 encoder via Intel Quicksync video acceleration (QSV)", "Intel QSV",
                         "nv12 qsv", qrange_avc);
}

TFFmpegEncoder_hevc_libx265::TFFmpegEncoder_hevc_libx265(TEncoderDictionary* aParent) : TFFmpegEncoderBase(aParent) {
    set_video_definition(Fdefinition, evideo_codec::hevc, "hevc", "libx265", "H.265 / HEVC software encoder via Videolan x265 library", "Videolan x265",
                         "yuv420p yuvj420p yuv422p yuvj422p yuv444p yuvj444p gbrp yuv420p10le yuv422p10le yuv444p10le gbrp10le yuv420p12le yuv422p12le yuv444p12le gbrp12le gray gray10le", qrange_hevc);
}

TFFmpegEncoder_hevc_libkvazaar::TFFmpegEncoder_hevc_libkvazaar(TEncoderDictionary* aParent) : TFFmpegEncoderBase(aParent) {
    set_video_definition(Fdefinition, evideo_codec::hevc, "hevc", "libkvazaar", "H.265 / HEVC encoder via kvazaar library", "kvazaar",
                         "yuv420p", qrange_hevc);
}

TFFmpegEncoder_hevc_nvenc::TFFmpegEncoder_hevc_nvenc(TEncoderDictionary* aParent) : TFFmpegEncoderBase(aParent) {
    set_video_definition(Fdefinition, evideo_codec::hevc, "hevc", "hevc_nvenc", "NVIDIA H.265 / HEVC encoder via NVIDIA NVENC", "NVIDIA NVENC",
                         "yuv420p nv12 p010le yuv444p p016le yuv444p16le bgr0 bgra rgb0 rgba x2rgb10le x2bgr10le gbrp gbrp16le cuda d3d11", qrange_hevc);
}

TFFmpegEncoder_hevc_amf::TFFmpegEncoder_hevc_amf(TEncoderDictionary* aParent) : TFFmpegEncoderBase(aParent) {
    set_video_definition(Fdefinition, evideo_codec::hevc, "hevc", "hevc_amf", "H.265 / HEVC encoder via AMD Advanced Media Framework (AMF)", "AMD AMF",
                         "nv12 yuv420p d3d11 dxva2_vld", qrange_hevc);
}

TFFmpegEncoder_hevc_mf::TFFmpegEncoder_hevc_mf(TEncoderDictionary* aParent) : TFFmpegEncoderBase(aParent) {
    set_video_definition(Fdefinition, evideo_codec::hevc, "hevc", "hevc_mf", "H.265 / HEVC encoder via Microsoft Media Foundation (MF)", "Microsoft MF",
                         "nv12 yuv420p", qrange_mf);
}

TFFmpegEncoder_hevc_qsv::TFFmpegEncoder_hevc_qsv(TEncoderDictionary* aParent) : TFFmpegEncoderBase(aParent) {
    set_video_definition(Fdefinition, evideo_codec::hevc, "hevc", "hevc_qsv", "H.265 / HEVC encoder via Intel Quicksync Video (QSV) Acceleration", "Intel QSV",
                         "nv12 p010le p012le yuyv422 y210le qsv bgra x2rgb10le vuyx xv30le", qrange_hevc);
}

TFFmpegEncoder_av1_libsvt::TFFmpegEncoder_av1_libsvt(TEncoderDictionary* aParent) : TFFmpegEncoderBase(aParent) {
    set_video_definition(Fdefinition, evideo_codec::av1, "av1", "libsvtav1", "AV1 encoder via Scalable Video Technology (SVT) library", "SVT",
                         "yuv420p yuv420p10le", qrange_av1);
}

TFFmpegEncoder_av1_libaom::TFFmpegEncoder_av1_libaom(TEncoderDictionary* aParent) : TFFmpegEncoderBase(aParent) {
    set_video_definition(Fdefinition, evideo_codec::av1, "av1", "libaom-av1", "AV1 encoder via Alliance for Open Media (AOM) library", "AOM",
                         "yuv420p yuv422p yuv444p gbrp yuv420p10le yuv422p10le yuv444p10le yuv420p12le yuv422p12le yuv444p12le gbrp10le gbrp12le gray gray10le gray12le", qrange_av1);
}

// rav1e has a quality scale of its own, separate from that of the other AV1 encoders, because its
// quantizer is written with -qp and not as a CRF.
TFFmpegEncoder_av1_librav1e::TFFmpegEncoder_av1_librav1e(TEncoderDictionary* aParent) : TFFmpegEncoderBase(aParent) {
    set_video_definition(Fdefinition, evideo_codec::av1, "av1", "librav1e", "AV1 encoder via xiph Rust AV1 Encoder (RAV1E) library", "xiph RAV1E",
                         "yuv420p yuvj420p yuv420p10le yuv420p12le yuv422p yuvj422p yuv422p10le yuv422p12le yuv444p yuvj444p yuv444p10le yuv444p12le", qrange_rav1e);
}

TFFmpegEncoder_av1_nvenc::TFFmpegEncoder_av1_nvenc(TEncoderDictionary* aParent) : TFFmpegEncoderBase(aParent) {
    set_video_definition(Fdefinition, evideo_codec::av1, "av1", "av1_nvenc", "AV1 encoder via NVIDIA NVENC", "NVIDIA NVENC",
                         "yuv420p nv12 p010le yuv444p p016le yuv444p16le bgr0 bgra rgb0 rgba x2rgb10le x2bgr10le gbrp gbrp16le cuda d3d11", qrange_av1);
}

TFFmpegEncoder_av1_amf::TFFmpegEncoder_av1_amf(TEncoderDictionary* aParent) : TFFmpegEncoderBase(aParent) {
    set_video_definition(Fdefinition, evideo_codec::av1, "av1", "av1_amf", "AV1 encoder via AMD Advanced Media Framework (AMF)", "AMD AMF",
                         "nv12 yuv420p d3d11 dxva2_vld", qrange_av1);
}

TFFmpegEncoder_av1_qsv::TFFmpegEncoder_av1_qsv(TEncoderDictionary* aParent) : TFFmpegEncoderBase(aParent) {
    set_video_definition(Fdefinition, evideo_codec::av1, "av1", "av1_qsv", "AV1 hybrid encoder via Intel Quick Sync Video (QSV) acceleration", "Intel QSV",
                         "nv12 yuv420p d3d11 dxva2_vld", qrange_av1);
}

TFFmpegEncoder_vp9_libvpx::TFFmpegEncoder_vp9_libvpx(TEncoderDictionary* aParent) : TFFmpegEncoderBase(aParent) {
    set_video_definition(Fdefinition, evideo_codec::vp9, "vp9", "libvpx-vp9", "VP9 encoder via Google VPX library", "Google VPX",
                         "yuv420p yuva420p yuv422p yuv440p yuv444p yuv420p10le yuv422p10le yuv440p10le yuv444p10le yuv420p12le yuv422p12le yuv440p12le yuv444p12le gbrp gbrp10le gbrp12le", qrange_vp9);
}

TFFmpegEncoder_vp9_qsv::TFFmpegEncoder_vp9_qsv(TEncoderDictionary* aParent) : TFFmpegEncoderBase(aParent) {
    set_video_definition(Fdefinition, evideo_codec::vp9, "vp9", "vp9_qsv", "VP9 encoder via Intel Quick Sync Video (QSV) acceleration", "Intel QSV",
                         "nv12 p010le vuyx qsv xv30le", qrange_vp9);
}

// ---------------------------------------------------------------------------
// Builders

bool TFFmpegEncoder_libopenh264::cmdline_video(int32_t, const TFFconv_video_output& o, TArgs& a) {
    // As in the other builders, the options are appended to a, what it already holds is left
    // alone, and the result is true whatever the preset.
    const Terms t = terms(o, qrange_avc);
    switch (o.rate_control.preset) {
        case P::automatic:
            // Quality mode is given a quantizer range rather than a single value: the wanted
            // quantizer is the best allowed and five steps above it the worst, limited to 51. The
            // bitrate is the sane one, so a bitrate the user has set does not affect automatic.
            add(a, {"-rc_mode", "quality", "-qmin", n(t.D), "-qmax", C(t.D + 5), "-b:v", kb(t.sane_B)});
            break;
        // The peak may reach three times the average: B = 2000 gives -maxrate 6000k.
        case P::bitrate: add(a, {"-rc_mode", "bitrate", "-b:v", kb(t.B), "-maxrate", kb(3 * t.B)}); break;
        case P::quality:
        // Quality and both write the same options, since this mode is given a bitrate along with
        // the quantizer range in either case. Q = 24 gives -qmin 24 -qmax 29.
        case P::both: add(a, {"-rc_mode", "quality", "-qmin", n(t.Q), "-qmax", C(t.Q + 5), "-b:v", kb(t.B)}); break;
    }
    return true;
}

bool TFFmpegEncoder_libx264::cmdline_video(int32_t, const TFFconv_video_output& o, TArgs& a) {
    x26x_args(a, o.rate_control.preset, terms(o, qrange_avc));
    return true;
}

bool TFFmpegEncoder_h264_nvenc::cmdline_video(int32_t, const TFFconv_video_output& o, TArgs& a) {
    nvenc_args(a, o.rate_control.preset, terms(o, qrange_avc));
    return true;
}

bool TFFmpegEncoder_h264_amf::cmdline_video(int32_t, const TFFconv_video_output& o, TArgs& a) {
    amf_h264_args(a, o.rate_control.preset, terms(o, qrange_hevc));
    return true;
}

bool TFFmpegEncoder_h264_mf::cmdline_video(int32_t, const TFFconv_video_output& o, TArgs& a) {
    // The scale matters little here: the presets below use only Pct and B, and -quality takes the
    // percentage directly, where higher is better.
    const Terms t = terms(o, qrange_mf);
    add(a, {"-scenario", "archive"});
    switch (o.rate_control.preset) {
        case P::automatic: add(a, {"-rate_control", "quality", "-quality", n(t.Pct), "-b:v", kb(t.B)}); break;
        case P::bitrate: add(a, {"-rate_control", "u_vbr", "-b:v", kb(t.B)}); break;
        case P::quality: add(a, {"-rate_control", "quality", "-quality", n(t.Pct)}); break;
        case P::both:
            // Peak-constrained variable rate: the average is B and the peak twice that, with the
            // quality percentage passed alongside.
            add(a, {"-rate_control", "pc_vbr", "-b:v", kb(t.B), "-maxrate", kb(2 * t.B), "-quality", n(t.Pct)});
            break;
    }
    return true;
}

bool TFFmpegEncoder_h264_qsv::cmdline_video(int32_t, const TFFconv_video_output& o, TArgs& a) {
    add(a, {"-scenario", "archive"});
    qsv_args(a, o.rate_control.preset, terms(o, qrange_avc));
    return true;
}

bool TFFmpegEncoder_hevc_libx265::cmdline_video(int32_t, const TFFconv_video_output& o, TArgs& a) {
    x26x_args(a, o.rate_control.preset, terms(o, qrange_hevc));
    return true;
}

bool TFFmpegEncoder_hevc_libkvazaar::cmdline_video(int32_t, const TFFconv_video_output& o, TArgs& a) {
    // The encoder's own settings travel as one comma-separated list in a single argument after
    // -kvazaar-params. A further setting must join that string, because repeating the option would
    // replace the earlier list.
    const Terms t = terms(o, qrange_hevc);
    switch (o.rate_control.preset) {
        // Without a rate-control algorithm the fixed qp alone decides the quality, so no bitrate
        // is written; the quality preset works the same way with Q.
        case P::automatic: add(a, {"-kvazaar-params", "qp=" + n(t.D) + ",rc-algorithm=no-rc"}); break;
        case P::bitrate: add(a, {"-b:v", kb(t.B), "-kvazaar-params", "rc-algorithm=lambda"}); break;
        case P::quality: add(a, {"-kvazaar-params", "qp=" + n(t.Q) + ",rc-algorithm=no-rc"}); break;
        case P::both: add(a, {"-b:v", kb(t.B), "-kvazaar-params", "qp=" + n(t.Q) + ",rc-algorithm=oba"}); break;
    }
    return true;
}

bool TFFmpegEncoder_hevc_nvenc::cmdline_video(int32_t, const TFFconv_video_output& o, TArgs& a) {
    // Does not use nvenc_args: where no bitrate is asked for, this encoder runs at a constant
    // quantizer instead of a variable rate with -cq.
    const Terms t = terms(o, qrange_hevc);
    switch (o.rate_control.preset) {
        // The explicit zero replaces ffmpeg's own default bitrate, leaving the quantizer as the
        // only target.
        case P::automatic: add(a, {"-rc", "constqp", "-qp", n(t.D), "-b:v", "0"}); break;
        case P::bitrate: add(a, {"-rc", "vbr_hq", "-b:v", kb(t.B)}); break;
        case P::quality: add(a, {"-rc", "constqp", "-qp", n(t.Q), "-b:v", "0"}); break;
        case P::both:
            // The lower limit is chosen so that Q lies a quarter of the way from it up to 51. Q =
            // 27 gives (108 - 51) / 3 = 19, and 19 plus a quarter of 32 is 27 again. For a small Q
            // the formula drops below the range and is clamped: Q = 12 gives -1, written as 1.
            add(a, {"-rc", "vbr_hq", "-qmin", C((4 * int64_t{t.Q} - 51) / 3), "-qmax", "51", "-cq", n(t.Q), "-b:v",
                    kb(t.B)});
            break;
    }
    return true;
}

bool TFFmpegEncoder_hevc_amf::cmdline_video(int32_t, const TFFconv_video_output& o, TArgs& a) {
    amf_hevc_args(a, o.rate_control.preset, terms(o, qrange_hevc));
    return true;
}

bool TFFmpegEncoder_hevc_mf::cmdline_video(int32_t, const TFFconv_video_output& o, TArgs& a) {
    const Terms t = terms(o, qrange_mf);
    switch (o.rate_control.preset) {
        case P::automatic: add(a, {"-rate_control", "quality", "-quality", n(t.D)}); break;
        case P::bitrate: add(a, {"-rate_control", "u_vbr", "-b:v", kb(t.B), "-maxrate", kb(t.B)}); break;
        case P::quality: add(a, {"-rate_control", "quality", "-quality", n(t.Q)}); break;
        case P::both:
            // Stays in quality mode like the preset above, but adds the bitrate with a peak of
            // three times its value and a buffer of one second at that peak.
            add(a, {"-rate_control", "quality", "-quality", n(t.Q), "-b:v", kb(t.B), "-maxrate", kb(3 * t.B),
                    "-bufsize", kb(3 * t.B)});
            break;
    }
    // Written for every preset. The option is always explicit, so hw_working() at the time of the
    // call decides between a hardware and a software encoder.
    add(a, {"-hw_encoding", hw_working() ? "true" : "false"});
    return true;
}

bool TFFmpegEncoder_hevc_qsv::cmdline_video(int32_t, const TFFconv_video_output& o, TArgs& a) {
    // Frames wider than 3840 are scaled down unless video_scaling is set. The height -2 keeps the
    // aspect ratio and makes the result even, so 7680x4320 becomes 3840x2160; a width of exactly
    // 3840 is left as it is. ffmpeg uses one -filter:v per output stream, so this must not be
    // combined with another one.
    if (o.video_width > 3840 && !o.video_scaling) add(a, {"-filter:v", "scale=3840:-2:out_color_matrix=bt709"});
    add(a, {"-scenario", "archive", "-low_power", "0"});
    qsv_args(a, o.rate_control.preset, terms(o, qrange_hevc));
    return true;
}

namespace {
// Shared by SVT-AV1 and libaom, whose options differ only in the name of the speed setting; lead
// and lead_value carry that pair. Automatic uses the sane quality S, not the scale's default D.
void av1_lib_args(TArgs& a, const char* lead, const char* lead_value, P preset, const Terms& t) {
    add(a, {lead, lead_value});
    switch (preset) {
        case P::automatic: add(a, {"-crf", n(t.S)}); break;
        case P::bitrate: add(a, {"-b:v", kb(t.B)}); break;
        // For libaom a CRF with a zero bitrate means constant quality; with a bitrate above zero,
        // as in the both preset, the bitrate constrains it.
        case P::quality: add(a, {"-crf", n(t.Q), "-b:v", "0"}); break;
        case P::both: add(a, {"-crf", n(t.Q), "-b:v", kb(t.B), "-maxrate", kb(2 * t.B)}); break;
    }
}
}  // namespace

bool TFFmpegEncoder_av1_libsvt::cmdline_video(int32_t, const TFFconv_video_output& o, TArgs& a) {
    av1_lib_args(a, "-preset", "6", o.rate_control.preset, terms(o, qrange_av1));
    return true;
}

bool TFFmpegEncoder_av1_libaom::cmdline_video(int32_t, const TFFconv_video_output& o, TArgs& a) {
    av1_lib_args(a, "-cpu-used", "6", o.rate_control.preset, terms(o, qrange_av1));
    return true;
}

bool TFFmpegEncoder_av1_librav1e::cmdline_video(int32_t, const TFFconv_video_output& o, TArgs& a) {
    const Terms t = terms(o, qrange_rav1e);
    // Here the tile options are plain counts, unlike libvpx's logarithms: 4 columns by 2 rows
    // split a frame into 8 tiles that can be encoded in parallel, whatever its size.
    add(a, {"-speed", "6", "-tile-columns", "4", "-tile-rows", "2"});
    switch (o.rate_control.preset) {
        case P::automatic: add(a, {"-qp", n(t.D)}); break;
        case P::bitrate: add(a, {"-b:v", kb(t.B)}); break;
        case P::quality: add(a, {"-qp", n(t.Q)}); break;
        case P::both: add(a, {"-qp", n(t.Q), "-b:v", kb(t.B), "-maxrate", kb(2 * t.B)}); break;
    }
    return true;
}

bool TFFmpegEncoder_av1_nvenc::cmdline_video(int32_t, const TFFconv_video_output& o, TArgs& a) {
    nvenc_args(a, o.rate_control.preset, terms(o, qrange_av1));
    return true;
}

bool TFFmpegEncoder_av1_amf::cmdline_video(int32_t, const TFFconv_video_output& o, TArgs& a) {
    const Terms t = terms(o, qrange_hevc);
    switch (o.rate_control.preset) {
        // Quality-driven variable rate: only a quality level is given and no bitrate. The quality
        // preset differs just in taking the level from the user's setting.
        case P::automatic: add(a, {"-rc", "qvbr", "-qvbr_quality_level", n(t.D)}); break;
        case P::quality: add(a, {"-rc", "qvbr", "-qvbr_quality_level", n(t.Q)}); break;
        // Reached for the bitrate and both presets, whose options are the same as for HEVC. A
        // preset added to the enumeration would also land here.
        default: amf_hevc_args(a, o.rate_control.preset, t); break;
    }
    return true;
}

bool TFFmpegEncoder_av1_qsv::cmdline_video(int32_t, const TFFconv_video_output& o, TArgs& a) {
    add(a, {"-scenario", "archive"});
    qsv_args(a, o.rate_control.preset, terms(o, qrange_av1));
    return true;
}

bool TFFmpegEncoder_vp9_libvpx::cmdline_video(int32_t, const TFFconv_video_output& o, TArgs& a) {
    const Terms t = terms(o, qrange_vp9);
    add(a, {"-deadline", "good", "-cpu-used", "2"});
    // libvpx spreads a frame over its threads by tile columns and, with
    // row-mt, by rows of superblocks within them; without row-mt most of the
    // work stays on one thread. The tile columns are as many as the width
    // allows (each at least 256 pixels); they cost next to nothing in size.
    add(a, {"-row-mt", "1"});
    // Without a known width the option is left out, so libvpx uses its own default. A width of
    // 3840 gives 3, that is eight columns.
    if (o.video_width > 0) add(a, {"-tile-columns", n(vp9_tile_columns_log2(o.video_width))});
    switch (o.rate_control.preset) {
        // libvpx treats a CRF as constant quality only when the bitrate is zero, hence the
        // explicit 0 here and in the quality preset. Automatic takes the sane quality S.
        case P::automatic: add(a, {"-crf", n(t.S), "-b:v", "0"}); break;
        case P::bitrate: add(a, {"-b:v", kb(t.B)}); break;
        case P::quality: add(a, {"-crf", n(t.Q), "-b:v", "0"}); break;
        // A CRF with a bitrate above zero is libvpx's constrained quality: the CRF sets the
        // quality aimed at and the bitrate limits what may be spent on it.
        case P::both: add(a, {"-crf", n(t.Q), "-b:v", kb(t.B)}); break;
    }
    return true;
}

bool TFFmpegEncoder_vp9_qsv::cmdline_video(int32_t, const TFFconv_video_output& o, TArgs& a) {
    add(a, {"-scenario", "archive"});
    qsv_args(a, o.rate_control.preset, terms(o, qrange_vp9));
    return true;
}

}  // namespace orvid::ffmpeg
