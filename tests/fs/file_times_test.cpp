/*
 * Converts times between their file, date-time and timespec forms, then sets and reads them on
 * real files, and checks sizes, link targets and disk space as well. A date-time here is a double
 * that counts days from 1899-12-30. Zone offsets, a modification time and disk figures are
 * compared with what Python reports, so an error shared by both directions of a conversion still
 * shows; this needs /usr/bin/python3 with zone data. TZ and the current folder belong to the whole
 * process, so the tests that change them put them back at the end.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "base/exception.h"
#include "fs/file_times.h"
#include "support/temp_dir.h"
#include "support/scoped_env.h"

using namespace orvid::fs;
namespace fsys = std::filesystem;

namespace {

// Days, as a date-time, of an ISO time in UTC.
constexpr double kUnixEpoch = 25569.0;
// File times count steps of 100 ns from 1601-01-01. The epoch is 25569 + 109205 = 134774 days
// later, at 864000000000 steps a day.
constexpr uint64_t kFileTimeOfUnixEpoch = 116444736000000000ull;

// Runs a line of Python and parses what it prints. A failing script marks the test as failed but
// does not stop it, since the fatal assertions of gtest need a function returning void; with no
// output the result is 0.
double python_number(const std::string& code) {
    std::string out;
    int rc = orvid::test::run_capture({"/usr/bin/python3", "-c", code}, &out);
    EXPECT_EQ(rc, 0) << code;
    return std::strtod(out.c_str(), nullptr);
}

}  // namespace

TEST(FileTimes, UtcConversions) {
    struct Case {
        uint64_t ft;
        double dt;
        const char* why;
    };
    // The fourth case is 1899-12-29 at 06:00: day -1 with a quarter of a day, written -1.25 and
    // not -0.75. The last adds 1234567 steps, which is 123.4567 ms, and only the 123 ms survive.
    const Case cases[] = {
        {kFileTimeOfUnixEpoch, kUnixEpoch, "the Unix epoch"},
        {kFileTimeOfUnixEpoch + 864000000000ull / 2, kUnixEpoch + 0.5, "noon"},
        {0, -109205.0, "the first file time, 1601-01-01"},
        {(109205ull - 1) * 864000000000ull + 864000000000ull / 4, -1.25,
         "before 1899-12-30 the time of day is subtracted"},
        {kFileTimeOfUnixEpoch + 1234567, kUnixEpoch + 123.0 / 86400000.0, "milliseconds kept, the rest dropped"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_DOUBLE_EQ(filetime_to_datetime(c.ft, false), c.dt);
        // One millisecond is 10000 steps, so the way back loses the remainder: 4567 steps in the
        // last case, none in the others.
        EXPECT_EQ(datetime_to_filetime(c.dt, false), c.ft - c.ft % 10000);
    }
    // The top bit makes the value negative as a signed 64-bit number, and that raises. The largest
    // value without it is merely out of range and gives 0.
    EXPECT_THROW(filetime_to_datetime(0x8000000000000000ull, false), orvid::base::EConvertError);
    EXPECT_EQ(filetime_to_datetime(0x7FFFFFFFFFFFFFFFull, false), 0.0) << "beyond year 9999";
    EXPECT_EQ(datetime_to_filetime(-200000.0, false), 0u) << "before 1601";
    // NaN compares false with any limit and its conversion to an integer is undefined, so it needs
    // a defined answer of its own.
    EXPECT_EQ(datetime_to_filetime(NAN, false), 0u);
}

// Local time follows the zone's rule of each date, compared with Python's
// zoneinfo on both sides of the daylight-saving changes of 2024 in Berlin.
TEST(FileTimes, LocalTimeFollowsTheZoneRulesOfTheDate) {
    struct ZoneReload {
        ~ZoneReload() { tzset(); }  // after the old TZ is back
    } reload;
    // Declared after reload and so destroyed before it: TZ is restored first, and the tzset in
    // ~ZoneReload then reads the restored value.
    orvid::test::ScopedEnv env;
    env.set("TZ", "Europe/Berlin");
    tzset();
    // The pairs ending in 799 and 800 are the last second before and the first second after a
    // clock change, at 01:00 UTC on 31 March and 27 October. The others are a winter day, a summer
    // day and a moment before 1970, where the count is negative.
    const int64_t stamps[] = {1704067200, 1711846799, 1711846800, 1719792000, 1729990799, 1729990800, -86400 * 400};
    for (int64_t t : stamps) {
        SCOPED_TRACE(t);
        std::ostringstream code;
        code << "import datetime, zoneinfo\n"
                "d = datetime.datetime.fromtimestamp("
             << t
             << ", zoneinfo.ZoneInfo('Europe/Berlin')).replace(tzinfo=None)\n"
                "print(repr((d - datetime.datetime(1899, 12, 30)).total_seconds() / 86400))";
        const double want = python_number(code.str());
        const double got = timespec_to_datetime(orvid::platform::TimeSpec{t, 0}, true);
        // 1e-9 of a day is about 86 microseconds, while a wrong daylight-saving hour would be off
        // by about 0.04.
        EXPECT_NEAR(got, want, 1e-9);
        // And back: the same moment, whatever the offset is today.
        orvid::platform::TimeSpec back;
        ASSERT_TRUE(datetime_to_timespec(got, true, back));
        // 2:00-3:00 on 27 October happens twice: its local time cannot name
        // one moment.
        if (t == 1729990800) continue;
        // 1729990799 is 02:59:59 local time, inside the hour that comes twice, and it is still
        // expected back. An ambiguous time is therefore read as the earlier, summer-time one.
        EXPECT_EQ(back.sec, t);
        EXPECT_NEAR(local_to_utc_datetime(got), kUnixEpoch + t / 86400.0, 1e-9);
    }
}

TEST(FileTimes, SetAndReadBack) {
    orvid::test::TempDir dir;
    const std::string f = dir.file("clip.mp4");
    orvid::test::write_file(f, "data");
    double c0, a0, w0, ch0;
    // These first values are the baseline for showing that setting one time leaves another alone.
    ASSERT_TRUE(get_file_times(f, c0, a0, w0, ch0, true, true));

    // Only the last write time: the others keep theirs.
    const double write = 45000.25 + 0.123 / 86400;  // 2023-03-15 06:00:00.123 local
    ASSERT_TRUE(set_file_times(f, std::nullopt, std::nullopt, write, std::nullopt, true, true));
    double c, a, w, ch;
    ASSERT_TRUE(get_file_times(f, c, a, w, ch, true, true));
    EXPECT_NEAR(w, write, 1e-9);
    EXPECT_NEAR(a, a0, 1e-9);
    // The system agrees (Python reads the modification time in UTC).
    double utc = local_to_utc_datetime(write);
    // The path is pasted into a Python string in single quotes, so it must hold no quote or
    // backslash.
    double py = python_number("import os; print(repr(os.stat('" + f + "').st_mtime_ns / 1e9))");
    EXPECT_NEAR(kUnixEpoch + py / 86400.0, utc, 1e-9);

    // Both, in UTC.
    ASSERT_TRUE(set_file_times(f, std::nullopt, 40000.5, 40001.75, std::nullopt, false, true));
    ASSERT_TRUE(get_file_times(f, c, a, w, ch, false, true));
    EXPECT_NEAR(a, 40000.5, 1e-9);
    EXPECT_NEAR(w, 40001.75, 1e-9);
    // Creation and change times cannot be set here.
    EXPECT_FALSE(set_file_times(f, 40000.0, std::nullopt, std::nullopt, 40000.0, true, true));
    EXPECT_FALSE(set_file_times(dir.file("missing"), std::nullopt, std::nullopt, 40000.0, std::nullopt, true, true));
    EXPECT_FALSE(get_file_times(dir.file("missing"), c, a, w, ch, true, true));
    // No error is raised for a missing file; 0.0 stands for "no time", so callers have to treat
    // that value as absent.
    EXPECT_EQ(get_file_creation_time(dir.file("missing")), 0.0);
    EXPECT_GT(get_file_creation_time(f), 0.0);

    // Through a descriptor, and copied from a node record.
    int fd = open(f.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(set_file_times_by_handle(fd, std::nullopt, std::nullopt, 41000.5, std::nullopt, true));
    TPathInformation info;
    // Available names the one field filled in below. The value is local time, as the later read in
    // local time confirms.
    info.Available = ENodeInfos{ninf_lastwritetime};
    info.LastWriteTime = 42000.125;
    EXPECT_TRUE(set_file_times_from_info(fd, info));
    EXPECT_EQ(get_handle_path(fd), dir.file("clip.mp4"));
    close(fd);
    ASSERT_TRUE(get_file_times(f, c, a, w, ch, true, true));
    EXPECT_NEAR(w, 42000.125, 1e-9);
    EXPECT_FALSE(set_file_times_by_handle(-1, std::nullopt, std::nullopt, 1.0, std::nullopt, true));

    // A link keeps its own times when not followed.
    fsys::create_symlink("clip.mp4", dir.path() / "lnk");
    // The final false addresses the link node itself: 43000 lands on lnk, while clip.mp4 keeps the
    // 42000.125 copied from the record.
    ASSERT_TRUE(set_file_times(dir.file("lnk"), std::nullopt, std::nullopt, 43000.0, std::nullopt, true, false));
    double lw;
    ASSERT_TRUE(get_file_times(dir.file("lnk"), c, a, lw, ch, true, false));
    EXPECT_NEAR(lw, 43000.0, 1e-9);
    ASSERT_TRUE(get_file_times(dir.file("lnk"), c, a, w, ch, true, true));
    EXPECT_NEAR(w, 42000.125, 1e-9);
}

TEST(FileTimes, SizesAndHandles) {
    orvid::test::TempDir dir;
    orvid::test::write_file(dir.file("five"), "12345");
    fsys::create_directory(dir.path() / "folder");
    // Starts at 99 so that the 0 expected for the folder must have been stored by the call.
    uint64_t size = 99;
    EXPECT_EQ(get_file_size(dir.file("five")), 5u);
    EXPECT_EQ(get_file_size(dir.file("folder")), 0u);
    EXPECT_TRUE(try_get_file_size(dir.file("folder"), size));
    EXPECT_EQ(size, 0u);
    // A missing file and a folder both give 0 here; only try_get_file_size tells them apart.
    EXPECT_EQ(get_file_size(dir.file("missing")), 0u);
    EXPECT_FALSE(try_get_file_size(dir.file("missing"), size));
    EXPECT_FALSE(try_get_file_size("", size));
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // A pipe has a valid descriptor but no place in the file tree, so the answer is empty, just as
    // for -1.
    EXPECT_EQ(get_handle_path(fds[0]), "");
    close(fds[0]);
    close(fds[1]);
    EXPECT_EQ(get_handle_path(-1), "");
}

TEST(FileTimes, LinkTargets) {
    orvid::test::TempDir dir;
    fsys::create_directories(dir.path() / "a" / "b");
    orvid::test::write_file(dir.file("a/y"), "y");
    fsys::create_symlink("../y", dir.path() / "a" / "b" / "lnk");
    fsys::create_symlink("/usr/bin", dir.path() / "abs");
    struct Case {
        std::string got, want;
        const char* why;
    };
    // The calls run while this array is built, before the current folder changes further down.
    const Case cases[] = {
        {read_link_target(dir.file("a/b/lnk")), "../y", "the text as written"},
        {read_link_target(dir.file("a/y")), "", "a plain file is no link"},
        {resolve_link(dir.file("a/b/lnk")), dir.file("a/y"), "a relative target is read against its folder"},
        {resolve_link(dir.file("abs")), "/usr/bin", "an absolute target as it is"},
        {resolve_link(dir.file("a/y")), dir.file("a/y"), "a plain absolute path is itself"},
        {resolve_link("orvid-surely-missing-file"), "", "a missing relative name is searched and not found"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(c.got, c.want);
    }
    const std::string saved = orvid::platform::current_dir();
    ASSERT_EQ(chdir(dir.file("a").c_str()), 0);
    // The target ../y is read against b, and b/../y is reduced to y: a relative link path gives a
    // relative result.
    EXPECT_EQ(resolve_link("b/lnk"), "y");
    EXPECT_EQ(resolve_link("y"), "y") << "an existing relative path stays as it is";
    // Later tests in this process use the current folder, and this one is removed together with
    // dir.
    ASSERT_EQ(chdir(saved.c_str()), 0);
}

TEST(FileTimes, FreeSpaceClimbsToAnExistingFolder) {
    orvid::test::TempDir dir;
    uint64_t total = 0, free_bytes = 0;
    ASSERT_TRUE(get_disk_free_space(dir.file("not/yet/there/file.mp4"), total, free_bytes));
    // The size is blocks times f_frsize, the unit in which statvfs counts them. The free figure
    // uses f_bavail, which leaves out blocks reserved for the superuser.
    const double py_total = python_number("import os; s = os.statvfs('" + dir.str() + "'); print(s.f_blocks * s.f_frsize)");
    const double py_free = python_number("import os; s = os.statvfs('" + dir.str() + "'); print(s.f_bavail * s.f_frsize)");
    EXPECT_EQ(static_cast<double>(total), py_total);
    // Other programs write meanwhile: the free space only has to be close.
    EXPECT_NEAR(static_cast<double>(free_bytes), py_free, 512.0 * 1024 * 1024);
    EXPECT_GT(total, 0u);
    EXPECT_TRUE(get_disk_free_space("  ", total, free_bytes)) << "blanks mean the current folder";
    EXPECT_TRUE(get_disk_free_space("relative/not/there", total, free_bytes));
}
