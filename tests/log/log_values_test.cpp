// Kinds, durations, sizes, exception records, date and time texts.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "log/log_format.h"
#include "log/log_kinds.h"
#include "log/log_objects.h"
#include "base/utf16.h"

using namespace orvid::log;

// Pins the exact texts the log layer writes for kinds, glyphs, durations, sizes, exception records
// and date-times, and checks that the readable ones parse back. Most tests compare with literal
// strings, so a changed space, unit or digit fails here. The duration and kind-set tests feed a
// formatter's output to its parser, while the hash test recomputes the result by a second route.
// The tests share no fixture and can run in any order.
TEST(LogKinds, NamesAndLookup) {
    EXPECT_EQ(log_kind_name(LK_DECORATION), "------------");
    EXPECT_EQ(log_kind_name(LK_VERYVERBOSE), "Very Verbose");
    EXPECT_EQ(log_kind_name(LK_UNDEFINED), "Unknown");
    EXPECT_EQ(log_kind_name(static_cast<Tlog_kind>(200)), "Unknown");
    struct Case { const char* name; Tlog_kind kind; const char* why; };
    const Case cases[] = {
        {"very verbose", LK_VERYVERBOSE, "ASCII case is ignored"},
        {"------------", LK_DECORATION, "the decoration's hyphens"},
        {"Unknown", LK_UNDEFINED, "Unknown is not compared"},
        {"", LK_UNDEFINED, "empty text"},
        {"Info ", LK_UNDEFINED, "whole names only"},
        {"SHOW STOPPER", LK_SHOWSTOPPER, "two words"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(log_kind_from_name(c.name), c.kind);
    }
}

TEST(LogKinds, SetTextRoundTrip) {
    Tlog_kinds k{LK_DEBUG};
    EXPECT_EQ(kinds_to_text(k), "[LK_DEBUG]");
    Tlog_kinds two{LK_ERROR, LK_INFO};
    // Filled by the successful parse first, so that the refused text below has a non-empty set it
    // could wrongly clear.
    Tlog_kinds back;
    ASSERT_TRUE(text_to_kinds(kinds_to_text(two), back));
    EXPECT_EQ(back, two);
    EXPECT_FALSE(text_to_kinds("[LK_NOPE]", back));
    EXPECT_EQ(back, two) << "a refused text leaves the set alone";
}

TEST(LogKinds, GlyphsAreSingleCodePoints) {
    const auto& g = check_value_glyphs();
    EXPECT_EQ(g[cv_nothing], "");
    EXPECT_EQ(g[cv_checkbox_with_check], "\u2611");
    EXPECT_EQ(g[cv_thumb_up], "\U0001F44D");  // astral: two UTF-16 units
    // The comparison is exact, so a variation selector appended after the code point would fail.
    EXPECT_EQ(g[cv_eye], "\U0001F441");
}

TEST(LogDuration, Texts) {
    // Spans are fractions of a day, and a day has 24 * 60 * 60 * 1000 = 86400000 milliseconds.
    const double ms = 1.0 / 86400000.0;
    struct Case { double span; const char* text; };
    // Parts that are zero are left out, as 1.5 gives days and hours but no minutes. Only a span of
    // zero has the bare "0 second".
    const Case cases[] = {
        {0, "0 second"},
        {1.0, "1 day(s)"},
        {1.0 / 24 + ms, "1 hour(s) 1 millisecond(s)"},
        {90.0 / 86400, "1 minute(s) 30 second(s)"},
        {1.5, "1 day(s) 12 hour(s)"},
        {250 * ms, "250 millisecond(s)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(log_duration_text(c.span), c.text);
    }
}

TEST(LogDuration, ReadsBackToTheMillisecond) {
    const double ms = 1.0 / 86400000.0;
    // The last two spans, 59.999 seconds and 23:59:59.999, sit one millisecond below a carry into
    // the next unit, where a rounding slip would show.
    const double spans[] = {0, 1.5, 250 * ms, 1.0 / 24 + ms, 3.0 + 5.0 / 24 + 7.0 / 1440 + 9.0 / 86400 + 11 * ms,
                            59999 * ms, 86399999 * ms};
    for (double s : spans) {
        SCOPED_TRACE(log_duration_text(s));
        // Both sides are rounded to whole milliseconds because most of these day fractions have no
        // exact binary form.
        EXPECT_EQ(std::llround(log_duration_from_text(log_duration_text(s)) / ms), std::llround(s / ms));
    }
    EXPECT_EQ(log_duration_from_text("no digit here"), 0.0);
    EXPECT_EQ(log_duration_from_text("0 second"), 0.0);
    // The 2 hours already read are kept, while the 4 minutes after the unknown unit add nothing.
    EXPECT_DOUBLE_EQ(log_duration_from_text("2 hours 3 fortnights 4 minutes"), 2.0 / 24)
        << "an unknown unit ends the reading";
    // A fuzzing reproducer: a count longer than 64 bits stays at the limit.
    EXPECT_DOUBLE_EQ(log_duration_from_text("77777777777777777777777 day(s)"),
                     static_cast<double>(std::numeric_limits<int64_t>::max()));
}

TEST(LogSizeText, Mebibytes) {
    EXPECT_EQ(log_size_mb_text(3145728), "3 Mb.");
    EXPECT_EQ(log_size_mb_text(524288), "0.5 Mb.");
    // Below one mebibyte the fraction is rounded, so 0.999999 becomes 1. Above it the fraction is
    // dropped, as the last case shows.
    EXPECT_EQ(log_size_mb_text(1048575), "1 Mb.");
    EXPECT_EQ(log_size_mb_text(524288, ","), "0,5 Mb.");
    EXPECT_EQ(log_size_mb_text(5LL * 1048576 + 1048575), "5 Mb.") << "truncated, not rounded";
}

TEST(ExceptionRecordText, AccessViolation) {
    TExceptionRecord r;
    r.ExceptionCode = 0xC0000005;
    r.ExceptionAddress = 0x12AB;
    r.NumberParameters = 2;
    // For a Windows access violation the first parameter is 1 for a write and the second is the
    // address touched, here a write to address 0.
    r.ExceptionInformation[0] = 1;
    r.ExceptionInformation[1] = 0;
    EXPECT_EQ(exception_record_text(r),
              "Exception:code=0xC0000005h,flags=0,address=0x12ABh,nb_parameters=2,parameters=[1,0]");
    TExceptionRecord none;
    none.ExceptionCode = 1;
    // The code is padded to eight hex digits but the address is not, and with no parameters the
    // bracketed list disappears. The unset fields must default to zero.
    EXPECT_EQ(exception_record_text(none), "Exception:code=0x00000001h,flags=0,address=0x0h,nb_parameters=0");
    TExceptionRecord many;
    // The claimed count exceeds the array, so the formatter must stop at index 14 instead of
    // trusting it.
    many.NumberParameters = 40;
    many.ExceptionInformation[14] = static_cast<uint64_t>(-3);
    const std::string t = exception_record_text(many);
    EXPECT_NE(t.find(",0,-3]"), std::string::npos) << t << ": only the 15 held parameters, signed";
}

TEST(ExceptionListeners, RemoveNilOnEmptyList) {
    EXPECT_TRUE(remove_exception_listener(nullptr));
    // Only the address matters: it stands for a listener that was never added.
    int x;
    EXPECT_FALSE(remove_exception_listener(&x));
}

TEST(LogDateTime, FormatsAndParses) {
    // The date supplies the whole days and the time the fraction, so adding them gives one
    // date-time value.
    const double dt = encode_date(2026, 3, 7) + encode_time(14, 3, 7, 250);
    const LogFormatSettings fs;
    EXPECT_EQ(format_datetime(fs.LongDateFormat, dt, fs), "2026-03-07");
    EXPECT_EQ(format_datetime(fs.ShortDateFormat, dt, fs), "07 Mar");
    EXPECT_EQ(format_datetime(fs.LongTimeFormat, dt, fs), "14:03:07.250");
    EXPECT_EQ(format_datetime(fs.ShortTimeFormat, dt, fs), "14:03:07");
    // Minutes are nn, since mm means the month.
    EXPECT_EQ(format_datetime("yyyymmdd.hhnnss.zzz", dt, fs), "20260307.140307.250");
    // Single letters drop the leading zero, and quoted text is copied without its quotes.
    EXPECT_EQ(format_datetime("dddd d/m/yy 'at' h", dt, fs), "Saturday 7/3/26 at 14");
    double t = 0;
    ASSERT_TRUE(parse_time("14:03:07.250", fs.LongTimeFormat, fs, t));
    // 14:03:07.250 is 50587 seconds and 250 ms, so 50587250. Rounding absorbs the error of the day
    // fraction.
    EXPECT_EQ(std::llround(t * 86400000.0), ((14 * 60 + 3) * 60 + 7) * 1000 + 250);
    // The format ends in milliseconds, so a time without them is refused, as are hour 25 and a
    // plain word.
    EXPECT_FALSE(parse_time("14:03:07", fs.LongTimeFormat, fs, t));
    EXPECT_FALSE(parse_time("25:03:07.250", fs.LongTimeFormat, fs, t));
    EXPECT_FALSE(parse_time("Info", fs.LongTimeFormat, fs, t));
}

TEST(LogHash, Fnv1aOverUtf16MatchesTheConvertedText) {
    // Against hashing the base layer's UTF-16 form byte by byte, also for
    // ill-formed input (replaced the same way).
    const std::string cases[] = {"", "plain", "\u00e9t\u00e9", "\u20ac\U0001F600x", "bad \xC3 byte", "\xF0\x9F\x98",
                                 "\xED\xA0\x80 surrogate", "over\xC0\xAFlong"};
    for (const auto& c : cases) {
        // Empty text skips the loop, so its hash must be this starting value.
        uint32_t h = 0x811C9DC5u;
        for (char16_t u : orvid::base::utf8_to_utf16(c)) {
            // The low byte goes in first: U+20AC feeds 0xAC, then 0x20. A zero high byte still
            // costs a multiplication, so ASCII text hashes differently from its plain bytes. The
            // unsigned product wraps at 32 bits.
            h = (h ^ (u & 0xFF)) * 0x01000193u;
            h = (h ^ (u >> 8)) * 0x01000193u;
        }
        EXPECT_EQ(fnv1a_utf16(c), h) << c;
    }
}
