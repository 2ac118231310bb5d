#include "support/test_alone.h"

#include <gtest/gtest.h>

#include <vector>

#include "support/temp_dir.h"

extern char** environ;

namespace orvid::test {

namespace {

std::vector<std::string>& start_environment() {
    static std::vector<std::string> kept;
    return kept;
}

}  // namespace

void keep_start_environment() {
    auto& kept = start_environment();
    kept.clear();
    for (char** e = environ; e && *e; ++e) kept.emplace_back(*e);
}

bool TAloneRun::passed() const {
    return status == 0 && output.find("[  PASSED  ] 1 test.") != std::string::npos &&
           output.find("[  SKIPPED ]") == std::string::npos;
}

bool TAloneRun::skipped() const { return status == 0 && output.find("[  SKIPPED ] 1 test,") != std::string::npos; }

TAloneRun run_test_alone(const std::string& full_name) {
    TAloneRun run;
    // Named by --gtest_filter, the child takes no shard of a sharded run.
    run.status = run_capture({"/proc/self/exe", "--gtest_also_run_disabled_tests", "--gtest_filter=" + full_name},
                             &run.output, start_environment().empty() ? nullptr : &start_environment());
    return run;
}

std::string current_test_name() {
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    return info ? std::string(info->test_suite_name()) + "." + info->name() : std::string();
}

}  // namespace orvid::test
