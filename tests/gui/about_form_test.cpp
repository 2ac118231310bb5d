// The about window without an engine, and the computer id it shows.
#include <gtest/gtest.h>

#include <cstdio>

#include "engine/engine_preparation.h"
#include "fs/system_info.h"
#include "gui/about_form.h"
#include "offscreen_app.h"

using namespace orvid;
using namespace orvid::gui;

TEST(About, WithoutEngineShowsAbsentAndDashes) {
    test::offscreen_app();
    // Has to come before the form is made, so that an engine prepared by an earlier test is not
    // shown.
    engine::release_engine_binaries();
    TAboutForm form;
    form.show();
    auto* l = form.details();
    ASSERT_EQ(l->topLevelItemCount(), 5);
    EXPECT_EQ(l->topLevelItem(1)->text(1), "absent");
    EXPECT_EQ(l->topLevelItem(2)->text(1), "-");
    EXPECT_EQ(l->topLevelItem(3)->text(1), "-");
}

TEST(About, ComputerIdIsTheMachineHashInHex) {
    const uint64_t h = fs::get_machine_hash();
    const std::string id = about_computer_id();
    // A zero hash stands for no id, and the text is then empty, not sixteen zeros.
    if (h == 0) {
        EXPECT_TRUE(id.empty());
        return;
    }
    // 64 bits at four per digit; leading zeros are kept.
    ASSERT_EQ(id.size(), 16u);
    EXPECT_EQ(std::stoull(id, nullptr, 16), h);
    // stoull takes lower case as well, so upper case needs its own check.
    EXPECT_EQ(id.find_first_not_of("0123456789ABCDEF"), std::string::npos);
}
