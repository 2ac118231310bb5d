/*
 * Checks how a path is split into its folder part, that the extended form of a path equals its
 * input, and which codes and types the path exceptions carry. The cases are pure text and touch no
 * file system.
 */
#include <gtest/gtest.h>

#include "base/path_basics.h"

using namespace orvid::base;

TEST(PathBasics, ExtractFileDir) {
    struct Case { const char* in; bool delim; const char* out; const char* why; };
    // The delimiter is added even to an empty folder, so "file.txt" yields "/" and looks like a
    // file in the root. Without it, "file.txt" and "/file" both yield an empty text.
    const Case cases[] = {
        {"file.txt", false, "", "bare name has no folder"},
        {"file.txt", true, "/", "bare name with delimiter gives the delimiter alone"},
        {"/file", false, "", "root file: folder part before the root slash is empty"},
        {"/a/b/c.txt", false, "/a/b", "last slash splits"},
        {"/a/b/c.txt", true, "/a/b/", "delimiter appended"},
        {"a/b/", false, "a/b", "trailing slash: everything before it"},
        {"", false, "", "empty path"},
        {"dir\\file", false, "", "backslash is an ordinary character on Linux"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(extract_file_dir(c.in, c.delim), c.out);
    }
}

TEST(PathBasics, ExtendedPathIsIdentityAndExceptionsCarryCodes) {
    EXPECT_EQ(to_extended_path("", true), "");
    // At 301 bytes, a rewrite triggered by length would show here.
    const std::string long_path = "/" + std::string(300, 'x');
    EXPECT_EQ(to_extended_path(long_path, true), long_path);
    EXPECT_EQ(to_extended_path("rel/p", false), "rel/p");

    EPathException plain("msg");
    EXPECT_EQ(plain.ErrorCode(), 0);
    EPathException coded(2, "gone");
    EXPECT_EQ(coded.ErrorCode(), 2);
    EXPECT_STREQ(coded.what(), "gone");
    // Too-long paths are input/output errors, distinct from EPathException.
    try {
        // The handler order matters: were the type derived from EPathException, the first handler
        // would take it and fail the test.
        throw EPathTooLongException("long");
    } catch (const EPathException&) {
        FAIL() << "caught as EPathException";
    } catch (const EInOutError& e) {
        EXPECT_STREQ(e.what(), "long");
    }
}
