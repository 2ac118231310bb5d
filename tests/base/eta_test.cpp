/*
 * Checks an estimator of remaining time and a moving-average sampler against arithmetic that can
 * be done by hand. In nearly all timed cases a ManualTickSource is created first and then moved by
 * hand, so sample spacing is exact. Each call that asks the estimator for an answer also feeds it
 * a progress value, which makes the order of calls and clock steps part of each case. The last
 * case runs the sampler from two threads.
 */
#include <gtest/gtest.h>

#include <thread>

#include "base/eta.h"

using namespace orvid::base;

namespace {
// Ticks per second; f / 1000 gives the 10,000 ticks of a millisecond.
constexpr int64_t f = 10'000'000;
}

TEST(ETA, NotInitialisedAnswersNothing) {
    TETA eta;
    // Both outputs start with recognisable values, so a write on the refused path would show.
    THRTimeStamp r{123};
    double when = 5;
    EXPECT_FALSE(eta.Remaining(50, r));
    EXPECT_FALSE(eta.ETA(50, when));
    EXPECT_FALSE(eta.have_estimation());
    EXPECT_EQ(r.Ticks, 123);
    EXPECT_EQ(when, 5);
}

TEST(ETA, RingSizeIsClamped) {
    struct Case { int32_t asked; int32_t size; };
    for (const Case& c : {Case{1, 4}, Case{30, 30}, Case{100000, 4096}, Case{-3, 4}}) {
        TETA eta;
        eta.Init(10000, c.asked);
        EXPECT_EQ(eta.FBufferSize, c.size) << c.asked;
    }
}

// A conversion's estimator: a window of 10 s and 30 samples, fed progress.
TEST(ETA, EstimatesFromTheWindow) {
    ManualTickSource clock;
    TETA eta;
    eta.Init(10000, 30);
    THRTimeStamp r;
    struct Step { int64_t at_ms; double pct; bool answer; int64_t remaining_s; const char* why; };
    // Rates run from the oldest sample: 10 % to 20 % in 5 s leaves 80 % at 2 % per second. At 6 s
    // the same 10 % has taken longer, so 80 / (10 / 6) gives 48 s. A third of the window is
    // 33,333,333 ticks, and 3333 ms is only 33,330,000.
    const Step steps[] = {
        {0, 10, false, 0, "first sample only stores"},
        {1000, 12, false, 0, "within a third of the window"},
        {3333, 16, false, 0, "3333 ms is still short of 10000 div 3 ticks"},
        {5000, 20, true, 40, "80 % at 2 % per second: 40 s"},
        {6000, 20, true, 48, "stalled, but the oldest sample still shows progress"},
    };
    int64_t start = clock.now();
    for (const auto& s : steps) {
        SCOPED_TRACE(s.why);
        // Times are offsets from the start, not from the previous step.
        clock.set(start + s.at_ms * (f / 1000));
        bool got = eta.Remaining(s.pct, r);
        EXPECT_EQ(got, s.answer);
        if (got && s.answer) {
            EXPECT_EQ(r.Ticks, s.remaining_s * f);
        }
    }
    EXPECT_TRUE(eta.have_estimation()) << "samples span more than half the window";
}

TEST(ETA, NoEstimateWithoutForwardProgress) {
    ManualTickSource clock;
    struct Case { double first, then; const char* why; };
    const Case cases[] = {
        {20, 20, "same percentage twice: rate 0"},
        {30, 20, "progress going back"},
        {0, 0, "zero percent"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        TETA eta;
        eta.Init(10000, 30);
        THRTimeStamp r;
        eta.Remaining(c.first, r);
        // Five seconds is beyond a third of the window, so only the missing progress can cause the
        // refusal.
        clock.advance(5 * f);
        EXPECT_FALSE(eta.Remaining(c.then, r));
    }
}

TEST(ETA, ProgressAbove100GivesZeroNotNegative) {
    ManualTickSource clock;
    TETA eta;
    eta.Init(10000, 30);
    // Starting at -1 proves that the 0 was written; 104 % would otherwise leave -4 % to go.
    THRTimeStamp r{-1};
    eta.Remaining(90, r);
    clock.advance(5 * f);
    ASSERT_TRUE(eta.Remaining(104, r));
    EXPECT_EQ(r.Ticks, 0);
}

TEST(ETA, FullRingEstimatesEarly) {
    ManualTickSource clock;
    TETA eta;
    eta.Init(10000, 30);
    THRTimeStamp r;
    int first_answer = -1;
    for (int i = 0; i < 40 && first_answer < 0; ++i) {
        // Round i reports 1 + i percent at i * 100 ms, so round 29 reports 30 % at 2.9 s.
        if (eta.Remaining(1 + i, r)) first_answer = i;
        clock.advance_ms(100);  // 30 samples within 3 s: faster than a third of the window
    }
    EXPECT_EQ(first_answer, 29) << "the call that fills the ring estimates";
    // 29 % in 2.9 s: 10 % a second, 70 % left.
    EXPECT_EQ(r.Ticks, 7 * f);
    double when = 0;
    clock.advance_ms(100);
    EXPECT_TRUE(eta.ETA(31, when));
    // The result is in days, hence the division by 86400; two seconds of tolerance absorb the
    // small change in rate.
    EXPECT_NEAR(when, local_datetime_now() + 6.9 / 86400, 2.0 / 86400);
    eta.Reset();
    EXPECT_FALSE(eta.Remaining(50, r));
}

TEST(AverageSampler, CountLimit) {
    ManualTickSource clock;
    auto s = new_average_sampler();
    EXPECT_EQ(s->get_average(), 0);
    EXPECT_EQ(s->Getcount(), 0u);
    EXPECT_EQ(s->Getmax_samples(), 100u);
    EXPECT_EQ(s->Getmax_duration(), 10.0);
    s->Setmax_samples(3);
    uint32_t held = 0;
    for (double v : {1.0, 2.0, 3.0, 4.0}) held = s->add_sample(v);
    EXPECT_EQ(held, 3u);
    double avg = 0, dur = -1;
    EXPECT_EQ(s->get_average(avg, dur), 3u);
    EXPECT_EQ(avg, 3.0) << "2, 3, 4 remain";
    EXPECT_EQ(dur, 0.0) << "all at the same instant";
    s->clear();
    EXPECT_EQ(s->get_average(avg), 0u);
    EXPECT_EQ(avg, 0);
}

TEST(AverageSampler, AgeLimitDropsOneSamplePerCall) {
    ManualTickSource clock;
    auto s = new_average_sampler();
    s->Setmax_duration(1.0);
    s->add_sample(1);
    EXPECT_EQ(s->Getduration(), 0.0) << "one sample spans nothing";
    // Samples 1 to 4 span 1.2 s, so 1 goes. The last round leaves 4, 5 and 6, which average 5 over
    // 0.8 s.
    for (int i = 2; i <= 6; ++i) {
        clock.advance_ms(400);
        uint32_t held = s->add_sample(i);
        if (i >= 4) {
            EXPECT_EQ(held, 3u) << "sample " << i << ": 1.2 s span drops the oldest";
        }
    }
    EXPECT_DOUBLE_EQ(s->Getduration(), 0.8);
    EXPECT_DOUBLE_EQ(s->get_average(), 5.0);
    s->Setmax_duration(0.3);
    EXPECT_EQ(s->Getcount(), 2u) << "lowering the limit drops one sample at once";
    // 5, 6 and 7 still span 0.4 s, above 0.3, so 5 goes.
    s->add_sample(7);
    EXPECT_EQ(s->Getcount(), 2u) << "and one more per addition";
}

TEST(AverageSampler, ConcurrentUse) {
    auto s = new_average_sampler();
    std::thread w([&] {
        for (int i = 0; i < 20000; ++i) s->add_sample(1.0);
    });
    for (int i = 0; i < 20000; ++i) {
        double a = s->get_average();
        // With only 1.0 added, a sum read out of step with its count would give some other
        // average.
        ASSERT_TRUE(a == 0 || a == 1.0);
    }
    w.join();
    EXPECT_LE(s->Getcount(), 100u);
}
