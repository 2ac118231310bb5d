#include "platform/file_ops.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/fs_node.h"

#include "support/fuse_drive.h"
#include "support/temp_dir.h"
#include "support/test_alone.h"

namespace {

namespace sfs = std::filesystem;
using orvid::platform::RenameCalls;
using orvid::platform::rename_path;
using orvid::test::read_file;
using orvid::test::write_file;

// The file system the seam plays: each call refused with its errno (0: the
// system's call runs), and the calls counted.
struct Refusals {
    int renameat2 = 0, link = 0, rename = 0;
    int renameat2_calls = 0, link_calls = 0, rename_calls = 0;
};
Refusals g_refuse;

int fake_renameat2(int a, const char* from, int b, const char* to, unsigned flags) {
    ++g_refuse.renameat2_calls;
    if (g_refuse.renameat2) return errno = g_refuse.renameat2, -1;
    return orvid::platform::system_rename_calls().renameat2(a, from, b, to, flags);
}
int fake_link(const char* from, const char* to) {
    ++g_refuse.link_calls;
    if (g_refuse.link) return errno = g_refuse.link, -1;
    return orvid::platform::system_rename_calls().link(from, to);
}
int fake_rename(const char* from, const char* to) {
    ++g_refuse.rename_calls;
    if (g_refuse.rename) return errno = g_refuse.rename, -1;
    return orvid::platform::system_rename_calls().rename(from, to);
}
const RenameCalls kFakeCalls {fake_renameat2, fake_link, fake_rename};

class SeamGuard {
public:
    explicit SeamGuard(const Refusals& r) {
        g_refuse = r;
        orvid::platform::set_rename_calls_for_test(&kFakeCalls);
    }
    ~SeamGuard() { orvid::platform::set_rename_calls_for_test(nullptr); }
};

// The no-replace move through each of its ways, each earlier way refused as
// file systems refuse it: the file takes a free name, and an entry at the
// name (a file, a link to nowhere) stays as it was with the source beside.
TEST(NoReplaceMove, EachWayTakesAFreeNameAndKeepsATakenOne) {
    enum class Way { renameat2, link, reservation };
    struct Case {
        const char* why;
        int renameat2, link;
        Way way;
    };
    const Case cases[] = {
        {"RENAME_NOREPLACE works", 0, 0, Way::renameat2},
        {"no RENAME_NOREPLACE (FUSE: EINVAL), hard links work", EINVAL, 0, Way::link},
        {"no RENAME_NOREPLACE (ENOSYS), hard links work", ENOSYS, 0, Way::link},
        {"no RENAME_NOREPLACE, no hard links (exFAT: EPERM)", EINVAL, EPERM, Way::reservation},
        {"no RENAME_NOREPLACE, no hard links (a share: EOPNOTSUPP)", EINVAL, EOPNOTSUPP, Way::reservation},
        {"no RENAME_NOREPLACE, no hard links (ENOSYS)", ENOSYS, ENOSYS, Way::reservation},
    };
    enum class There { nothing, file, dangling_link };
    for (const auto& c : cases)
        for (const There there : {There::nothing, There::file, There::dangling_link}) {
            SCOPED_TRACE(std::string(c.why) + ", at the name: " +
                         (there == There::nothing ? "nothing" : there == There::file ? "a file" : "a link to nowhere"));
            orvid::test::TempDir dir;
            const std::string from = dir.file("conv_1.mp4"), to = dir.file("clip.mp4");
            write_file(from, "converted output");
            if (there == There::file) write_file(to, "the user's clip");
            if (there == There::dangling_link) sfs::create_symlink(dir.file("gone"), to);
            int err = 0;
            Refusals r;
            {
                SeamGuard seam({c.renameat2, c.link});
                err = rename_path(from, to, true);
                r = g_refuse;
            }
            EXPECT_EQ(r.renameat2_calls, 1);
            EXPECT_EQ(r.link_calls, c.way == Way::renameat2 ? 0 : 1);
            if (there == There::nothing) {
                EXPECT_EQ(err, 0);
                EXPECT_EQ(read_file(to), "converted output");
                EXPECT_FALSE(sfs::exists(sfs::symlink_status(from)));
                EXPECT_EQ(r.rename_calls, c.way == Way::reservation ? 1 : 0);
            } else {
                EXPECT_EQ(err, EEXIST);
                EXPECT_EQ(read_file(from), "converted output");
                EXPECT_EQ(r.rename_calls, 0) << "nothing is renamed over an entry that was there";
                if (there == There::file) {
                    EXPECT_EQ(read_file(to), "the user's clip");
                }
                if (there == There::dangling_link) {
                    EXPECT_TRUE(sfs::is_symlink(to));
                    EXPECT_EQ(sfs::read_symlink(to), dir.file("gone"));
                    EXPECT_FALSE(sfs::exists(dir.file("gone")));
                }
            }
            EXPECT_EQ(std::distance(sfs::directory_iterator(dir.path()), {}), there == There::nothing ? 1 : 2)
                << "nothing else is left in the folder";
        }
}

// The rename over the reservation fails: the reservation goes, the source
// stays, the error is the rename's. A refusal of another kind at an earlier
// way is the answer, without a later way.
TEST(NoReplaceMove, FailuresLeaveTheFolderAsItWas) {
    struct Case {
        const char* why;
        Refusals refuse;
        int expected;
        int link_calls;
    };
    const Case cases[] = {
        {"the rename over the reservation fails", {EINVAL, EPERM, EIO}, EIO, 1},
        {"RENAME_NOREPLACE refused for another reason", {EACCES, 0, 0}, EACCES, 0},
        {"link refused for another reason", {EINVAL, ENOSPC, 0}, ENOSPC, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        orvid::test::TempDir dir;
        const std::string from = dir.file("conv_1.mp4"), to = dir.file("clip.mp4");
        write_file(from, "converted output");
        int err = 0;
        Refusals r;
        {
            SeamGuard seam(c.refuse);
            err = rename_path(from, to, true);
            r = g_refuse;
        }
        EXPECT_EQ(err, c.expected);
        EXPECT_EQ(r.link_calls, c.link_calls);
        EXPECT_EQ(read_file(from), "converted output");
        EXPECT_FALSE(sfs::exists(sfs::symlink_status(to))) << "no reservation is left";
        EXPECT_EQ(std::distance(sfs::directory_iterator(dir.path()), {}), 1);
    }
}

// A reservation that is not ours any more just before the rename (another
// file put at the name meanwhile) is neither renamed over nor removed.
// Played by a rename refused after another file took the name: the check
// after the failure must still not remove it.
TEST(NoReplaceMove, AFileThatReplacedTheReservationStays) {
    orvid::test::TempDir dir;
    static std::string s_to, s_other;
    s_to = dir.file("clip.mp4");
    s_other = dir.file("other.mp4");
    const std::string from = dir.file("conv_1.mp4");
    write_file(from, "converted output");
    write_file(s_other, "another program's clip");
    static const RenameCalls calls {
        [](int, const char*, int, const char*, unsigned) { return errno = EINVAL, -1; },
        [](const char*, const char*) { return errno = EPERM, -1; },
        [](const char*, const char*) {
            // Another program renames its file over the name first.
            ::rename(s_other.c_str(), s_to.c_str());
            return errno = EIO, -1;
        }};
    orvid::platform::set_rename_calls_for_test(&calls);
    const int err = rename_path(from, s_to, true);
    orvid::platform::set_rename_calls_for_test(nullptr);
    EXPECT_EQ(err, EIO);
    EXPECT_EQ(read_file(s_to), "another program's clip");
    EXPECT_EQ(read_file(from), "converted output");
}

// What a move told its thread's journal, in order.
struct Journal : orvid::platform::ReservationJournal {
    std::vector<std::string> told;
    orvid::platform::NodeStat node;
    std::string token;
    void reserving(const std::string& path, const std::string& t) override {
        told.push_back("reserving " + path);
        token = t;
    }
    void reserved(const std::string& path, const orvid::platform::NodeStat& n) override {
        told.push_back("reserved " + path);
        node = n;
    }
    void released(const std::string& path) override { told.push_back("released " + path); }
};

// The reservation is in the journal of the thread that moves, from before
// it is made until nothing of it is left; a move by another way or on
// another thread tells nothing. The node told is the one renamed over, and
// it holds the token told (which the rename replaces).
TEST(NoReplaceMove, TheJournalKnowsTheReservationUntilNothingOfItIsLeft) {
    enum class There { nothing, file };
    struct Case {
        const char* why;
        Refusals refuse;
        There there;
        int expected;
        std::vector<std::string> told;  // "R" reserving, "M" reserved (made), "G" released (gone)
    };
    const Case cases[] = {
        {"RENAME_NOREPLACE works: no reservation", {0, 0, 0}, There::nothing, 0, {}},
        {"hard links work: no reservation", {EINVAL, 0, 0}, There::nothing, 0, {}},
        {"renamed over the reservation", {EINVAL, EPERM, 0}, There::nothing, 0, {"R", "M", "G"}},
        {"the name is taken: none made", {EINVAL, EPERM, 0}, There::file, EEXIST, {"R", "G"}},
        {"the rename fails: removed", {EINVAL, EPERM, EIO}, There::nothing, EIO, {"R", "M", "G"}},
    };
    static orvid::platform::NodeStat s_at_rename;
    static std::string s_to, s_held_at_rename;
    static const RenameCalls calls {
        fake_renameat2, fake_link, [](const char* from, const char* to) {
            s_at_rename = {};
            orvid::platform::stat_node(s_to, false, s_at_rename);
            s_held_at_rename = read_file(s_to);
            return fake_rename(from, to);
        }};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        orvid::test::TempDir dir;
        const std::string from = dir.file("conv_1.mp4");
        s_to = dir.file("clip.mp4");
        write_file(from, "converted output");
        if (c.there == There::file) write_file(s_to, "");
        Journal journal;
        g_refuse = c.refuse;
        orvid::platform::set_rename_calls_for_test(&calls);
        int err = 0;
        {
            orvid::platform::ScopedReservationJournal scope(&journal);
            err = rename_path(from, s_to, true);
        }
        orvid::platform::set_rename_calls_for_test(nullptr);
        EXPECT_EQ(err, c.expected);
        std::vector<std::string> told;
        for (const auto& t : c.told)
            told.push_back((t == "R" ? "reserving " : t == "M" ? "reserved " : "released ") + s_to);
        EXPECT_EQ(journal.told, told);
        if (told.size() == 3) {
            EXPECT_EQ(journal.token.size(), orvid::platform::kReservationTokenSize);
            EXPECT_EQ(s_held_at_rename, journal.token) << "the reservation holds the token until the rename";
            EXPECT_EQ(journal.node.size, journal.token.size());
            EXPECT_NE(journal.node.inode, 0u);
            EXPECT_TRUE(orvid::platform::same_node(journal.node, s_at_rename)) << "the node told is the one renamed over";
        }
        if (!journal.token.empty()) {
            // Two moves never hold the same token.
            Journal next;
            orvid::test::TempDir other;
            write_file(other.file("a"), "a");
            g_refuse = {EINVAL, EPERM, 0};
            orvid::platform::set_rename_calls_for_test(&kFakeCalls);
            {
                orvid::platform::ScopedReservationJournal scope(&next);
                EXPECT_EQ(rename_path(other.file("a"), other.file("b"), true), 0);
            }
            orvid::platform::set_rename_calls_for_test(nullptr);
            EXPECT_EQ(next.token.size(), journal.token.size());
            EXPECT_NE(next.token, journal.token);
        }
        EXPECT_EQ(read_file(c.expected == 0 ? s_to : from), "converted output");
        if (c.there == There::file) {
            EXPECT_EQ(read_file(s_to), "") << "the file at the name stays";
        }
    }
    // Another thread's move is not this thread's to tell.
    orvid::test::TempDir dir;
    write_file(dir.file("a"), "a");
    Journal journal;
    orvid::platform::ScopedReservationJournal scope(&journal);
    g_refuse = {EINVAL, EPERM, 0};
    orvid::platform::set_rename_calls_for_test(&kFakeCalls);
    int err = -1;
    std::thread([&] { err = rename_path(dir.file("a"), dir.file("b"), true); }).join();
    orvid::platform::set_rename_calls_for_test(nullptr);
    EXPECT_EQ(err, 0);
    EXPECT_EQ(read_file(dir.file("b")), "a");
    EXPECT_TRUE(journal.told.empty());
}

// A process killed between the reservation and the rename (here by itself,
// at the rename) leaves the reservation holding the token its journal had
// named before the file was made, and its journal had named that very node:
// its device, inode and time, the token's size.
TEST(NoReplaceMove, AKillBeforeTheRenameLeavesTheNodeItsJournalNamed) {
    orvid::test::TempDir dir;
    const std::string from = dir.file("conv_1.mp4"), to = dir.file("clip.mp4"), told = dir.file("told");
    write_file(from, "converted output");
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The journal is on disk before the rename, as a program's record is.
        struct OnDisk : orvid::platform::ReservationJournal {
            std::string file;
            std::string token;
            void reserving(const std::string&, const std::string& t) override {
                write_file(file + ".token", t);
                token = t;
            }
            void reserved(const std::string&, const orvid::platform::NodeStat& n) override {
                write_file(file, std::to_string(n.device) + " " + std::to_string(n.inode) + " " +
                                     std::to_string(n.size) + " " + std::to_string(n.mtime.sec) + " " +
                                     std::to_string(n.mtime.nsec));
            }
            void released(const std::string&) override { write_file(file, "released"); }
        } journal;
        journal.file = told;
        static const RenameCalls calls {[](int, const char*, int, const char*, unsigned) { return errno = EINVAL, -1; },
                                        [](const char*, const char*) { return errno = EPERM, -1; },
                                        [](const char*, const char*) {
                                            ::raise(SIGKILL);
                                            return -1;
                                        }};
        orvid::platform::set_rename_calls_for_test(&calls);
        orvid::platform::ScopedReservationJournal scope(&journal);
        rename_path(from, to, true);
        ::_exit(3);
    }
    orvid::test::ChildProcess child(pid);
    ASSERT_EQ(child.wait_exit(60), 128 + SIGKILL);
    orvid::platform::NodeStat left;
    ASSERT_EQ(orvid::platform::stat_node(to, false, left), 0) << "the reservation stays";
    EXPECT_EQ(read_file(told), std::to_string(left.device) + " " + std::to_string(left.inode) + " " +
                                   std::to_string(orvid::platform::kReservationTokenSize) + " " +
                                   std::to_string(left.mtime.sec) + " " + std::to_string(left.mtime.nsec));
    EXPECT_EQ(left.size, orvid::platform::kReservationTokenSize);
    EXPECT_EQ(read_file(to), read_file(told + ".token")) << "the file holds the token told";
    EXPECT_EQ(read_file(from), "converted output");
}

// On an exFAT drive served through FUSE (which refuses RENAME_NOREPLACE and
// hard links), the no-replace move gives a file its name and keeps another
// file at the name as it is.
TEST(NoReplaceMoveOnFuse, TakesTheNameAndKeepsAFileThere) {
    ORVID_TEST_IN_OWN_MOUNTS();
    orvid::test::TempDir dir;
    orvid::test::FuseDrive drive(dir.file("drive"), dir.file("mnt"));
    if (!drive.why_not().empty()) GTEST_SKIP() << "no exFAT drive through FUSE here: " << drive.why_not();
    const std::string at = drive.path();
    write_file(at + "/conv.tmp", "converted");
    write_file(at + "/user.mp4", "the user's file");
    // The drive refuses both earlier ways.
    EXPECT_NE(::renameat2(AT_FDCWD, (at + "/conv.tmp").c_str(), AT_FDCWD, (at + "/x").c_str(), RENAME_NOREPLACE), 0);
    EXPECT_NE(::link((at + "/conv.tmp").c_str(), (at + "/x").c_str()), 0);

    EXPECT_EQ(rename_path(at + "/conv.tmp", at + "/user.mp4", true), EEXIST);
    EXPECT_EQ(rename_path(at + "/conv.tmp", at + "/USER.mp4", true), EEXIST) << "exFAT knows no case in names";
    EXPECT_EQ(read_file(at + "/user.mp4"), "the user's file");
    EXPECT_EQ(read_file(at + "/conv.tmp"), "converted");

    EXPECT_EQ(rename_path(at + "/conv.tmp", at + "/clip.mp4", true), 0);
    EXPECT_EQ(read_file(at + "/clip.mp4"), "converted");
    EXPECT_FALSE(sfs::exists(at + "/conv.tmp"));
    EXPECT_EQ(std::distance(sfs::directory_iterator(at), {}), 2);
}

// A drive too full for the reservation's token: the move still gives the
// file its name (the reservation stays empty).
TEST(NoReplaceMoveOnFuse, AFullDriveStillTakesTheName) {
    ORVID_TEST_IN_OWN_MOUNTS();
    orvid::test::TempDir dir;
    orvid::test::FuseDrive drive(dir.file("drive"), dir.file("mnt"), 4 << 20);
    if (!drive.why_not().empty()) GTEST_SKIP() << "no exFAT drive through FUSE here: " << drive.why_not();
    const std::string at = drive.path();
    write_file(at + "/conv.tmp", "converted");
    {
        // Filled to the last cluster.
        const int fd = ::open((at + "/filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        const std::string block(4096, 'f');
        int err = 0;
        for (int i = 0; i < 4096 && err == 0; ++i)
            if (::write(fd, block.data(), block.size()) < 0) err = errno;
        ::fsync(fd);
        ::close(fd);
        ASSERT_EQ(err, ENOSPC) << "the drive is full";
    }
    EXPECT_EQ(rename_path(at + "/conv.tmp", at + "/clip.mp4", true), 0);
    EXPECT_EQ(read_file(at + "/clip.mp4"), "converted");
    EXPECT_FALSE(sfs::exists(at + "/conv.tmp"));
}

}  // namespace
