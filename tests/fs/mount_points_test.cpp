/*
 * Checks how a path is assigned to the mount point it lies on, from parsing the kernel's table to
 * following links from one drive to another. The parsing and the matching run on fixed text and a
 * fixed list of points, so their results do not depend on the machine. The tests that use the live
 * table skip when findmnt cannot be run or when /proc or /dev is no mount. Placing a path gets its
 * look at a single name as a callback, so a test can refuse the looks on one drive and send the
 * others to look_at_name on real files.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <sstream>
#include <utility>

#include "fs/mount_points.h"
#include "support/temp_dir.h"

using namespace orvid::fs;

TEST(MountPoints, ParseTakesTheFifthFieldUnescaped) {
    // The doubled backslashes put octal escapes into the text: \040 is a space, \011 a tab and
    // \134 a backslash. In the third line the fourth field, /sub, is the root inside that file
    // system and must not be taken for the mount point.
    const std::string text =
        "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
        "40 22 0:35 / /media/My\\040Drive rw,nosuid - fuseblk /dev/sdb1 rw\n"
        "41 22 0:36 /sub /mnt/tab\\011back\\134slash rw - tmpfs tmpfs rw\n"
        "garbage\n"
        "\n";
    // The line with too few fields and the empty line add no entry and do not stop the parsing.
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
    // In raw mode findmnt writes unusual characters as \x and hex digits, so such a line cannot be
    // compared with an unescaped name.
    for (std::string line; std::getline(lines, line);)
        if (!line.empty() && line.find("\\x") == std::string::npos) listed.push_back(line);  // escaped: left out
    std::vector<std::string> read = mount_points();
    // Drops from this side the names findmnt would have escaped, so that both lists leave out the
    // same mounts.
    std::erase_if(read, [](const std::string& p) { return p.find_first_of(" \t\n\\") != std::string::npos; });
    // Only the order is evened out. Duplicates stay, so two mounts stacked on one folder must
    // appear twice in both lists.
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
    // For /mnt/ab/x.mkv the text /mnt/a is a prefix, but the next character is b and not a slash,
    // so only "/" is left. /mnt/a/../ab/x first becomes /mnt/ab/x and ends the same way.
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

// Paths through real links in a temporary folder, placed on the drives of
// this process's mount table. /dev stands for a drive that does not answer:
// the look refuses it, and the placing must never look at a name on it.
TEST(MountPoints, APathIsPlacedWhereItsLinksLead) {
    namespace sfs = std::filesystem;
    const std::vector<std::string> points = mount_points();
    const auto mounted = [&](const std::string& p) { return std::find(points.begin(), points.end(), p) != points.end(); };
    if (!mounted("/proc") || !mounted("/dev")) GTEST_SKIP() << "no /proc or /dev mount here";
    orvid::test::TempDir dir;
    // The expected paths below are built from t, so t itself must hold no links; otherwise the
    // resolved results would differ from it.
    const std::string t = sfs::canonical(dir.path()).string();
    const std::string here = mount_point_of(t, points);
    // The expected drives and the refused looks below assume that the temporary folder is on
    // neither of these two.
    ASSERT_NE(here, "/proc");
    ASSERT_NE(here, "/dev");
    sfs::create_directories(t + "/d/sub");
    orvid::test::write_file(t + "/d/f", "x");
    const std::pair<const char*, const char*> links[] = {
        {"proc", "/proc"},       {"a", "b"},           {"b", "proc"},       {"d/sub/r", "../f"},
        {"dev", "/dev/stdin"},   {"via", "dev"},       {"dl", "nothing/x"}, {"dp", "/proc/nothing-here"},
        {"up", "d/sub"},         {"sys", "/proc/sys"}, {"loop1", "loop2"},  {"loop2", "loop1"},
    };
    // A link can be made before its target exists, so the order of the table does not matter: "a"
    // comes before "b".
    for (const auto& [name, target] : links) sfs::create_symlink(target, t + "/" + name);

    // The drives of the temporary folder's own path (one, unless a folder
    // above it is mounted apart).
    const auto real_look = [](const std::string& name, const std::string&) -> std::optional<TNameLook> {
        return look_at_name(name);
    };
    // Taken from place_path itself, because the number of drives above the temporary folder
    // depends on the machine.
    const std::vector<std::string> temp_drives = place_path(t, points, real_look).drives;
    const auto with_temp = [&](std::vector<std::string> more) {
        more.insert(more.end(), temp_drives.begin(), temp_drives.end());
        return more;
    };

    struct Case {
        std::string path;
        std::string resolved;
        std::string reached;
        std::vector<std::string> drives;
        bool placed;
        const char* why;
    };
    // Where the look is refused, the walk stops at the drive and drops the rest: via leads to dev
    // and on to /dev/stdin, so via/x ends as /dev with placed false. A missing name is an answer,
    // so dangling links still count as placed.
    const std::vector<Case> cases = {
        {t + "/d/f", t + "/d/f", here, with_temp({}), true, "a plain path"},
        {t + "/proc/meminfo", "/proc/meminfo", "/proc", with_temp({"/proc"}), true, "a link to another drive"},
        {t + "/a/meminfo", "/proc/meminfo", "/proc", with_temp({"/proc"}), true, "a chain of links to another drive"},
        {t + "/d/sub/r", t + "/d/f", here, with_temp({}), true, "a relative link, from the link's folder"},
        {t + "/dev", "/dev", "/dev", with_temp({"/dev"}), false, "a link to a link on the drive that does not answer"},
        {t + "/via/x", "/dev", "/dev", with_temp({"/dev"}), false, "a chain into it"},
        {"/dev/stdin/x", "/dev", "/dev", {"/dev"}, false, "a path written on it"},
        {t + "/dl", t + "/nothing", here, with_temp({}), true, "a dangling link ends where its target is missing"},
        {t + "/dp", "/proc/nothing-here", "/proc", with_temp({"/proc"}), true, "a dangling link into another drive"},
        {t + "/up/../f", t + "/d/f", here, with_temp({}), true, "\"..\" after a link leaves the link's target"},
        {t + "/sys/../meminfo", "/proc/meminfo", "/proc", with_temp({"/proc"}), true,
         "\"..\" after a link to another drive"},
        {t + "/loop1/x", t + "/loop1", here, with_temp({}), true, "a loop of links ends after 40"},
        {"relative/x", "relative/x", "/", {"/"}, true, "not absolute: by its spelling"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.why) + ": " + c.path);
        std::vector<std::string> looked;
        const auto look = [&](const std::string& name, const std::string& point) -> std::optional<TNameLook> {
            EXPECT_EQ(point, mount_point_of(name, points)) << name;
            if (point == "/dev") return std::nullopt;
            // Recorded after the refusal, so the last loop catches a name below /dev that was
            // handed over with some other point.
            looked.push_back(name);
            return look_at_name(name);
        };
        const TPathPlace p = place_path(c.path, points, look);
        EXPECT_EQ(p.resolved, c.resolved);
        EXPECT_EQ(p.reached, c.reached);
        // The drives must come back sorted and without repeats: /proc and a temporary drive "/"
        // give {"/", "/proc"}.
        std::vector<std::string> want = c.drives;
        std::sort(want.begin(), want.end());
        want.erase(std::unique(want.begin(), want.end()), want.end());
        EXPECT_EQ(p.drives, want);
        EXPECT_EQ(p.placed, c.placed);
        for (const auto& name : looked) EXPECT_FALSE(name == "/dev" || name.starts_with("/dev/")) << name;
    }
}

TEST(MountPoints, ANameIsLookedAtWithoutFollowingIt) {
    orvid::test::TempDir dir;
    std::filesystem::create_directory(dir.file("folder"));
    orvid::test::write_file(dir.file("file"), "x");
    std::filesystem::create_symlink("folder", dir.file("link"));
    using K = TNameLook::ekind;
    // The comparison with an optional holds only when it has a value, so a missing name is
    // reported as a kind and not as an empty optional. A link gives its stored text, "folder", not
    // a full path.
    EXPECT_EQ(look_at_name(dir.file("folder")), (TNameLook{K::folder, ""}));
    EXPECT_EQ(look_at_name(dir.file("file")), (TNameLook{K::other, ""}));
    EXPECT_EQ(look_at_name(dir.file("link")), (TNameLook{K::link, "folder"}));
    EXPECT_EQ(look_at_name(dir.file("none")), (TNameLook{K::missing, ""}));
}
