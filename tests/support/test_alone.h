// tests/support/test_alone.h
#pragma once
#include <string>

namespace orvid::test {

// One test of this test program run again, alone, in a fresh process of the
// same executable (its sanitizers included) with the environment this
// process started with (what earlier tests set is not passed on); the
// child's standard error goes where this process's goes.
struct TAloneRun {
    int status = -1;     // the exit status (-1 when it could not run)
    std::string output;  // its standard output
    bool passed() const;
    bool skipped() const;
};
// full_name is "Suite.Test".
TAloneRun run_test_alone(const std::string& full_name);
// The same run in a mount namespace of its own (unshare, mounts private), so
// that whatever ends that process, its mounts end with it; the child sees
// in_own_mounts() true. Status -2 when no such namespace can be had here
// (unshare said why on standard error).
TAloneRun run_test_with_own_mounts(const std::string& full_name);
bool in_own_mounts();
// What a skipped run gave as its reason (the line after its "Skipped").
std::string skip_reason(const TAloneRun& run);
// The running test's full name.
std::string current_test_name();
// Keeps the environment as it is now as the one run_test_alone gives its
// child (the test environment calls it before main; without it the child
// gets the environment of the moment).
void keep_start_environment();

}  // namespace orvid::test

// In a test's body: unless this process is that run already, runs the
// running test again in a mount namespace of its own, takes its result as
// this test's (passed, skipped with the child's reason, or failed with its
// output) and returns from the test.
#define ORVID_TEST_IN_OWN_MOUNTS()                                                                              \
    do {                                                                                                        \
        if (!::orvid::test::in_own_mounts()) {                                                                  \
            const auto own_mounts_run_ =                                                                        \
                ::orvid::test::run_test_with_own_mounts(::orvid::test::current_test_name());                    \
            if (own_mounts_run_.status == -2)                                                                   \
                GTEST_SKIP() << "no mount namespace of its own can be had here (unshare: see above)";           \
            if (own_mounts_run_.skipped()) GTEST_SKIP() << ::orvid::test::skip_reason(own_mounts_run_);         \
            EXPECT_TRUE(own_mounts_run_.passed())                                                               \
                << "in a mount namespace of its own, exit status " << own_mounts_run_.status << ":\n"           \
                << own_mounts_run_.output;                                                                      \
            return;                                                                                             \
        }                                                                                                       \
    } while (0)
