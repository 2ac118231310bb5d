// The encoder test window's rows, with encoders whose state and speed the
// test sets (the real catalogue's rows are tested with ffmpeg in ffmpeg/).
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <atomic>
#include <set>
#include <stdexcept>

#include "fs/as_nobody.h"
#include "gui/encoder_test_form.h"
#include "gui/theme.h"
#include "offscreen_app.h"
#include "settings/fake_encoders.h"
#include "settings/orvid_settings.h"
#include "settings/settings_internal.h"
#include "shown_encoder.h"
#include "support/temp_dir.h"
#include "window_failures.h"

using namespace orvid::gui;
using namespace orvid::ffmpeg;
using namespace orvid::settings;
using Rows = std::vector<TSettingIdNumber>;
using orvid::test::TShownEncoder;

namespace {

class EncoderTestWindow : public ::testing::Test {
protected:
    void SetUp() override {
        orvid::test::offscreen_app();
        orvid::settings::test::use_fake_encoders();
        store = new_app_settings();
        store->build_settings(dir.file("settings.json"), &orvid_settings_builder);
        ASSERT_TRUE(store->wait_built(10000));
        form = std::make_unique<TFrmEncoderTest>();
        form->set_settings(store);
        form->set_catalogue(std::make_shared<TEncoderDictionary>());
        x264 = std::make_shared<TShownEncoder>("h264", "libx264", evideo_codec::avc);
        nvenc = std::make_shared<TShownEncoder>("h264", "h264_nvenc", evideo_codec::avc);
        form->fill_codecs({x264, nvenc});
        form->show();
    }
    void TearDown() override {
        form.reset();
        store->clear();
    }
    QWidget* part(const std::shared_ptr<TShownEncoder>& e, const char* name) {
        return form->row_widget(form->row_of(e))->findChild<QWidget*>(name);
    }
    bool shown(const std::shared_ptr<TShownEncoder>& e, const char* name) {
        QWidget* w = part(e, name);
        return w && w->isVisibleTo(form->row_widget(form->row_of(e)));
    }
    QString text(const std::shared_ptr<TShownEncoder>& e) {
        return qobject_cast<QLabel*>(part(e, "Text"))->text();
    }
    QComboBox* combo(const std::shared_ptr<TShownEncoder>& e) {
        return qobject_cast<QComboBox*>(part(e, "CbMaxInstances"));
    }
    Rows h264() {
        IAppSettingPtr s;
        EXPECT_TRUE(store->setting_find("encoders_h264", s));
        return s->current_value()->as_tvalue().get<Rows>();
    }

    orvid::test::TempDir dir;
    std::shared_ptr<TAppSettings> store;
    std::unique_ptr<TFrmEncoderTest> form;
    std::shared_ptr<TShownEncoder> x264, nvenc;
};

// An encoder not tested yet has a glyph of its own, not the failed or the
// absent encoder's, and each glyph says what it means in its hint.
TEST_F(EncoderTestWindow, ControlsFollowTheTestState) {
    struct Case {
        ecodec_test_state state;
        bool start, result, cb, pending, error;
        const char* glyph;
        const char* hint;
    };
    const Case cases[] = {
        {ecodec_test_state::unavailable, false, false, false, false, true, "unavailable-light", "Unavailable"},
        {ecodec_test_state::untested, true, false, false, false, false, "untested-light", "Not tested yet"},
        {ecodec_test_state::testing, false, false, false, true, false, "test-light", "The test of this encoder"},
        {ecodec_test_state::tested_broken, true, true, false, false, true, "broken-light", "Failed its test"},
        {ecodec_test_state::tested_working, true, true, true, false, false, "software-light", "Works"},
    };
    std::set<QRgb> pictures;  // each glyph's colour, where its picture has no text
    for (const auto& c : cases) pictures.insert(form->image(c.glyph).toImage().pixel(20, 6));
    EXPECT_EQ(pictures.size(), std::size(cases)) << "five glyphs told apart by their colour";
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.state));
        x264->state = c.state;
        x264->available = c.state != ecodec_test_state::unavailable;
        x264->flavor_set = c.state == ecodec_test_state::tested_working ? ehw_flavor_set{ehw_flavor::software}
                                                                         : ehw_flavor_set{};
        x264->speed_value = 2;
        form->refresh_row(form->row_of(x264));
        EXPECT_EQ(part(x264, "BtStartTest")->isEnabled(), c.start);
        EXPECT_EQ(part(x264, "BtTestResult")->isEnabled(), c.result);
        EXPECT_EQ(part(x264, "CbMaxInstances")->isEnabled(), c.cb);
        EXPECT_EQ(shown(x264, "AniIndicatorPending"), c.pending);
        EXPECT_EQ(shown(x264, "ErrorLayer"), c.error);
        EXPECT_EQ(part(x264, "HWGlyphStyle")->property("imageName").toString(), c.glyph);
        EXPECT_TRUE(part(x264, "HWGlyphStyle")->toolTip().startsWith(c.hint))
            << part(x264, "HWGlyphStyle")->toolTip().toStdString();
        EXPECT_EQ(part(x264, "glyphstyle")->property("imageName").toString(), "avc-light");
    }
}

TEST_F(EncoderTestWindow, SpeedIndicatorsAndSpeedLine) {
    x264->state = ecodec_test_state::tested_working;
    x264->flavor_set = {ehw_flavor::software, ehw_flavor::hardware};
    struct Case {
        float speed;
        bool slow, fast;
        const char* line;
    };
    const Case cases[] = {{0.8f, true, false, "Encoding speed : 0.80x"},
                          {3.5f, false, true, "Encoding speed : 3.50x"},
                          {2.0f, false, false, "Encoding speed : 2.00x"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.speed);
        x264->speed_value = c.speed;
        form->refresh_row(form->row_of(x264));
        EXPECT_EQ(shown(x264, "AniIndicatorSlow"), c.slow);
        EXPECT_EQ(shown(x264, "AniIndicatorFast"), c.fast);
        EXPECT_EQ(text(x264), QString("libx264 description\n") + c.line);
        EXPECT_EQ(part(x264, "HWGlyphStyle")->property("imageName").toString(), "hybrid-light");
    }
}

TEST_F(EncoderTestWindow, ChosenLimitIsKeptInThePreferenceList) {
    x264->state = nvenc->state = ecodec_test_state::tested_working;
    form->refresh_row(form->row_of(x264));
    form->refresh_row(form->row_of(nvenc));
    EXPECT_EQ(combo(x264)->currentText(), QString::fromUtf8("\u221e")) << "libx264 has no limit";
    EXPECT_EQ(combo(nvenc)->currentText(), "5");
    combo(x264)->setCurrentIndex(3);
    EXPECT_TRUE(form->modified());
    EXPECT_EQ(h264()[3], (TSettingIdNumber{"libx264", 3, true}));
    EXPECT_EQ(h264()[0], (TSettingIdNumber{"h264_nvenc", 5, true})) << "the other entries stay";

    form->hide();
    form->show();
    EXPECT_FALSE(form->modified()) << "showing the window clears the mark";
    combo(x264)->setCurrentIndex(0);
    EXPECT_FALSE(form->modified()) << "choosing no limit does not mark the window";
    EXPECT_EQ(h264()[3].number, 0) << "but it is kept";

    // An entry beyond the choices selects nothing.
    store->commit_value("encoders_h264", orvid::base::TValue::from(Rows{{"h264_nvenc", 8, true}}));
    form->refresh_row(form->row_of(nvenc));
    EXPECT_EQ(combo(nvenc)->currentIndex(), -1);
}

TEST_F(EncoderTestWindow, ReportsGoThroughTheClient) {
    auto client = form->test_client();
    auto other = std::make_shared<TShownEncoder>("hevc", "libx265", evideo_codec::hevc);
    TffmpegTestRun run;
    run.encoder = other;
    run.test_item.codec_type = ecodec_type::video;
    run.test_item.format_name = "hevc";
    run.test_item.codec_name = "libx265";
    run.test_item.video_resolution = "320x240";
    form->hide();
    client->OnFFmpegCodecTestsListStart(nullptr, {run});
    client->OnFFmpegCodecTestBegin(nullptr, run);
    EXPECT_EQ(form->row_of(other), nullptr) << "posted, not done on the caller's stack";
    QApplication::processEvents();
    EXPECT_TRUE(form->isVisible());
    EXPECT_FALSE(form->BtOk->isEnabled());
    ASSERT_NE(form->row_of(other), nullptr) << "a report for an encoder without a row makes its row";
    EXPECT_EQ(form->LBInfo->text().toStdString(), run.test_item.description());
    client->OnFFmpegCodecTestsListCompleted(nullptr, {run});
    QApplication::processEvents();
    EXPECT_TRUE(form->BtOk->isEnabled());
    EXPECT_EQ(form->LBInfo->text(), "Test of encoder(s) finished.");
    client->OnFFmpegCodecListInitialized(nullptr, {nvenc});
    QApplication::processEvents();
    EXPECT_EQ(form->LBTestResult->count(), 1);

    // A list of several tests says which one runs and how many there are.
    TffmpegTestRun second = run;
    second.test_item.video_resolution = "640x480";
    client->OnFFmpegCodecTestsListStart(nullptr, {run, second, run});
    client->OnFFmpegCodecTestBegin(nullptr, run);
    client->OnFfmpegCodecTestEnd(nullptr, run);
    client->OnFFmpegCodecTestBegin(nullptr, second);
    QApplication::processEvents();
    EXPECT_EQ(form->LBInfo->text().toStdString(), second.test_item.description() + " (2 of 3)");
}

// An error in a single test's work (here its preparation) is logged and
// told at its button, not swallowed; the window waits for no test any more
// and the next click tests again.
TEST_F(EncoderTestWindow, AnErrorOfASingleTestIsLoggedAndTold) {
    orvid::log::log_startup();
    auto* test = qobject_cast<QPushButton*>(part(x264, "BtStartTest"));
    ASSERT_TRUE(test && test->isEnabled());
    // Shown at last: the tip of a window not active yet is taken away as it
    // becomes active.
    ASSERT_TRUE(QTest::qWaitForWindowActive(form.get()));
    x264->prepare_error = "the encoder list is damaged";
    ASSERT_TRUE(orvid::test::forget_told());
    test->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return form->running_tests() == 0; }, 10000));
    EXPECT_EQ(x264->prepared.load(), 1);
    EXPECT_TRUE(orvid::test::logged("The window's work failed: the encoder list is damaged"));
    EXPECT_TRUE(QTest::qWaitFor([] { return orvid::test::told_text() == "This work failed: the encoder list is damaged"; },
                                5000))
        << orvid::test::told_text();
    x264->prepare_error.clear();
    test->click();
    EXPECT_TRUE(QTest::qWaitFor([&] { return x264->prepared.load() == 2 && form->running_tests() == 0; }, 10000));
}

// "Test" pressed from the keyboard goes off while its test runs: the focus
// waits on the window rather than on the next row's "Test", where the next
// Space would start a test the user did not ask for; it is back, with its
// ring, once the test ended, and Space tests again.
TEST_F(EncoderTestWindow, AKeyboardPressOnTestLeavesTheFocusOnIt) {
    orvid::gui::apply_theme(form.get(), false);
    auto* test = qobject_cast<QPushButton*>(part(x264, "BtStartTest"));
    auto* other = part(nvenc, "BtStartTest");
    ASSERT_TRUE(test && test->isEnabled() && other->isEnabled());
    ASSERT_TRUE(QTest::qWaitForWindowActive(form.get()));
    x264->hold_test = true;
    struct Release {
        TShownEncoder& e;
        ~Release() { e.hold_test = false; }
    } release{*x264};
    test->setFocus(Qt::TabFocusReason);
    QTest::keyClick(test, Qt::Key_Space);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !test->isEnabled(); }, 10000)) << "off while its test runs";
    QWidget* focus = QApplication::focusWidget();
    EXPECT_NE(focus, other);
    EXPECT_FALSE(other->property("focusVisible").toBool()) << "no ring on the next row's Test";
    for (const auto key : {Qt::Key_Space, Qt::Key_Return})
        QTest::keyClick(focus ? focus : form.get(), key);
    x264->state = ecodec_test_state::tested_working;
    x264->flavor_set = {ehw_flavor::software};
    x264->hold_test = false;
    ASSERT_TRUE(QTest::qWaitFor([&] { return form->running_tests() == 0 && test->isEnabled(); }, 10000));
    EXPECT_EQ(nvenc->prepared.load(), 0) << "a key press tested an encoder the user did not go to";
    EXPECT_EQ(QApplication::focusWidget(), test);
    EXPECT_TRUE(test->property("focusVisible").toBool());
    QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : form.get(), Qt::Key_Space);
    EXPECT_TRUE(QTest::qWaitFor([&] { return x264->prepared.load() == 2 && form->running_tests() == 0; }, 10000));
}

// Run as an unprivileged user by the test below: with RLIMIT_NPROC at one,
// which this process alone fills, no thread can be made for a single test.
// The click returns, the failure is logged and told, no test waits; once the
// limit is back the same click tests. Prints what it saw.
struct EncoderTestThreadChild : EncoderTestWindow {};
TEST_F(EncoderTestThreadChild, DISABLED_NoThreadCanBeMade) {
    orvid::log::log_startup();
    auto* test = qobject_cast<QPushButton*>(part(x264, "BtStartTest"));
    ASSERT_TRUE(test && test->isEnabled());
    // Shown at last: the tip of a window not active yet is taken away as it
    // becomes active.
    ASSERT_TRUE(QTest::qWaitForWindowActive(form.get()));
    std::string result;
    {
        orvid::test::NoMoreThreads limit;
        ASSERT_TRUE(limit.ok());
        test->click();
        result += "test: " + orvid::test::told_text() + ";running " + std::to_string(form->running_tests()) + ";";
    }
    result += orvid::test::logged("No thread could be started for the window's work: ") ? "logged;" : "not logged;";
    result += "prepared " + std::to_string(x264->prepared.load()) + ";";
    test->click();
    const bool again =
        QTest::qWaitFor([&] { return x264->prepared.load() == 1 && form->running_tests() == 0; }, 10000);
    result += again ? "again" : "not again";
    orvid::test::print_result(result);
}

}  // namespace

// Where the system makes no thread (std::system_error), the "Test" button's
// handler returns normally: the failure is logged and told, and the window
// goes on.
TEST(EncoderTestThreads, NoThreadForATestIsToldAndSurvived) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run the child as an unprivileged user with setpriv";
    std::string result;
    if (!orvid::test::child_ran_as_nobody("EncoderTestThreadChild.DISABLED_NoThreadCanBeMade", "", result))
        GTEST_SKIP() << "setpriv cannot run the test program as uid 65534: " << result;
    EXPECT_EQ(result.rfind("test: The system could not start this work: ", 0), 0u) << result;
    EXPECT_NE(result.find(";running 0;logged;prepared 0;again"), std::string::npos) << result;
}
