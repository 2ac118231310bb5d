// Random generators: the WELL sequences of the authors' reference code, the
// draw layout the big-number code relies on, and bounds.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <vector>

#include "crypto/random.h"

using namespace orvid::crypto;

namespace {

// Sets a full WELL512a state, as the reference code's initialiser does.
struct Well512WithState : TWELL512_Rng {
    explicit Well512WithState(const std::vector<int32_t>& words) {
        for (size_t i = 0; i < 16; ++i) STATE[i] = static_cast<uint32_t>(words[i]);
        state_i = 0;
    }
};

template <class T>
std::vector<uint32_t> first_words(T& rng, int n) {
    std::vector<uint32_t> v;
    for (int i = 0; i < n; ++i) v.push_back(rng.get_cardinal());
    return v;
}

std::vector<std::unique_ptr<TRng>> fresh_generators() {
    std::vector<std::unique_ptr<TRng>> v;
    v.push_back(std::make_unique<TWELL512_Rng>());
    v.push_back(std::make_unique<TWELL19337_Rng>());
    auto c = std::make_unique<TWELL19337_Rng>();
    c->set_Tempering(true);
    v.push_back(std::move(c));
    v.push_back(std::make_unique<TWELL44497_Rng>());
    auto b = std::make_unique<TWELL44497_Rng>();
    b->set_Tempering(true);
    v.push_back(std::move(b));
    return v;
}

}  // namespace

// The outputs of the authors' reference code for this state (as published
// with Apache Commons Math's reference test).
TEST(WellRng, Well512aReferenceSequence) {
    Well512WithState rng({740849862, 1202665156, -199039369, -259008301, -291878969, -1164428990, -1565918811,
                          491009864, -1883086670, 1383450241, 1244617256, 689006653, -1576746370, -1307940314,
                          1421489086, 1742094000});
    const int32_t ref[] = {1634813289,  1876773016,  -973836208, -2130023652, -1045460084, -1834384857,
                           1691032973,  609714289,   2033920362, 555915483,   6680992,     1958127415,
                           1866469645,  -1471336965, 2049178762, -192324811,  -2056050066, 810879705,
                           1405046309,  -781317118,  1012782311, -1045081032, 728377508,   1473511660,
                           290489070,   326666761,   2018299979, -1876688058, 1239968501,  1464625040,
                           2025151042,  -101397407,  1387902041, 210959839,   1366359326,  -476473433};
    for (int32_t want : ref) ASSERT_EQ(rng.get_cardinal(), static_cast<uint32_t>(want));
}

namespace {
// The larger generators with a full state set as the reference code's
// initialiser sets it (every word, index 0, the first case of the step),
// from the state of the published reference test: word i is
// kReferenceBase[i % 32] + i (modulo 2^32).
template <class Rng>
struct WithReferenceState : Rng {
    explicit WithReferenceState(bool tempering) {
        static const int32_t kReferenceBase[32] = {
            740849862,   1202665156, -199039369, -259008301,  -291878969,  -1164428990, -1565918811, 491009864,
            -1883086670, 1383450241, 1244617256, 689006653,   -1576746370, -1307940314, 1421489086,  1742094000,
            -595495729,  1047766204, 1875773301, -1637793284, 1379017098,  262792705,   191880010,   -251000180,
            -1753047622, -972355720, 90626881,   1644693418,  1503365577,  439653419,   1806361562,  1268823869};
        for (size_t i = 0; i < this->STATE.size(); ++i)
            this->STATE[i] = static_cast<uint32_t>(kReferenceBase[i % 32]) + static_cast<uint32_t>(i);
        this->state_i = 0;
        this->set_Tempering(tempering);
    }
};
}  // namespace

// Outputs 1 to 8, 625, 1392 and 1,000,000 of the authors' reference C code
// (WELL19937a.c and WELL44497a.c of Panneton, L'Ecuyer and Matsumoto, the
// "c" and "b" forms with TEMPERING defined), seeded with the state above
// and read as 32-bit words (the code returns word * 2^-32, exact in a
// double). The first outputs agree with the values published with Apache
// Commons Math's reference tests of these generators.
TEST(WellRng, LargeGeneratorsReferenceSequences) {
    struct Case {
        const char* name;
        bool big;  // WELL44497 rather than WELL19937
        bool tempering;
        uint32_t first[8];
        uint32_t at625, at1392, at1000000;
    };
    const Case cases[] = {
        {"WELL19937a", false, false,
         {3682092825u, 3939991004u, 2456770171u, 2513406719u, 278390997u, 1214938280u, 2542351906u, 3534132050u},
         1411910672u, 610879922u, 1744745603u},
        {"WELL19937c", false, true,
         {2128528153u, 327121884u, 935445371u, 4211940863u, 3253824213u, 2084595880u, 3221432098u, 2616103506u},
         1378749456u, 2286770354u, 2570335619u},
        {"WELL44497a", true, false,
         {2830010442u, 2770606975u, 986845646u, 4112916748u, 3476024110u, 2550118926u, 1392434650u, 4112318791u},
         469149623u, 963831108u, 2410859720u},
        {"WELL44497b", true, true,
         {4192963658u, 3040382847u, 836441550u, 1949705484u, 653000494u, 1579400718u, 699652570u, 4154229063u},
         1387673527u, 3659720004u, 2130102472u},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<TRng> rng;
        if (c.big) rng = std::make_unique<WithReferenceState<TWELL44497_Rng>>(c.tempering);
        else rng = std::make_unique<WithReferenceState<TWELL19337_Rng>>(c.tempering);
        EXPECT_EQ(first_words(*rng, 8), std::vector<uint32_t>(std::begin(c.first), std::end(c.first)));
        rng->eat(625 - 8 - 1);
        EXPECT_EQ(rng->get_cardinal(), c.at625);
        rng->eat(1392 - 625 - 1);
        EXPECT_EQ(rng->get_cardinal(), c.at1392);
        rng->eat(1000000 - 1392 - 1);
        EXPECT_EQ(rng->get_cardinal(), c.at1000000);
    }
}

// Fresh objects differ (time-stamp entropy); burned and equally seeded ones
// repeat each other; tempering changes the output of the same state.
TEST(WellRng, SeedingAndTempering) {
    TWELL512_Rng a, b;
    EXPECT_NE(first_words(a, 8), first_words(b, 8));

    auto g1 = fresh_generators();
    auto g2 = fresh_generators();
    for (size_t i = 0; i < g1.size(); ++i) {
        SCOPED_TRACE(i);
        g1[i]->burn();
        g2[i]->burn();
        g1[i]->seed(std::string_view("orvid seed \x01\x02"));
        g2[i]->seed(std::string_view("orvid seed \x01\x02"));
        std::vector<uint32_t> x, y;
        for (int k = 0; k < 3000; ++k) {  // beyond one pass over the largest state
            x.push_back(g1[i]->get_cardinal());
            y.push_back(g2[i]->get_cardinal());
        }
        EXPECT_EQ(x, y);
        EXPECT_GT(std::set<uint32_t>(x.begin(), x.end()).size(), 2900u) << "a seeded state does not cycle";
    }
    // Same state, tempering on and off.
    TWELL19337_Rng plain, tempered;
    tempered.set_Tempering(true);
    for (auto* r : {static_cast<TRng*>(&plain), static_cast<TRng*>(&tempered)}) {
        r->burn();
        r->seed(std::string_view("x"));
    }
    EXPECT_NE(first_words(plain, 4), first_words(tempered, 4));

    // The text form seeds with Windows-1252 bytes: "é" is the single byte E9.
    TWELL512_Rng t1, t2;
    t1.burn();
    t2.burn();
    t1.seed_text("caf\xC3\xA9");
    t2.seed(std::string_view("caf\xE9"));
    EXPECT_EQ(first_words(t1, 4), first_words(t2, 4));
}

// get_buffer: one step discarded, whole words least significant byte first,
// the low bytes of one more step, one step discarded at the end.
TEST(WellRng, BufferLayout) {
    TWELL44497_Rng a, b;
    a.burn();
    b.burn();
    a.seed(std::string_view("layout"));
    b.seed(std::string_view("layout"));
    uint8_t buf[5];
    a.get_buffer(buf, 5, true);
    b.eat(1);
    const uint32_t w1 = b.get_cardinal();
    const uint32_t w2 = b.get_cardinal();
    b.eat(1);
    EXPECT_EQ(buf[0], static_cast<uint8_t>(w1));
    EXPECT_EQ(buf[1], static_cast<uint8_t>(w1 >> 8));
    EXPECT_EQ(buf[2], static_cast<uint8_t>(w1 >> 16));
    EXPECT_EQ(buf[3], static_cast<uint8_t>(w1 >> 24));
    EXPECT_EQ(buf[4], static_cast<uint8_t>(w2));
    EXPECT_EQ(a.get_cardinal(), b.get_cardinal()) << "exactly four steps were used";

    uint8_t x[7] = {1, 2, 3, 4, 5, 6, 7}, y[7];
    a.xor_buffer(x, 7);
    b.get_buffer(y, 7, true);
    for (int i = 0; i < 7; ++i) EXPECT_EQ(x[i], static_cast<uint8_t>((i + 1) ^ y[i]));
    EXPECT_EQ(a.get_uint64(), (uint64_t{b.get_cardinal()}) | (uint64_t{b.get_cardinal()} << 32));
}

TEST(WellRng, NoZeroBytesAndRanges) {
    TWELL512_Rng well;
    TSecure_Rng secure;
    TSecure_Rng fallback(false);
    EXPECT_TRUE(secure.has_provider());
    EXPECT_FALSE(fallback.has_provider());
    for (TRng* r : {static_cast<TRng*>(&well), static_cast<TRng*>(&secure), static_cast<TRng*>(&fallback)}) {
        std::vector<uint8_t> buf(1000, 0);
        r->get_buffer(buf.data(), 1000, false);
        EXPECT_EQ(std::count(buf.begin(), buf.end(), 0), 0);
        EXPECT_EQ(r->get_range(uint64_t{0}), 0u);
        EXPECT_EQ(r->get_range(uint32_t{1}), 0u);
        std::set<unsigned> seen;
        for (int i = 0; i < 2000; ++i) {
            const uint8_t v = r->get_range(uint8_t{7});
            ASSERT_LT(v, 7);
            seen.insert(v);
            ASSERT_LT(r->get_range(uint16_t{300}), 300);
            ASSERT_LT(r->get_range(uint64_t{1000000007}), 1000000007u);
            const double d = r->get_double();
            ASSERT_GE(d, 0.0);
            ASSERT_LT(d, 1.0);
            const char c = r->get_ansichar();
            ASSERT_GT(c, 0);
            ASSERT_NE(r->get_widechar(), 0);
        }
        EXPECT_EQ(seen.size(), 7u);
        const uint32_t u = r->get_ucs4char();
        EXPECT_TRUE(u > 0 && u <= 0x10FFFF);
    }
    // The fallback still produces varied numbers.
    std::set<uint32_t> values;
    for (int i = 0; i < 100; ++i) values.insert(fallback.get_cardinal());
    EXPECT_GT(values.size(), 95u);
}
