// tests/support/exit_signals.h
#pragma once

namespace orvid::test {

// SIGTERM and SIGINT end the test program at once (exit code 128 + the
// signal); its children go with it (the program's and the tests' children
// die with their parent). The program started in the test's own process
// installs handlers that only ask its GUI loop to end, which no test runs:
// a test that starts it calls this again afterwards, so that `timeout`,
// ctest or a user still ends the test program. Main thread.
void keep_test_exit_signals();

}  // namespace orvid::test
