// The output a conversion's settings describe for the task information
// window: format, then every enabled stream with codec, encoder and settings.
#include <gtest/gtest.h>

#include "engine/task_information.h"

using namespace orvid;
using namespace orvid::engine;

namespace {

// Builds a fresh value on each call, so a test can change its copy without affecting the others.
// The expected strings below depend on these numbers.
TFFconv_settings mp4_settings() {
    TFFconv_settings s;
    s.profile = settings::econvert_profiles::mp4_safe;
    s.final_ext = ".mp4";
    TFFconv_video_output v;
    v.enabled = true;
    v.video_codec = ffmpeg::evideo_codec::avc;
    v.video_width = 640;
    v.video_height = 360;
    v.rate_control.preset = ffmpeg::eratecontrol_preset::quality;
    v.rate_control.have_user_quality = true;
    // A fractional value on purpose: the description shows whole percent, so 62.4 must read
    // "quality 62%".
    v.rate_control.user_quality = 62.4f;
    s.out_videos.push_back(v);
    // Placed ahead of the enabled audio output, so the test also shows that a skipped entry takes
    // no output index.
    TFFconv_audio_output off;  // a disabled stream is not written
    off.audio_codec = ffmpeg::eaudio_codec::aac;
    s.out_audios.push_back(off);
    TFFconv_audio_output a;
    a.enabled = true;
    a.audio_codec = ffmpeg::eaudio_codec::ac3;
    a.audio_kbps = 1536;  // the source's (PCM): not what the output holds
    a.rate_control.preset = ffmpeg::eratecontrol_preset::bitrate;
    a.rate_control.have_user_bitrate = true;
    a.rate_control.user_bitrate = 192;
    a.audio_samplerate = 48000;
    a.audio_channels = 2;
    a.audio_lang = "fra";
    s.out_audios.push_back(a);
    TFFconv_subtitle_output t;
    t.enabled = true;
    t.subtitle_codec = ffmpeg::esubtitle_codec::copy;
    t.subtitle_lang = "eng";
    s.out_stts.push_back(t);
    return s;
}

// Stands in for the encoder lookup. It knows only "h264"; the empty string for any other name is
// what makes the ac3 stream read "no working encoder".
std::string namer(const std::string& short_name) {
    return short_name == "h264" ? "libx264 (H.264 / AVC)" : std::string();
}

}  // namespace

TEST(TaskTarget, StreamsInOutputOrderWithEncoderAndSettings) {
    const TTaskTargetInfo t = describe_conversion_target(mp4_settings(), namer);
    EXPECT_EQ(t.format, "mp4 safe (" + mp4_settings().file_extension() + ")");
    // ASSERT rather than EXPECT, because the loop below indexes three entries and must not run on
    // a shorter list.
    ASSERT_EQ(t.streams.size(), 3u) << "the disabled audio stream is left out";
    struct Want {
        int32_t index;
        const char* type;
        const char* detail;
        const char* why;
    };
    // Indexes count the written streams across all types: the ac3 output is second in out_audios,
    // yet gets index 1, right after the video at 0.
    const Want want[] = {
        {0, "video", "h264, libx264 (H.264 / AVC), 640x360, quality 62%", "the encoder and the chosen quality"},
        {1, "audio", "ac3, no working encoder, 192 kbit/s, 48000 Hz, 2 channel(s) (fra)",
         "a codec nothing can encode says so; the encoder's bit rate"},
        {2, "subtitle", "stream copy (eng)", "subtitles are copied"},
    };
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(want[i].why);
        EXPECT_EQ(t.streams[i].index, want[i].index);
        EXPECT_EQ(t.streams[i].codec_type, want[i].type);
        EXPECT_EQ(t.streams[i].detail, want[i].detail);
    }
}

TEST(TaskTarget, RateControlTexts) {
    // A user value of 0 means the case sets no user bit rate.
    struct Case {
        ffmpeg::eratecontrol_preset preset;
        int32_t sane, user;
        const char* tail;
    };
    // With the automatic preset, a sane bitrate of 1500 is shown as an approximate rate and 0
    // drops the figure. With the bitrate preset, the user's 900 is shown and the sane 1500 is not.
    const Case cases[] = {
        {ffmpeg::eratecontrol_preset::automatic, 1500, 0, "automatic rate, about 1500 kbit/s"},
        {ffmpeg::eratecontrol_preset::automatic, 0, 0, "automatic rate"},
        {ffmpeg::eratecontrol_preset::bitrate, 1500, 900, "900 kbit/s"},
    };
    for (const auto& c : cases) {
        TFFconv_settings s = mp4_settings();
        // Only the video output remains, so exactly one stream is expected.
        s.out_audios.clear();
        s.out_stts.clear();
        auto& rc = s.out_videos[0].rate_control;
        // Clears the quality preset and the 62.4 set by mp4_settings(), so each case starts from
        // default rate control.
        rc = {};
        rc.preset = c.preset;
        rc.sane_bitrate = c.sane;
        if (c.user) {
            rc.have_user_bitrate = true;
            rc.user_bitrate = c.user;
        }
        s.out_videos[0].video_width = 0;  // size unknown: not shown
        const auto t = describe_conversion_target(s, namer);
        ASSERT_EQ(t.streams.size(), 1u);
        EXPECT_EQ(t.streams[0].detail, std::string("h264, libx264 (H.264 / AVC), ") + c.tail);
    }
    // The size of 640x360 and the quality are still set here, so the short text shows that copying
    // suppresses them. The namer has no entry for "copy" either, but "no working encoder" must not
    // appear.
    TFFconv_settings copy = mp4_settings();
    copy.out_videos[0].video_codec = ffmpeg::evideo_codec::copy;
    EXPECT_EQ(describe_conversion_target(copy, namer).streams[0].detail, "copy, stream copy")
        << "a copied stream has no encoder and no settings";
}

// Each subtitle stream by the codec the output holds, as ffprobe names it.
TEST(TaskTarget, SubtitlesByTheCodecTheOutputHolds) {
    using settings::econvert_profiles;
    using ffmpeg::esubtitle_codec;
    struct Case {
        econvert_profiles profile;
        esubtitle_codec codec;
        const char* source_codec;
        const char* detail;
    };
    // For converted subtitles the name depends on the profile as well as the chosen codec: ass
    // becomes "webvtt" under webm_normal but stays "ass" under hype_av1. For copied ones it is the
    // source stream's codec name.
    const Case cases[] = {
        {econvert_profiles::mp4_safe, esubtitle_codec::mov_text, "subrip", "mov_text (eng)"},
        {econvert_profiles::mp4_safe, esubtitle_codec::copy, "mov_text", "mov_text, stream copy (eng)"},
        {econvert_profiles::webm_normal, esubtitle_codec::ass, "ass", "webvtt (eng)"},
        {econvert_profiles::hevc_normal, esubtitle_codec::srt, "mov_text", "subrip (eng)"},
        {econvert_profiles::hype_av1, esubtitle_codec::ass, "ssa", "ass (eng)"},
        {econvert_profiles::hevc_normal, esubtitle_codec::copy, "hdmv_pgs_subtitle",
         "hdmv_pgs_subtitle, stream copy (eng)"},
    };
    // Entries 0 and 1 stay default. The subtitle sits at position 2 and also carries index 2,
    // matching source_stream below.
    std::vector<Tffmpeg_stream_info> streams(3);
    streams[2].index = 2;
    streams[2].codec_type = "subtitle";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.detail);
        TFFconv_settings s;
        s.profile = c.profile;
        TFFconv_subtitle_output t;
        t.enabled = true;
        t.source_stream = 2;
        t.subtitle_codec = c.codec;
        t.subtitle_lang = "eng";
        s.out_stts.push_back(t);
        // The vector is shared by all cases; only the codec name changes, and it must be set
        // before the call that reads it.
        streams[2].codec_name = c.source_codec;
        // Passing the source streams lets a copied subtitle be named; the first test omits them
        // and gets just "stream copy (eng)".
        const auto info = describe_conversion_target(s, namer, nullptr, &streams);
        ASSERT_EQ(info.streams.size(), 1u);
        EXPECT_EQ(info.streams[0].codec_type, "subtitle");
        EXPECT_EQ(info.streams[0].detail, c.detail);
    }
}
