// src/ffmpeg/codec_records.cpp
#include "ffmpeg/codec_records.h"

#include "base/core_interfaces.h"
#include "base/rtti.h"
#include "base/string_hash.h"

namespace orvid::ffmpeg {

namespace {

// Stores codec definitions and encoder test items as JSON, reads them back, and gives a test its
// progress text and hash key. Enumerations travel as names: read_enum takes the caller's fallback
// when the member is missing, is no string or names no known value, so a bad enumeration does not
// make a load fail. LoadFromJson returns false only for a value that is no object. In a test item,
// codec_type decides which of the video or audio fields are stored, read and hashed.
template <typename E>
void read_enum(const TJson& js, std::string_view name, E& value, E fallback) {
    const TJson* m = json_member(js, name);
    E v = fallback;
    if (m && m->is_string() && base::name_to_enum(v, m->get<std::string>())) {
        value = v;
        return;
    }
    value = fallback;
}

}  // namespace

// q_range keeps the value it had, so a caller that needs it must get it from elsewhere than the
// JSON.
bool TffmpegCodecDefinition::LoadFromJson(const TJson& Js) {
    if (!Js.is_object()) return false;
    read_enum(Js, "codec_type", codec_type, ecodec_type::none);
    read_enum(Js, "video_codec", video_codec, evideo_codec::none);
    read_enum(Js, "audio_codec", audio_codec, eaudio_codec::none);
    read_enum(Js, "subtt_codec", subtt_codec, esubtitle_codec::none);
    format_name = json_str(Js, "format_name");
    codec_name = json_str(Js, "codec_name");
    long_name = json_str(Js, "long_name");
    caption = json_str(Js, "caption");
    in_formats = json_str(Js, "in_formats");
    return true;
}

// Names rather than numbers keep stored records readable when enumerators are reordered; a renamed
// one loads as none.
void TffmpegCodecDefinition::SaveToJson(TJson& Js) const {
    Js["codec_type"] = base::enum_to_name(codec_type);
    Js["video_codec"] = base::enum_to_name(video_codec);
    Js["audio_codec"] = base::enum_to_name(audio_codec);
    Js["subtt_codec"] = base::enum_to_name(subtt_codec);
    Js["format_name"] = format_name;
    Js["codec_name"] = codec_name;
    Js["long_name"] = long_name;
    Js["caption"] = caption;
    Js["in_formats"] = in_formats;
}

std::string TFFmpegCodecTestItem::description() const {
    switch (codec_type) {
        case ecodec_type::video:
            return base::translate_fmt("Testing Video %s %s, %s fps (%s %s), please wait...",
                                       {format_name, video_resolution, video_framerate, codec_name,
                                        base::enum_to_name(hw_flavor)});
        case ecodec_type::audio:
            return base::translate_fmt("Testing Audio %s %s Hz, %s ch. (%s %s), please wait...",
                                       {format_name, audio_samplerate, audio_channels, codec_name,
                                        base::enum_to_name(hw_flavor)});
        default:
            return {};
    }
}

// Paths, verdict, speed and timestamp stay out, so running a test again does not change its key.
// Reordering the parts or renaming an enumerator does, and results filed under the old keys would
// no longer match.
uint64_t TFFmpegCodecTestItem::test_key() const {
    std::string s = format_name + codec_name + base::enum_to_name(codec_type) + base::enum_to_name(encoder_speed) +
                    base::enum_to_name(hw_flavor) + test_duration;
    // Only the fields of the item's own type count. Saving and loading keep just those too, so
    // leftovers of the other type cannot make a reloaded item's key differ.
    if (codec_type == ecodec_type::video)
        s += video_resolution + video_framerate;
    else if (codec_type == ecodec_type::audio)
        s += audio_samplerate + audio_channels;
    s += cmdline;
    return base::hash64(s.data(), s.size(), base::hash64_default_seed());
}

bool TFFmpegCodecTestItem::LoadFromJson(const TJson& Js) {
    // Unlike a codec definition, a test item does not keep its old contents here, so a reused
    // record cannot show an earlier result.
    if (!Js.is_object()) {
        *this = TFFmpegCodecTestItem{};
        return false;
    }
    format_name = json_str(Js, "format_name");
    codec_name = json_str(Js, "codec_name");
    // Must be read before the branch below, which picks the members to load by it.
    read_enum(Js, "codec_type", codec_type, ecodec_type::none);
    read_enum(Js, "encoder_speed", encoder_speed, eencoding_speed::normal);
    read_enum(Js, "hw_flavor", hw_flavor, ehw_flavor::software);
    test_duration = json_str(Js, "test_duration");
    // All four are emptied first because the record may be reused: a video item loaded over an
    // audio one would otherwise keep the old sample rate and channels.
    video_resolution.clear();
    video_framerate.clear();
    audio_samplerate.clear();
    audio_channels.clear();
    if (codec_type == ecodec_type::video) {
        video_resolution = json_str(Js, "video_resolution");
        video_framerate = json_str(Js, "video_framerate");
    } else if (codec_type == ecodec_type::audio) {
        audio_samplerate = json_str(Js, "audio_samplerate");
        audio_channels = json_str(Js, "audio_channels");
    }
    log_file = json_path(Js, "log_file");
    test_file = json_path(Js, "test_file");
    success = json_bool(Js, "success");
    started = json_bool(Js, "started");
    speed = static_cast<float>(json_double(Js, "speed"));
    cmdline = json_str(Js, "cmdline");
    test_timestamp = json_int64(Js, "test_timestamp");
    return true;
}

void TFFmpegCodecTestItem::SaveToJson(TJson& Js) const {
    Js["format_name"] = format_name;
    Js["codec_name"] = codec_name;
    Js["codec_type"] = base::enum_to_name(codec_type);
    Js["encoder_speed"] = base::enum_to_name(encoder_speed);
    Js["hw_flavor"] = base::enum_to_name(hw_flavor);
    Js["test_duration"] = test_duration;
    // Js is not cleared, so pass a fresh object: members of the other type already in it would
    // stay. An item that is neither video nor audio writes none of the four.
    if (codec_type == ecodec_type::video) {
        Js["video_resolution"] = video_resolution;
        Js["video_framerate"] = video_framerate;
    } else if (codec_type == ecodec_type::audio) {
        Js["audio_samplerate"] = audio_samplerate;
        Js["audio_channels"] = audio_channels;
    }
    // Paths in the working folder, as the bytes they are.
    Js["log_file"] = json_path_value(log_file);
    Js["test_file"] = json_path_value(test_file);
    Js["success"] = success;
    Js["started"] = started;
    Js["speed"] = json_number(speed);
    Js["cmdline"] = cmdline;
    Js["test_timestamp"] = test_timestamp;
}

}  // namespace orvid::ffmpeg
