// src/ffmpeg/output_stream.h
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "base/type_info.h"
#include "ffmpeg/json_members.h"

namespace orvid::ffmpeg {

// Value types shared by the encoder catalogue and the conversion engine: codec
// and speed choices, the quality scale of a codec, and the records of one video,
// audio or subtitle stream of a conversion output with its rate control.
// Plain values without locks: whoever owns a record guards it.
//
// Bitrates are kbit/s; a quality is a percentage, 0 worst, 100 best, reaching a
// codec's own scale (CRF, quantizer, VBR level) through its TFFmpegCodecQRange.

enum class ehw_flavor : uint8_t { software, hardware, hybrid };
enum class ecodec_type : uint8_t { none, video, audio, subtitle, attachment };
enum class evideo_codec : uint8_t { none, copy, avc, hevc, av1, vp9 };
enum class eaudio_codec : uint8_t { none, copy, aac, ac3, opus, mp3 };
// mov_text: the text subtitles an MP4 file carries (other text subtitles are
// turned into it).
enum class esubtitle_codec : uint8_t { none, copy, ass, srt, dvd, bd, mov_text };
enum class eencoding_speed : uint8_t { normal, streaming, slow, double_pass };
// Stored in JSON as its ordinal, unlike the other enumerations.
enum class eratecontrol_preset : uint8_t { automatic, bitrate, quality, both };
enum class ecodec_test_state : uint8_t { unavailable, untested, testing, tested_broken, tested_working };
using ehw_flavor_set = base::TSet<ehw_flavor, 1>;

ORVID_DECLARE_TYPE(ehw_flavor);
ORVID_DECLARE_TYPE(ecodec_type);
ORVID_DECLARE_TYPE(evideo_codec);
ORVID_DECLARE_TYPE(eaudio_codec);
ORVID_DECLARE_TYPE(esubtitle_codec);
ORVID_DECLARE_TYPE(eencoding_speed);
ORVID_DECLARE_TYPE(eratecontrol_preset);
ORVID_DECLARE_TYPE(ecodec_test_state);

// The quality scale of one codec. On a CRF or quantizer scale the worst value
// is numerically larger than the best; on a percentage scale it is smaller.
struct TFFmpegCodecQRange {
    int32_t absolute_worst = 0;   // value at quality 0 %
    int32_t reasonable_worst = 0;
    int32_t reasonable_default = 0;
    int32_t reasonable_best = 0;
    int32_t absolute_best = 0;    // value at quality 100 %
    int32_t automatic_default = 0;
};

inline constexpr TFFmpegCodecQRange qrange_avc{51, 28, 23, 17, 1, -1};
inline constexpr TFFmpegCodecQRange qrange_mf{0, 25, 50, 75, 100, -1};
inline constexpr TFFmpegCodecQRange qrange_hevc{51, 34, 28, 22, 1, -1};
inline constexpr TFFmpegCodecQRange qrange_vp9{63, 35, 31, 15, 0, -1};
inline constexpr TFFmpegCodecQRange qrange_mp3{9, 6, 4, 3, 0, -1};
inline constexpr TFFmpegCodecQRange qrange_av1{63, 55, 35, 25, 0, -1};
inline constexpr TFFmpegCodecQRange qrange_rav1e{255, 200, 100, 50, 0, -1};

// The scale value of a quality percentage (clamped into 0..100 first), rounded
// to the nearest integer, halves to even.
int32_t quality_to_q(float quality, const TFFmpegCodecQRange& range);
// The quality percentage of a scale value, clamped into 0..100.
float q_to_quality(int32_t q, const TFFmpegCodecQRange& range);
// The sample rate an output of the codec holds, from the source's rate: the
// source's own when the codec's encoder takes it, else the one ffmpeg's
// format negotiation picks from the rates the encoder takes (the nearest,
// the first of two as near in the encoder's order). Opus is always decoded
// at 48 kHz, which players show. A rate unknown (0 or less) stays as it is,
// and so does any rate for copy or none.
int32_t codec_output_samplerate(eaudio_codec codec, int32_t source_rate);
// Bitrate factor of a CRF relative to CRF 23 (1 for a negative CRF).
double avc_crf_factor(int32_t crf);
double hevc_crf_factor(int32_t crf);
// Modelled bitrate in kbit/s of a picture size at a CRF.
double avc_sane_bitrate(int32_t width, int32_t height, int32_t crf);
double hevc_sane_bitrate(int32_t width, int32_t height, int32_t crf);

// The rate control of one output stream: the user's choice and the limits,
// sane values and slider bounds that the preset routines compute for a codec.
// Only the preset and the user's values are stored; the rest is recomputed.
struct TFFconv_ratecontrol {
    eratecontrol_preset preset = eratecontrol_preset::automatic;
    evideo_codec video_codec = evideo_codec::none;
    eaudio_codec audio_codec = eaudio_codec::none;
    int32_t min_bitrate = 0;
    int32_t max_bitrate = 0;
    int32_t sane_min_bitrate = 0;
    int32_t sane_max_bitrate = 0;
    int32_t sane_bitrate = 0;
    std::vector<int32_t> bitrate_table;  // ascending; bitrates snap to it when not empty
    float sane_min_quality = 0;
    float sane_max_quality = 0;
    float sane_quality = 0;
    int32_t quality_steps = 0;
    float user_quality = 0;
    int32_t user_bitrate = 0;
    bool have_user_bitrate = false;
    bool have_user_quality = false;
    bool have_q_mode = false;
    bool have_b_mode = false;
    // Shared storage: picture size for a video stream, channels and sample
    // rate for an audio stream.
    int32_t v_width = 0;
    int32_t v_height = 0;
    int32_t& a_channels() { return v_width; }
    int32_t& a_samplerate() { return v_height; }
    int32_t a_channels() const { return v_width; }
    int32_t a_samplerate() const { return v_height; }

    void preset_video_limits(evideo_codec aCodec, int32_t width, int32_t height);
    void preset_audio_limits(eaudio_codec aCodec, int32_t nchannels, int32_t nsamplerate);
    int32_t getcurrent_bitrate() const;
    float getcurrent_quality() const;
    void setcurrent_bitrate(int32_t Value);
    void setcurrent_quality(float Value);
    int32_t adjust_bitrate(int32_t abitrate) const;
    int32_t estimate_current_bitrate() const;
    float estimate_current_quality(float amin, float amax, bool on_sane) const;
    // Slider bounds; 0 and the outputs untouched when the codec has no such mode.
    double bitrate_trackbar(double& aMin, double& aMax, double& aStep, bool ause_sane) const;
    double q_trackbar(double& aMin, double& aMax, double& aStep, bool ause_sane) const;
    // Without an object: the whole record reset, false.
    bool LoadFromJson(const TJson& Js);
    void SaveToJson(TJson& Js) const;
};

// Whether the command line of an output under this rate control carries a
// quality: every video encoder's does (CRF or quantizer), of the audio
// encoders only LAME's (MP3); the others take a bit rate alone, whatever
// the preset says.
bool quality_reaches_command_line(const TFFconv_ratecontrol& rc);

// One video stream of a conversion output. source_infos points at the probed
// stream record of the task's probe result (set at run time, never stored);
// the probe result must outlive its use.
struct TFFconv_video_output {
    bool enabled = false;
    int32_t source_input = 0;
    int32_t source_stream = 0;
    const void* source_infos = nullptr;
    double source_duration = 0;
    int64_t source_datasize = 0;
    evideo_codec video_codec = evideo_codec::none;
    std::string video_lang;
    int32_t video_width = 0;
    int32_t video_height = 0;
    bool video_scaling = false;
    bool video_framerate = false;
    eencoding_speed encoding_speed = eencoding_speed::normal;
    TFFconv_ratecontrol rate_control;
    std::string video_fps;
    std::string video_aspect_ratio;

    int64_t estimate_raw_datasize(double aduration) const;
    bool LoadFromJson(const TJson& Js);
    void SaveToJson(TJson& Js) const;
};

struct TFFconv_audio_output {
    bool enabled = false;
    int32_t source_input = 0;
    int32_t source_stream = 0;
    const void* source_infos = nullptr;
    double source_duration = 0;
    int64_t source_datasize = 0;
    eaudio_codec audio_codec = eaudio_codec::none;
    std::string audio_lang;
    int32_t audio_kbps = 0;
    int32_t audio_samplerate = 0;
    int32_t audio_channels = 0;
    bool force_samplerate = false;
    bool force_channels = false;
    std::string audio_layout;  // an ffmpeg channel-layout name or "unknown"
    bool force_layout = false;
    TFFconv_ratecontrol rate_control;  // not stored: recomputed by its preset routine

    int64_t estimate_raw_datasize(double aduration) const;
    bool LoadFromJson(const TJson& Js);
    void SaveToJson(TJson& Js) const;
};

struct TFFconv_subtitle_output {
    bool enabled = false;
    int32_t source_input = 0;
    int32_t source_stream = 0;
    const void* source_infos = nullptr;
    int64_t source_datasize = 0;
    esubtitle_codec subtitle_codec = esubtitle_codec::none;
    std::string subtitle_lang;

    int64_t estimate_raw_datasize() const;
    bool LoadFromJson(const TJson& Js);
    void SaveToJson(TJson& Js) const;
};

}  // namespace orvid::ffmpeg
