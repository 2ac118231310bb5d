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
// The running test's full name.
std::string current_test_name();
// Keeps the environment as it is now as the one run_test_alone gives its
// child (the test environment calls it before main; without it the child
// gets the environment of the moment).
void keep_start_environment();

}  // namespace orvid::test
