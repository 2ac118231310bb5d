// The encoder catalogue's cache that the scenarios' homes start with: one
// new user's first start tests the encoders of the installed ffmpeg under
// the scenarios' test profile, and its cache is kept for them only when
// every software encoder ffmpeg offers passed its test (a run slowed past
// its limit or a broken library keeps none, so each scenario then tests
// for itself, as before). ctest runs it as the entry encoder_cache_seed,
// before the scenarios; it is disabled in a plain run of this program.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "ffmpeg/encoder_dictionary.h"
#include "gui/ffmpeg/encoder_cache_seed.h"
#include "gui/ffmpeg/program_in_process.h"
#include "support/temp_dir.h"

using namespace orvid;

TEST(EncoderCacheSeed, DISABLED_AFirstStartsCacheIsKeptWhenEverySoftwareEncoderWorks) {
    orvid::test::InProcessHome home(orvid::test::EncoderCache::untested);
    orvid::test::InProcessProgram program("{6C1E0B7A-3F52-4D8E-9A41-B27D5E8C0F93}");
    ASSERT_TRUE(program.start());
    auto catalogue = ffmpeg::get_encoder_dictionary();
    std::vector<std::string> broken;
    int working = 0;
    for (const auto& enc : catalogue->all_encoders()) {
        if (!enc->is_available() || !enc->flavors().contains(ffmpeg::ehw_flavor::software)) continue;
        if (enc->is_working())
            ++working;
        else
            broken.push_back(enc->codec_name() + " (" + enc->test_description() + ")");
    }
    EXPECT_GT(working, 0);
    EXPECT_TRUE(broken.empty()) << "software encoders whose test failed: " << ::testing::PrintToString(broken);
    const std::string work = orvid::test::default_working_folder();
    program.stop();
    if (!(working > 0 && broken.empty())) {
        orvid::test::drop_encoder_cache();  // an earlier run's cache is no better
        return;
    }
    ASSERT_EQ(orvid::test::keep_encoder_cache(work), 1);

    // A home made now starts with it, and its start tests nothing again: a
    // start that tested would have written the cache anew.
    orvid::test::InProcessHome seeded;
    const std::string seeded_work = orvid::test::default_working_folder();
    std::vector<std::string> kept;
    for (const auto& e : std::filesystem::directory_iterator(work))
        if (orvid::test::detail::is_encoder_cache(e)) kept.push_back(e.path().filename().string());
    ASSERT_EQ(kept.size(), 1u);
    const std::string before = orvid::test::read_file(seeded_work + "/" + kept[0]);
    ASSERT_FALSE(before.empty());
    orvid::test::InProcessProgram second("{6C1E0B7A-3F52-4D8E-9A41-B27D5E8C0F94}");
    ASSERT_TRUE(second.start());
    second.stop();
    EXPECT_EQ(orvid::test::read_file(seeded_work + "/" + kept[0]), before) << "the start wrote the cache anew";
}
