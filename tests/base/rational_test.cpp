/*
 * Tests fractions from text to number and back. Parsing keeps written fractions as they are, turns
 * decimals into fractions and marks bad input with -1/-1. The later tests cover text and float
 * output, the greatest common divisor and reduction under an upper limit. Where libavutil is
 * available, random pairs compare the reduction and the divisor with its results.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "base/rational.h"

#ifdef ORVID_HAVE_AVUTIL
extern "C" {
#include <libavutil/mathematics.h>
#include <libavutil/rational.h>
}
#endif

using namespace orvid::base;

TEST(Rational, ParseTable) {
    struct Case { const char* in; TRational want; const char* why; };
    // When either side of a fraction is a decimal, both are multiplied by the same power of ten
    // and not reduced: 29.97/1.5 times 1000 gives 29970/1500. A lone decimal is reduced, so 23.976
    // becomes 23976/1000 and then 2997/125. An unreadable left side counts as 0 and an unreadable
    // right side as 1.
    const Case cases[] = {
        {"30000/1001", {30000, 1001}, "fraction kept as written"},
        {"16:9", {16, 9}, "aspect ratio"},
        {" 25 / 1 ", {25, 1}, "blanks around both numbers"},
        {"0/0", {0, 0}, "undefined, kept"},
        {"32:18", {32, 18}, "not reduced"},
        {"", {-1, -1}, "empty"},
        {"abc", {-1, -1}, "not a number"},
        {"-1", {-1, -1}, "minus one is the invalid value"},
        {"29.97", {2997, 100}, "decimal"},
        {"29,97", {2997, 100}, "decimal comma"},
        {"23.976", {2997, 125}, "closest fraction"},
        {"59.94", {2997, 50}, "closest fraction"},
        {"0.5", {1, 2}, "half"},
        {"25", {25, 1}, "integer"},
        {"-2.5", {-5, 2}, "negative"},
        {"0", {0, 1}, "zero"},
        {"29.97/1", {2997, 100}, "decimal numerator scaled"},
        {"1/2.5", {10, 25}, "decimal denominator scales the numerator"},
        {"29.97/1.5", {29970, 1500}, "both scaled by the same factor"},
        {"30000:1001", {30000, 1001}, "colon form"},
        {"/", {0, 1}, "lone slash"},
        {"1/2/3", {1, 1}, "right side is no number"},
        {"99999999999/1", {0, 1}, "numerator overflow gives 0"},
        {"1/99999999999", {1, 1}, "denominator overflow gives 1"},
        {"1e30", {-1, -1}, "beyond the approximation's range: invalid, not undefined behaviour"},
        {"-1e19", {-1, -1}, "negative too"},
        {"nan", {-1, -1}, "not a number"},
        {"inf", {-1, -1}, "infinity"},
        {"1e9", {1000000000, 1}, "large but inside the range"},
        {"3e9", {2147483647, 1}, "above 32 bits: the bounded closest fraction"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.why) + " [" + c.in + "]");
        TRational r = parse_rational(c.in);
        // Both fields are compared, so 16/9 would fail where 32/18 is wanted.
        EXPECT_EQ(r.num, c.want.num);
        EXPECT_EQ(r.den, c.want.den);
    }
}

TEST(Rational, TextFloatAndGcd) {
    EXPECT_EQ(rational_to_text({-1, -1}), "");
    EXPECT_EQ(rational_to_text({25, 1}), "25");
    EXPECT_EQ(rational_to_text({0, 0}), "0/0");
    EXPECT_EQ(rational_to_text({5, 0}), "5/0");
    EXPECT_EQ(rational_to_text({-5, 2}), "-5/2");
    EXPECT_NEAR(rational_to_float({30000, 1001}), 29.97003, 1e-5);
    // A zero denominator gives infinity with the numerator's sign, but 0/0 gives 0 and not NaN.
    EXPECT_EQ(rational_to_float({5, 0}), INFINITY);
    EXPECT_EQ(rational_to_float({-5, 0}), -INFINITY);
    EXPECT_EQ(rational_to_float({0, 0}), 0);
    EXPECT_TRUE(rational_is_undefined({0, 0}));
    EXPECT_TRUE(rational_is_undefined({-1, -1}));
    EXPECT_TRUE(rational_is_undefined({25, 0}));
    EXPECT_FALSE(rational_is_undefined({25, 1}));
    EXPECT_EQ(rational_gcd(12, 18), 6);
    EXPECT_EQ(rational_gcd(0, 7), 7);
    EXPECT_EQ(rational_gcd(7, 0), 7);
    EXPECT_EQ(rational_gcd(int64_t{1} << 40, int64_t{1} << 20), int64_t{1} << 20);
    TRational r;
    // The common divisor 2 is taken out and the sign moves to the numerator: 6/-4 becomes -3/2.
    // True means the result is exact.
    EXPECT_TRUE(rational_reduce(6, -4, 100, r));
    EXPECT_EQ(r, (TRational{-3, 2}));
    // False reports an approximation: neither part may exceed 1000, and 355/113 is about
    // 3.1415929.
    EXPECT_FALSE(rational_reduce(314159265, 100000000, 1000, r));
    EXPECT_EQ(r, (TRational{355, 113})) << "the classic bounded approximation of pi";
    EXPECT_FALSE(rational_reduce(INT64_MIN, 3, 1000, r)) << "the magnitude of INT64_MIN has no signed form";
    EXPECT_LT(r.num, 0);
}

// libavutil's av_reduce and av_gcd are the reference for the bounded reduction.
TEST(Rational, ReduceAgreesWithLibavutil) {
#ifndef ORVID_HAVE_AVUTIL
    GTEST_SKIP() << "libavutil-dev is not installed (scripts/setup.sh installs it)";
#else
    // The fixed seed lets a failing pair be reproduced.
    std::mt19937_64 rng(20261213);
    // The exponent is drawn evenly, not the value, so small numbers come up as often as large
    // ones. Results start at 1.
    auto log_uniform = [&](double hi) {
        std::uniform_real_distribution<double> e(0, std::log2(hi));
        return static_cast<int64_t>(std::exp2(e(rng)));
    };
    int exact = 0, approx = 0;
    for (int i = 0; i < 200000; ++i) {
        const int64_t max = std::max<int64_t>(1, log_uniform(2147483647.0));
        // av_reduce multiplies in 64 bits: stay where its products cannot overflow.
        const double bound = 9.2e18 / (3.0 * static_cast<double>(max) + 1);
        // Every 50th draw is lowered by one, which lets a numerator of 0 occur.
        int64_t num = log_uniform(bound) - (i % 50 == 0 ? 1 : 0);
        int64_t den = std::max<int64_t>(1, log_uniform(bound));
        if (rng() & 1) num = -num;
        if (rng() & 1) den = -den;
        int an = 0, ad = 0;
        const int aexact = av_reduce(&an, &ad, num, den, max);
        TRational ours{};
        const bool oexact = rational_reduce(num, den, max, ours);
        // ASSERT ends the test at the first mismatch, which would otherwise be repeated over up to
        // 200000 rounds.
        ASSERT_EQ(ours.num, an) << num << "/" << den << " max " << max;
        ASSERT_EQ(ours.den, ad) << num << "/" << den << " max " << max;
        ASSERT_EQ(oexact, aexact != 0) << num << "/" << den << " max " << max;
        ASSERT_EQ(rational_gcd(std::llabs(num), std::llabs(den)), av_gcd(std::llabs(num), std::llabs(den)));
        (oexact ? exact : approx)++;
    }
    // Agreement would mean little if the random pairs had reached just one of the two outcomes.
    EXPECT_GT(exact, 1000) << "both branches are exercised";
    EXPECT_GT(approx, 1000);
#endif
}
