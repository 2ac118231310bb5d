/*
 * Checks the time-out and the countdown on a clock that moves only when a test advances it or a
 * timer sleeps on it, so the expected times are exact. The timers are not handed this clock: each
 * test creates it before the first timer and keeps it for the whole test. Only the countdown's
 * date-time forms bring in the local wall clock.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "base/countdown.h"

using namespace orvid::base;

namespace {
// Ticks in one second, so a tick is 100 ns: StartSeconds(2) ends after 2 * f ticks.
constexpr int64_t f = 10'000'000;
}

TEST(HRTimeout, RemainingAndSleepStep) {
    ManualTickSource clock;
    struct Case {
        uint32_t timeout;
        int64_t elapsed_ms;
        bool expired;
        uint32_t remaining;
        uint64_t sleep;
        const char* why;
    };
    // The sleep is a quarter of the remaining time held between 10 and 500 ms: 600 / 4 = 150.
    const Case cases[] = {
        {0, 0, true, 0, 10, "zero is expired at once; the step is at least 10 ms"},
        {kInfiniteMs, 999999, false, kInfiniteMs, 500, "infinite never expires; the step is at most 500 ms"},
        {1000, 400, false, 600, 150, "a quarter of what remains"},
        {1000, 1000, false, 0, 10, "exactly at the limit is not yet expired"},
        {1000, 1001, true, 0, 10, "past the limit"},
        {1000, 1200, true, 0, 10, "well past the limit"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        THRTimeout t;
        t.start(c.timeout);
        clock.advance_ms(c.elapsed_ms);
        EXPECT_EQ(t.expired(), c.expired);
        EXPECT_EQ(t.remaining_ms(), c.remaining);
        // The clock is shared by all rows, so only the difference counts.
        uint64_t before = clock.slept_ms();
        t.sleep_step();
        EXPECT_EQ(clock.slept_ms() - before, c.sleep);
    }
}

TEST(HRTimeout, PollWait) {
    ManualTickSource clock;
    THRTimeout t;
    int calls = 0;
    // A result other than 0 ends the wait and is returned; the last argument reaches the callback
    // as its first.
    EXPECT_EQ(t.poll_wait([&](uintptr_t, uint32_t, int32_t& r) { ++calls; r = 7; }, 1000, 100, 0), 7);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(clock.sleep_calls(), 0u) << "an answer on the first call returns without sleeping";

    calls = 0;
    std::vector<uint32_t> seen;
    // The callback never answers: the calls come at 0, 300, 600 and 900, the next would fall past
    // 1000, and the result is 0.
    EXPECT_EQ(t.poll_wait([&](uintptr_t p, uint32_t e, int32_t&) { ++calls; seen.push_back(e); EXPECT_EQ(p, 42u); },
                          1000, 300, 42),
              0);
    EXPECT_EQ(calls, 4) << "1000 / 300 rounded up";
    EXPECT_EQ(seen, (std::vector<uint32_t>{0, 300, 600, 900})) << "calls are due at multiples of the interval";

    // A late callback is followed by the next call at once.
    calls = 0;
    seen.clear();
    // The first call lasts until 250 ms, so the calls due at 100 and 200 both follow at 250.
    t.poll_wait([&](uintptr_t, uint32_t e, int32_t& r) {
        seen.push_back(e);
        if (++calls == 1) clock.advance_ms(250);
        if (calls == 3) r = 1;
    }, 1000, 100, 0);
    EXPECT_EQ(seen, (std::vector<uint32_t>{0, 250, 250})) << "the call due at 200 ms comes at once";

    // An exception in the callback does not get out; like an empty callback it gives -1.
    EXPECT_EQ(t.poll_wait([](uintptr_t, uint32_t, int32_t&) { throw std::runtime_error("x"); }, 1000, 100, 0), -1);
    EXPECT_EQ(t.poll_wait(TPollWaitCallback(), 1000, 100, 0), -1);

    calls = 0;
    t.poll_wait([&](uintptr_t, uint32_t, int32_t&) { ++calls; }, 0, 100, 0);
    EXPECT_EQ(calls, 1) << "a zero time-out calls once";
}

TEST(HRCountDown, StatesAndRemaining) {
    ManualTickSource clock;
    THRCountDown cd;
    EXPECT_FALSE(cd.Getexpired()) << "unstarted";
    EXPECT_EQ(cd.Getremaining().Ticks, kHighTicks);

    cd.StartSeconds(2);
    clock.advance(2 * f);
    EXPECT_FALSE(cd.Getexpired()) << "at the end point it is not yet past it";
    EXPECT_EQ(cd.Getremaining().Ticks, 0);
    clock.advance(1);
    EXPECT_TRUE(cd.Getexpired());
    clock.advance(10 * f);
    EXPECT_EQ(cd.Getremaining().Ticks, 0) << "never below 0";
    EXPECT_TRUE(cd.is_finished(true));
    EXPECT_FALSE(cd.is_finished(true)) << "auto reset answers once";

    cd.StartSeconds(0.5);
    EXPECT_EQ(cd.Getremaining().Ticks, f / 2);
    // With true the stamp is a duration, with false a point on the tick clock.
    cd.Start(THRTimeStamp{f}, true);
    EXPECT_EQ(cd.Getremaining().Ticks, f);
    cd.Start(THRTimeStamp{clock.now() + 3 * f}, false);
    EXPECT_EQ(cd.Getremaining().Ticks, 3 * f);

    cd.Start(-1.0);
    EXPECT_EQ(cd.Getremaining().Ticks, 86400 * f) << "a negative date-time is a duration in days";
    // Date-times count in days, so 1.0 / 24 is an hour.
    cd.Start(local_datetime_now() - 1.0 / 24);
    EXPECT_TRUE(cd.Getexpired()) << "an end point an hour ago";
    cd.Start(local_datetime_now() + 1.0 / 24);
    // The end point passes through the wall clock as a fraction of a day, so it is compared within
    // 5 seconds instead of tick for tick.
    EXPECT_NEAR(static_cast<double>(cd.Getremaining().Ticks), 3600.0 * f, 5.0 * f);
    cd.Reset();
    EXPECT_FALSE(cd.Getexpired());
}
