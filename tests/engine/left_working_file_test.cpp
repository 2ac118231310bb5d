// The records of working files that a stopped run left: written and read
// back, refused when they are no such record (with a log line, read within a
// bound and never waited on), and settled against real files: the run's file
// unchanged, or grown by ffmpeg's last writes, is deleted; a file in its
// place (another content, another size or time) stays, as does a finished
// output that the task's record says waits there; a record whose drive is
// not there waits for it; and the record goes once the file has gone.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/left_working_file.h"
#include "engine/record_writer.h"
#include "engine/task_finalize.h"
#include "engine/working_folder_names.h"
#include "fs/dir_walk.h"
#include "fs/file_identity.h"
#include "fs/left_temporaries.h"
#include "platform/own_temp.h"
#include "support/temp_dir.h"

using namespace orvid::engine;
namespace sfs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

struct Logged {
    std::mutex lock;
    std::vector<std::string> lines;
    TLeftFileLog fn() {
        return [this](orvid::log::Tlog_kind, const std::string& t) {
            std::lock_guard g(lock);
            lines.push_back(t);
        };
    }
    std::string all() {
        std::lock_guard g(lock);
        std::string out;
        for (const auto& l : lines) out += l + "\n";
        return out;
    }
};

// A working folder beside an output folder holding the run's working file.
struct LeftFiles {
    orvid::test::TempDir dir;
    std::string work = dir.file("work"), out = dir.file("out");
    std::string working = out + "/conv_0123456789abcdef.mp4";
    LeftFiles() {
        sfs::create_directories(work);
        sfs::create_directories(out);
        orvid::test::write_file(working, "what the run wrote");
    }
    std::string record() const { return left_working_record_file(work, working); }
    // The working file remembered as a run looks at it (through an open
    // descriptor, its content's fingerprint with it), or as an earlier
    // version did (its node alone); true once its record is on disk.
    bool remember(bool with_fingerprint = true, uint64_t folder_device = 0) {
        std::optional<orvid::fs::TFileIdentity> id;
        if (with_fingerprint) {
            const int fd = ::open(working.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) return false;
            id = orvid::fs::open_file_identity(fd);
            ::close(fd);
        } else {
            id = orvid::fs::file_identity(working);
        }
        if (!id) return false;
        if (folder_device == 0) folder_device = sfs_device(out);
        remember_left_working_file(work, {working, *id, folder_device, "0123456789abcdef"});
        return settled();
    }
    static uint64_t sfs_device(const std::string& path) {
        struct stat st {};
        return ::stat(path.c_str(), &st) == 0 ? st.st_dev : 0;
    }
    // The writer has put down what it was given for the record.
    bool settled() { return record_writer(work)->wait(record(), Clock::now() + std::chrono::seconds(30)); }
};

}  // namespace

TEST(LeftWorkingFile, RecordIsReadBackAndRefusedWhenItIsNone) {
    const TLeftWorkingFile left{"/media/out/conv_ab.x1y2.mp4",
                                {2049, 1ull << 40, 52, 1700000000123456789, std::string(64, 'c')},
                                2050,
                                "ab",
                                {{28, 16}},
                                std::string(64, 'd')};
    const TLeftWorkingFile earlier{"/media/out/conv_ab.mp4", {2049, 7, 52, 1700000000123456789, {}}, 0, {}};
    for (const auto& l : {left, earlier}) {
        std::string why;
        const auto back = parse_left_working_record(left_working_record_text(l), why);
        ASSERT_TRUE(back) << why;
        EXPECT_EQ(back->path, l.path);
        EXPECT_EQ(back->identity, l.identity);
        EXPECT_EQ(back->folder_device, l.folder_device);
        EXPECT_EQ(back->hash, l.hash);
        EXPECT_EQ(back->rewritten, l.rewritten);
        EXPECT_EQ(back->kept_fingerprint, l.kept_fingerprint);
    }
    std::string why;

    struct Case {
        const char* text;
        const char* why;
    };
    const Case cases[] = {
        {"", "empty"},
        {"not json", "no JSON"},
        {"[1,2]", "an array"},
        {R"({"path":"/a","device":1,"inode":2,"size":3})", "the time missing"},
        {R"({"path":"/a","device":1,"inode":-2,"size":3,"mtime_ns":4})", "a negative inode"},
        {R"({"path":"/a","device":1,"inode":2,"size":"3","mtime_ns":4})", "the size as text"},
        {R"({"path":"a/b","device":1,"inode":2,"size":3,"mtime_ns":4})", "a relative path"},
        {R"({"path":"","device":1,"inode":2,"size":3,"mtime_ns":4})", "an empty path"},
        {R"({"path":"/a","device":1.5,"inode":2,"size":3,"mtime_ns":4})", "a fraction"},
        {R"({"path":"/a","device":1,"inode":2,"size":3,"mtime_ns":4,"fingerprint":"XYZ"})", "no hex fingerprint"},
        {R"({"path":"/a","device":1,"inode":2,"size":3,"mtime_ns":4,"folder_device":-1})", "a negative device"},
        {R"({"path":"/a","device":1,"inode":2,"size":3,"mtime_ns":4,"hash":"../x"})", "a hash that names no file"},
        {R"({"path":"/a","device":1,"inode":2,"size":3,"mtime_ns":4,"rewritten":[[40,4]]})",
         "rewritten bytes without the fingerprint of the others"},
        {R"({"path":"/a","device":1,"inode":2,"size":3,"mtime_ns":4,"rewritten":[[40]],"kept_fingerprint":"ab"})",
         "a range without its length"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        why.clear();
        EXPECT_FALSE(parse_left_working_record(c.text, why));
        EXPECT_FALSE(why.empty());
    }
}

TEST(LeftWorkingFile, SettlingDeletesOnlyWhatIsProvablyTheRunsFile) {
    struct Case {
        const char* why;
        std::function<void(LeftFiles&)> after_record;
        eleft_working_fate fate;
        bool file_stays;
    };
    const Case cases[] = {
        {"the run's file, unchanged", [](LeftFiles&) {}, eleft_working_fate::deleted, false},
        {"the file went meanwhile", [](LeftFiles& f) { sfs::remove(f.working); }, eleft_working_fate::gone, false},
        {"the user's file under the name (another inode)",
         [](LeftFiles& f) {
             // The run's file kept elsewhere, so that its inode is not
             // taken again.
             sfs::rename(f.working, f.dir.file("kept"));
             orvid::test::write_file(f.working, "what the run wrote");
         },
         eleft_working_fate::replaced, true},
        {"the file rewritten in place, another size",
         [](LeftFiles& f) { orvid::test::write_file(f.working, "the user's own, longer content"); },
         eleft_working_fate::replaced, true},
        {"the file touched in place, another time",
         [](LeftFiles& f) {
             sfs::last_write_time(f.working, sfs::last_write_time(f.working) - std::chrono::hours(1));
         },
         eleft_working_fate::replaced, true},
        {"a folder under the name", [](LeftFiles& f) {
             sfs::remove(f.working);
             sfs::create_directory(f.working);
         },
         eleft_working_fate::gone, true},
        {"grown since the look by ffmpeg's last writes",
         [](LeftFiles& f) {
             const auto t = sfs::last_write_time(f.working);
             std::ofstream(f.working, std::ios::binary | std::ios::app) << ", and what it wrote after the look";
             sfs::last_write_time(f.working, t + std::chrono::seconds(1));
         },
         eleft_working_fate::deleted, false},
        {"grown, on another node (the drive mounted anew)",
         [](LeftFiles& f) {
             const auto t = sfs::last_write_time(f.working);
             sfs::rename(f.working, f.dir.file("kept"));
             orvid::test::write_file(f.working, "what the run wrote, and its last bytes");
             sfs::last_write_time(f.working, t + std::chrono::seconds(1));
         },
         eleft_working_fate::deleted, false},
        {"grown, but what the look saw rewritten",
         [](LeftFiles& f) { orvid::test::write_file(f.working, "What the run wrote, and more"); },
         eleft_working_fate::replaced, true},
        {"the converted file that waits for its final name (its record says so)",
         [](LeftFiles& f) {
             TTaskOutput waits = task_output_awaiting(f.working);
             TJson js = TJson::object();
             waits.SaveToJson(js);
             orvid::test::write_file(task_settings_file(f.work, "0123456789abcdef"), js.dump());
         },
         eleft_working_fate::finished, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        LeftFiles f;
        ASSERT_TRUE(f.remember());
        ASSERT_TRUE(sfs::is_regular_file(f.record()));
        c.after_record(f);
        Logged log;
        EXPECT_EQ(settle_left_working_record(f.work, f.record(), log.fn()), c.fate) << log.all();
        EXPECT_EQ(sfs::exists(f.working), c.file_stays);
        ASSERT_TRUE(f.settled());
        EXPECT_FALSE(sfs::exists(f.record())) << "the record is dropped";
    }
}

TEST(LeftWorkingFile, ABadRecordIsDroppedWithALogLineAndNothingDeleted) {
    struct Case {
        const char* why;
        std::function<void(const std::string& record, const std::string& working)> make;
    };
    const Case cases[] = {
        {"garbage", [](const std::string& r, const std::string&) { orvid::test::write_file(r, "\x01garbage{"); }},
        {"a record far too large",
         [](const std::string& r, const std::string& w) {
             orvid::test::write_file(r, R"({"path":")" + w + R"(","pad":")" + std::string(1 << 20, 'x') + "\"}");
         }},
        // A FIFO under the record's name is never waited on.
        {"a FIFO", [](const std::string& r, const std::string&) { ASSERT_EQ(::mkfifo(r.c_str(), 0600), 0); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        LeftFiles f;
        c.make(f.record(), f.working);
        Logged log;
        EXPECT_EQ(settle_left_working_record(f.work, f.record(), log.fn()), eleft_working_fate::bad_record);
        EXPECT_NE(log.all().find("is dropped"), std::string::npos) << log.all();
        EXPECT_TRUE(sfs::is_regular_file(f.working)) << "nothing the record names is touched";
        ASSERT_TRUE(f.settled());
        EXPECT_FALSE(sfs::exists(sfs::symlink_status(f.record()))) << "the record is dropped";
    }
}

TEST(LeftWorkingFile, ARecordWhoseFolderIsNotThereWaitsForIt) {
    for (const bool earlier : {false, true}) {
        SCOPED_TRACE(earlier ? "a record of an earlier version" : "a record of the run's look");
        LeftFiles f;
        ASSERT_TRUE(f.remember(!earlier));
        // The drive not mounted: its folder is gone with it.
        sfs::rename(f.out, f.dir.file("away"));
        Logged log;
        EXPECT_EQ(settle_left_working_record(f.work, f.record(), log.fn()), eleft_working_fate::kept);
        EXPECT_TRUE(sfs::is_regular_file(f.record()));
        sfs::rename(f.dir.file("away"), f.out);
        EXPECT_EQ(settle_left_working_record(f.work, f.record(), log.fn()), eleft_working_fate::deleted) << log.all();
        EXPECT_FALSE(sfs::exists(f.working));
    }
    // An unplugged drive's mount point is there, on another device than the
    // folder the run wrote in: nothing under the name says the file went.
    LeftFiles f;
    ASSERT_TRUE(f.remember(true, LeftFiles::sfs_device(f.out) + 1));
    sfs::rename(f.working, f.dir.file("on the drive"));
    Logged log;
    EXPECT_EQ(settle_left_working_record(f.work, f.record(), log.fn()), eleft_working_fate::kept);
    EXPECT_TRUE(sfs::is_regular_file(f.record()));
    EXPECT_TRUE(left_file_drive_away(f.working, LeftFiles::sfs_device(f.out) + 1));
    EXPECT_FALSE(left_file_drive_away(f.working, LeftFiles::sfs_device(f.out)));
}

TEST(LeftWorkingFile, TheFolderIsSettledOffTheCallersThread) {
    LeftFiles f;
    ASSERT_TRUE(f.remember());
    const std::string other = f.out + "/conv_fedcba9876543210.mkv";
    orvid::test::write_file(other, "another run's");
    const auto other_id = orvid::fs::file_identity(other);
    ASSERT_TRUE(other_id);
    remember_left_working_file(f.work, {other, *other_id, 0, {}});
    ASSERT_TRUE(record_writer(f.work)->wait(left_working_record_file(f.work, other),
                                            Clock::now() + std::chrono::seconds(30)));
    const std::string someone = f.out + "/someone.mp4";
    orvid::test::write_file(someone, "someone's");
    Logged log;
    settle_left_working_files(f.work, log.fn());
    const auto until = Clock::now() + std::chrono::seconds(30);
    while (Clock::now() < until && (sfs::exists(f.working) || sfs::exists(other)))
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(sfs::exists(f.working)) << log.all();
    EXPECT_FALSE(sfs::exists(other)) << log.all();
    EXPECT_EQ(orvid::test::read_file(someone), "someone's");
    ASSERT_TRUE(f.settled());
    ASSERT_TRUE(record_writer(f.work)->wait(left_working_record_file(f.work, other), until));
    EXPECT_TRUE(orvid::fs::find_files(f.work, "left_*.json").empty());
}

// The program ended while the working folder held the rename of a record's
// newest content (a slow drive's sync): that content waits in the record's
// temporary. A start that is the folder's one instance reads it before its
// clean-up of temporaries takes it, and settles by it; a temporary cut short
// is no record and the record beside it speaks.
TEST(LeftWorkingFile, TheNewestRecordInItsTemporaryIsReadBeforeTheTemporariesGo) {
    LeftFiles f;
    ASSERT_TRUE(f.remember());
    // ffmpeg's end rewrote the first bytes the watch saw: the older record
    // cannot tell the file for the run's any more.
    orvid::test::write_file(f.working, "WHAT the run wrote, and its trailer");
    const int fd = ::open(f.working.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const auto last = orvid::fs::open_file_identity(fd);
    ::close(fd);
    ASSERT_TRUE(last);
    const std::string newest = orvid::platform::own_temp_path(f.record());
    orvid::test::write_file(newest, left_working_record_text({f.working, *last, LeftFiles::sfs_device(f.out),
                                                              "0123456789abcdef"}));
    // Another run's file, its record whole, and its newest content cut short.
    const std::string other = f.out + "/conv_fedcba9876543210.mkv";
    orvid::test::write_file(other, "another run's");
    const auto other_id = orvid::fs::file_identity(other);
    ASSERT_TRUE(other_id);
    remember_left_working_file(f.work, {other, *other_id, 0, {}});
    const std::string other_record = left_working_record_file(f.work, other);
    ASSERT_TRUE(record_writer(f.work)->wait(other_record, Clock::now() + std::chrono::seconds(30)));
    const std::string cut = orvid::platform::own_temp_path(other_record);
    orvid::test::write_file(cut, "{\"path\":\"" + other + "\",\"dev");
    // Written before this start began, each temporary after its record.
    const auto ago = [](const std::string& path, int seconds) {
        sfs::last_write_time(path, sfs::file_time_type::clock::now() - std::chrono::seconds(seconds));
    };
    ago(f.record(), 30);
    ago(other_record, 30);
    ago(newest, 20);
    ago(cut, 20);
    const int64_t started = orvid::fs::wall_clock_ns();

    Logged log;
    std::atomic<int> removed{-1};
    settle_left_working_files(f.work, log.fn(), started,
                              [&] { removed = orvid::fs::remove_left_temporaries(f.work, started, working_folder_temporary_names()); });
    const auto until = Clock::now() + std::chrono::seconds(60);
    while (Clock::now() < until && (sfs::exists(f.working) || sfs::exists(other) || removed < 0))
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(sfs::exists(f.working)) << "the record in the temporary was not read\n" << log.all();
    EXPECT_FALSE(sfs::exists(other)) << log.all();
    EXPECT_EQ(removed, 1) << "the cut temporary goes with the clean-up";
    EXPECT_FALSE(sfs::exists(newest));
    EXPECT_FALSE(sfs::exists(cut));
    ASSERT_TRUE(f.settled());
    ASSERT_TRUE(record_writer(f.work)->wait(other_record, until));
    EXPECT_TRUE(orvid::fs::find_files(f.work, "left_*.json").empty());
}
