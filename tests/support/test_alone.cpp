/*
 * Runs one test again in a child process of the same executable and judges it by exit status and
 * googletest's printed summary. run_test_alone starts the executable directly;
 * run_test_with_own_mounts goes through unshare and marks the child with a variable that
 * in_own_mounts looks for. Both pass on the environment kept earlier, or the present one when none
 * was kept.
 */
#include "support/test_alone.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <vector>

#include "support/temp_dir.h"

extern char** environ;

namespace orvid::test {

namespace {

// A local static is built on first use, so a static initialiser in another source file can fill it
// before main.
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

// Status 0 is not enough: a skipped test, or a filter that matches nothing, can also end with 0.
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

namespace {
constexpr const char* kOwnMounts = "ORVID_TEST_OWN_MOUNTS";
}  // namespace

bool in_own_mounts() { return std::getenv(kOwnMounts) != nullptr; }

TAloneRun run_test_with_own_mounts(const std::string& full_name) {
    TAloneRun run;
    std::string out;
    // A trial run of `true` tells a missing namespace (-2) from a test that fails.
    if (run_capture({"unshare", "--mount", "--propagation", "private", "true"}, &out) != 0) {
        run.status = -2;
        return run;
    }
    std::vector<std::string> env = start_environment();
    if (env.empty())
        for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
    env.push_back(std::string(kOwnMounts) + "=1");
    // The link is resolved here because in unshare's process /proc/self/exe would name unshare.
    run.status = run_capture({"unshare", "--mount", "--propagation", "private", "--",
                              std::filesystem::read_symlink("/proc/self/exe").string(),
                              "--gtest_also_run_disabled_tests", "--gtest_filter=" + full_name},
                             &run.output, &env);
    return run;
}

std::string skip_reason(const TAloneRun& run) {
    const size_t at = run.output.find("Skipped\n");
    if (at == std::string::npos) return run.output;
    // 8 is the length of "Skipped\n". For "Skipped\nno root\n" the next newline is at 15, so 15 -
    // 0 - 8 = 7 characters are taken.
    return run.output.substr(at + 8, run.output.find('\n', at + 8) - at - 8);
}

std::string current_test_name() {
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    return info ? std::string(info->test_suite_name()) + "." + info->name() : std::string();
}

}  // namespace orvid::test
