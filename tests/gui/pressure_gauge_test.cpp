// The pressure gauge with an injected sampler: the 1.5 s warm-up, blocking
// above the threshold (strictly), the thumb's colour and the setting.
#include <gtest/gtest.h>

#include <QApplication>
#include <QSignalBlocker>
#include <QTest>
#include <cstdlib>

#include "gui/elided_label.h"
#include "gui/pressure_gauge.h"
#include "offscreen_app.h"
#include "settings/orvid_settings.h"
#include "support/temp_dir.h"
#include "support/scoped_env.h"

using namespace orvid::gui;

namespace {

// Hands the gauge whatever loads the test last stored. The CPU load is a fraction and the memory
// load a whole percentage: 1.0f and 10 come out in the label as "100.0%" and "10%".
struct FakeSampler : IPressureSampler {
    float cpu = 0;
    uint32_t mem = 0;
    float cpu_load() override { return cpu; }
    uint32_t memory_load() override { return mem; }
};

// The QApplication has to exist before the gauge, since Qt cannot build a widget without one. Each
// test then drives the gauge by calling CpuUsageTimerTimer() itself, one sample per call, and sunk
// keeps what the block sink was told, in order.
struct GaugeFixture : ::testing::Test {
    void SetUp() override {
        orvid::test::offscreen_app();
        gauge = std::make_unique<TPressureGauge>();
        // A tick from the running timer would add a sample of its own and upset the counts, above
        // all where a test processes events.
        gauge->CpuUsageTimer().stop();  // the test ticks
        gauge->set_sampler(sampler);
        gauge->set_block_sink([this](bool b) { sunk.push_back(b); });
    }
    // Shared with the gauge, so a load changed here between two ticks is what the next tick reads.
    std::shared_ptr<FakeSampler> sampler = std::make_shared<FakeSampler>();
    std::unique_ptr<TPressureGauge> gauge;
    std::vector<bool> sunk;
};

}  // namespace

TEST_F(GaugeFixture, CpuBlocksOnlyThroughItsAverageAfterTheWarmUp) {
    gauge->TBPressure()->setValue(50);
    sampler->cpu = 1.0f;
    // Well below the threshold of 50, so only the CPU can cause the block.
    sampler->mem = 10;
    for (int i = 1; i <= 5; ++i) {
        gauge->CpuUsageTimerTimer();
        EXPECT_EQ(gauge->CPUPressure()->value(), 0) << "tick " << i << ": the average is not shown yet";
        EXPECT_FALSE(gauge->blocked()) << "tick " << i;
        EXPECT_EQ(gauge->thumb_lookup(), "HandGreenLayout");
    }
    EXPECT_EQ(gauge->LBPressure()->text(), "CPU : 100.0% - Memory: 10%. Convert if < 50.0%");
    // The gauge is never shown in this test, so isVisible() would be false; isVisibleTo() asks
    // whether the indicator would appear if its parent did.
    EXPECT_TRUE(gauge->InstantIndicator()->isVisibleTo(gauge.get())) << "the instant load shows at once";

    gauge->CpuUsageTimerTimer();  // sixth sample
    EXPECT_EQ(gauge->CPUPressure()->value(), 100);
    EXPECT_TRUE(gauge->blocked());
    EXPECT_EQ(gauge->thumb_lookup(), "HandRedLayout");

    // Idle from now on: the average falls and the block lifts once it is at
    // or below the threshold (6 busy samples and 6 idle ones give 50%).
    sampler->cpu = 0;
    // After five idle ticks the average is 600 / 11 = 54.5%, still above 50; the sixth makes it
    // 600 / 12 = 50%, which no longer blocks. The limit of 20 ends the loop if the block never
    // lifts.
    int ticks = 0;
    while (gauge->blocked() && ticks < 20) {
        gauge->CpuUsageTimerTimer();
        ++ticks;
    }
    EXPECT_EQ(ticks, 6);
    EXPECT_EQ(gauge->CPUPressure()->value(), 50);
    EXPECT_EQ(gauge->thumb_lookup(), "HandGreenLayout");
    EXPECT_EQ(sunk.size(), 12u) << "the queue is told on every tick";
    // Index 5 is the sixth tick, the first one whose average counts.
    EXPECT_TRUE(sunk[5]);
    EXPECT_FALSE(sunk.back());
}

// Where the gauge is narrow the bars and the hand give up their width
// before the text is shortened; with room, each takes its largest width.
TEST_F(GaugeFixture, TheTextGivesWayLast) {
    sampler->cpu = 0.987f;
    sampler->mem = 99;
    gauge->CpuUsageTimerTimer();
    gauge->show();
    QApplication::processEvents();
    auto* text = static_cast<TElidedLabel*>(gauge->LBPressure());
    QWidget* bars[] = {gauge->CPUPressure(), gauge->MemPressure(), gauge->TBPressure()};
    // The width the three bars can give up between their largest and smallest sizes. At zero, the
    // half-way case below would be the same as the full width.
    int spare = 0;
    for (QWidget* bar : bars) spare += bar->maximumWidth() - bar->minimumWidth();
    ASSERT_GT(spare, 0);
    enum class EBars { widest, between, narrowest };
    struct Case {
        const char* why;
        int width;
        bool elided;
        EBars bars;
    };
    const int full = gauge->sizeHint().width();
    const Case cases[] = {
        {"more than the whole", full + 100, false, EBars::widest},
        {"the whole", full, false, EBars::widest},
        {"the bars half way", full - spare / 2, false, EBars::between},
        {"the least", gauge->minimumSizeHint().width(), true, EBars::narrowest},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        gauge->resize(c.width, gauge->height());
        // Handling one layout request can post another, so a single round may leave the bars at
        // their old widths.
        for (int i = 0; i < 3; ++i) QApplication::processEvents();
        EXPECT_EQ(text->elided(), c.elided) << text->shown_text().toStdString();
        for (QWidget* bar : bars) {
            SCOPED_TRACE(bar->objectName().toStdString());
            if (c.bars == EBars::widest) {
                EXPECT_EQ(bar->width(), bar->maximumWidth());
            }
            if (c.bars == EBars::narrowest) {
                EXPECT_EQ(bar->width(), bar->minimumWidth());
            }
            if (c.bars == EBars::between) {
                EXPECT_GT(bar->width(), bar->minimumWidth());
                EXPECT_LT(bar->width(), bar->maximumWidth());
            }
            EXPECT_GE(bar->geometry().left(), text->geometry().right()) << "beside the text";
        }
    }
}

// The CPU load stays 0, so memory alone decides, and a single tick is enough because memory has no
// warm-up.
TEST_F(GaugeFixture, MemoryBlocksStrictlyAboveTheThreshold) {
    struct Case { int threshold; uint32_t mem; bool blocked; const char* why; };
    const Case cases[] = {
        {50, 51, true, "above"},
        {50, 50, false, "at the threshold"},
        {10, 11, true, "lowest threshold"},
        {100, 100, false, "100 never blocks"},
    };
    // The cases share one gauge and alternate between blocked and free, so each tick must also
    // undo the state the previous case left.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        gauge->TBPressure()->setValue(c.threshold);
        sampler->mem = c.mem;
        gauge->CpuUsageTimerTimer();
        EXPECT_EQ(gauge->blocked(), c.blocked);
        EXPECT_EQ(gauge->MemPressure()->value(), int(c.mem));
        EXPECT_EQ(gauge->thumb_lookup(), c.blocked ? "HandRedLayout" : "HandGreenLayout");
        EXPECT_EQ(sunk.back(), c.blocked);
    }
}

TEST(PressureGaugeSetting, TrackBarAndSettingFollowEachOther) {
    orvid::test::offscreen_app();
    orvid::test::TempDir home;
    orvid::test::ScopedEnv env;
    // Must come before init_settings(), so that the settings are looked for in the temporary home.
    env.set("XDG_DATA_HOME", home.str());
    ASSERT_TRUE(orvid::settings::init_settings());
    orvid::settings::TOrvidSettings snap;
    ASSERT_TRUE(orvid::settings::get_settings_snapshot(snap));
    auto store = orvid::settings::get_app_settings();
    {
        // The inner scope destroys the gauge before the settings it is subscribed to are closed
        // and released.
        TPressureGauge gauge;
        gauge.CpuUsageTimer().stop();
        EXPECT_EQ(gauge.TBPressure()->minimum(), 10) << "the setting's limits";
        EXPECT_EQ(gauge.TBPressure()->maximum(), 100);
        {
            QSignalBlocker quiet(gauge.TBPressure());  // moved without telling the setting
            // 40 differs from the default of 90, so the check after pull_settings() shows that the
            // value was really fetched.
            gauge.TBPressure()->setValue(40);
        }
        gauge.pull_settings();
        EXPECT_EQ(gauge.TBPressure()->value(), 90) << "the default of the setting";
        gauge.subscribe_setting();

        gauge.TBPressure()->setValue(70);
        EXPECT_DOUBLE_EQ(store->setting_double_value("convert_pressure_max", 0), 70.0);

        // The other direction: a value committed to the store has to move the bar. The wait runs
        // the event loop, so a change delivered through it can arrive, and returns as soon as the
        // bar shows 55.
        ASSERT_TRUE(store->commit_value("convert_pressure_max", orvid::base::TValue::from(55.0)));
        EXPECT_TRUE(QTest::qWaitFor([&] { return gauge.TBPressure()->value() == 55; }, 5000));
    }
    orvid::settings::close_settings();
    orvid::settings::release_app_settings();
}
