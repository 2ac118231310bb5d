// What the conversion task hands to the real ffmpeg and reads back from it:
// log lines, the report location, joined recordings, subtitles per container
// and an audio-only conversion without a preview output.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>

#include "engine/colour_conversion.h"
#include "engine/ffprobe_section.h"
#include "engine/thumbnailer.h"
#include "engine/task_command_line.h"
#include "engine/task_finalize.h"
#include "base/type_info.h"
#include <map>
#include "engine/task_output_lines.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

extern char** environ;

using namespace orvid::engine;
using namespace orvid::ffmpeg;
using orvid::test::run_capture;
using orvid::test::TempDir;
using orvid::test::write_file;

namespace {

// Runs a program with its standard error merged into standard output, with
// extra environment entries "KEY=value".
int run_merged(const std::vector<std::string>& argv, const std::vector<std::string>& env_add, std::string* out) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return -1;
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    env.insert(env.end(), env_add.begin(), env_add.end());
    orvid::test::ChildStdio io;
    io.out = io.err = fds[1];
    orvid::test::ChildProcess child;
    try {
        child = orvid::test::start_child(argv, io, &env);
    } catch (const std::exception&) {
        close(fds[0]);
        close(fds[1]);
        return -1;
    }
    close(fds[1]);
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0)
        if (out) out->append(buf, static_cast<size_t>(n));
    close(fds[0]);
    const int code = child.wait_exit(24 * 3600);
    return code < 128 ? code : -1;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> v;
    std::istringstream is(text);
    std::string l;
    while (std::getline(is, l)) v.push_back(l);
    return v;
}

std::string probe(const std::vector<std::string>& args) {
    std::vector<std::string> a = {"ffprobe", "-v", "error"};
    a.insert(a.end(), args.begin(), args.end());
    std::string out;
    EXPECT_EQ(run_capture(a, &out), 0);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

void make(const std::vector<std::string>& args) {
    std::vector<std::string> a = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-y"};
    a.insert(a.end(), args.begin(), args.end());
    std::string out;
    ASSERT_EQ(run_merged(a, {}, &out), 0) << out;
}

class Mp3Encoder : public ITaskEncoder {
public:
    std::string long_name() override { return "MP3 (libmp3lame)"; }
    std::string codec_name() override { return "libmp3lame"; }
    std::string in_formats() override { return ""; }
    bool cmdline(int32_t, const TFFconv_video_output&, std::vector<std::string>&) override { return false; }
    bool cmdline(int32_t n, const TFFconv_audio_output& o, std::vector<std::string>& a) override {
        a.insert(a.end(), {"-c:" + std::to_string(n), "libmp3lame", "-b:a", "128k", "-map",
                           "0:" + std::to_string(o.source_stream)});
        return true;
    }
    void inc_instance() override {}
    void dec_instance() override {}
};

}  // namespace

TEST(TaskFfmpeg, RealLogLinesAreAllRecognised) {
    TempDir d;
    struct Case {
        const char* encoder;
        const char* context;  // a context expected among the lines
        bool unprefixed;      // the library prints lines of its own
    };
    const Case cases[] = {{"libx264", "libx264", false}, {"libx265", nullptr, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.encoder);
        std::string out;
        ASSERT_EQ(run_merged({"ffmpeg", "-hide_banner", "-y", "-loglevel", "+level+info", "-f", "lavfi", "-i",
                              "testsrc=size=64x64:rate=10:d=1", "-c:v", c.encoder, d.file("o.mkv")},
                             {}, &out),
                  0);
        TOutputLineParser p;
        bool saw_context = false, saw_unprefixed = false;
        for (const auto& line : lines_of(out)) {
            Tffmpeg_log l;
            auto kind = p.parse(line, l);
            if (kind == eoutput_line_kind::line_with_context && c.context && l.codec_context == c.context) {
                saw_context = true;
                EXPECT_FALSE(l.codec_address.empty());
                EXPECT_EQ(l.codec_address.find("0x"), std::string::npos);
            }
            if (kind == eoutput_line_kind::line_unprefixed) {
                saw_unprefixed = true;
                EXPECT_EQ(l.level, 32) << line;
            }
            if (kind != eoutput_line_kind::line_blank) {
                EXPECT_FALSE(l.severity.empty()) << line;
            }
        }
        EXPECT_EQ(saw_context, c.context != nullptr);
        EXPECT_EQ(saw_unprefixed, c.unprefixed);
    }
}

TEST(TaskFfmpeg, ReportGoesExactlyWhereAsked) {
    TempDir d;
    for (const char* name : {"conv_abc.log", "it's 100% a:b.log"}) {
        SCOPED_TRACE(name);
        const auto report = d.file(name);
        std::string out;
        ASSERT_EQ(run_merged({"ffmpeg", "-hide_banner", "-y", "-f", "lavfi", "-i", "anoisesrc=d=0.2", d.file("o.wav")},
                             {"FFREPORT=" + ffreport_value(report)}, &out),
                  0)
            << out;
        ASSERT_TRUE(std::filesystem::exists(report)) << out;
        EXPECT_NE(orvid::test::read_file(report).find("speed="), std::string::npos);
        std::filesystem::remove(report);
        std::filesystem::remove(d.file("o.wav"));
        EXPECT_TRUE(std::filesystem::is_empty(d.path())) << "no report under another name";
    }
}

TEST(TaskFfmpeg, JoinedRecordingWithQuotesInItsNames) {
    TempDir d;
    TMedia_source src;
    src.source_type = eMediaSourceType::media_source_concat;
    src.medias = {d.file("Bob's show \\1 .ts"), d.file("Bob's show \\2 .ts")};
    for (const auto& m : src.medias)
        make({"-f", "lavfi", "-i", "testsrc=size=64x64:rate=10:d=1", "-c:v", "mpeg2video", "-f", "mpegts", m});
    auto args = source_input_args(src, d.file("sources_h.txt"));
    ASSERT_EQ(args[1].rfind("concatf:", 0), 0u);
    auto a = args;
    // The parts restart their time stamps, so count what is read instead.
    a.insert(a.end(), {"-count_packets", "-select_streams", "v", "-show_entries", "stream=nb_read_packets", "-of",
                       "csv=p=0"});
    EXPECT_EQ(probe(a).substr(0, 3), "20,") << "both parts of ten frames are read";
}

TEST(TaskFfmpeg, SubtitlesNeverFailAConversion) {
    TempDir d;
    write_file(d.file("s.srt"), "1\n00:00:00,000 --> 00:00:01,000\nHello\n\n2\n00:00:01,000 --> 00:00:02,000\nWorld\n");
    make({"-f", "lavfi", "-i", "anoisesrc=d=2", "-i", d.file("s.srt"), "-c:a", "pcm_s16le", "-c:s", "srt", d.file("srt.mkv")});
    make({"-f", "lavfi", "-i", "anoisesrc=d=2", "-i", d.file("s.srt"), "-c:a", "aac", "-c:s", "mov_text", d.file("mov.mp4")});
    make({"-f", "lavfi", "-i", "anoisesrc=d=2", "-i", d.file("s.srt"), "-c:a", "pcm_s16le", "-c:s", "ass", d.file("ass.mkv")});
    struct Src {
        const char* file;
        const char* codec;
    };
    const Src sources[] = {{"srt.mkv", "subrip"}, {"mov.mp4", "mov_text"}, {"ass.mkv", "ass"}};
    const econvert_profiles profiles[] = {econvert_profiles::mp4_safe, econvert_profiles::webm_normal,
                                          econvert_profiles::hevc_normal, econvert_profiles::hype_av1};
    int converted = 0;
    for (const auto& s : sources) {
        ASSERT_EQ(probe({"-select_streams", "s", "-show_entries", "stream=codec_name", "-of", "csv=p=0", d.file(s.file)}),
                  s.codec);
        for (auto p : profiles) {
            SCOPED_TRACE(std::string(s.file) + " profile " + std::to_string(static_cast<int>(p)));
            auto choice = choose_subtitle(p, s.codec);
            if (!choice.enabled) continue;
            TFFconv_settings st;
            st.profile = p;
            const auto out = d.file("out" + std::to_string(converted) + st.file_extension());
            std::string log;
            ASSERT_EQ(run_merged({"ffmpeg", "-hide_banner", "-y", "-i", d.file(s.file), "-map", "0:s", "-c:0",
                                  subtitle_codec_argument(p, choice.codec), out},
                                 {}, &log),
                      0)
                << log;
            EXPECT_FALSE(probe({"-select_streams", "s", "-show_entries", "stream=codec_name", "-of", "csv=p=0", out}).empty());
            ++converted;
        }
    }
    EXPECT_EQ(converted, 12) << "every profile takes the three (MP4 as mov_text)";
}

TEST(TaskFfmpeg, AudioOnlySourceGetsNoPreviewOutput) {
    TempDir d;
    make({"-f", "lavfi", "-i", "anoisesrc=d=2:c=pink", "-ac", "2", "-c:a", "flac", d.file("a.flac")});
    tffmpeg_source_info p;
    p.have_infos = true;
    p.source.source_type = eMediaSourceType::media_source_file;
    p.source.medias = {d.file("a.flac")};
    p.format.duration = 2;
    Tffmpeg_stream_info s;
    s.index = 0;
    s.codec_type = "audio";
    s.channels = 2;
    s.channel_layout = "stereo";
    s.sample_rate = 48000;
    p.streams = {s};
    TCommandLineInputs in;
    in.ffmpeg_path = "ffmpeg";
    in.inputs = {"-i", d.file("a.flac")};
    in.settings.profile = econvert_profiles::mp3_audio;
    ASSERT_TRUE(build_output_streams(in.settings, p, true));
    in.working_file = d.file("conv_h.mp3");
    in.preview_path = "unix:" + d.file("cvt_h");
    auto enc = std::make_shared<Mp3Encoder>();
    std::vector<ITaskEncoderPtr> used;
    auto choose = [&](const std::string&, ITaskEncoderPtr& e) {
        e = enc;
        return 3;
    };
    auto argv = ffmpeg_command_line(in, choose, used);
    std::string log;
    EXPECT_EQ(run_merged(argv, {}, &log), 0) << log;
    EXPECT_EQ(probe({"-show_entries", "stream=codec_name,channels", "-of", "csv=p=0", in.working_file}), "mp3,2");
    // Statistics of an output without video carry no frame=; time= drives it.
    std::vector<std::string> lines;
    std::string cur;
    for (char ch : log) {
        if (ch == '\r' || ch == '\n') {
            if (!cur.empty()) lines.push_back(cur);
            cur.clear();
        } else {
            cur += ch;
        }
    }
    TOutputLineParser parser;
    TConvertLogTally tally;
    auto batch = read_output_batch(lines, 2.0, parser, tally);
    EXPECT_TRUE(batch.had_progress);
    EXPECT_GE(batch.progress.percent, 95.0);
    EXPECT_FALSE(batch.to_log.empty());
    EXPECT_EQ(tally.severity_count[orvid::log::LK_ERROR], 0);

    // What a preview output would do to such a source.
    EXPECT_EQ(std::count(argv.begin(), argv.end(), in.preview_path), 0);
    argv.insert(argv.end(), {"-filter:v", "fps=fps=1,scale=64:64:force_original_aspect_ratio=decrease", "-f",
                             "image2pipe", "-vcodec", "png", in.preview_path});
    log.clear();
    EXPECT_NE(run_merged(argv, {}, &log), 0);
    EXPECT_NE(log.find("does not contain any stream"), std::string::npos) << log;
}

namespace {

// The software encoder each profile's codec is converted with here.
const std::map<std::string, std::string> kSoftwareEncoder = {
    {"h264", "libx264"}, {"hevc", "libx265"}, {"vp9", "libvpx-vp9"}, {"av1", "libsvtav1"},
    {"aac", "aac"},      {"ac3", "ac3"},      {"opus", "libopus"},   {"mp3", "libmp3lame"}};

// Chooses, for each codec, its software encoder from `dict`.
TEncoderChooser software_chooser(const std::shared_ptr<TEncoderDictionary>& dict) {
    return [dict](const std::string& short_name, ITaskEncoderPtr& e) {
        IffmpegEncoderPtr enc;
        if (!dict->find_encoder(kSoftwareEncoder.at(short_name), enc)) return 1;
        e = task_encoder(enc);
        return 3;
    };
}

// A source of one file.
TMedia_source file_source(const std::string& path) {
    TMedia_source src;
    src.source_type = eMediaSourceType::media_source_file;
    src.medias = {path};
    return src;
}

// The probe as the task makes it: ffprobe's sections parsed line by line and
// assigned onto the probe record.
bool probe_source(const TMedia_source& src, const std::string& list, tffmpeg_source_info& info) {
    auto argv = ffprobe_command_line("ffprobe", source_input_args(src, list), false, false);
    std::string out;
    if (run_capture(argv, &out) != 0) return false;
    auto root = new_ffprobe_section(src.first_media());
    Tffprobe_ini_reader reader(root);
    reader.parse_lines(lines_of(out));
    info = tffmpeg_source_info{};
    info.source = src;
    if (root->rtti_assignto(&info, orvid::base::type_info_of<tffmpeg_source_info>()) < 1) return false;
    info.have_infos = true;
    return true;
}

}  // namespace

TEST(TaskFfmpeg, EveryProfileConvertsRealVideo) {
    TempDir d;
    write_file(d.file("s.srt"), "1\n00:00:00,000 --> 00:00:02,000\nHello\n\n");
    const auto source = d.file("clip.mkv");
    make({"-f", "lavfi", "-i", "testsrc=size=320x180:rate=25:d=4", "-f", "lavfi", "-i", "sine=d=4", "-i", d.file("s.srt"),
          "-map", "0:v", "-map", "1:a", "-map", "2:s", "-ac", "2", "-c:v", "libx264", "-preset", "ultrafast", "-c:a",
          "pcm_s16le", "-c:s", "srt", source});
    const std::string sum_before = probe({"-show_entries", "format=size", "-of", "csv=p=0", source});
    const TMedia_source src = file_source(source);
    tffmpeg_source_info info;
    ASSERT_TRUE(probe_source(src, d.file("sources_h.txt"), info));
    ASSERT_EQ(info.streams.size(), 3u);
    const double src_dur = info.format.duration;

    auto dict = std::make_shared<TEncoderDictionary>();
    dict->init();
    struct Case {
        econvert_profiles profile;
        const char* format;
        const char* vcodec;  // nullptr: no video
        const char* acodec;
        const char* scodec;  // nullptr: no subtitles
    };
    const Case cases[] = {
        {econvert_profiles::mp4_safe, "mov,mp4,m4a,3gp,3g2,mj2", "h264", "ac3", "mov_text"},
        {econvert_profiles::webm_normal, "matroska,webm", "vp9", "opus", "webvtt"},
        {econvert_profiles::hevc_normal, "matroska,webm", "hevc", "aac", "subrip"},
        {econvert_profiles::hype_av1, "matroska,webm", "av1", "opus", "subrip"},
        {econvert_profiles::mp3_audio, "mp3", nullptr, "mp3", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.format + std::string(" ") + c.acodec);
        TCommandLineInputs in;
        in.ffmpeg_path = "ffmpeg";
        in.inputs = source_input_args(src, d.file("sources_h.txt"));
        in.settings.profile = c.profile;
        in.settings.hash = "h";
        in.settings.final_folder = d.str();
        in.settings.final_name = "clip out";
        ASSERT_TRUE(build_output_streams(in.settings, info, true));
        // The task's token in the name: ffmpeg takes the format from the extension.
        in.working_file = task_working_file(in.settings, "h", task_working_token());
        std::vector<ITaskEncoderPtr> used;
        const auto choose = software_chooser(dict);
        auto argv = ffmpeg_command_line(in, choose, used);
        const auto report = task_report_file(d.str(), "h");
        std::string log;
        ASSERT_EQ(run_merged(argv, {"FFREPORT=" + ffreport_value(report)}, &log), 0) << log;
        for (auto& e : used) e->dec_instance();
        EXPECT_TRUE(std::filesystem::exists(report));

        std::vector<std::string> lines;
        std::string cur;
        for (char ch : log) {
            if (ch == '\r' || ch == '\n') {
                if (!cur.empty()) lines.push_back(cur);
                cur.clear();
            } else {
                cur += ch;
            }
        }
        TOutputLineParser parser;
        TConvertLogTally tally;
        auto batch = read_output_batch(lines, in.settings.source_duration, parser, tally);
        TConvertRunFacts facts;
        facts.exit_code = 0;
        facts.working_file = in.working_file;
        facts.working_file_exists = std::filesystem::exists(in.working_file);
        facts.working_file_size = facts.working_file_exists ? std::filesystem::file_size(in.working_file) : 0;
        facts.percent = batch.progress.percent;
        auto verdict = judge_conversion(tally, facts);
        EXPECT_TRUE(verdict.converted) << verdict.messages.back().text;
        EXPECT_GE(batch.progress.percent, 99.0);

        const auto fin = task_final_file(in.settings);
        auto step = finalize_output(in.working_file, fin, efinalize_policy::ask);
        ASSERT_EQ(step.outcome, efinalize_outcome::finalize_done);
        EXPECT_FALSE(std::filesystem::exists(in.working_file));
        EXPECT_EQ(probe({"-show_entries", "format=format_name", "-of", "default=nw=1:nk=1", fin}), c.format);
        if (c.vcodec) {
            EXPECT_EQ(probe({"-select_streams", "v", "-show_entries", "stream=codec_name", "-of", "default=nw=1:nk=1", fin}), c.vcodec);
        }
        EXPECT_EQ(probe({"-select_streams", "a", "-show_entries", "stream=codec_name", "-of", "default=nw=1:nk=1", fin}), c.acodec);
        EXPECT_EQ(probe({"-select_streams", "a", "-show_entries", "stream=channels", "-of", "default=nw=1:nk=1", fin}), "2");
        EXPECT_EQ(probe({"-select_streams", "s", "-show_entries", "stream=codec_name", "-of", "default=nw=1:nk=1", fin}),
                  c.scodec ? c.scodec : "");
        EXPECT_NEAR(std::stod(probe({"-show_entries", "format=duration", "-of", "default=nw=1:nk=1", fin})), src_dur, 0.2);
        std::filesystem::remove(fin);
        std::filesystem::remove(report);
    }
    for (auto& e : std::filesystem::directory_iterator(d.path()))
        EXPECT_NE(e.path().filename().string().rfind("conv_h", 0), 0u) << e.path();
    EXPECT_EQ(probe({"-show_entries", "format=size", "-of", "csv=p=0", source}), sum_before);
}

TEST(TaskFfmpeg, CoverPicturesWhereTheContainerHoldsThem) {
    // A music file's cover was taken for the video: H.264 in MP4 made ffmpeg
    // refuse the run ("Could not find tag for codec"). The cover is kept in
    // MP3 and MP4 (copied, or written as PNG), left out elsewhere, and never
    // fails a conversion, also beside a real video that is filtered.
    TempDir d;
    make({"-f", "lavfi", "-i", "testsrc=size=300x300", "-frames:v", "1", d.file("cover.jpg")});
    make({"-f", "lavfi", "-i", "testsrc=size=300x300", "-frames:v", "1", d.file("cover.png")});
    make({"-f", "lavfi", "-i", "testsrc=size=300x300", "-frames:v", "1", d.file("cover.bmp")});
    auto with_cover = [&](const std::string& out, const std::string& pic, const std::vector<std::string>& audio) {
        std::vector<std::string> a = {"-f", "lavfi", "-i", "sine=d=2", "-i", d.file(pic), "-map", "0", "-map", "1"};
        a.insert(a.end(), audio.begin(), audio.end());
        a.insert(a.end(), {"-c:v", "copy", "-disposition:v", "attached_pic", d.file(out)});
        make(a);
    };
    with_cover("song.mp3", "cover.jpg", {"-c:a", "libmp3lame"});
    with_cover("song.flac", "cover.png", {"-c:a", "flac"});
    with_cover("bitmap.flac", "cover.bmp", {"-c:a", "flac"});
    // A film at 60 frames a second (the MP4 profile filters it to 30000/1001)
    // with its cover after the video.
    make({"-f", "lavfi", "-i", "testsrc=size=160x90:rate=60:d=1", "-f", "lavfi", "-i", "sine=d=1", "-i",
          d.file("cover.jpg"), "-map", "0", "-map", "1", "-map", "2", "-c:v:0", "libx264", "-preset", "ultrafast",
          "-c:a", "aac", "-c:v:1", "copy", "-disposition:v:1", "attached_pic", d.file("film.mp4")});

    auto dict = std::make_shared<TEncoderDictionary>();
    dict->init();
    struct Src {
        const char* file;
        const char* kept_as;  // the cover's codec in MP3 and MP4
        bool film;
    };
    const Src sources[] = {{"song.mp3", "mjpeg", false}, {"song.flac", "png", false}, {"bitmap.flac", "png", false},
                           {"film.mp4", "mjpeg", true}};
    for (const auto& src_case : sources) {
        const TMedia_source src = file_source(d.file(src_case.file));
        tffmpeg_source_info info;
        ASSERT_TRUE(probe_source(src, d.file("sources_h.txt"), info)) << src_case.file;
        EXPECT_EQ(probe_is_audio_only(info), !src_case.film) << src_case.file;
        // The containers that hold a cover, and one (Matroska or WebM) that
        // leaves it out.
        const auto other = src_case.film ? econvert_profiles::hevc_normal : econvert_profiles::webm_normal;
        for (auto profile : {econvert_profiles::mp4_safe, econvert_profiles::mp3_audio, other}) {
            SCOPED_TRACE(std::string(src_case.file) + " profile " + std::to_string(static_cast<int>(profile)));
            const bool keeps = profile == econvert_profiles::mp4_safe || profile == econvert_profiles::mp3_audio;
            TCommandLineInputs in;
            in.ffmpeg_path = "ffmpeg";
            in.inputs = source_input_args(src, d.file("sources_h.txt"));
            in.settings.profile = profile;
            ASSERT_TRUE(build_output_streams(in.settings, info, true));
            in.cover = choose_cover(profile, info.streams);
            in.working_file = d.file("conv_h" + in.settings.file_extension());
            in.preview_path = d.file("preview.png");
            std::vector<ITaskEncoderPtr> used;
            const auto choose = software_chooser(dict);
            const auto argv = ffmpeg_command_line(in, choose, used);
            for (auto& e : used) e->dec_instance();
            std::string log;
            ASSERT_EQ(run_merged(argv, {}, &log), 0) << log;
            const std::string covers =
                probe({"-select_streams", "v", "-show_entries", "stream=codec_name:stream_disposition=attached_pic",
                       "-of", "csv=p=0", in.working_file});
            std::string expect;
            const bool video = src_case.film && profile != econvert_profiles::mp3_audio;
            if (video) expect = std::string(profile == econvert_profiles::mp4_safe ? "h264" : profile == econvert_profiles::webm_normal ? "vp9" : "hevc") + ",0";
            if (keeps) expect += std::string(expect.empty() ? "" : "\n") + src_case.kept_as + ",1";
            EXPECT_EQ(covers, expect);
            EXPECT_EQ(std::filesystem::exists(in.preview_path), video) << "a preview only of a video written";
            if (video && profile == econvert_profiles::mp4_safe) {
                EXPECT_EQ(probe({"-select_streams", "v:0", "-show_entries", "stream=r_frame_rate", "-of", "csv=p=0",
                                 in.working_file}),
                          "30000/1001")
                    << "the video's filter reached the video";
            }
            std::filesystem::remove(in.working_file);
            std::filesystem::remove(in.preview_path);
        }
    }
}

namespace {

// How far two pictures are apart in RGB, per channel (dB): each file's first
// frames decoded into RGB by the scale options given (its matrix and range;
// "" for an RGB picture), the same way for both.
struct TRgbPsnr {
    double r = 0, g = 0, b = 0;
    double least() const { return std::min({r, g, b}); }
    double most() const { return std::max({r, g, b}); }
};
TRgbPsnr rgb_psnr(const std::string& a, const std::string& a_scale, const std::string& b, const std::string& b_scale) {
    auto decode = [](const char* pad, const std::string& scale, const char* label) {
        return std::string(pad) + (scale.empty() ? "" : "scale=" + scale + ",") + "format=rgb24" + label;
    };
    std::string log;
    run_merged({"ffmpeg", "-hide_banner", "-nostats", "-loglevel", "info", "-i", a, "-i", b, "-lavfi",
                decode("[0:v]", a_scale, "[a];") + decode("[1:v]", b_scale, "[b];") + "[a][b]psnr=shortest=1", "-f",
                "null", "-"},
               {}, &log);
    TRgbPsnr p;
    const auto at = log.find("PSNR r:");
    if (at == std::string::npos) {
        ADD_FAILURE() << log;
        return p;
    }
    auto value = [&](const char* key) {
        const auto k = log.find(key, at);
        const std::string v = log.substr(k + std::strlen(key), log.find(' ', k) - k - std::strlen(key));
        return v == "inf" ? 100.0 : std::stod(v);
    };
    p.r = value(" r:"), p.g = value(" g:"), p.b = value(" b:");
    return p;
}

}  // namespace

namespace {

// A source of one kind: a still of lavfi's testsrc2 (saturated bars, a colour
// ramp, fine detail) stored losslessly with the layout and tags of its kind.
struct TColourSource {
    const char* name;
    const char* size;
    const char* layout;              // how the picture is stored
    std::vector<const char*> codec;  // codec and tags
    const char* shown_as;            // how a player decodes it ("" for HDR)
    const char* hdr;                 // the log's name of its transfer, or nullptr
    bool every_profile;
};

// Converts each source as the task would (near-lossless, so that what is
// measured is the colour), in MP4 and, for a source marked so, in every
// other profile, and compares what players would show; then its thumbnail.
void expect_sources_look_as_they_do(const std::vector<TColourSource>& sources) {
    TempDir d;
    const auto still = d.file("still.png");
    make({"-f", "lavfi", "-i", "testsrc2=size=1280x720", "-frames:v", "1", still});
    auto dict = std::make_shared<TEncoderDictionary>();
    dict->init();
    const auto choose = software_chooser(dict);
    for (const auto& src : sources) {
        SCOPED_TRACE(src.name);
        const auto source = d.file(src.name);
        std::vector<std::string> mk = {"-loop", "1", "-framerate", "25", "-i", still, "-frames:v", "2", "-vf",
                                       std::string("scale=") + src.size + "," + src.layout};
        mk.insert(mk.end(), src.codec.begin(), src.codec.end());
        mk.push_back(source);
        make(mk);
        const TMedia_source m = file_source(source);
        tffmpeg_source_info info;
        ASSERT_TRUE(probe_source(m, d.file("list.txt"), info));
        std::string mp4;
        std::vector<econvert_profiles> profiles = {econvert_profiles::mp4_safe};
        if (src.every_profile)
            profiles.insert(profiles.end(), {econvert_profiles::webm_normal, econvert_profiles::hevc_normal,
                                             econvert_profiles::hype_av1});
        for (econvert_profiles profile : profiles) {
            SCOPED_TRACE(static_cast<int>(profile));
            TCommandLineInputs in;
            in.ffmpeg_path = "ffmpeg";
            in.inputs = source_input_args(m, d.file("list.txt"));
            in.settings.profile = profile;
            in.settings.hash = "h";
            in.settings.final_folder = d.str();
            ASSERT_TRUE(build_output_streams(in.settings, info, true));
            // Near-lossless, so that what is measured is the colour.
            auto& rc = in.settings.out_videos.at(0).rate_control;
            rc.preset = eratecontrol_preset::quality;
            rc.setcurrent_quality(90);
            in.working_file = d.file(std::string("out_") + std::to_string(static_cast<int>(profile)) +
                                     in.settings.file_extension());
            in.streams = info.streams;
            in.can_tonemap = true;
            std::vector<ITaskEncoderPtr> used;
            std::vector<std::string> notes;
            const auto argv = ffmpeg_command_line(in, choose, used,
                                                  [&](orvid::log::Tlog_kind, const std::string& t) { notes.push_back(t); });
            for (auto& e : used) e->dec_instance();
            std::string log;
            ASSERT_EQ(run_merged(argv, {}, &log), 0) << log;
            const auto& out = in.working_file;
            EXPECT_EQ(probe({"-select_streams", "v", "-show_entries",
                             "stream=pix_fmt,color_space,color_transfer,color_primaries", "-of", "csv=p=0", out}),
                      "yuv420p,bt709,bt709,bt709");
            if (src.hdr) {
                EXPECT_NE(std::find(notes.begin(), notes.end(), std::string("HDR (") + src.hdr + ") tone-mapped to SDR"),
                          notes.end());
                // The source's code values read as BT.709 are what an output
                // that was not tone-mapped would show.
                const auto naive = rgb_psnr(source, "in_color_matrix=bt709:in_range=tv", out,
                                            "in_color_matrix=bt709:in_range=tv");
                EXPECT_LT(naive.most(), 30) << "r " << naive.r << " g " << naive.g << " b " << naive.b;
            } else {
                const auto p = rgb_psnr(source, src.shown_as, out, "in_color_matrix=bt709:in_range=tv");
                EXPECT_GE(p.least(), 35) << "r " << p.r << " g " << p.g << " b " << p.b;
            }
            if (profile == econvert_profiles::mp4_safe) mp4 = out;
        }
        // The thumbnail shows the picture as the output does.
        Tthumb_options opt;
        opt.target_size = {0, 0};
        opt.start_sec = -2;
        std::vector<std::string> thumb = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-i", source};
        const auto args = thumb_filter_args(opt, info.format.duration, plan_colour(info.streams.at(0), true));
        thumb.insert(thumb.end(), args.begin(), args.end());
        thumb.push_back(d.file("thumb.png"));
        std::string log;
        ASSERT_EQ(run_merged(thumb, {}, &log), 0) << log;
        const auto p = src.hdr ? rgb_psnr(mp4, "in_color_matrix=bt709:in_range=tv", d.file("thumb.png"), "")
                               : rgb_psnr(source, src.shown_as, d.file("thumb.png"), "");
        EXPECT_GE(p.least(), 35) << "thumbnail: r " << p.r << " g " << p.g << " b " << p.b;
    }
}

}  // namespace

TEST(TaskFfmpeg, SdrOutputsLookAsTheirSources) {
    // Every output is 8-bit 4:2:0 tagged BT.709; decoded as its tags say, it
    // must look as the source decoded as its own tags say (an untagged source
    // as players take it): at least 35 dB in every RGB channel. Converting
    // the pixels of an SD source wrongly costs the green channel some 20 dB.
    // The matrix conversion goes through every profile's encoder and
    // container; the other sources through MP4.
    expect_sources_look_as_they_do({
        {"pal_dvd.mkv", "352x288", "scale=out_color_matrix=bt601:out_range=tv,format=yuv420p",
         {"-c:v", "ffv1", "-colorspace", "bt470bg", "-color_primaries", "bt470bg", "-color_trc", "smpte170m"},
         "in_color_matrix=bt601:in_range=tv", nullptr, true},
        {"ntsc_camcorder.mkv", "320x240", "scale=out_color_matrix=bt601:out_range=tv,format=yuv420p",
         {"-c:v", "ffv1"}, "in_color_matrix=bt601:in_range=tv", nullptr, false},
        {"untagged_hd.mkv", "1280x720", "scale=out_color_matrix=bt709:out_range=tv,format=yuv420p",
         {"-c:v", "ffv1"}, "in_color_matrix=bt709:in_range=tv", nullptr, false},
        {"bt709_hd.mkv", "640x360", "scale=out_color_matrix=bt709:out_range=tv,format=yuv420p",
         {"-c:v", "ffv1", "-colorspace", "bt709", "-color_primaries", "bt709", "-color_trc", "bt709"},
         "in_color_matrix=bt709:in_range=tv", nullptr, false},
        {"webcam.mkv", "320x240", "scale=out_color_matrix=bt601:out_range=pc,format=yuvj420p",
         {"-c:v", "mjpeg", "-q:v", "1"}, "in_color_matrix=bt601:in_range=pc", nullptr, false},
    });
}

TEST(TaskFfmpeg, HdrOutputsAreToneMappedToBt709) {
    // HLG (phones) and PQ (HDR10): the output is tagged BT.709 and does not
    // carry the source's code values, which read as BT.709 would look dim
    // and washed out; its thumbnail looks as the output does.
    expect_sources_look_as_they_do({
        {"phone_hlg.mkv", "320x180", "scale=out_color_matrix=bt2020:out_range=tv,format=yuv420p10le",
         {"-c:v", "ffv1", "-colorspace", "bt2020nc", "-color_primaries", "bt2020", "-color_trc", "arib-std-b67"}, "",
         "HLG", true},
        {"hdr10.mkv", "320x180", "scale=out_color_matrix=bt2020:out_range=tv,format=yuv420p10le",
         {"-c:v", "ffv1", "-colorspace", "bt2020nc", "-color_primaries", "bt2020", "-color_trc", "smpte2084"}, "",
         "PQ", false},
    });
}

namespace {

// SMPTE ST 2084 (PQ): the light in nits of a signal value e in [0, 1].
double pq_nits(double e) {
    const double m1 = 2610.0 / 16384, m2 = 2523.0 / 4096 * 128;
    const double c1 = 3424.0 / 4096, c2 = 2413.0 / 4096 * 32, c3 = 2392.0 / 4096 * 32;
    const double p = std::pow(e, 1 / m2);
    return 10000 * std::pow(std::max(p - c1, 0.0) / (c2 - c3 * p), 1 / m1);
}

// The first frame of a file as its pixel format stores it (rawvideo, the
// code values untouched).
std::string raw_first_frame(const std::string& file, const std::string& raw) {
    make({"-i", file, "-frames:v", "1", "-f", "rawvideo", raw});
    return orvid::test::read_file(raw);
}

}  // namespace

TEST(TaskFfmpeg, PqHighlightsStayInTheRangeTheOutputIsTaggedWith) {
    // A grey PQ ramp from black to 10,000 nits, once as the source names no
    // peak (the tone curve takes 1000 nits) and once with the mastering
    // display and content light level an HDR10 encoder writes (4000 nits),
    // through the MP4 line the task builds. Decoded as its tags say (BT.709,
    // limited range), the output holds no luma outside 16-235: before,
    // everything above the curve's peak came out as 236-255, a quarter of
    // this frame. The ramp must still show: brighter columns never darker,
    // highlights apart from mid-tones, and what lies between 1000 nits and
    // a 4000-nit peak kept apart rather than clipped. Below the grey ramp,
    // past black rows, ramps of BT.2020's red, green and blue, whose
    // highlights tone-mapped to BT.709 come out as chroma 0-255 without the
    // chroma limiter: the output's chroma stays within 16-240, but for the
    // level a lossy encoder may overshoot by at such sharp coloured edges.
    TempDir d;
    constexpr int kW = 256, kH = 32, kColourRows = 40, kAllRows = kH + kColourRows;
    constexpr int kRounding = 2;
    const std::string frames = ":rate=5:d=0.6,";
    const std::string ramp =
        "nullsrc=size=" + std::to_string(kW) + "x" + std::to_string(kH) + frames +
        "format=yuv420p10le,geq=lum='64+X*876/(W-1)':cb=512:cr=512[grey];"
        "nullsrc=size=" + std::to_string(kW) + "x" + std::to_string(kColourRows) + frames +
        "format=gbrp,geq=r='if(between(Y,16,23),X*255/(W-1),0)':g='if(between(Y,24,31),X*255/(W-1),0)':"
        "b='if(gte(Y,32),X*255/(W-1),0)',scale=out_color_matrix=bt2020:out_range=tv,format=yuv420p10le[colour];"
        "[grey][colour]vstack";
    const std::vector<std::string> pq_tags = {"-colorspace", "bt2020nc", "-color_primaries", "bt2020", "-color_trc",
                                              "smpte2084", "-color_range", "tv"};
    struct Case {
        const char* name;
        std::vector<std::string> codec;
        double peak_nits;  // the peak the tone curve must take
    };
    const Case cases[] = {
        {"no_peak.mkv", {"-c:v", "ffv1"}, 1000},
        {"hdr10.mkv",
         {"-c:v", "libx265", "-x265-params",
          "log-level=error:lossless=1:hdr10=1:master-display=G(13250,34500)B(7500,3000)R(34000,16000)"
          "WP(15635,16450)L(40000000,50):max-cll=4000,400"},
         4000},
    };
    auto dict = std::make_shared<TEncoderDictionary>();
    dict->init();
    const auto choose = software_chooser(dict);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto source = d.file(c.name);
        std::vector<std::string> mk = {"-f", "lavfi", "-i", ramp};
        mk.insert(mk.end(), c.codec.begin(), c.codec.end());
        mk.insert(mk.end(), pq_tags.begin(), pq_tags.end());
        mk.push_back(source);
        make(mk);
        const TMedia_source m = file_source(source);
        tffmpeg_source_info info;
        ASSERT_TRUE(probe_source(m, d.file("list.txt"), info));
        TCommandLineInputs in;
        in.ffmpeg_path = "ffmpeg";
        in.inputs = source_input_args(m, d.file("list.txt"));
        in.settings.profile = econvert_profiles::mp4_safe;
        ASSERT_TRUE(build_output_streams(in.settings, info, true));
        auto& rc = in.settings.out_videos.at(0).rate_control;
        rc.preset = eratecontrol_preset::quality;
        rc.setcurrent_quality(90);
        in.working_file = d.file(std::string(c.name) + ".mp4");
        in.streams = info.streams;
        in.can_tonemap = true;
        std::vector<ITaskEncoderPtr> used;
        const auto argv = ffmpeg_command_line(in, choose, used);
        for (auto& e : used) e->dec_instance();
        std::string log;
        ASSERT_EQ(run_merged(argv, {}, &log), 0) << log;
        ASSERT_EQ(probe({"-select_streams", "v", "-show_entries", "stream=pix_fmt,color_range,color_transfer", "-of",
                         "csv=p=0", in.working_file}),
                  "yuv420p,tv,bt709");

        // The source's light per column, its 10-bit luma read as limited-range PQ.
        const std::string src = raw_first_frame(source, d.file("src.yuv"));
        ASSERT_GE(src.size(), size_t(kW * kH * 2));
        std::vector<double> nits(kW);
        for (int x = 0; x < kW; ++x) {
            const auto lo = static_cast<uint8_t>(src[2 * x]), hi = static_cast<uint8_t>(src[2 * x + 1]);
            nits[x] = pq_nits(std::clamp(((hi << 8 | lo) - 64) / 876.0, 0.0, 1.0));
        }
        ASSERT_GT(nits.back(), 9000) << "the ramp reaches PQ's top";

        // 8-bit 4:2:0: the luma plane, then the two chroma planes.
        const std::string out = raw_first_frame(in.working_file, d.file("out.yuv"));
        constexpr size_t kLuma = size_t(kW) * kAllRows, kChroma = kLuma / 4;
        ASSERT_EQ(out.size(), kLuma + 2 * kChroma);
        std::vector<double> column(kW);
        int outside = 0, colour_outside = 0;
        for (int y = 0; y < kAllRows; ++y)
            for (int x = 0; x < kW; ++x) {
                const int v = static_cast<uint8_t>(out[y * kW + x]);
                if (y < kH) {
                    if (v < 16 || v > 235) ++outside;
                    column[x] += v / double(kH);
                } else if (v < 16 - kRounding || v > 235 + kRounding) {
                    ++colour_outside;
                }
            }
        EXPECT_EQ(outside, 0) << "luma values of the grey ramp outside 16-235 of " << kW * kH;
        EXPECT_EQ(colour_outside, 0) << "luma values of the colours outside 16-235";
        int chroma_outside = 0, least = 255, most = 0;
        for (size_t i = kLuma; i < out.size(); ++i) {
            const int v = static_cast<uint8_t>(out[i]);
            if (v < 16 - kRounding || v > 240 + kRounding) ++chroma_outside;
            least = std::min(least, v);
            most = std::max(most, v);
        }
        EXPECT_EQ(chroma_outside, 0) << "chroma values outside 16-240 of " << 2 * kChroma;
        EXPECT_LE(least, 24) << "the colours reach the bottom of the chroma range";
        EXPECT_GE(most, 232) << "the colours reach the top of the chroma range";
        for (int x = 1; x < kW; ++x) EXPECT_GE(column[x], column[x - 1] - 1.5) << "column " << x;
        auto at = [&](double wanted) {
            int best = 0;
            for (int x = 0; x < kW; ++x)
                if (std::abs(nits[x] - wanted) < std::abs(nits[best] - wanted)) best = x;
            return column[best];
        };
        EXPECT_LE(at(0), 17) << "black stays black";
        EXPECT_GE(at(1000) - at(100), 40) << "highlights stand apart from mid-tones";
        if (c.peak_nits > 1000)
            EXPECT_GE(at(c.peak_nits) - at(1000), 8) << "light up to the source's peak is not clipped";
        else
            EXPECT_GE(at(1000), 233) << "1000 nits is white";
    }
}
