// How a source's colour tags decide the conversion of its picture: the plan
// for each kind of source players meet, and tags that must never reach a
// filter text as they are. The filters themselves are proved against the
// real ffmpeg (tests/engine/ffmpeg/task_ffmpeg_test.cpp).
#include "engine/colour_conversion.h"

#include <gtest/gtest.h>

using namespace orvid::engine;

namespace {

Tffmpeg_stream_info picture(const char* space, const char* transfer, const char* primaries, const char* range,
                            const char* pix_fmt, int height) {
    Tffmpeg_stream_info s;
    s.codec_type = "video";
    s.color_space = space;
    s.color_transfer = transfer;
    s.color_primaries = primaries;
    s.color_range = range;
    s.pix_fmt = pix_fmt;
    // Multiplying before dividing loses less to integer rounding: a height of 480 gives 853, while
    // 480 / 9 * 16 would give 848.
    s.width = height * 16 / 9;
    s.height = height;
    return s;
}

// Log lines are pairs, and the text is the second member. A plan without lines gives an empty
// text, so the comparison fails cleanly instead of reading the front of an empty list.
std::string first_log_line(const TColourPlan& p) {
    const auto lines = colour_log_lines(p);
    return lines.empty() ? std::string() : lines.front().second;
}

}  // namespace

TEST(ColourPlan, FollowsTheSourceAsPlayersDo) {
    using R = ecolour_route;
    // The matrix is the one the source is taken to have, not the one of the output, and it stays
    // empty for RGB. The note field only says whether colour_note returns any text.
    struct Case {
        Tffmpeg_stream_info s;
        bool can_tonemap;
        R route;
        const char* matrix;
        const char* log;
        bool note;
        const char* why;
    };
    // A known matrix tag decides first; the height is asked only without one, so 576 lines give
    // BT.601 and 720 give BT.709. The transfer tag then separates HDR from plain BT.2020:
    // "bt2020-10" needs a matrix conversion, while "smpte2084" and "arib-std-b67" call for tone
    // mapping.
    const Case cases[] = {
        {picture("bt470bg", "smpte170m", "bt470bg", "tv", "yuv420p", 576), true, R::colour_matrix, "bt601",
         "Colour: BT.601 to BT.709", false, "PAL tagged BT.601"},
        {picture("smpte170m", "", "", "", "yuv420p", 480), true, R::colour_matrix, "bt601", "Colour: BT.601 to BT.709",
         false, "NTSC tagged SMPTE 170M"},
        {picture("", "", "", "", "yuv420p", 576), true, R::colour_matrix, "bt601", "Colour: BT.601 to BT.709", false,
         "untagged, 576 lines: BT.601"},
        {picture("unknown", "", "", "", "yuv420p", 720), true, R::colour_keep, "bt709", "Colour: BT.709 kept", false,
         "untagged, 720 lines: BT.709"},
        {picture("bt709", "bt709", "bt709", "tv", "yuv420p", 480), true, R::colour_keep, "bt709",
         "Colour: BT.709 kept", false, "the tag wins over the height"},
        {picture("bt2020nc", "bt2020-10", "bt2020", "tv", "yuv420p10le", 2160), true, R::colour_matrix, "bt2020",
         "Colour: BT.2020 to BT.709", false, "BT.2020 without HDR: its matrix"},
        {picture("bt2020nc", "arib-std-b67", "bt2020", "tv", "yuv420p10le", 1080), true, R::colour_tonemap, "bt2020",
         "HDR (HLG) tone-mapped to SDR", false, "a phone's HLG"},
        {picture("bt2020nc", "smpte2084", "bt2020", "tv", "yuv420p10le", 2160), true, R::colour_tonemap, "bt2020",
         "HDR (PQ) tone-mapped to SDR", false, "HDR10"},
        {picture("bt2020nc", "smpte2084", "bt2020", "tv", "yuv420p10le", 2160), false, R::colour_hdr_not_tonemapped,
         "bt2020", "HDR (PQ) converted without tone mapping: the engine lacks the zscale and tonemap filters", true,
         "an engine without the filters converts the matrix and says so"},
        {picture("", "", "", "pc", "yuvj420p", 480), true, R::colour_matrix, "bt601", "Colour: BT.601 to BT.709", false,
         "a webcam's full-range JPEG picture"},
        {picture("gbr", "", "", "pc", "gbrp", 1080), true, R::colour_rgb, "", "Colour: RGB to BT.709", false,
         "RGB (a screen recording)"},
        {picture("", "", "", "", "rgb24", 480), true, R::colour_rgb, "", "Colour: RGB to BT.709", false,
         "RGB by its pixel format"},
        {picture("", "", "", "", "gray", 480), true, R::colour_keep, "bt709", "Colour: BT.709 kept", false,
         "grey has no colour to convert"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        const TColourPlan p = plan_colour(c.s, c.can_tonemap);
        EXPECT_EQ(p.route, c.route);
        EXPECT_EQ(p.matrix, c.matrix);
        EXPECT_EQ(first_log_line(p), c.log);
        // Among these sources only HDR that cannot be tone-mapped carries a note; the other
        // conversions are reported in the log alone.
        EXPECT_EQ(!colour_note(p).empty(), c.note);
    }
    // An untagged source says which matrix it was taken as, and why.
    const auto untagged = colour_log_lines(plan_colour(picture("", "", "", "", "yuv420p", 576), true));
    // The first entry is the conversion itself and the second the reason for the assumed matrix,
    // so both must exist before the second is read.
    ASSERT_EQ(untagged.size(), 2u);
    EXPECT_EQ(untagged[1].second, "The source names no colour matrix: BT.601, as players take a picture of 576 lines");
}

TEST(ColourPlan, FilterTexts) {
    const auto sd = plan_colour(picture("bt470bg", "", "", "", "yuv420p", 576), true);
    const auto hd = plan_colour(picture("bt709", "", "", "", "yuv420p", 1080), true);
    const auto full_hd = plan_colour(picture("bt709", "", "", "pc", "yuvj420p", 1080), true);
    const auto hlg = plan_colour(picture("bt2020nc", "arib-std-b67", "bt2020", "tv", "yuv420p10le", 2160), true);
    const auto rgb = plan_colour(picture("gbr", "", "", "", "gbrp", 1080), true);
    // A width of 0 keeps the size of the source. The pointers refer to the plans above, which must
    // outlive the table.
    struct Case {
        const TColourPlan* plan;
        int width;
        const char* filter;
        const char* why;
    };
    // A height of -2 lets ffmpeg choose an even height that keeps the proportions, so 1920x1080
    // scaled to a width of 1280 becomes 720 lines high. In the HDR chain the planes value is a bit
    // mask: 1 limits luma to 16 to 235, and 6, which is 2 + 4, limits both chroma planes to 16 to
    // 240.
    const Case cases[] = {
        {&hd, 0, "", "a BT.709 source keeping its size passes unchanged"},
        {&hd, 1280, "scale=1280:-2:in_color_matrix=bt709:in_range=tv:out_color_matrix=bt709:out_range=tv",
         "a scaling names its input matrix"},
        {&full_hd, 0, "scale=in_color_matrix=bt709:in_range=pc:out_color_matrix=bt709:out_range=tv",
         "a full-range source is brought to the range its tags give"},
        {&sd, 0, "scale=in_color_matrix=bt601:in_range=tv:out_color_matrix=bt709:out_range=tv",
         "an SD source is converted whether or not its size changes"},
        {&rgb, 0, "scale=out_color_matrix=bt709:out_range=tv", "RGB is written with the BT.709 matrix"},
        {&hlg, 1920,
         "zscale=w=1920:h=-2:f=bicubic:tin=arib-std-b67:min=bt2020nc:pin=bt2020:rin=tv:t=linear:npl=100:p=bt709,"
         "format=gbrpf32le,tonemap=tonemap=hable:desat=0,zscale=t=bt709:m=bt709:r=tv,format=yuv420p,"
         "limiter=min=16:max=235:planes=1,limiter=min=16:max=240:planes=6",
         "HDR scaled before the float stages, then tone-mapped to 8-bit BT.709"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(output_colour_filter(*c.plan, c.width), c.filter);
    }
    // This text names only the input side and leaves out the output matrix and range that
    // output_colour_filter writes. The size is passed as ready "width:height" text.
    EXPECT_EQ(picture_colour_filter(sd, "64:64"), "scale=64:64:in_color_matrix=bt601:in_range=tv");
    EXPECT_EQ(picture_colour_filter(rgb, ""), "scale");
    // Searching backwards from position 0 can match only at the start, so this is a test for a
    // prefix.
    EXPECT_EQ(picture_colour_filter(hlg, "64:64").rfind("zscale=tin=arib-std-b67:", 0), 0u);
    // Here the size is applied after tone mapping, the reverse of the output chain, so the scale
    // has to name BT.709 as its input although the source is BT.2020.
    EXPECT_NE(picture_colour_filter(hlg, "64:64").find(",scale=64:64:in_color_matrix=bt709:in_range=tv"),
              std::string::npos);
}

TEST(ColourPlan, TagsNeverReachAFilterAsTheyAre) {
    // Tags are text of the file: a value that is no name of the tables is
    // taken as unknown, so nothing of it can add a filter or an option.
    const char* hostile = "bt709:out_color_matrix=fcc,drawtext=text=x";
    // The second source has an HDR transfer, which takes the foreign text through the tone-mapping
    // route with its own options for matrix, primaries and range. The third begins with a valid
    // name, so a tag has to match a table entry as a whole and not just by its start.
    for (const auto& s : {picture(hostile, "", "", "", "yuv420p", 1080),
                          picture(hostile, "arib-std-b67", hostile, hostile, "yuv420p10le", 1080),
                          picture("bt2020nc", "smpte2084", "bt2020,hflip", "tv", "yuv420p10le", 1080)}) {
        const auto p = plan_colour(s, true);
        // Both builders are searched as one text. The width of 640 matters, because a source kept
        // as BT.709 would give no output filter at its own size and the search would prove little.
        const std::string f = output_colour_filter(p, 640) + picture_colour_filter(p, "64:64");
        EXPECT_EQ(f.find("drawtext"), std::string::npos) << f;
        EXPECT_EQ(f.find("hflip"), std::string::npos) << f;
        // ffmpeg knows "fcc" as a matrix name, so it would be accepted without an error and
        // quietly change the colours.
        EXPECT_EQ(f.find("fcc"), std::string::npos) << f;
    }
}

// Three filters are needed in spite of the name: the HDR chain in FilterTexts uses zscale, tonemap
// and limiter, and ffmpeg refuses a filter graph that names a filter it lacks.
TEST(ColourPlan, ToneMappingNeedsBothFilters) {
    EXPECT_TRUE(can_tone_map_with({"scale", "zscale", "tonemap", "limiter"}));
    EXPECT_FALSE(can_tone_map_with({"scale", "tonemap", "limiter"})) << "an engine pack built without zscale";
    EXPECT_FALSE(can_tone_map_with({"zscale", "tonemap"})) << "limiter keeps highlights in the output's range";
    EXPECT_FALSE(can_tone_map_with({"zscale", "tonemap_opencl"}));
    EXPECT_FALSE(can_tone_map_with({}));
}
