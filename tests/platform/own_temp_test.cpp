// The program's own temporary files: their names, which a start's sweep
// knows, and their life from the making to the rename or the removal.
#include "platform/own_temp.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "support/temp_dir.h"

using namespace orvid::platform;
using orvid::test::read_file;
using orvid::test::write_file;
namespace sfs = std::filesystem;

TEST(OwnTemp, NamesFitTheLimitAndAreKnownAgain) {
    struct Case {
        std::string target;
        const char* why;
    };
    // The rejected names below suggest a shape of dot, target name, dot, eight characters and
    // ".orvid-tmp", which adds 20 bytes. Of 255 that leaves 235 for the target's name, so 234 x's
    // plus the first byte of a two-byte character would fill it exactly, and a cut by bytes alone
    // would split that character.
    const Case cases[] = {
        {"/a/settings.json", "a usual name"},
        {"/a/" + std::string(250, 'x'), "a name at the limit is cut to fit"},
        {"/a/" + std::string(234, 'x') + "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", "cut between characters"},
        {"relative.json", "no folder"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        const std::string p = own_temp_path(c.target);
        const std::string name = sfs::path(p).filename().string();
        // A rename cannot cross file systems, so the temporary has to sit in its target's folder;
        // for a relative target both parents are empty.
        EXPECT_EQ(sfs::path(p).parent_path(), sfs::path(c.target).parent_path());
        EXPECT_LE(name.size(), 255u);
        EXPECT_TRUE(is_own_temp_name(name)) << name;
        // Never half a character: the cut leaves no lone continuation byte.
        EXPECT_EQ(name.find("\xc3."), std::string::npos) << "a character cut in two";
        EXPECT_NE(own_temp_path(c.target), p) << "each name is new";
    }
    // Each name breaks one part of the shape: the ending, a dash among the eight characters, an
    // empty target name, the missing leading dot.
    for (const char* other : {"settings.json", ".settings.json.abcdefgh.tmp", ".settings.json.abc-efgh.orvid-tmp",
                              "..abcdefgh.orvid-tmp", "settings.json.abcdefgh.orvid-tmp"}) {
        SCOPED_TRACE(other);
        EXPECT_FALSE(is_own_temp_name(other));
    }
}

TEST(OwnTemp, ATemporaryIsCountedUntilItTakesItsNameOrGoes) {
    orvid::test::TempDir dir;
    const std::string target = dir.file("settings.json");
    write_file(target, "old");
    std::string committed, dropped;
    {
        TOwnTempFile t;
        ASSERT_EQ(t.create(target, 0600), 0);
        committed = t.path();
        EXPECT_TRUE(own_temp_in_use(committed));
        struct stat st {};
        ASSERT_EQ(::lstat(committed.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        ASSERT_EQ(::write(t.fd(), "new", 3), 3);
        ASSERT_EQ(t.commit(target), 0);
        // Checked while t is still alive: the commit itself ends the use, not the destructor.
        EXPECT_FALSE(own_temp_in_use(committed));
    }
    EXPECT_EQ(read_file(target), "new");
    EXPECT_FALSE(sfs::exists(committed));
    {
        // No commit here, so the end of this scope alone must remove the file and end its use.
        TOwnTempFile t;
        ASSERT_EQ(t.create(target, 0600), 0);
        dropped = t.path();
    }
    EXPECT_FALSE(sfs::exists(dropped)) << "one never committed goes with its object";
    EXPECT_FALSE(own_temp_in_use(dropped));
    EXPECT_EQ(read_file(target), "new");
    {
        TOwnTempFile t;
        ASSERT_EQ(t.create(dir.file("missing/settings.json"), 0600), ENOENT);
        EXPECT_TRUE(t.path().empty());
    }
    std::string folder;
    // No object owns the folder, so its use lasts until own_temp_dir_done is called with the path
    // returned here.
    ASSERT_EQ(make_own_temp_dir(dir.file("engine"), folder), 0);
    EXPECT_TRUE(sfs::is_directory(folder));
    EXPECT_TRUE(own_temp_in_use(folder));
    own_temp_dir_done(folder);
    EXPECT_FALSE(own_temp_in_use(folder));
}
