/*
 * Exercises the probes that tell whether a folder or a file can be written, the check for making a
 * new file, and the random text helper. Cases work in a TempDir and count its entries afterwards,
 * so a probe file left behind shows as a wrong number. Free-space answers are faked through
 * FreeSpace, and MoveTo plays the client that answers a failed probe. Refusals by permission need
 * a second process: the last test starts the DISABLED_WritabilityChild tests by name as an
 * unprivileged user, hands each a path and compares the text it prints.
 */
#include "fs/writability.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <set>

#include "as_nobody.h"
#include "base/highres_time.h"
#include "support/temp_dir.h"

using namespace orvid::fs;
using orvid::test::read_file;
using orvid::test::TempDir;
using orvid::test::write_file;
namespace fsys = std::filesystem;

namespace {

// Counts direct children only, so a file deeper down goes unnoticed. The iterator throws on a
// missing folder, so a count of 0 also proves that the folder exists.
int entries(const std::string& folder) {
    int n = 0;
    for (const auto& e : fsys::directory_iterator(folder)) (void)e, ++n;
    return n;
}

// Installs a free-space answer for the duration of a test.
struct FreeSpace {
    // The destructor sets an empty source instead of putting back an earlier one, so two of these
    // must not overlap: the end of the inner would also drop the outer's answer.
    explicit FreeSpace(TFreeSpaceSource s) { set_free_space_source(std::move(s)); }
    ~FreeSpace() { set_free_space_source(nullptr); }
};

struct MoveTo : IWriteTestClient {
    std::string new_folder;
    int calls = 0;
    // Changes the caller's path in place. The count goes up before the comparison, so calls 1 and
    // 2 ask for another try and call 3 ends the loop with retry false.
    void on_write_test_failed(std::string& path, uint8_t, bool& retry) override {
        ++calls;
        path = new_folder;
        retry = calls < 3;
    }
};

}  // namespace

TEST(RandomText, AlphabetAndLength) {
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        const std::string t = random_alnum_text(10);
        ASSERT_EQ(t.size(), 10u);
        // The cast matters because isalnum is undefined for negative values, which a plain char
        // can hold.
        for (char c : t) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << t;
        seen.insert(t);
    }
    // Ten characters from 62 letters and digits allow about 8.4e17 texts, so a repeat among 200
    // means a generator that starts over, not chance.
    EXPECT_EQ(seen.size(), 200u) << "calls in quick succession give different texts";
    EXPECT_EQ(random_alnum_text(0), "");
}

TEST(FolderProbe, StatusesOnAWritableFolder) {
    TempDir dir;
    struct Case {
        const char* why;
        std::string folder;
        int64_t needed;
        uint8_t status;
    } cases[] = {
        {"writable folder", dir.str(), 4096, 0},
        {"needed 0 still creates and removes the probe", dir.str(), 0, 0},
        {"a missing folder is made by the probe", dir.file("new/deeper"), 10, 0},
    };
    // On the injectable clock: a fixed pause would show as time slept (the
    // program's start waits for this probe).
    orvid::base::ManualTickSource clock;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        // The probe takes the folder by reference and a client may change it, so each case passes
        // a copy and then checks that without a client it stays as given.
        std::string folder = c.folder;
        EXPECT_EQ(test_folder_writable(folder, c.needed, nullptr), c.status);
        EXPECT_EQ(folder, c.folder);
        // For the missing folder this also shows that the probe made it and left it in place.
        EXPECT_EQ(entries(c.folder), 0) << "no probe file left behind";
    }
    EXPECT_EQ(test_file_writable(dir.file("target.bin"), 10, nullptr), 0);
    // Read before the failing probe below, so the zero covers only the probes that succeeded.
    EXPECT_EQ(clock.slept_ms(), 0u) << "a probe of a writable place waited";
    write_file(dir.file("existing.txt"), "content");
    std::string folder = dir.file("existing.txt");
    std::string why;
    EXPECT_EQ(test_folder_writable(folder, 0, nullptr, &why), 2) << "a file is no folder";
    EXPECT_EQ(why, std::strerror(ENOTDIR));
    EXPECT_EQ(read_file(dir.file("existing.txt")), "content");
}

TEST(FolderProbe, NotEnoughSpaceCreatesNothing) {
    TempDir dir;
    // Reports 1000 free bytes whatever the path is, which puts the limit between the next two
    // calls: 1001 needed gives status 4, while exactly 1000 is enough.
    FreeSpace fs([](const std::string&, uint64_t& free_bytes, int&) {
        free_bytes = 1000;
        return true;
    });
    std::string folder = dir.str();
    EXPECT_EQ(test_folder_writable(folder, 1001, nullptr), 4);
    EXPECT_EQ(test_folder_writable(folder, 1000, nullptr), 0);
    EXPECT_EQ(entries(dir.str()), 0);
    EXPECT_EQ(test_file_writable(dir.file("f"), 5000, nullptr), 4);
    EXPECT_EQ(entries(dir.str()), 0);
}

TEST(FolderProbe, FreeSpaceQueryFailures) {
    TempDir dir;
    struct Case {
        int err;
        uint8_t status;
    } cases[] = {{EACCES, 2}, {EIO, 1}};
    for (const Case& c : cases) {
        // The lambda holds the loop's case by reference. That works because the guard ends with
        // each pass, before the next case begins. A false return makes err the answer: EACCES
        // becomes status 2, EIO status 1.
        FreeSpace fs([&](const std::string&, uint64_t&, int& err) {
            err = c.err;
            return false;
        });
        std::string folder = dir.str();
        EXPECT_EQ(test_folder_writable(folder, 1, nullptr), c.status);
        EXPECT_EQ(test_file_writable(dir.file("x"), 1, nullptr), c.status);
    }
}

TEST(FolderProbe, ClientMovesTheProbeElsewhere) {
    TempDir dir;
    write_file(dir.file("blocker"), "");
    MoveTo client;
    client.new_folder = dir.file("good");
    // A folder below a file can never be made: status 2, then the client
    // points at a good folder.
    std::string folder = dir.file("blocker/sub");
    // The first try fails below the plain file, the client sets the new folder and retry (1 < 3),
    // and the second try makes that folder and succeeds, hence one call.
    EXPECT_EQ(test_folder_writable(folder, 16, &client), 0);
    EXPECT_EQ(client.calls, 1);
    EXPECT_EQ(folder, dir.file("good")) << "the caller learns the folder that worked";

    MoveTo giving_up;
    giving_up.new_folder = dir.file("blocker/still_bad");
    // The first half left the good folder in this variable, so the bad one has to be set again.
    folder = dir.file("blocker/sub");
    EXPECT_EQ(test_folder_writable(folder, 16, &giving_up), 2);
    EXPECT_EQ(giving_up.calls, 3) << "retries while the client keeps retry set";
}

TEST(FileProbe, ProbeNeverClobbers) {
    TempDir dir;
    const std::string target = dir.file("update.bin");
    // Occupies the name made of the target plus ".part", so a probe that wrote there would destroy
    // the content checked below.
    write_file(target + ".part", "download in progress");
    EXPECT_EQ(test_file_writable(target, 4096, nullptr), 0);
    EXPECT_FALSE(fsys::exists(target)) << "the probe renamed into place is removed again";
    EXPECT_EQ(read_file(target + ".part"), "download in progress");
    // The one entry is the ".part" file.
    EXPECT_EQ(entries(dir.str()), 1);

    write_file(target, "existing");
    EXPECT_EQ(test_file_writable(target, 0, nullptr), 0);
    EXPECT_EQ(read_file(target), "existing");
    EXPECT_EQ(test_file_writable(dir.file("missing/folder/file"), 0, nullptr), 0) << "folders are forced";
}

// Paths that cannot be formed (an update answer's target path can be any
// text): status 2 from both probes, never an exception, nothing made.
TEST(FileProbe, PathsThatCannotBeFormedCannotBeCreated) {
    TempDir dir;
    const struct Case {
        const char* why;
        // The zero byte needs the explicit length 3, as a plain literal would stop after "a". In
        // the last case the path is PATH_MAX - 7 characters long (4089 where PATH_MAX is 4096),
        // which still fits, but a longer name for the probe does not. Repeated slashes count as
        // one separator, so only the length is at fault.
        std::string path;
    } cases[] = {
        {"a zero byte", dir.file(std::string("a\0b", 3))},
        {"longer than the system takes", dir.str() + std::string(PATH_MAX, '/') + "x"},
        {"only the probe beside it is too long", dir.str() + std::string(PATH_MAX - 8 - dir.str().size(), '/') + "x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(test_file_writable(c.path, 10, nullptr), 2);
        std::string folder = c.path;
        EXPECT_EQ(test_folder_writable(folder, 10, nullptr), 2);
        EXPECT_EQ(entries(dir.str()), 0);
    }
}

// Whether a new file can be made in a folder, in the system's words; the
// probe leaves nothing behind and makes no folder.
TEST(NewFile, TheSystemsReasonOrNone) {
    TempDir dir;
    write_file(dir.file("plain"), "x");
    const struct Case {
        const char* why;
        std::string folder;
        // An errno value, with 0 for success, unlike the status numbers of the other probes.
        int error;
    } cases[] = {
        {"a writable folder", dir.str(), 0},
        {"a missing folder", dir.file("missing"), ENOENT},
        {"a path through a plain file", dir.file("plain"), ENOTDIR},
        {"a zero byte", dir.file(std::string("a\0b", 3)), EINVAL},
        {"no path", "", ENOENT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(new_file_error(c.folder), c.error);
        // The one entry is "plain"; a folder made for the "missing" case would raise the count.
        EXPECT_EQ(entries(dir.str()), 1) << "nothing is left or made";
    }
    // The system refuses a file in /proc even to root, whom a check of the
    // permission bits lets write anywhere.
    EXPECT_NE(new_file_error("/proc"), 0);
}

// The folder probe says why in the system's words: the working folder's
// check logs it.
TEST(FolderProbe, TheSystemsReason) {
    TempDir dir;
    write_file(dir.file("plain"), "x");
    struct Case {
        const char* why;
        std::string folder;
        int64_t needed;
        int query_error;  // of the free-space query; -1: the real query
        uint64_t free_bytes;
        uint8_t status;
        std::string reason;
    };
    const Case cases[] = {
        {"a writable folder", dir.str(), 16, -1, 0, 0, ""},
        {"a folder below a plain file", dir.file("plain/sub"), 16, -1, 0, 2, std::strerror(ENOTDIR)},
        {"a path the system cannot take", dir.file(std::string("a\0b", 3)), 16, -1, 0, 2, std::strerror(EINVAL)},
        {"too little space", dir.str(), 1001, 0, 1000, 4, std::strerror(ENOSPC)},
        {"the free space cannot be read", dir.str(), 1, EIO, 0, 1, std::strerror(EIO)},
        {"the free space may not be read", dir.str(), 1, EACCES, 0, 2, std::strerror(EACCES)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        // Lives for one pass, so a faked answer is gone before a later case that wants the real
        // query.
        std::unique_ptr<FreeSpace> space;
        // Zero counts as faked too: the query then succeeds with the case's free_bytes, as for
        // 1001 needed against 1000 free.
        if (c.query_error >= 0)
            space = std::make_unique<FreeSpace>([&](const std::string&, uint64_t& free_bytes, int& err) {
                free_bytes = c.free_bytes;
                err = c.query_error;
                return err == 0;
            });
        std::string folder = c.folder;
        // Starts non-empty so that the success case proves the probe clears the text.
        std::string reason = "stale";
        EXPECT_EQ(test_folder_writable(folder, c.needed, nullptr, &reason), c.status);
        EXPECT_EQ(reason, c.reason);
    }
    EXPECT_EQ(entries(dir.str()), 1) << "nothing is left or made";
}

// The DISABLED_ prefix keeps this out of normal runs. Only the reason is printed, so the status is
// dropped.
TEST(DISABLED_WritabilityChild, FolderReason) {
    std::string folder = orvid::test::probe_path();
    std::string why;
    test_folder_writable(folder, 0, nullptr, &why);
    orvid::test::print_result(why);
}

TEST(DISABLED_WritabilityChild, Folder) {
    std::string folder = orvid::test::probe_path();
    orvid::test::print_result(std::to_string(test_folder_writable(folder, 0, nullptr)));
}

TEST(DISABLED_WritabilityChild, File) {
    orvid::test::print_result(std::to_string(test_file_writable(orvid::test::probe_path(), 0, nullptr)));
}

TEST(DISABLED_WritabilityChild, NewFile) {
    orvid::test::print_result(std::to_string(new_file_error(orvid::test::probe_path())));
}

TEST(FolderProbe, AccessDeniedAsAnUnprivilegedUser) {
    // Root passes the permission bits, so probing directly from this process would not be refused;
    // the child processes give up that right.
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run the probes as an unprivileged user with setpriv";
    TempDir dir;
    // The other user needs to pass through this folder to reach the one under test.
    chmod(dir.str().c_str(), 0755);
    fsys::create_directory(dir.file("readonly"));
    chmod(dir.file("readonly").c_str(), 0555);
    // Written after the folder became 0555, which works only because this process is root.
    write_file(dir.file("readonly/root_file"), "x");
    chmod(dir.file("readonly/root_file").c_str(), 0644);
    struct Case {
        const char* test;
        std::string path;
        // Text, because the child's answer arrives as printed output.
        std::string status;
        const char* why;
    } cases[] = {
        {"DISABLED_WritabilityChild.Folder", dir.file("readonly"), "2", "no right to create the probe"},
        {"DISABLED_WritabilityChild.File", dir.file("readonly/new.bin"), "2", "probe beside the file refused"},
        {"DISABLED_WritabilityChild.File", dir.file("readonly/root_file"), "3", "existing file refused"},
        {"DISABLED_WritabilityChild.NewFile", dir.file("readonly"), std::to_string(EACCES), "the system's reason"},
        {"DISABLED_WritabilityChild.FolderReason", dir.file("readonly"), std::strerror(EACCES),
         "the folder probe's reason"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        std::string result;
        if (!orvid::test::run_test_as_nobody(c.test, c.path, result))
            GTEST_SKIP() << "setpriv cannot run the test program as uid 65534: " << result;
        EXPECT_EQ(result, c.status);
    }
    // Only root_file remains, so no child left a probe behind.
    EXPECT_EQ(entries(dir.file("readonly")), 1);
}
