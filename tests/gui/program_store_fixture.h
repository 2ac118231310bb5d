// The program's settings store for the tests that draw its windows: built
// from the program's catalogue in the test's own folder, the encoder lists
// from the fake encoders, with the theme's CSS dictionary beside it. After
// each test the tooltip goes, the forms registry is emptied and its factor
// set back to 1.
#pragma once
#include <gtest/gtest.h>

#include <QToolTip>
#include <memory>

#include "gui/app_forms.h"
#include "gui/html_label.h"
#include "gui/theme.h"
#include "offscreen_app.h"
#include "settings/fake_encoders.h"
#include "settings/orvid_settings.h"
#include "settings/settings_internal.h"
#include "support/temp_dir.h"

namespace orvid::test {

template <typename Param>
class ProgramStoreTest : public ::testing::TestWithParam<Param> {
protected:
    void SetUp() override {
        offscreen_app();
        settings::test::use_fake_encoders();
        store = settings::new_app_settings();
        store->build_settings(dir.file("settings.json"), &settings::orvid_settings_builder);
        ASSERT_TRUE(store->wait_built(10000));
        gui::fill_theme_css(css);
    }
    void TearDown() override {
        QToolTip::hideText();
        gui::app_forms().update_scale(1.0f);
        for (int i = 0; i < static_cast<int>(gui::EAppForm::count_); ++i)
            gui::app_forms().set(static_cast<gui::EAppForm>(i), nullptr);
        store->clear();
    }

    TempDir dir;
    std::shared_ptr<settings::TAppSettings> store;
    gui::TCSSDictionary css;
};

}  // namespace orvid::test
