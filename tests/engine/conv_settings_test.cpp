// The conversion settings: effective duration, enabled-output lookups, the
// rate-control and size operations, size estimates and the settings file form.
#include <gtest/gtest.h>

#include <cmath>

#include "engine/conv_settings.h"

using namespace orvid::engine;
using namespace orvid::ffmpeg;
using orvid::settings::econvert_profiles;

namespace {

// The limits come from preset_video_limits for the codec and frame size, so no probe is needed.
// The tests lean on the results: H.264 starts at 3930 kbit/s with quality 56, HEVC at 3952 kbit/s
// with quality 46. Changing those presets shifts many of the expected numbers below.
TFFconv_video_output video(evideo_codec c, bool enabled = true) {
    TFFconv_video_output v;
    v.enabled = enabled;
    v.video_codec = c;
    v.video_width = 1920;
    v.video_height = 1080;
    v.rate_control.preset_video_limits(c, 1920, 1080);
    return v;
}

// The codec, channel count and sample rate go both into the fields and into preset_audio_limits,
// so the rate control fits the output it belongs to. AC-3 stereo gets 160 kbit/s this way, the
// audio share in the size tests.
TFFconv_audio_output audio(eaudio_codec c, int32_t channels, bool enabled = true) {
    TFFconv_audio_output a;
    a.enabled = enabled;
    a.audio_codec = c;
    a.audio_channels = channels;
    a.audio_samplerate = 48000;
    a.rate_control.preset_audio_limits(c, channels, 48000);
    return a;
}

// mp4 with one 1080p H.264 stream (3930 kbit/s) and AC-3 stereo (160 kbit/s)
TFFconv_settings mp4_100s() {
    // The two streams add up to 4090 kbit/s, so 100 seconds make 409000 kbit, the figure that the
    // size tests start from.
    TFFconv_settings s;
    s.init();
    s.profile = econvert_profiles::mp4_safe;
    s.source_duration = 100;
    s.out_videos = {video(evideo_codec::avc)};
    s.out_audios = {audio(eaudio_codec::ac3, 2)};
    return s;
}

}  // namespace

TEST(ConvSettings, ExtensionsAndEffectiveDuration) {
    TFFconv_settings s;
    s.init();
    EXPECT_EQ(s.source.playlist_id, 0);
    EXPECT_EQ(s.source.source_type, eMediaSourceType::media_source_unknown);
    struct Ext { econvert_profiles p; const char* ext; };
    for (const Ext& e : {Ext{econvert_profiles::mp4_safe, ".mp4"}, Ext{econvert_profiles::webm_normal, ".webm"},
                         Ext{econvert_profiles::hevc_normal, ".mkv"}, Ext{econvert_profiles::hype_av1, ".mkv"},
                         Ext{econvert_profiles::mp3_audio, ".mp3"}}) {
        // The extension follows the profile at the time of the call, so one object can serve for
        // the whole table. Two different profiles may share a container, as both mkv rows show.
        s.profile = e.p;
        EXPECT_EQ(s.file_extension(), e.ext);
    }
    struct Dur { double src, start, limit, eff; };
    // A limit of 0 means no limit: 100 - 10 leaves 90 seconds. A limit of 95 is cut to the 90 that
    // remain after the start. A start of 120 gives -20, not 0, so callers that divide by the
    // duration have to check for values of zero and below.
    for (const Dur& d : {Dur{100, 10, 30, 30}, Dur{100, 10, 0, 90}, Dur{100, 10, 95, 90}, Dur{100, 120, 0, -20}}) {
        s.source_duration = d.src;
        s.start_time = d.start;
        s.duration_limit = d.limit;
        EXPECT_DOUBLE_EQ(s.effective_duration(), d.eff);
    }
}

TEST(ConvSettings, EnabledOutputLookups) {
    TFFconv_settings s;
    s.init();
    // The disabled AAC output sits first on purpose: a lookup by plain list position would return
    // AC-3 for index 1. Counting enabled outputs gives AC-3 for 0 and Opus for 1, and index 2
    // fails although the list has three entries.
    TFFconv_audio_output a0 = audio(eaudio_codec::aac, 2, false), a1 = audio(eaudio_codec::ac3, 2),
                         a2 = audio(eaudio_codec::opus, 6);
    s.out_audios = {a0, a1, a2};
    TFFconv_audio_output got;
    ASSERT_TRUE(s.have_audio(got, 1));
    EXPECT_EQ(got.audio_codec, eaudio_codec::opus) << "index counts enabled outputs only";
    EXPECT_FALSE(s.have_audio(got, 2));
    EXPECT_FALSE(s.have_audio(got, -1));
    TFFconv_ratecontrol rc;
    ASSERT_TRUE(s.have_audio_rc(rc, 0));
    EXPECT_EQ(rc.audio_codec, eaudio_codec::ac3);
    // With both lists empty even index 0 is out of range, and the lookup answers false.
    EXPECT_FALSE(s.have_video_rc(rc, 0));
    TFFconv_subtitle_output st;
    EXPECT_FALSE(s.have_subtt(st, 0));
}

TEST(ConvSettings, RateControlOperations) {
    using P = eratecontrol_preset;
    // One row is one operation on a fresh record. The operation is a plain function pointer, so
    // the lambdas in the table cannot capture anything and have to reach the record through their
    // argument.
    struct Case {
        const char* why;
        econvert_profiles profile;
        bool (*op)(TFFconv_settings&);
        bool changed;
        // current bitrate / quality of the first two working outputs afterwards
        int32_t br0, br1;
        float q0, q1;
    };
    // The two sane quality ranges, 20 to 60 and 70 to 90, do not overlap. That makes the order of
    // clamping visible: a value of 95 becomes 60 for the first output, and this 60 is then raised
    // to 70 for the second. Clamping 95 separately for each would give 90 there.
    auto two_videos = [](econvert_profiles p) {
        TFFconv_settings s;
        s.init();
        s.profile = p;
        s.source_duration = 100;
        s.out_videos = {video(evideo_codec::avc), video(evideo_codec::hevc)};
        s.out_videos[0].rate_control.sane_min_quality = 20;
        s.out_videos[0].rate_control.sane_max_quality = 60;
        s.out_videos[1].rate_control.sane_min_quality = 70;
        s.out_videos[1].rate_control.sane_max_quality = 90;
        s.out_audios = {audio(eaudio_codec::mp3, 2), audio(eaudio_codec::mp3, 2)};
        return s;
    };
    // The changed flag is true as soon as one output differs. Setting 3930 therefore still counts
    // as a change in the third row, because the HEVC output stood at 3952. Bitrate rows leave the
    // quality as it was and quality rows leave the bitrate, so the untouched pair in each row
    // holds the starting values. For mp3 the requested 200 lands on 192.
    const Case cases[] = {
        {"bitrate clamped into each output's limits", econvert_profiles::mp4_safe,
         [](TFFconv_settings& s) { return s.apply_bitrate(200000.4); }, true, 150000, 150000, 56, 46},
        {"bitrate rounds halves to even", econvert_profiles::mp4_safe,
         [](TFFconv_settings& s) { return s.apply_bitrate(2500.5); }, true, 2500, 2500, 56, 46},
        {"bitrate already in force", econvert_profiles::mp4_safe,
         [](TFFconv_settings& s) { return s.apply_bitrate(3930); }, true, 3930, 3930, 56, 46},
        {"mp3 works on the audio outputs and snaps to their table", econvert_profiles::mp3_audio,
         [](TFFconv_settings& s) { return s.apply_bitrate(200); }, true, 192, 192, 55.555557f, 55.555557f},
        {"quality over 100 is clamped", econvert_profiles::mp4_safe,
         [](TFFconv_settings& s) { return s.apply_quality_percent(150, false); }, true, 3930, 3952, 100, 100},
        {"sane ranges narrow the value for the outputs that follow", econvert_profiles::mp4_safe,
         [](TFFconv_settings& s) { return s.apply_quality_percent(95, true); }, true, 3930, 3952, 60, 70},
        {"quality already in force", econvert_profiles::mp4_safe,
         [](TFFconv_settings& s) {
             // Without this line the HEVC output would stand at 46 and the call would report a
             // change. Now both outputs already have 56.
             s.out_videos[1].rate_control.sane_quality = 56;
             return s.apply_quality_percent(56, false);
         },
         false, 3930, 3952, 56, 56},
        {"preset", econvert_profiles::mp4_safe,
         [](TFFconv_settings& s) { return s.apply_ratecontrol_preset(P::quality); }, true, 3930, 3952, 56, 46},
        {"preset unchanged", econvert_profiles::mp4_safe,
         [](TFFconv_settings& s) { return s.apply_ratecontrol_preset(P::automatic); }, false, 3930, 3952, 56, 46},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        TFFconv_settings s = two_videos(c.profile);
        EXPECT_EQ(c.op(s), c.changed);
        // The mp3 profile applies its operations to the audio outputs, so the results must be read
        // from that list. two_videos fills both lists with two entries, which keeps the indexes 0
        // and 1 valid on either side.
        const bool audio_side = c.profile == econvert_profiles::mp3_audio;
        const TFFconv_ratecontrol& r0 = audio_side ? s.out_audios[0].rate_control : s.out_videos[0].rate_control;
        const TFFconv_ratecontrol& r1 = audio_side ? s.out_audios[1].rate_control : s.out_videos[1].rate_control;
        EXPECT_EQ(r0.getcurrent_bitrate(), c.br0);
        EXPECT_EQ(r1.getcurrent_bitrate(), c.br1);
        EXPECT_NEAR(r0.getcurrent_quality(), c.q0, 1e-4);
        EXPECT_NEAR(r1.getcurrent_quality(), c.q1, 1e-4);
    }
    // the already-in-force bitrate case: the first output keeps its sane value
    TFFconv_settings s = two_videos(econvert_profiles::mp4_safe);
    // Removing the HEVC output leaves one at 3930, so the same request now changes nothing. The
    // call must also not turn the preset value into a user value, or later preset changes could be
    // hidden by it.
    s.out_videos.pop_back();
    EXPECT_FALSE(s.apply_bitrate(3930));
    EXPECT_FALSE(s.out_videos[0].rate_control.have_user_bitrate);
    EXPECT_TRUE(s.apply_quality_percent(NAN, false)) << "a value that is not a number always differs";
}

TEST(ConvSettings, SizeOperations) {
    // Sizes are in kbit, not bytes, so size divided by seconds is directly a total bitrate in
    // kbit/s.
    struct Case {
        const char* why;
        econvert_profiles profile;
        double start, limit;
        double size_kbit;
        bool changed;
        int32_t video_kbps;  // current bitrate of the first enabled video afterwards
    };
    // First row: 500000 / 100 s is 5000 kbit/s, less 160 for audio leaves 4840. Second row: the
    // limit makes the duration 30 s, and 150000 / 30 gives the same 5000. Third row: 10000 / 100
    // is 100, less than the audio needs, so the video keeps its 3930. The last two rows have
    // durations of 0 and -50, and both must be refused before the division.
    const Case cases[] = {
        {"video gets what the audio leaves", econvert_profiles::mp4_safe, 0, 0, 500000, true, 4840},
        {"effective duration of a limited conversion", econvert_profiles::mp4_safe, 10, 30, 150000, true, 4840},
        {"audio alone is larger than the size", econvert_profiles::mp4_safe, 0, 0, 10000, false, 3930},
        {"mp3 has no video to size", econvert_profiles::mp3_audio, 0, 0, 500000, false, 3930},
        {"no duration: no division", econvert_profiles::mp4_safe, 100, 0, 500000, false, 3930},
        {"start beyond the end", econvert_profiles::mp4_safe, 150, 0, 500000, false, 3930},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        TFFconv_settings s = mp4_100s();
        // A disabled HEVC output is put in front, so the enabled one moves to index 1. Code that
        // simply took the first list entry would size the wrong output.
        s.out_videos.insert(s.out_videos.begin(), video(evideo_codec::hevc, false));
        s.profile = c.profile;
        s.start_time = c.start;
        s.duration_limit = c.limit;
        EXPECT_EQ(s.apply_size(c.size_kbit), c.changed);
        EXPECT_EQ(s.out_videos[1].rate_control.getcurrent_bitrate(), c.video_kbps);
        EXPECT_FALSE(s.out_videos[0].rate_control.have_user_bitrate) << "disabled outputs are left alone";
    }

    // The function returns the present size and fills the slider's range through its reference
    // arguments. Here that is 409000 kbit within 114200 to 1588000, with a step of 14738. The
    // audio's 160 kbit/s counts in both ends of the range, as only the video share can move.
    TFFconv_settings s = mp4_100s();
    double mn = 0, mx = 0, step = 0;
    EXPECT_DOUBLE_EQ(s.target_size_trackbar(mn, mx, step, true), (160 + 3930) * 100.0);
    EXPECT_DOUBLE_EQ(mn, (160 + 982) * 100.0);
    EXPECT_DOUBLE_EQ(mx, (160 + 15720) * 100.0);
    EXPECT_DOUBLE_EQ(step, (mx - mn) / 100);
    // With false as the last argument the upper end rises to 150000 kbit/s, the same ceiling that
    // apply_bitrate clamps to.
    EXPECT_DOUBLE_EQ(s.target_size_trackbar(mn, mx, step, false), (160 + 3930) * 100.0);
    EXPECT_DOUBLE_EQ(mx, (160 + 150000) * 100.0);
    // mx still holds 15016000 from the call before, so reading 0 proves that the function writes
    // its outputs even when there is no duration.
    s.source_duration = 0;
    EXPECT_DOUBLE_EQ(s.target_size_trackbar(mn, mx, step, true), 0);
    EXPECT_DOUBLE_EQ(mn, 0);
    EXPECT_DOUBLE_EQ(mx, 0);
    EXPECT_DOUBLE_EQ(step, 0);
    s.source_duration = 100;
    s.out_videos.clear();
    EXPECT_DOUBLE_EQ(s.target_size_trackbar(mn, mx, step, true), 160 * 100.0) << "audio alone without video";
}

TEST(ConvSettings, OutputSizeEstimate) {
    // The factors are float literals widened to double, which keeps the float's exact value. This
    // matters at byte precision: the streams make 51126000 bytes, and 1.05f gives 53682298 where a
    // double 1.05 would give 53682300.
    struct Case { econvert_profiles p; double factor; };
    const Case cases[] = {{econvert_profiles::mp4_safe, 1.05f}, {econvert_profiles::webm_normal, 1.08f},
                          {econvert_profiles::hevc_normal, 1.03f}, {econvert_profiles::mp3_audio, 1.01f}};
    for (const auto& c : cases) {
        TFFconv_settings s = mp4_100s();
        s.profile = c.p;
        TFFconv_subtitle_output sub;
        sub.enabled = true;
        sub.source_datasize = 1000;
        s.out_stts = {sub, sub};
        // The disabled subtitle and the disabled AAC track below must add nothing; counting either
        // would break the exact comparison.
        s.out_stts[1].enabled = false;
        s.out_audios.push_back(audio(eaudio_codec::aac, 2, false));
        // 3930 kbit/s and 160 kbit/s over 100 s, one enabled subtitle
        const double streams = 3930.0 * 1000 * 100 / 8 + 160.0 * 1000 * 100 / 8 + 1000;
        EXPECT_EQ(s.estimate_output_filesize(), static_cast<int64_t>(std::nearbyint(streams * c.factor)))
            << s.file_extension();
    }
}

TEST(ConvSettings, SettingsFileRoundTrip) {
    TFFconv_settings s = mp4_100s();
    s.source.medias = {"/v/clip.mkv"};
    s.source.source_type = eMediaSourceType::media_source_file;
    s.hash = s.source.source_hash();
    s.final_folder = "/out";
    s.final_name = "clip (1)";
    s.final_ext = ".mp4";
    // This value needs more than 32 bits, so a narrower integer anywhere on the way to the file
    // and back would show.
    s.source_datasize = 1234567890123LL;
    s.duration_limit = 12.5;
    s.filesize_limit = 99;
    s.keep_source_datetime = true;
    s.profile = econvert_profiles::hype_av1;
    s.out_videos = {video(evideo_codec::av1)};
    s.out_videos[0].rate_control.preset = eratecontrol_preset::quality;
    s.out_videos[0].rate_control.setcurrent_quality(70);
    TFFconv_subtitle_output sub;
    sub.subtitle_codec = esubtitle_codec::ass;
    s.out_stts = {sub};
    TJson js = TJson::object();
    s.SaveToJson(js);
    EXPECT_GT(s.saved_ts, 40000) << "the caller's record keeps the new time";
    // The comparison covers the order of the keys as well as their names. The order is not
    // alphabetical, so it depends on TJson keeping keys as they were inserted.
    std::vector<std::string> keys;
    for (auto it = js.begin(); it != js.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"media_source", "hash", "final_folder", "final_name", "final_ext",
                                              "source_duration", "source_datasize", "start_time", "duration_limit",
                                              "filesize_limit", "saved_ts", "keep_source_datetime", "profile",
                                              "profile_user", "out_videos", "out_audios", "out_subtitles"}));
    // The profile is stored as its number, so renumbering the enumerators would change the meaning
    // of files already saved.
    EXPECT_EQ(js["profile"], 3);
    EXPECT_EQ(js["profile_user"], false) << "a new record's profile is the program's pick";

    TFFconv_settings back;
    back.init();
    // The target starts with two Opus tracks. Finding a single AC-3 track after the load shows
    // that the stored array replaces the list and is not appended to it.
    back.out_audios = {audio(eaudio_codec::opus, 2), audio(eaudio_codec::opus, 2)};
    ASSERT_TRUE(back.LoadFromJson(TJson::parse(js.dump())));
    EXPECT_EQ(back.source.medias, s.source.medias);
    EXPECT_EQ(back.hash, s.hash);
    EXPECT_EQ(back.final_name, "clip (1)");
    EXPECT_EQ(back.source_datasize, 1234567890123LL);
    EXPECT_DOUBLE_EQ(back.saved_ts, s.saved_ts);
    EXPECT_TRUE(back.keep_source_datetime);
    EXPECT_EQ(back.profile, econvert_profiles::hype_av1);
    EXPECT_FALSE(back.profile_user);
    ASSERT_EQ(back.out_videos.size(), 1u);
    EXPECT_EQ(back.out_videos[0].rate_control.preset, eratecontrol_preset::quality);
    EXPECT_FLOAT_EQ(back.out_videos[0].rate_control.user_quality, 70);
    ASSERT_EQ(back.out_audios.size(), 1u);
    EXPECT_EQ(back.out_audios[0].audio_codec, eaudio_codec::ac3);
    ASSERT_EQ(back.out_stts.size(), 1u);
    EXPECT_EQ(back.out_stts[0].subtitle_codec, esubtitle_codec::ass);
    TJson again = TJson::object();
    // SaveToJson stamps a new time, so saved_ts is copied over from the first record before the
    // two are compared. Everything else has to match key by key.
    back.saved_ts = 0;
    back.SaveToJson(again);
    again["saved_ts"] = js["saved_ts"];
    EXPECT_EQ(again, js);

    // limits and probe references are recomputed after a load
    tffmpeg_source_info probe;
    // source_infos will point into this vector, so it must have its final size before apply_limits
    // and must outlive the use of those pointers.
    probe.streams.resize(2);
    probe.streams[1].codec_name = "ac3";
    back.out_audios[0].source_stream = 1;
    back.out_videos[0].source_stream = 5;
    back.apply_limits(probe);
    EXPECT_EQ(back.out_audios[0].source_infos, &probe.streams[1]);
    EXPECT_EQ(back.out_videos[0].source_infos, nullptr) << "a stream index outside the probe is not followed";
    EXPECT_EQ(back.out_videos[0].rate_control.sane_bitrate, 3161) << "AV1 limits at 1080p";
    EXPECT_EQ(back.out_audios[0].rate_control.sane_bitrate, 160);

    TFFconv_settings unsaved;
    // js itself is cut down here, and the profile_user cases further on copy it in this state.
    js.erase("saved_ts");
    js.erase("out_audios");
    unsaved.out_audios = {audio(eaudio_codec::aac, 2)};
    EXPECT_FALSE(unsaved.LoadFromJson(js)) << "a record that never went through SaveToJson is not valid";
    EXPECT_EQ(unsaved.final_name, "clip (1)") << "the members are read all the same";
    EXPECT_TRUE(unsaved.out_audios.empty()) << "an absent output array empties the list";

    // Who picked the profile: only a stored false is the program's.
    struct Pick { TJson value; bool user; const char* why; };
    const Pick picks[] = {
        {TJson(), true, "a record of an earlier version: the profile may be the user's, so it stays"},
        {TJson(true), true, "picked in the task's list"},
        {TJson(false), false, "the program's pick"},
        {TJson("false"), true, "a value of another kind says nothing"},
    };
    for (const auto& p : picks) {
        SCOPED_TRACE(p.why);
        // The copy has no saved_ts, so LoadFromJson would answer false for each case. Its result
        // is ignored, since the members are read regardless.
        TJson rec = js;
        rec.erase("profile_user");
        // A null value stands for a key that is left out altogether, not for a stored null.
        if (!p.value.is_null()) rec["profile_user"] = p.value;
        TFFconv_settings got;
        // Starting from the opposite of the expected value makes sure that the load sets the flag,
        // also when the key is absent.
        got.profile_user = !p.user;
        got.LoadFromJson(rec);
        EXPECT_EQ(got.profile_user, p.user);
    }
}
