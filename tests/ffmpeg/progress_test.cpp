// Progress lines as ffmpeg 5.1 writes them with "-loglevel +level+info".
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "base/highres_time.h"
#include "ffmpeg/progress.h"

using namespace orvid::ffmpeg;

namespace {

// One input line with the record expected from it. Each value stands behind its have_ flag and is
// compared only when that flag is true, so the zeros and empty strings after a false flag are mere
// fillers.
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

// Parses each line into a fresh record, so nothing can carry over from the row before. The result
// is true where a frame or a time was read, which lets audio-only lines count as progress.
TEST(ProgressLine, CapturedLines) {
    // The percent is the time over the duration: 8 s of 16 s is 50, and 0.24 s of 20 s is 1.2. A
    // duration of 0 or a time that does not convert leaves the percent unset but keeps the time's
    // text. Bitrate and size keep number and unit apart, and N/A leaves the flag of its value
    // false.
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
            // The percent comes from a division and gets a tolerance, while numbers read straight
            // from the text are compared as doubles.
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
            // The Lsize field is filled from size= on the running lines; the Lsize= of the closing
            // line does not reach it.
            EXPECT_DOUBLE_EQ(p.Lsize, c.size);
            EXPECT_EQ(p.Lsize_unit, c.size_unit);
        }
    }
}

// Feeds several lines through one record to show which values a new line resets and which outlive
// it. A caller that reuses a record must know that bitrate and percent may stem from an earlier
// line.
TEST(ProgressLine, RecordCarriesOverBetweenLines) {
    Tffmpeg_conversion_progress p;
    ASSERT_TRUE(parse_ffmpeg_progress(
        "[info] frame=   75 fps= 74 q=28.0 size=1kB time=00:00:05.00 bitrate=  19.2kbits/s dup=1 drop=13 speed=0.239x", p,
        10));
    EXPECT_TRUE(p.have_dup && p.have_drop && p.have_fps && p.have_q);
    EXPECT_EQ(p.dup, 1);
    EXPECT_EQ(p.drop, 13);
    // The time left is set by the record's owner, not by the parser, so parsing must leave it
    // alone.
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
    // Hours may pass 24, but minutes and seconds must stay below 60. The fraction may follow a dot
    // or a comma, needs at least one digit once the mark is there, and may be followed by blanks
    // but by nothing else. 01:02:03.5 is 3600 + 120 + 3.5 = 3723.5 s.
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
        // Starts at -1 because a failed conversion must write 0 instead of leaving the caller's
        // value in place.
        double s = -1;
        EXPECT_EQ(p.time_seconds(s), c.ok);
        EXPECT_NEAR(s, c.seconds, 1e-9);
    }
    // A well-formed text alone is not enough: without have_time the conversion fails and still
    // sets the output to 0.
    Tffmpeg_conversion_progress none;
    none.time = "00:00:01.00";
    double s = -1;
    EXPECT_FALSE(none.time_seconds(s));
    EXPECT_EQ(s, 0);
}

// The text joins the known values with two blanks, in the order frame, time, bitrate, speed, time
// left. Frame rate, q and size are parsed but not shown, and an empty record gives an empty text.
TEST(ProgressText, PresentValuesInOrder) {
    Tffmpeg_conversion_progress p;
    EXPECT_EQ(p.progress_text(), "");
    ASSERT_TRUE(parse_ffmpeg_progress("[info] frame=  240 fps= 80 q=28.0 size=     768kB time=00:00:08.00 speed=2.67x", p, 16));
    EXPECT_EQ(p.progress_text(), "frame=240  time=00:00:08.00  speed=2.67");
    ASSERT_TRUE(parse_ffmpeg_progress(
        "[info] frame=  240 fps= 80 q=28.0 size=     768kB time=00:00:08.00 bitrate= 786.4kbits/s speed=2.67x", p, 16));
    EXPECT_EQ(p.progress_text(), "frame=240  time=00:00:08.00  bitrate=786.4kbits/s  speed=2.67");
    // The same record now gets an audio line; the frame of the previous line must vanish from the
    // text. Speed is printed with two decimals, so 228 becomes 228.00.
    ASSERT_TRUE(parse_ffmpeg_progress("[info] size=768kB time=00:01:54.09 bitrate=  55.1kbits/s speed= 228x", p, 600));
    EXPECT_EQ(p.progress_text(), "time=00:01:54.09  bitrate=55.1kbits/s  speed=228.00");
    p.have_remaining = true;
    p.remaining_sec = 90;
    std::string text = p.progress_text();
    // rfind with position 0 is a prefix test. Only the lead-in is fixed here, so the wording of
    // the duration itself stays free, as long as something follows and no blank trails.
    EXPECT_EQ(text.rfind("time=00:01:54.09  bitrate=55.1kbits/s  speed=228.00  Encoding time left=", 0), 0u) << text;
    EXPECT_GT(text.size(), std::string("time=00:01:54.09  bitrate=55.1kbits/s  speed=228.00  Encoding time left=").size());
    EXPECT_NE(text.back(), ' ');
}

namespace {

// ffmpeg 5.1's standard error of real runs (statistics lines end in a carriage
// return), split into lines as the task's reader does.
std::vector<std::string> stderr_lines(const std::string& text) {
    std::vector<std::string> out;
    std::string line;
    for (char c : text) {
        if (c == '\r' || c == '\n') {
            // Empty pieces are dropped, so a carriage return followed by a line feed does not
            // yield a blank line in between.
            if (!line.empty()) out.push_back(line);
            line.clear();
        } else {
            line += c;
        }
    }
    // Text after the last line end still counts as a line.
    if (!line.empty()) out.push_back(line);
    return out;
}

// 8 s of 1280x720 to WebM (VP9, Opus) with the preview output beside it: the
// output file grows in blocks, so its size stays at the header for 3 s.
const char* const kWebmRun =
    "[info] Input #0, avi, from 'src.avi':\n"
    "[info]   Duration: 00:00:08.00, start: 0.000000, bitrate: 10914 kb/s\n"
    "[libopus @ 0x55d23fd4be00] [warning] No bit rate set. Defaulting to 64000 bps.\n"
    "[info] Output #0, webm, to 'out.webm':\n"
    "[info] frame=   16 fps=0.0 q=0.0 q=0.0 size=       1kB time=00:00:00.75 bitrate=   7.5kbits/s speed=6.22x    \r"
    "[info] frame=   83 fps=0.0 q=43.0 q=-0.0 size=       1kB time=00:00:03.01 bitrate=   1.9kbits/s speed=4.85x    \r"
    "[info] frame=  159 fps=141 q=42.0 q=-0.0 size=    1024kB time=00:00:05.55 bitrate=1510.4kbits/s speed=4.94x    \r"
    "[info] frame=  240 fps=148 q=16.0 q=-0.0 size=    1024kB time=00:00:07.99 bitrate=1049.4kbits/s speed=4.92x    \r"
    "[info] frame=  240 fps=137 q=42.0 Lq=-0.0 size=    2285kB time=00:00:08.01 bitrate=2336.1kbits/s speed=4.59x    \n"
    "[info] video:2215kB audio:79kB subtitle:0kB other streams:0kB global headers:0kB muxing overhead: unknown\n";

// 10 minutes of audio to MP3: no frame= on the statistics lines.
const char* const kMp3Run =
    "[info]   Duration: 00:10:00.00, bitrate: 1536 kb/s\n"
    "[info] size=       1kB time=00:00:00.00 bitrate=N/A speed=N/A    \r"
    "[info] size=    1280kB time=00:01:03.26 bitrate= 165.7kbits/s speed= 126x    \r"
    "[info] size=    2816kB time=00:02:04.20 bitrate= 185.7kbits/s speed= 124x    \r"
    "[info] size=   14064kB time=00:10:00.00 bitrate= 192.0kbits/s speed= 122x    \n";

// What the summary must show for one statistics line. Where bitrate is false, bitrate_text is
// nullptr and must not be read.
struct Shown {
    bool percent;
    // The percent is rounded down, so 7.99 s of 8 s, 99.875 percent, still shows 99 and not a
    // finished run.
    int percent_floor;
    bool remaining;
    double remaining_sec;  // when known
    bool bitrate;
    const char* bitrate_text;  // the bitrate part of the text
};

}  // namespace

// What the row shows at each statistics line of a recorded run, each line read
// into a fresh record as a batch of one line is: the percent, the time left
// from the first line on (long before the end), and the bitrate only once the
// output holds more than its header.
TEST(ProgressSummary, RecordedRuns) {
    struct Run {
        const char* name;
        const char* text;
        double duration;
        std::vector<Shown> shown;
    };
    // The time left is the rest of the duration over the speed: (8 - 0.75) / 6.22 is about 1.2 s.
    // It is absent at 100 percent and while the speed is N/A, as on the first mp3 line. The webm
    // bitrate stays hidden as long as the size is 1kB, although ffmpeg prints one. From 1000
    // kbit/s up the text changes to Mbit/s with one decimal, so 1510.4 reads 1.5.
    const Run runs[] = {
        {"webm",
         kWebmRun,
         8,
         {
             {true, 9, true, (8 - 0.75) / 6.22, false, nullptr},
             {true, 37, true, (8 - 3.01) / 4.85, false, nullptr},
             {true, 69, true, (8 - 5.55) / 4.94, true, "1.5 Mbit/s"},
             {true, 99, true, (8 - 7.99) / 4.92, true, "1.0 Mbit/s"},
             {true, 100, false, 0, true, "2.3 Mbit/s"},
         }},
        {"mp3",
         kMp3Run,
         600,
         {
             {true, 0, false, 0, false, nullptr},
             {true, 10, true, (600 - 63.26) / 126, true, "166 kbit/s"},
             {true, 20, true, (600 - 124.2) / 124, true, "186 kbit/s"},
             {true, 100, false, 0, true, "192 kbit/s"},
         }},
    };
    for (const auto& run : runs) {
        SCOPED_TRACE(run.name);
        size_t n = 0;
        for (const std::string& line : stderr_lines(run.text)) {
            Tffmpeg_conversion_progress p;
            // Headers, warnings and the closing video: line are no progress and must not use up an
            // expected entry.
            if (!parse_ffmpeg_progress(line, p, run.duration)) continue;
            // Has to stop the test at once, since the next line indexes the list with n.
            ASSERT_LT(n, run.shown.size()) << line;
            const Shown& want = run.shown[n++];
            SCOPED_TRACE(line);
            const Tffmpeg_progress_summary s = summarize_progress(p);
            EXPECT_EQ(s.have_percent, want.percent);
            EXPECT_EQ(static_cast<int>(std::floor(s.percent)), want.percent_floor);
            EXPECT_EQ(s.have_remaining, want.remaining);
            if (want.remaining) {
                EXPECT_NEAR(s.remaining_sec, want.remaining_sec, 1e-6);
            }
            EXPECT_EQ(s.have_bitrate, want.bitrate);
            const std::string text = s.text();
            EXPECT_EQ(text.rfind(std::to_string(want.percent_floor) + "%", 0), 0u) << text;
            if (want.bitrate) {
                EXPECT_NE(text.find(want.bitrate_text), std::string::npos) << text;
            }
            EXPECT_EQ(text.find("kbits/s"), std::string::npos) << "never ffmpeg's own wording: " << text;
            EXPECT_EQ(text.find("frame="), std::string::npos) << text;
            // The word for the time left must appear exactly when a time left is known, so a
            // finished run does not show one.
            EXPECT_EQ(text.find(" left") != std::string::npos, want.remaining) << text;
        }
        // Catches the opposite case, statistics lines that were expected but not recognised.
        EXPECT_EQ(n, run.shown.size());
    }
}

TEST(ProgressSummary, OwnerEstimateFirstAndNothingKnown) {
    // A default record has no value set, so the summary has nothing to put into words.
    EXPECT_EQ(summarize_progress({}).text(), "");
    Tffmpeg_conversion_progress p;
    ASSERT_TRUE(parse_ffmpeg_progress(
        "[info] frame=  240 fps= 80 q=28.0 size=  768kB time=00:00:08.00 bitrate= 786.4kbits/s speed=2.67x", p, 16));
    // The owner's windowed estimate wins over the speed's.
    p.have_remaining = true;
    // Far from what the speed would give, (16 - 8) / 2.67 or about 3 s, so the two sources cannot
    // be confused.
    p.remaining_sec = 42;
    auto s = summarize_progress(p);
    EXPECT_DOUBLE_EQ(s.remaining_sec, 42);
    EXPECT_EQ(s.text().rfind("50%", 0), 0u);
    EXPECT_NE(s.text().find("786 kbit/s"), std::string::npos) << s.text();
    EXPECT_NE(s.text().find("speed x2.7"), std::string::npos) << s.text();
    // A bitrate in a unit that is not understood is left out rather than misread.
    p.bitrate_unit = "kbps";
    EXPECT_FALSE(summarize_progress(p).have_bitrate);
    // Without a speed and an estimate, no time left is made up.
    ASSERT_TRUE(parse_ffmpeg_progress("[info] frame=1 time=00:00:01.00 speed=N/A", p, 16));
    // The parser keeps this flag across lines, so the estimate set above has to be withdrawn by
    // hand. The speed is already gone, because N/A left its flag cleared.
    p.have_remaining = false;
    EXPECT_FALSE(summarize_progress(p).have_remaining);
}

// A run whose ffmpeg stopped writing lines: after a while its last estimate
// is no longer counted down; the percent stays and ffmpeg is said to be
// waited for. The clock is the test's, so no time passes for real.
TEST(ProgressSummary, StaleLineSaysFfmpegIsWaitedFor) {
    // summarize_progress takes no clock argument, so the ticks set on this object have to reach it
    // from outside the call. The source must stay alive for the whole test.
    orvid::base::ManualTickSource clock;
    Tffmpeg_conversion_progress p;
    ASSERT_TRUE(parse_ffmpeg_progress(
        "[info] frame=   30 fps= 15 q=28.0 size=  768kB time=00:00:01.60 bitrate=3932.2kbits/s speed=0.3x", p, 16));
    p.have_remaining = true;
    p.remaining_sec = 103;
    // The owner stamps the record with the arrival of its line; the age of the line is measured
    // from this value.
    p.received_ticks = clock.now();
    // Taken while the clock still stands at the arrival time, as the reference for a line that is
    // not stale.
    const std::string fresh = summarize_progress(p).text();
    // The limit is ten seconds inclusive: 9999 ms still gives the fresh text, 10000 ms the waiting
    // one. The equal text at 9999 ms also shows that the summary does not count the owner's 103 s
    // down by itself.
    const struct {
        int64_t after_ms;
        const char* text;  // nullptr: the fresh line's text
        const char* why;
    } cases[] = {
        {9999, nullptr, "ffmpeg's lines can be slow"},
        {10000, "10%  \xC2\xB7  waiting for ffmpeg, no progress for 10s", "no line for ten seconds"},
        {30000, "10%  \xC2\xB7  waiting for ffmpeg, no progress for 30s", "the wait is counted"},
    };
    EXPECT_NE(fresh.find(" left"), std::string::npos) << fresh;
    EXPECT_NE(fresh.find("speed x0.3"), std::string::npos) << fresh;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        // Set from the arrival time rather than from the last case, so the delays do not add up.
        // The frequency over 1000 is the number of ticks in a millisecond.
        clock.set(p.received_ticks + c.after_ms * (orvid::base::kHRFrequency / 1000));
        const Tffmpeg_progress_summary s = summarize_progress(p);
        EXPECT_EQ(s.stalled, c.text != nullptr);
        // Once stalled, the time left, speed and bitrate must all be gone; before that, at least
        // one is present.
        EXPECT_EQ(s.have_remaining || s.have_speed || s.have_bitrate, c.text == nullptr) << "no stale estimate";
        EXPECT_EQ(s.text(), c.text ? c.text : fresh);
    }
    // A record that does not say when its line came is never judged stale.
    p.received_ticks = 0;
    EXPECT_EQ(summarize_progress(p).text(), fresh);
}
