// Compiled into every test executable: sets the environment the tests expect
// before main runs (ctest's per-test environment cannot carry several
// variables through test discovery). Values already set win.
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

namespace {
// True when the command line names the tests to run (--gtest_filter), as a
// test does that starts its own executable again for one test.
bool names_its_tests() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string flag = "--gtest_filter=";
    for (size_t at = 0; at < all.size(); at = all.find('\0', at) + 1) {
        if (all.compare(at, flag.size(), flag) == 0) return true;
        if (all.find('\0', at) == std::string::npos) break;
    }
    return false;
}

struct TestEnvironment {
    TestEnvironment() {
        ::setenv("ORVID_TEST_DATA", ORVID_TEST_DATA_DIR, 0);
        ::setenv("ORVID_BUILD_DIR", ORVID_BUILD_DIR_PATH, 0);
        ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
        // A shard of a one-process run (ctest's "whole" entries) hands its
        // shard to the children it starts; a child that names its tests runs
        // them all.
        if (names_its_tests()) {
            ::unsetenv("GTEST_TOTAL_SHARDS");
            ::unsetenv("GTEST_SHARD_INDEX");
        }
    }
};
const TestEnvironment test_environment;
}  // namespace
