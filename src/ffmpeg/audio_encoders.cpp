// src/ffmpeg/audio_encoders.cpp
#include "ffmpeg/audio_encoders.h"

#include <cmath>

#include "base/core_interfaces.h"
#include "base/format.h"

namespace orvid::ffmpeg {

namespace {

using TArgs = std::vector<std::string>;

// Describes the audio encoders and turns an audio output's settings into ffmpeg arguments. Each
// constructor fills the inherited Fdefinition through this one helper, which takes long_name by
// value so that it can be moved in. The common cmdline_audio appends to the caller's list, in
// order, channels, sample rate, an optional filter, bitrate, layout and map. The AC-3 and LAME
// overrides call it first, append their own options behind and pass on its result, which is always
// true.
void set_audio_definition(TffmpegCodecDefinition& d, eaudio_codec ac, const char* format_name, const char* codec_name,
                          std::string long_name, const char* caption, const char* in_formats,
                          const TFFmpegCodecQRange& q_range) {
    d.codec_type = ecodec_type::audio;
    d.video_codec = evideo_codec::none;
    d.audio_codec = ac;
    d.subtt_codec = esubtitle_codec::none;
    d.format_name = format_name;
    d.codec_name = codec_name;
    d.long_name = std::move(long_name);
    d.caption = caption;
    d.in_formats = in_formats;
    d.q_range = q_range;
}

// Value-initialised range for the definitions that bring no quality scale; LAME and two of the
// Media Foundation encoders pass another one.
constexpr TFFmpegCodecQRange qrange_zero{};

// The caller asks for 2 to 8 channels only, so it never gets nullptr; widening that range needs a
// new case here, or the layout option is left out without notice.
const char* layout_name(int32_t channels) {
    switch (channels) {
        case 2: return "stereo";
        case 3: return "3.0";
        case 4: return "4.0";
        case 5: return "5.0";
        case 6: return "5.1";
        case 7: return "7.0";
        case 8: return "7.1";
        default: return nullptr;
    }
}

}  // namespace

bool TFFmpegEncoder_audio::cmdline_audio(int32_t dest_index, const TFFconv_audio_output& o, TArgs& a) {
    const bool opus = o.audio_codec == eaudio_codec::opus;
    // An unknown channel count (0) is never written: "-ac 0" makes ffmpeg fail.
    if (o.audio_channels > 0) {
        // Opus gets its channel count even when it is not forced, since the mapping family below
        // is chosen from the same number and the two must agree.
        if (o.force_channels || opus) a.insert(a.end(), {"-ac", std::to_string(o.audio_channels)});
        // Family 0 of Opus covers mono and stereo only; more channels need family 1. So 2 channels
        // give "0" and 6 give "1".
        if (opus) a.insert(a.end(), {"-mapping_family", o.audio_channels > 2 ? "1" : "0"});
    }
    if (o.force_samplerate) a.insert(a.end(), {"-ar", std::to_string(o.audio_samplerate)});

    std::string map;
    const char* layout = nullptr;
    // A mono source, or one above 8 channels, takes the plain map even when its layout is unknown.
    // With 6 channels in stream 2 of input 0, the filter reads [0:2], its output is labelled aud2
    // and layout becomes "5.1".
    if (o.audio_layout == "unknown" && o.audio_channels >= 2 && o.audio_channels <= 8) {
        a.insert(a.end(), {"-filter_complex", base::format("[%d:%d]amerge=inputs=1[aud%d]",
                                                           {o.source_input, o.source_stream, o.source_stream})});
        map = base::format("[aud%d]:%d", {o.source_stream, o.source_stream});
        layout = layout_name(o.audio_channels);
    } else {
        map = base::format("%d:%d", {o.source_input, o.source_stream});
    }
    // The index ties the bitrate to one output stream: dest_index 1 at 192 gives "-b:1 192k".
    a.insert(a.end(), {"-b:" + std::to_string(dest_index), std::to_string(o.rate_control.getcurrent_bitrate()) + "k"});
    // Still null after the plain map, so only a source sent through the filter has its layout set.
    if (layout) a.insert(a.end(), {"-channel_layout", layout});
    a.insert(a.end(), {"-map", map});
    return true;
}

bool TFFmpegEncoder_ac3_ac3::cmdline_audio(int32_t dest_index, const TFFconv_audio_output& o, TArgs& a) {
    const bool ok = TFFmpegEncoder_audio::cmdline_audio(dest_index, o, a);
    // 0.707 is about -3 dB for the centre channel in a downmix. The fixed-point encoder inherits
    // this option; the Media Foundation one derives from the common class and does not get it.
    if (o.audio_channels > 2) a.insert(a.end(), {"-center_mixlev", "0.707"});
    return ok;
}

bool TFFmpegEncoder_mp3_libmp3lame::cmdline_audio(int32_t dest_index, const TFFconv_audio_output& o, TArgs& a) {
    const bool ok = TFFmpegEncoder_audio::cmdline_audio(dest_index, o, a);
    const TFFconv_ratecontrol& rc = o.rate_control;
    const std::string B = std::to_string(rc.getcurrent_bitrate()) + "k";
    // These options come on top of the bitrate the common builder has already written. Automatic
    // takes sane_quality, quality takes the current one, and quality_to_q maps either onto
    // qrange_mp3. With both, "-abr 1" makes the bitrate an average to aim at.
    switch (rc.preset) {
        case eratecontrol_preset::automatic:
            a.insert(a.end(), {"-q:a", std::to_string(quality_to_q(rc.sane_quality, qrange_mp3))});
            break;
        case eratecontrol_preset::bitrate: a.insert(a.end(), {"-b:a", B}); break;
        case eratecontrol_preset::quality:
            a.insert(a.end(), {"-q:a", std::to_string(quality_to_q(rc.getcurrent_quality(), qrange_mp3))});
            break;
        case eratecontrol_preset::both: a.insert(a.end(), {"-abr", "1", "-b:a", B}); break;
    }
    return ok;
}

TFFmpegEncoder_aac_aac::TFFmpegEncoder_aac_aac(TEncoderDictionary* aParent) : TFFmpegEncoder_audio(aParent) {
    set_audio_definition(Fdefinition, eaudio_codec::aac, "aac", "aac", "AAC encoder via FFmpeg", "FFmpeg", "fltp",
                         qrange_zero);
}

// The long name is translated here, once, so the stored text keeps the language in force at
// construction.
TFFmpegEncoder_aac_libfdk::TFFmpegEncoder_aac_libfdk(TEncoderDictionary* aParent) : TFFmpegEncoder_audio(aParent) {
    set_audio_definition(Fdefinition, eaudio_codec::aac, "aac", "libfdk_aac",
                         base::translate("AAC encoder via Fraunhofer FDK library"), "Fraunhofer FDK", "fltp",
                         qrange_zero);
}

TFFmpegEncoder_aac_mf::TFFmpegEncoder_aac_mf(TEncoderDictionary* aParent) : TFFmpegEncoder_audio(aParent) {
    set_audio_definition(Fdefinition, eaudio_codec::aac, "aac", "aac_mf",
                         base::translate("AAC encoder via Microsoft Media Foundation (MF)"), "Microsoft MF", "s16",
                         qrange_mf);
}

TFFmpegEncoder_ac3_ac3::TFFmpegEncoder_ac3_ac3(TEncoderDictionary* aParent) : TFFmpegEncoder_audio(aParent) {
    set_audio_definition(Fdefinition, eaudio_codec::ac3, "ac3", "ac3",
                         base::translate("AC3 floating point encoder via FFmpeg"), "FFmpeg AC3 float", "fltp",
                         qrange_zero);
}

// The base constructor has already written the floating point encoder's definition; this call
// replaces it, codec name and sample format included.
TFFmpegEncoder_ac3_fixed::TFFmpegEncoder_ac3_fixed(TEncoderDictionary* aParent) : TFFmpegEncoder_ac3_ac3(aParent) {
    set_audio_definition(Fdefinition, eaudio_codec::ac3, "ac3", "ac3_fixed",
                         base::translate("AC3 fixed integer encoder via FFMpeg"), "FFmpeg AC3 fixed", "s32p",
                         qrange_zero);
}

TFFmpegEncoder_ac3_mf::TFFmpegEncoder_ac3_mf(TEncoderDictionary* aParent) : TFFmpegEncoder_audio(aParent) {
    set_audio_definition(Fdefinition, eaudio_codec::ac3, "ac3", "ac3_mf",
                         base::translate("AC3 encoder via Microsoft Media Foundation (MF)"), "Microsoft MF", "s16",
                         qrange_zero);
}

TFFmpegEncoder_opus_libopus::TFFmpegEncoder_opus_libopus(TEncoderDictionary* aParent) : TFFmpegEncoder_audio(aParent) {
    set_audio_definition(Fdefinition, eaudio_codec::opus, "opus", "libopus",
                         base::translate("Opus encoder via Xiph Opus library"), "Xiph opus", "fltp", qrange_zero);
}

TFFmpegEncoder_mp3_libmp3lame::TFFmpegEncoder_mp3_libmp3lame(TEncoderDictionary* aParent)
    : TFFmpegEncoder_audio(aParent) {
    set_audio_definition(Fdefinition, eaudio_codec::mp3, "mp3", "libmp3lame",
                         base::translate("MP3 encoder via LAME library"), "LAME", "s32p", qrange_mp3);
}

TFFmpegEncoder_mp3_mf::TFFmpegEncoder_mp3_mf(TEncoderDictionary* aParent) : TFFmpegEncoder_audio(aParent) {
    set_audio_definition(Fdefinition, eaudio_codec::mp3, "mp3", "mp3_mf",
                         base::translate("MP3 encoder via Microsoft Media Foundation (MF)"), "Microsoft MF", "s16",
                         qrange_mf);
}

}  // namespace orvid::ffmpeg
