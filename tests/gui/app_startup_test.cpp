/*
 * Checks where the startup log goes: for a working folder ending in "work", with or without a
 * trailing slash, the file lies in the sibling "log" folder under a name of digit groups.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>

#include "gui/app_startup.h"
#include "log/log_module.h"
#include "support/temp_dir.h"
#include "support/scoped_env.h"

using orvid::gui::startup_log_file_path;

TEST(AppStartup, LogFileLiesBesideTheDefaultWorkingFolder) {
    orvid::test::TempDir tmp;
    orvid::test::ScopedEnv env;
    env.set("PROGRAMDATA", tmp.str());
    orvid::log::set_log_module_path_for_tests("/opt/x/orvid");
    struct Case {
        const char* folder;
        const char* expect_dir;
        const char* why;
    };
    const std::string t = tmp.path();
    const Case cases[] = {
        {"%programdata%/Yuq/orvid/1/work", "/Yuq/orvid/1/log/", "environment names only"},
        {"%programdata%/Yuq/orvid/1/work/", "/Yuq/orvid/1/log/", "a trailing delimiter"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        const std::string p = startup_log_file_path(c.folder);
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test.
        ASSERT_EQ(p.rfind(t + c.expect_dir, 0), 0u) << p;
        // What follows the folder must be the bare file name; the pattern admits no further slash.
        const std::string name = p.substr(t.size() + std::string(c.expect_dir).size());
        EXPECT_TRUE(std::regex_match(name, std::regex(R"(orvid\.\d{8}\.\d{6}\.\d{3}\.log)"))) << name;
    }
}
