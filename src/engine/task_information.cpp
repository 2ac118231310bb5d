// src/engine/task_information.cpp
#include "engine/task_information.h"

#include "base/core_interfaces.h"
#include "engine/task_command_line.h"
#include "settings/orvid_settings.h"

namespace orvid::engine {

namespace {

using base::translate;
using base::translate_fmt;
using ffmpeg::eratecontrol_preset;

// "libx264 (H.264 / AVC)": which program part encodes the codec, or why none.
std::string encoder_text(const std::string& short_name, const TTargetEncoderNamer& encoder_of) {
    // Answered before encoder_of is asked, since a copied stream needs no encoder.
    if (short_name == "copy") return translate("stream copy");
    // An empty encoder_of is a valid argument: calling an empty std::function would throw, so it
    // gives an empty name and ends in the same text as a codec without an encoder.
    const std::string name = encoder_of ? encoder_of(short_name) : std::string();
    return name.empty() ? translate("no working encoder") : name;
}

// The rate part of a stream's detail, without a leading separator. The callers add ", "
// themselves, and just when the text is not empty.
std::string rate_text(const ffmpeg::TFFconv_ratecontrol& rc) {
    switch (rc.preset) {
        case eratecontrol_preset::automatic: {
            // An estimate of 0 or less counts as unknown, so the text then names no number: 1500
            // gives "about 1500 kbit/s", 0 the plain "automatic rate".
            const int32_t kbps = rc.estimate_current_bitrate();
            return kbps > 0 ? translate_fmt("automatic rate, about %d kbit/s", {kbps}) : translate("automatic rate");
        }
        case eratecontrol_preset::bitrate:
            return translate_fmt("%d kbit/s", {rc.getcurrent_bitrate()});
        case eratecontrol_preset::quality:
            return translate_fmt("quality %.0f%%", {double(rc.getcurrent_quality())});
        case eratecontrol_preset::both:
            return translate_fmt("quality %.0f%%, at most %d kbit/s",
                                 {double(rc.getcurrent_quality()), rc.getcurrent_bitrate()});
    }
    // Reached when preset holds none of the values above; the callers then leave the rate out.
    return {};
}

// The codec the output's subtitle stream holds, by the name ffprobe gives
// it: the encoder the command line names ("srt" writes "subrip"), or the
// source's codec when the stream is copied.
std::string written_subtitle_codec(settings::econvert_profiles profile, const ffmpeg::TFFconv_subtitle_output& t,
                                   const std::vector<Tffmpeg_stream_info>* source_streams) {
    // A copied stream keeps its source codec, so the name comes from the source stream whose index
    // equals source_stream. That is matched by the index field, not by the position in the vector.
    if (t.subtitle_codec == ffmpeg::esubtitle_codec::copy) {
        if (source_streams)
            for (const auto& s : *source_streams)
                if (s.index == t.source_stream) return s.codec_name;
        // Empty when the source streams were not given or none has that index; the caller then
        // shows "stream copy" alone.
        return {};
    }
    const std::string encoder = subtitle_codec_argument(profile, t.subtitle_codec);
    if (encoder == "srt") return "subrip";
    if (encoder == "dvdsub") return "dvd_subtitle";
    return encoder.empty() ? std::string("none") : encoder;
}

}  // namespace

// Builds the target's description from the settings without reading any file. cover and
// source_streams may be null: the cover entry is then missing, and a copied subtitle goes without
// its codec name.
TTaskTargetInfo describe_conversion_target(const TFFconv_settings& s, const TTargetEncoderNamer& encoder_of,
                                           const TCoverChoice* cover,
                                           const std::vector<Tffmpeg_stream_info>* source_streams) {
    TTaskTargetInfo out;
    out.format = translate_fmt("%s (%s)", {settings::profile_name(s.profile), s.file_extension()});
    // One counter runs through all kinds of stream, in the order video, audio, cover, subtitles.
    // With one video, two audio streams, a cover and one subtitle, the cover gets 3 and the
    // subtitle 4.
    int32_t index = 0;
    ffmpeg::TFFconv_video_output v;
    for (int32_t i = 0; s.have_video(v, i); ++i) {
        const std::string codec = video_codec_short_name(v.video_codec);
        std::string detail = translate_fmt("%s, %s", {codec, encoder_text(codec, encoder_of)});
        // Size, frame rate and bit rate are encoder settings, so a copied stream does not list
        // them.
        if (v.video_codec != ffmpeg::evideo_codec::copy) {
            if (v.video_width > 0 && v.video_height > 0)
                detail += translate_fmt(", %dx%d", {v.video_width, v.video_height});
            if (v.video_framerate && !v.video_fps.empty()) detail += translate_fmt(", FPS: %s", {v.video_fps});
            const std::string rate = rate_text(v.rate_control);
            if (!rate.empty()) detail += ", " + rate;
        }
        out.streams.push_back({index++, "video", detail});
    }
    ffmpeg::TFFconv_audio_output a;
    for (int32_t i = 0; s.have_audio(a, i); ++i) {
        const std::string codec = audio_codec_short_name(a.audio_codec);
        std::string detail = translate_fmt("%s, %s", {codec, encoder_text(codec, encoder_of)});
        if (a.audio_codec != ffmpeg::eaudio_codec::copy) {
            // The encoder's settings, not the source's bit rate.
            const std::string rate = rate_text(a.rate_control);
            if (!rate.empty()) detail += ", " + rate;
            if (a.audio_samplerate > 0) detail += translate_fmt(", %d Hz", {a.audio_samplerate});
            if (a.audio_channels > 0) detail += translate_fmt(", %d channel(s)", {a.audio_channels});
        }
        // Outside the copy check above, so a copied stream shows its language too.
        if (!a.audio_lang.empty()) detail += " (" + a.audio_lang + ")";
        out.streams.push_back({index++, "audio", detail});
    }
    // The cover is listed as an additional video entry, and not when the settings gave neither a
    // video nor an audio stream. A negative stream number means no cover.
    if (cover && cover->stream >= 0 && !out.streams.empty())
        out.streams.push_back({index++, "video",
                               translate_fmt("cover picture (source stream #%d), %s",
                                             {cover->stream, cover->copy ? translate("stream copy") : std::string("png")})});
    ffmpeg::TFFconv_subtitle_output t;
    for (int32_t i = 0; s.have_subtt(t, i); ++i) {
        std::string detail = written_subtitle_codec(s.profile, t, source_streams);
        // A copied "subrip" stream reads "subrip, stream copy"; the check for an empty name avoids
        // a leading comma.
        if (t.subtitle_codec == ffmpeg::esubtitle_codec::copy)
            detail = detail.empty() ? translate("stream copy") : detail + ", " + translate("stream copy");
        if (!t.subtitle_lang.empty()) detail += " (" + t.subtitle_lang + ")";
        out.streams.push_back({index++, "subtitle", detail});
    }
    return out;
}

}  // namespace orvid::engine
