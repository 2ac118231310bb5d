// Quality scales, the bitrate model and the rate control of one output
// stream, with the JSON forms of the output-stream records.
#include <gtest/gtest.h>

#include <cmath>

#include "ffmpeg/output_stream.h"

using namespace orvid::ffmpeg;

// Converts between the user's percent and a codec's own quality number in both directions. On the
// avc, hevc, vp9 and mp3 ranges a higher percent means a lower number, while qrange_mf rises with
// the percent. Input beyond a range is clamped to its end.
TEST(QualityScale, PercentToScaleAndBack) {
    struct Case { float quality; const TFFmpegCodecQRange* r; int32_t q; };
    // On the hevc range, 51 at worst and 1 at best, 46 percent gives 51 - 0.46 * 50 = 28. Percents
    // outside 0 to 100 land on the nearer end, and NaN ends on 51, the same as 0 percent.
    const Case to_q[] = {{46, &qrange_hevc, 28}, {0, &qrange_avc, 51}, {100, &qrange_avc, 1},
                         {150, &qrange_avc, 1},  {-5, &qrange_avc, 51}, {50, &qrange_mf, 50},
                         {NAN, &qrange_avc, 51}};
    for (const auto& c : to_q) EXPECT_EQ(quality_to_q(c.quality, *c.r), c.q) << c.quality;
    struct Back { int32_t q; const TFFmpegCodecQRange* r; float quality; };
    // The way back measures the distance from the worst end: (51 - 23) / 50 is 56 percent, (63 -
    // 31) / 63 is 50.79 and (9 - 4) / 9 is 55.56. A number of 60 lies past avc's worst value of 51
    // and gives 0, not a negative percent.
    const Back to_quality[] = {{23, &qrange_avc, 56.0f}, {28, &qrange_hevc, 46.0f}, {31, &qrange_vp9, 50.793651f},
                               {4, &qrange_mp3, 55.555557f}, {60, &qrange_avc, 0.0f}, {75, &qrange_mf, 75.0f}};
    for (const auto& c : to_quality) EXPECT_NEAR(q_to_quality(c.q, *c.r), c.quality, 1e-4) << c.q;
}

TEST(RateControl, VideoLimits) {
    struct Case {
        evideo_codec codec;
        int32_t w, h;
        int32_t sane, sane_min, sane_max, min, max, steps;
        float q, qmin, qmax;
    };
    using V = evideo_codec;
    // The sane rate grows more slowly than the pixel count: avc needs 2093 at 720p and 3930 at
    // 1080p, 1.9 times the rate for 2.25 times the pixels. Its bounds are fixed multiples, a
    // quarter and four times for avc, av1 and vp9, but half and three times for hevc; fractions
    // are dropped, so 3930 / 4 gives 982. The quality columns are codec values turned into
    // percent, so avc's 56 stands for 23.
    const Case cases[] = {
        {V::avc, 1920, 1080, 3930, 982, 15720, 5, 150000, 50, 56, 46, 68},
        {V::hevc, 1920, 1080, 3952, 1976, 11856, 5, 150000, 50, 46, 34, 58},
        {V::av1, 1920, 1080, 3161, 790, 12644, 5, 150000, 50, 46, 34, 58},
        {V::vp9, 1920, 1080, 3161, 790, 12644, 2, 100000, 63, 50.793651f, 44.444443f, 76.190475f},
        {V::avc, 1280, 720, 2093, 523, 8372, 5, 150000, 50, 56, 46, 68},
        {V::hevc, 3840, 2160, 12013, 6006, 36039, 5, 150000, 50, 46, 34, 58},
        {V::vp9, 640, 360, 568, 142, 2272, 2, 100000, 63, 50.793651f, 44.444443f, 76.190475f},
        {V::copy, 1920, 1080, 0, 0, 0, 0, 0, 0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.codec));
        SCOPED_TRACE(c.w);
        TFFconv_ratecontrol rc;
        // Seeded so that the last check can tell a table that was emptied from one that was never
        // filled.
        rc.bitrate_table = {1, 2};
        rc.preset_video_limits(c.codec, c.w, c.h);
        EXPECT_EQ(rc.sane_bitrate, c.sane);
        EXPECT_EQ(rc.sane_min_bitrate, c.sane_min);
        EXPECT_EQ(rc.sane_max_bitrate, c.sane_max);
        EXPECT_EQ(rc.min_bitrate, c.min);
        EXPECT_EQ(rc.max_bitrate, c.max);
        EXPECT_EQ(rc.quality_steps, c.steps);
        EXPECT_NEAR(rc.sane_quality, c.q, 1e-4);
        EXPECT_NEAR(rc.sane_min_quality, c.qmin, 1e-4);
        EXPECT_NEAR(rc.sane_max_quality, c.qmax, 1e-4);
        // Bitrate mode goes with having a sane rate: copy encodes nothing and gets neither.
        EXPECT_EQ(rc.have_b_mode, c.sane != 0);
        // The seeded entries must be gone after copy, while the four encoding codecs must still
        // have a table that is not empty.
        EXPECT_EQ(rc.bitrate_table.empty(), c.codec == V::copy) << "only other codecs empty the table";
    }
}

TEST(RateControl, AudioLimits) {
    struct Case {
        eaudio_codec codec;
        int32_t channels;
        int32_t sane, sane_min, sane_max, min, max;
        size_t table;
    };
    using A = eaudio_codec;
    // Channel counts 0 and 9 have no aac row, yet the hard limits of 20 to 800 are still set. For
    // ac3 a count of 0 does get sane values. The opus values jump between 6 and 7 channels, from
    // 192 to 320. The none row must end on zeros, so there the seeds below are overwritten.
    const Case cases[] = {
        {A::aac, 1, 96, 48, 112, 20, 800, 0},   {A::aac, 2, 128, 72, 192, 20, 800, 0},
        {A::aac, 6, 296, 200, 392, 20, 800, 0}, {A::aac, 9, -1, -2, -3, 20, 800, 0},
        {A::aac, 0, -1, -2, -3, 20, 800, 0},    {A::ac3, 0, 160, 96, 256, 32, 640, 19},
        {A::ac3, 6, 448, 256, 512, 32, 640, 19}, {A::opus, 7, 320, 256, 450, 6, 510, 0},
        {A::opus, 6, 192, 128, 256, 6, 510, 0}, {A::mp3, 2, 160, 64, 224, 8, 320, 16},
        {A::none, 2, 0, 0, 0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.codec));
        SCOPED_TRACE(c.channels);
        TFFconv_ratecontrol rc;
        rc.sane_bitrate = -1;  // left alone where the channel count has no row
        rc.sane_min_bitrate = -2;
        rc.sane_max_bitrate = -3;
        rc.preset_audio_limits(c.codec, c.channels, 48000);
        EXPECT_EQ(rc.sane_bitrate, c.sane);
        EXPECT_EQ(rc.sane_min_bitrate, c.sane_min);
        EXPECT_EQ(rc.sane_max_bitrate, c.sane_max);
        EXPECT_EQ(rc.min_bitrate, c.min);
        EXPECT_EQ(rc.max_bitrate, c.max);
        EXPECT_EQ(rc.bitrate_table.size(), c.table);
        // The channel count is stored as it was passed, even where no row matches it.
        EXPECT_EQ(rc.a_channels(), c.channels);
        EXPECT_EQ(rc.a_samplerate(), 48000);
        EXPECT_EQ(rc.video_codec, evideo_codec::none);
    }
}

// Covers which bitrate is in force after a user's choice, when a setter counts as a choice, and
// what rate is estimated under each preset.
TEST(RateControl, CurrentValuesAndEstimates) {
    TFFconv_ratecontrol mp3;
    mp3.preset_audio_limits(eaudio_codec::mp3, 2, 44100);
    struct Snap { int32_t user; int32_t used; };
    // The mp3 rates come from a table, so a wish of 50 becomes the entry 48, and wishes outside
    // the table end on its lowest or highest entry.
    for (const Snap& s : {Snap{50, 48}, Snap{5, 8}, Snap{1000, 320}}) {
        mp3.have_user_bitrate = true;
        mp3.user_bitrate = s.user;
        EXPECT_EQ(mp3.getcurrent_bitrate(), s.used) << s.user;
    }
    TFFconv_ratecontrol aac;
    aac.preset_audio_limits(eaudio_codec::aac, 2, 48000);
    // With an empty table, as for aac, a rate is only clamped to the hard limits, here the maximum
    // of 800.
    EXPECT_EQ(aac.adjust_bitrate(1000), 800);
    TFFconv_ratecontrol ac3;
    ac3.preset_audio_limits(eaudio_codec::ac3, 2, 48000);
    EXPECT_EQ(ac3.adjust_bitrate(100), 96);

    // 160 is already the sane ac3 rate, so setting it must not raise the user flag.
    ac3.setcurrent_bitrate(160);
    EXPECT_FALSE(ac3.have_user_bitrate) << "the value in force is no user choice";
    ac3.setcurrent_quality(NAN);
    EXPECT_TRUE(ac3.have_user_quality) << "NaN always differs";

    struct Est {
        eaudio_codec codec;
        eratecontrol_preset preset;
        bool have_q;
        float q;
        int32_t user_bitrate;
        int32_t kbps;
    };
    using P = eratecontrol_preset;
    // Under the quality preset, mp3 and aac derive a rate from the percent, while ac3 and opus
    // report 0 for no estimate. Without a user quality the sane rate is used, and a percent of 120
    // falls back to user_bitrate, 77. The both preset returns user_bitrate as it is, so 5000
    // passes aac's maximum of 800. The automatic preset ignores both user values.
    const Est est[] = {
        {eaudio_codec::mp3, P::quality, true, 100, 0, 245}, {eaudio_codec::mp3, P::quality, true, 0, 0, 65},
        {eaudio_codec::aac, P::quality, true, 50, 0, 104},  {eaudio_codec::aac, P::quality, true, 120, 77, 77},
        {eaudio_codec::ac3, P::quality, true, 50, 0, 0},    {eaudio_codec::opus, P::quality, true, 50, 0, 0},
        {eaudio_codec::aac, P::quality, false, 50, 0, 128}, {eaudio_codec::aac, P::both, false, 0, 0, 0},
        {eaudio_codec::aac, P::both, false, 0, 5000, 5000}, {eaudio_codec::aac, P::automatic, true, 10, 9, 128},
        {eaudio_codec::ac3, P::bitrate, false, 0, 0, 160},
    };
    for (const auto& e : est) {
        TFFconv_ratecontrol rc;
        rc.preset_audio_limits(e.codec, 2, 48000);
        rc.preset = e.preset;
        rc.have_user_quality = e.have_q;
        rc.user_quality = e.q;
        rc.user_bitrate = e.user_bitrate;
        EXPECT_EQ(rc.estimate_current_bitrate(), e.kbps) << static_cast<int>(e.codec) << " q=" << e.q;
    }
    TFFconv_ratecontrol avc;
    avc.preset_video_limits(evideo_codec::avc, 1920, 1080);
    avc.preset = P::quality;
    avc.have_user_quality = true;
    avc.user_quality = 56;  // CRF 23, where the fitted factor is close to 1
    // The sane rate is scaled by the factor for the quality number: 56 percent maps back to 23,
    // and 100 percent below to 1.
    EXPECT_EQ(avc.estimate_current_bitrate(), static_cast<int32_t>(std::nearbyint(3930 * avc_crf_factor(23))));
    EXPECT_NEAR(avc_crf_factor(23), 1.0, 0.01);
    avc.user_quality = 100;
    EXPECT_EQ(avc.estimate_current_bitrate(), static_cast<int32_t>(std::nearbyint(3930 * avc_crf_factor(1))));
    avc.preset = P::bitrate;
    avc.have_user_bitrate = true;
    // Unlike the both preset, the bitrate preset clamps the user's rate to the hard limit.
    avc.user_bitrate = 999999;
    EXPECT_EQ(avc.estimate_current_bitrate(), 150000);
}

TEST(RateControl, Trackbars) {
    TFFconv_ratecontrol rc;
    // Impossible start values, so that an untouched output can be told from a written one.
    double mn = -1, mx = -1, step = -1;
    EXPECT_EQ(rc.bitrate_trackbar(mn, mx, step, true), 0);
    EXPECT_EQ(mn, -1) << "no bitrate mode: outputs untouched";
    rc.preset_video_limits(evideo_codec::avc, 1920, 1080);
    EXPECT_EQ(rc.bitrate_trackbar(mn, mx, step, true), 3930);
    EXPECT_EQ(mn, 982);
    EXPECT_EQ(mx, 15720);
    // The bar is split into 100 steps over the sane range, which gives 147.38 per step here.
    EXPECT_DOUBLE_EQ(step, (15720 - 982) / 100.0);
    EXPECT_NEAR(rc.q_trackbar(mn, mx, step, false), 56, 1e-4);
    EXPECT_EQ(mn, 0);
    EXPECT_EQ(mx, 100);
    // One step of the bar is one step of the codec scale: 100 percent over 50 quality steps is 2
    // percent.
    EXPECT_DOUBLE_EQ(step, 2.0);
    rc.q_trackbar(mn, mx, step, true);
    EXPECT_NEAR(step, 2.0, 1e-5);
    // The quality of 56 percent is projected onto the caller's range, so 0 to 10 gives 5.6.
    EXPECT_NEAR(rc.estimate_current_quality(0, 10, false), 5.6, 1e-5);
}

TEST(OutputStreams, SizesAndJson) {
    TFFconv_video_output v;
    v.video_codec = evideo_codec::copy;
    v.source_datasize = 123456;
    // A copied stream keeps its source size, whatever duration is asked for.
    EXPECT_EQ(v.estimate_raw_datasize(5), 123456);
    TFFconv_audio_output a;
    a.audio_codec = eaudio_codec::copy;
    a.rate_control.preset_audio_limits(eaudio_codec::copy, 2, 48000);
    EXPECT_EQ(a.estimate_raw_datasize(100), 0);
    a.audio_codec = eaudio_codec::aac;
    a.rate_control.preset_audio_limits(eaudio_codec::aac, 2, 48000);  // 128 kbit/s
    struct Dur { double src, asked; int64_t bytes; };
    // The shorter of source and asked duration counts, and a source duration of 0 means unknown.
    // 128 kbit/s over 60 s is 128000 * 60 / 8 = 960000 bytes, over 100 s 1600000.
    for (const Dur& d : {Dur{60, 100, 960000}, Dur{0, 100, 1600000}, Dur{200, 100, 1600000}}) {
        a.source_duration = d.src;
        EXPECT_EQ(a.estimate_raw_datasize(d.asked), d.bytes) << d.src;
    }

    v.enabled = true;
    v.video_codec = evideo_codec::hevc;
    v.encoding_speed = eencoding_speed::double_pass;
    v.video_lang = "fra";
    v.rate_control.preset = eratecontrol_preset::both;
    v.rate_control.user_quality = 61.5f;
    v.rate_control.user_bitrate = 2500;
    v.rate_control.have_user_bitrate = true;
    TJson js = TJson::object();
    v.SaveToJson(js);
    EXPECT_EQ(js["video_codec"], "hevc");
    EXPECT_EQ(js["encoding_speed"], "double_pass");
    // Comparing the dumped text fixes the key order too. The preset is stored as a number, while
    // codec and speed are stored as identifiers, and the limits are not written, so a loaded
    // record must get them from a preset call.
    EXPECT_EQ(js["rate_control"].dump(),
              R"({"preset":3,"user_quality":61.5,"user_bitrate":2500,"have_user_bitrate":true,"have_user_quality":false})");
    TFFconv_video_output vb;
    ASSERT_TRUE(vb.LoadFromJson(js));
    EXPECT_EQ(vb.video_codec, evideo_codec::hevc);
    EXPECT_EQ(vb.rate_control.preset, eratecontrol_preset::both);
    EXPECT_EQ(vb.rate_control.user_bitrate, 2500);
    EXPECT_TRUE(vb.rate_control.have_user_bitrate);
    EXPECT_EQ(vb.video_lang, "fra");

    TFFconv_audio_output ab;
    // Preset to a codec other than the saved one, so that any overwriting by the load would show.
    ab.rate_control.preset_audio_limits(eaudio_codec::opus, 2, 48000);
    TJson aj = TJson::object();
    a.SaveToJson(aj);
    EXPECT_FALSE(aj.contains("rate_control"));
    ASSERT_TRUE(ab.LoadFromJson(aj));
    EXPECT_EQ(ab.rate_control.audio_codec, eaudio_codec::opus) << "the audio rate control is not read";
    EXPECT_EQ(ab.audio_codec, eaudio_codec::aac);
    EXPECT_FALSE(ab.LoadFromJson(TJson()));
    EXPECT_EQ(ab.audio_codec, eaudio_codec::none) << "no object resets the record";

    TFFconv_subtitle_output s;
    s.source_datasize = 77;
    s.subtitle_codec = esubtitle_codec::srt;
    EXPECT_EQ(s.estimate_raw_datasize(), 77);
    TJson sj = TJson::object();
    s.SaveToJson(sj);
    EXPECT_EQ(sj.dump(),
              R"({"enabled":false,"subtitle_lang":"","source_input":0,"source_stream":0,"source_datasize":77,"subtitle_codec":"srt"})");
    TFFconv_subtitle_output sb;
    sb.subtitle_codec = esubtitle_codec::ass;
    // The load still succeeds with an unknown identifier, so its result does not tell a caller
    // that the codec was ignored.
    sj["subtitle_codec"] = "klingon";
    ASSERT_TRUE(sb.LoadFromJson(sj));
    EXPECT_EQ(sb.subtitle_codec, esubtitle_codec::ass) << "an unknown identifier keeps a valid value";
}
