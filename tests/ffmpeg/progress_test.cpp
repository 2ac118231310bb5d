// Progress lines as ffmpeg 5.1 writes them with "-loglevel +level+info".
#include <gtest/gtest.h>

#include <cmath>

#include "ffmpeg/progress.h"

using namespace orvid::ffmpeg;

namespace {

struct LineCase {
    const char* why;
    const char* line;
    double duration;
    bool result;
    bool have_frame; int frame;
    bool have_time; const char* time;
    bool have_percent; double percent;
    bool have_bitrate; double bitrate; const char* bitrate_unit;
    bool have_speed; double speed;
    bool have_size; double size; const char* size_unit;
};

}  // namespace

TEST(ProgressLine, CapturedLines) {
    const LineCase cases[] = {
        {"video line of a libx264 run; the bitrate unit keeps its slash",
         "[info] frame=  240 fps= 80 q=28.0 size=     768kB time=00:00:08.00 bitrate= 786.4kbits/s speed=2.67x",
         16, true, true, 240, true, "00:00:08.00", true, 50, true, 786.4, "kbits/s", true, 2.67, true, 768, "kB"},
        {"first line: bitrate N/A, speed with blanks before it",
         "[info] frame=    1 fps=0.0 q=0.0 size=       1kB time=00:00:00.00 bitrate=N/A speed=   0x    ",
         3, true, true, 1, true, "00:00:00.00", true, 0, false, 0, "", true, 0, true, 1, "kB"},
        {"frame-rate conversion with dup and drop",
         "[info] frame=   75 fps= 74 q=28.0 size=       1kB time=00:00:00.24 bitrate=  19.2kbits/s dup=0 drop=13 speed=0.239x    ",
         20, true, true, 75, true, "00:00:00.24", true, 1.2, true, 19.2, "kbits/s", true, 0.239, true, 1, "kB"},
        {"audio-only output: no frame=, progress comes from time=",
         "[info] size=     768kB time=00:01:54.09 bitrate=  55.1kbits/s speed= 228x    ",
         600, true, false, 0, true, "00:01:54.09", true, 114.09 * 100 / 600, true, 55.1, "kbits/s", true, 228, true, 768, "kB"},
        {"audio-only start: speed N/A",
         "[info] size=       0kB time=00:00:00.00 bitrate=N/A speed=N/A    ",
         20, true, false, 0, true, "00:00:00.00", true, 0, false, 0, "", false, 0, true, 0, "kB"},
        {"time fraction is decimal: 06.04 is 6.04 s",
         "[info] frame=  181 fps=0.0 q=28.0 size=  256kB time=00:00:06.04 bitrate= 347.2kbits/s speed=12.1x",
         100, true, true, 181, true, "00:00:06.04", true, 6.04, true, 347.2, "kbits/s", true, 12.1, true, 256, "kB"},
        {"times of a day and more still give a percent",
         "[info] frame=2700000 fps=30 q=28.0 size=9000000kB time=25:00:00.00 bitrate=800.0kbits/s speed=1x",
         50 * 3600.0, true, true, 2700000, true, "25:00:00.00", true, 50, true, 800, "kbits/s", true, 1, true, 9000000, "kB"},
        {"past the duration clamps at 100",
         "[info] frame=108000 time=01:00:00.00 speed=1x", 1800, true, true, 108000, true, "01:00:00.00", true, 100,
         false, 0, "", true, 1, false, 0, ""},
        {"no duration: time kept, no percent",
         "[info] frame=10 time=00:00:01.00", 0, true, true, 10, true, "00:00:01.00", false, 0, false, 0, "", false, 0, false, 0, ""},
        {"negative time does not convert",
         "[info] frame=1 time=-00:00:00.02", 10, true, true, 1, true, "-00:00:00.02", false, 0, false, 0, "", false, 0, false, 0, ""},
        {"the final summary line: Lsize is not size; video: ends the parse",
         "[info] frame=   90 fps=0.0 q=-1.0 Lsize=      43kB time=00:00:03.00 bitrate= 117.4kbits/s speed=   8x    ",
         3, true, true, 90, true, "00:00:03.00", true, 100, true, 117.4, "kbits/s", true, 8, false, 0, ""},
        {"a part without = ends the parse; values before it stay",
         "[info] video:1234kB frame=5", 10, false, false, 0, false, "", false, 0, false, 0, "", false, 0, false, 0, ""},
        {"another level is not progress", "[error] frame=  240 time=00:00:08.00", 16, false, false, 0, false, "",
         false, 0, false, 0, "", false, 0, false, 0, ""},
        {"an untagged line is not progress", "frame=  240 time=00:00:08.00", 16, false, false, 0, false, "", false, 0,
         false, 0, "", false, 0, false, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        Tffmpeg_conversion_progress p;
        EXPECT_EQ(parse_ffmpeg_progress(c.line, p, c.duration), c.result);
        EXPECT_EQ(p.have_frame, c.have_frame);
        if (c.have_frame) {
            EXPECT_EQ(p.frame, c.frame);
        }
        EXPECT_EQ(p.have_time, c.have_time);
        if (c.have_time) {
            EXPECT_EQ(p.time, c.time);
        }
        EXPECT_EQ(p.have_percent, c.have_percent);
        if (c.have_percent) {
            EXPECT_NEAR(p.percent, c.percent, 1e-9);
        }
        EXPECT_EQ(p.have_bitrate, c.have_bitrate);
        if (c.have_bitrate) {
            EXPECT_DOUBLE_EQ(p.bitrate, c.bitrate);
            EXPECT_EQ(p.bitrate_unit, c.bitrate_unit);
        }
        EXPECT_EQ(p.have_speed, c.have_speed);
        if (c.have_speed) {
            EXPECT_DOUBLE_EQ(p.speed, c.speed);
        }
        EXPECT_EQ(p.have_size, c.have_size);
        if (c.have_size) {
            EXPECT_DOUBLE_EQ(p.Lsize, c.size);
            EXPECT_EQ(p.Lsize_unit, c.size_unit);
        }
    }
}

TEST(ProgressLine, RecordCarriesOverBetweenLines) {
    Tffmpeg_conversion_progress p;
    ASSERT_TRUE(parse_ffmpeg_progress(
        "[info] frame=   75 fps= 74 q=28.0 size=1kB time=00:00:05.00 bitrate=  19.2kbits/s dup=1 drop=13 speed=0.239x", p,
        10));
    EXPECT_TRUE(p.have_dup && p.have_drop && p.have_fps && p.have_q);
    EXPECT_EQ(p.dup, 1);
    EXPECT_EQ(p.drop, 13);
    p.have_remaining = true;
    p.remaining_sec = 12;

    // A foreign line clears the per-line flags and keeps bitrate, percent and
    // the remaining time.
    EXPECT_FALSE(parse_ffmpeg_progress("[error] something failed", p, 10));
    EXPECT_FALSE(p.have_frame || p.have_fps || p.have_q || p.have_size || p.have_time || p.have_speed ||
                 p.have_drop || p.have_dup);
    EXPECT_TRUE(p.have_bitrate);
    EXPECT_DOUBLE_EQ(p.bitrate, 19.2);
    EXPECT_TRUE(p.have_percent);
    EXPECT_DOUBLE_EQ(p.percent, 50);
    EXPECT_TRUE(p.have_remaining);

    // "frame=" with its value in the next part.
    EXPECT_TRUE(parse_ffmpeg_progress("[info] frame= 240 fps=80", p, 10));
    EXPECT_EQ(p.frame, 240);
    EXPECT_TRUE(p.have_fps);
    // A line that ends on an empty value stops there.
    EXPECT_FALSE(parse_ffmpeg_progress("[info] fps=", p, 10));
    EXPECT_FALSE(p.have_fps);
    // The last frame of a line counts.
    EXPECT_FALSE(parse_ffmpeg_progress("[info] frame=12 frame=N/A", p, 10));
    EXPECT_FALSE(p.have_frame);
}

TEST(ProgressLine, TimeSeconds) {
    struct Case { const char* text; bool ok; double seconds; };
    const Case cases[] = {
        {"01:02:03.5", true, 3723.5},
        {"00:00:06.04", true, 6.04},
        {"00:00:06,25", true, 6.25},
        {"00:00:08", true, 8},
        {"00:00:08.00  ", true, 8},
        {"123:00:00.00", true, 123 * 3600.0},
        {"N/A", false, 0},
        {"00:60:00.00", false, 0},
        {"00:00:60.00", false, 0},
        {"00:00:01.", false, 0},
        {"00:00:01.5x", false, 0},
        {"", false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        Tffmpeg_conversion_progress p;
        p.have_time = true;
        p.time = c.text;
        double s = -1;
        EXPECT_EQ(p.time_seconds(s), c.ok);
        EXPECT_NEAR(s, c.seconds, 1e-9);
    }
    Tffmpeg_conversion_progress none;
    none.time = "00:00:01.00";
    double s = -1;
    EXPECT_FALSE(none.time_seconds(s));
    EXPECT_EQ(s, 0);
}

TEST(ProgressText, PresentValuesInOrder) {
    Tffmpeg_conversion_progress p;
    EXPECT_EQ(p.progress_text(), "");
    ASSERT_TRUE(parse_ffmpeg_progress("[info] frame=  240 fps= 80 q=28.0 size=     768kB time=00:00:08.00 speed=2.67x", p, 16));
    EXPECT_EQ(p.progress_text(), "frame=240  time=00:00:08.00  speed=2.67");
    ASSERT_TRUE(parse_ffmpeg_progress(
        "[info] frame=  240 fps= 80 q=28.0 size=     768kB time=00:00:08.00 bitrate= 786.4kbits/s speed=2.67x", p, 16));
    EXPECT_EQ(p.progress_text(), "frame=240  time=00:00:08.00  bitrate=786.4kbits/s  speed=2.67");
    ASSERT_TRUE(parse_ffmpeg_progress("[info] size=768kB time=00:01:54.09 bitrate=  55.1kbits/s speed= 228x", p, 600));
    EXPECT_EQ(p.progress_text(), "time=00:01:54.09  bitrate=55.1kbits/s  speed=228.00");
    p.have_remaining = true;
    p.remaining_sec = 90;
    std::string text = p.progress_text();
    EXPECT_EQ(text.rfind("time=00:01:54.09  bitrate=55.1kbits/s  speed=228.00  Encoding time left=", 0), 0u) << text;
    EXPECT_GT(text.size(), std::string("time=00:01:54.09  bitrate=55.1kbits/s  speed=228.00  Encoding time left=").size());
    EXPECT_NE(text.back(), ' ');
}
