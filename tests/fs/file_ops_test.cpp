/*
 * Exercises the file helpers on real nodes in a temporary folder: opening, loading, saving,
 * appending, deleting and making folders. Most tests walk a table of cases and check both the
 * result and what is left on disk afterwards. The open and load tests also read the last file
 * error, which a later call can overwrite, so it is checked right after the call it belongs to.
 * FIFOs, device nodes and a huge sparse file stand in for inputs that would block or exhaust a
 * careless reader. One test needs a second process: it starts the disabled child test as an
 * unprivileged user and compares the line that the child prints.
 */
#include "fs/file_ops.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#include "as_nobody.h"
#include "fs/file_stream.h"
#include "platform/sys_error.h"
#include "support/temp_dir.h"

using namespace orvid::fs;
using orvid::test::read_file;
using orvid::test::TempDir;
using orvid::test::write_file;
namespace fsys = std::filesystem;

TEST(FileOps, OpenForcesFoldersOnlyWhenAskedAndReportsTheMissingPath) {
    TempDir dir;
    std::string full;
    const std::string deep = dir.file("a/b/c/file.bin");
    // The parent folders do not exist and the flag set is empty, so even fom_create_always cannot
    // make the file. The generous time-out gives a retry its chance, but the error must still name
    // the path.
    int fd = open_file_handle(deep, full, rw_access, share_deny, fom_create_always, {}, 2000);
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(get_last_file_error(), orvid::platform::ERROR_PATH_NOT_FOUND) << "a missing folder is not retried";

    // Same call with flag_force_directories: a, b and c are made first, and full receives the path
    // that was opened.
    fd = open_file_handle(deep, full, rw_access, share_deny, fom_create_always, {flag_force_directories}, 0);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(full, deep);
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC) << "descriptors never leak into child processes";
    // The caller owns the raw descriptor and has to close it.
    close(fd);
    EXPECT_TRUE(fsys::is_regular_file(deep));

    // Here the folder exists and only the last name is missing, which gives a different code from
    // the missing folder above although both return -1.
    fd = open_file_handle(dir.file("missing"), full, read_access, share_allow_all, fom_open_existing, {}, 0);
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(get_last_file_error(), orvid::platform::ERROR_FILE_NOT_FOUND);

    // create_new refuses an existing file: exclusive creation.
    fd = open_file_handle(deep, full, rw_access, share_deny, fom_create_new, {}, 0);
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(get_last_file_error(), orvid::platform::ERROR_FILE_EXISTS);
}

TEST(FileOps, OutOfRangeArgumentsRaiseTheRangeMessage) {
    TempDir dir;
    std::string full;
    // Plain ints, because the rows hold values outside the enumerations; the cast happens at the
    // call. Each row pushes one argument one past a named enumerator and leaves the other two low.
    struct Case {
        int access, share, mode;
    } cases[] = {{all_access + 1, 0, 3}, {0, share_allow_all + 1, 3}, {0, 0, fom_truncate_existing + 1}};
    for (const Case& c : cases) {
        try {
            open_file_handle(dir.file("x"), full, static_cast<EFileAccess>(c.access),
                             static_cast<EFileShareMode>(c.share), static_cast<EFileOpenMode>(c.mode), {}, 0);
            // Reached only when the call returns: bad arguments must raise an exception, not come
            // back as -1 like a failed open.
            ADD_FAILURE() << "no exception for " << c.access << "/" << c.share << "/" << c.mode;
        } catch (const EArgumentOutOfRangeException& e) {
            EXPECT_STREQ(e.what(), "Access privileges, Sharing mode or open mode arguments are out of range.");
        }
    }
}

// GoogleTest leaves out tests with the DISABLED_ prefix in a normal run. This one is the child
// half of RefusedAccessIsFinalNotRetried: it asserts nothing and prints one line for the parent to
// judge.
TEST(DISABLED_FileOpsChild, OpenRefused) {
    std::string full;
    const auto t0 = std::chrono::steady_clock::now();
    const int fd = open_file_handle(orvid::test::probe_path(), full, read_access, share_allow_all,
                                    fom_open_existing, {}, 2000);
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    // Descriptor, error code and speed in one line. The bound of 1000 ms is half the time-out, so
    // an open that kept retrying for the full 2000 ms counts as slow while a loaded machine still
    // has room to be fast.
    orvid::test::print_result(std::to_string(fd) + " " + std::to_string(get_last_file_error()) + " " +
                              (ms < 1000 ? "fast" : "slow"));
}

TEST(FileOps, RefusedAccessIsFinalNotRetried) {
    // Root passes permission checks on files, so the refusal has to be provoked under another
    // user, and only root can switch to one.
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run the open as an unprivileged user with setpriv";
    TempDir dir;
    // Other users must be able to enter the folder; otherwise the refusal could come from the
    // folder instead of from the 0600 mode of the file.
    chmod(dir.str().c_str(), 0755);
    write_file(dir.file("locked"), "x");
    chmod(dir.file("locked").c_str(), 0600);
    std::string result;
    // False means that the child could not be run at all, and result then holds the reason. That
    // is skipped, not failed, as it says nothing about the open.
    if (!orvid::test::run_test_as_nobody("DISABLED_FileOpsChild.OpenRefused", dir.file("locked"), result))
        GTEST_SKIP() << "setpriv cannot run the test program as uid 65534: " << result;
    EXPECT_EQ(result, "-1 " + std::to_string(orvid::platform::ERROR_ACCESS_DENIED) + " fast")
        << "EACCES ends the open at once despite the 2000 ms time-out";
}

TEST(FileOps, LoadTextFileDecodesByMark) {
    TempDir dir;
    struct Case {
        const char* why;
        // Samples with zero bytes pass an explicit length, since a plain literal would end at the
        // first zero. In the little-endian row the bytes 3D D8 00 DE are the pair D83D DE00, one
        // emoji that takes four bytes in UTF-8.
        std::string bytes;
        ETextEncoding given, expect_enc;
        std::string text;
    } cases[] = {
        {"UTF-8 mark skipped", "\xEF\xBB\xBFh\xC3\xA9", te_default, te_utf8, "h\xC3\xA9"},
        {"UTF-16 LE mark", std::string("\xFF\xFEh\0\xE9\0=\xD8\x00\xDE", 10), te_default, te_utf16le,
         "h\xC3\xA9\xF0\x9F\x98\x80"},
        {"UTF-16 BE mark", std::string("\xFE\xFF\0h\0\xE9", 6), te_default, te_utf16be, "h\xC3\xA9"},
        {"no mark: UTF-8", "plain \xC3\xA9", te_default, te_utf8, "plain \xC3\xA9"},
        {"empty file", "", te_default, te_utf8, ""},
        {"given UTF-16 LE without mark", std::string("a\0b\0", 4), te_utf16le, te_utf16le, "ab"},
        {"given Latin-1", "\xE9t\xE9", te_latin1, te_latin1, "\xC3\xA9t\xC3\xA9"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        write_file(dir.file("t.txt"), c.bytes);
        std::string text = "stale";
        // Goes in as the wish and comes out as the encoding used: te_default asks for detection by
        // the mark and falls back to UTF-8, while a given encoding is kept for bytes without a
        // mark.
        ETextEncoding enc = c.given;
        ASSERT_TRUE(load_text_file(dir.file("t.txt"), text, &enc));
        EXPECT_EQ(text, c.text);
        EXPECT_EQ(enc, c.expect_enc);
    }
    std::string text = "stale";
    EXPECT_FALSE(load_text_file(dir.file("none.txt"), text));
    // A failed load clears the text too, so no caller can mistake old content for the file's.
    EXPECT_EQ(text, "");
}

TEST(FileOps, LoadTextLines) {
    TempDir dir;
    struct Case {
        const char* why;
        std::string bytes;
        // Empty lines are dropped, so an index here is not a line number of the file: one, two, a
        // blank line and three give three entries, with three at index 2.
        std::vector<std::string> lines;
    } cases[] = {
        {"CR LF with a blank line between", "one\r\ntwo\r\n\r\nthree", {"one", "two", "three"}},
        {"bare CR and LF mixed", "a\rb\nc\n", {"a", "b", "c"}},
        {"only line ends", "\r\n\n\r", {}},
        {"mark and trailing line end", "\xEF\xBB\xBFx\n", {"x"}},
        {"blanks stay: only empty lines vanish", " \n\t\n", {" ", "\t"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        write_file(dir.file("l.txt"), c.bytes);
        EXPECT_EQ(load_text_lines(dir.file("l.txt")), c.lines);
    }
    // A missing file gives the same empty list as a file of nothing but line ends; the result
    // alone cannot tell them apart.
    EXPECT_TRUE(load_text_lines(dir.file("missing.txt")).empty());
}

TEST(FileOps, LoadFileBytesHonoursTheLimit) {
    TempDir dir;
    write_file(dir.file("b"), "12345");
    orvid::base::TBytes bytes;
    // The limit is inclusive: five bytes pass with 5 and fail with 4. A limit of 0 is taken
    // literally and does not mean unlimited.
    EXPECT_TRUE(load_file_bytes(dir.file("b"), bytes, 5));
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "12345");
    EXPECT_FALSE(load_file_bytes(dir.file("b"), bytes, 4)) << "larger than max_size";
    EXPECT_FALSE(load_file_bytes(dir.file("b"), bytes, 0));
    EXPECT_FALSE(load_file_bytes(dir.file("nope"), bytes, 100));
}

// A regular file read whole or by its tail; another node is refused without
// being waited for (a FIFO without a writer), and an append never creates.
TEST(FileOps, RegularFileTailsAndAppends) {
    TempDir dir;
    write_file(dir.file("f"), "0123456789");
    ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
    const struct Case {
        const char* why;
        std::string path;
        int64_t max;
        // The two loaders part ways only on the file over the limit: the whole load refuses it,
        // while the tail load returns its last max bytes, so 4 out of 0123456789 gives 6789.
        bool whole_ok, tail_ok;
        std::string tail, why_not;
    } cases[] = {
        {"a file within the limit", dir.file("f"), 10, true, true, "0123456789", ""},
        {"a file over the limit: its tail", dir.file("f"), 4, false, true, "6789", ""},
        {"a FIFO", dir.file("fifo"), 10, false, false, "", "is not a regular file (a FIFO)"},
        {"a folder", dir.str(), 10, false, false, "", "is not a regular file (a folder)"},
        {"nothing there", dir.file("none"), 10, false, false, "", "cannot be opened: No such file or directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        orvid::base::TBytes bytes;
        std::string why;
        EXPECT_EQ(load_regular_file(c.path, bytes, c.max, why), c.whole_ok) << why;
        // Runs on the same bytes and why as the call before. For the file over the limit the whole
        // load has just failed, so the empty why expected below shows that a success wipes the
        // earlier reason.
        EXPECT_EQ(load_regular_file_tail(c.path, bytes, c.max, why), c.tail_ok);
        EXPECT_EQ(std::string(bytes.begin(), bytes.end()), c.tail);
        EXPECT_EQ(why, c.why_not);
    }
    bool opened = false;
    // Returns 0 or an errno value. The opened flag tells whether a failure came before or after
    // the open, and it is written both ways: the missing file below turns it back to false.
    EXPECT_EQ(append_to_file(dir.file("f"), "ab", &opened), 0);
    EXPECT_TRUE(opened);
    EXPECT_EQ(read_file(dir.file("f")), "0123456789ab");
    EXPECT_EQ(append_to_file(dir.file("none"), "ab", &opened), ENOENT);
    EXPECT_FALSE(opened);
    EXPECT_FALSE(fsys::exists(dir.file("none")));
    EXPECT_EQ(append_to_file(dir.file("fifo"), "ab", &opened), ENXIO) << "no reader: refused at once";
    // /dev/full can be opened but answers each write with ENOSPC, which gives a failure after a
    // successful open without filling a disk.
    EXPECT_EQ(append_to_file("/dev/full", "ab", &opened), ENOSPC);
    EXPECT_TRUE(opened);
}

TEST(FileOps, SaveTextFileReplacesAtomically) {
    TempDir dir;
    const std::string f = dir.file("sub/settings.json");
    // The folder sub does not exist yet, so the save has to make it.
    ASSERT_TRUE(save_text_file(f, "a longer older content"));
    // A new file renamed over the old one would bring its own mode, so the save has to carry 0640
    // across.
    chmod(f.c_str(), 0640);
    ASSERT_TRUE(save_text_file(f, "new"));
    EXPECT_EQ(read_file(f), "new") << "nothing of the longer old file remains";
    struct stat st {};
    ASSERT_EQ(stat(f.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u) << "the replaced file's permissions are kept";

    // The last argument asks for the encoding's mark in front: FF FE plus two 2-byte units make
    // the six bytes compared below.
    ASSERT_TRUE(save_text_file(f, "h\xC3\xA9", te_utf16le, true));
    EXPECT_EQ(read_file(f), std::string("\xFF\xFEh\0\xE9\0", 6));
    ASSERT_TRUE(save_text_file(f, "x", te_utf8, true));
    EXPECT_EQ(read_file(f), "\xEF\xBB\xBFx");

    // No temporary file stays beside the target.
    int count = 0;
    // Only settings.json may be there after four saves. The cast to void quiets the warning about
    // the unused loop variable.
    for (const auto& e : fsys::directory_iterator(dir.file("sub"))) (void)e, ++count;
    EXPECT_EQ(count, 1);
}

TEST(FileOps, FailedSaveLeavesTheOldFileWhole) {
    TempDir dir;
    const std::string f = dir.file("keep.txt");
    write_file(f, "old content");
    // The target name is a folder: the rename fails after the data was
    // written to the temporary file, which must vanish.
    fsys::create_directory(dir.file("blocked"));
    // Holds something, so the folder could not simply be replaced by an empty one's rules; a
    // rename of a file onto a folder fails in either case.
    write_file(dir.file("blocked/inner"), "x");
    EXPECT_FALSE(save_text_file(dir.file("blocked"), "new"));
    EXPECT_TRUE(fsys::is_directory(dir.file("blocked")));
    int count = 0;
    for (const auto& e : fsys::directory_iterator(dir.path())) (void)e, ++count;
    // keep.txt and blocked; the iterator does not descend, so the inner file is not counted.
    EXPECT_EQ(count, 2) << "no temporary file left behind";
    EXPECT_EQ(read_file(f), "old content");
}

TEST(FileOps, TempFiles) {
    TempDir dir;
    // With false the new file stays on disk, and the name starts with the given prefix.
    const std::string kept = create_temp_file("tst", false, dir.str());
    ASSERT_FALSE(kept.empty());
    EXPECT_TRUE(fsys::is_regular_file(kept));
    EXPECT_EQ(fsys::path(kept).parent_path(), dir.path());
    EXPECT_EQ(fsys::path(kept).filename().string().rfind("tst", 0), 0u);
    // With true only the name comes back and nothing exists under it. It must differ from kept,
    // whose file is still there.
    const std::string gone = create_temp_file("tst", true, dir.str());
    ASSERT_FALSE(gone.empty());
    EXPECT_NE(gone, kept);
    EXPECT_FALSE(fsys::exists(gone));
    // Failure is reported as an empty string, here because the folder is missing and is not made.
    EXPECT_TRUE(create_temp_file("x", false, dir.file("no/such/folder")).empty());
}

TEST(FileOps, DeleteFile) {
    TempDir dir;
    // An empty name has its own code, -1, yet delete_file treats it as nothing to do and returns
    // true.
    EXPECT_EQ(delete_file_code(""), -1);
    EXPECT_TRUE(delete_file("", 0));
    EXPECT_FALSE(delete_file(dir.file("missing"), 0)) << "one attempt: a missing file is an error";
    EXPECT_EQ(delete_file_code(dir.file("missing")), orvid::platform::ERROR_FILE_NOT_FOUND);
    EXPECT_TRUE(delete_file(dir.file("missing"), 100)) << "with a time-out a missing file counts as deleted";
    write_file(dir.file("ro"), "x");
    // On POSIX systems removing a name depends on the rights to the folder, not on the file's own
    // mode, so 0444 is no obstacle.
    chmod(dir.file("ro").c_str(), 0444);
    EXPECT_TRUE(delete_file(dir.file("ro"), 0)) << "a read-only file goes";
    EXPECT_FALSE(fsys::exists(dir.file("ro")));
    fsys::create_directory(dir.file("folder"));
    EXPECT_FALSE(delete_file(dir.file("folder"), 500)) << "a folder is no file, and that is final";
}

TEST(FileOps, ForceDirectories) {
    TempDir dir;
    struct Case {
        const char* why;
        std::string path;
        bool ok;
    } cases[] = {
        {"three new levels", dir.file("a/b/c"), true},
        {"trailing delimiters", dir.file("d/e///"), true},
        {"existing folder", dir.str(), true},
        {"relative single name", "single_name_without_delimiter", false},
        {"empty", "", false},
        {"below a file", dir.file("file/x"), false},
    };
    // Has to exist before the loop for the row below a file. The table above holds only path
    // strings, so creating it after the table is early enough.
    write_file(dir.file("file"), "");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(force_directories(c.path), c.ok);
        if (c.ok) {
            EXPECT_TRUE(fsys::is_directory(c.path));
        }
    }
    // The refused relative name must not have left a folder in the working directory.
    EXPECT_FALSE(fsys::exists("single_name_without_delimiter"));
    // Takes the path of a file and makes the folders above it, here f and f/g.
    EXPECT_TRUE(force_file_directory(dir.file("f/g/file.txt")));
    EXPECT_TRUE(fsys::is_directory(dir.file("f/g")));
}

TEST(FileOps, ForceDirectoriesRacingCreatorsAllSucceed) {
    // Many threads force the same deep tree at once: each level is made by
    // one of them, and every caller must see success.
    for (int round = 0; round < 20; ++round) {
        // A fresh folder for each round, so that all four levels are missing again and the threads
        // really compete to make them.
        TempDir dir;
        const std::string target = dir.file("x/y/z/w");
        std::vector<std::thread> threads;
        std::atomic<int> ok{0};
        for (int i = 0; i < 8; ++i)
            threads.emplace_back([&] {
                // A thread that loses the race finds the level already there, which must count as
                // success. The counter is atomic because eight threads raise it.
                if (force_directories(target)) ++ok;
            });
        // All threads must end before the count is read and before target and the folder go out of
        // scope.
        for (auto& t : threads) t.join();
        ASSERT_EQ(ok.load(), 8) << "round " << round;
    }
}

TEST(FileOps, OpenFileReadAndWriteHelpers) {
    TempDir dir;
    std::unique_ptr<orvid::base::Stream> s;
    EXPECT_FALSE(open_file_read(dir.file("x"), s, 2, false));
    EXPECT_FALSE(s);
    EXPECT_FALSE(open_file_write(dir.file("x"), s, 3, false)) << "share choice beyond 2";
    ASSERT_TRUE(open_file_write(dir.file("w/x"), s, 0, false)) << "folders are made";
    s->write("hello", 5);
    // Closes the stream, so that the next open finds the five bytes on disk and no earlier handle
    // in its way.
    s.reset();
    ASSERT_TRUE(open_file_write(dir.file("w/x"), s, 1, true));
    EXPECT_EQ(s->size(), 5) << "an existing file is not truncated";
    s.reset();
    ASSERT_TRUE(open_file_read(dir.file("w/x"), s, 2, true));
    char buf[8] = {};
    // Asks for eight bytes and gets the five there are. The buffer starts zeroed, so the text is
    // terminated for the comparison that follows.
    EXPECT_EQ(s->read(buf, 8), 5);
    EXPECT_STREQ(buf, "hello");
}

// A file written because of a server's answer is opened as a regular file
// and never through a link at its last name: what a link names stays as it
// was, whether it is a file, nothing or a FIFO (which must not block the
// open either).
TEST(FileOps, OpenRegularFileWriteNeverFollowsALink) {
    TempDir dir;
    write_file(dir.file("trusted.json"), "trusted");
    ::mkfifo(dir.file("fifo").c_str(), 0600);
    fsys::create_directories(dir.file("folder"));
    // The target is relative and resolves against the link's own folder, so it names the
    // trusted.json made above.
    fsys::create_symlink("trusted.json", dir.file("to_file.part"));
    fsys::create_symlink("missing.json", dir.file("dangling.part"));
    fsys::create_symlink(dir.file("fifo"), dir.file("to_fifo.part"));
    write_file(dir.file("old.part"), "old bytes");
    struct Case {
        const char* name;
        const char* why;  // empty: opened
        const char* reason;
    };
    const Case cases[] = {
        {"new/sub/x.part", "", "a missing file and its folders are made"},
        {"old.part", "", "an earlier part file is opened as it is"},
        {"to_file.part", "is a link", "a link to a trusted file"},
        {"dangling.part", "is a link", "a link to nothing: the file it names is not made"},
        {"to_fifo.part", "is a link", "a link to a FIFO"},
        {"fifo", "is not a regular file (a FIFO)", "a FIFO, without waiting for a reader"},
        {"folder", "is not a regular file (a folder)", "a folder, said as one (its open fails as a denial)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        std::unique_ptr<orvid::base::Stream> s;
        std::string why;
        const bool opened = open_regular_file_write(dir.file(c.name), s, why);
        EXPECT_EQ(opened, std::string(c.why).empty()) << why;
        EXPECT_EQ(opened, s != nullptr);
        // Compares only as many characters as the row gives, so a longer reason still passes. For
        // an empty entry this check holds by itself, and the success is judged by the two checks
        // before it.
        EXPECT_EQ(why.substr(0, std::strlen(c.why)), c.why);
        if (opened) {
            EXPECT_EQ(s->write("new", 3), 3);
            // Closed before the file is read back, so that what was written is on disk.
            s.reset();
            EXPECT_EQ(read_file(dir.file(c.name)).substr(0, 3), "new");
        }
    }
    EXPECT_EQ(read_file(dir.file("trusted.json")), "trusted");
    EXPECT_FALSE(fsys::exists(dir.file("missing.json")));
    // Writing starts at the first byte and the rest stays: new over old bytes gives new bytes.
    EXPECT_EQ(read_file(dir.file("old.part")), "new bytes") << "not truncated";
}

// The reader of the program's own files: every node that is not a regular
// file, or is larger than the bound, is refused at once with the reason the
// log gives; a FIFO without a writer and a 6 GB sparse file never hold the
// caller (a blocking open or a whole read would hang this test).
TEST(FileOps, LoadRegularFileRefusesOddNodesAndLargeFilesWithoutBlocking) {
    TempDir dir;
    write_file(dir.file("ten.txt"), "0123456789");
    write_file(dir.file("empty.txt"), "");
    ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
    fsys::create_directories(dir.file("folder"));
    // Reading follows links and judges what they lead to, unlike open_regular_file_write, which
    // refuses the link itself.
    fsys::create_symlink("/dev/zero", dir.file("zero.json"));
    fsys::create_symlink(dir.file("fifo"), dir.file("fifo-link"));
    {
        const int fd = ::open(dir.file("sparse").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        // Sets the size to 6442450944 bytes without writing data, so the file takes next to no
        // space while its reported size is far over the bound.
        ASSERT_EQ(::ftruncate(fd, 6LL << 30), 0);
        ::close(fd);
    }
    struct Case {
        const char* name;
        int64_t bound;
        bool ok;
        std::string text;  // the bytes, or the reason
        // 0 after a success and 5 for a node that exists but is refused. A missing file gives 2
        // and a missing folder 3; their reason texts are identical, so only this code separates
        // them.
        int32_t error;     // the last file error
        const char* why;
    };
    const Case cases[] = {
        {"ten.txt", 10, true, "0123456789", 0, "a file as large as the bound is read whole"},
        {"empty.txt", 1, true, "", 0, "an empty file is an empty text"},
        {"ten.txt", 9, false, "is too large (10 bytes, at most 9)", 5, "one byte over the bound"},
        {"sparse", 16 << 20, false, "is too large (6442450944 bytes, at most 16777216)", 5,
         "a huge sparse file is judged on its size, never read"},
        {"fifo", 1 << 20, false, "is not a regular file (a FIFO)", 5, "a FIFO without a writer"},
        {"fifo-link", 1 << 20, false, "is not a regular file (a FIFO)", 5, "a link to a FIFO"},
        {"zero.json", 1 << 20, false, "is not a regular file (a character device)", 5, "a link to /dev/zero"},
        {"folder", 1 << 20, false, "is not a regular file (a folder)", 5, "a folder"},
        {"missing.json", 1 << 20, false, "cannot be opened: No such file or directory", 2, "a missing file"},
        {"nofolder/x.json", 1 << 20, false, "cannot be opened: No such file or directory", 3, "a missing folder"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        std::string text = "stale", why = "stale";
        // Planted so that the rows expecting 0 prove that a success resets the error instead of
        // leaving it untouched.
        set_last_file_error(99);
        EXPECT_EQ(load_regular_text(dir.file(c.name), text, c.bound, why), c.ok);
        // The column text serves both outcomes: the content when the load succeeds, the reason
        // when it fails. The other string must be empty, though both started as stale.
        EXPECT_EQ(c.ok ? text : why, c.text);
        EXPECT_EQ(c.ok ? why : text, "") << "nothing left of an earlier call";
        EXPECT_EQ(get_last_file_error(), c.error);
    }
    // The text helpers read through the same reader.
    std::string text, why;
    EXPECT_FALSE(load_text_file(dir.file("fifo"), text));
    EXPECT_FALSE(load_text_file(dir.file("sparse"), text));
    // /dev/zero has no end, so reading it to the end would not return; refusing the device gives
    // an empty list at once.
    EXPECT_TRUE(load_text_lines(dir.file("zero.json")).empty());
    EXPECT_FALSE(load_text_file(dir.file("ten.txt"), text, nullptr, 4, why));
    EXPECT_EQ(why, "is too large (10 bytes, at most 4)");
}
