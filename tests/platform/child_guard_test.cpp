// The guard the tests own their processes through: a child that ignores
// SIGTERM is still ended and reaped when the guard goes away by an
// exception, and a child started with the defaults holds none of the test's
// descriptors (its standard output, a pipe the test made without
// close-on-exec), so a reader of those sees their end while it runs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <string>

#include "support/child_process.h"

namespace {

using orvid::test::ChildProcess;
using orvid::test::ChildStdio;
using orvid::test::start_child;

// Whether the read end of a pipe reaches its end (every writer closed)
// within 60 s, its data skipped.
bool sees_end(int fd) {
    for (;;) {
        pollfd p {fd, POLLIN, 0};
        if (::poll(&p, 1, 60000) <= 0) return false;
        char buf[256];
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n == 0) return true;
        if (n < 0 && errno != EINTR) return false;
    }
}

TEST(ChildGuard, EndsAndReapsAChildThatIgnoresSigtermWhenAnExceptionLeavesTheTest) {
    int out[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    pid_t pid = -1;
    try {
        ChildStdio io;
        io.out = out[1];
        ChildProcess child = start_child({"sh", "-c", "trap '' TERM; echo ready; exec sleep 600"}, io);
        pid = child.pid();
        ::close(out[1]);
        char c = 0;
        ASSERT_EQ(::read(out[0], &c, 1), 1) << "the child did not start";
        throw std::runtime_error("the test fails here");
    } catch (const std::runtime_error&) {
    }
    ::close(out[0]);
    ASSERT_GT(pid, 0);
    errno = 0;
    EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD) << "the guard has ended and reaped it";
}

TEST(ChildGuard, ChildHoldsNoneOfTheTestsDescriptors) {
    int as_stdout[2], other[2];
    ASSERT_EQ(::pipe(as_stdout), 0);
    ASSERT_EQ(::pipe(other), 0);  // no close-on-exec
    const int saved_stdout = ::dup(1);
    ASSERT_GE(saved_stdout, 0);
    ::fflush(stdout);
    ASSERT_EQ(::dup2(as_stdout[1], 1), 1);
    ChildProcess child;
    try {
        child = start_child({"sleep", "600"});
    } catch (...) {
        ::dup2(saved_stdout, 1);
        throw;
    }
    ::dup2(saved_stdout, 1);
    ::close(saved_stdout);
    ::close(as_stdout[1]);
    ::close(other[1]);
    EXPECT_TRUE(sees_end(as_stdout[0])) << "the child holds the test's standard output";
    EXPECT_TRUE(sees_end(other[0])) << "the child holds a descriptor of the test";
    EXPECT_TRUE(child.running()) << "the ends came while it runs";
    ::close(as_stdout[0]);
    ::close(other[0]);
}

}  // namespace
