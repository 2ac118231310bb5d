// The program's ini files are read through the reader of its own files: a
// node that is no regular file, or a file far larger than an ini holds, is
// refused at once with its reason, and the next save replaces it.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "support/temp_dir.h"
#include "update/ini_file.h"

TEST(IniFile, OddNodesAreRefusedWithTheirReasonAndReplacedOnSave) {
    orvid::test::TempDir dir;
    struct Case {
        const char* name;
        const char* why;
    };
    const Case cases[] = {{"fifo", "the file is not a regular file (a FIFO)"},
                          {"huge", "the file is too large (3145728 bytes, at most 1048576)"}};
    ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
    orvid::test::write_file(dir.file("huge"), "[update]\nstatus=1\n");
    ASSERT_EQ(::truncate(dir.file("huge").c_str(), 3 << 20), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        orvid::update::TIniFile f(dir.file(c.name));
        EXPECT_FALSE(f.loaded());
        EXPECT_EQ(f.last_error(), c.why);
        EXPECT_FALSE(f.section_exists("update"));
        f.write_integer("update", "status", 7);
        ASSERT_TRUE(f.save()) << f.last_error();
        struct stat st {};
        ASSERT_EQ(::lstat(dir.file(c.name).c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(orvid::update::TIniFile(dir.file(c.name)).read_integer("update", "status", -1), 7);
    }
    orvid::update::TIniFile missing(dir.file("missing"));
    EXPECT_FALSE(missing.loaded());
    EXPECT_EQ(missing.last_error(), "") << "a missing file is no refusal";
}
