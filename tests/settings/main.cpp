// Test main of the settings layer. With "--settings-save-loop <file>" the
// binary is a helper that saves a settings file over and over until it is
// killed, for the test of a save cut short.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "base/runtime.h"
#include "settings/orvid_settings.h"
#include "settings/settings_internal.h"

namespace {

int save_loop(const std::string& path) {
    using namespace orvid::settings;
    auto store = new_app_settings();
    store->build_settings(path, &orvid_settings_builder);
    if (!store->wait_built(30000) || store->settings_state() != ss_ready) return 2;
    std::printf("ready\n");
    std::fflush(stdout);
    for (int i = 0;; ++i) {
        // Long texts make each write take a while, so a kill lands inside one.
        std::string text(200000 + (i % 7) * 1000, static_cast<char>('a' + i % 26));
        store->commit_value("lang_translator_id", orvid::base::TValue::from(text));
        if (!store->save_settings_file(false)) return 3;
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--settings-save-loop") == 0) {
        orvid::base::runtime_startup();
        return save_loop(argv[2]);
    }
    orvid::base::runtime_startup();
    ::testing::InitGoogleTest(&argc, argv);
    int rc = RUN_ALL_TESTS();
    orvid::base::runtime_shutdown();
    return rc;
}
