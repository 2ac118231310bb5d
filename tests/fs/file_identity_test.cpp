// A file as recorded, its content's fingerprint, and the one rule of "the
// same file as recorded" across a drive that comes back under another
// device number.
#include "fs/file_identity.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "support/temp_dir.h"

using namespace orvid::fs;
using orvid::test::TempDir;
using orvid::test::write_file;
namespace fsys = std::filesystem;

namespace {

std::string bytes(size_t n, unsigned seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 4093 + seed) & 0xFF);
    return s;
}

// The fingerprint as Python's hashlib gives it: SHA-256 of the first MiB
// and the last MiB, each byte of a smaller file once; of the file's first
// `first` bytes only when given.
std::string hashlib_fingerprint(const std::string& path, int64_t first = -1) {
    std::string out;
    const int rc = orvid::test::run_capture(
        {"/usr/bin/python3", "-c",
         "import hashlib,sys\n"
         "d=open(sys.argv[1],'rb').read(); n=int(sys.argv[2]); d=d if n<0 else d[:n]\n"
         "s=1<<20; h=d[:s]; t=d[max(len(h),len(d)-s):]\n"
         "print(hashlib.sha256(h+t).hexdigest(),end='')",
         path, std::to_string(first)},
        &out);
    return rc == 0 ? out : "python3 failed: " + out;
}

void append_file(const std::string& path, const std::string& more) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, more.data(), more.size()), static_cast<ssize_t>(more.size()));
    ::close(fd);
}

void set_mtime_ns(const std::string& path, int64_t ns) {
    const timespec times[2] = {{0, UTIME_OMIT}, {ns / 1000000000, static_cast<long>(ns % 1000000000)}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

}  // namespace

// The rule on a table of what was recorded and what is there now. The node
// is the quick answer only while it is the recorded one; on another node the
// program's own work is known by its content's fingerprint, and a cache by
// its inode (a drive that came back keeps its inodes, not its device).
TEST(FileIdentity, TheSameFileAsRecorded) {
    const std::string print(64, 'a'), other(64, 'b');
    const TFileIdentity rec{7, 12, 1000, 1700000000123456789, print};
    const TFileIdentity rec_old{7, 12, 1000, 1700000000123456789, ""};  // the version before: no fingerprint
    struct Case {
        const char* why;
        TFileIdentity recorded, now;
        bool own_work, cache;
    };
    const Case cases[] = {
        {"the recorded node, unchanged", rec, {7, 12, 1000, 1700000000123456789, ""}, true, true},
        {"another size", rec, {7, 12, 1001, 1700000000123456789, print}, false, false},
        {"another time, by one nanosecond", rec, {7, 12, 1000, 1700000000123456790, print}, false, false},
        {"another device (the drive came back): the same content", rec, {9, 12, 1000, 1700000000123456789, print},
         true, true},
        {"another device: another content of the same size and time", rec,
         {9, 12, 1000, 1700000000123456789, other}, false, true},
        {"another device: the content could not be read", rec, {9, 12, 1000, 1700000000123456789, ""}, false, true},
        {"another device and inode (FAT numbers them anew): the same content", rec,
         {9, 40, 1000, 1700000000123456789, print}, true, false},
        {"another file of the same size and time in its place", rec, {7, 13, 1000, 1700000000123456789, other},
         false, false},
        {"another node with the same content, size and time (a copy kept whole)", rec,
         {7, 13, 1000, 1700000000123456789, print}, true, false},
        {"the recorded node rewritten in place, its size and time kept", rec,
         {7, 12, 1000, 1700000000123456789, other}, true, true},
        {"a record without fingerprint, on its node", rec_old, {7, 12, 1000, 1700000000123456789, print}, true,
         true},
        {"a record without fingerprint, on another device", rec_old, {9, 12, 1000, 1700000000123456789, print},
         false, true},
        {"no fingerprint on either side is no match", rec_old, {9, 40, 1000, 1700000000123456789, ""}, false,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(is_recorded_file(c.recorded, c.now, erecord_use::own_work), c.own_work);
        EXPECT_EQ(is_recorded_file(c.recorded, c.now, erecord_use::cache), c.cache);
    }
    // The permit of one session wants the node itself, content aside.
    EXPECT_TRUE(same_node_unchanged(rec, rec_old));
    EXPECT_FALSE(same_node_unchanged(rec, {9, 12, 1000, 1700000000123456789, print}));
}

// The fingerprint is SHA-256 of the first and last MiB, as hashlib gives it,
// whatever the size against those spans.
TEST(FileIdentity, TheFingerprintIsTheHashOfTheFirstAndLastMiB) {
    TempDir d;
    const size_t mib = 1 << 20;
    for (const size_t size : {size_t{0}, size_t{5}, mib - 1, mib, mib + 1, 2 * mib, 2 * mib + 1, 3 * mib + 7}) {
        SCOPED_TRACE(size);
        const std::string path = d.file("f" + std::to_string(size));
        write_file(path, bytes(size, static_cast<unsigned>(size)));
        const auto id = regular_file_identity(path, true);
        ASSERT_TRUE(id.has_value());
        EXPECT_EQ(id->size, size);
        EXPECT_EQ(id->fingerprint, hashlib_fingerprint(path));
        EXPECT_EQ(regular_file_identity(path, false)->fingerprint, "") << "read only when asked for";
    }
}

// What is at a path against a record of the program's own file: only the
// regular file a link leads to, known by its node, or on another node by
// its content.
TEST(FileIdentity, AFileAtAPathIsTheRecordedOneByItsContentOnAnotherNode) {
    TempDir d;
    const std::string out = d.file("out.mp4");
    const std::string content = bytes(3 << 20, 1);
    write_file(out, content);
    set_mtime_ns(out, 1700000000123456789);
    const auto rec = regular_file_identity(out, true);
    ASSERT_TRUE(rec && rec->fingerprint.size() == 64);
    fsys::create_symlink(out, d.file("link.mp4"));
    ASSERT_EQ(::mkfifo(d.file("fifo").c_str(), 0600), 0);
    fsys::create_directory(d.file("folder"));

    struct Case {
        const char* why;
        std::string file;  // written with the recorded time unless empty
        std::string path;
        bool own_work, cache;
    };
    std::string tail_changed = content;
    tail_changed[tail_changed.size() - 10] ^= 1;
    std::string middle_changed = content;
    middle_changed[content.size() / 2] ^= 1;
    const Case cases[] = {
        {"the file itself", "", out, true, true},
        {"through a link", "", d.file("link.mp4"), true, true},
        {"a copy with its bytes and time", content, "", true, false},
        {"another file of the same size and time, its end another", tail_changed, "", false, false},
        {"a difference in the middle, beyond what the fingerprint reads", middle_changed, "", true, false},
        {"a FIFO (never waited on)", "", d.file("fifo"), false, false},
        {"a folder", "", d.file("folder"), false, false},
        {"nothing there", "", d.file("missing"), false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        std::string path = c.path;
        if (path.empty()) {
            path = d.file("copy.mp4");
            write_file(path, c.file);
            set_mtime_ns(path, rec->mtime_ns);
        }
        EXPECT_EQ(is_recorded_file_at(*rec, path, erecord_use::own_work), c.own_work);
        EXPECT_EQ(is_recorded_file_at(*rec, path, erecord_use::cache), c.cache);
    }
    TFileIdentity without = *rec;
    without.fingerprint.clear();
    write_file(d.file("copy.mp4"), content);
    set_mtime_ns(d.file("copy.mp4"), rec->mtime_ns);
    EXPECT_FALSE(is_recorded_file_at(without, d.file("copy.mp4"), erecord_use::own_work))
        << "a record without fingerprint speaks for its node only";

    // The entry itself: a link is its own entry, a folder none.
    const auto link = file_identity(d.file("link.mp4"));
    ASSERT_TRUE(link.has_value());
    EXPECT_NE(link->inode, rec->inode);
    EXPECT_FALSE(file_identity(d.file("folder")).has_value());
    EXPECT_FALSE(regular_file_identity(d.file("fifo"), true).has_value());
}

// A file the program recorded while its writer still appended to it (a
// working file looked at as ffmpeg wrote it): the look through the open
// file fingerprints what it holds then, and the file is that one later
// while it is unchanged, or larger, no older and with its first bytes the
// recorded ones; on another node (a drive mounted anew) by the same
// content. Whatever changed what the look saw, shrank it, or put another
// entry under the name is not it.
TEST(FileIdentity, AFileThatGrewSinceItsRecordIsKnownByItsFirstBytes) {
    TempDir d;
    const int64_t t0 = 1700000000123456789, later = t0 + 1000000000;
    const std::string seen = bytes((2 << 20) + 99, 3), more = bytes(3 << 20, 4);
    const std::string out = d.file("conv.mp4");
    write_file(out, seen);
    set_mtime_ns(out, t0);
    TFileIdentity rec;
    {
        const int fd = ::open(out.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        // The look leaves the descriptor's position where it was.
        ASSERT_EQ(::lseek(fd, 17, SEEK_SET), 17);
        const auto id = open_file_identity(fd);
        EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 17);
        ::close(fd);
        ASSERT_TRUE(id.has_value());
        rec = *id;
    }
    EXPECT_EQ(rec.size, seen.size());
    EXPECT_EQ(rec.mtime_ns, t0);
    EXPECT_EQ(rec.fingerprint, hashlib_fingerprint(out));

    struct Case {
        const char* why;
        std::string content;  // what the file holds (a copy on another node unless in_place)
        int64_t mtime;
        bool in_place;
        bool is_it;
    };
    std::string head_changed = seen + more, last_seen_changed = seen + more;
    head_changed[100] ^= 1;
    last_seen_changed[seen.size() - 1] ^= 1;
    const Case cases[] = {
        {"unchanged", seen, t0, true, true},
        {"grown by the writer's last bytes", seen + more, later, true, true},
        {"grown, on another node (the drive mounted anew)", seen + more, later, false, true},
        {"the same bytes on another node, with the recorded time", seen, t0, false, true},
        {"the same bytes on another node, written later (a copy)", seen, later, false, false},
        {"grown, its time earlier than the look's", seen + more, t0 - 1, true, false},
        {"grown, a byte of its start rewritten", head_changed, later, true, false},
        {"grown, the last byte the look saw rewritten", last_seen_changed, later, true, false},
        {"cut short", seen.substr(0, seen.size() - 1), later, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        std::string path = out;
        if (c.in_place) {
            write_file(out, seen);
            if (c.content.size() >= seen.size() && c.content.compare(0, seen.size(), seen) == 0) {
                append_file(out, c.content.substr(seen.size()));
            } else {
                // Rewritten through the same node.
                const int fd = ::open(out.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
                ASSERT_GE(fd, 0);
                ASSERT_EQ(::write(fd, c.content.data(), c.content.size()), static_cast<ssize_t>(c.content.size()));
                ::close(fd);
            }
        } else {
            path = d.file("copy.mp4");
            write_file(path, c.content);
        }
        set_mtime_ns(path, c.mtime);
        EXPECT_EQ(is_recorded_or_grown_file_at(rec, path), c.is_it);
        if (c.is_it && c.content.size() > seen.size()) {
            const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            ASSERT_GE(fd, 0);
            EXPECT_EQ(fingerprint_of_first(fd, rec.size), hashlib_fingerprint(path, static_cast<int64_t>(rec.size)));
            EXPECT_EQ(fingerprint_of_first(fd, c.content.size() + 1), "") << "shorter than asked";
            ::close(fd);
        }
    }
    // The entry itself: a link to the file, or a FIFO, is never it; a record
    // without fingerprint speaks for its node, unchanged, only.
    write_file(out, seen + more);
    set_mtime_ns(out, later);
    fsys::create_symlink(out, d.file("link.mp4"));
    ASSERT_EQ(::mkfifo(d.file("fifo").c_str(), 0600), 0);
    EXPECT_FALSE(is_recorded_or_grown_file_at(rec, d.file("link.mp4")));
    EXPECT_FALSE(is_recorded_or_grown_file_at(rec, d.file("fifo")));
    TFileIdentity without = rec;
    without.fingerprint.clear();
    EXPECT_FALSE(is_recorded_or_grown_file_at(without, out));
    write_file(out, seen);
    set_mtime_ns(out, t0);
    EXPECT_TRUE(is_recorded_or_grown_file_at(without, out));
}
