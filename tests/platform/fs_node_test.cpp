// File identity: the one answer to "are these the same file" that the task's
// output, the rows' renames, the program's own file and the lock files rely on.
#include "platform/fs_node.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "support/temp_dir.h"

using namespace orvid::platform;
namespace fsys = std::filesystem;

namespace {

// A file, a hard link and a symbolic link to it, a twin with the same
// content, a folder to spell paths through and a link that leads nowhere.
struct NodeIdentity : ::testing::Test {
    void SetUp() override {
        orvid::test::write_file(dir.file("file.txt"), "hello");
        orvid::test::write_file(dir.file("twin.txt"), "hello");
        fsys::create_hard_link(dir.path() / "file.txt", dir.path() / "hard");
        fsys::create_symlink("file.txt", dir.path() / "to_file");
        fsys::create_symlink("nowhere", dir.path() / "dangling");
        fsys::create_directory(dir.path() / "folder");
    }
    orvid::test::TempDir dir;
};

struct Fd {
    int fd;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

TEST_F(NodeIdentity, SameFileOfTwoPaths) {
    const std::string file = dir.file("file.txt");
    struct Case {
        std::string a, b;
        bool same;
        const char* why;
    };
    const Case cases[] = {
        {file, file, true, "the same path"},
        {dir.file("missing"), dir.file("missing"), true, "the same path names the same file, existing or not"},
        {file, dir.file("hard"), true, "a hard link is the same file"},
        {dir.file("to_file"), file, true, "a link is followed"},
        {dir.file("folder") + "/../file.txt", file, true, "a spelling through .. reaches the same node"},
        {dir.str() + "//./file.txt", file, true, "doubled and . components"},
        {"/proc/self/root" + file, file, true, "a path through another root of the same tree"},
        {dir.file("FILE.TXT"), file, false, "another case is another name here"},
        {dir.file("twin.txt"), file, false, "the same content in another file"},
        {dir.file("missing"), file, false, "one of them missing"},
        {dir.file("missing"), dir.file("also_missing"), false, "two missing files are not one"},
        {dir.file("dangling"), dir.file("nowhere"), false, "a dangling link reaches no file"},
        {dir.file("folder"), file, false, "a folder beside the file"},
        {"", "", false, "no path names no file"},
        {"", file, false, "an empty path names none"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(same_file(c.a, c.b), c.same);
        EXPECT_EQ(same_file(c.b, c.a), c.same) << "the answer does not depend on the order";
    }
}

// A descriptor against what a path names now: the lock files' test that a
// lock is on the file their name still leads to.
TEST_F(NodeIdentity, SameFileOfADescriptorAndAPath) {
    Fd held{::open(dir.file("file.txt").c_str(), O_RDONLY | O_CLOEXEC)};
    ASSERT_GE(held.fd, 0);
    struct Case {
        std::string path;
        bool follow, same;
        const char* why;
    };
    const Case cases[] = {
        {dir.file("file.txt"), false, true, "the path it was opened with"},
        {dir.file("hard"), false, true, "a hard link"},
        {dir.file("to_file"), true, true, "a link, followed"},
        {dir.file("to_file"), false, false, "a link not followed names only itself"},
        {dir.file("twin.txt"), false, false, "another file"},
        {dir.file("missing"), false, false, "nothing there"},
        {"", false, false, "no path"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(same_file(held.fd, c.path, c.follow), c.same);
    }
    EXPECT_FALSE(same_file(-1, dir.file("file.txt"), false)) << "no descriptor";
    // The name now leads to a new file: the held one is no longer it.
    ASSERT_EQ(::unlink(dir.file("file.txt").c_str()), 0);
    orvid::test::write_file(dir.file("file.txt"), "hello");
    EXPECT_FALSE(same_file(held.fd, dir.file("file.txt"), false));
    EXPECT_TRUE(same_file(held.fd, dir.file("hard"), false)) << "its other name still leads to it";
}
