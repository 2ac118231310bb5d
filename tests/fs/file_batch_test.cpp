// Files replaced together: each ends as if it had been saved alone (its
// content whole, its permissions kept, a failure its own), and nothing of
// the temporaries stays.
#include "fs/file_batch.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.h"

using orvid::fs::TFileBatch;
using orvid::test::read_file;
using orvid::test::TempDir;
using orvid::test::write_file;
namespace fsys = std::filesystem;

TEST(FileBatch, EachFileEndsAsIfSavedAloneOrSaysWhy) {
    TempDir dir;
    const std::string kept = dir.file("kept.json"), twice = dir.file("twice.json"), gone = dir.file("gone.json"),
                      folder = dir.file("taken.json"), fresh = dir.file("made/sub/fresh.json"),
                      never = dir.file("never.json");
    write_file(kept, "a longer older content");
    ::chmod(kept.c_str(), 0640);
    write_file(gone, "x");
    fsys::create_directories(folder);
    // The folder is not empty, so the check at the end can show that the refused replacement left
    // its content alone.
    write_file(folder + "/inside", "x");
    write_file(twice, "old");

    int steps = 0;
    // The callback counts progress reports. The test asks for more than 0 and no exact number, so
    // the batch stays free in how it splits its work.
    TFileBatch batch([&] { ++steps; });
    struct Case {
        const char* why;
        // put and erase return the position of their entry, and commit reports that entry's error
        // at the same position.
        size_t index;
        int error;
    };
    // The batch is filled while this table is built. A braced list is evaluated from left to
    // right, so the rows are also the order of the calls, and "first" is put before "second" for
    // the same file.
    const std::vector<Case> cases = {
        {"replaced, its permissions kept", batch.put(kept, "new"), 0},
        {"a first content of a file given twice", batch.put(twice, "first"), 0},
        {"a folder at the name (refused for root too)", batch.put(folder, "{}"), EISDIR},
        {"deleted", batch.erase(gone), 0},
        {"a file that is not there is gone", batch.erase(never), 0},
        {"made with its missing folders", batch.put(fresh, "fresh"), 0},
        {"the last content of a file given twice", batch.put(twice, "second"), 0},
        {"an empty content", batch.put(dir.file("empty.json"), ""), 0},
    };
    // The file given twice counts as two entries, each with its own result.
    ASSERT_EQ(batch.size(), cases.size());
    // Errors come back as errno values, 0 for success. The folder in the third row fails with
    // EISDIR, and the entries after it must still be carried out.
    const std::vector<int> errors = batch.commit();
    ASSERT_EQ(errors.size(), cases.size());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(errors[c.index], c.error);
    }
    EXPECT_EQ(batch.size(), 0u);
    EXPECT_GT(steps, 0) << "each answer of the drive is told";

    EXPECT_EQ(read_file(kept), "new") << "nothing of the longer old content remains";
    struct stat st {};
    ASSERT_EQ(::stat(kept.c_str(), &st), 0);
    // The mask drops the file type bits from st_mode and leaves the permissions. 0640 was set on
    // the old file, so the new content has to take it over.
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    EXPECT_EQ(read_file(twice), "second");
    EXPECT_EQ(read_file(fresh), "fresh");
    EXPECT_TRUE(fsys::exists(dir.file("empty.json")));
    EXPECT_EQ(fsys::file_size(dir.file("empty.json")), 0u);
    EXPECT_FALSE(fsys::exists(gone));
    EXPECT_TRUE(fsys::is_directory(folder));
    EXPECT_EQ(read_file(folder + "/inside"), "x");

    std::vector<std::string> names;
    // The walk goes into subfolders because a temporary could also be left in made/sub, beside the
    // file it was meant for.
    for (const auto& e : fsys::recursive_directory_iterator(dir.path()))
        if (e.is_regular_file()) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"empty.json", "fresh.json", "inside", "kept.json", "twice.json"}))
        << "no temporary stays";
}

TEST(FileBatch, ABatchLeftUncommittedLeavesNothing) {
    TempDir dir;
    write_file(dir.file("a.json"), "old");
    {
        // The inner block ends the batch's life without a commit, so its destructor has to do the
        // cleaning before the checks below.
        TFileBatch batch;
        batch.put(dir.file("a.json"), "new");
        batch.put(dir.file("b.json"), "new");
    }
    EXPECT_EQ(read_file(dir.file("a.json")), "old");
    EXPECT_FALSE(fsys::exists(dir.file("b.json")));
    int count = 0;
    // Counts whatever lies in the folder, whatever its name, so a leftover shows up without the
    // test knowing how temporaries are called. The one entry expected is a.json.
    for (const auto& e : fsys::directory_iterator(dir.path())) (void)e, ++count;
    EXPECT_EQ(count, 1) << "the temporaries went with the batch";
}
