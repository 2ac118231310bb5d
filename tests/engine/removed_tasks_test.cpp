// Removals of tasks that stay removals while their records cannot be
// deleted: remembered in a folder of their own until the records are gone
// (also while their working folder is not there), carried out again at a
// later start, taken back when the source comes back.
#include "engine/removed_tasks.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "engine/record_writer.h"
#include "engine/task_finalize.h"
#include "fs/dir_walk.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

using namespace orvid;
using namespace orvid::engine;
using orvid::test::write_file;
namespace sfs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The records of the task hash in folder, as the task writes them.
std::vector<std::string> rt_records(const std::string& folder, const std::string& hash) {
    const std::vector<std::string> all = {task_meta_file(folder, hash), task_settings_file(folder, hash),
                                          task_report_file(folder, hash)};
    for (const auto& p : all) write_file(p, "{}");
    return all;
}

bool rt_none_of(const std::vector<std::string>& paths) {
    for (const auto& p : paths)
        if (sfs::exists(p)) return false;
    return true;
}

// Both writers are done: the working folder's and the removals'.
void rt_settle(const std::string& work, const std::string& removals) {
    const auto until = std::chrono::steady_clock::now() + 60s;
    EXPECT_TRUE(record_writer(work)->flush(until));
    EXPECT_TRUE(record_writer(removals)->flush(until));
}

bool rt_chattr(const char* flag, const std::string& path) {
    std::string out;
    return orvid::test::run_capture({"chattr", flag, path}, &out) == 0;
}

}  // namespace

TEST(RemovedTasks, ARemovalIsRememberedUntilItsRecordsAreGone) {
    orvid::test::TempDir work, other, folder;
    const auto removals = std::make_shared<TRemovedTasks>(folder.str());
    const auto gone = rt_records(work.str(), "aaaa");
    removals->remove(work.str(), "aaaa");
    rt_settle(work.str(), folder.str());
    EXPECT_TRUE(rt_none_of(gone));
    EXPECT_EQ(removals->waiting(), 0u);
    EXPECT_TRUE(fs::find_files(folder.str(), "removed_*.json").empty()) << "nothing is left to remember";
    // A working folder that is not there (its drive not mounted now): the
    // records may come back with it.
    const std::string unplugged = other.file("unplugged");
    removals->remove(unplugged, "eeee");
    rt_settle(unplugged, folder.str());
    EXPECT_EQ(removals->waiting(), 1u);
    EXPECT_EQ(fs::find_files(folder.str(), "removed_*.json").size(), 1u);

    // A start finds the removals an earlier instance remembered: those of
    // its working folder are not restored, and every one is carried out.
    const auto here = rt_records(work.str(), "bbbb");
    const auto there = rt_records(other.str(), "cccc");
    write_file(TRemovedTasks::record_file(folder.str(), work.str(), "bbbb"),
               R"({"working_folder": ")" + work.str() + R"(", "hash": "bbbb"})");
    write_file(TRemovedTasks::record_file(folder.str(), other.str(), "cccc"),
               R"({"working_folder": ")" + other.str() + R"(", "hash": "cccc"})");
    // Records that are no removal: dropped, nothing of theirs deleted.
    const auto spared = rt_records(work.str(), "dddd");
    write_file(folder.file("removed_0.json"), "not JSON");
    write_file(folder.file("removed_1.json"), R"({"working_folder": ")" + work.str() + R"(", "hash": "dddd"})");
    write_file(folder.file("removed_2.json"), R"({"working_folder": "relative", "hash": "dddd"})");
    std::vector<std::string> told;
    const auto later = std::make_shared<TRemovedTasks>(folder.str());
    EXPECT_EQ(later->resume(work.str(), [&](log::Tlog_kind, const std::string& t) { told.push_back(t); }),
              std::set<std::string>{"bbbb"});
    rt_settle(work.str(), folder.str());
    rt_settle(other.str(), folder.str());
    EXPECT_TRUE(rt_none_of(here));
    EXPECT_TRUE(rt_none_of(there)) << "another working folder's removal is carried out too";
    EXPECT_FALSE(rt_none_of(spared));
    EXPECT_EQ(told.size(), 3u);
    rt_settle(unplugged, folder.str());
    const auto left = fs::find_files(folder.str(), "removed_*.json");
    ASSERT_EQ(left.size(), 1u) << "only the removal whose folder is not there waits";
    EXPECT_EQ(sfs::path(left[0]).filename(),
              sfs::path(TRemovedTasks::record_file(folder.str(), unplugged, "eeee")).filename());
}

// A working folder whose name is no UTF-8 (Latin-1 "vidéos"): a removal
// there is carried out, and one that waits names the folder by its bytes, so
// that the next start finds it for that folder.
TEST(RemovedTasks, AWorkingFolderWhoseNameIsNoUtf8) {
    orvid::test::TempDir base, folder;
    const std::string latin = base.file("vid\xe9os");
    sfs::create_directory(latin);
    const auto removals = std::make_shared<TRemovedTasks>(folder.str());
    const auto gone = rt_records(latin, "aaaa");
    EXPECT_NO_THROW(removals->remove(latin, "aaaa"));
    rt_settle(latin, folder.str());
    EXPECT_TRUE(rt_none_of(gone));
    EXPECT_EQ(removals->waiting(), 0u);
    EXPECT_TRUE(fs::find_files(folder.str(), "removed_*.json").empty());

    const std::string unplugged = base.file("d\xe9branch\xe9/vid\xe9os");
    EXPECT_NO_THROW(removals->remove(unplugged, "eeee"));
    rt_settle(unplugged, folder.str());
    ASSERT_EQ(fs::find_files(folder.str(), "removed_*.json").size(), 1u) << "the removal waits for its folder";
    std::vector<std::string> told;
    const auto later = std::make_shared<TRemovedTasks>(folder.str());
    EXPECT_EQ(later->resume(unplugged, [&](log::Tlog_kind, const std::string& t) { told.push_back(t); }),
              std::set<std::string>{"eeee"});
    EXPECT_TRUE(told.empty()) << told.front();
    EXPECT_TRUE(later->resume(base.file("vid?os"), {}).empty()) << "no other folder's";
    rt_settle(unplugged, folder.str());
}

// A record the system refuses to delete (immutable, as root too) keeps the
// removal for a later start; the source added again takes it back.
TEST(RemovedTasks, ARefusedRecordKeepsTheRemovalUntilTheSourceComesBack) {
    if (::geteuid() != 0) GTEST_SKIP() << "chattr +i needs root";
    orvid::test::TempDir work, folder;
    const auto records = rt_records(work.str(), "aaaa");
    if (!rt_chattr("+i", records[0])) GTEST_SKIP() << "the file system here takes no immutable flag";
    struct Undo {
        std::string path;
        ~Undo() { rt_chattr("-i", path); }
    } undo{records[0]};
    const auto removals = std::make_shared<TRemovedTasks>(folder.str());
    removals->remove(work.str(), "aaaa");
    rt_settle(work.str(), folder.str());
    EXPECT_TRUE(sfs::exists(records[0]));
    EXPECT_FALSE(sfs::exists(records[1])) << "the others go";
    EXPECT_EQ(removals->waiting(), 1u);
    EXPECT_EQ(fs::find_files(folder.str(), "removed_*.json").size(), 1u);

    const auto later = std::make_shared<TRemovedTasks>(folder.str());
    EXPECT_EQ(later->resume(work.str(), {}), std::set<std::string>{"aaaa"}) << "still a removal at the next start";
    rt_settle(work.str(), folder.str());
    later->take_back(work.str(), "aaaa");
    rt_settle(work.str(), folder.str());
    EXPECT_EQ(later->waiting(), 0u);
    EXPECT_TRUE(fs::find_files(folder.str(), "removed_*.json").empty()) << "the source is a row again";
    EXPECT_TRUE(sfs::exists(records[0]));
}
