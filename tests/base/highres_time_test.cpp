/*
 * Checks time stamps counted in 100 ns ticks, their conversions and text forms, and a stopwatch
 * that adds up laps. Time comes from a replaceable source: while a ManualTickSource exists,
 * stamps, sleeps and stopwatches follow it. The stopwatch tests move that clock by hand and can
 * therefore demand exact tick counts instead of tolerances.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "base/exception.h"
#include "base/highres_time.h"

using namespace orvid::base;

namespace {
constexpr int64_t f = 10'000'000;
}

TEST(TickSource, MonotonicAt100ns) {
    EXPECT_EQ(hr_frequency(), f);
    int64_t a = hr_ticks();
    int64_t b = hr_ticks();
    EXPECT_LE(a, b);
    // CLOCK_MONOTONIC in 100 ns: agree with the system clock read around it.
    timespec ts;
    // This must come after the read of b: with the order reversed, sys could be the smaller value
    // and the comparison below would fail.
    clock_gettime(CLOCK_MONOTONIC, &ts);
    int64_t sys = static_cast<int64_t>(ts.tv_sec) * f + ts.tv_nsec / 100;
    EXPECT_LE(b, sys);
    EXPECT_LT(sys - b, f) << "within a second of the system clock";
}

TEST(TickSource, ManualClockIsInstalledAndRemoved) {
    {
        ManualTickSource clock(5000);
        EXPECT_EQ(hr_ticks(), 5000);
        clock.advance_ms(3);
        EXPECT_EQ(THRTimeStamp::Now().Ticks, 5000 + 30000);
        hr_sleep(7);
        EXPECT_EQ(clock.now(), 5000 + 30000 + 70000) << "a sleep moves the manual clock";
        // Both calls move the clock, but slept_ms counts the sleep of 7 ms and not the 3 ms from
        // advance_ms.
        EXPECT_EQ(clock.slept_ms(), 7u);
    }
    // The manual clock ended at 105000 ticks, far below f, so a larger value cannot come from it.
    // The check needs a system clock that already stands above one second.
    EXPECT_GT(hr_ticks(), f) << "the system clock is back";
}

TEST(HRTimeStamp, Conversions) {
    struct Case { int64_t got; int64_t want; const char* why; };
    // Fifty days are 4320000000 ms, more than 32 bits hold, so the time-out stops at 4294967294.
    // For Create, 1 h 2 min 3 s are 3723 s or 37230000000 ticks; the form with four numbers puts
    // days in front.
    const Case cases[] = {
        {THRTimeStamp::InitSeconds(1.5).Ticks, 15000000, "InitSeconds(1.5)"},
        {THRTimeStamp::InitMilliseconds(2.5).Ticks, 25000, "InitMilliseconds(2.5)"},
        {THRTimeStamp::InitMilliseconds(0.00025).Ticks, 2, "2.5 ticks round to even: 2"},
        {THRTimeStamp::InitMilliseconds(0.00035).Ticks, 4, "3.5 ticks round to even: 4"},
        {THRTimeStamp::InitMinutes(1.5).Ticks, 900000000, "InitMinutes"},
        {THRTimeStamp::InitHours(2).Ticks, 72000000000, "InitHours"},
        {THRTimeStamp::InitDays(0.5).Ticks, 432000000000, "InitDays"},
        {THRTimeStamp::Create(0, 1, 2, 3).Ticks, 37230000000, "days, hours, minutes, seconds"},
        {THRTimeStamp::Create(1, 2, 3).Ticks, 37230000000, "hours, minutes, seconds"},
        {THRTimeStamp::Create(0, 1, 2, 3, 4).Ticks, 37230040000, "with milliseconds"},
        {THRTimeStamp{0}.AddMilliseconds(int32_t{3}).Ticks, 30000, "AddMilliseconds integer"},
        {THRTimeStamp{0}.AddYear(int32_t{1}).Ticks, 315360000000000, "a year is 365 days"},
        {THRTimeStamp{0}.AddSeconds(0.25).Ticks, 2500000, "AddSeconds float"},
        {THRTimeStamp{-f / 2}.GetTimeoutMs(), 0, "negative time-out is 0"},
        {THRTimeStamp::InitDays(50).GetTimeoutMs(), 4294967294, "50 days clamp below infinite"},
        {THRTimeStamp{12345678}.GetMilliseconds(), 1234, "milliseconds truncate"},
        {THRTimeStamp{-12345678}.GetMilliseconds(), -1234, "toward zero"},
        {THRTimeStamp::InitSeconds(61.25).GetMillisecondPart(), 250, "millisecond part"},
        {THRTimeStamp::InitSeconds(61.25).GetSecondPart(), 1, "second part"},
        {THRTimeStamp::InitSeconds(3725).GetMinutePart(), 2, "minute part"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(c.got, c.want);
    }
    EXPECT_DOUBLE_EQ(THRTimeStamp::InitSeconds(1.2345).GetChronoResult(2), 1.23);
    EXPECT_DOUBLE_EQ(THRTimeStamp::InitSeconds(2.5).GetChronoResult(0), 3.0) << "halves away from zero";
    EXPECT_DOUBLE_EQ(THRTimeStamp::InitSeconds(-2.5).GetChronoResult(0), -3.0);
    EXPECT_DOUBLE_EQ(THRTimeStamp::OneTickAsDateTime(), 1.0 / (f * 86400.0));
}

TEST(HRTimeStamp, TextForms) {
    struct Case { double secs; const char* plain; const char* ms; };
    // ToString cuts the fraction off, so 59.9 s stays 0:59. Hours are not split into days: 93784 s
    // gives 26:03:04.
    const Case cases[] = {
        {59.9, "0:59", "0:59.900"},
        {3600, "1:00:00", "1:00:00.000"},
        {61.25, "1:01", "1:01.250"},
        {187, "3:07", "3:07.000"},
        {26 * 3600 + 3 * 60 + 4, "26:03:04", "26:03:04.000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.plain);
        auto t = THRTimeStamp::InitSeconds(c.secs);
        EXPECT_EQ(t.ToString(), c.plain);
        EXPECT_EQ(t.ToStringMs(), c.ms);
    }
}

TEST(HRTimeStamp, ParseFromText) {
    struct Case { const char* in; double secs; };
    // Fields count from the right: seconds, minutes, hours, days. In 1:2:3:4:5 the 2 is the days
    // and the leading 1 adds nothing. An empty first field is zero, but an empty one in the
    // middle, as in 1::3, is an error.
    const Case cases[] = {
        {"01:30", 90}, {"1:30", 90}, {"2:00:00", 7200}, {"1:2:3:4:5", 2 * 86400 + 3 * 3600 + 4 * 60 + 5},
        {"1:30.5", 90.5}, {"", 0}, {" 1 : 2 ", 62}, {":5", 5}, {"+7", 7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(THRTimeStamp::Create(std::string_view(c.in)).Ticks, THRTimeStamp::InitSeconds(c.secs).Ticks);
    }
    const char* bad[] = {"ab", "1::3", "nan", "1:inf", "-inf:0", "1:0x10", "1,5"};
    for (const char* b : bad) {
        SCOPED_TRACE(b);
        // The exception is caught by hand because its message is compared too; it quotes the whole
        // input, not just the bad field.
        try {
            THRTimeStamp::Create(std::string_view(b));
            ADD_FAILURE() << "no error";
        } catch (const EConvertError& e) {
            EXPECT_EQ(std::string(e.what()), std::string("string \"") + b + "\" doesn't represent a timestamp");
        }
    }
}

TEST(HRTimeStamp, OperatorsAndSpan) {
    THRTimeStamp a{100}, b{30};
    EXPECT_EQ((a + b).Ticks, 130);
    EXPECT_EQ((a - b).Ticks, 70);
    EXPECT_EQ((-a).Ticks, -100);
    EXPECT_EQ((a / 3).Ticks, 33);
    EXPECT_EQ((THRTimeStamp{-100} / 3).Ticks, -33) << "division truncates toward zero";
    EXPECT_EQ((a * 4).Ticks, 400);
    EXPECT_TRUE(b < a && a >= b && a != b);
    // At 2.25 days neighbouring doubles lie about 0.0004 ticks apart. At 45000 days the gap is
    // about 6 ticks, too coarse for the tolerance of one tick below.
    const double d1 = 2.25, d2 = d1 + 1.0 / 86400;  // near the epoch a double resolves well below a tick
    EXPECT_EQ(datetime_span_ticks(d1, d2), datetime_span_ticks(d2, d1));
    EXPECT_NEAR(static_cast<double>(datetime_span_ticks(d1, d2)), static_cast<double>(f), 1.0);
}

TEST(HRChrono, LapsAndEstimates) {
    ManualTickSource clock;
    THRChrono c;
    c.start();
    clock.advance(5 * f);
    c.start();  // a second start keeps the first start time
    clock.advance(5 * f);
    c.stop();
    c.stop();  // a second stop adds nothing
    EXPECT_EQ(c.GetElapsed().Ticks, 10 * f);

    c.start();
    clock.advance(2 * f);
    EXPECT_EQ(c.GetElapsed().Ticks, 12 * f) << "a running lap counts";
    // After restart the stopwatch is running, so the next second counts without another start.
    c.restart();
    clock.advance(1 * f);
    EXPECT_EQ(c.GetElapsed().Ticks, 1 * f) << "restart drops the total";

    THRChrono d;
    d.start();
    clock.advance(10 * f);
    struct Case { double pct; int64_t remaining; const char* why; };
    // The estimate extends the pace so far: 10 s for 50 % leaves another 10 s.
    const Case cases[] = {
        {50, 10 * f, "half done after 10 s: 10 s to go"},
        {0, kHighTicks, "no progress: no estimate"},
        {-5, kHighTicks, "negative progress: no estimate"},
        {100, 0, "done"},
        {125, 0, "beyond 100 %: nothing remains, never a negative time"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.why);
        EXPECT_EQ(d.Remaining(k.pct).Ticks, k.remaining);
    }
    // ETA is a point in time, Remaining a span. Without an estimate ETA gives kHighTicks itself,
    // not the current time plus it.
    EXPECT_EQ(d.ETA(0).Ticks, kHighTicks);
    EXPECT_EQ(d.ETA(50).Ticks, clock.now() + 10 * f);

    THRChrono total;
    d.stop(total);
    EXPECT_EQ(total.GetElapsed().Ticks, 10 * f);
    EXPECT_EQ(total.FRunning.load(), 0);
}

TEST(HRChrono, ConcurrentStartStopCountsOneLap) {
    ManualTickSource clock;
    THRChrono c;
    std::vector<std::thread> th;
    for (int i = 0; i < 8; ++i) th.emplace_back([&] { c.start(); });
    // Joining here ensures that the lap is open before the clock moves and that no late start
    // follows a stop and opens a second lap.
    for (auto& t : th) t.join();
    // Joined threads cannot be joined again, so without this the second join loop would throw
    // std::system_error.
    th.clear();
    clock.advance(3 * f);
    // If each of the eight stops added the lap, the total would be 24 s instead of 3 s.
    for (int i = 0; i < 8; ++i) th.emplace_back([&] { c.stop(); });
    for (auto& t : th) t.join();
    EXPECT_EQ(c.GetElapsed().Ticks, 3 * f);
}
