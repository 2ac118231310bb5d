// src/settings/encoder_source.cpp
// The encoder preference lists offer the encoders of the encoder catalogue,
// every one of them, working or not.
#include "settings/settings_internal.h"

#include "ffmpeg/encoder_dictionary.h"

namespace orvid::settings {

namespace {

// Turns the name of an encoder list into the choices it offers, by asking the ffmpeg encoder
// dictionary for one codec and copying three texts from each encoder found. Video and audio names
// go to separate dictionary calls, and a name that matches no branch gives an empty list. The
// function leaves this unit only as a callable, which the settings catalogue uses when no other
// source was set.
std::vector<TEncoderChoice> catalogue_list(const std::string& list_name) {
    using ffmpeg::eaudio_codec;
    using ffmpeg::evideo_codec;
    auto dict = ffmpeg::get_encoder_dictionary();
    std::vector<ffmpeg::IffmpegEncoderPtr> found;
    if (list_name == "h264") found = dict->list_video_encoders(evideo_codec::avc, true);
    else if (list_name == "hevc") found = dict->list_video_encoders(evideo_codec::hevc, true);
    else if (list_name == "vp9") found = dict->list_video_encoders(evideo_codec::vp9, true);
    else if (list_name == "av1") found = dict->list_video_encoders(evideo_codec::av1, true);
    else if (list_name == "ac3") found = dict->list_audio_encoders(eaudio_codec::ac3, true);
    else if (list_name == "aac") found = dict->list_audio_encoders(eaudio_codec::aac, true);
    else if (list_name == "opus") found = dict->list_audio_encoders(eaudio_codec::opus, true);
    else if (list_name == "mp3") found = dict->list_audio_encoders(eaudio_codec::mp3, true);
    std::vector<TEncoderChoice> out;
    for (const auto& e : found) {
        auto d = e->definition();
        // The order matters: the catalogue joins the first two as name=caption and shows the third
        // as help.
        out.push_back({d.codec_name, d.caption, e->long_name()});
    }
    return out;
}

}  // namespace

std::function<std::vector<TEncoderChoice>(const std::string&)> catalogue_encoder_list_source() {
    return &catalogue_list;
}

}  // namespace orvid::settings
