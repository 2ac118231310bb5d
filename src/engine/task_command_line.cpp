// src/engine/task_command_line.cpp
#include "engine/task_command_line.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <set>

#include "base/core_interfaces.h"
#include "base/exception.h"
#include "base/format.h"
#include "base/rational.h"
#include "proc/run_app.h"
#include "fs/file_ops.h"
#include "engine/ffprobe_section.h"
#include "engine/task_finalize.h"
#include "fs/node_info.h"
#include "settings/orvid_settings.h"

namespace orvid::engine {

using namespace orvid::ffmpeg;
using log::Tlog_kind;

// Turns a probed media source and a conversion profile into argument lists for ffmpeg and ffprobe.
// build_output_streams fills the settings with one output per video, audio and subtitle stream;
// refit_output_streams does it again for a changed source and carries the user's rate control over
// where it still fits. The input side is built apart by source_input_args, which picks a plain
// input, a list file or a protocol address. ffmpeg_command_line then joins inputs, outputs, colour
// plan, cover and preview, asking a chooser for each encoder. Outputs point into the probe's
// stream list, so that list must outlive them unchanged.
std::string video_codec_short_name(evideo_codec c) {
    switch (c) {
        case evideo_codec::none: return "none";
        case evideo_codec::copy: return "copy";
        case evideo_codec::avc: return "h264";
        case evideo_codec::hevc: return "hevc";
        case evideo_codec::av1: return "av1";
        case evideo_codec::vp9: return "vp9";
    }
    return "none";
}

// The result is the key ffmpeg_command_line hands to the encoder chooser, so it has to match the
// names the chooser is keyed by.
std::string audio_codec_short_name(eaudio_codec c) {
    switch (c) {
        case eaudio_codec::none: return "none";
        case eaudio_codec::copy: return "copy";
        case eaudio_codec::aac: return "aac";
        case eaudio_codec::ac3: return "ac3";
        case eaudio_codec::opus: return "opus";
        case eaudio_codec::mp3: return "mp3";
    }
    return "none";
}

// Matching is exact and case-sensitive on the probe's codec name. A name in neither set, an empty
// one included, is subtitle_other, which choose_subtitle leaves out for each container it handles.
esubtitle_form subtitle_form(const std::string& codec_name) {
    static const std::set<std::string> text = {"subrip", "srt", "ass", "ssa", "webvtt", "mov_text", "text",
                                               "subviewer", "subviewer1", "microdvd", "mpl2", "jacosub",
                                               "sami", "realtext", "stl", "pjs", "vplayer"};
    static const std::set<std::string> bitmap = {"dvd_subtitle", "hdmv_pgs_subtitle", "dvb_subtitle", "xsub"};
    if (text.count(codec_name)) return esubtitle_form::subtitle_text;
    if (bitmap.count(codec_name)) return esubtitle_form::subtitle_bitmap;
    return esubtitle_form::subtitle_other;
}

// Decides by what the profile's container can hold, not by the user's wishes. The result has
// either enabled and a codec, or a reason for leaving the stream out; for MP3 it has neither.
TSubtitleChoice choose_subtitle(econvert_profiles profile, const std::string& codec_name) {
    TSubtitleChoice c;
    const auto form = subtitle_form(codec_name);
    // Sets the reason only; enabled and codec keep the defaults of TSubtitleChoice.
    auto leave_out = [&](const char* container) {
        c.left_out_reason = base::translate_fmt("subtitle codec %s cannot be written into %s: stream left out",
                                                {codec_name, std::string(container)});
    };
    switch (profile) {
        case econvert_profiles::mp4_safe:
            // MP4 carries text subtitles as mov_text: mov_text is copied, other
            // text (SRT, ASS without its styles, WebVTT) turned into it;
            // pictures cannot become text.
            if (codec_name == "mov_text") {
                c.enabled = true;
                c.codec = esubtitle_codec::copy;
            } else if (form == esubtitle_form::subtitle_text) {
                c.enabled = true;
                c.codec = esubtitle_codec::mov_text;
            } else {
                leave_out("MP4");
            }
            break;
        case econvert_profiles::webm_normal:
            // WebM holds WebVTT only, and ffmpeg cannot turn pictures into text.
            if (form == esubtitle_form::subtitle_text) {
                c.enabled = true;
                // The codec here only marks the stream as text to be converted: for this profile
                // subtitle_codec_argument turns both ass and srt into "webvtt".
                c.codec = esubtitle_codec::ass;
            } else {
                leave_out("WebM");
            }
            break;
        // These profiles and any unlisted one share the Matroska rules, in line with
        // profile_extension, which gives .mkv by default.
        case econvert_profiles::hevc_normal:
        case econvert_profiles::hype_av1:
        default:
            if (form == esubtitle_form::subtitle_text) {
                c.enabled = true;
                // Styled subtitles keep their styles; other text becomes SRT
                // (Matroska takes no mov_text as it is).
                c.codec = (codec_name == "ass" || codec_name == "ssa") ? esubtitle_codec::ass : esubtitle_codec::srt;
            } else if (form == esubtitle_form::subtitle_bitmap) {
                c.enabled = true;
                // Bitmap subtitles are passed through untouched, as Matroska can store them and no
                // text can be made from them.
                c.codec = esubtitle_codec::copy;
            } else {
                leave_out("Matroska");
            }
            break;
        // No reason is set, so build_output_streams disables the subtitles of an MP3 without a
        // warning for each one.
        case econvert_profiles::mp3_audio:
            break;
    }
    return c;
}

// Gives ffmpeg's own codec name, which may depend on the profile: srt is "srt" in Matroska but
// "webvtt" in WebM. An empty result means that the stream is not written, and ffmpeg_command_line
// then skips it without using up an output stream number.
std::string subtitle_codec_argument(econvert_profiles profile, esubtitle_codec codec) {
    switch (codec) {
        case esubtitle_codec::copy: return "copy";
        case esubtitle_codec::ass: return profile == econvert_profiles::webm_normal ? "webvtt" : "ass";
        case esubtitle_codec::srt: return profile == econvert_profiles::webm_normal ? "webvtt" : "srt";
        case esubtitle_codec::dvd: return "dvdsub";
        case esubtitle_codec::mov_text: return "mov_text";
        case esubtitle_codec::none:
        case esubtitle_codec::bd: return {};
    }
    return {};
}

namespace {

// An unlisted profile is treated as AV1. It has to stay in step with profile_extension, since the
// codec must be one the container takes.
evideo_codec profile_video_codec(econvert_profiles p) {
    switch (p) {
        case econvert_profiles::mp4_safe: return evideo_codec::avc;
        case econvert_profiles::webm_normal: return evideo_codec::vp9;
        case econvert_profiles::hevc_normal: return evideo_codec::hevc;
        case econvert_profiles::mp3_audio: return evideo_codec::none;
        case econvert_profiles::hype_av1:
        default: return evideo_codec::av1;
    }
}

// The extension also decides the container, because ffmpeg picks its muxer from the output name
// when no format is given.
std::string profile_extension(econvert_profiles p) {
    switch (p) {
        case econvert_profiles::mp4_safe: return ".mp4";
        case econvert_profiles::webm_normal: return ".webm";
        case econvert_profiles::mp3_audio: return ".mp3";
        default: return ".mkv";
    }
}

// A missing tag gives an empty string, so callers cannot tell it from a tag that is present but
// empty.
std::string tag_value(const Tffmpeg_stream_info& s, const char* name) {
    Tffmpeg_tag t;
    return s.have_tag(name, t) ? t.value : std::string();
}

}  // namespace

// Shrinks a size to fit 1920x1080, or 1080x1920 for a portrait picture, keeping its shape and
// never enlarging it. For 4096x2160 the width becomes 1920, and the height 1012.5 is rounded to
// 1012.
void fit_mp4_safe_size(int32_t width, int32_t height, int32_t& out_width, int32_t& out_height) {
    out_width = width;
    out_height = height;
    // A square picture counts as landscape, so 1440x1440 is bound by the height limit and becomes
    // 1080x1080.
    const bool portrait = height > width;
    const int64_t max_w = portrait ? 1080 : 1920, max_h = portrait ? 1920 : 1080;
    // An unknown size (zero or negative) and one already within the limits are returned as they
    // came; this also keeps the divisions below from dividing by zero.
    if (width <= 0 || height <= 0 || (width <= max_w && height <= max_h)) return;
    // The width ffmpeg is given ("scale=W:-2"), even; the height it then
    // computes: the source's shape, rounded to the nearest even number.
    auto height_for = [&](int64_t w) { return ((int64_t{height} * w + width) / (2 * int64_t{width})) * 2; };
    // The smaller of the width limit and the width at which the height limit is reached, rounded
    // down to even. The 64-bit arithmetic keeps the products from overflowing.
    int64_t w = std::min<int64_t>(max_w, int64_t{width} * max_h / height) / 2 * 2;
    while (w > 2 && height_for(w) > max_h) w -= 2;
    // The lower bound of 2 matters for extremely narrow pictures, whose computed width would round
    // down to 0.
    out_width = static_cast<int32_t>(std::max<int64_t>(w, 2));
    out_height = static_cast<int32_t>(std::max<int64_t>(height_for(out_width), 2));
}

// Returns false, changing nothing, when the probe holds no information. With rebuild_streams false
// it refreshes just the source, extension, duration and size, and leaves the output lists and the
// user's choices in them alone.
bool build_output_streams(TFFconv_settings& settings, tffmpeg_source_info& probe, bool rebuild_streams,
                          const TTaskNote& note) {
    if (!probe.have_infos) return false;
    settings.source = probe.source;
    const auto vcodec = profile_video_codec(settings.profile);
    settings.final_ext = profile_extension(settings.profile);
    const bool bluray = probe.source.source_type == eMediaSourceType::media_source_bluray;
    settings.source_duration = probe.format.duration;
    // For a Blu-ray the duration recorded with the source wins over the probed one. It is also
    // written back into the probe, so that later readers of the probe see the same length.
    if (bluray && probe.source.duration_sec > 0) {
        settings.source_duration = static_cast<double>(probe.source.duration_sec);
        probe.format.duration = settings.source_duration;
    }
    settings.source_datasize = probe.format.size;
    if (!rebuild_streams) return true;
    settings.out_videos.clear();
    settings.out_audios.clear();
    settings.out_stts.clear();
    // Picks the track an MP3 will hold: the first audio stream is a fallback, replaced by the
    // first one flagged as default, where the search ends.
    const Tffmpeg_stream_info* single_audio = nullptr;
    for (const auto& s : probe.streams) {
        if (s.codec_type != "audio") continue;
        if (!single_audio) single_audio = &s;
        if (s.disposition.contains(Effmpegdisposition::disposition_default)) {
            single_audio = &s;
            break;
        }
    }
    for (const auto& s : probe.streams) {
        // A stream without a duration of its own gets the source's. Blu-ray streams always do, so
        // that their sizes follow the duration settled above.
        const double dur = (s.duration > 0 && !bluray) ? s.duration : settings.source_duration;
        // Bits per second times seconds, divided by 8, gives bytes: 192000 b/s over 10 s is
        // 240000. An unknown bit rate of 0 gives a size of 0.
        const auto datasize = static_cast<int64_t>(std::llround(static_cast<double>(s.bit_rate) * dur / 8));
        if (s.codec_type == "video") {
            TFFconv_video_output v;
            v.source_input = 0;
            v.source_stream = s.index;
            v.source_infos = &s;
            v.source_duration = dur;
            v.source_datasize = datasize;
            v.video_lang = tag_value(s, "language");
            v.video_codec = vcodec;
            auto fps = base::parse_rational(s.r_frame_rate);
            // The average rate is used just when the first rate cannot be read; if neither can,
            // fps stays undefined and the frame rate limit below does not apply.
            if (base::rational_is_undefined(fps)) fps = base::parse_rational(s.avg_frame_rate);
            v.video_fps = base::rational_to_text(fps);
            // ffmpeg turns a rotated picture upright before anything else, so
            // every size here is the displayed one.
            int32_t shown_w = 0, shown_h = 0;
            s.displayed_size(shown_w, shown_h);
            v.video_aspect_ratio = s.displayed_aspect_ratio();
            // A cover picture is no video to encode (H.264 in MP4 would make
            // ffmpeg refuse the run): its output stays in the list, disabled
            // like the video of an MP3, and the cover goes its own way
            // (choose_cover).
            if (s.attached_picture()) v.video_codec = evideo_codec::none;
            // An attached picture takes the MP3 branch whatever the profile is, which disables its
            // output and zeroes its size.
            switch (s.attached_picture() ? econvert_profiles::mp3_audio : settings.profile) {
                case econvert_profiles::mp4_safe:
                    v.enabled = true;
                    fit_mp4_safe_size(shown_w, shown_h, v.video_width, v.video_height);
                    v.video_scaling = v.video_width != shown_w || v.video_height != shown_h;
                    // Exactly 30 fps is kept and anything above it is reduced: a 60 fps source is
                    // written at 30000/1001, about 29.97. The flag is what makes
                    // ffmpeg_command_line add the fps filter.
                    v.video_framerate = !base::rational_is_undefined(fps) && base::rational_to_float(fps) > 30.0;
                    if (v.video_framerate) v.video_fps = "30000/1001";
                    break;
                case econvert_profiles::mp3_audio:
                    v.enabled = false;
                    v.video_width = 0;
                    v.video_height = 0;
                    break;
                default:
                    v.enabled = true;
                    v.video_width = shown_w;
                    v.video_height = shown_h;
                    break;
            }
            // The limits belong to the codec the stream is written with.
            v.rate_control.preset_video_limits(v.video_codec, v.video_width, v.video_height);
            settings.out_videos.push_back(std::move(v));
        } else if (s.codec_type == "audio") {
            TFFconv_audio_output a;
            a.enabled = true;
            a.source_input = 0;
            a.source_stream = s.index;
            a.source_infos = &s;
            a.source_duration = dur;
            a.source_datasize = datasize;
            a.audio_lang = tag_value(s, "language");
            // Integer division drops the remainder: 127999 b/s is shown as 127 kbps.
            a.audio_kbps = static_cast<int32_t>(s.bit_rate / 1000);
            a.audio_samplerate = s.sample_rate;
            a.audio_channels = s.channels;
            a.audio_layout = s.channel_layout;
            // A layout is asked for just when the probe named one, so an empty name never becomes
            // an option.
            a.force_layout = !a.audio_layout.empty();
            a.force_samplerate = false;
            switch (settings.profile) {
                case econvert_profiles::mp4_safe:
                    a.audio_codec = eaudio_codec::ac3;
                    // AC-3 holds at most 5.1, so a 7.1 track is mixed down from 8 channels to 6.
                    // Smaller channel counts are left as they are.
                    if (a.audio_channels > 6) {
                        a.audio_channels = 6;
                        a.force_channels = true;
                        a.audio_layout = "5.1";
                    }
                    break;
                case econvert_profiles::mp3_audio:
                    a.audio_codec = eaudio_codec::mp3;
                    if (a.audio_channels > 2) {
                        a.audio_channels = 2;
                        a.force_channels = true;
                        a.audio_layout = "stereo";
                    }
                    break;
                case econvert_profiles::hevc_normal: a.audio_codec = eaudio_codec::aac; break;
                default: a.audio_codec = eaudio_codec::opus; break;
            }
            // The rate the encoder can take: the command line asks for it, so
            // that the row and the output say the same.
            if (const int32_t rate = codec_output_samplerate(a.audio_codec, a.audio_samplerate);
                rate != a.audio_samplerate) {
                a.audio_samplerate = rate;
                a.force_samplerate = true;
            }
            // Runs after the channel count and sample rate are settled, because the limits are
            // derived from the reduced values rather than the source's.
            a.rate_control.preset_audio_limits(a.audio_codec, a.audio_channels, a.audio_samplerate);
            // An MP3 file holds one audio track: the source's default one,
            // else its first.
            if (settings.profile == econvert_profiles::mp3_audio) a.enabled = &s == single_audio;
            settings.out_audios.push_back(std::move(a));
        } else if (s.codec_type == "subtitle") {
            TFFconv_subtitle_output t;
            t.source_input = 0;
            t.source_stream = s.index;
            t.source_infos = &s;
            // Unlike video and audio, this uses the stream's own duration without a fallback, so a
            // subtitle stream with no duration has size 0.
            t.source_datasize = static_cast<int64_t>(std::llround(static_cast<double>(s.bit_rate) * s.duration / 8));
            t.subtitle_lang = tag_value(s, "language");
            const auto choice = choose_subtitle(settings.profile, s.codec_name);
            t.enabled = choice.enabled;
            t.subtitle_codec = choice.codec;
            if (!choice.left_out_reason.empty() && note)
                note(log::LK_WARNING, base::format("subtitle stream #%d: %s", {s.index, choice.left_out_reason}));
            // A subtitle that is left out is still listed, disabled, so the list shows each
            // subtitle stream of the source.
            settings.out_stts.push_back(std::move(t));
        }
    }
    return true;
}

namespace {

// True when the user changed anything: a preset other than automatic, a bitrate or a quality.
// Values that are merely the presets of a codec do not count.
bool user_rate_control(const TFFconv_ratecontrol& rc) {
    return rc.preset != eratecontrol_preset::automatic || rc.have_user_bitrate || rc.have_user_quality;
}

// Copies the user's choices and nothing else. The limits in the target were preset for the new
// picture size or audio format and must not be replaced by the old ones.
void carry_rate_control(const TFFconv_ratecontrol& from, TFFconv_ratecontrol& to) {
    to.preset = from.preset;
    to.user_bitrate = from.user_bitrate;
    to.have_user_bitrate = from.have_user_bitrate;
    to.user_quality = from.user_quality;
    to.have_user_quality = from.have_user_quality;
}

// The user's rate control of each earlier output moves to the new output of
// the same source stream and codec; one without such an output is noted.
template <typename Output>
void carry_rate_controls(const std::vector<Output>& before, std::vector<Output>& now, const char* kind,
                         const TTaskNote& note) {
    // Outputs left on automatic are passed over, so no warning appears for a setting the user
    // never made.
    for (const Output& old : before) {
        if (!user_rate_control(old.rate_control)) continue;
        // The codecs must match as well as the stream number, since a bitrate or quality chosen
        // for one codec means something else for another.
        auto it = std::find_if(now.begin(), now.end(), [&](const Output& o) {
            return o.source_stream == old.source_stream && o.rate_control.video_codec == old.rate_control.video_codec &&
                   o.rate_control.audio_codec == old.rate_control.audio_codec;
        });
        if (it != now.end()) {
            carry_rate_control(old.rate_control, it->rate_control);
        } else if (note) {
            note(log::LK_WARNING, base::format("The rate control chosen for the %s of stream #%d no longer fits the "
                                               "changed source: the new source's is used",
                                               {std::string(kind), old.source_stream}));
        }
    }
}

}  // namespace

// Rebuilds the outputs after the source file has changed. A profile the user chose is kept as long
// as it yields something; one picked by the program is picked afresh. Messages are gathered first
// and sent at the end, because a first attempt may be thrown away.
void refit_output_streams(TFFconv_settings& settings, tffmpeg_source_info& probe, econvert_profiles settings_profile,
                          const TTaskNote& note) {
    if (!probe.have_infos) return;
    // The copy has to be taken before build_output_streams, which clears the output lists that
    // hold the earlier rate controls.
    const TFFconv_settings before = settings;
    // The notes of the streams of the profile that is kept, once.
    std::vector<std::pair<Tlog_kind, std::string>> notes;
    const TTaskNote keep = [&](Tlog_kind k, const std::string& t) { notes.emplace_back(k, t); };
    // The profile a new source gets: the program's pick, and the user's
    // when theirs gives nothing of the new file.
    const econvert_profiles fresh = starting_profile(settings_profile, probe);
    if (!settings.profile_user) settings.profile = fresh;
    build_output_streams(settings, probe, true, keep);
    // The user's profile is tried first and given up only if it writes neither video nor audio and
    // the fresh pick differs. An example is MP3 chosen for a file that has since lost its sound.
    if (settings.profile_user && fresh != settings.profile && !nothing_to_convert(settings).empty()) {
        settings.profile = fresh;
        // From here on the profile counts as the program's pick, so the next refit is free to
        // choose again.
        settings.profile_user = false;
        // Drops the messages of the failed attempt, which spoke of streams under a profile no
        // longer used.
        notes.clear();
        build_output_streams(settings, probe, true, keep);
        notes.emplace_back(log::LK_WARNING,
                           base::format("The profile \"%s\" does not fit the changed source: \"%s\" is used",
                                        {settings::profile_name(before.profile), settings::profile_name(fresh)}));
    }
    // Put at the front so the reader learns of the new profile before the messages about its
    // streams.
    if (!before.profile_user && settings.profile != before.profile)
        notes.insert(notes.begin(),
                     {log::LK_INFO, base::format("The profile \"%s\" was picked for the earlier file: the changed "
                                                 "source gets \"%s\", as a new source does",
                                                 {settings::profile_name(before.profile),
                                                  settings::profile_name(settings.profile)})});
    // After a change of profile no rate control is carried over, nor is its loss noted stream by
    // stream.
    if (settings.profile == before.profile) {
        carry_rate_controls(before.out_videos, settings.out_videos, "video", keep);
        carry_rate_controls(before.out_audios, settings.out_audios, "audio", keep);
    }
    if (note)
        for (const auto& [k, t] : notes) note(k, t);
}

// Returns the chosen profile except in two cases: a source with audio alone gets MP3, and MP3
// chosen for a source without sound gives way to the program's default profile. Without probe
// information the choice stands.
econvert_profiles starting_profile(econvert_profiles chosen, const tffmpeg_source_info& probe) {
    if (!probe.have_infos) return chosen;
    if (probe_is_audio_only(probe)) return econvert_profiles::mp3_audio;
    const bool sound = std::any_of(probe.streams.begin(), probe.streams.end(),
                                   [](const Tffmpeg_stream_info& s) { return s.codec_type == "audio"; });
    if (chosen == econvert_profiles::mp3_audio && !sound) return settings::default_orvid_settings().convert_profile;
    return chosen;
}

// Picks the first attached picture, and only for MP3 and MP4. In other cases the returned choice
// is untouched; ffmpeg_command_line writes a cover when its stream number is 0 or more.
TCoverChoice choose_cover(econvert_profiles profile, const std::vector<Tffmpeg_stream_info>& streams) {
    TCoverChoice c;
    if (profile != econvert_profiles::mp3_audio && profile != econvert_profiles::mp4_safe) return c;
    for (const auto& s : streams) {
        if (!s.attached_picture()) continue;
        c.stream = s.index;
        // JPEG and PNG pictures are copied as they are; for any other format ffmpeg_command_line
        // encodes the cover to PNG.
        c.copy = s.codec_name == "mjpeg" || s.codec_name == "png";
        break;
    }
    return c;
}

// An empty result means there is something to convert; otherwise it is the message for the user.
// Subtitles alone do not count as something to convert.
std::string nothing_to_convert(const TFFconv_settings& settings) {
    TFFconv_video_output v;
    TFFconv_audio_output a;
    if (settings.have_video(v, 0) || settings.have_audio(a, 0)) return {};
    if (settings.profile == econvert_profiles::mp3_audio)
        return base::translate("The source has no audio track: it cannot be converted to MP3");
    return base::translate("The source has no audio or video track this profile can write");
}

std::string concat_list_entry(const std::string& path) {
    // ffmpeg reads each line as a token: a backslash takes the next character
    // as it is, quotes group, and blanks at either end are dropped.
    std::string out;
    out.reserve(path.size() + 8);
    for (char c : path) {
        if (c == '\\' || c == '\'' || c == ' ' || c == '\t' || c == '\r' || c == '\n') out += '\\';
        out += c;
    }
    return out;
}

// Puts a line break between the entries but none after the last one.
std::string concat_list_text(const std::vector<std::string>& paths) {
    std::string out;
    for (size_t i = 0; i < paths.size(); ++i) {
        if (i) out += '\n';
        out += concat_list_entry(paths[i]);
    }
    return out;
}

namespace {

constexpr std::string_view kFfconcatHeader = "ffconcat version 1.0\n";

// "<prefix>.<number>.ts", the extension in any case.
bool numbered_recording_name(const std::string& path) {
    const std::string name = fs::extract_file_name(path);
    const size_t ext = name.rfind('.');
    if (ext == std::string::npos || ext == 0) return false;
    std::string e = name.substr(ext + 1);
    // The cast to unsigned char is needed because std::tolower is undefined for negative values,
    // which bytes of UTF-8 names can be where char is signed.
    for (char& c : e) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (e != "ts") return false;
    // The search starts just before the extension's dot; ext is at least 1 here, so the
    // subtraction cannot wrap around.
    const size_t num = name.rfind('.', ext - 1);
    if (num == std::string::npos || num == 0 || num + 1 == ext) return false;
    return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(num) + 1,
                       name.begin() + static_cast<std::ptrdiff_t>(ext), [](char c) { return c >= '0' && c <= '9'; });
}

// A list of the working folder, which may be shared: read as a regular file
// of a sane size only, never waited on (a FIFO under its name would hold the
// task's thread, and with it the task's lock, in the open).
bool is_demuxer_list(const std::string& path) {
    std::string text, why;
    return fs::load_regular_text(path, text, fs::kMaxProgramTextFile, why) && text.starts_with(kFfconcatHeader);
}

}  // namespace

// Decides between ffmpeg's concat demuxer, which opens each file by itself, and a plain join of
// bytes. A single name that does not fit the pattern sends the whole set to the byte join.
bool joins_recordings(const TMedia_source& source) {
    return source.source_type == eMediaSourceType::media_source_concat && source.medias.size() > 1 &&
           std::all_of(source.medias.begin(), source.medias.end(), numbered_recording_name);
}

// The durations may be shorter than the paths, or empty: a file without a positive duration simply
// gets no duration line. A duration of 12.5 is written as "duration 12.500000".
std::string concat_demuxer_list_text(const std::vector<std::string>& paths, const std::vector<double>& durations) {
    std::string out(kFfconcatHeader);
    for (size_t i = 0; i < paths.size(); ++i) {
        // The list is read line by line, so a name with a line break in it would split its entry
        // in two; the join is refused instead.
        if (paths[i].find_first_of("\r\n") != std::string::npos)
            throw base::Exception("A file name of the join holds a line break: " + paths[i]);
        out += "file " + ffmpeg_quoted(fs::expand_universal_path(paths[i])) + "\n";
        if (i < durations.size() && durations[i] > 0) out += base::format("duration %.6f\n", {durations[i]});
    }
    return out;
}

// The concat demuxer by default refuses absolute paths, parts that start with a dot and unusual
// characters. So "rec/show.001.ts" needs no option, while "/rec/show.001.ts" or "my show.001.ts"
// does.
bool concat_demuxer_needs_unsafe(const std::vector<std::string>& paths) {
    auto safe = [](const std::string& p) {
        if (p.empty() || p.front() == '/') return false;
        size_t start = 0;
        for (;;) {
            const size_t slash = p.find('/', start);
            // For the last part slash is npos; substr cuts the resulting huge count down to the
            // end of the string.
            const std::string_view part = std::string_view(p).substr(start, slash - start);
            // An empty part comes from a leading, doubled or trailing slash. The test for a
            // leading dot also covers "." and "..".
            if (part.empty() || part.front() == '.') return false;
            for (char c : part)
                if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '_' && c != '-') return false;
            if (slash == std::string::npos) return true;
            start = slash + 1;
        }
    };
    return !std::all_of(paths.begin(), paths.end(), safe);
}

std::vector<std::string> concat_demuxer_args(const std::vector<std::string>& paths, const std::string& list_path) {
    std::vector<std::string> a = {"-f", "concat"};
    // The option belongs to the input that follows, so it has to stand before -i.
    if (concat_demuxer_needs_unsafe(paths)) a.insert(a.end(), {"-safe", "0"});
    a.insert(a.end(), {"-i", list_path});
    return a;
}

// Runs ffprobe once per file, one after the other, each under its own timeout. The first run that
// fails or does not exit by itself ends the work with false, and the entries from that file on
// stay 0.
bool probe_durations(const std::string& ffprobe_path, const std::vector<std::string>& paths, uint32_t timeout_ms,
                     std::vector<double>& durations) {
    durations.assign(paths.size(), 0.0);
    for (size_t i = 0; i < paths.size(); ++i) {
        std::vector<std::string> argv = {ffprobe_path, "-hide_banner", "-loglevel", "error"};
        const auto escaped = ffprobe_output_args();
        argv.insert(argv.end(), escaped.begin(), escaped.end());
        argv.insert(argv.end(), {"-show_entries", "format=duration", "-i", paths[i]});
        auto app = proc::new_run_app(argv);
        app->Setrecord_stdout(true);
        app->Setline_split(true);
        app->Setrun_timeout(timeout_ms);
        app->run(false);
        if (app->Getterm_reason() != proc::termreason_exited || app->getexit_code() != 0) return false;
        auto root = new_ffprobe_section(paths[i]);
        Tffprobe_ini_reader(root).parse_lines(app->getstdout_rec());
        std::vector<Pffprobe_section> format;
        // A file whose output has no FORMAT section keeps 0, which concat_demuxer_list_text takes
        // as unknown; it is not an error.
        if (root->have_sections("FORMAT", format, false) && !format.empty())
            format.front()->have_double("duration", durations[i]);
    }
    return true;
}

// Builds the input arguments, ending with -i and its address, and may write the list file at
// list_path on the way. An unhandled source type, or a join that cannot be expressed, throws.
std::vector<std::string> source_input_args(const TMedia_source& source, const std::string& list_path) {
    switch (source.source_type) {
        case eMediaSourceType::media_source_file:
        case eMediaSourceType::media_source_dvd:
        case eMediaSourceType::media_source_concat: {
            if (source.medias.size() == 1) return {"-i", source.medias[0]};
            if (joins_recordings(source)) {
                // A list of another form (an earlier byte join) is replaced.
                if (is_demuxer_list(list_path) ||
                    write_task_file(list_path, concat_demuxer_list_text(source.medias, {})))
                    return concat_demuxer_args(source.medias, list_path);
            } else {
                // A list that already exists is taken as it stands and not rebuilt from medias.
                if (fs::file_exists(list_path)) return {"-i", "concatf:" + list_path};
                if (write_task_file(list_path, concat_list_text(source.medias))) return {"-i", "concatf:" + list_path};
            }
            // Reached when the list could not be written: the names then go straight into the
            // address, as in "concat:a.vob|b.vob".
            std::string joined;
            for (size_t i = 0; i < source.medias.size(); ++i) {
                // The protocol splits at every "|" and knows no escape for it.
                if (source.medias[i].find('|') != std::string::npos)
                    throw base::Exception("The files cannot be joined without a list file: \"|\" in " +
                                          source.medias[i]);
                if (i) joined += '|';
                joined += source.medias[i];
            }
            return {"-i", "concat:" + joined};
        }
        case eMediaSourceType::media_source_bluray:
            // Without a playlist number the option is left out, and ffmpeg's bluray protocol
            // chooses the playlist itself.
            if (source.playlist_id < 0) return {"-i", "bluray:" + source.first_media()};
            return {"-playlist", std::to_string(source.playlist_id), "-i", "bluray:" + source.first_media()};
        default: break;
    }
    throw base::Exception("Unhandled source type");
}

// The inputs already contain their -i and any options before it, as source_input_args returns
// them. Packet and frame dumps are optional because they print an entry for each packet or frame
// of the source.
std::vector<std::string> ffprobe_command_line(const std::string& ffprobe_path, const std::vector<std::string>& inputs,
                                              bool packet_dump, bool frame_dump) {
    std::vector<std::string> a = {ffprobe_path, "-hide_banner"};
    const auto escaped = ffprobe_output_args();  // tag text can never pass for probe output
    a.insert(a.end(), escaped.begin(), escaped.end());
    a.insert(a.end(), inputs.begin(), inputs.end());
    for (const char* s : {"-show_streams", "-show_programs", "-show_chapters", "-show_format", "-show_error"})
        a.emplace_back(s);
    if (packet_dump) a.emplace_back("-show_packets");
    if (frame_dump) a.emplace_back("-show_frames");
    return a;
}

// Walks the list in order of preference. It returns 0 for an empty list, 1 when no enabled row
// works, 2 when a working encoder is at its limit and 3 when one is free. With A at 2 of 2 and B
// free, try_next gives 3 and B; without it the answer is 2 and A.
int choose_encoder_row(const std::vector<TEncoderPreference>& list, bool try_next,
                       const std::function<TEncoderState(const std::string&)>& state, int& chosen) {
    chosen = -1;
    if (list.empty()) return 0;
    int result = 1;
    for (size_t i = 0; i < list.size(); ++i) {
        const auto& row = list[i];
        if (!row.enabled) continue;
        const auto st = state(row.name);
        if (!st.known || !st.working) continue;
        chosen = static_cast<int>(i);
        // A number of 0 or less means no limit on running instances.
        if (row.number > 0 && st.running >= row.number) {
            // Remembered in case no later row is free; chosen then names the last busy encoder
            // that was met.
            result = 2;
            if (!try_next) return result;
            continue;
        }
        return 3;
    }
    return result;
}

// The encoder in out is also filled in when the result is 2, so a caller has to check for 3 before
// using it, as ffmpeg_command_line does.
int choose_encoder(const IEncoderDictionaryPtr& dict, const std::vector<TEncoderPreference>& list, bool try_next,
                   IffmpegEncoderPtr& out) {
    out.reset();
    if (!dict) return 0;
    int chosen = -1;
    const int r = choose_encoder_row(list, try_next, [&](const std::string& name) {
        TEncoderState st;
        IffmpegEncoderPtr e;
        if (dict->find_encoder(name, e) && e) {
            st.known = true;
            st.working = e->is_working();
            st.running = e->running_instances();
        }
        return st;
    }, chosen);
    if (chosen >= 0) dict->find_encoder(list[static_cast<size_t>(chosen)].name, out);
    return r;
}

namespace {
// Passes each call on to a catalogue encoder, so that the command line can be built against
// ITaskEncoder alone. The calls use e_ unchecked: task_encoder is the place that turns away a null
// pointer.
class TCatalogueEncoder final : public ITaskEncoder {
public:
    explicit TCatalogueEncoder(IffmpegEncoderPtr e) : e_(std::move(e)) {}
    std::string long_name() override { return e_->long_name(); }
    std::string codec_name() override { return e_->codec_name(); }
    std::string in_formats() override { return e_->in_formats(); }
    bool cmdline(int32_t n, const TFFconv_video_output& o, std::vector<std::string>& a) override {
        return e_->cmdline(n, o, a);
    }
    bool cmdline(int32_t n, const TFFconv_audio_output& o, std::vector<std::string>& a) override {
        return e_->cmdline(n, o, a);
    }
    void inc_instance() override { e_->inc_instance(); }
    void dec_instance() override { e_->dec_instance(); }

private:
    IffmpegEncoderPtr e_;
};
}  // namespace

ITaskEncoderPtr task_encoder(const IffmpegEncoderPtr& e) {
    if (!e) return nullptr;
    // Each call makes a new wrapper, so two wrappers of one encoder differ as pointers;
    // ffmpeg_command_line therefore compares codec names.
    return std::make_shared<TCatalogueEncoder>(e);
}

namespace {
// The width of an encoder's own "scale=<width>:..." filter.
bool encoder_scale_width(const std::string& filter, int32_t& width) {
    if (filter.rfind("scale=", 0) != 0) return false;
    size_t i = 6;
    int64_t w = 0;
    while (i < filter.size() && filter[i] >= '0' && filter[i] <= '9' && w < 100000) w = w * 10 + (filter[i++] - '0');
    // Requires at least one digit, a colon right after the digits and a width from 1 to 99999. The
    // digit loop stops once the value reaches 100000, so a long number cannot overflow.
    if (i == 6 || i >= filter.size() || filter[i] != ':' || w <= 0 || w >= 100000) return false;
    // One filter, nothing chained after it.
    if (filter.find_first_of(",;[") != std::string::npos) return false;
    width = static_cast<int32_t>(w);
    return true;
}
}  // namespace

// Plans the colours for the stream that is encoded or, in a conversion without video, for the
// first decodable video stream that is not a cover. If no stream matches, the default plan is
// returned.
TColourPlan task_colour_plan(const TFFconv_settings& settings, const std::vector<Tffmpeg_stream_info>& streams,
                             bool can_tonemap) {
    TFFconv_video_output v;
    const bool video = settings.have_video(v, 0);
    TColourPlan plan;
    for (const auto& st : streams)
        if (video ? st.index == v.source_stream
                  : st.codec_type == "video" && st.decodable() && !st.attached_picture()) {
            plan = plan_colour(st, can_tonemap);
            break;
        }
    // The video written is decoded from its own stream, known or not.
    if (video) {
        plan.source_input = v.source_input;
        plan.source_stream = v.source_stream;
    }
    return plan;
}

// Builds the whole ffmpeg call: global options, inputs, the written streams, the output file and
// then an optional preview output. On success used holds each encoder once, with one instance
// counted for it; on failure it is empty, nothing is counted and an exception is thrown.
std::vector<std::string> ffmpeg_command_line(const TCommandLineInputs& in, const TEncoderChooser& choose,
                                             std::vector<ITaskEncoderPtr>& used, const TTaskNote& note) {
    used.clear();
    auto tell = [&](Tlog_kind k, const std::string& t) {
        if (note) note(k, t);
    };
    // Logs the detailed, translated text and throws the fixed one. It does not return, so the code
    // after a call may rely on the checked condition.
    auto fail = [&](const std::string& logged, const char* raised) {
        tell(log::LK_ERROR, logged);
        used.clear();
        throw base::Exception(raised);
    };
    std::vector<ITaskEncoderPtr> met;
    // Two audio tracks with the same codec are one ffmpeg process, so their encoder counts as one
    // running instance.
    auto record = [&](const ITaskEncoderPtr& e) {
        for (const auto& m : met)
            if (m->codec_name() == e->codec_name()) return;
        met.push_back(e);
    };
    const auto& s = in.settings;
    std::vector<std::string> a = {in.ffmpeg_path, "-hide_banner", "-y", "-loglevel", "+level+info"};
    a.insert(a.end(), in.inputs.begin(), in.inputs.end());
    // Number of the next stream in the output file. ffmpeg numbers streams in the order of their
    // -map options, so n must grow by one for each mapped stream and for nothing else.
    int32_t n = 0;
    TFFconv_video_output v;
    const bool video = s.have_video(v, 0);
    const TColourPlan colour = task_colour_plan(s, in.streams, in.can_tonemap);
    TFFconv_audio_output au;
    // A cover beside something else to write (alone it is no conversion).
    const bool cover = in.cover.stream >= 0 && (video || s.have_audio(au, 0));
    if (video) {
        // The video's own options must not reach a cover written beside it
        // (a filter on a copied stream makes ffmpeg refuse the run): they
        // then name the video's stream, as the encoder's options do.
        const std::string own = cover ? ":" + std::to_string(n) : std::string();
        ITaskEncoderPtr enc;
        // Only a result of 3 will do: an encoder that works but is at its limit ends the build
        // here too.
        if (!choose || choose(video_codec_short_name(v.video_codec), enc) != 3 || !enc)
            fail(base::translate("No working codec found for the video format"), "No working video encoder available");
        tell(log::LK_INFO, base::translate_fmt("Video codec: %s", {enc->long_name()}));
        record(enc);
        // Collected apart from the main list so that the encoder's scale filter can be taken out
        // before the options are added.
        std::vector<std::string> own_args;
        if (!enc->cmdline(n, v, own_args))
            fail(base::translate_fmt("Unable to build command line for video codec %s", {enc->long_name()}),
                 "Unable to build command line for video encoding");
        // An encoder that limits the picture's size itself writes a scale
        // filter of its own; only one filter reaches a stream, and ours
        // carries the colours, so that size goes into ours.
        int32_t width = v.video_scaling ? v.video_width : 0;
        for (size_t i = 0; i + 1 < own_args.size();) {
            int32_t limit = 0;
            const bool filter_option = own_args[i] == "-filter:v" || own_args[i] == "-filter:" + std::to_string(n);
            if (filter_option && encoder_scale_width(own_args[i + 1], limit)) {
                // The smaller width wins: with 1920 wanted and an encoder limit of 1280 the
                // picture is scaled to 1280. A width of 0 means that no scaling has been asked for
                // yet.
                if (width <= 0 || limit < width) width = limit;
                own_args.erase(own_args.begin() + static_cast<std::ptrdiff_t>(i),
                               own_args.begin() + static_cast<std::ptrdiff_t>(i) + 2);
                // Erasing the option and its value moves the next argument to position i, so i
                // must not advance.
                continue;
            }
            ++i;
        }
        a.insert(a.end(), own_args.begin(), own_args.end());
        // Frames a new frame rate drops go before the costlier colour work.
        std::string filter;
        if (v.video_framerate) {
            filter = "fps=fps=" + v.video_fps;
            tell(log::LK_INFO, base::translate_fmt("Video framerate: %s", {v.video_fps}));
        }
        if (v.video_scaling)
            tell(log::LK_INFO, base::translate_fmt("Video scaling: %dx%d, color bt709", {v.video_width, v.video_height}));
        for (const auto& [k, t] : colour_log_lines(colour)) tell(k, t);
        const std::string convert = output_colour_filter(colour, width);
        // The parts form one chain separated by commas; a second filter option for the same stream
        // would replace the first instead of adding to it.
        if (!convert.empty()) filter += (filter.empty() ? "" : ",") + convert;
        if (!filter.empty()) a.insert(a.end(), {"-filter" + (cover ? own : std::string(":v")), filter});
        // Every output is 8-bit 4:2:0 tagged BT.709, whatever the encoder's
        // layout: the filters above made its pixels so.
        a.insert(a.end(), {"-pix_fmt" + own, enc->in_formats().rfind("nv12", 0) == 0 ? "nv12" : "yuv420p",
                           "-color_primaries" + own, "bt709", "-color_trc" + own, "bt709", "-colorspace" + own,
                           "bt709"});
        const auto map = picture_stream_map(colour);
        a.insert(a.end(), map.begin(), map.end());
        ++n;
    }
    // Here i counts the audio outputs and n the streams of the output file: with a video written
    // first, audio 0 is stream 1.
    for (int32_t i = 0; s.have_audio(au, i); ++i) {
        ITaskEncoderPtr enc;
        if (!choose || choose(audio_codec_short_name(au.audio_codec), enc) != 3 || !enc)
            fail(base::translate("No working codec found for the audio format"), "No working audio encoder available");
        tell(log::LK_INFO, base::translate_fmt("Audio codec: %s", {enc->long_name()}));
        record(enc);
        if (!enc->cmdline(n, au, a))
            fail(base::translate_fmt("Unable to build command line for audio codec %s", {enc->long_name()}),
                 "Unable to build command line for audio encoding");
        ++n;
    }
    // The cover is always taken from input 0. It comes after the audio, so the stream numbers
    // already given to video and audio are not disturbed.
    if (cover) {
        const std::string on = std::to_string(n);
        a.insert(a.end(), {"-c:" + on, in.cover.copy ? "copy" : "png", "-disposition:" + on, "attached_pic", "-map",
                           base::format("0:%d", {in.cover.stream})});
        tell(log::LK_INFO, base::translate_fmt("Cover picture: stream #%d", {in.cover.stream}));
        ++n;
    }
    TFFconv_subtitle_output st;
    for (int32_t i = 0; s.have_subtt(st, i); ++i) {
        const auto arg = subtitle_codec_argument(s.profile, st.subtitle_codec);
        // Skipped before n grows, so the subtitles after this one still get the right stream
        // number.
        if (arg.empty()) continue;
        a.insert(a.end(), {"-c:" + std::to_string(n), arg, "-map",
                           base::format("%d:%d", {st.source_input, st.source_stream})});
        ++n;
    }
    // Has ffmpeg move the index to the front of the finished MP4, so that playback can start
    // before the whole file has been loaded.
    if (s.profile == econvert_profiles::mp4_safe) a.insert(a.end(), {"-movflags", "+faststart"});
    // The file name closes this output: options added after it belong to the preview.
    a.push_back(in.working_file);
    // The preview shows the video being encoded, one small picture a second
    // (the frames are dropped before they are scaled), decoded from the
    // stream the output converts. A conversion without video decodes none for
    // it: the source's thumbnail stands in.
    if (!in.preview_path.empty() && video) {
        // The map is repeated because -map applies to a single output, and the preview is a second
        // one.
        const auto map = picture_stream_map(colour);
        a.insert(a.end(), map.begin(), map.end());
        a.insert(a.end(), {"-filter:v",
                           "fps=fps=1," + picture_colour_filter(colour, "64:64:force_original_aspect_ratio=decrease"),
                           "-f", "image2pipe", "-vcodec", "png", in.preview_path});
    }
    // Counted last, when nothing can fail any more through fail, so an aborted build leaves no
    // encoder marked as running.
    for (const auto& e : met) e->inc_instance();
    used = std::move(met);
    return a;
}

}  // namespace orvid::engine
