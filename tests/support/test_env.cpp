// Compiled into every test executable: sets the environment the tests expect
// before main runs (ctest's per-test environment cannot carry several
// variables through test discovery). Values already set win. It also checks
// the skips of a run of several tests (see SkipsInARunOfSeveral).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "support/test_alone.h"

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
        orvid::test::keep_start_environment();
    }
};
const TestEnvironment test_environment;

// A test that skips in a run of several tests in one process (ctest's
// "whole" entries) but not alone skips because of what an earlier test left
// behind, and so never runs there while the run passes: that fails the run.
// A skip that the test makes alone as well (root only, a tool missing, a
// helper run by another test) is told in one line and passes.
class SkipsInARunOfSeveral : public ::testing::Environment {
public:
    void TearDown() override {
        const ::testing::UnitTest& unit = *::testing::UnitTest::GetInstance();
        if (unit.test_to_run_count() < 2) return;
        for (int i = 0; i < unit.total_test_suite_count(); ++i) {
            const ::testing::TestSuite& suite = *unit.GetTestSuite(i);
            for (int j = 0; j < suite.total_test_count(); ++j) {
                const ::testing::TestInfo& test = *suite.GetTestInfo(j);
                if (!test.should_run() || !test.result()->Skipped()) continue;
                const std::string name = std::string(suite.name()) + "." + test.name();
                const orvid::test::TAloneRun alone = orvid::test::run_test_alone(name);
                if (alone.skipped()) {
                    std::printf("[ SKIPPED  ] %s skips alone as well: %s\n", name.c_str(), skip_text(test).c_str());
                    continue;
                }
                ADD_FAILURE() << name << " skipped in this run of several tests but "
                              << (alone.passed() ? "passes" : "does not skip") << " alone: it depends on what an "
                              << "earlier test of the process left. Its skip: " << skip_text(test)
                              << "\nAlone:\n" << alone.output;
            }
        }
    }

private:
    static std::string skip_text(const ::testing::TestInfo& test) {
        const ::testing::TestResult& r = *test.result();
        for (int k = 0; k < r.total_part_count(); ++k)
            if (r.GetTestPartResult(k).skipped()) return r.GetTestPartResult(k).message();
        return {};
    }
};
::testing::Environment* const skips_in_a_run_of_several = ::testing::AddGlobalTestEnvironment(new SkipsInARunOfSeveral);
}  // namespace
