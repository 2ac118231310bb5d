// The section parser on what the real ffprobe prints for small generated
// files: streams of the three kinds with tags, dispositions, "N/A" values and
// codec tags; frames and packets; the engine's pixel formats and versions.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "base/stream.h"
#include "engine/ffprobe_section.h"
#include "support/temp_dir.h"

using namespace orvid::engine;
using orvid::test::run_capture;
using orvid::test::TempDir;

namespace {

// Takes the left list by value, so a temporary in a chain of + is extended and handed on while the
// right-hand list is left untouched. At least one operand must already be a vector, which is why
// callers spell out std::vector<std::string>{...}: a bare braced list cannot be an operand.
std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// For queries that must succeed: a non-zero exit code is recorded as a test failure, but the
// captured text is still returned. EXPECT is used because gtest's ASSERT macros need a void
// function. Queries that are meant to fail call run_capture directly instead.
std::string ffprobe(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"ffprobe", "-hide_banner", "-loglevel", "error"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string out;
    EXPECT_EQ(run_capture(argv, &out), 0);
    return out;
}

// Feeds the whole text through parse_stream from memory and returns the filled root section. The
// stream is local, so callers work on the section tree after the stream is gone. A parse failure
// is recorded without stopping the test.
Pffprobe_section parse(const std::string& text, const std::string& name) {
    auto root = new_ffprobe_section(name);
    orvid::base::TMemoryStream ms(orvid::base::TBytes(text.begin(), text.end()));
    EXPECT_TRUE(root->parse_stream(ms));
    return root;
}

// A one-second MP4-less Matroska file: H.264 video, two audio streams (the
// second forced, with a numeric tag), a subtitle stream, a title and a chapter.
class ProbeFile : public ::testing::Test {
protected:
    // Runs once for the whole suite, because encoding is slow compared with probing; the tests
    // share the resulting file and must not change it. The space in the file name makes every
    // query pass a path that would split if the arguments were joined unquoted.
    static void SetUpTestSuite() {
        dir_ = new TempDir();
        orvid::test::write_file(dir_->file("s.srt"), "1\n00:00:00,000 --> 00:00:00,500\nhello\n\n");
        orvid::test::write_file(dir_->file("meta.txt"),
                                ";FFMETADATA1\ntitle=Holiday\n[CHAPTER]\nTIMEBASE=1/1000\nSTART=0\nEND=500\ntitle=One\n");
        path_ = dir_->file("probe me.mkv");
        std::string out;
        // Inputs are numbered in the order of the -i options: 0 video, 1 sine, 2 noise, 3
        // subtitles, 4 metadata. The order of the -map options then fixes the output stream
        // indexes the tests rely on: video 0, audio 1 and 2, subtitle 3. Specifiers such as s:a:1
        // count within one kind, so that one means output stream 2.
        const int rc = run_capture(
            {"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
             "testsrc=size=64x48:rate=5:duration=1", "-f", "lavfi", "-i", "sine=frequency=440:duration=1", "-f",
             "lavfi", "-i", "anoisesrc=d=1:c=pink", "-i", dir_->file("s.srt"), "-i", dir_->file("meta.txt"),
             "-map", "0:v", "-map", "1:a", "-map", "2:a", "-map", "3:s", "-map_metadata", "4", "-map_chapters", "4",
             "-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac", "-c:s", "srt", "-metadata:s:a:0",
             "language=eng", "-metadata:s:a:1", "track=1", "-disposition:v:0", "default", "-disposition:a:0", "0", "-disposition:a:1",
             "forced", "-metadata:s:s:0", "language=fra", path_},
            &out);
        ASSERT_EQ(rc, 0) << out;
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    // Static because the suite-level set-up and tear-down are static and every test gets a new
    // fixture object; a non-static member would not carry the path from one test to the next.
    static TempDir* dir_;
    static std::string path_;
};
TempDir* ProbeFile::dir_ = nullptr;
std::string ProbeFile::path_;

}  // namespace

TEST_F(ProbeFile, FormatStreamsAndChapters) {
    const std::string text =
        ffprobe({"-show_format", "-show_streams", "-show_chapters", "-show_programs", "-show_error", path_});
    auto root = parse(text, path_);
    tffmpeg_source_info info;
    EXPECT_GE(root->assign_to(info), 5);
    EXPECT_EQ(info.format.filename, path_);
    EXPECT_EQ(info.format.format_name, "matroska,webm");
    EXPECT_EQ(info.format.nb_streams, 4);
    // The tolerance is needed because encoded audio comes in whole frames: 44100 samples are not a
    // multiple of AAC's 1024, so the file need not last exactly one second.
    EXPECT_NEAR(info.format.duration, 1.0, 0.1);
    EXPECT_GT(info.format.size, 0);
    // This has to stop the test on failure, since the streams are indexed up to 3 below.
    ASSERT_EQ(info.streams.size(), 4u);
    const auto& v = info.streams[0];
    EXPECT_EQ(v.codec_type, "video");
    EXPECT_EQ(v.codec_name, "h264");
    EXPECT_EQ(v.width, 64);
    EXPECT_EQ(v.height, 48);
    EXPECT_EQ(v.r_frame_rate, "5/1");
    EXPECT_TRUE(v.disposition.contains(Effmpegdisposition::disposition_default));
    EXPECT_EQ(v.codec_tag, 0u) << "Matroska has no codec tag: 0x0000";
    EXPECT_EQ(v.nb_read_frames, 0) << "N/A leaves the field at 0";

    const auto& a0 = info.streams[1];
    EXPECT_EQ(a0.codec_type, "audio");
    EXPECT_EQ(a0.sample_rate, 44100);
    EXPECT_EQ(a0.channels, 1);
    // One tag object is reused for several streams, so each lookup is asserted before its value is
    // read; otherwise a failed lookup could leave the previous stream's text to be compared.
    Tffmpeg_tag tag;
    ASSERT_TRUE(a0.have_tag("language", tag));
    EXPECT_EQ(tag.value, "eng");
    // The set-up passes a disposition of 0 for the first audio stream, so a flag seen here would
    // mean the parser sets dispositions that are printed as 0.
    EXPECT_FALSE(a0.disposition.contains(Effmpegdisposition::disposition_default));
    const auto& a1 = info.streams[2];
    EXPECT_TRUE(a1.disposition.contains(Effmpegdisposition::disposition_forced));
    ASSERT_TRUE(a1.have_tag("track", tag)) << "a numeric tag value is kept";
    EXPECT_EQ(tag.value, "1");
    const auto& s = info.streams[3];
    EXPECT_EQ(s.codec_type, "subtitle");
    EXPECT_EQ(s.codec_name, "subrip");
    ASSERT_TRUE(s.have_tag("language", tag));
    EXPECT_EQ(tag.value, "fra");

    ASSERT_EQ(info.chapters.size(), 1u);
    // The chapter's END=500 in a time base of 1/1000 gives 500 / 1000 = 0.5 seconds.
    EXPECT_DOUBLE_EQ(info.chapters[0].end_time, 0.5);
    ASSERT_EQ(info.chapters[0].tags.size(), 1u);
    EXPECT_EQ(info.chapters[0].tags[0].value, "One");
    Tffmpeg_tag title;
    bool found = false;
    for (const auto& t : info.format.tags)
        if (t.name == "title") found = true, title = t;
    ASSERT_TRUE(found);
    EXPECT_EQ(title.value, "Holiday");

    // the same text given line by line
    auto by_lines = new_ffprobe_section(path_);
    std::vector<std::string> lines;
    std::istringstream is(text);
    for (std::string l; std::getline(is, l);) lines.push_back(l);
    EXPECT_TRUE(by_lines->parse_array(lines));
    tffmpeg_source_info again;
    by_lines->assign_to(again);
    TJson a = TJson::object(), b = TJson::object();
    // Without this flag SaveToJson leaves out the records, and the comparison would pass even if
    // the two parses differed.
    info.have_infos = again.have_infos = true;
    info.source.medias = again.source.medias = {path_};
    info.SaveToJson(a);
    again.SaveToJson(b);
    EXPECT_EQ(a, b);
    root->clear();
    by_lines->clear();
}

TEST_F(ProbeFile, CodecTagOfAnMp4) {
    const std::string mp4 = dir_->file("tag.mp4");
    std::string out;
    // Copies the H.264 stream without encoding it again. Chapters are dropped because the MP4
    // muxer would store them as an extra text track, and the test expects exactly one stream.
    ASSERT_EQ(run_capture({"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-i", path_, "-map", "0:v",
                           "-map_chapters", "-1", "-c", "copy", mp4},
                          &out),
              0)
        << out;
    auto root = parse(ffprobe({"-show_streams", mp4}), mp4);
    tffmpeg_source_info info;
    // A result of 0 does not mean that nothing was read: the streams are filled all the same, as
    // the next checks show.
    EXPECT_EQ(root->assign_to(info), 0) << "no FORMAT section";
    ASSERT_EQ(info.streams.size(), 1u);
    EXPECT_EQ(info.streams[0].codec_tag_string, "avc1");
    // The four characters are packed with the first in the lowest byte: 'a' 0x61, 'v' 0x76, 'c'
    // 0x63, '1' 0x31 give 0x31637661.
    EXPECT_EQ(info.streams[0].codec_tag, 0x31637661u);
}

TEST_F(ProbeFile, FramesAndPackets) {
    // Selecting the video stream keeps audio out of the counts: 5 frames per second for one second
    // gives 5 frames and 5 packets.
    auto root = parse(ffprobe({"-show_frames", "-show_packets", "-select_streams", "v", path_}), path_);
    tffmpeg_source_info info;
    EXPECT_EQ(root->assign_to(info), 0);
    ASSERT_EQ(info.frames.size(), 5u);
    ASSERT_EQ(info.packets.size(), 5u);
    EXPECT_EQ(info.frames[0].media_type, "video");
    EXPECT_TRUE(info.frames[0].key_frame);
    EXPECT_EQ(info.frames[0].pict_type, u'I');
    EXPECT_EQ(info.frames[0].width, 64);
    // The test source produces RGB and the set-up names no pixel format, so libx264 gets the
    // closest one without chroma subsampling, not the more common yuv420p.
    EXPECT_EQ(info.frames[0].pix_fmt, "yuv444p");
    EXPECT_EQ(info.packets[0].codec_type, "video");
    // Only the key-frame mark is compared, so the number of placeholder characters after it does
    // not matter.
    EXPECT_EQ(info.packets[0].flags.substr(0, 1), "K");
    EXPECT_GT(info.packets[0].size, 0);
    int64_t total = 0;
    for (const auto& p : info.packets) total += p.size;
    EXPECT_GT(total, info.packets[0].size);
}

TEST(FfprobeEngine, PixelFormatsAndVersions) {
    auto root = new_ffprobe_section("ffprobe");
    std::vector<std::string> lines;
    std::istringstream is(ffprobe({"-show_program_version", "-show_library_versions", "-show_pixel_formats"}));
    for (std::string l; std::getline(is, l);) lines.push_back(l);
    ASSERT_TRUE(root->parse_array(lines));
    std::vector<Pffprobe_section> list;
    ASSERT_TRUE(root->have_sections("PROGRAM_VERSION", list, false));
    Tffmpeg_software_version_info sw;
    EXPECT_GE(list[0]->assign_to(sw), 3);
    EXPECT_FALSE(sw.version.empty());
    // The list is emptied between queries so that the size and first element checked next belong
    // to one kind of section alone.
    list.clear();
    ASSERT_TRUE(root->have_sections("LIBRARY_VERSION", list, false));
    EXPECT_GE(list.size(), 5u);
    Tffmpeg_library_version_info lib;
    list[0]->assign_to(lib);
    EXPECT_EQ(lib.name, "libavutil");
    // The version is packed as major, minor and micro from high to low bits: 58.29.100 would be 58
    // * 65536 + 29 * 256 + 100 = 3808612. The cast makes the arithmetic 64 bits wide, like the
    // field.
    EXPECT_EQ(lib.version, (int64_t(lib.major) << 16) | (lib.minor << 8) | lib.micro);
    list.clear();
    ASSERT_TRUE(root->have_sections("PIXEL_FORMAT", list, false));
    EXPECT_GT(list.size(), 50u);
    bool saw_yuv420p = false, saw_be = false, saw_rgba = false;
    for (const auto& sec : list) {
        // A new record for each section, so flags and components of one format cannot show up in
        // the next.
        Tffmpeg_pixel_format_info pf;
        sec->assign_to(pf);
        if (pf.name == "yuv420p") {
            saw_yuv420p = true;
            EXPECT_TRUE(pf.flags.contains(eFFmpegPixelFormatInfoFlag::planar));
            EXPECT_FALSE(pf.flags.contains(eFFmpegPixelFormatInfoFlag::rgb));
            ASSERT_EQ(pf.component.size(), 3u);
            // The printed component index counts from 1, so the third element carries index 3. The
            // chroma shift of 1 below means half the width: 64 luma columns have 64 >> 1 = 32
            // chroma columns.
            EXPECT_EQ(pf.component[2].index, 3);
            EXPECT_EQ(pf.component[2].bit_depth, 8);
            EXPECT_EQ(pf.log2_chroma_w, 1);
        }
        if (pf.name == "yuv420p10be") {
            saw_be = true;
            EXPECT_TRUE(pf.flags.contains(eFFmpegPixelFormatInfoFlag::big_endian));
        }
        if (pf.name == "rgba") {
            saw_rgba = true;
            EXPECT_TRUE(pf.flags.contains(eFFmpegPixelFormatInfoFlag::alpha));
            EXPECT_TRUE(pf.flags.contains(eFFmpegPixelFormatInfoFlag::rgb));
        }
    }
    // The detailed checks sit inside name comparisons and would be skipped silently if a format
    // were absent; this proves that all three were reached.
    EXPECT_TRUE(saw_yuv420p && saw_be && saw_rgba);
    root->clear();
}

namespace {

// The counterpart of parse() for the escaped output: the reader is built on the root section and
// fills it line by line, so the root is the result.
Pffprobe_section parse_ini(const std::string& text, const std::string& name) {
    auto root = new_ffprobe_section(name);
    Tffprobe_ini_reader reader(root);
    std::istringstream is(text);
    for (std::string l; std::getline(is, l);) reader.parse_line(l);
    return root;
}

// Turns a record into JSON so that one comparison covers whatever SaveToJson writes, and a failure
// prints both sides. A field that SaveToJson leaves out is not compared.
template <typename R>
TJson json_of(const R& r) {
    TJson js = TJson::object();
    r.SaveToJson(js);
    return js;
}

}  // namespace

// The escaped output read by Tffprobe_ini_reader gives the records the
// default output gives, for every kind of query the program makes.
TEST_F(ProbeFile, EscapedOutputGivesTheSameRecords) {
    // The last query names a file that does not exist, so the ERROR section is compared as well.
    const std::vector<std::vector<std::string>> queries = {
        {"-show_streams", "-show_programs", "-show_chapters", "-show_format", "-show_error", path_},
        {"-show_frames", "-show_packets", path_},
        {"-show_streams", "-show_format", "-show_error", dir_->file("missing.mkv")},
    };
    for (const auto& q : queries) {
        SCOPED_TRACE(q.front());
        // The ffprobe() helper is not used here, because it expects exit code 0 and the missing
        // file makes ffprobe fail. The exit codes are ignored and only the printed text is
        // compared.
        std::vector<std::string> plain = {"-loglevel", "quiet"}, ini = {"-loglevel", "quiet"};
        plain.insert(plain.end(), q.begin(), q.end());
        ini = ini + ffprobe_output_args() + q;
        std::string text_plain, text_ini;
        run_capture(std::vector<std::string>{"ffprobe", "-hide_banner"} + plain, &text_plain);
        run_capture(std::vector<std::string>{"ffprobe", "-hide_banner"} + ini, &text_ini);
        auto a = parse(text_plain, path_);
        auto b = parse_ini(text_ini, path_);
        tffmpeg_source_info ia, ib;
        EXPECT_EQ(a->assign_to(ia), b->assign_to(ib));
        ia.have_infos = ib.have_infos = true;  // else only that member is written
        EXPECT_EQ(json_of(ia), json_of(ib));
        // Two empty results would also be equal, so for the existing file at least one stream or
        // frame must have been read.
        if (q.back() == path_) {
            EXPECT_FALSE(ib.streams.empty() && ib.frames.empty());
        }
        std::vector<Pffprobe_section> ea, eb;
        EXPECT_EQ(a->have_sections("ERROR", ea, false), b->have_sections("ERROR", eb, false));
        if (!ea.empty() && !eb.empty()) {
            EXPECT_EQ(ea[0]->values(), eb[0]->values());
        }
    }
    const std::vector<std::string> engine = {"-show_program_version", "-show_library_versions", "-show_pixel_formats"};
    std::string text_plain, text_ini;
    run_capture(std::vector<std::string>{"ffprobe", "-hide_banner"} + engine, &text_plain);
    run_capture(std::vector<std::string>{"ffprobe", "-hide_banner", "-of", "ini"} + engine, &text_ini);
    auto a = parse(text_plain, "ffprobe");
    auto b = parse_ini(text_ini, "ffprobe");
    for (const char* kind : {"PROGRAM_VERSION", "LIBRARY_VERSION", "PIXEL_FORMAT"}) {
        SCOPED_TRACE(kind);
        std::vector<Pffprobe_section> la, lb;
        a->have_sections(kind, la, false);
        b->have_sections(kind, lb, false);
        // Equal sizes are required before the loop, which uses one index for both lists.
        ASSERT_EQ(la.size(), lb.size());
        ASSERT_FALSE(la.empty());
        for (size_t i = 0; i < la.size(); ++i) {
            Tffmpeg_software_version_info sa, sb;
            Tffmpeg_library_version_info va, vb;
            Tffmpeg_pixel_format_info pa, pb;
            // Each section is assigned to all three record types, including the two that do not
            // match its kind, so both parsers must also agree on what a mismatched section yields.
            la[i]->assign_to(sa), lb[i]->assign_to(sb);
            la[i]->assign_to(va), lb[i]->assign_to(vb);
            la[i]->assign_to(pa), lb[i]->assign_to(pb);
            EXPECT_EQ(json_of(sa), json_of(sb));
            EXPECT_EQ(json_of(va), json_of(vb));
            EXPECT_EQ(json_of(pa), json_of(pb));
        }
    }
}

// Tags made of probe text: the default output lets them add values and
// sections, the escaped one keeps them as the tags' own values.
TEST(FfprobeEscaped, TagsThatLookLikeProbeOutput) {
    TempDir d;
    // Each line of the title imitates something the default output prints: a format value, then a
    // whole stream section. Taken literally it would give a duration of 100000 and a third stream,
    // which the checks on duration and stream count below would catch.
    const std::string title = "Holiday\nduration=100000.0\n[STREAM]\nindex=7\ncodec_type=video\n[/STREAM]";
    // Covers other shapes: bracketed lines that are no ffprobe section, spaces around the equals
    // sign, and a final line break that must survive the round trip.
    const std::string lyrics = "[Chorus]\nLa la = la\n[Verse 2]\n";
    std::string out;
    ASSERT_EQ(run_capture({"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                           "testsrc=size=64x48:rate=5:d=1", "-f", "lavfi", "-i", "sine=d=1", "-c:v", "libx264",
                           "-preset", "ultrafast", "-c:a", "libmp3lame", "-metadata", "title=" + title,
                           "-metadata:s:a:0", "lyrics=" + lyrics, d.file("hol.mkv")},
                          &out),
              0)
        << out;
    const std::vector<std::string> q = {"-show_streams", "-show_programs", "-show_chapters", "-show_format",
                                        "-show_error", d.file("hol.mkv")};
    std::string text;
    run_capture(std::vector<std::string>{"ffprobe", "-hide_banner", "-loglevel", "quiet"} + ffprobe_output_args() + q,
                &text);
    auto root = parse_ini(text, "hol.mkv");
    tffmpeg_source_info info;
    ASSERT_GE(root->assign_to(info), 1);
    ASSERT_EQ(info.streams.size(), 2u);
    EXPECT_NEAR(info.format.duration, 1.0, 0.1);
    Tffmpeg_tag t;
    ASSERT_TRUE(info.streams[1].have_tag("lyrics", t));
    EXPECT_EQ(t.value, lyrics);
    bool found = false;
    for (const auto& tag : info.format.tags) found |= tag.name == "title" && tag.value == title;
    EXPECT_TRUE(found);

    // The default output, for contrast: the tag lines change the records.
    run_capture(std::vector<std::string>{"ffprobe", "-hide_banner", "-loglevel", "quiet"} + q, &text);
    auto raw = new_ffprobe_section("hol.mkv");
    orvid::base::TMemoryStream ms(orvid::base::TBytes(text.begin(), text.end()));
    // The result is ignored, and parse() is avoided because it expects success, which text with
    // injected section lines need not give.
    raw->parse_stream(ms);
    tffmpeg_source_info bad;
    raw->assign_to(bad);
    bad.have_infos = info.have_infos = true;
    // Only a difference is required, not a particular one. Both flags were set just before, so the
    // difference lies in the records themselves.
    EXPECT_NE(json_of(bad), json_of(info));
}
