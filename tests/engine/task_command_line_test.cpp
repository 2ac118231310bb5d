// Output streams chosen by profile, input arguments, escapes ffmpeg reads,
// and the conversion command line with its encoder accounting.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <map>

#include "base/exception.h"
#include "engine/task_command_line.h"
#include "support/temp_dir.h"

using namespace orvid::engine;
using namespace orvid::ffmpeg;
using orvid::test::read_file;
using orvid::test::TempDir;

namespace {

// The rate given goes only into r_frame_rate, while avg_frame_rate is fixed at 25/1. A test can
// therefore pass "0/0" and see which of the two the code falls back on. No colour tags, rotation
// or disposition are set, so a caller that needs them adds them to the returned stream.
Tffmpeg_stream_info video(int index, int w, int h, const char* rate) {
    Tffmpeg_stream_info s;
    s.index = index;
    s.codec_type = "video";
    s.codec_name = "h264";
    s.width = w;
    s.height = h;
    s.r_frame_rate = rate;
    s.avg_frame_rate = "25/1";
    s.duration = 5;
    return s;
}

// Channel count and layout are separate arguments and nothing here makes them agree, so pass a
// matching pair such as 6 and "5.1". The disposition is left alone; a default track has to be
// marked by the caller.
Tffmpeg_stream_info audio(int index, int channels, const char* layout) {
    Tffmpeg_stream_info s;
    s.index = index;
    s.codec_type = "audio";
    s.codec_name = "aac";
    s.channels = channels;
    s.channel_layout = layout;
    s.sample_rate = 48000;
    s.bit_rate = 192000;
    s.duration = 5;
    return s;
}

Tffmpeg_stream_info subtitle(int index, const char* codec) {
    Tffmpeg_stream_info s;
    s.index = index;
    s.codec_type = "subtitle";
    s.codec_name = codec;
    return s;
}

// Wraps the streams as a finished probe of one file. Indexes are not renumbered: the callers give
// each stream an index equal to its place in the list, and the "0:n" maps expected below count on
// that.
tffmpeg_source_info probe_of(std::vector<Tffmpeg_stream_info> streams) {
    tffmpeg_source_info p;
    p.have_infos = true;
    p.source.source_type = eMediaSourceType::media_source_file;
    p.source.medias = {"/src/clip.mkv"};
    p.format.duration = 5;
    p.streams = std::move(streams);
    return p;
}

// Stands in for a real encoder by writing arguments that are easy to recognise in the expected
// command lines. `running` is public so that a test can check that each inc_instance is matched by
// a dec_instance. With `builds` false the arguments are still appended before the failure is
// reported, as an encoder that gives up half-way would do.
class FakeEncoder : public ITaskEncoder {
public:
    FakeEncoder(std::string name, bool builds) : name_(std::move(name)), builds_(builds) {}
    std::string long_name() override { return "long " + name_; }
    std::string codec_name() override { return name_; }
    std::string in_formats() override { return "yuv420p"; }
    // Writes no "-map", unlike the audio overload below. The "-map 0:0" after the colour options
    // in the expected lines therefore comes from ffmpeg_command_line itself.
    bool cmdline(int32_t n, const TFFconv_video_output&, std::vector<std::string>& a) override {
        a.insert(a.end(), {"-c:" + std::to_string(n), name_});
        return builds_;
    }
    // Here `n` numbers the output stream and o.source_stream the input one. For the second sound
    // track in the MP3 of a film they differ: output 0 taken from source 1 gives "-c:0 ac3 -map
    // 0:1".
    bool cmdline(int32_t n, const TFFconv_audio_output& o, std::vector<std::string>& a) override {
        a.insert(a.end(), {"-c:" + std::to_string(n), name_, "-map", "0:" + std::to_string(o.source_stream)});
        return builds_;
    }
    void inc_instance() override { ++running; }
    void dec_instance() override { --running; }
    int running = 0;

private:
    std::string name_;
    bool builds_;
};

// The command line for `in` and the notes it logged; the encoders it took
// are given back.
struct NotedCommandLine {
    std::vector<std::string> args, notes;
};
// Builds the line and at once undoes the instance counts it took, so a test that only looks at
// arguments and notes leaves its encoders at zero. If ffmpeg_command_line throws, the exception
// passes straight through and the loop is not reached.
NotedCommandLine noted_command_line(const TCommandLineInputs& in, const TEncoderChooser& choose) {
    NotedCommandLine r;
    std::vector<ITaskEncoderPtr> used;
    r.args = ffmpeg_command_line(in, choose, used,
                                 [&](orvid::log::Tlog_kind, const std::string& t) { r.notes.push_back(t); });
    for (auto& e : used) e->dec_instance();
    return r;
}

}  // namespace

TEST(TaskCommandLine, StreamsFollowTheProfile) {
    // One stream of each kind that matters to a container: a picture too large and too fast for
    // MP4, eight channels, two text subtitles, one made of bitmaps and one of broadcast captions.
    // The subtitle outputs are checked by position among the subtitles, so entry 0 stands for
    // stream 2.
    auto p = probe_of({video(0, 3840, 2160, "60/1"), audio(1, 8, "7.1"), subtitle(2, "mov_text"), subtitle(3, "subrip"),
                       subtitle(4, "hdmv_pgs_subtitle"), subtitle(5, "eia_608")});
    struct Case {
        econvert_profiles profile;
        bool video_enabled;
        evideo_codec vcodec;
        eaudio_codec acodec;
        int channels;
        const char* layout;
        std::vector<bool> stt_enabled;
        std::vector<esubtitle_codec> stt_codec;
        const char* ext;
    };
    using E = esubtitle_codec;
    // MP4 copies mov_text and turns subrip into it, but drops the bitmap subtitles. The two
    // Matroska profiles turn both text streams into srt and copy the bitmaps, while WebM takes
    // only the text. The captions of stream 5 are left out by every row, and MP3 takes no subtitle
    // and no video at all.
    const Case cases[] = {
        {econvert_profiles::mp4_safe, true, evideo_codec::avc, eaudio_codec::ac3, 6, "5.1", {true, true, false, false},
         {E::copy, E::mov_text, E::none, E::none}, ".mp4"},
        {econvert_profiles::webm_normal, true, evideo_codec::vp9, eaudio_codec::opus, 8, "7.1",
         {true, true, false, false}, {E::ass, E::ass, E::none, E::none}, ".webm"},
        {econvert_profiles::hevc_normal, true, evideo_codec::hevc, eaudio_codec::aac, 8, "7.1",
         {true, true, true, false}, {E::srt, E::srt, E::copy, E::none}, ".mkv"},
        {econvert_profiles::hype_av1, true, evideo_codec::av1, eaudio_codec::opus, 8, "7.1", {true, true, true, false},
         {E::srt, E::srt, E::copy, E::none}, ".mkv"},
        {econvert_profiles::mp3_audio, false, evideo_codec::none, eaudio_codec::mp3, 2, "stereo",
         {false, false, false, false}, {E::none, E::none, E::none, E::none}, ".mp3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.profile));
        TFFconv_settings s;
        // The profile has to be set before build_output_streams runs, since it decides codecs,
        // limits and extension alike.
        s.profile = c.profile;
        std::vector<std::string> notes;
        ASSERT_TRUE(build_output_streams(s, p, true, [&](orvid::log::Tlog_kind, const std::string& t) { notes.push_back(t); }));
        EXPECT_EQ(s.final_ext, c.ext);
        ASSERT_EQ(s.out_videos.size(), 1u);
        const auto& v = s.out_videos[0];
        EXPECT_EQ(v.enabled, c.video_enabled);
        EXPECT_EQ(v.video_codec, c.vcodec);
        EXPECT_EQ(v.rate_control.video_codec, c.vcodec) << "rate control preset with the output's own codec";
        ASSERT_EQ(s.out_audios.size(), 1u);
        EXPECT_EQ(s.out_audios[0].audio_codec, c.acodec);
        EXPECT_EQ(s.out_audios[0].audio_channels, c.channels);
        EXPECT_EQ(s.out_audios[0].audio_layout, c.layout);
        // A stream that is left out keeps its place in the list as a disabled output with codec
        // none, so there are four entries under every profile. Code that walks the list must look
        // at `enabled` and not at the size.
        ASSERT_EQ(s.out_stts.size(), 4u);
        for (size_t i = 0; i < 4; ++i) {
            EXPECT_EQ(s.out_stts[i].enabled, c.stt_enabled[i]) << i;
            EXPECT_EQ(s.out_stts[i].subtitle_codec, c.stt_codec[i]) << i;
        }
        if (c.profile != econvert_profiles::mp3_audio) {
            EXPECT_TRUE(std::any_of(notes.begin(), notes.end(), [](const std::string& n) {
                return n.find("eia_608") != std::string::npos;
            })) << "a stream left out is logged";
        }
    }
    // The MP4 limits on the same source: 3840x2160 becomes 1920x1080, 60 frames a second become
    // 30000/1001, and eight channels have to be forced down to six. The call leaves out the log
    // callback, which is optional.
    TFFconv_settings s;
    s.profile = econvert_profiles::mp4_safe;
    ASSERT_TRUE(build_output_streams(s, p, true));
    EXPECT_EQ(s.out_videos[0].video_width, 1920);
    EXPECT_EQ(s.out_videos[0].video_height, 1080);
    EXPECT_TRUE(s.out_videos[0].video_scaling);
    EXPECT_TRUE(s.out_videos[0].video_framerate);
    EXPECT_EQ(s.out_videos[0].video_fps, "30000/1001");
    EXPECT_TRUE(s.out_audios[0].force_channels);

    // The same settings object is used again on purpose. Its lists must be replaced and not
    // appended to, or entry 0 would still be the UHD video at 30000/1001.
    auto p2 = probe_of({video(0, 640, 360, "0/0")});
    ASSERT_TRUE(build_output_streams(s, p2, true));
    EXPECT_EQ(s.out_videos[0].video_fps, "25") << "undefined r_frame_rate falls back on avg_frame_rate";
    // A probe that was never filled in makes the call return false. The result has to be checked
    // before the output lists are read.
    tffmpeg_source_info none;
    EXPECT_FALSE(build_output_streams(s, none, true));
}

TEST(TaskCommandLine, SizesAreTheDisplayedOnes) {
    struct Fit { int w, h, out_w, out_h; const char* why; };
    // Each row can be worked out by hand. 1920x1200 is limited by its height: 1080/1200 is 0.9,
    // and 1920 times 0.9 is 1728. For 1921x1081 the width comes to 1919.2 and goes down to the
    // even 1918; the height that belongs to it, 1079.3, is rounded to the nearest even number,
    // 1080, as ffmpeg does for a height of -2.
    const Fit fits[] = {
        {3840, 2160, 1920, 1080, "UHD halved"},
        {2560, 1440, 1920, 1080, "1440p"},
        {1440, 2560, 1080, 1920, "1440p held upright: the upright limit"},
        {1080, 1920, 1080, 1920, "a phone video fits as it is"},
        {1920, 1080, 1920, 1080, "1080p fits"},
        {640, 360, 640, 360, "small pictures never grow"},
        {1920, 1200, 1728, 1080, "16:10: the height limits, the shape stays"},
        {1921, 1081, 1918, 1080, "odd sizes: even width, ffmpeg's rounded height"},
        {4000, 100, 1920, 48, "a strip"},
        {100, 4000, 48, 1920, "an upright strip"},
    };
    for (const auto& f : fits) {
        SCOPED_TRACE(f.why);
        int32_t w = 0, h = 0;
        fit_mp4_safe_size(f.w, f.h, w, h);
        EXPECT_EQ(w, f.out_w);
        EXPECT_EQ(h, f.out_h);
    }

    // A 2560x1440 stream turned a quarter (display matrix -90, or the older
    // "rotate" tag) is shown, and written by ffmpeg, 1440x2560.
    struct Turn { std::vector<Tffmpeg_tag> side, tags; int shown_w, shown_h; const char* dar; };
    // Only quarter turns swap the sides and the aspect ratio; 180 degrees leaves both alone. The
    // angle may be negative, may carry decimals as in "90.00", and may stand in a side data entry
    // with or without an index and type beside it. The last row, with no rotation at all, is the
    // control.
    const Turn turns[] = {
        {{{"side_data_index", "0"}, {"side_data_type", "Display Matrix"}, {"rotation", "-90"}}, {}, 1440, 2560, "9:16"},
        {{{"rotation", "90.00"}}, {}, 1440, 2560, "9:16"},
        {{{"rotation", "180"}}, {}, 2560, 1440, "16:9"},
        {{}, {{"rotate", "270"}}, 1440, 2560, "9:16"},
        {{}, {}, 2560, 1440, "16:9"},
    };
    for (const auto& t : turns) {
        SCOPED_TRACE(t.shown_w);
        auto v = video(0, 2560, 1440, "30/1");
        v.side_datas = t.side;
        v.tags = t.tags;
        // The stored ratio is that of the unrotated picture, so a quarter turn has to show up as
        // 9:16. Without this line there would be nothing to swap, since video() leaves the field
        // empty.
        v.display_aspect_ratio = "16:9";
        int32_t w = 0, h = 0;
        v.displayed_size(w, h);
        EXPECT_EQ(w, t.shown_w);
        EXPECT_EQ(h, t.shown_h);
        EXPECT_EQ(v.displayed_aspect_ratio(), t.dar);
        auto p = probe_of({v});
        // One profile with a size limit and one without. The turned picture of 1440x2560 shrinks
        // to 1080x1920 in MP4, whereas HEVC keeps 1440x2560 and asks for no scaling: the turn
        // alone must not look like a change of size.
        for (auto profile : {econvert_profiles::mp4_safe, econvert_profiles::hevc_normal}) {
            TFFconv_settings s;
            s.profile = profile;
            ASSERT_TRUE(build_output_streams(s, p, true));
            const auto& o = s.out_videos[0];
            const bool upright = t.shown_h > t.shown_w;
            if (profile == econvert_profiles::mp4_safe) {
                EXPECT_EQ(o.video_width, upright ? 1080 : 1920) << "never upscaled";
                EXPECT_EQ(o.video_height, upright ? 1920 : 1080);
                EXPECT_TRUE(o.video_scaling);
            } else {
                EXPECT_EQ(o.video_width, t.shown_w);
                EXPECT_EQ(o.video_height, t.shown_h);
                EXPECT_FALSE(o.video_scaling);
            }
            EXPECT_EQ(o.video_aspect_ratio, t.dar);
        }
    }
}

TEST(TaskCommandLine, SingleTrackTargetTakesOneAudioTrack) {
    // Sound tracks sit at source indexes 1 to 3 but at places 0 to 2 in out_audios, which is how
    // the `mp3` flags below are ordered. The first track is never marked as default, so picking it
    // in the later rows would be wrong.
    auto first = audio(1, 2, "stereo"), second = audio(2, 6, "5.1"), third = audio(3, 1, "mono");
    struct Case { bool second_default; bool third_default; std::vector<bool> mp3; const char* why; };
    const Case cases[] = {
        {false, false, {true, false, false}, "no default track: the first"},
        {true, false, {false, true, false}, "the default track"},
        {true, true, {false, true, false}, "the first of two default tracks"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        // Fresh copies for each row, because include() adds to the disposition and a flag set in
        // one row would otherwise carry over into the next.
        auto b = second, t = third;
        if (c.second_default) b.disposition.include(Effmpegdisposition::disposition_default);
        if (c.third_default) t.disposition.include(Effmpegdisposition::disposition_default);
        auto p = probe_of({video(0, 640, 360, "25/1"), first, b, t});
        TFFconv_settings s;
        s.profile = econvert_profiles::mp3_audio;
        ASSERT_TRUE(build_output_streams(s, p, true));
        ASSERT_EQ(s.out_audios.size(), 3u);
        for (size_t i = 0; i < 3; ++i) EXPECT_EQ(s.out_audios[i].enabled, c.mp3[i]) << i;
        // An empty text means there is something to convert; any other text is the reason why not.
        EXPECT_EQ(nothing_to_convert(s), "");
        // Changing the profile and building again must work out every `enabled` flag afresh. The
        // tracks that MP3 switched off have to come back on for WebM.
        s.profile = econvert_profiles::webm_normal;
        ASSERT_TRUE(build_output_streams(s, p, true));
        for (const auto& a : s.out_audios) EXPECT_TRUE(a.enabled) << "other containers take every track";
    }
    // With no sound the build itself still succeeds, even for MP3. The refusal comes only from
    // nothing_to_convert, so a caller needs both checks. The same source passes as MP4, where the
    // video is enough.
    auto video_only = probe_of({video(0, 640, 360, "25/1")});
    TFFconv_settings s;
    s.profile = econvert_profiles::mp3_audio;
    ASSERT_TRUE(build_output_streams(s, video_only, true));
    EXPECT_EQ(nothing_to_convert(s), "The source has no audio track: it cannot be converted to MP3");
    s.profile = econvert_profiles::mp4_safe;
    ASSERT_TRUE(build_output_streams(s, video_only, true));
    EXPECT_EQ(nothing_to_convert(s), "");
}

// The codec kept in the settings and the name passed to ffmpeg are two things: `ass` becomes
// "webvtt" in WebM but stays "ass" in Matroska. That is why the argument cannot be derived without
// the profile.
TEST(TaskCommandLine, SubtitleArgumentsByContainer) {
    EXPECT_EQ(subtitle_codec_argument(econvert_profiles::webm_normal, esubtitle_codec::ass), "webvtt");
    EXPECT_EQ(subtitle_codec_argument(econvert_profiles::hevc_normal, esubtitle_codec::ass), "ass");
    EXPECT_EQ(subtitle_codec_argument(econvert_profiles::hype_av1, esubtitle_codec::srt), "srt");
    EXPECT_EQ(subtitle_codec_argument(econvert_profiles::mp4_safe, esubtitle_codec::copy), "copy");
    EXPECT_EQ(subtitle_codec_argument(econvert_profiles::mp4_safe, esubtitle_codec::mov_text), "mov_text");
    EXPECT_EQ(choose_subtitle(econvert_profiles::mp4_safe, "ass").codec, esubtitle_codec::mov_text);
    EXPECT_FALSE(choose_subtitle(econvert_profiles::mp4_safe, "hdmv_pgs_subtitle").enabled);
    EXPECT_FALSE(choose_subtitle(econvert_profiles::mp4_safe, "hdmv_pgs_subtitle").left_out_reason.empty())
        << "a subtitle stream MP4 cannot carry is never dropped without a word";
    // No codec gives an empty string, which must not reach the command line as an argument.
    EXPECT_EQ(subtitle_codec_argument(econvert_profiles::mp4_safe, esubtitle_codec::none), "");
    EXPECT_EQ(choose_subtitle(econvert_profiles::hevc_normal, "ass").codec, esubtitle_codec::ass);
}

TEST(TaskCommandLine, EscapesForFfmpeg) {
    EXPECT_EQ(concat_list_entry("/v/it's a\\b.ts"), "/v/it\\'s\\ a\\\\b.ts");
    // Lines are separated by a newline and none follows the last name, unlike the list for the
    // concat demuxer tested further down.
    EXPECT_EQ(concat_list_text({"/a.ts", "/b.ts"}), "/a.ts\n/b.ts");
    // FFREPORT is a list of options split at colons, so the path stands in quotes and its own
    // colon needs nothing more. A quote in the name closes the quoting, adds an escaped quote and
    // opens it again. A percent sign is doubled because ffmpeg expands sequences such as %p and %t
    // in the file name.
    EXPECT_EQ(ffreport_value("/w/conv_1.log"), "file='/w/conv_1.log':level=32");
    EXPECT_EQ(ffreport_value("/w/it's 100%:x.log"), "file='/w/it'\\''s 100%%:x.log':level=32");
}

TEST(TaskCommandLine, JoinsOfRecordings) {
    struct Case {
        std::vector<std::string> medias;
        bool recordings;
        const char* why;
    };
    // The rule seen here is a name, a dot, a number and then the extension "ts" in any case, for
    // every file of a join of two or more. Names that end in a number after the extension are
    // pieces of one stream and have to be joined as bytes, so taking them for recordings would
    // send them to the wrong kind of list.
    const Case cases[] = {
        {{"/v/rec.0001.ts", "/v/rec.0002.ts"}, true, "numbered recordings"},
        {{"/v/a.b.1.Ts", "/v/a.b.2.tS"}, true, "dots in the name, the extension in any case"},
        {{"/v/rec.ts", "/v/rec.ts.1"}, false, "a recording continued in pieces"},
        {{"/v/movie.ts.001", "/v/movie.ts.002"}, false, "a file cut into pieces"},
        {{"/v/rec.0001.ts"}, false, "one file is no join"},
        {{"/v/rec.x1.ts", "/v/rec.0002.ts"}, false, "a part without a number"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        TMedia_source src;
        // The source type follows the number of files, so the single-file row differs from the
        // first one in both type and count.
        src.source_type = c.medias.size() > 1 ? eMediaSourceType::media_source_concat : eMediaSourceType::media_source_file;
        src.medias = c.medias;
        EXPECT_EQ(joins_recordings(src), c.recordings);
    }
    // A duration above zero adds a line with six decimals, so 3.04 becomes 3.040000, while 0 adds
    // none. Names are quoted here, which lets the space stand as it is and leaves only the quote
    // to be escaped.
    EXPECT_EQ(concat_demuxer_list_text({"/a b/c'd.ts", "/x.ts"}, {3.04, 0}),
              "ffconcat version 1.0\nfile '/a b/c'\\''d.ts'\nduration 3.040000\nfile '/x.ts'\n");
    // A line break in a name would end the `file` directive and let the rest of the name be read
    // as a directive of its own, so the name is refused.
    EXPECT_THROW(concat_demuxer_list_text({"/a\nb.ts"}, {}), orvid::base::Exception) << "one line per directive";
    // By default the demuxer accepts only plain relative names. An absolute path, a part that
    // starts with a dot or a character such as a space makes it refuse the list unless "-safe 0"
    // is given. One such name is enough, as the second call shows.
    EXPECT_TRUE(concat_demuxer_needs_unsafe({"/v/a.ts"}));
    EXPECT_TRUE(concat_demuxer_needs_unsafe({"a.ts", ".hidden/b.ts"}));
    EXPECT_TRUE(concat_demuxer_needs_unsafe({"a b.ts"}));
    EXPECT_FALSE(concat_demuxer_needs_unsafe({"a.ts", "sub/b-1_2.ts"}));
    // For a plain relative name the "-safe 0" pair is left out; the recordings in the next test,
    // with their absolute paths, do get it.
    EXPECT_EQ(concat_demuxer_args({"a.ts"}, "l.txt"), (std::vector<std::string>{"-f", "concat", "-i", "l.txt"}));
    // The input comes as ready-made arguments with its own "-i", and goes in unchanged between the
    // output format and the -show options.
    const auto probe = ffprobe_command_line("/usr/bin/ffprobe", {"-i", "/v/a.mkv"}, false, true);
    EXPECT_EQ(probe, (std::vector<std::string>{"/usr/bin/ffprobe", "-hide_banner", "-of", "ini", "-i", "/v/a.mkv",
                                               "-show_streams", "-show_programs", "-show_chapters", "-show_format",
                                               "-show_error", "-show_frames"}));
}

TEST(TaskCommandLine, InputArgumentsBySourceType) {
    TempDir d;
    TMedia_source one;
    one.source_type = eMediaSourceType::media_source_file;
    one.medias = {"/v/a.mkv"};
    EXPECT_EQ(source_input_args(one, d.file("sources_h.txt")), (std::vector<std::string>{"-i", "/v/a.mkv"}));
    TMedia_source two = one;
    two.source_type = eMediaSourceType::media_source_concat;
    // These names have no number between dots, so they are no recordings and take the byte join
    // through "concatf:". The quote in them shows up escaped in the list file.
    two.medias = {"/v/rec'1.ts", "/v/rec'2.ts"};
    const auto list = d.file("sources_h.txt");
    EXPECT_EQ(source_input_args(two, list), (std::vector<std::string>{"-i", "concatf:" + list}));
    EXPECT_EQ(read_file(list), "/v/rec\\'1.ts\n/v/rec\\'2.ts");
    // The text "kept" is no list of these files and is still left alone: for a byte join an
    // existing file is used without comparing its contents. The list's name must therefore belong
    // to one set of files.
    orvid::test::write_file(list, "kept");
    EXPECT_EQ(source_input_args(two, list), (std::vector<std::string>{"-i", "concatf:" + list}));
    EXPECT_EQ(read_file(list), "kept") << "an existing list is reused";
    // The list cannot be written at this path, so the names go into the argument itself, separated
    // by "|". This form escapes nothing, as the bare quotes in it show.
    EXPECT_EQ(source_input_args(two, "/proc/no/such/sources.txt"),
              (std::vector<std::string>{"-i", "concat:/v/rec'1.ts|/v/rec'2.ts"}));
    auto piped = two;
    piped.medias = {"/v/a|b.ts", "/v/c.ts"};
    EXPECT_THROW(source_input_args(piped, "/proc/no/such/sources.txt"), orvid::base::Exception)
        << "the concat protocol cuts names at every \"|\" and has no escape for it";

    // A recording in numbered files: the concat demuxer, whose list is
    // replaced when it has another form (a byte join's list of an earlier run).
    TMedia_source rec = two;
    rec.medias = {"/v/it's.0001.ts", "/v/it's.0002.TS"};
    ASSERT_TRUE(joins_recordings(rec));
    const auto rlist = d.file("sources_r.txt");
    orvid::test::write_file(rlist, "/v/it\\'s.0001.ts\n/v/it\\'s.0002.TS");
    EXPECT_EQ(source_input_args(rec, rlist),
              (std::vector<std::string>{"-f", "concat", "-safe", "0", "-i", rlist}));
    EXPECT_EQ(read_file(rlist), "ffconcat version 1.0\nfile '/v/it'\\''s.0001.ts'\nfile '/v/it'\\''s.0002.TS'\n");
    // This list names only the first of the two files, yet it is kept. What counts is the form of
    // the list, its "ffconcat" header, and not whether it matches the source, so durations found
    // by an earlier run are not lost.
    orvid::test::write_file(rlist, "ffconcat version 1.0\nfile '/v/it'\\''s.0001.ts'\nduration 3.040000\n");
    source_input_args(rec, rlist);
    EXPECT_NE(read_file(rlist).find("duration 3.04"), std::string::npos) << "a demuxer list (with durations) is kept";
    // A FIFO under the list's name is no list: it is never waited on (the
    // task's lock is held meanwhile), and a list takes its place.
    std::filesystem::remove(rlist);
    // The list file was removed just before because mkfifo fails if the name is taken. From here
    // on, opening the path for reading would block until some writer opens it.
    ASSERT_EQ(::mkfifo(rlist.c_str(), 0600), 0);
    // Run on a thread of its own so that a blocked open shows up as a timeout and does not hang
    // the whole test program.
    auto args = std::async(std::launch::async, [&] { return source_input_args(rec, rlist); });
    // Opening the write end and closing it again gives a blocked reader its end of file. This has
    // to come before FAIL(), which returns from the test: the destructor of a future from
    // std::async waits for its thread, and would wait for ever on a reader still held. O_NONBLOCK
    // keeps this open from blocking too when no reader is there.
    if (args.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
        ::close(::open(rlist.c_str(), O_WRONLY | O_NONBLOCK));  // lets the blocked reader go
        FAIL() << "the FIFO held the caller";
    }
    EXPECT_EQ(args.get(), (std::vector<std::string>{"-f", "concat", "-safe", "0", "-i", rlist}));
    EXPECT_EQ(read_file(rlist), "ffconcat version 1.0\nfile '/v/it'\\''s.0001.ts'\nfile '/v/it'\\''s.0002.TS'\n");
    TMedia_source bd;
    bd.source_type = eMediaSourceType::media_source_bluray;
    bd.medias = {"/disc"};
    bd.playlist_id = 800;
    EXPECT_EQ(source_input_args(bd, list), (std::vector<std::string>{"-playlist", "800", "-i", "bluray:/disc"}));
    // A negative id leaves the "-playlist" option out altogether. It must never be passed on as a
    // number.
    bd.playlist_id = -1;
    EXPECT_EQ(source_input_args(bd, list), (std::vector<std::string>{"-i", "bluray:/disc"}));
    // A source whose type was never set is refused with an exception; there is no fallback to a
    // plain "-i".
    TMedia_source unknown;
    EXPECT_THROW(source_input_args(unknown, list), orvid::base::Exception);
}

TEST(TaskCommandLine, FfmpegLineAndEncoderAccounting) {
    // Both sound tracks will use the same encoder object, which is what the instance counts below
    // are about.
    auto p = probe_of({video(0, 3840, 2160, "60/1"), audio(1, 2, "stereo"), audio(2, 2, "stereo")});
    TCommandLineInputs in;
    in.ffmpeg_path = "/usr/bin/ffmpeg";
    in.inputs = {"-i", "/src/clip.mkv"};
    in.settings.profile = econvert_profiles::mp4_safe;
    ASSERT_TRUE(build_output_streams(in.settings, p, true));
    in.working_file = "/out/conv_h.mp4";
    in.preview_path = "unix:/run/cvt_h";
    in.streams = p.streams;
    auto venc = std::make_shared<FakeEncoder>("libx264", true);
    auto aenc = std::make_shared<FakeEncoder>("ac3", true);
    // The return value has the meaning tested in EncoderChoiceUnderBusyPolicies: 3 hands over a
    // free encoder, 1 means that none works. The encoder itself comes back through the reference.
    TEncoderChooser choose = [&](const std::string& shortname, ITaskEncoderPtr& e) {
        if (shortname == "h264") e = venc;
        else if (shortname == "ac3") e = aenc;
        else return 1;
        return 3;
    };
    std::vector<ITaskEncoderPtr> used;
    auto a = ffmpeg_command_line(in, choose, used);
    // ffmpeg applies output options to the next output file, so the order is part of the result.
    // Everything up to /out/conv_h.mp4 belongs to the converted file, and what follows belongs to
    // the preview, which needs its own "-map" and filter. In the video filter fps stands before
    // scale, so frames that are dropped are never scaled.
    const std::vector<std::string> expect = {
        "/usr/bin/ffmpeg", "-hide_banner", "-y", "-loglevel", "+level+info", "-i", "/src/clip.mkv", "-c:0", "libx264",
        "-filter:v",
        "fps=fps=30000/1001,scale=1920:-2:in_color_matrix=bt709:in_range=tv:out_color_matrix=bt709:out_range=tv",
        "-pix_fmt", "yuv420p", "-color_primaries", "bt709", "-color_trc", "bt709", "-colorspace", "bt709", "-map", "0:0",
        "-c:1", "ac3", "-map", "0:1", "-c:2", "ac3", "-map", "0:2", "-movflags", "+faststart", "/out/conv_h.mp4",
        "-map", "0:0", "-filter:v", "fps=fps=1,scale=64:64:force_original_aspect_ratio=decrease:in_color_matrix=bt709:in_range=tv",
        "-f", "image2pipe", "-vcodec", "png",
        "unix:/run/cvt_h"};
    EXPECT_EQ(a, expect);
    // Three streams but two entries: the list holds each encoder once, so one dec_instance per
    // entry brings every count back to zero.
    EXPECT_EQ(used.size(), 2u);
    EXPECT_EQ(venc->running, 1);
    EXPECT_EQ(aenc->running, 1) << "an encoder used twice is counted once";
    for (auto& e : used) e->dec_instance();

    // A failure part-way counts nothing and hands back nothing.
    auto broken = std::make_shared<FakeEncoder>("ac3", false);
    choose = [&](const std::string& shortname, ITaskEncoderPtr& e) {
        e = shortname == "h264" ? ITaskEncoderPtr(venc) : ITaskEncoderPtr(broken);
        return 3;
    };
    std::vector<std::string> notes;
    EXPECT_THROW(ffmpeg_command_line(in, choose, used,
                                     [&](orvid::log::Tlog_kind, const std::string& t) { notes.push_back(t); }),
                 orvid::base::Exception);
    // `used` still held the two encoders of the first run when this call began, so finding it
    // empty also shows that the call clears the list. A caller can thus loop over it after a
    // failure without giving back an encoder twice.
    EXPECT_TRUE(used.empty());
    EXPECT_EQ(venc->running, 0);
    // The last note names the encoder by its long_name, here "long ac3", and the exception follows
    // it.
    EXPECT_EQ(notes.back(), "Unable to build command line for audio codec long ac3");

    choose = [](const std::string&, ITaskEncoderPtr&) { return 1; };
    try {
        ffmpeg_command_line(in, choose, used);
        // Reached only if the call did not throw. EXPECT_THROW is not used because the text of the
        // exception is checked as well.
        ADD_FAILURE();
    } catch (const orvid::base::Exception& e) {
        EXPECT_STREQ(e.what(), "No working video encoder available");
    }

    // No video written: no preview output, whatever the pipe, be it a source
    // without video or an MP3 of a video (which then decodes no video).
    auto mp3 = std::make_shared<FakeEncoder>("libmp3lame", true);
    choose = [&](const std::string&, ITaskEncoderPtr& e) {
        e = mp3;
        return 3;
    };
    // preview_path is still set from the first part of the test. It must be ignored when no video
    // is written, so the working file has to be the very last argument.
    for (const auto& streams : {std::vector<Tffmpeg_stream_info>{audio(0, 2, "stereo")},
                                std::vector<Tffmpeg_stream_info>{video(0, 1920, 1080, "25/1"), audio(1, 2, "stereo")}}) {
        auto pa = probe_of(streams);
        // Clears what the MP4 run left in the settings before the MP3 profile is set.
        in.settings = {};
        in.settings.profile = econvert_profiles::mp3_audio;
        ASSERT_TRUE(build_output_streams(in.settings, pa, true));
        a = ffmpeg_command_line(in, choose, used);
        EXPECT_EQ(a.back(), "/out/conv_h.mp4");
        EXPECT_EQ(std::count(a.begin(), a.end(), "image2pipe"), 0);
        EXPECT_EQ(std::count(a.begin(), a.end(), "-filter:v"), 0);
        for (auto& e : used) e->dec_instance();
    }
}

namespace {

// A cover is reported as a video stream with a size and a frame rate like any other. Only the
// attached_pic disposition tells it apart, so this starts from video() and adds that flag.
Tffmpeg_stream_info cover(int index, const char* codec) {
    Tffmpeg_stream_info s = video(index, 600, 600, "90000/1");
    s.codec_name = codec;
    s.disposition.include(Effmpegdisposition::disposition_attached_pic);
    return s;
}

}  // namespace

TEST(TaskCommandLine, CoverPictureIsNoVideo) {
    // A music file with its cover: the cover is no video to encode.
    const auto song = probe_of({audio(0, 2, "stereo"), cover(1, "mjpeg")});
    // The cover stands before the film here, so code that simply takes the first video stream
    // would pick the picture.
    const auto film = probe_of({cover(0, "png"), video(1, 1280, 720, "25/1"), audio(2, 2, "stereo")});
    EXPECT_TRUE(song.streams[1].attached_picture());
    EXPECT_FALSE(film.streams[1].attached_picture());

    // Sound alone starts as an MP3, with or without its cover.
    struct Start { tffmpeg_source_info probe; econvert_profiles profile; const char* why; };
    auto bare = probe_of({audio(0, 2, "stereo")});
    // Holds the streams of the song but says that nothing was probed. The profile must then stay
    // as chosen, so starting_profile has to look at have_infos before it looks at the streams.
    auto unprobed = song;
    unprobed.have_infos = false;
    // Only a source with sound and no moving picture changes over to MP3. The film without sound
    // is the counter-example: lacking one kind of stream is not enough, it has to be the video
    // that is missing.
    const Start starts[] = {
        {song, econvert_profiles::mp3_audio, "music with its cover"},
        {bare, econvert_profiles::mp3_audio, "sound alone"},
        {film, econvert_profiles::webm_normal, "a film with a cover stays in the chosen profile"},
        {probe_of({video(0, 640, 360, "25/1")}), econvert_profiles::webm_normal, "a film without sound"},
        {unprobed, econvert_profiles::webm_normal, "nothing known yet"},
    };
    for (const auto& st : starts) EXPECT_EQ(starting_profile(econvert_profiles::webm_normal, st.probe), st.profile) << st.why;
    // With MP3 as the program's profile, a film without sound cannot be one:
    // it starts with the default profile instead.
    const Start from_mp3[] = {
        {probe_of({video(0, 640, 360, "25/1")}), econvert_profiles::mp4_safe, "a film without sound"},
        {probe_of({cover(0, "png"), video(1, 640, 360, "25/1")}), econvert_profiles::mp4_safe, "nor with a cover"},
        {film, econvert_profiles::mp3_audio, "a film with sound keeps MP3"},
        {song, econvert_profiles::mp3_audio, "music with its cover"},
        {unprobed, econvert_profiles::mp3_audio, "nothing known yet"},
    };
    for (const auto& st : from_mp3)
        EXPECT_EQ(starting_profile(econvert_profiles::mp3_audio, st.probe), st.profile) << st.why;

    // Every profile keeps the cover's output in the list, disabled; MP3 and
    // MP4 carry the cover itself, the others leave it out.
    for (auto profile : {econvert_profiles::mp4_safe, econvert_profiles::webm_normal, econvert_profiles::hevc_normal,
                         econvert_profiles::hype_av1, econvert_profiles::mp3_audio}) {
        SCOPED_TRACE(static_cast<int>(profile));
        // The two profiles that carry the cover. choose_cover returns the index of the source
        // stream, or -1 when there is none to write.
        const bool keeps = profile == econvert_profiles::mp4_safe || profile == econvert_profiles::mp3_audio;
        auto p = song;
        TFFconv_settings s;
        s.profile = profile;
        ASSERT_TRUE(build_output_streams(s, p, true));
        ASSERT_EQ(s.out_videos.size(), 1u);
        EXPECT_FALSE(s.out_videos[0].enabled);
        EXPECT_EQ(s.out_videos[0].video_codec, evideo_codec::none);
        EXPECT_EQ(nothing_to_convert(s), "") << "the sound converts";
        const auto c = choose_cover(profile, p.streams);
        EXPECT_EQ(c.stream, keeps ? 1 : -1);
        EXPECT_EQ(c.copy, keeps) << "JPEG is copied";

        // Builds the film into the settings that just held the song. The list goes from one video
        // output to two, with the cover still taking a place of its own.
        auto f = film;
        ASSERT_TRUE(build_output_streams(s, f, true));
        ASSERT_EQ(s.out_videos.size(), 2u);
        EXPECT_FALSE(s.out_videos[0].enabled) << "the cover";
        EXPECT_EQ(s.out_videos[1].enabled, profile != econvert_profiles::mp3_audio) << "the film";
        TFFconv_video_output v;
        // have_video finds nothing under MP3, and then the check passes by using 1 itself. Under
        // the other profiles it has to return the film, stream 1, and skip the disabled cover at
        // place 0.
        EXPECT_EQ(s.have_video(v, 0) ? v.source_stream : 1, 1) << "the film is the video written";
        EXPECT_EQ(choose_cover(profile, f.streams).stream, keeps ? 0 : -1);
    }
    // The first cover wins even though the second could have been copied. The choice goes by
    // order, and the codec only decides between copying and converting to PNG.
    auto odd = probe_of({audio(0, 2, "stereo"), cover(1, "bmp"), cover(2, "mjpeg")});
    const auto c = choose_cover(econvert_profiles::mp4_safe, odd.streams);
    EXPECT_EQ(c.stream, 1) << "the first cover";
    EXPECT_FALSE(c.copy) << "a picture of another kind is written as PNG";
    EXPECT_EQ(choose_cover(econvert_profiles::mp4_safe, film.streams).copy, true) << "PNG is copied";
    EXPECT_EQ(choose_cover(econvert_profiles::mp3_audio, probe_of({audio(0, 2, "stereo")}).streams).stream, -1);
}

TEST(TaskCommandLine, CoverBesideTheVideoKeepsTheVideosOptions) {
    // In MP4 the cover is copied beside a scaled video; the video's filter,
    // pixel format and colours name its stream, or ffmpeg would filter the
    // copied cover and refuse the run.
    auto p = probe_of({video(0, 3840, 2160, "60/1"), audio(1, 2, "stereo"), cover(2, "mjpeg"), subtitle(3, "subrip")});
    TCommandLineInputs in;
    in.ffmpeg_path = "ffmpeg";
    in.inputs = {"-i", "/src/clip.mkv"};
    in.settings.profile = econvert_profiles::mp4_safe;
    ASSERT_TRUE(build_output_streams(in.settings, p, true));
    in.working_file = "/out/conv_h.mp4";
    in.preview_path = "unix:/run/cvt_h";
    // The cover is chosen by the caller and handed over in `in.cover`. The settings only hold it
    // as a disabled video output, which by itself writes nothing.
    in.cover = choose_cover(in.settings.profile, p.streams);
    auto venc = std::make_shared<FakeEncoder>("libx264", true);
    auto aenc = std::make_shared<FakeEncoder>("ac3", true);
    TEncoderChooser choose = [&](const std::string& shortname, ITaskEncoderPtr& e) {
        e = shortname == "h264" ? ITaskEncoderPtr(venc) : ITaskEncoderPtr(aenc);
        return 3;
    };
    const auto [a, notes] = noted_command_line(in, choose);
    // With a second video stream in the file, "-filter:v" would match the cover too, hence ":0" on
    // the filter, the pixel format and the colours. The preview output has one stream of its own
    // and keeps the plain "-filter:v".
    const std::vector<std::string> expect = {
        "ffmpeg", "-hide_banner", "-y", "-loglevel", "+level+info", "-i", "/src/clip.mkv", "-c:0", "libx264",
        "-filter:0",
        "fps=fps=30000/1001,scale=1920:-2:in_color_matrix=bt709:in_range=tv:out_color_matrix=bt709:out_range=tv",
        "-pix_fmt:0", "yuv420p", "-color_primaries:0", "bt709", "-color_trc:0", "bt709", "-colorspace:0", "bt709",
        "-map", "0:0", "-c:1", "ac3", "-map", "0:1", "-c:2", "copy", "-disposition:2", "attached_pic", "-map", "0:2",
        "-c:3", "mov_text", "-map", "0:3", "-movflags", "+faststart", "/out/conv_h.mp4", "-map", "0:0", "-filter:v",
        "fps=fps=1,scale=64:64:force_original_aspect_ratio=decrease:in_color_matrix=bt709:in_range=tv", "-f",
        "image2pipe", "-vcodec", "png",
        "unix:/run/cvt_h"};
    EXPECT_EQ(a, expect);
    EXPECT_NE(std::find(notes.begin(), notes.end(), "Cover picture: stream #2"), notes.end());

    // An MP3 of the same source: the sound, then its cover as PNG; nothing else.
    in.settings = {};
    in.settings.profile = econvert_profiles::mp3_audio;
    // Turns the JPEG cover into a kind that cannot be copied, so the MP3 has to encode it as PNG.
    p.streams[2].codec_name = "bmp";
    ASSERT_TRUE(build_output_streams(in.settings, p, true));
    in.cover = choose_cover(in.settings.profile, p.streams);
    std::vector<ITaskEncoderPtr> used;
    const auto m = ffmpeg_command_line(in, choose, used);
    // Output numbers follow what is written and not the source: the sound is 0 and the cover 1,
    // though they come from streams 1 and 2. "ac3" appears because the chooser above hands out
    // that encoder for any codec but h264. The preview path is set but gives no output, since no
    // video is written.
    const std::vector<std::string> mp3 = {"ffmpeg", "-hide_banner", "-y", "-loglevel", "+level+info", "-i",
                                          "/src/clip.mkv", "-c:0", "ac3", "-map", "0:1", "-c:1", "png",
                                          "-disposition:1", "attached_pic", "-map", "0:2", "/out/conv_h.mp4"};
    EXPECT_EQ(m, mp3);
    for (auto& e : used) e->dec_instance();
}

namespace {

// A video encoder with its own pixel formats, and optionally a size limit it
// writes as a filter of its own (as the QSV HEVC encoder does above 3840).
class LayoutEncoder : public FakeEncoder {
public:
    LayoutEncoder(std::string formats, std::string own_filter)
        : FakeEncoder("hevc_enc", true), formats_(std::move(formats)), own_filter_(std::move(own_filter)) {}
    std::string in_formats() override { return formats_; }
    // Puts its own filter between the codec and a further option. The command line has to take out
    // just that filter pair and merge it, because ffmpeg would use only one of two filters for the
    // same stream; "-global_quality" is there to show that nothing else goes with it. Overriding
    // this overload hides the audio one, hence the using-declaration below.
    bool cmdline(int32_t n, const TFFconv_video_output& o, std::vector<std::string>& a) override {
        FakeEncoder::cmdline(n, o, a);
        if (!own_filter_.empty()) a.insert(a.end(), {"-filter:" + std::to_string(n), own_filter_});
        a.insert(a.end(), {"-global_quality:" + std::to_string(n), "28"});
        return true;
    }
    using FakeEncoder::cmdline;

private:
    std::string formats_, own_filter_;
};

// An empty transfer gives an 8-bit SDR stream without primaries. Any other transfer also sets
// bt2020 primaries and a 10-bit format, so pass one only for an HDR source.
Tffmpeg_stream_info tagged(Tffmpeg_stream_info s, const char* space, const char* transfer, const char* range = "tv") {
    s.color_space = space;
    s.color_transfer = transfer;
    s.color_primaries = std::string(transfer).empty() ? "" : "bt2020";
    s.color_range = range;
    s.pix_fmt = std::string(transfer).empty() ? "yuv420p" : "yuv420p10le";
    return s;
}

}  // namespace

TEST(TaskCommandLine, PictureColoursFollowTheSource) {
    // Starts with a colon because it continues the options of the zscale filter in front of it.
    // Tone mapping needs linear light in floating point, so the picture is made linear first and
    // brought back to BT.709 afterwards. The limiters then hold the result in TV range: `planes`
    // is a bit mask, 1 for luma up to 235, and 6 (2 + 4) for the two chroma planes up to 240.
    const std::string tonemap_tail =
        ":t=linear:npl=100:p=bt709,format=gbrpf32le,tonemap=tonemap=hable:desat=0,zscale=t=bt709:m=bt709:r=tv,"
        "format=yuv420p,limiter=min=16:max=235:planes=1,limiter=min=16:max=240:planes=6";
    struct Case {
        Tffmpeg_stream_info stream;
        econvert_profiles profile;
        bool can_tonemap;
        const char* formats;     // the encoder's pixel formats
        const char* own_filter;  // the encoder's own scale filter, or ""
        std::string filter;      // "-filter:v" of the output ("": none)
        const char* pix_fmt;
        const char* log;         // among the task's notes
        const char* why;
    };
    // A picture whose colours already fit gets no filter at all, as the untagged 720-line row
    // shows. In the others a scale filter without a size converts only matrix or range. Both
    // untagged rows go by height: 480 lines count as BT.601, 720 as BT.709. The last row starts
    // from the encoder's "scale=3840:-2" and must end as one filter holding both the size and the
    // matrix.
    const Case cases[] = {
        {tagged(video(0, 720, 576, "25/1"), "bt470bg", ""), econvert_profiles::mp4_safe, true, "yuv420p", "",
         "scale=in_color_matrix=bt601:in_range=tv:out_color_matrix=bt709:out_range=tv", "yuv420p",
         "Colour: BT.601 to BT.709", "an SD source keeping its size is converted"},
        {video(0, 720, 480, "30000/1001"), econvert_profiles::webm_normal, true, "yuv420p", "",
         "scale=in_color_matrix=bt601:in_range=tv:out_color_matrix=bt709:out_range=tv", "yuv420p",
         "The source names no colour matrix: BT.601, as players take a picture of 480 lines",
         "an untagged SD source is BT.601"},
        {video(0, 1280, 720, "25/1"), econvert_profiles::hevc_normal, true, "yuv420p", "", "", "yuv420p",
         "Colour: BT.709 kept", "an untagged HD source is BT.709 and passes unchanged"},
        {tagged(video(0, 1920, 1080, "25/1"), "bt709", "", "pc"), econvert_profiles::hype_av1, true, "yuv420p", "",
         "scale=in_color_matrix=bt709:in_range=pc:out_color_matrix=bt709:out_range=tv", "yuv420p",
         "Colour: BT.709 kept", "a full-range source keeps its look in the output's range"},
        {tagged(video(0, 3840, 2160, "50/1"), "bt2020nc", "arib-std-b67"), econvert_profiles::mp4_safe, true,
         "yuv420p", "",
         "fps=fps=30000/1001,zscale=w=1920:h=-2:f=bicubic:tin=arib-std-b67:min=bt2020nc:pin=bt2020:rin=tv" +
             tonemap_tail,
         "yuv420p", "HDR (HLG) tone-mapped to SDR", "HLG from a phone: frames dropped, scaled, then tone-mapped"},
        {tagged(video(0, 3840, 2160, "24/1"), "bt2020nc", "smpte2084"), econvert_profiles::hevc_normal, false,
         "yuv420p", "", "scale=in_color_matrix=bt2020:in_range=tv:out_color_matrix=bt709:out_range=tv", "yuv420p",
         "HDR (PQ) converted without tone mapping: the engine lacks the zscale and tonemap filters",
         "no tone-mapping filters: the matrix, and a warning"},
        {tagged(video(0, 720, 576, "25/1"), "bt470bg", ""), econvert_profiles::hevc_normal, true, "nv12 yuv420p", "",
         "scale=in_color_matrix=bt601:in_range=tv:out_color_matrix=bt709:out_range=tv", "nv12",
         "Colour: BT.601 to BT.709", "an NV12 encoder's output is tagged too: SD pixels are BT.709 now"},
        {tagged(video(0, 4096, 2160, "25/1"), "bt470bg", ""), econvert_profiles::hevc_normal, true, "nv12 p010le",
         "scale=3840:-2:out_color_matrix=bt709",
         "scale=3840:-2:in_color_matrix=bt601:in_range=tv:out_color_matrix=bt709:out_range=tv", "nv12",
         "Colour: BT.601 to BT.709", "an encoder's own size limit goes into the one filter that names the matrix"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        auto p = probe_of({c.stream, audio(1, 2, "stereo")});
        TCommandLineInputs in;
        in.ffmpeg_path = "ffmpeg";
        in.inputs = {"-i", "/src/clip.mkv"};
        in.settings.profile = c.profile;
        ASSERT_TRUE(build_output_streams(in.settings, p, true));
        in.working_file = "/out/conv_h.mkv";
        in.streams = p.streams;
        in.can_tonemap = c.can_tonemap;
        auto venc = std::make_shared<LayoutEncoder>(c.formats, c.own_filter);
        auto aenc = std::make_shared<FakeEncoder>("aenc", true);
        // Compares against the codec the profile gave the video output, because the rows run
        // through four profiles with different codecs. Every other name gets the sound encoder.
        TEncoderChooser choose = [&](const std::string& shortname, ITaskEncoderPtr& e) {
            e = shortname == video_codec_short_name(in.settings.out_videos[0].video_codec) ? ITaskEncoderPtr(venc)
                                                                                          : ITaskEncoderPtr(aenc);
            return 3;
        };
        const auto [a, notes] = noted_command_line(in, choose);
        // Takes the value after every argument that starts with "-filter", whatever stream it
        // names. No preview path is set, so a second entry could only be a second filter on the
        // same output.
        std::vector<std::string> filters;
        for (size_t i = 0; i + 1 < a.size(); ++i)
            if (a[i].rfind("-filter", 0) == 0) filters.push_back(a[i + 1]);
        EXPECT_EQ(filters, c.filter.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.filter})
            << "one filter for the stream, nothing else";
        const auto pf = std::find(a.begin(), a.end(), "-pix_fmt");
        ASSERT_NE(pf, a.end());
        // The pixel format and the three colour tags are expected as one run of eight arguments.
        // The tags are the same in every row, HDR sources included, because what is written is
        // BT.709 by then.
        const std::vector<std::string> tags(pf, pf + 8);
        EXPECT_EQ(tags, (std::vector<std::string>{"-pix_fmt", c.pix_fmt, "-color_primaries", "bt709", "-color_trc",
                                                   "bt709", "-colorspace", "bt709"}));
        EXPECT_NE(std::find(notes.begin(), notes.end(), c.log), notes.end());
        EXPECT_NE(std::find(a.begin(), a.end(), "-global_quality:0"), a.end()) << "the encoder's other options stay";
    }
}

TEST(TaskCommandLine, EncoderChoiceUnderBusyPolicies) {
    // The last number is how many instances are running. It is held against the last number of a
    // preference row: h264_nvenc runs 1 with a limit of 1 and is busy, while libx264 runs 5 with a
    // limit of 0, which stands for no limit, and is free.
    std::map<std::string, TEncoderState> cat = {
        {"h264_nvenc", {true, true, 1}}, {"libx264", {true, true, 5}}, {"h264_qsv", {true, false, 0}}};
    // A name missing from the catalogue gives a default state, which must count as not working.
    auto state = [&](const std::string& n) {
        auto it = cat.find(n);
        return it == cat.end() ? TEncoderState{} : it->second;
    };
    struct Case {
        std::vector<TEncoderPreference> list;
        bool try_next;
        int result;
        int chosen;
        const char* why;
    };
    // The results are 3 for a free encoder, 2 for one that works but is busy, 1 when no row can be
    // used, and 0 for an empty list. `chosen` is the place in the list or -1. In the third row
    // both encoders have reached their limits, 1 of 1 and 5 of 5, so the last busy one, row 1, is
    // reported.
    const Case cases[] = {
        {{{"h264_nvenc", true, 1}, {"libx264", true, 0}}, true, 3, 1, "try_next passes a busy encoder"},
        {{{"h264_nvenc", true, 1}, {"libx264", true, 0}}, false, 2, 0, "wait stops at the busy one"},
        {{{"h264_nvenc", true, 1}, {"libx264", true, 5}}, true, 2, 1, "every one busy: the last busy"},
        {{{"h264_qsv", true, 0}, {"nosuch", true, 0}, {"libx264", false, 0}}, true, 1, -1,
         "not working, unknown and disabled rows give nothing"},
        {{}, false, 0, -1, "no list"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        // Starts at a value the function does not return, so that the expected -1 has to be
        // written by the call and cannot be left over.
        int chosen = -2;
        EXPECT_EQ(choose_encoder_row(c.list, c.try_next, state, chosen), c.result);
        EXPECT_EQ(chosen, c.chosen);
    }
    // The catalogue before any encoder test: nothing works yet.
    auto dict = std::make_shared<TEncoderDictionary>();
    dict->init();
    IffmpegEncoderPtr e;
    // libx264 is enabled and has no limit here, yet the answer is 1: an encoder is not offered
    // until a test has marked it as working. The pointer stays empty.
    EXPECT_EQ(choose_encoder(dict, {{"libx264", true, 0}}, false, e), 1);
    EXPECT_FALSE(e);
    // Without a catalogue the result is 0, the same as for an empty list, even though a preference
    // is given.
    EXPECT_EQ(choose_encoder(nullptr, {{"libx264", true, 0}}, false, e), 0);
}

TEST(TaskCommandLine, ColourPlanReadsOneStream) {
    // The output's filter, its preview, the row's note and the thumbnail all
    // follow the plan of one stream: the one the video output converts, else
    // the first picture a thumbnail can show. The output and its preview
    // decode that stream, whatever ffmpeg would pick by itself.
    const auto hdr = tagged(video(1, 3840, 2160, "25/1"), "bt2020nc", "smpte2084");
    // Two streams that need different routes, HDR needing tone mapping and SD needing only the
    // matrix. A plan made from the wrong one shows at once in its route and label.
    const auto sd = tagged(video(2, 720, 576, "25/1"), "bt470bg", "");
    auto undecodable = sd;
    undecodable.index = 1;
    // An empty codec name marks a stream without a usable picture. It takes index 1 so that it
    // stands before the good stream, and the plan has to step over it.
    undecodable.codec_name.clear();
    using R = ecolour_route;
    struct Case {
        std::vector<Tffmpeg_stream_info> streams;
        econvert_profiles profile;
        int video_from;  // the one video stream written; -1: as built
        R route;
        const char* label;
        const char* map;  // the stream decoded; "": ffmpeg's own choice
        const char* why;
    };
    // In the last row the cover is the only picture, so the map is empty and ffmpeg picks it by
    // itself. In the other rows the stream is named, because more than one video stream is there
    // to choose from.
    const Case cases[] = {
        {{cover(0, "mjpeg"), hdr, sd, audio(3, 2, "stereo")}, econvert_profiles::mp4_safe, -1, R::colour_tonemap,
         "BT.2020", "0:1", "a cover before the video is no picture to follow"},
        {{cover(0, "mjpeg"), hdr, sd, audio(3, 2, "stereo")}, econvert_profiles::mp4_safe, 2, R::colour_matrix,
         "BT.601", "0:2", "the user leaves the first video out: the stream written"},
        {{audio(0, 2, "stereo"), cover(1, "mjpeg"), sd}, econvert_profiles::mp3_audio, -1, R::colour_matrix, "BT.601",
         "0:2", "no video written: the moving picture the thumbnail shows"},
        {{audio(0, 2, "stereo"), undecodable, sd}, econvert_profiles::mp3_audio, -1, R::colour_matrix, "BT.601",
         "0:2", "no video written: a stream without a picture is passed over"},
        {{audio(0, 2, "stereo"), cover(1, "png")}, econvert_profiles::mp3_audio, -1, R::colour_keep, "BT.709", "",
         "a song with its cover: nothing to convert, the cover shown as ffmpeg picks it"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        auto p = probe_of(c.streams);
        TCommandLineInputs in;
        in.ffmpeg_path = "ffmpeg";
        in.inputs = {"-i", "/src/clip.mkv"};
        in.settings.profile = c.profile;
        ASSERT_TRUE(build_output_streams(in.settings, p, true));
        // Plays the part of a user who switches video outputs on and off after the build. The plan
        // must follow these flags and not the order of the streams. With -1 the outputs stay as
        // the profile set them.
        for (auto& o : in.settings.out_videos)
            if (c.video_from >= 0) o.enabled = o.source_stream == c.video_from;
        in.streams = p.streams;
        in.can_tonemap = true;
        const TColourPlan plan = task_colour_plan(in.settings, in.streams, true);
        EXPECT_EQ(plan.route, c.route);
        EXPECT_EQ(plan.label, c.label);
        const std::vector<std::string> map =
            *c.map ? std::vector<std::string>{"-map", c.map} : std::vector<std::string>();
        EXPECT_EQ(picture_stream_map(plan), map);
        TFFconv_video_output v;
        // The MP3 rows end here: they write no video, so there is neither a filter nor a preview
        // to compare.
        if (!in.settings.have_video(v, 0)) continue;
        // The command line converts the picture by the same plan, and its
        // preview decodes the same stream.
        in.working_file = "/out/conv_h.mp4";
        in.preview_path = "unix:/run/cvt_h";
        TEncoderChooser choose = [&](const std::string&, ITaskEncoderPtr& e) {
            e = std::make_shared<FakeEncoder>("enc", true);
            return 3;
        };
        const auto [a, notes] = noted_command_line(in, choose);
        EXPECT_NE(std::find(notes.begin(), notes.end(), colour_log_lines(plan).front().second), notes.end());
        // Finds the filter of the converted file, which comes first; the one of the preview stands
        // after the working file.
        const auto f = std::find_if(a.begin(), a.end(), [](const std::string& x) { return x.rfind("-filter", 0) == 0; });
        const std::string filter = f == a.end() ? std::string() : *(f + 1);
        // A width of 0 asks for the colour conversion without scaling. The result is compared with
        // the end of the filter only, since a frame rate filter may stand before it.
        const std::string convert = output_colour_filter(plan, v.video_scaling ? v.video_width : 0);
        // Every string ends with an empty one, so without this check the next line would pass for
        // a plan that gives no filter.
        EXPECT_FALSE(convert.empty());
        EXPECT_TRUE(filter.ends_with(convert)) << filter << "\n" << convert;
        // The video is written before the sound, so the first "-map" in the line is the one of the
        // video.
        const auto video_map = std::find(a.begin(), a.end(), "-map");
        ASSERT_NE(video_map, a.end());
        EXPECT_EQ(*(video_map + 1), c.map) << "the video written";
        // The arguments of the preview begin right after the working file and must open with the
        // map of the plan. Without it ffmpeg would choose a video stream by its own rules, and the
        // preview could show another picture than the one converted.
        const auto preview = std::find(a.begin(), a.end(), in.working_file) + 1;
        ASSERT_LE(preview + 2, a.end());
        EXPECT_EQ(std::vector<std::string>(preview, preview + 2), picture_stream_map(plan)) << "its preview";
    }
}
