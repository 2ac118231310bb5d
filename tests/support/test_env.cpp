// Compiled into every test executable: sets the environment the tests expect
// before main runs (ctest's per-test environment cannot carry several
// variables through test discovery). Values already set win.
#include <cstdlib>

namespace {
struct TestEnvironment {
    TestEnvironment() {
        ::setenv("ORVID_TEST_DATA", ORVID_TEST_DATA_DIR, 0);
        ::setenv("ORVID_BUILD_DIR", ORVID_BUILD_DIR_PATH, 0);
        ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    }
};
const TestEnvironment test_environment;
}  // namespace
