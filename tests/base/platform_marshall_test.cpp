/*
 * Exercises a buffer class that carries paths into system calls and takes text back from them.
 * Paths are checked on the way in, for emptiness, embedded NULs and length. A buffer filled by the
 * system is measured later, on demand, and the result is kept in m_len. The last test pins down
 * the default sizes and what an object without a buffer returns.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <climits>
#include <filesystem>
#include <string>

#include "base/platform_marshall.h"
#include "support/temp_dir.h"

using namespace orvid::base;

TEST(PlatformMarshall, PathChecks) {
    TPlatformMarshall m;
    try {
        m.Build_Path("");
        FAIL() << "empty path accepted";
    } catch (const EPathException& e) {
        EXPECT_STREQ(e.what(), "Path \"\" is invalid or incorrectly formed");
        EXPECT_EQ(e.ErrorCode(), 0);
    }
    // The explicit length 8 keeps the NUL and the b; built from the bare literal, the string would
    // end after "/tmp/a".
    EXPECT_THROW(m.Build_Path(std::string("/tmp/a\0b", 8)), EPathException)
        << "an embedded NUL would cut the path at the system call";

    const std::string short_path = "/" + std::string(258, 'a');
    EXPECT_STREQ(m.Build_Path(short_path), short_path.c_str());
    EXPECT_EQ(m.GetLength(), 259);

    // This is PATH_MAX - 1 bytes, which leaves one for the terminating NUL. One more character
    // reaches PATH_MAX and is refused.
    const std::string longest = "/" + std::string(PATH_MAX - 2, 'b');
    EXPECT_NO_THROW(TPlatformMarshall::PathCreate(longest));
    try {
        TPlatformMarshall::PathCreate(longest + "c");
        FAIL() << "PATH_MAX bytes accepted";
    } catch (const EPathTooLongException& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Passed path is too long (must be < " + std::to_string(PATH_MAX) + ").");
    }
}

TEST(PlatformMarshall, SystemFilledBufferIsZeroedAndMeasured) {
    // readlink writes no terminating NUL: the zero-filled buffer measures it.
    orvid::test::TempDir dir;
    const std::string link = dir.file("l");
    std::filesystem::create_symlink("abc", link);
    TPlatformMarshall m;
    char* buf = m.Alloc(100);
    ASSERT_EQ(readlink(TPlatformMarshall::PathCreate(link), buf, 100), 3);
    // -1 marks a length not yet measured, since readlink wrote into the buffer without the object
    // knowing.
    EXPECT_EQ(m.m_len, -1);
    EXPECT_EQ(m.GetLength(), 3);
    EXPECT_EQ(m.m_len, 3) << "the measured length is stored";
    EXPECT_EQ(m.GetStr().size(), 100u);
    EXPECT_EQ(m.ZTToString(), "abc");
    EXPECT_EQ(m.AsSubString(2), "ab");
    // The count is capped by the buffer size of 100, not by the 3 characters of text.
    EXPECT_EQ(m.AsSubString(500).size(), 100u);

    // The x filling reveals what Copy leaves alone: after two bytes, dest[2] is still x, so no
    // terminator is written.
    char dest[8] = {'x', 'x', 'x', 'x', 'x', 'x', 'x', 'x'};
    EXPECT_EQ(m.Copy(dest, 2), 2) << "bounded by the destination";
    EXPECT_EQ(std::string(dest, 3), "abx");
    EXPECT_EQ(m.Copy(dest, sizeof dest), 3);
    EXPECT_EQ(std::string(dest, 4), "abcx");

    // A negative size means the measured length, so the buffer shrinks from 100 to 3 bytes.
    EXPECT_EQ(m.adjustsize(-1), 3);
    EXPECT_EQ(m.GetStr(), "abc");
    EXPECT_EQ(m.adjustsize(50), 3) << "never grown";
    m.ZeroAll();
    EXPECT_EQ(m.GetStr(), std::string(3, '\0'));
}

TEST(PlatformMarshall, SizesAndPointers) {
    TPlatformMarshall m;
    EXPECT_EQ(m.GetPtr(), nullptr);
    EXPECT_STREQ(static_cast<const char*>(m), "");
    EXPECT_EQ(m.GetOffset(0), nullptr);
    EXPECT_EQ(m.GetLength(), 0);
    m.Alloc(0);
    EXPECT_EQ(m.GetStr().size(), static_cast<size_t>(PATH_MAX));
    EXPECT_EQ(m.GetStr(), std::string(PATH_MAX, '\0')) << "no stale bytes";
    m.Allocz(-5);
    EXPECT_EQ(m.GetStr().size(), static_cast<size_t>(PATH_MAX));
    // The default here is one byte larger than the one Alloc falls back to.
    EXPECT_EQ(TPlatformMarshall::Allocate(0).GetStr().size(), static_cast<size_t>(PATH_MAX + 1));
    EXPECT_EQ(TPlatformMarshall::Allocate(7).GetStr().size(), 7u);

    TPlatformMarshall text = "abc";
    EXPECT_EQ(text.GetLength(), 3);
    EXPECT_EQ(*text.GetOffset(2), 'c');
    // Valid offsets end at the last character; the terminator's position 3 already gives nullptr.
    EXPECT_EQ(text.GetOffset(3), nullptr);
    EXPECT_EQ(text.GetOffset(-1), nullptr);
    EXPECT_EQ(TPlatformMarshall::Create("").GetPtr(), nullptr);
}
