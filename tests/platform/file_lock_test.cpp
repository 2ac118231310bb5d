// Lock files: what named mutexes are here. They must exclude as locks do and
// disappear once the last holder lets go.
#include "platform/file_lock.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "platform/sys_error.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

using namespace orvid::platform;

namespace {

bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

TEST(FileLock, AcquireReleaseSequences) {
    // Each step: "+xA" takes an exclusive lock as holder A, "+sA" a shared
    // one, "-A" releases A; want: the step succeeds (or 183 for a refused
    // take); then whether the file exists after the step.
    struct Step {
        const char* op;
        bool granted;
        bool file_after;
    };
    struct Case {
        const char* why;
        std::vector<Step> steps;
    };
    const Case cases[] = {
        {"a lone exclusive holder removes its file", {{"+xA", true, true}, {"-A", true, false}}},
        {"the file stays while a shared holder remains",
         {{"+sA", true, true}, {"+sB", true, true}, {"-A", true, true}, {"-B", true, false}}},
        {"a held exclusive lock refuses both kinds, then is free again",
         {{"+xA", true, true},
          {"+xB", false, true},
          {"+sB", false, true},
          {"-A", true, false},
          {"+xB", true, true},
          {"-B", true, false}}},
        {"shared refuses exclusive", {{"+sA", true, true}, {"+xB", false, true}, {"-A", true, false}}},
        {"released and taken again many times", {{"+xA", true, true}, {"-A", true, false}, {"+sA", true, true},
                                                 {"-A", true, false}, {"+xA", true, true}, {"-A", true, false}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        orvid::test::TempDir dir;
        const std::string path = dir.file("cvt_0123.lock");
        int fds[2] = {-1, -1};
        for (const Step& s : c.steps) {
            SCOPED_TRACE(s.op);
            const std::string op = s.op;
            const int who = op.back() - 'A';
            if (op[0] == '+') {
                int32_t status = 0;
                const int fd = lock_file_try(path, op[1] == 'x', status);
                EXPECT_EQ(fd >= 0, s.granted);
                EXPECT_EQ(status, s.granted ? ERROR_SUCCESS : ERROR_ALREADY_EXISTS);
                if (fd >= 0) fds[who] = fd;
            } else {
                lock_file_release(fds[who]);
                fds[who] = -1;
            }
            EXPECT_EQ(exists(path), s.file_after);
        }
        for (int fd : fds) lock_file_release(fd);
    }
}

TEST(FileLock, FileLeftByACrashedHolderIsReusedAndRemoved) {
    orvid::test::TempDir dir;
    const std::string path = dir.file("YUQPIPE_{X}.lock");
    orvid::test::write_file(path, "");  // its holder died without releasing
    EXPECT_FALSE(lock_file_is_held(path));
    int32_t status = 0;
    const int fd = lock_file_try(path, true, status);
    ASSERT_GE(fd, 0) << status;
    EXPECT_TRUE(lock_file_is_held(path));
    lock_file_release(fd);
    EXPECT_FALSE(exists(path));
    EXPECT_FALSE(lock_file_is_held(path));
}

TEST(FileLock, TwoProcessesContendingNeverHoldItTogether) {
    // Both processes take and release the same name as fast as they can;
    // every holder checks that nobody else is inside. A take that lands on a
    // file its last holder has just removed must not count as a lock.
    orvid::test::TempDir dir;
    const std::string path = dir.file("thumb_1.lock");
    void* shared = ::mmap(nullptr, sizeof(std::atomic<int>) * 2, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(shared, MAP_FAILED);
    auto* inside = new (shared) std::atomic<int>(0);
    auto* overlaps = new (inside + 1) std::atomic<int>(0);
    constexpr int kRounds = 5000;
    auto contend = [&] {
        for (int taken = 0; taken < kRounds;) {
            int32_t status = 0;
            const int fd = lock_file_try(path, true, status);
            if (fd < 0) continue;
            bool overlap = inside->fetch_add(1) != 0;
            // Stay inside a little, so that a second holder would be seen.
            for (int spin = 0; spin < 2000 && !overlap; ++spin) overlap = inside->load() != 1;
            if (overlap) overlaps->fetch_add(1);
            inside->fetch_sub(1);
            lock_file_release(fd);
            ++taken;
        }
    };
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        contend();
        ::_exit(0);
    }
    orvid::test::ChildProcess other(child);
    contend();
    EXPECT_EQ(other.wait_exit(300), 0);
    EXPECT_EQ(overlaps->load(), 0) << "both processes held the lock at once";
    EXPECT_FALSE(exists(path)) << "a lock file was left after the last release";
    ::munmap(shared, sizeof(std::atomic<int>) * 2);
}
