// tests/fs/as_nobody.h
#pragma once
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/fs_node.h"
#include "support/temp_dir.h"

namespace orvid::test {

// Runs one disabled test of this program as the unprivileged user 65534,
// with ORVID_PROBE_PATH=path in its environment, and returns what it printed
// after "RESULT=". False when setpriv cannot run it.
inline bool run_test_as_nobody(const std::string& test_name, const std::string& path, std::string& result) {
    std::string out;
    const int rc = run_capture({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "env",
                                "ORVID_PROBE_PATH=" + path, platform::program_path(),
                                "--gtest_also_run_disabled_tests", "--gtest_filter=" + test_name},
                               &out);
    const auto at = out.find("RESULT=");
    if (rc != 0 || at == std::string::npos) {
        result = out;
        return false;
    }
    result = out.substr(at + 7, out.find('\n', at) - at - 7);
    return true;
}

// run_test_as_nobody for a child that looks for a fault that ends the
// process (std::terminate): a child that started and did not end normally
// fails the calling test. False when there is no result (the caller skips,
// with result saying why).
inline bool child_ran_as_nobody(const std::string& test_name, const std::string& path, std::string& result) {
    if (run_test_as_nobody(test_name, path, result)) return true;
    EXPECT_EQ(result.find("[ RUN      ]"), std::string::npos) << "the child did not end normally:\n" << result;
    return false;
}

// The path handed to a test run by run_test_as_nobody (empty otherwise).
inline std::string probe_path() {
    const char* p = std::getenv("ORVID_PROBE_PATH");
    return p ? p : "";
}

inline void print_result(const std::string& r) {
    std::printf("RESULT=%s\n", r.c_str());
    std::fflush(stdout);
}

}  // namespace orvid::test
