// The encoder test window and the settings window's encoder checks against
// Debian's ffmpeg and the real encoder catalogue.
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <cstdlib>

#include "ffmpeg/ffmpeg/ffmpeg_support.h"
#include "gui/encoder_test_form.h"
#include "gui/html_label.h"
#include "gui/settings_editor.h"
#include "gui/settings_form.h"
#include "gui/theme.h"
#include "gui/offscreen_app.h"
#include "settings/fake_encoders.h"
#include "settings/orvid_settings.h"
#include "settings/settings_internal.h"

using namespace orvid::gui;
using namespace orvid::ffmpeg;
using namespace orvid::settings;
using Rows = std::vector<TSettingIdNumber>;

namespace {

// Fixture that gives each test a fresh settings store and a fresh encoder dictionary bound to the
// installed ffmpeg. After SetUp the encoders that ffmpeg lists are marked available but none has
// been tested, so a test decides what gets measured: through the window, on another thread, or
// through test_now(), on its own. Settings, ffmpeg binary and test output live in separate
// temporary folders.
class RealCatalogue : public ::testing::Test {
protected:
    void SetUp() override {
        orvid::test::offscreen_app();
        orvid::settings::test::use_fake_encoders();
        store = new_app_settings();
        store->build_settings(dir.file("settings.json"), &orvid_settings_builder);
        // The build is waited for, up to 10 seconds. A failed ASSERT in SetUp skips the test body,
        // but TearDown still runs, which is why store is assigned before the first one.
        ASSERT_TRUE(store->wait_built(10000));
        std::shared_ptr<orvid::proc::IBinary> bin;
        ASSERT_TRUE(new_ffmpeg_binary(bin, engine.str(), orvid::fs::KF_COMMON_APPDATA));
        catalogue = std::make_shared<TEncoderDictionary>();
        catalogue->init();
        catalogue->set_working_directory(work.str());
        catalogue->set_test_profile({"1", "320x240"});
        catalogue->set_ffmpeg_binary(bin);
        // Only listed names are marked. The others, such as h264_amf, stay in the dictionary as
        // unavailable, and the tests need both kinds.
        for (const auto& name : orvid::ffmpeg::testing::listed_encoders()) catalogue->mark_available(name);
    }
    void TearDown() override { store->clear(); }
    // Callers dereference the result at once, so pass only names the catalogue holds. An unknown
    // name is recorded as a failure, but the function still returns.
    IffmpegEncoderPtr encoder(const std::string& name) {
        IffmpegEncoderPtr e;
        EXPECT_TRUE(catalogue->find_encoder(name, e)) << name;
        return e;
    }
    // Tests one encoder to its end on this thread.
    void test_now(const std::string& name) {
        auto e = encoder(name);
        std::vector<TffmpegTestRun> runs;
        e->test_prepare(runs, true);
        // Each run is analysed before the next one starts, and the encoder is marked only after
        // its last run.
        for (auto& r : runs) {
            r.runapp->run(false);
            e->test_analyse_result(r);
        }
        e->mark_available();
    }

    // Members are destroyed in reverse order, so the fixture lets go of the catalogue and the
    // store before these folders are deleted.
    orvid::test::TempDir dir, engine, work;
    std::shared_ptr<TAppSettings> store;
    std::shared_ptr<TEncoderDictionary> catalogue;
};

TEST_F(RealCatalogue, TestWindowRowsAndASingleTestOnItsOwnThread) {
    TFrmEncoderTest form;
    form.set_settings(store);
    form.set_catalogue(catalogue);
    form.fill_codecs(catalogue->all_encoders());
    form.show();
    // The whole catalogue gets rows, unavailable encoders included, so this number changes with
    // the catalogue and not with the installed ffmpeg.
    ASSERT_EQ(form.LBTestResult->count(), 30);
    // Finds the row anew on each call, then the child by its Qt object name. A name that matches
    // nothing gives null, which the checks below dereference.
    auto part = [&](const std::string& name, const char* el) {
        return form.row_widget(form.row_of(encoder(name)))->findChild<QWidget*>(el);
    };
    // Listed but untested, and not offered by this ffmpeg.
    EXPECT_TRUE(part("aac", "BtStartTest")->isEnabled());
    EXPECT_FALSE(part("aac", "BtTestResult")->isEnabled());
    EXPECT_FALSE(part("h264_amf", "BtStartTest")->isEnabled());
    EXPECT_EQ(part("h264_amf", "HWGlyphStyle")->property("imageName").toString(), "unavailable-light");
    // isVisibleTo() asks whether the layer would show if its row did, so the answer does not
    // depend on the row being scrolled into view.
    EXPECT_TRUE(part("h264_amf", "ErrorLayer")->isVisibleTo(form.row_widget(form.row_of(encoder("h264_amf")))));

    // While the catalogue's test lock is held (the repository's run), a
    // test asked from the window waits.
    std::unique_lock hold(encoder_tests_mutex());
    // This thread owns the mutex here, so the click can return only because the waiting is done on
    // another thread.
    qobject_cast<QPushButton*>(part("aac", "BtStartTest"))->click();
    EXPECT_EQ(form.running_tests(), 1) << "the click returns while the test runs elsewhere";
    // Success means the wait runs out: events are processed for the full 300 ms and the state must
    // not become testing.
    EXPECT_FALSE(QTest::qWaitFor([&] { return encoder("aac")->test_state() == ecodec_test_state::testing; }, 300));
    // The lock has to go before the next wait, or the test could not start and the 60 seconds
    // would run out.
    hold.unlock();
    ASSERT_TRUE(QTest::qWaitFor([&] { return form.LBInfo->text() == "Test of encoder(s) finished."; }, 60000));
    EXPECT_EQ(form.running_tests(), 0);
    EXPECT_EQ(encoder("aac")->test_state(), ecodec_test_state::tested_working);
    EXPECT_TRUE(part("aac", "BtTestResult")->isEnabled());
    EXPECT_TRUE(part("aac", "CbMaxInstances")->isEnabled());
    EXPECT_EQ(part("aac", "HWGlyphStyle")->property("imageName").toString(), "software-light");
    EXPECT_TRUE(qobject_cast<QLabel*>(part("aac", "Text"))->text().contains("Encoding speed : "));
    EXPECT_TRUE(form.modified());

    // The result button opens the test's output.
    std::string opened;
    // Replaces the opener so that the click only records the path.
    form.open_file = [&](const std::string& f) { opened = f; };
    qobject_cast<QPushButton*>(part("aac", "BtTestResult"))->click();
    TFFmpegCodecTestItem t;
    ASSERT_TRUE(encoder("aac")->have_test(t, 0));
    EXPECT_EQ(opened, t.test_file);

    // The chosen limit reaches the preference list; closing saves the cache.
    qobject_cast<QComboBox*>(part("aac", "CbMaxInstances"))->setCurrentIndex(2);
    IAppSettingPtr aac;
    ASSERT_TRUE(store->setting_find("encoders_aac", aac));
    // Index 2 of the combo box is stored as the limit 2 in the first row. The extra parentheses
    // keep the commas inside the braces from splitting the macro's arguments.
    EXPECT_EQ(aac->current_value()->as_tvalue().get<Rows>()[0], (TSettingIdNumber{"aac", 2, true}));
    form.BtOk->click();
    EXPECT_TRUE(std::filesystem::exists(catalogue->json_path()));

    // Pictures are saved only when the variable names a folder. The form is shown again because OK
    // was clicked, and events are processed so that scrolling and theme take effect before each
    // grab.
    if (const char* out = std::getenv("ORVID_SCREENSHOT_DIR")) {
        form.show();
        form.LBTestResult->scrollToItem(form.row_of(encoder("aac")));
        QApplication::processEvents();
        form.grab().save(QString("%1/encoder_test.png").arg(out));
        apply_theme(&form, true);
        QApplication::processEvents();
        form.grab().save(QString("%1/encoder_test_dark.png").arg(out));
    }
}

TEST_F(RealCatalogue, SettingsWindowEncoderChecksAndCaptions) {
    // Both encoders are measured before the form exists, since the captions and warnings below
    // depend on their results.
    test_now("libopus");
    test_now("libmp3lame");
    TSettingsForm form(store);
    form.set_encoder_catalogue(catalogue);
    store->Setsettings_expertise(settingexpertise_expert);
    ASSERT_TRUE(form.prepare_editing(nullptr));
    auto* opus = form.editor()->binding_of_setting("encoders_opus");
    auto* mp3 = form.editor()->binding_of_setting("encoders_mp3");
    auto desc = [](TSettingEditorBinding* b) {
        return qobject_cast<TCSSLookupHtLabel*>(b->FindStyledControl("description"))->HTMLText();
    };

    // Captions from the tests: the measured speed's sign and colour.
    IOptionChoicesPtr list;
    IAppSettingPtr s;
    ASSERT_TRUE(store->setting_find("encoders_opus", s));
    ASSERT_TRUE(s->have_choices(list));
    IOptionChoicePtr c;
    ASSERT_TRUE(list->find_choice_by_name("libopus", c, false));
    // The speed differs between machines, so the expected sign and colour are derived from the
    // measured value instead of being fixed.
    const auto look = encoder_speed_look(encoder("libopus")->speed());
    EXPECT_TRUE(c->available());
    EXPECT_EQ(c->choice_caption(), encoder("libopus")->caption() + " (" + look.sign + ")");
    EXPECT_NE(c->choice_help().find(look.colour), std::string::npos);
    EXPECT_NE(c->choice_help().find("Speed for 1920x1080 (FHD) encoding:"), std::string::npos);
    EXPECT_EQ(qobject_cast<QLabel*>(find_style_element(
                  opus->list_selected()->itemWidget(opus->list_selected()->item(0)), "text"))
                  ->text()
                  .toStdString(),
              c->choice_caption());

    // Warnings: nothing enabled; only an encoder that does not work; fine.
    opus->move_rows_between(true, {0});
    EXPECT_EQ(desc(opus),
              "You must have at least one working encoder selected. This format will not be available.");
    EXPECT_EQ(opus->adapter()->accept(), acceptstate_warn);
    // mp3: libmp3lame works, mp3_mf is not offered here.
    mp3->move_rows_between(true, {0});
    // Row 0 was libmp3lame. With it moved out, mp3_mf remains, so the list is not empty and the
    // message differs from the one for opus.
    EXPECT_EQ(desc(mp3), "There is no working encoder in selection. This format will not be available.");
    EXPECT_EQ(form.problems().size(), 2u);
    mp3->move_rows_between(false, {0});
    EXPECT_EQ(mp3->adapter()->accept(), acceptstate_ok);
    // Moving libmp3lame back takes the count from 2 to 1: opus still has nothing enabled.
    EXPECT_EQ(form.problems().size(), 1u);
    EXPECT_EQ(form.LblWarn->text(), "1 setting(s) must be checked.");
    // The unavailable one's caption and help.
    ASSERT_TRUE(store->setting_find("encoders_mp3", s));
    ASSERT_TRUE(s->have_choices(list));
    ASSERT_TRUE(list->find_choice_by_name("mp3_mf", c, false));
    EXPECT_FALSE(c->available());
    EXPECT_NE(c->choice_help().find("UNAVAILABLE:"), std::string::npos);
    // Leaves by Cancel while opus still carries its warning.
    form.BtCancelClick();
}

}  // namespace
