// tests/support/exit_signals.cpp
#include "support/exit_signals.h"

#include <csignal>
#include <initializer_list>
#include <unistd.h>

namespace orvid::test {

namespace {

// Runs as a signal handler, so it keeps to async-signal-safe calls; _exit runs no atexit handlers
// or static destructors. SIGTERM (15) gives 143, SIGINT (2) gives 130.
void end_test_program(int sig) {
    static const char said[] = "\nTest program ended by a signal\n";
    [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, said, sizeof said - 1);
    ::_exit(128 + sig);
}

}  // namespace

void keep_test_exit_signals() {
    struct sigaction sa {};
    sa.sa_handler = end_test_program;
    sigemptyset(&sa.sa_mask);
    for (const int sig : {SIGTERM, SIGINT}) ::sigaction(sig, &sa, nullptr);
}

}  // namespace orvid::test
