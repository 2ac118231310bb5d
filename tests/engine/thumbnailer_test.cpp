/*
 * Checks the thumbnailer in two halves: the ffmpeg arguments computed from the options and the
 * source's duration, and the thumb object that holds the finished PNG. A thumb takes its cache
 * path from the options and its bytes from a transport record, then goes to JSON and back, either
 * through an object in memory or through its cache file. No ffmpeg is run; a few fixed bytes stand
 * for the picture.
 */
#include "engine/thumbnailer.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace orvid::engine {
namespace {

using orvid::test::read_file;
using orvid::test::TempDir;
using orvid::test::write_file;

// Joins with single blanks to keep the expected texts readable; an argument that holds a blank
// would look like two.
std::string joined(const std::vector<std::string>& v) {
    std::string s;
    for (const auto& a : v) s += (s.empty() ? "" : " ") + a;
    return s;
}

// A positive start is held to a third of the duration: 15 s becomes 10 in a 30 s source and 2 in a
// 6 s one. A start of -0.5 means the middle (30 of 60 s), while -1.5 and -2 give no -ss at all.
TEST(ThumbArgs, StartFramesAndFilterChain) {
    // The picture is shown as an output shows it: the last scale names the
    // matrix (BT.709 here), whether or not it changes the size.
    const std::string k709 = ":in_color_matrix=bt709:in_range=tv";
    struct Case {
        int cx, cy, max_nb;
        double start, period, duration;
        const char* method;
        std::string args;
        const char* why;
    };
    // Several frames without a period are spread with one interval more than there are frames: 4
    // frames over 100 s give 5 / 100 = 0.05 fps, and a period of 8 s gives 1 / 8 = 0.125. Without
    // a size the colour options follow "scale=" directly, hence substr(1) to drop their leading
    // colon.
    const Case cases[] = {
        {128, 96, 1, 15, 0, 7200, "decrease", "-ss 15 -frames:v 1 -vf thumbnail,scale=128:96:force_original_aspect_ratio=decrease" + k709,
         "the main window's request on a long source"},
        {128, 96, 1, 15, 0, 30, "", "-ss 10 -frames:v 1 -vf thumbnail,scale=128:96" + k709, "a start past a third of 30 s"},
        {128, 96, 1, 15, 0, 6, "", "-ss 2 -frames:v 1 -vf thumbnail,scale=128:96" + k709, "a 6 s source starts at 2"},
        {0, 96, 1, -0.5, 0, 60, "", "-ss 30 -frames:v 1 -vf thumbnail,scale=:96" + k709, "the middle of 60 s; no width"},
        {0, 0, 1, -1.5, 0, 60, "", "-frames:v 1 -vf thumbnail,scale=" + k709.substr(1), "no start, no scaling"},
        {0, 0, 4, -2, 0, 100, "", "-frames:v 4 -vf thumbnail,fps=fps=0.05,scale=" + k709.substr(1), "four thumbs spread over 100 s"},
        {0, 0, 4, -2, 8, 100, "", "-frames:v 4 -vf thumbnail,fps=fps=0.125,scale=" + k709.substr(1), "a period of 8 s"},
        {0, 0, 4, -2, 0, 0, "", "-frames:v 4 -vf thumbnail,scale=" + k709.substr(1), "no duration: no fps term rather than a division by 0"},
        {0, 0, 0, 12.5, 0, 100, "", "-ss 12.5 -vf thumbnail,scale=" + k709.substr(1), "no frame count; 12.5 written as is"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        Tthumb_options o;
        o.target_size = {c.cx, c.cy};
        o.max_nb = c.max_nb;
        o.start_sec = c.start;
        o.period_sec = c.period;
        o.aspect_ratio_method = c.method;
        auto args = thumb_start_args(o, c.duration);
        const auto filter = thumb_filter_args(o, c.duration);
        args.insert(args.end(), filter.begin(), filter.end());
        EXPECT_EQ(joined(args), c.args);
    }
    // The stream's index becomes "-map 0:2" and its bt470bg becomes bt601 in the scale filter. The
    // options are left at their defaults, so this also pins the default size of 128x96, the
    // "decrease" method and the single frame.
    Tffmpeg_stream_info pal;
    pal.color_space = "bt470bg";
    pal.pix_fmt = "yuv420p";
    pal.height = 576;
    // A PAL source's thumbnail is decoded from the stream of its plan, with
    // its own matrix.
    pal.index = 2;
    EXPECT_EQ(joined(thumb_filter_args(Tthumb_options{}, 0, plan_colour(pal, true))),
              "-map 0:2 -frames:v 1 -vf "
              "thumbnail,scale=128:96:force_original_aspect_ratio=decrease:in_color_matrix=bt601:in_range=tv");
}

// The text goes into ffmpeg arguments, so whole numbers must come out without a decimal point, and
// 1/3 ends after 15 digits.
TEST(ThumbNumberText, FifteenDigitsWithoutTrailingZeros) {
    EXPECT_EQ(thumb_number_text(15), "15");
    EXPECT_EQ(thumb_number_text(12.5), "12.5");
    EXPECT_EQ(thumb_number_text(1.0 / 3), "0.333333333333333");
    EXPECT_EQ(thumb_number_text(0), "0");
}

TEST(ThumbCachePattern, ExpandsTheDataFolder) {
    TempDir d;
    orvid::test::ScopedEnv env;
    env.set("XDG_DATA_HOME", d.str());
    // Only the folder and the hash are filled in; %.4d stays in the pattern until a thumb puts its
    // frame number there.
    EXPECT_EQ(thumb_cache_pattern(Tthumb_options().cache_path, "abc"), d.str() + "/Yuq/yuqthumbs/thumb_abc_%.4d");
}

// The eight bytes of the PNG signature and four more, not a picture that could be decoded. The 0
// and 0xff among them would show up any handling of the data as text.
proc::TPngTransportRecord png_record() {
    proc::TPngTransportRecord r;
    r.index = 1;
    r.width = 128;
    r.height = 72;
    r.data = {0x89, 'P', 'N', 'G', 0x0d, 0x0a, 0x1a, 0x0a, 0, 1, 2, 0xff};
    return r;
}

TEST(Thumb, JsonMembersAndRoundTrip) {
    auto t = new_thumb(nullptr, 7);
    Tthumb_options o;
    o.cache_path = "/c/50%d/thumb_h_%.4d";
    t->set_options(o);
    // Frame 7 fills %.4d as 0007, while the "%d" in the folder name stays as it is.
    EXPECT_EQ(t->cache_base(), "/c/50%d/thumb_h_0007") << "a % in the folder is not a format";
    EXPECT_FALSE(t->bitmap_loadable());
    std::unique_ptr<base::Stream> s;
    EXPECT_FALSE(t->create_data_stream(s));
    // A record without data is refused, so the thumb stays without a bitmap.
    EXPECT_FALSE(t->set_png_data(proc::TPngTransportRecord{}));
    ASSERT_TRUE(t->set_png_data(png_record()));
    t->set_timestamp(2.5);
    TJson js = TJson::object();
    t->SaveToJson(&js);
    // The exact dump pins the order of the members and of the flag names, not only their values.
    EXPECT_EQ(js.dump(), R"({"frame_number":7,"cache_base":"/c/50%d/thumb_h_0007","bitmap_data":"iVBORw0KGgoAAQL/",)"
                         R"("timestamp":2.5,"width":128,"height":72,)"
                         R"("flags":"tf_timestamp_available,tf_size_available,tf_bitmap_data_available"})");
    auto back = new_thumb(nullptr, 0);
    ASSERT_TRUE(back->LoadFromJson(&js));
    EXPECT_EQ(back->frame_number(), 7);
    EXPECT_EQ(back->bitmap_data(), png_record().data);
    EXPECT_EQ(back->size().cy, 72);
    // The saved flags did not include tf_cache_saved; loading adds it, since a thumb read from
    // JSON is already stored.
    EXPECT_TRUE(back->flags().contains(ethumb_flag::tf_cache_saved));
    EXPECT_TRUE(back->create_data_stream(s));
    ASSERT_TRUE(s);
    EXPECT_EQ(s->size(), 12);
}

TEST(Thumb, LoadFromJsonRefusals) {
    struct Case {
        const char* json;
        bool ok;
        const char* why;
    };
    // "AAAA" is valid base64 for three zero bytes and is accepted, so loading checks that the data
    // decodes, not that it is a PNG.
    const Case cases[] = {
        {R"({"frame_number":0,"bitmap_data":"AAAA","flags":"tf_bitmap_data_available"})", false, "frame number 0"},
        {R"({"frame_number":1,"flags":"tf_bitmap_file_available"})", false, "a file-only thumb without bytes"},
        {R"({"frame_number":1,"bitmap_data":"@@@","flags":"tf_bitmap_data_available"})", false,
         "undecodable image data"},
        {R"({"frame_number":2})", true, "a thumb without an image is still a cached thumb"},
        {R"({"frame_number":3,"bitmap_data":"AAAA","flags":"tf_bitmap_data_available"})", true, "a whole thumb"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        auto t = new_thumb(nullptr, 1);
        TJson js = TJson::parse(c.json);
        EXPECT_EQ(t->LoadFromJson(&js), c.ok);
    }
    EXPECT_FALSE(new_thumb(nullptr, 1)->LoadFromJson(nullptr));
}

TEST(Thumb, CacheFileIsWrittenOnceAndNeverReplaced) {
    TempDir d;
    Tthumb_options o;
    o.cache_path = d.file("sub/thumb_h_%.4d");
    auto t = new_thumb(nullptr, 1);
    t->set_options(o);
    ASSERT_TRUE(t->set_png_data(png_record()));
    EXPECT_FALSE(t->load_cache()) << "nothing cached yet";
    // With a null object SaveToJson writes the thumb's cache file instead of filling an object.
    t->SaveToJson(nullptr);
    const std::string file = d.file("sub/thumb_h_0001.json");
    ASSERT_TRUE(std::filesystem::exists(file)) << "its folder is made";
    EXPECT_TRUE(t->flags().contains(ethumb_flag::tf_cache_saved));

    auto other = new_thumb(nullptr, 1);
    other->set_options(o);
    ASSERT_TRUE(other->load_cache());
    EXPECT_EQ(other->bitmap_data(), png_record().data);

    // The planted text differs from what the new thumb would write, so finding it unchanged
    // afterwards proves that the existing file was left alone.
    write_file(file, "{\"frame_number\":1}");
    auto fresh = new_thumb(nullptr, 1);
    fresh->set_options(o);
    fresh->set_png_data(png_record());
    fresh->SaveToJson(nullptr);
    EXPECT_EQ(read_file(file), "{\"frame_number\":1}");

    // A cache file that does not parse has to end in false, not in an exception that reaches the
    // caller.
    write_file(file, "not json");
    EXPECT_FALSE(fresh->load_cache());
}

}  // namespace
}  // namespace orvid::engine
