// What a start removes of the temporaries a killed program left in one of
// its folders: the program's own form, judged as a node (a regular file or a
// staging folder of this user, not a link, older than the start, not one
// this process writes), and those of a form the caller knows.
#include "fs/left_temporaries.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/own_temp.h"
#include "support/temp_dir.h"

using namespace orvid;
using orvid::test::read_file;
using orvid::test::write_file;
namespace sfs = std::filesystem;

namespace {

int64_t lt_ctime_ns(const std::string& path) {
    struct stat st {};
    ::lstat(path.c_str(), &st);
    return static_cast<int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec;
}

// A moment after every file written so far, as the file system times them
// (its clock moves in coarse steps): a start that begins then.
int64_t lt_start_after(const std::string& written) {
    const int64_t last = lt_ctime_ns(written);
    int64_t now = orvid::fs::wall_clock_ns();
    while (now <= last) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        now = orvid::fs::wall_clock_ns();
    }
    // The file system's clock trails the wall clock by up to a step.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return now;
}

std::vector<std::string> lt_names(const std::string& dir) {
    std::vector<std::string> out;
    for (const auto& e : sfs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

TEST(LeftTemporaries, OnlyTheProgramsOwnThatNobodyWritesGo) {
    orvid::test::TempDir dir, outside;
    const std::string f = dir.str();
    const auto own = [&](const std::string& target) {
        return sfs::path(platform::own_temp_path(f + "/" + target)).filename().string();
    };
    const std::string left = own("settings.json"), staging = own("engine"), link = own("meta_a.json"),
                      fifo = own("setting_a.json"), nested = own("deep.json"), users = own("holiday.mkv");
    platform::TOwnTempFile writing;
    ASSERT_EQ(writing.create(f + "/left_a.json", 0600), 0);
    const std::string in_use = sfs::path(writing.path()).filename().string();
    struct Case {
        std::string name;
        bool goes;
        const char* why;
    };
    const std::vector<Case> cases = {
        {left, true, "a killed save's temporary"},
        {staging, true, "an update's staging folder, with what it held"},
        {"encode_test-h264_software-libx264.mkv", true, "a work file of a name the caller knows"},
        {"encode_test-holiday.mkv", false, "a name that merely begins so"},
        {users, false, "of the program's form, for a file the program does not write in this folder"},
        {"settings.json.Ab3dE5", false, "an earlier version's form, which a person may choose too"},
        {"settings.json", false, "the file itself"},
        {".x.abcdefgh.tmp", false, "another program's form"},
        {link, false, "a link of the program's form: its target is no temporary"},
        {fifo, false, "a FIFO is no file the program writes"},
        {"sub", false, "a folder of another name, and its own temporary inside (one level only)"},
        {in_use, false, "one this process writes now"},
    };
    write_file(f + "/" + left, "half a settings file");
    sfs::create_directory(f + "/" + staging);
    write_file(f + "/" + staging + "/ffmpeg", "unpacked");
    write_file(outside.file("kept"), "someone's");
    sfs::create_symlink(outside.file("kept"), f + "/" + staging + "/through");
    write_file(f + "/" + users, "a person's");
    for (const char* n : {"encode_test-h264_software-libx264.mkv", "encode_test-holiday.mkv", "settings.json.Ab3dE5",
                          "settings.json", ".x.abcdefgh.tmp"})
        write_file(f + "/" + n, n);
    sfs::create_symlink(outside.file("kept"), f + "/" + link);
    ASSERT_EQ(::mkfifo((f + "/" + fifo).c_str(), 0600), 0);
    sfs::create_directory(f + "/sub");
    write_file(f + "/sub/" + nested, "one level down");
    // Another user's of the program's form (the test runs as root in CI).
    const std::string theirs = own("theirs.json");
    write_file(f + "/" + theirs, "another user's");
    const bool root = ::geteuid() == 0;
    if (root) ASSERT_EQ(::lchown((f + "/" + theirs).c_str(), 65534, 65534), 0);
    const int64_t started = lt_start_after(f + "/" + theirs);
    // Written after the start began: a temporary of its own.
    const std::string fresh = own("fresh.json");
    write_file(f + "/" + fresh, "being written");

    std::vector<std::string> told;
    // The files the program writes in this folder, and its work of one name.
    const fs::TLeftTemporaryNames left_names = {
        [](const std::string& n) { return n.ends_with(".json") || n == "engine"; },
        [](const std::string& n) { return n == "encode_test-h264_software-libx264.mkv"; }};
    const int gone =
        fs::remove_left_temporaries(f, started, left_names, [&](const std::string& p) { told.push_back(p); });
    const auto names = lt_names(f);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        const bool there = std::find(names.begin(), names.end(), c.name) != names.end();
        EXPECT_EQ(there, !c.goes) << c.name;
    }
    EXPECT_TRUE(std::find(names.begin(), names.end(), fresh) != names.end()) << "written since the start began";
    EXPECT_TRUE(sfs::exists(f + "/sub/" + nested));
    EXPECT_EQ(sfs::exists(f + "/" + theirs), root) << "another user's stays";
    EXPECT_EQ(read_file(outside.file("kept")), "someone's") << "nothing is removed through a link";
    const int expected = root ? 3 : 4;
    EXPECT_EQ(gone, expected);
    EXPECT_EQ(told.size(), static_cast<size_t>(expected));
    EXPECT_EQ(fs::remove_left_temporaries(f, 0, left_names), 0) << "a start with no time removes nothing";
    EXPECT_EQ(fs::remove_left_temporaries(f, started, {}), 1) << "in a folder only the program uses, any target's";
    EXPECT_FALSE(sfs::exists(f + "/" + users));
}

TEST(LeftTemporaries, TheTargetOfATemporary) {
    const std::string made = sfs::path(platform::own_temp_path("/w/meta_a.json")).filename().string();
    EXPECT_EQ(platform::own_temp_target(made), "meta_a.json");
    EXPECT_EQ(platform::own_temp_target(".holiday.mkv.abcd1234.orvid-tmp"), "holiday.mkv");
    EXPECT_EQ(platform::own_temp_target("holiday.mkv.abcd1234.orvid-tmp"), "") << "no leading dot: another form";
    EXPECT_EQ(platform::own_temp_target(".holiday.mkv.abcd123.orvid-tmp"), "") << "seven letters";
}
