// tests/fs/as_nobody.h
#pragma once
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/fs_node.h"
#include "support/temp_dir.h"

namespace orvid::test {

// A temporary folder of the user 65534's own, for a child run as that user:
// the caller's $TMPDIR may be one only its owner enters. Made in /tmp, which
// every user may enter; removed with what the child left in it.
class NobodysTempDir {
public:
    NobodysTempDir() {
        std::string tmpl = "/tmp/orvid-nobody-XXXXXX";
        if (!::mkdtemp(tmpl.data())) return;
        if (::chown(tmpl.c_str(), 65534, 65534) == 0) path_ = tmpl;
        else ::rmdir(tmpl.c_str());
    }
    ~NobodysTempDir() {
        std::error_code ec;
        if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    }
    NobodysTempDir(const NobodysTempDir&) = delete;
    NobodysTempDir& operator=(const NobodysTempDir&) = delete;
    // Empty when it could not be made (the child then keeps $TMPDIR).
    const std::string& str() const { return path_; }

private:
    std::string path_;
};

// Runs one disabled test of this program as the unprivileged user 65534,
// with ORVID_PROBE_PATH=path in its environment and a temporary folder it
// may write as its $TMPDIR, and returns what it printed after "RESULT=".
// False when setpriv cannot run it.
inline bool run_test_as_nobody(const std::string& test_name, const std::string& path, std::string& result) {
    NobodysTempDir tmp;
    std::vector<std::string> argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "env",
                                     "ORVID_PROBE_PATH=" + path};
    if (!tmp.str().empty()) argv.push_back("TMPDIR=" + tmp.str());
    argv.insert(argv.end(),
                {platform::program_path(), "--gtest_also_run_disabled_tests", "--gtest_filter=" + test_name});
    std::string out;
    const int rc = run_capture(argv, &out);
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
