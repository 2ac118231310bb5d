// Listings of ffmpeg read into capability tables: cases cut to the point,
// then the whole output of the installed ffmpeg captured into tests/data.
#include "engine/capability_queries.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/temp_dir.h"

using namespace orvid::engine;

namespace {

// The recorded lines of a listing, each with its line break as the runner
// delivers them.
std::vector<std::string> listing(const std::string& name) {
    // Without the variable the path is relative, so the tests must then run from the directory
    // that holds tests/data.
    const char* root = std::getenv("ORVID_TEST_DATA");
    std::string text = orvid::test::read_file(std::string(root ? root : "tests/data") + "/engine/listings/" + name);
    std::vector<std::string> lines;
    size_t b = 0;
    // Each pass takes the text from b up to and including the next line break, then moves b behind
    // it. A last line without a break is still kept, and a break at the very end adds no empty
    // line: "a\nb" gives "a\n" and "b".
    while (b < text.size()) {
        size_t e = text.find('\n', b);
        e = e == std::string::npos ? text.size() : e + 1;
        lines.push_back(text.substr(b, e - b));
        b = e;
    }
    return lines;
}

}  // namespace

TEST(CapabilityFormats, FlagsNamesAndHeadings) {
    // The fields after match are compared only when match is true, so rows for headings leave them
    // blank.
    struct Case {
        const char* line;
        bool match;
        bool demux, mux;
        const char* name;
        const char* description;
        const char* why;
    };
    const Case cases[] = {
        {" D  3dostr          3DO STR\n", true, true, false, "3dostr", "3DO STR", "demux only, line break trimmed"},
        {"  E 3g2             3GP2 (3GPP2 file format)", true, false, true, "3g2", "3GP2 (3GPP2 file format)",
         "mux only: blank in the demux column"},
        {" DE matroska,webm   Matroska / WebM", true, true, true, "matroska,webm", "Matroska / WebM",
         "comma-joined names are one format, not \"Matroska\""},
        {" D  mov,mp4,m4a,3gp,3g2,mj2 QuickTime / MOV", true, true, false, "mov,mp4,m4a,3gp,3g2,mj2",
         "QuickTime / MOV", "long name list eats the column gap"},
        {" D. = Demuxing supported", false, false, false, "", "", "heading"},
        {" .E = Muxing supported", false, false, false, "", "", "heading"},
        {" --", false, false, false, "", "", "separator"},
        {"File formats:", false, false, false, "", "", "title"},
        {"Some text with DE word inside", false, false, false, "", "", "flags must open the line"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        // Each line is parsed on its own, so the size of the result alone tells whether it was
        // taken as a format.
        auto f = parse_format_lines({c.line});
        ASSERT_EQ(f.size(), c.match ? 1u : 0u);
        // A rejected line leaves the result empty, and begin() must not be dereferenced then.
        if (!c.match) continue;
        const auto& r = f.begin()->second;
        // The whole comma-joined text serves as the key, so a caller looking for "webm" alone will
        // not find "matroska,webm".
        EXPECT_EQ(f.begin()->first, c.name);
        EXPECT_EQ(r.name, c.name);
        EXPECT_EQ(r.demux, c.demux);
        EXPECT_EQ(r.mux, c.mux);
        EXPECT_EQ(r.description, c.description);
    }
}

TEST(CapabilityCodecs, ListsOnlyForTheEightEncodableCodecs) {
    auto codecs = parse_codec_lines({
        " DEV.LS h264                 H.264 / AVC (decoders: h264 h264_qsv ) (encoders: libx264 h264_vaapi )\n",
        " D.V.L. vp6                  On2 VP6 (decoders: vp6 )\n",
        " DEV.L. mpeg4                MPEG-4 part 2 (decoders: mpeg4 mpeg4_v4l2m2m ) (encoders: mpeg4 libxvid )\n",
        " D.VI.S 012v                 Uncompressed 4:2:2 10-bit\n",
        " DEAIL. MP3                  MP3 (encoders: libmp3lame)\n",
        " ..V... = Video codec\n",
    });
    // Six lines give five codecs, because the legend line with '=' in place of a name is left out.
    ASSERT_EQ(codecs.size(), 5u);
    const auto& h = codecs.at("h264");
    // Flags are read by column: in "DEV.LS" they are decoding, encoding, video, a blank intra-only
    // column, lossy and lossless.
    EXPECT_TRUE(h.decoding && h.encoding && h.is_video && h.lossy && h.lossless);
    EXPECT_FALSE(h.is_audio || h.intra_frame_only);
    // Each option holds the codec's name, then the name of the implementation, then a flag that is
    // false for decoders and true for encoders.
    EXPECT_EQ(h.decoders, (std::vector<Tffmpeg_codec_options>{{"h264", "h264", false}, {"h264", "h264_qsv", false}}));
    EXPECT_EQ(h.encoders,
              (std::vector<Tffmpeg_codec_options>{{"h264", "libx264", true}, {"h264", "h264_vaapi", true}}));
    EXPECT_TRUE(codecs.at("vp6").decoders.empty()) << "no encoding flag: no lists";
    // This line carries the encoding flag and names two encoders, so the list is empty because of
    // the codec's name alone.
    EXPECT_TRUE(codecs.at("mpeg4").encoders.empty()) << "not one of the eight: no lists";
    const auto& v = codecs.at("012v");
    EXPECT_TRUE(v.intra_frame_only && v.lossless && !v.lossy && !v.encoding);
    // The key keeps the spelling of the listing; ignoring case applies to the check against the
    // eight names, not to this lookup.
    const auto& m = codecs.at("MP3");
    EXPECT_TRUE(m.is_audio);
    EXPECT_EQ(m.encoders, (std::vector<Tffmpeg_codec_options>{{"MP3", "libmp3lame", true}}))
        << "codec names compare without case; a list without the closing blank";
}

TEST(CapabilityEncoders, FlagColumns) {
    auto e = parse_encoder_lines({
        " V....D libx264              libx264 H.264 / AVC (codec h264)\n",
        " A..X.. opus                 Opus (codec opus)\n",
        " VFS... ffv1                 FFmpeg video codec #1\n",
        " S..... ass                  ASS (Advanced SubStation Alpha) subtitle (codec ass)\n",
        " .F.... = Frame-level multithreading\n",
        " ------\n",
    });
    // The legend and the dashed separator add nothing, and the four encoders keep the order of the
    // listing, which the indexes below rely on.
    ASSERT_EQ(e.size(), 4u);
    EXPECT_TRUE(e[0].is_video && e[0].direct_rendering);
    EXPECT_FALSE(e[0].frame_level_multithreading || e[0].is_experimental);
    EXPECT_EQ(e[0].name, "libx264");
    EXPECT_EQ(e[0].description, "libx264 H.264 / AVC (codec h264)");
    EXPECT_TRUE(e[1].is_audio && e[1].is_experimental);
    // The column gives a letter its meaning: S in the third column of "VFS..." is slice-level
    // threading, while S in the first column of "S....." is a subtitle encoder.
    EXPECT_TRUE(e[2].frame_level_multithreading && e[2].slice_level_multithreading);
    EXPECT_TRUE(e[3].is_subtt);
}

TEST(CapabilityBsfs, HeadingAndBlankLinesLeftOut) {
    std::vector<std::string> bsfs{"kept"};
    // Of five lines only two are names. The heading and the lines of mere white space are dropped,
    // and the last name loses its carriage return too.
    parse_bsf_lines({"Bitstream filters:\n", "aac_adtstoasc\n", "\n", "  \t\n", "h264_mp4toannexb\r\n"}, bsfs);
    EXPECT_EQ(bsfs, (std::vector<std::string>{"kept", "aac_adtstoasc", "h264_mp4toannexb"}))
        << "appends; never empties what was there";
}

TEST(CapabilityBuildconf, OnlyIndentedLinesTrimmed) {
    // Indentation decides, not content: "configuration:" is kept because two blanks precede it,
    // and the unindented line is dropped.
    EXPECT_EQ(parse_buildconf_lines({"\n", "  configuration:\n", "    --prefix=/usr\n", "no indent\n"}),
              (std::vector<std::string>{"configuration:", "--prefix=/usr"}));
}

// The whole listings of Debian 12's ffmpeg 5.1.
TEST(CapabilityListings, InstalledFfmpegOutput) {
    // The figures in this test belong to the recorded listings. A new recording may pass the lower
    // bounds, but the exact counts of bitstream filters and filters have to be taken from it
    // again.
    auto formats = parse_format_lines(listing("formats.txt"));
    EXPECT_GT(formats.size(), 300u);
    ASSERT_TRUE(formats.count("matroska,webm"));
    EXPECT_TRUE(formats.at("matroska,webm").demux);
    // Reading and writing Matroska are separate entries under different keys, so the flags of one
    // say nothing about the other.
    ASSERT_TRUE(formats.count("matroska"));
    EXPECT_TRUE(formats.at("matroska").mux && !formats.at("matroska").demux);
    EXPECT_TRUE(formats.count("mov,mp4,m4a,3gp,3g2,mj2"));
    for (const auto& [name, f] : formats) {
        // An entry with neither flag would mean that a heading or legend line had been taken for a
        // format.
        EXPECT_TRUE(f.demux || f.mux) << name;
        // ffmpeg prints libcdio without a description.
        if (name != "libcdio") {
            EXPECT_FALSE(f.description.empty()) << name;
        }
    }

    auto codecs = parse_codec_lines(listing("codecs.txt"));
    EXPECT_GT(codecs.size(), 400u);
    // A name added to kListedOutputCodecs is checked here without a change to the test, and the
    // recorded listing must then show at least one decoder for it.
    for (const char* name : kListedOutputCodecs) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(codecs.count(name));
        EXPECT_FALSE(codecs.at(name).decoders.empty());
    }
    // The search compares codec_id, which holds the implementation's name such as "libx264", not
    // the codec it belongs to.
    auto has = [](const std::vector<Tffmpeg_codec_options>& l, const char* id) {
        for (const auto& o : l)
            if (o.codec_id == id) return true;
        return false;
    };
    EXPECT_TRUE(has(codecs.at("h264").encoders, "libx264"));
    EXPECT_TRUE(has(codecs.at("hevc").encoders, "libx265"));
    EXPECT_TRUE(has(codecs.at("av1").encoders, "libsvtav1"));
    EXPECT_TRUE(has(codecs.at("vp9").encoders, "libvpx-vp9"));
    EXPECT_TRUE(has(codecs.at("mp3").encoders, "libmp3lame"));
    EXPECT_TRUE(has(codecs.at("ac3").encoders, "ac3_fixed"));
    // An empty list does not mean that the codec cannot be encoded: ffmpeg prints the encoders
    // only when the name of at least one differs from the codec's own.
    EXPECT_TRUE(codecs.at("aac").encoders.empty()) << "ffmpeg lists no separate encoder for aac";
    EXPECT_TRUE(codecs.at("mpeg2video").encoders.empty());

    auto encoders = parse_encoder_lines(listing("encoders.txt"));
    EXPECT_GT(encoders.size(), 150u);
    // The flag stays false both when libx264 is missing and when it is not marked as video, so one
    // check covers both.
    bool x264 = false;
    for (const auto& e : encoders)
        if (e.name == "libx264") x264 = e.is_video;
    EXPECT_TRUE(x264);

    std::vector<std::string> bsfs;
    parse_bsf_lines(listing("bsfs.txt"), bsfs);
    EXPECT_EQ(bsfs.size(), 39u);
    EXPECT_EQ(bsfs.front(), "aac_adtstoasc");
    for (const auto& b : bsfs) EXPECT_EQ(b.find(':'), std::string::npos) << b;

    auto filters = parse_filter_lines(listing("filters.txt"));
    EXPECT_EQ(filters.size(), 527u) << "every filter line, no legend line";
    EXPECT_EQ(filters.front(), "abench");
    for (const char* f : {"scale", "zscale", "tonemap", "colorspace", "abuffer", "nullsink"})
        EXPECT_NE(std::find(filters.begin(), filters.end(), f), filters.end()) << f;
    // Legend lines have '=' where a filter line has its name, so this text would appear if one of
    // them were read as a filter.
    EXPECT_EQ(std::find(filters.begin(), filters.end(), "="), filters.end());

    auto conf = parse_buildconf_lines(listing("buildconf.txt"));
    // Calling front() on an empty vector is undefined, so the test has to stop here if nothing was
    // parsed.
    ASSERT_FALSE(conf.empty());
    EXPECT_EQ(conf.front(), "configuration:");
    EXPECT_NE(std::find(conf.begin(), conf.end(), "--enable-libx264"), conf.end());
}

// ffprobe's own versions and pixel formats, as Debian 12's ffprobe prints them
// with the program's arguments (escaped output).
TEST(CapabilityFfprobe, VersionsAndPixelFormats) {
    // One run of ffprobe supplies the program version, the libraries and the pixel formats, so a
    // single parse fills all three parts.
    auto caps = parse_ffprobe_versions(listing("ffprobe_versions.txt"));
    ASSERT_TRUE(caps.have_version);
    EXPECT_EQ(caps.version.version, "5.1.9-0+deb12u1");
    EXPECT_NE(caps.version.configuration.find("--enable-libx264"), std::string::npos);
    ASSERT_FALSE(caps.libraries.empty());
    EXPECT_EQ(caps.libraries.front().name, "libavutil");
    EXPECT_EQ(caps.libraries.front().major, 57);
    ASSERT_GT(caps.pixel_formats.size(), 100u);
    auto yuv = std::find_if(caps.pixel_formats.begin(), caps.pixel_formats.end(),
                            [](const auto& p) { return p.name == "yuv420p"; });
    ASSERT_NE(yuv, caps.pixel_formats.end());
    EXPECT_EQ(yuv->nb_components, 3);
    // The value is a power of two by which the chroma planes are narrower: 1 halves them, so a
    // picture 1920 wide has chroma 960 wide.
    EXPECT_EQ(yuv->log2_chroma_w, 1);

    // The program's path is not part of this list, unlike that of bd_probe_args, which begins with
    // it.
    EXPECT_EQ(ffprobe_versions_args(),
              (std::vector<std::string>{"-hide_banner", "-of", "ini", "-show_program_version", "-show_library_versions",
                                        "-show_versions", "-show_pixel_formats"}));
    auto none = parse_ffprobe_versions({"ffprobe: unrecognized option\n"});
    EXPECT_FALSE(none.have_version) << "nothing parsed: the caller keeps its values";
    EXPECT_TRUE(none.pixel_formats.empty());
}
