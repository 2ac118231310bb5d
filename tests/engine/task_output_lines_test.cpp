// ffmpeg log lines as the conversion task reads them, and the verdict on a
// finished run.
#include <gtest/gtest.h>

#include <algorithm>

#include "engine/task_output_lines.h"

using namespace orvid::engine;
using namespace orvid::log;

namespace {

// The tally of ffmpeg's lines, read as the task reads them.
TConvertLogTally tally_of(const std::vector<const char*>& lines) {
    // One parser reads the whole list, while each line gets a fresh Tffmpeg_log, so a field that
    // one line leaves unset cannot show a value of the line before.
    TOutputLineParser p;
    TConvertLogTally t;
    for (const char* line : lines) {
        Tffmpeg_log l;
        p.parse(line, l);
        t.add(l);
    }
    return t;
}

}  // namespace

// Pins how a raw line is split: the bracketed context, its address, the severity word and the rest
// as the message, plus the numeric level and the category derived from the word. The levels are
// FFmpeg's AV_LOG numbers, where a lower number is more severe: 8 fatal, 16 error, 24 warning, 32
// info and -8 quiet.
TEST(TaskOutputLines, ParsesEachLineShape) {
    struct Case {
        const char* line;
        eoutput_line_kind kind;
        const char* context;
        const char* address;
        const char* severity;
        const char* message;
        int level;
        int category;
        const char* why;
    };
    // The address is stored without its 0x, so both spellings end in the same form. A line that
    // does not start with a bracketed prefix keeps its whole text as the message and counts as
    // info at 32, even with "[error]" in the middle. "quiet" and an unknown word share
    // LK_UNDEFINED, so only the level tells them apart: -8 against 56.
    const Case cases[] = {
        {"[libx264 @ 0x559b3b5cfb80] [info] using cpu capabilities: MMX2", eoutput_line_kind::line_with_context,
         "libx264", "559b3b5cfb80", "info", "using cpu capabilities: MMX2", 32, LK_INFO, "Linux addresses carry 0x"},
        {"[matroska,webm @ 0x55d0c1a2b3c0] [warning] Could not find codec parameters",
         eoutput_line_kind::line_with_context, "matroska,webm", "55d0c1a2b3c0", "warning",
         "Could not find codec parameters", 24, LK_WARNING, "demuxer names hold commas"},
        {"[h264_v4l2m2m @ 00000000027ad540] [error] bad", eoutput_line_kind::line_with_context, "h264_v4l2m2m",
         "00000000027ad540", "error", "bad", 16, LK_ERROR, "address without 0x"},
        {"[error] Conversion failed!", eoutput_line_kind::line_with_level, "", "", "error", "Conversion failed!", 16,
         LK_ERROR, "level only"},
        {"[fatal] broken", eoutput_line_kind::line_with_level, "", "", "fatal", "broken", 8, LK_CRITICAL, "fatal"},
        {"[quiet] hush", eoutput_line_kind::line_with_level, "", "", "quiet", "hush", -8, LK_UNDEFINED, "quiet"},
        {"[notice] odd", eoutput_line_kind::line_with_level, "", "", "notice", "odd", 56, LK_UNDEFINED,
         "unknown word"},
        {"x265 [info]: HEVC encoder version 3.5", eoutput_line_kind::line_unprefixed, "", "", "info",
         "x265 [info]: HEVC encoder version 3.5", 32, LK_INFO, "library print without av_log prefix"},
        {"text before [error] inside", eoutput_line_kind::line_unprefixed, "", "", "info",
         "text before [error] inside", 32, LK_INFO, "the level pattern is anchored"},
        {"[info]   indented\r", eoutput_line_kind::line_with_level, "", "", "info", "  indented", 32, LK_INFO,
         "extra blanks stay with the message; CR dropped"},
    };
    // The parser is shared by all rows, so a row would also fail if the parser carried something
    // over from an earlier line.
    TOutputLineParser p;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        Tffmpeg_log l;
        EXPECT_EQ(p.parse(c.line, l), c.kind);
        EXPECT_EQ(l.codec_context, c.context);
        EXPECT_EQ(l.codec_address, c.address);
        EXPECT_EQ(l.severity, c.severity);
        EXPECT_EQ(l.message, c.message);
        EXPECT_EQ(l.level, c.level);
        EXPECT_EQ(l.category, c.category);
    }
    // For a blank line only the returned kind is pinned; what the record then holds is left open.
    Tffmpeg_log l;
    EXPECT_EQ(p.parse("   ", l), eoutput_line_kind::line_blank);
}

// The six lines have the levels 24, 56, 16, 8, 16 and -8, so the lowest is -8. "[notice]" and
// "[quiet]" both parse to LK_UNDEFINED, yet the count is 1: the tally cannot go by the category
// alone and has to leave out words that the level table does not know.
TEST(TaskOutputLines, TallyCountsKnownLevelsAndFindsFatalLines) {
    TConvertLogTally t = tally_of({"[warning] w1", "[notice] n", "[error] e1", "[fatal] f1", "[error] e2", "[quiet] q"});
    EXPECT_EQ(t.severity_count[LK_WARNING], 1);
    EXPECT_EQ(t.severity_count[LK_ERROR], 2);
    EXPECT_EQ(t.severity_count[LK_CRITICAL], 1);
    EXPECT_EQ(t.severity_count[LK_UNDEFINED], 1) << "quiet is a table word, notice is not";
    EXPECT_EQ(t.min_log_level, -8);
    // The second argument of fatal_line widens the search from fatal lines to error lines as well.
    // Here both searches end at "q", because it comes last and its -8 lies below either limit;
    // TallyKeepsABoundedTail has the case where the two differ.
    Tffmpeg_log f;
    ASSERT_TRUE(t.fatal_line(f, false));
    EXPECT_EQ(f.message, "q") << "the last line at level 8 or below";
    ASSERT_TRUE(t.fatal_line(f, true));
    EXPECT_EQ(f.message, "q");
    // After a reset the lowest level is back at 4096, far above the levels the parser gives, so
    // the first line added lowers it again.
    t.reset();
    EXPECT_FALSE(t.fatal_line(f, true));
    EXPECT_EQ(t.min_log_level, 4096);
}

// Walks the verdict through its reasons in turn. A fatal line or a non-zero exit code fails the
// run even when the output reads back. Without those, an output that reads back passes at 0 %
// progress, and one not known to read back needs at least 50 %.
TEST(TaskOutputLines, JudgementTable) {
    struct Case {
        std::vector<const char*> lines;
        int exit_code;
        int64_t size;
        double percent;
        bool converted;
        const char* last_message;
        const char* why;
        // False unless a row sets it, so the rows that leave it out are judged by exit code, log
        // lines and progress alone.
        bool output_valid = false;
    };
    // The limits are tested from both sides: 0.9 % reads as "hasn't started", 49.99 % as "stopped
    // at", and exactly 50 % passes in spite of an error line. A fatal line at that same 50 % fails
    // with exit code 0, which shows that it is weighed before the progress.
    const Case cases[] = {
        {{}, 0, 0, 0, false, "Conversion stopped without apparent reason, and output file (/w/conv_x.mkv) is not accessible",
         "exit 0 with an empty output"},
        {{"[fatal] Invalid data"}, 1, 0, 0, false, "Conversion failed due to fatal error: Invalid data",
         "fatal line and no output"},
        {{"[fatal] broken pipe"}, 0, 100, 50, false, "Conversion stopped at 50.00%. Last fatal error: broken pipe",
         "a fatal line fails whatever the progress"},
        {{}, 0, 100, 0.9, false, "Conversion hasn't started after no obvious error", "progress under 1%"},
        {{"[error] no input"}, 0, 100, 0.5, false, "Conversion hasn't started due to error: no input",
         "under 1% with an error"},
        {{}, 0, 100, 49.99, false, "Conversion stopped at 49.99% after no obvious error", "just under half"},
        {{}, 1, 100, 64, false, "Conversion stopped at 64.00% (exit code 1)",
         "ffmpeg stopped early with a failure code"},
        {{"[error] av_interleaved_write_frame(): Broken pipe"}, 1, 100, 64, false,
         "Conversion stopped at 64.00% (exit code 1) after error: av_interleaved_write_frame(): Broken pipe",
         "exit non-zero at 64% with an error"},
        {{"[error] recoverable"}, 0, 100, 50, true, nullptr, "error lines alone do not fail a finished run"},
        {{}, 0, 100, 100, true, nullptr, "clean run"},
        {{}, 0, 100, 0, true, nullptr, "exit 0 and an output that reads back: whatever the progress", true},
        {{}, 1, 100, 0, false, "Conversion hasn't started after no obvious error",
         "an output that reads back does not save a failed exit", true},
        {{"[fatal] broken"}, 0, 100, 0, false, "Conversion stopped at 0.00%. Last fatal error: broken",
         "nor a fatal line", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        const TConvertLogTally t = tally_of(c.lines);
        TConvertRunFacts f;
        f.exit_code = c.exit_code;
        // The size column stands for existence too: a row with size 0 describes a run that left no
        // working file, which is why the first row expects the "not accessible" text with the
        // file's path in it.
        f.working_file_exists = c.size > 0;
        f.working_file_size = c.size;
        f.working_file = "/w/conv_x.mkv";
        f.percent = c.percent;
        f.output_valid = c.output_valid;
        f.elapsed_sec = 2;
        // 5 s of media in 2 s of running time give the factor 5 / 2 = 2.5, the "x2.5" expected in
        // the closing message.
        f.media_sec = 5;
        f.elapsed_text = "00:00:02";
        auto j = judge_conversion(t, f);
        EXPECT_EQ(j.converted, c.converted);
        // An ASSERT leaves the whole test, not just this row. It is needed here because back() on
        // an empty vector is undefined.
        ASSERT_FALSE(j.messages.empty());
        if (c.converted) {
            // With a single message, size() - 2 would wrap around to a huge unsigned index, so the
            // count is checked before the last but one is read.
            ASSERT_GE(j.messages.size(), 2u);
            EXPECT_EQ(j.messages[j.messages.size() - 2].text, "Conversion finished with success.");
            EXPECT_EQ(j.messages.back().text, "Conversion total time: 00:00:02 (x2.5)");
        } else {
            // last_message is nullptr in the rows that convert, so it may be compared with a
            // string only in this branch.
            EXPECT_EQ(j.messages.back().text, c.last_message);
            EXPECT_EQ(j.messages.back().kind, LK_CRITICAL);
        }
    }
}

// Separates "converted" from "complete": a run whose output is clearly shorter than the source
// stays converted, but carries a note in place of the success message.
TEST(TaskOutputLines, SourceThatEndsEarlyIsKeptButNotCalledComplete) {
    // The first 2 MB of a 60 s file: ffmpeg converts what is there, exits
    // with 0 and the output reads back, at 19% by the progress figure.
    struct Case {
        double percent, output_sec, expected_sec;
        const char* note;  // nullptr: a complete conversion
        const char* why;
    };
    // A shortfall is tolerated up to the larger of 2 s and 3 % of the expected length. 58.1 of 60
    // s lacks 1.9 s, more than 3 % (1.8 s), and passes by the 2 s rule; 3500 of 3600 s lacks 100 s
    // and passes only by the 3 % rule (108 s). The texts cut times to whole seconds, so 11.6 reads
    // 00:00:11 and 7200.4 reads 02:00:00. A length of -1 for the output or 0 for the source means
    // unknown and skips the comparison.
    const Case cases[] = {
        {19.3, 11.6, 60.0, "The source ends at 00:00:11 of 00:01:00: damaged or incomplete", "a cut-off MKV"},
        {99.0, 3598.0, 7200.4, "The source ends at 00:59:58 of 02:00:00: damaged or incomplete",
         "half of a two-hour film, past the progress threshold"},
        {100, 58.1, 60.0, nullptr, "within 2 s: rounding, frame rates, audio padding"},
        {100, 3500.0, 3600.0, nullptr, "within 3 % of a long source"},
        {100, 64.0, 60.0, nullptr, "longer than probed is no loss"},
        {100, -1, 60.0, nullptr, "an output whose length is not known"},
        {100, 11.6, 0, nullptr, "a source whose length is not known"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        TConvertRunFacts f;
        f.working_file_exists = true;
        f.working_file_size = 2000;
        f.percent = c.percent;
        f.output_valid = true;
        f.output_sec = c.output_sec;
        f.expected_sec = c.expected_sec;
        // The error line is the same in all rows, those with a note and those without, so the note
        // has to come from the two lengths and not from the log.
        auto j = judge_conversion(tally_of({"[error] File ended prematurely"}), f);
        EXPECT_TRUE(j.converted) << "the output is kept: it may be all there is";
        std::vector<std::string> texts;
        for (const auto& m : j.messages) texts.push_back(m.text);
        const bool success = std::count(texts.begin(), texts.end(), "Conversion finished with success.") == 1;
        // The note is found twice, in the verdict's own field and as one message; the exact count
        // of 1 also catches a text that is added a second time.
        if (c.note) {
            EXPECT_EQ(j.note, c.note);
            EXPECT_FALSE(success);
            EXPECT_EQ(std::count(texts.begin(), texts.end(), c.note), 1);
        } else {
            EXPECT_TRUE(j.note.empty());
            EXPECT_TRUE(success);
        }
    }
}

// An output that reads back with less than a second of a longer source (a
// source still being written, cut off after its header) is no output: the
// run fails, saying where the source ends; it does not end as a done row.
TEST(TaskOutputLines, AnOutputWithoutMediaTimeFails) {
    struct Case {
        double output_sec, expected_sec;
        const char* changed;  // a source file that changed during the run ("": none)
        const char* last;     // the last message: the reason the row shows
        const char* why;
    };
    // The last two rows have the same lengths and differ only in the changed file, so they show
    // that a changed source is named ahead of the early end. 0.3 s is cut to 00:00:00 in the text,
    // like no time at all.
    const Case cases[] = {
        {0.3, 8.0, "", "The source ends at 00:00:00 of 00:00:08: damaged or incomplete, nothing was converted",
         "a source still being written: a few frames"},
        {0.0, 60.0, "", "The source ends at 00:00:00 of 00:01:00: damaged or incomplete, nothing was converted",
         "no media time at all"},
        {0.0, 60.0, "/m/clip.mkv", "The source \"/m/clip.mkv\" changed during the conversion",
         "a file that grew under ffmpeg is said to have changed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        TConvertRunFacts f;
        f.working_file_exists = true;
        f.working_file_size = 3577;
        f.percent = 0.5;
        // The output reads back here and still fails: with this little media time, output_valid no
        // longer makes up for the low progress.
        f.output_valid = true;
        f.output_sec = c.output_sec;
        f.expected_sec = c.expected_sec;
        f.source_changed = c.changed;
        auto j = judge_conversion(tally_of({"[warning] Output file is empty, nothing was encoded"}), f);
        EXPECT_FALSE(j.converted);
        // The note belongs to outputs that are kept; a failed run gives its reason in the last
        // message instead.
        EXPECT_TRUE(j.note.empty());
        ASSERT_FALSE(j.messages.empty());
        EXPECT_EQ(j.messages.back().text, c.last);
        // An empty string starts with its terminating zero, so *c.changed is true only for the row
        // that names a file. That row ends in an LK_ERROR message, the others in LK_CRITICAL.
        EXPECT_EQ(j.messages.back().kind, *c.changed ? LK_ERROR : LK_CRITICAL);
        for (const auto& m : j.messages) EXPECT_NE(m.text, "Conversion finished with success.");
    }
}

// Fixes the head of the message list: the summary of the counts comes first and the pointer to the
// report second, ahead of the verdict. The text quotes the report's path, while file_ref holds it
// bare for whoever opens the file.
TEST(TaskOutputLines, JudgementSummarisesAndPointsAtTheReport) {
    TConvertLogTally t = tally_of({"[warning] a", "[warning] b", "[error] c"});
    TConvertRunFacts f;
    f.working_file_exists = true;
    f.working_file_size = 10;
    f.percent = 100;
    f.report_exists = true;
    f.report_file = "/w/conv_x.log";
    auto j = judge_conversion(t, f);
    ASSERT_GE(j.messages.size(), 2u);
    EXPECT_EQ(j.messages[0].text, "During conversion 2 warning(s), 1 error(s), 0 fatal error(s) occured");
    EXPECT_EQ(j.messages[1].text, "Open file \"/w/conv_x.log\" with a text editor for extensive details");
    EXPECT_EQ(j.messages[1].file_ref, "/w/conv_x.log");
}

// A failure names what ffmpeg said went wrong, at any error level, and a
// run that a signal ended says so.
TEST(TaskOutputLines, FailuresQuoteFfmpegsErrorLines) {
    struct Case {
        std::vector<const char*> lines;
        int exit_code;
        int64_t size;
        double percent;
        const char* message;
        std::vector<std::string> details;
        const char* why;
    };
    // Exit codes above 128 follow the shell's convention of 128 plus the signal: 137 is 9 and 139
    // is 11. Repeats are found by message text, so the same words with and without an "[mp3 @
    // ...]" prefix count as one. Of seven errors the last becomes the headline and e3 to e6 the
    // details, five in all. When a signal is the headline, even the only error line moves to the
    // details.
    const Case cases[] = {
        {{"[info] Stream mapping:", "[error] Output file #0 does not contain any stream"}, 1, 0, 0,
         "Conversion failed due to error: Output file #0 does not contain any stream", {},
         "an error-level line is the reason when no output came"},
        {{"[mp3 @ 0x55d0c1a2b3c0] [error] Exactly one MP3 audio stream is required.",
          "[error] Could not write header for output file #0 (incorrect codec parameters ?): Invalid argument",
          "[error] Exactly one MP3 audio stream is required."},
         1, 0, 0, "Conversion failed due to error: Exactly one MP3 audio stream is required.",
         {"Could not write header for output file #0 (incorrect codec parameters ?): Invalid argument"},
         "the last error line is quoted, the earlier ones follow, each once"},
        {{"[error] e1", "[error] e2", "[error] e3", "[error] e4", "[error] e5", "[error] e6", "[error] e7"}, 1, 0, 0,
         "Conversion failed due to error: e7", {"e3", "e4", "e5", "e6"}, "only the last few error lines"},
        {{"[h264 @ 0x1] [error] error while decoding MB 4 5"}, 137, 100, 12,
         "Conversion stopped at 12.00%: ffmpeg was ended by signal 9 (Killed)", {"error while decoding MB 4 5"},
         "a signal the runner did not send"},
        {{}, 139, 0, 0, "Conversion stopped at 0.00%: ffmpeg was ended by signal 11 (Segmentation fault)", {},
         "a crash before any output"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        const TConvertLogTally t = tally_of(c.lines);
        TConvertRunFacts f;
        f.exit_code = c.exit_code;
        f.working_file_exists = c.size > 0;
        f.working_file_size = c.size;
        f.working_file = "/w/conv_x.mp3";
        f.percent = c.percent;
        auto j = judge_conversion(t, f);
        EXPECT_FALSE(j.converted);
        ASSERT_FALSE(j.messages.empty());
        EXPECT_EQ(j.messages.back().text, c.message);
        EXPECT_EQ(j.messages.back().kind, LK_CRITICAL);
        // The whole vector is compared, so the order counts as well: the details run from oldest
        // to newest, without the line quoted in the headline.
        EXPECT_EQ(j.messages.back().details, c.details);
    }
}

// A run that prints a line per frame keeps only a tail of its lines, yet its
// verdict still finds an early fatal line and the counts cover every line.
TEST(TaskOutputLines, TallyKeepsABoundedTail) {
    TOutputLineParser p;
    auto parsed = [&](const std::string& line) {
        Tffmpeg_log l;
        p.parse(line, l);
        return l;
    };
    TConvertLogTally t;
    t.add(parsed("[fatal] early and final"));
    TConvertLogTally batch;  // a later batch, read apart from the tally
    for (int i = 0; i < 3000; ++i) batch.add(parsed("[warning] concealing " + std::to_string(i)));
    batch.add(parsed("[error] late error"));
    for (int i = 0; i < 3000; ++i) batch.add(parsed("[info] frame " + std::to_string(i)));
    t.absorb(batch);
    EXPECT_EQ(t.logs.size(), TConvertLogTally::kKeptLines);
    EXPECT_EQ(t.logs.back().message, "frame 2999");
    EXPECT_EQ(t.severity_count[LK_WARNING], 3000);
    EXPECT_EQ(t.severity_count[LK_CRITICAL], 1);
    Tffmpeg_log l;
    // The strict search still returns the fatal line after a later error, and the wide one returns
    // the error because it is the more recent.
    ASSERT_TRUE(t.fatal_line(l, false));
    EXPECT_EQ(l.message, "early and final");
    ASSERT_TRUE(t.fatal_line(l, true));
    EXPECT_EQ(l.message, "late error");
    // Fatal lines are remembered along with error lines, oldest first; the 3000 warnings between
    // the two neither enter the list nor push anything out of it.
    ASSERT_EQ(t.recent_errors.size(), 2u);
    EXPECT_EQ(t.recent_errors.front().message, "early and final");
    // The remembered fatal and error lines are kept apart from logs, so a reset has to clear both;
    // otherwise the next run would inherit the verdict of this one.
    t.reset();
    EXPECT_FALSE(t.fatal_line(l, true));
    EXPECT_TRUE(t.logs.empty());
}
