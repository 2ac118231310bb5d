// The encoder cache of Debian's ffmpeg, in a working folder that may be
// shared: what cannot be used is dropped without waiting on it, and the
// catalogue says why, once, for the engine's log.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "base/json_text.h"
#include "ffmpeg/encoder_dictionary.h"
#include "ffmpeg_support.h"

using namespace orvid::ffmpeg;

TEST(EncoderCache, RefusedOrDamagedCachesAreDroppedAndToldOnce) {
    orvid::test::TempDir engine;  // holds no programs: the ones on PATH answer
    std::shared_ptr<orvid::proc::IBinary> bin;
    ASSERT_TRUE(new_ffmpeg_binary(bin, engine.str(), orvid::fs::KF_COMMON_APPDATA));
    const std::string name = "encoders_dict-" + orvid::ffmpeg::testing::sha1sum("/usr/bin/ffmpeg") + ".json";
    struct Case {
        const char* why;
        std::function<void(const std::string&)> make;
        std::string problem;  // after "was not used: "; empty: nothing to tell
    };
    const Case cases[] = {
        {"a FIFO", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
         "the file is not a regular file (a FIFO)"},
        {"a link to /dev/zero", [](const std::string& p) { std::filesystem::create_symlink("/dev/zero", p); },
         "the file is not a regular file (a character device)"},
        {"a sparse file beyond the bound",
         [](const std::string& p) {
             orvid::test::write_file(p, "{}");
             ASSERT_EQ(::truncate(p.c_str(), 5 << 20), 0);
         },
         "the file is too large (5242880 bytes, at most 4194304)"},
        {"nested deeper than any cache",
         [](const std::string& p) { orvid::test::write_file(p, std::string(200, '[') + std::string(200, ']')); },
         "it is not JSON: " + orvid::base::json_too_deep_text()},
        {"JSON, but no object", [](const std::string& p) { orvid::test::write_file(p, "[1, 2]"); },
         "its JSON text is no object"},
        {"no cache yet (the first start)", [](const std::string&) {}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        orvid::test::TempDir work;
        c.make(work.file(name));
        auto d = std::make_shared<TEncoderDictionary>();
        d->init();
        d->set_working_directory(work.str());
        d->set_ffmpeg_binary(bin);  // reads the cache
        const std::string told = d->take_json_load_problem();
        EXPECT_EQ(told, c.problem.empty() ? std::string()
                                          : "The encoder cache \"" + work.file(name) + "\" was not used: " + c.problem +
                                                "; the encoders are tested again");
        EXPECT_EQ(d->take_json_load_problem(), "") << "told once";
        for (const auto& e : d->all_encoders()) EXPECT_NE(e->test_state(), ecodec_test_state::tested_working);
    }
}
