// Quality scales, the bitrate model, rate-control limits and estimates, and
// the JSON forms of the output records and test items.
#include <gtest/gtest.h>

#include <cmath>

#include "ffmpeg/codec_records.h"
#include "ffmpeg/output_stream.h"

using namespace orvid::ffmpeg;

// Spot checks of the percent scale, with the rounding and the degenerate range. On avc, 70 percent
// is 51 - 0.7 * 50 = 16.
TEST(QualityScale, Mapping) {
    EXPECT_EQ(quality_to_q(150, qrange_avc), 1);
    EXPECT_EQ(quality_to_q(-5, qrange_avc), 51);
    EXPECT_EQ(quality_to_q(70, qrange_avc), 16);
    EXPECT_EQ(quality_to_q(50, qrange_mp3), 4);  // 4.5, halves to even
    EXPECT_EQ(quality_to_q(NAN, qrange_avc), 51);
    EXPECT_FLOAT_EQ(q_to_quality(60, qrange_avc), 0);
    EXPECT_FLOAT_EQ(q_to_quality(23, qrange_avc), 56);
    EXPECT_FLOAT_EQ(q_to_quality(28, qrange_hevc), 46);
    EXPECT_NEAR(q_to_quality(31, qrange_vp9), 50.79, 0.01);
    EXPECT_NEAR(q_to_quality(4, qrange_mp3), 55.56, 0.01);
    // Both ends of a default range are equal, so the usual division by its width has no meaning;
    // the result is a plain 0.
    EXPECT_FLOAT_EQ(q_to_quality(5, TFFmpegCodecQRange{}), 0);  // a scale without extent
}

TEST(RateControl, VideoLimits) {
    struct Case { evideo_codec codec; int w, h; int sane, lo, hi, min, max, steps; float q, qlo, qhi; };
    // A width or height of zero or less leaves the sane rates at 0, while the hard limits and the
    // quality values, which do not depend on the picture, are set as usual. Two negative sides
    // must not multiply into a valid area. The vp9 percents are rounded to two decimals, hence the
    // tolerance of 0.01 below.
    const Case cases[] = {
        {evideo_codec::avc, 1920, 1080, 3930, 982, 15720, 5, 150000, 50, 56, 46, 68},
        {evideo_codec::hevc, 1920, 1080, 3952, 1976, 11856, 5, 150000, 50, 46, 34, 58},
        {evideo_codec::av1, 1920, 1080, 3161, 790, 12644, 5, 150000, 50, 46, 34, 58},
        {evideo_codec::vp9, 1920, 1080, 3161, 790, 12644, 2, 100000, 63, 50.79f, 44.44f, 76.19f},
        {evideo_codec::avc, 1280, 720, 2093, 523, 8372, 5, 150000, 50, 56, 46, 68},
        {evideo_codec::hevc, 3840, 2160, 12013, 6006, 36039, 5, 150000, 50, 46, 34, 58},
        {evideo_codec::vp9, 640, 360, 568, 142, 2272, 2, 100000, 63, 50.79f, 44.44f, 76.19f},
        // No picture: no sane bitrate.
        {evideo_codec::avc, 0, 1080, 0, 0, 0, 5, 150000, 50, 56, 46, 68},
        {evideo_codec::hevc, -4, -4, 0, 0, 0, 5, 150000, 50, 46, 34, 58},
        {evideo_codec::copy, 1920, 1080, 0, 0, 0, 0, 0, 0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << static_cast<int>(c.codec) << " " << c.w << "x" << c.h);
        TFFconv_ratecontrol rc;
        rc.bitrate_table = {1, 2};
        rc.preset_video_limits(c.codec, c.w, c.h);
        EXPECT_EQ(rc.sane_bitrate, c.sane);
        EXPECT_EQ(rc.sane_min_bitrate, c.lo);
        EXPECT_EQ(rc.sane_max_bitrate, c.hi);
        EXPECT_EQ(rc.min_bitrate, c.min);
        EXPECT_EQ(rc.max_bitrate, c.max);
        EXPECT_EQ(rc.quality_steps, c.steps);
        EXPECT_NEAR(rc.sane_quality, c.q, 0.01);
        EXPECT_NEAR(rc.sane_min_quality, c.qlo, 0.01);
        EXPECT_NEAR(rc.sane_max_quality, c.qhi, 0.01);
        // Presetting for video leaves no audio codec in force.
        EXPECT_EQ(rc.audio_codec, eaudio_codec::none);
    }
    // A picture too large for 32 bits of pixels is still a large picture.
    TFFconv_ratecontrol big;
    // 65536 * 65536 is 2^32, which would wrap to 0 in 32 bits and look like no picture at all.
    big.preset_video_limits(evideo_codec::avc, 65536, 65536);
    EXPECT_GT(big.sane_bitrate, 11946);
}

TEST(RateControl, AudioLimits) {
    struct Case { eaudio_codec codec; int n; int sane, lo, hi; };
    // For mp3, six channels get 160, 64 and 224, no more than a stereo stream would. An aac count
    // without a row keeps the seeds, and their three different values would reveal a mix-up
    // between the fields.
    const Case cases[] = {
        {eaudio_codec::aac, 1, 96, 48, 112},   {eaudio_codec::aac, 2, 128, 72, 192},
        {eaudio_codec::aac, 6, 296, 200, 392}, {eaudio_codec::aac, 9, -7, -8, -9},  // left as they were
        {eaudio_codec::aac, 0, -7, -8, -9},    {eaudio_codec::ac3, 0, 160, 96, 256},
        {eaudio_codec::ac3, 6, 448, 256, 512}, {eaudio_codec::opus, 7, 320, 256, 450},
        {eaudio_codec::opus, 6, 192, 128, 256}, {eaudio_codec::mp3, 6, 160, 64, 224},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << static_cast<int>(c.codec) << " n=" << c.n);
        TFFconv_ratecontrol rc;
        rc.sane_bitrate = -7;
        rc.sane_min_bitrate = -8;
        rc.sane_max_bitrate = -9;
        rc.preset_audio_limits(c.codec, c.n, 48000);
        EXPECT_EQ(rc.sane_bitrate, c.sane);
        EXPECT_EQ(rc.sane_min_bitrate, c.lo);
        EXPECT_EQ(rc.sane_max_bitrate, c.hi);
        EXPECT_EQ(rc.a_channels(), c.n);
        EXPECT_EQ(rc.a_samplerate(), 48000);
    }
}

TEST(RateControl, BitrateSnapping) {
    TFFconv_ratecontrol mp3;
    mp3.preset_audio_limits(eaudio_codec::mp3, 2, 48000);
    struct Case { int user; int current; };
    // The wish of 56 shows that the table lacks this rate: it goes down to 48, just as 50 does.
    for (const Case& c : {Case{50, 48}, Case{5, 8}, Case{1000, 320}, Case{56, 48}}) {
        mp3.have_user_bitrate = true;
        mp3.user_bitrate = c.user;
        EXPECT_EQ(mp3.getcurrent_bitrate(), c.current) << c.user;
    }
    TFFconv_ratecontrol aac;
    aac.preset_audio_limits(eaudio_codec::aac, 2, 48000);
    EXPECT_EQ(aac.adjust_bitrate(1000), 800);
    TFFconv_ratecontrol ac3;
    ac3.preset_audio_limits(eaudio_codec::ac3, 2, 48000);
    EXPECT_EQ(ac3.adjust_bitrate(100), 96);
    // The value in force changes nothing.
    aac.setcurrent_bitrate(128);
    EXPECT_FALSE(aac.have_user_bitrate);
    // 128 was the rate in force from the preset; one more is already a choice of the user.
    aac.setcurrent_bitrate(129);
    EXPECT_TRUE(aac.have_user_bitrate);
}

TEST(RateControl, Estimates) {
    // Builds a stereo or other preset at 48 kHz and returns its estimate. The user quality is
    // marked as set in each call, so a 0 for ac3 or opus means that the codec has no quality
    // model, not that the quality was missing.
    auto audio = [](eaudio_codec c, int n, eratecontrol_preset p, float q, int b = 0) {
        TFFconv_ratecontrol rc;
        rc.preset_audio_limits(c, n, 48000);
        rc.preset = p;
        rc.have_user_quality = true;
        rc.user_quality = q;
        rc.user_bitrate = b;
        return rc.estimate_current_bitrate();
    };
    using P = eratecontrol_preset;
    EXPECT_EQ(audio(eaudio_codec::mp3, 2, P::quality, 100), 245);
    EXPECT_EQ(audio(eaudio_codec::mp3, 2, P::quality, 0), 65);
    EXPECT_EQ(audio(eaudio_codec::aac, 2, P::quality, 50), 104);
    EXPECT_EQ(audio(eaudio_codec::ac3, 2, P::quality, 50), 0);
    EXPECT_EQ(audio(eaudio_codec::opus, 2, P::quality, 50), 0);
    EXPECT_EQ(audio(eaudio_codec::aac, 2, P::both, 50, 0), 0);

    TFFconv_video_output v;
    v.video_codec = evideo_codec::avc;
    v.rate_control.preset_video_limits(evideo_codec::avc, 1920, 1080);
    v.source_duration = 60;
    // The sane rate of 3930 kbit/s over the shorter duration of 60 s makes 29475000 bytes. With a
    // 200 s source, the asked 100 s limit the size instead.
    EXPECT_EQ(v.estimate_raw_datasize(100), static_cast<int64_t>(std::llround(3930 * 1000.0 * 60 / 8)));
    v.source_duration = 200;
    EXPECT_EQ(v.estimate_raw_datasize(100), static_cast<int64_t>(std::llround(3930 * 1000.0 * 100 / 8)));
    // Rates whose bit count passes 32 bits are estimated in 64 bits.
    v.rate_control.preset = P::both;
    v.rate_control.user_bitrate = 150000;
    v.source_duration = 0;
    // 150000 kbit/s over an hour is 540000000000 bits, or 67500000000 bytes, so both the product
    // and the result pass 32 bits. The source duration of 0 leaves the asked one in charge.
    EXPECT_EQ(v.estimate_raw_datasize(3600), int64_t{150000} * 1000 * 3600 / 8);
    v.video_codec = evideo_codec::copy;
    v.source_datasize = 123456789012;
    EXPECT_EQ(v.estimate_raw_datasize(1), 123456789012);

    TFFconv_audio_output a;
    a.rate_control.preset_audio_limits(eaudio_codec::copy, 2, 48000);
    EXPECT_EQ(a.estimate_raw_datasize(100), 0);
}

TEST(Records, JsonRoundTrips) {
    TFFconv_video_output v;
    v.enabled = true;
    v.video_codec = evideo_codec::hevc;
    v.video_lang = "fra";
    // The limits have to come before the setters, because a setter raises its flag only if the
    // value differs from the one in force. 70 differs from hevc's sane 46 percent, so it is kept
    // as the user's choice.
    v.rate_control.preset_video_limits(evideo_codec::hevc, 1280, 720);
    v.rate_control.preset = eratecontrol_preset::both;
    v.rate_control.setcurrent_quality(70);
    v.rate_control.setcurrent_bitrate(2500);
    TJson js = TJson::object();
    v.SaveToJson(js);
    EXPECT_EQ(js["video_codec"], "hevc");
    TFFconv_video_output back;
    ASSERT_TRUE(back.LoadFromJson(js));
    EXPECT_EQ(back.video_codec, evideo_codec::hevc);
    EXPECT_EQ(back.rate_control.preset, eratecontrol_preset::both);
    EXPECT_TRUE(back.rate_control.have_user_quality);
    EXPECT_FLOAT_EQ(back.rate_control.user_quality, 70);
    EXPECT_EQ(back.rate_control.user_bitrate, 2500);
    // A failed load does not leave the old content behind: the codec read just before is reset to
    // none.
    EXPECT_FALSE(back.LoadFromJson(TJson()));
    EXPECT_EQ(back.video_codec, evideo_codec::none);

    TFFmpegCodecTestItem t;
    t.format_name = "h264";
    t.codec_name = "libx264";
    t.codec_type = ecodec_type::video;
    t.hw_flavor = ehw_flavor::hardware;
    t.test_duration = "10";
    t.video_resolution = "1920x1080";
    t.video_framerate = "30";
    t.audio_channels = "2";  // not part of a video test
    t.cmdline = "-crf 23";
    // Taken before any result is filled in, to show that success, speed, time stamp and file do
    // not change the key. Finished tests can thus be matched with the same test yet to run.
    const uint64_t key = t.test_key();
    t.success = true;
    t.speed = 2.5f;
    t.test_timestamp = 1700000000;
    t.test_file = "/w/encode_test-h264_hardware-libx264.mkv";
    EXPECT_EQ(t.test_key(), key);  // results are no part of the identity
    TJson tj = TJson::object();
    t.SaveToJson(tj);
    EXPECT_FALSE(tj.contains("audio_channels"));
    EXPECT_EQ(tj["hw_flavor"], "hardware");
    TFFmpegCodecTestItem t2;
    ASSERT_TRUE(t2.LoadFromJson(tj));
    // The key survives the round trip although audio_channels was not saved, so that field does
    // not count in the identity of a video test.
    EXPECT_EQ(t2.test_key(), key);
    EXPECT_TRUE(t2.success);
    EXPECT_FLOAT_EQ(t2.speed, 2.5f);
    EXPECT_EQ(t2.test_timestamp, 1700000000);
    // An unknown identifier ends on a valid value.
    tj["codec_type"] = "hologram";
    ASSERT_TRUE(t2.LoadFromJson(tj));
    EXPECT_EQ(t2.codec_type, ecodec_type::none);
    EXPECT_EQ(t2.video_resolution, "");
}
