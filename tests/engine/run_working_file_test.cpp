// A run's own working file: made exclusively (nothing under its name is
// ever taken over), known by its descriptor whatever happens to the name,
// and remembered by its watch as ffmpeg writes it, until the watch ends.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "engine/left_working_file.h"
#include "engine/record_writer.h"
#include "engine/run_working_file.h"
#include "fs/file_identity.h"
#include "support/temp_dir.h"

using namespace orvid::engine;
namespace sfs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// What ffmpeg does with the name: opens it again, truncating, and writes.
void ffmpeg_writes(const std::string& path, const std::string& bytes, bool truncate) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | (truncate ? O_TRUNC : O_APPEND));
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
}

// The record of the working file as it is on disk once the writer put down
// what it was given; nullopt when there is none.
std::optional<TLeftWorkingFile> on_disk(const std::string& work, const std::string& working) {
    const std::string record = left_working_record_file(work, working);
    record_writer(work)->wait(record, Clock::now() + std::chrono::seconds(30));
    if (!sfs::is_regular_file(record)) return std::nullopt;
    std::string why;
    return parse_left_working_record(orvid::test::read_file(record), why);
}

}  // namespace

TEST(RunWorkingFile, IsMadeOnlyWhereNothingHasTheName) {
    orvid::test::TempDir d;
    const std::string work = d.file("work");
    sfs::create_directories(work);
    struct Case {
        const char* why;
        void (*make)(const std::string& path, const orvid::test::TempDir& d);
        int error;
    };
    const Case cases[] = {
        {"a free name", [](const std::string&, const orvid::test::TempDir&) {}, 0},
        {"another program's file", [](const std::string& p, const orvid::test::TempDir&) { orvid::test::write_file(p, "theirs"); },
         EEXIST},
        {"a link that leads nowhere",
         [](const std::string& p, const orvid::test::TempDir& d) { sfs::create_symlink(d.file("nowhere"), p); }, EEXIST},
        {"a folder", [](const std::string& p, const orvid::test::TempDir&) { sfs::create_directory(p); }, EEXIST},
        {"no such folder", [](const std::string& p, const orvid::test::TempDir&) { sfs::remove(sfs::path(p).parent_path()); },
         ENOENT},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        const std::string folder = d.file("out" + std::to_string(n++));
        sfs::create_directories(folder);
        const std::string path = folder + "/conv_ab.x1y2.mp4";
        c.make(path, d);
        const auto before = sfs::exists(sfs::symlink_status(path)) && sfs::is_regular_file(sfs::symlink_status(path))
                                ? orvid::test::read_file(path)
                                : std::string();
        int error = -1;
        const auto f = TRunWorkingFile::create(path, work, "ab", error);
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(f != nullptr, c.error == 0);
        if (f) {
            EXPECT_TRUE(f->at_its_name());
            EXPECT_EQ(sfs::file_size(path), 0u);
            EXPECT_EQ(f->folder_device(), orvid::fs::file_identity(path)->device);
        } else if (!before.empty()) {
            EXPECT_EQ(orvid::test::read_file(path), before) << "what had the name is untouched";
        }
    }
}

// The descriptor knows the run's file wherever its name goes: unlinked (a
// drive unplugged looks the same from the name), or another file put under
// the name.
TEST(RunWorkingFile, TheDescriptorKnowsTheFileWhateverHappensToTheName) {
    orvid::test::TempDir d;
    const std::string path = d.file("conv_ab.x1y2.mp4");
    int error = 0;
    const auto f = TRunWorkingFile::create(path, d.file("work"), "ab", error);
    ASSERT_TRUE(f) << error;
    ffmpeg_writes(path, "what ffmpeg wrote", true);
    auto seen = f->look();
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->size, 17u);
    EXPECT_TRUE(f->at_its_name());

    sfs::rename(path, d.file("moved"));
    EXPECT_FALSE(f->at_its_name());
    orvid::test::write_file(path, "what ffmpeg wrote");
    EXPECT_FALSE(f->at_its_name()) << "another node under the name, however alike";
    ffmpeg_writes(d.file("moved"), ", and more", false);
    seen = f->look();
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->size, 27u) << "the run's own file, not the one under its name";
    EXPECT_EQ(seen->inode, orvid::fs::file_identity(d.file("moved"))->inode);
    f->close();
    EXPECT_FALSE(f->look());
    EXPECT_FALSE(f->at_its_name());
}

// The watch looks at the file once ffmpeg said something and wrote
// anything (an empty file proves nothing and is not remembered), then as
// it grows, remembering it with its content's fingerprint; once it ended
// nothing is remembered any more, and what it remembered last is handed
// over.
TEST(RunWorkingFile, TheWatchRemembersTheFileAsItGrowsUntilItEnds) {
    orvid::test::TempDir d;
    const std::string work = d.file("work"), path = d.file("conv_ab.x1y2.mp4");
    sfs::create_directories(work);
    int error = 0;
    const auto f = TRunWorkingFile::create(path, work, "ab", error);
    ASSERT_TRUE(f) << error;
    f->ffmpeg_said();
    const std::string first(300000, 'a');
    // The empty file's look comes to nothing; ffmpeg's next line has the
    // file looked at again at once.
    const auto empty_looked = Clock::now() + std::chrono::milliseconds(300);
    while (Clock::now() < empty_looked) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(on_disk(work, path)) << "an empty file is not remembered";
    ffmpeg_writes(path, first, true);
    f->ffmpeg_said();
    const auto until = Clock::now() + std::chrono::seconds(60);
    std::optional<TLeftWorkingFile> rec;
    while (Clock::now() < until && !((rec = on_disk(work, path)) && rec->identity.size == first.size()))
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(rec) << "ffmpeg's next line has the file looked at";
    EXPECT_EQ(rec->path, path);
    EXPECT_EQ(rec->hash, "ab");
    EXPECT_EQ(rec->folder_device, f->folder_device());
    EXPECT_EQ(rec->identity, *f->look()) << "node, size, time and fingerprint as the run's descriptor sees them";
    EXPECT_TRUE(orvid::fs::is_recorded_or_grown_file_at(rec->identity, path));

    // Grown: a later report has it looked at again once the pause is over.
    ffmpeg_writes(path, std::string(200000, 'b'), false);
    const auto grown = Clock::now() + std::chrono::seconds(60);
    while (Clock::now() < grown && !((rec = on_disk(work, path)) && rec->identity.size == 500000u)) {
        f->ffmpeg_said();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->identity.size, 500000u);

    const auto last = f->end_watch();
    ASSERT_TRUE(last);
    EXPECT_EQ(last->identity, rec->identity);
    ffmpeg_writes(path, std::string(100000, 'c'), false);
    f->ffmpeg_said();
    std::this_thread::sleep_for(std::chrono::milliseconds(kWatchEveryMs + 500));
    rec = on_disk(work, path);
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->identity.size, 500000u) << "an ended watch remembers nothing more";
    EXPECT_TRUE(orvid::fs::is_recorded_or_grown_file_at(rec->identity, path)) << "what came after, the rule allows";
    f->close();
}
