// Limits and estimates at the edges of their arithmetic, and the test item
// record with its identity.
#include <gtest/gtest.h>

#include <cmath>

#include "base/json_text.h"
#include "ffmpeg/codec_records.h"
#include "ffmpeg/output_stream.h"

using namespace orvid::ffmpeg;

// Both sides must be positive on their own: the product of -4 and -4 is 16 and would pass a test
// of the pixel count alone. 65536 x 65536 is 2^32, which is 0 in 32 bits, so the count needs a
// wider type or this picture looks empty.
TEST(RateControlEdges, PictureSizes) {
    struct Case { int w, h; bool zero; const char* why; };
    const Case cases[] = {
        {0, 1080, true, "no width: no sane bitrate (the size term has no logarithm)"},
        {-4, -4, true, "negative sizes whose product is positive"},
        {1920, 0, true, "no height"},
        {65536, 65536, false, "more pixels than 32 bits hold: still a large picture"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        TFFconv_ratecontrol rc;
        rc.preset_video_limits(evideo_codec::avc, c.w, c.h);
        if (c.zero) {
            EXPECT_EQ(rc.sane_bitrate, 0);
            EXPECT_EQ(rc.sane_min_bitrate, 0);
            EXPECT_EQ(rc.sane_max_bitrate, 0);
        } else {
            EXPECT_GT(rc.sane_bitrate, 11946);  // above the 4K figure
        }
    }
}

TEST(RateControlEdges, SizeEstimateIn64Bits) {
    TFFconv_video_output v;
    v.video_codec = evideo_codec::avc;
    v.rate_control.preset_video_limits(evideo_codec::avc, 1920, 1080);
    v.rate_control.preset = eratecontrol_preset::both;
    v.rate_control.user_bitrate = 150000;  // 150 Mbit/s: 1.5e11 bit/s x 1000 passes 32 bits
    // The result is 67,500,000,000 bytes. The int64_t on the first factor keeps the expected
    // product itself in 64 bits.
    EXPECT_EQ(v.estimate_raw_datasize(3600), int64_t{150000} * 1000 * 3600 / 8);
    // A source duration of 60 is used instead of the 3600 passed in, which gives 1,125,000,000
    // bytes.
    v.source_duration = 60;
    EXPECT_EQ(v.estimate_raw_datasize(3600), int64_t{150000} * 1000 * 60 / 8);
    TFFconv_audio_output a;
    a.rate_control.preset_audio_limits(eaudio_codec::aac, 2, 48000);
    a.rate_control.preset = eratecontrol_preset::both;
    // 3000000 x 1000 is 3e9 bit/s, past the signed 32-bit limit of 2147483647 before the duration
    // is applied.
    a.rate_control.user_bitrate = 3000000;
    EXPECT_EQ(a.estimate_raw_datasize(10), int64_t{3000000} * 1000 * 10 / 8);
}

TEST(TestItem, JsonAndIdentity) {
    TFFmpegCodecTestItem t;
    t.format_name = "h264";
    t.codec_name = "libx264";
    t.codec_type = ecodec_type::video;
    t.hw_flavor = ehw_flavor::hardware;
    t.test_duration = "10";
    t.video_resolution = "1920x1080";
    t.video_framerate = "30";
    t.audio_channels = "2";  // no part of a video test
    t.cmdline = "-crf 23";
    const uint64_t key = t.test_key();
    t.success = true;
    t.speed = 2.5f;
    t.test_timestamp = 1700000000;
    t.test_file = "/w/encode_test-h264_hardware-libx264.mkv";
    EXPECT_EQ(t.test_key(), key) << "results are no part of the identity";
    TFFmpegCodecTestItem other = t;
    other.cmdline = "-crf 24";
    EXPECT_NE(other.test_key(), key);

    TJson tj = TJson::object();
    t.SaveToJson(tj);
    EXPECT_FALSE(tj.contains("audio_channels"));
    EXPECT_EQ(tj["hw_flavor"], "hardware");
    EXPECT_EQ(tj["codec_type"], "video");
    TFFmpegCodecTestItem back;
    ASSERT_TRUE(back.LoadFromJson(tj));
    // back has no audio_channels while t still holds "2", so equal keys also show that the key of
    // a video test leaves that field out.
    EXPECT_EQ(back.test_key(), key);
    EXPECT_TRUE(back.success);
    EXPECT_FLOAT_EQ(back.speed, 2.5f);
    EXPECT_EQ(back.test_timestamp, 1700000000);
    EXPECT_EQ(back.test_file, t.test_file);
    {
        SCOPED_TRACE("a working folder whose name is no UTF-8 (Latin-1), through the catalogue's stored text");
        TFFmpegCodecTestItem latin = t;
        // 0xE9 followed by 'o' is no valid UTF-8 sequence, so the stored text has to carry the raw
        // byte in some form that loading turns back into the same path.
        latin.test_file = "/w/vid\xe9os/encode_test-h264_hardware-libx264.mkv";
        latin.log_file = "/w/vid\xe9os/encode_test-h264_hardware-libx264.log";
        TJson lj = TJson::object();
        latin.SaveToJson(lj);
        TJson stored;
        ASSERT_TRUE(orvid::base::parse_json_text(json_record_text(lj), stored));
        ASSERT_TRUE(back.LoadFromJson(stored));
        EXPECT_EQ(back.test_file, latin.test_file);
        EXPECT_EQ(back.log_file, latin.log_file);
    }
    // An identifier of no member ends on a valid value.
    tj["codec_type"] = "hologram";
    // An unknown type does not fail the load. It becomes none, and the resolution back held from
    // the load before ends empty.
    ASSERT_TRUE(back.LoadFromJson(tj));
    EXPECT_EQ(back.codec_type, ecodec_type::none);
    EXPECT_EQ(back.video_resolution, "");
    // A null JSON value is refused and also resets the record, unlike the definition below, which
    // keeps its values.
    EXPECT_FALSE(back.LoadFromJson(TJson()));
    EXPECT_EQ(back.codec_name, "");

    TffmpegCodecDefinition d;
    d.codec_name = "kept";
    EXPECT_FALSE(d.LoadFromJson(TJson()));
    EXPECT_EQ(d.codec_name, "kept") << "a definition stays without an object";
}
