#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "fs/mount_points.h"
#include "support/temp_dir.h"

using namespace orvid::fs;

TEST(MountPoints, ParseTakesTheFifthFieldUnescaped) {
    const std::string text =
        "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
        "40 22 0:35 / /media/My\\040Drive rw,nosuid - fuseblk /dev/sdb1 rw\n"
        "41 22 0:36 /sub /mnt/tab\\011back\\134slash rw - tmpfs tmpfs rw\n"
        "garbage\n"
        "\n";
    const std::vector<std::string> want{"/", "/media/My Drive", "/mnt/tab\tback\\slash"};
    EXPECT_EQ(parse_mount_points(text), want);
}

// The kernel's table read here is the one findmnt lists.
TEST(MountPoints, TheTableIsFindmnts) {
    std::string out;
    if (orvid::test::run_capture({"findmnt", "--raw", "--noheadings", "--output", "TARGET"}, &out) != 0)
        GTEST_SKIP() << "no findmnt here";
    std::vector<std::string> listed;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);)
        if (!line.empty() && line.find("\\x") == std::string::npos) listed.push_back(line);  // escaped: left out
    std::vector<std::string> read = mount_points();
    std::erase_if(read, [](const std::string& p) { return p.find_first_of(" \t\n\\") != std::string::npos; });
    std::sort(listed.begin(), listed.end());
    std::sort(read.begin(), read.end());
    EXPECT_EQ(read, listed);
}

TEST(MountPoints, APathLiesOnTheLongestPointThatHoldsItByWholeNames) {
    const std::vector<std::string> points{"/", "/mnt/a", "/mnt/a/b", "/media/usb/"};
    struct Case {
        const char* path;
        const char* point;
        const char* why;
    };
    const Case cases[] = {
        {"/mnt/a/b/c.mkv", "/mnt/a/b", "the longest point wins"},
        {"/mnt/a/x.mkv", "/mnt/a", "a point holds what lies under it"},
        {"/mnt/ab/x.mkv", "/", "by whole names: /mnt/a does not hold /mnt/ab"},
        {"/mnt/a", "/mnt/a", "a point holds itself"},
        {"/media/usb/clip.mp4", "/media/usb", "a point written with a trailing slash"},
        {"/mnt/a/../ab/x", "/", "dot-dot is taken as written before matching"},
        {"relative/x", "/", "not absolute"},
        {"", "/", "nothing"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(mount_point_of(c.path, points), c.point);
    }
}
