/*
 * Runs plain, cached and sub-range streams through opening, seeking, resizing, cloning and
 * failing. The file tests work on a folder of their own, so no state passes from one test to the
 * next. The cached tests also look at the file itself while the stream is open or after it is
 * gone, because the moment at which bytes reach the file is part of what they check. The
 * sub-stream test needs no file: it lays windows over a memory stream and checks that positions
 * and transfers stay inside them.
 */
#include "fs/file_stream.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "platform/sys_error.h"
#include "support/temp_dir.h"

using namespace orvid::fs;
using orvid::base::SeekOrigin;
using orvid::base::TMemoryStream;
using orvid::test::read_file;
using orvid::test::TempDir;
using orvid::test::write_file;
namespace fsys = std::filesystem;

TEST(FileStream, OpenFailureGivesAClosedStreamWithTheReason) {
    TempDir dir;
    TYuqFileStream s(dir.file("missing"), read_access, share_allow_all, fom_open_existing, {}, 0);
    EXPECT_FALSE(s.opened());
    EXPECT_EQ(s.last_error(), orvid::platform::ERROR_FILE_NOT_FOUND);
}

TEST(FileStream, ReadWriteSeekSizeAndTheFailureText) {
    TempDir dir;
    // Nothing in the test makes the folder sub first, so opening succeeds only if missing parent
    // folders are created on the way.
    auto s = TYuqFileStream::CreateToWrite(dir.file("sub/f.bin"), false, true);
    ASSERT_TRUE(s->opened());
    EXPECT_EQ(s->Path(), dir.file("sub/f.bin"));
    EXPECT_EQ(s->BaseDir(), dir.file("sub") + "/");
    EXPECT_EQ(s->write("0123456789", 10), 10);
    EXPECT_EQ(s->size(), 10);
    // Four bytes before the end of ten is offset 6. The 16-byte read below can then deliver only
    // "6789", and the zero-filled buffer supplies the terminator for the string comparison.
    EXPECT_EQ(s->seek(-4, SeekOrigin::End), 6);
    char buf[16] = {};
    EXPECT_EQ(s->read(buf, 16), 4) << "a short read only at the end";
    EXPECT_STREQ(buf, "6789");
    s->set_size(3);
    EXPECT_EQ(s->size(), 3);
    EXPECT_EQ(s->seek(-1, SeekOrigin::Begin), -1) << "seek fails without raising";
    EXPECT_EQ(s->chmod(0600), 0);
    struct stat st {};
    stat(dir.file("sub/f.bin").c_str(), &st);
    // st_mode also carries the file type, so the mask leaves just the permission bits to compare.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // A read on a stream opened for writing only fails with the file's name.
    TYuqFileStream w(dir.file("sub/f.bin"), write_access, share_deny, fom_open_existing, {}, 0);
    // s still has the same file open here, so share_deny must not refuse a file that this process
    // already holds through s.
    ASSERT_TRUE(w.opened());
    try {
        w.read(buf, 1);
        ADD_FAILURE() << "no exception";
    } catch (const orvid::base::EStreamError& e) {
        const std::string msg = e.what();
        // rfind with position 0 matches at the start only, which makes it a prefix test. The
        // digits of the error code lie between this piece and the next one and are left unchecked.
        EXPECT_EQ(msg.rfind("File \"" + dir.file("sub/f.bin") + "\" encountered an error 0x", 0), 0u) << msg;
        EXPECT_NE(msg.find("h - \"Bad file descriptor\"\r\nApp. info: Read failure"), std::string::npos) << msg;
    }
    // From here a failure comes back as a return value, so a caller who turns raising off has to
    // test for -1.
    w.set_ignore_error(true);
    EXPECT_EQ(w.read(buf, 1), -1);
    EXPECT_NE(w.last_error(), 0) << "the reason stays available";
}

TEST(FileStream, PreallocateNeverShrinks) {
    TempDir dir;
    auto s = TYuqFileStream::CreateToWrite(dir.file("p"), true, true);
    s->write("abcdef", 6);
    // Asking for less than the current size counts as success and leaves the six bytes alone. The
    // larger request below does move the visible end of the file.
    EXPECT_TRUE(s->Preallocate(3));
    EXPECT_EQ(s->size(), 6);
    EXPECT_TRUE(s->Preallocate(1 << 20));
    EXPECT_EQ(s->size(), 1 << 20);
}

TEST(FileStream, CloneReopensWithoutTruncating) {
    TempDir dir;
    auto s = TYuqFileStream::CreateToWrite(dir.file("c"), true, false);
    ASSERT_EQ(s->write("content", 7), 7);
    auto clone = s->Clone();
    ASSERT_TRUE(clone);
    EXPECT_EQ(clone->size(), 7) << "the clone of a create-always stream keeps the content";
    char buf[8] = {};
    // The original stands at 7 after its write. If the clone shared that position this read would
    // start at the end and get nothing, so seven bytes prove that it starts at 0 by itself.
    EXPECT_EQ(clone->read(buf, 7), 7);
    EXPECT_STREQ(buf, "content");
    EXPECT_EQ(s->position(), 7) << "independent positions";
    s.reset();
    EXPECT_EQ(read_file(dir.file("c")), "content");
}

TEST(FileStream, DeleteOnCloseRemovesTheTemporaryFile) {
    TempDir dir;
    {
        // The block bounds the life of t: its end closes the stream, and the check after the block
        // relies on that.
        auto t = TYuqFileStream::CreateTemporary(dir.file("t/tmp.bin"), true);
        ASSERT_TRUE(t->opened());
        EXPECT_TRUE(t->delete_on_close());
        EXPECT_TRUE(fsys::exists(dir.file("t/tmp.bin")));
    }
    EXPECT_FALSE(fsys::exists(dir.file("t/tmp.bin")));
}

TEST(CachedFileStream, WritesStayInTheWindowUntilWrittenBack) {
    TempDir dir;
    const std::string f = dir.file("cache.bin");
    struct Step {
        const char* why;
        int capacity;
    } steps[] = {{"default 32 MiB window", 0}, {"tiny window forces write-backs", 4}};
    for (const Step& st : steps) {
        SCOPED_TRACE(st.why);
        // Both rounds use the same name, so the file of the first must go before the second looks
        // at its size and content.
        fsys::remove(f);
        {
            // The inner block makes the destructor run before the file is read back; until then
            // the last bytes may exist only in the window.
            TYUQCachedFileStream s(f, rw_access, share_deny, fom_create_always, {}, st.capacity);
            ASSERT_TRUE(s.opened());
            EXPECT_EQ(s.write("0123456789", 10), 10);
            EXPECT_EQ(s.seek(-5, SeekOrigin::Current), 5);
            char buf[6] = {};
            EXPECT_EQ(s.read(buf, 5), 5);
            EXPECT_STREQ(buf, "56789") << "served before anything needs the file";
            EXPECT_EQ(s.size(), 10);
            // Ten bytes do not fit a window of 4, so that round has to write back early and only
            // the large window can promise an empty file.
            if (st.capacity == 0) {
                EXPECT_EQ(fsys::file_size(f), 0u) << "nothing reached the file yet";
            }
            EXPECT_EQ(s.seek(100, SeekOrigin::Begin), 10) << "positions are clamped to the size";
            EXPECT_EQ(s.seek(2, SeekOrigin::Begin), 2);
            // Overwrites offsets 2 and 3, so "23" becomes "AB" while the bytes on both sides must
            // survive the write-back.
            EXPECT_EQ(s.write("AB", 2), 2);
        }
        EXPECT_EQ(read_file(f), "01AB456789") << "the destructor wrote the window back";
    }
}

TEST(CachedFileStream, LargeRequestsBypassTheWindow) {
    TempDir dir;
    const std::string f = dir.file("big.bin");
    std::string data(100, 'x');
    // The letters repeat every 26 bytes, so a read that lands a few bytes off gives different
    // text.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 26);
    write_file(f, data);
    TYUQCachedFileStream s(f, read_access, share_allow_all, fom_open_existing, {}, 16);
    char small[5] = {};
    EXPECT_EQ(s.read(small, 4), 4);
    EXPECT_STREQ(small, "abcd");
    std::string big(40, '\0');
    // The small read may have filled the 16-byte window ahead of position 4. The large one must
    // still begin at byte 4, neither skipping nor repeating what was buffered, and end at 44.
    EXPECT_EQ(s.read(big.data(), 40), 40);
    EXPECT_EQ(big, data.substr(4, 40));
    EXPECT_EQ(s.position(), 44);
    std::string rest(100, '\0');
    // 100 bytes less the 44 already read leaves 56, so the request is cut short at the end of the
    // file.
    EXPECT_EQ(s.read(rest.data(), 100), 56);
    EXPECT_EQ(rest.substr(0, 56), data.substr(44));
}

TEST(CachedFileStream, AWriteBackFailureIsReportedByFlushAndClose) {
    // /dev/full takes every write with "no space left": the window accepts
    // the bytes, and the write-back must report its failure, not lose it.
    if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
    const std::string block(1000, 'z');
    {
        TYUQCachedFileStream s("/dev/full", rw_access, share_deny, fom_open_existing, {}, 4096);
        ASSERT_TRUE(s.opened());
        // 1000 bytes fit the 4096-byte window, so the device is not written yet and no error can
        // show up here.
        EXPECT_EQ(s.write(block.data(), 1000), 1000) << "accepted into the window";
        EXPECT_THROW(s.flush(), orvid::base::EStreamError);
        s.set_ignore_error(true);
        // The second flush has to fail too: a failed write-back must not count as done, or the
        // bytes would be lost silently.
        EXPECT_FALSE(s.flush());
        EXPECT_EQ(s.last_error(), orvid::platform::ERROR_DISK_FULL);
        EXPECT_FALSE(s.close());
    }
    {
        TYUQCachedFileStream s("/dev/full", rw_access, share_deny, fom_open_existing, {}, 4096);
        s.write(block.data(), 1000);
        EXPECT_THROW(s.close(), orvid::base::EStreamError);
        EXPECT_FALSE(s.opened()) << "closed even though the write-back failed";
    }
}

TEST(SubStream, WindowsOnASource) {
    TMemoryStream src;
    src.write("0123456789", 10);
    struct Case {
        const char* why;
        int64_t start, size;
        // The expected window is the smaller of the requested size and what the source holds after
        // start, and not below 0: start 8 and size 10 on ten bytes give 2.
        int64_t window;
        std::string content;
    } cases[] = {
        {"size -1: the rest of the source", 3, -1, 7, "3456789"},
        {"a fixed window", 2, 4, 4, "2345"},
        {"window larger than the rest", 8, 10, 2, "89"},
        {"start beyond the end: empty", 20, 5, 0, ""},
        {"start at the end: empty", 10, -1, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        TsubStream sub(&src, c.start, c.size, false);
        EXPECT_EQ(sub.size(), c.window);
        std::string buf(20, '\0');
        EXPECT_EQ(sub.read(buf.data(), 20), static_cast<int64_t>(c.content.size()));
        EXPECT_EQ(buf.substr(0, c.content.size()), c.content);
        EXPECT_EQ(sub.read(buf.data(), 1), 0);
    }
    TsubStream sub(&src, 2, 4, false);
    EXPECT_EQ(sub.seek(3, SeekOrigin::Begin), 3);
    char two[3] = {};
    // The window covers source offsets 2 to 5, so position 3 is its last byte.
    EXPECT_EQ(sub.read(two, 2), 1) << "a read near the end gets only what is left";
    EXPECT_EQ(sub.seek(-10, SeekOrigin::Current), 0) << "clamped to the window";
    EXPECT_EQ(sub.seek(-1, SeekOrigin::End), 3);
    // Position 3 of the window is source offset 5: X replaces the 5, and Y is refused because it
    // would land on offset 6.
    EXPECT_EQ(sub.write("XY", 2), 1) << "writes stay inside the window too";
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(src.bytes().data()), 10), "01234X6789");
    // The source has ten bytes and the window starts at 2, so 8 is the most it can grow to.
    sub.set_size(100);
    EXPECT_EQ(sub.size(), 8) << "never past the source";

    auto* owned = new TMemoryStream();
    owned->write("abc", 3);
    // The last argument hands the heap stream over to the sub-stream; nothing in the test deletes
    // it.
    TsubStream own(owned, 1, -1, true);
    EXPECT_EQ(own.source_size(), 3);
    EXPECT_EQ(own.start_pos(), 1);
}
