// The working folder's record writer: nobody who hands a record over waits
// for a drive that does not answer (an exFAT image served by FUSE, its
// server stopped), the records come down with their latest content once it
// answers, and a write that fails says why.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/record_writer.h"
#include "support/fuse_drive.h"
#include "support/temp_dir.h"
#include "support/test_alone.h"

using orvid::engine::TRecordWriter;
using Clock = std::chrono::steady_clock;
namespace sfs = std::filesystem;

namespace {

// The results the writer told, in order, by the content they were for.
struct Told {
    std::mutex lock;
    std::vector<std::pair<std::string, int>> results;
    TRecordWriter::TDone note(const std::string& what) {
        return [this, what](int error) {
            std::lock_guard g(lock);
            results.emplace_back(what, error);
        };
    }
    std::vector<std::pair<std::string, int>> all() {
        std::lock_guard g(lock);
        return results;
    }
};

}  // namespace

TEST(RecordWriter, AHungDriveHoldsNobodyAndGetsTheLatestOfEachRecord) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a FUSE drive needs root";
    ORVID_TEST_IN_OWN_MOUNTS();
    orvid::test::TempDir dir;
    orvid::test::FuseDrive drive(dir.file("drive_image"), dir.file("drive"));
    if (!drive.why_not().empty()) GTEST_SKIP() << "no FUSE drive can be had here: " << drive.why_not();
    const std::string a = drive.path() + "/a.json", b = drive.path() + "/b.json", gone = drive.path() + "/gone.json",
                      first = drive.path() + "/first.json";
    orvid::test::write_file(gone, "old");
    TRecordWriter writer;
    Told told;
    writer.put(a, "1", told.note("a1"));
    ASSERT_TRUE(writer.wait(a, Clock::now() + std::chrono::seconds(60)));
    ASSERT_EQ(orvid::test::read_file(a), "1");

    ASSERT_TRUE(drive.hang());
    orvid::test::DriveAnswersLater guard(drive.daemon_pid(), std::chrono::seconds(240));
    const auto before = Clock::now();
    // The writer's thread takes this one first and waits in the drive; the
    // others wait behind it, each with its latest content only.
    writer.put(first, "f", told.note("f"));
    writer.put(a, "2", told.note("a2"));
    writer.put(b, "x", told.note("bx"));
    writer.put(a, "3", told.note("a3"));
    writer.erase(gone, told.note("gone"));
    EXPECT_LT(Clock::now() - before, std::chrono::seconds(2)) << "a hand-over waited for the drive";
    EXPECT_FALSE(writer.wait(a, Clock::now() + std::chrono::milliseconds(300)));
    EXPECT_FALSE(writer.flush(Clock::now() + std::chrono::milliseconds(300))) << "the end is told what waits";
    EXPECT_EQ(writer.waiting(), 4u);
    // At the end, a write its drive has held for as long as the time past
    // the deadline gets none of that time.
    std::this_thread::sleep_until(before + std::chrono::seconds(2));
    const auto end = Clock::now();
    EXPECT_FALSE(writer.flush(end, std::chrono::seconds(1)));
    EXPECT_LT(Clock::now() - end, std::chrono::milliseconds(900)) << "the end waited for a write its drive holds";

    ASSERT_TRUE(drive.answer());
    ASSERT_TRUE(writer.flush(Clock::now() + std::chrono::seconds(60)));
    EXPECT_EQ(writer.waiting(), 0u);
    EXPECT_EQ(orvid::test::read_file(a), "3");
    EXPECT_EQ(orvid::test::read_file(b), "x");
    EXPECT_EQ(orvid::test::read_file(first), "f");
    EXPECT_FALSE(sfs::exists(gone));
    using R = std::vector<std::pair<std::string, int>>;
    EXPECT_EQ(told.all(), (R{{"a1", 0}, {"f", 0}, {"a3", 0}, {"bx", 0}, {"gone", 0}}))
        << "a content replaced before its write is never written";
}

TEST(RecordWriter, ARecordHandedOverAtTheDeadlineStillComesDown) {
    orvid::test::TempDir dir;
    TRecordWriter writer;
    const auto deadline = Clock::now();
    writer.put(dir.file("late.json"), "late");
    EXPECT_TRUE(writer.flush(deadline, std::chrono::seconds(60)));
    EXPECT_EQ(orvid::test::read_file(dir.file("late.json")), "late");
}

TEST(RecordWriter, EachRecordComesDownOrSaysWhy) {
    orvid::test::TempDir dir;
    sfs::create_directories(dir.file("taken.json"));
    orvid::test::write_file(dir.file("taken.json/inside"), "x");
    TRecordWriter writer;
    struct Case {
        const char* why;
        std::string path;
        bool erase;
        int error;
    };
    const Case cases[] = {
        {"written", dir.file("settings.json"), false, 0},
        {"a folder at the record's name (refused for root too)", dir.file("taken.json"), false, EISDIR},
        {"a record that is not there is gone", dir.file("never.json"), true, 0},
        {"deleted", dir.file("settings.json"), true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        Told told;
        if (c.erase)
            writer.erase(c.path, told.note("done"));
        else
            writer.put(c.path, "{}", told.note("done"));
        int error = -1;
        ASSERT_TRUE(writer.wait(c.path, Clock::now() + std::chrono::seconds(60), &error));
        EXPECT_EQ(error, c.error);
        using R = std::vector<std::pair<std::string, int>>;
        EXPECT_EQ(told.all(), (R{{"done", c.error}})) << "told before the wait returns";
        if (c.error == 0) {
            EXPECT_EQ(sfs::exists(c.path), !c.erase);
        }
    }
}
