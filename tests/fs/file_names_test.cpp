/*
 * Pins down how names are made valid for several name kinds and how a path gets a free number,
 * comparing exact outputs from tables of cases. The first test feeds each row to
 * make_valid_file_name_ex, which also reports a change, and then to make_valid_file_name, so the
 * two must agree on the text. The second works in a real temporary folder, because
 * make_unique_file_name looks at the disk for taken names unless told not to. Each row's first
 * field goes to SCOPED_TRACE and so names the row in a failure.
 */
#include "fs/file_names.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/exception.h"
#include "support/temp_dir.h"

using namespace orvid::fs;
using orvid::test::TempDir;
using orvid::test::write_file;
namespace fsys = std::filesystem;

namespace {
std::string repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}
}  // namespace

TEST(ValidFileName, Rules) {
    const std::string forty(40, 'x');
    const std::string smiley = "\xF0\x9F\x98\x80";  // two UTF-16 units, four bytes
    const std::string smileys = repeat(smiley, 4);
    const std::string sun = "\xE6\x97\xA5";  // one UTF-16 unit, three bytes
    // Two limits meet in these rows: a count of UTF-16 units and 255 bytes. 300 three-byte
    // characters with max 250 would keep 750 bytes, so the byte limit decides: 255 / 3 = 85. For
    // fnk_110 the extension is set aside first: 110 - 5 for .webm leaves 105 units, room for 52
    // emoji (104 units), since half a pair may not stay.
    struct Case {
        const char* why;
        std::string name;
        bool no_ext;
        EFileNameKind kind;
        // For fnk_long, 0 drops a refused character instead of replacing it: a:b?c becomes abc,
        // where u'_' gives a_b_c.
        char16_t repl;
        // Counted in UTF-16 units in the fnk_long rows; 0 sets no such limit, yet the 255-byte
        // limit still holds.
        int32_t max;
        std::string out;
        // What counts as a change depends on the kind. A replaced or dropped character sets it for
        // fnk_long, but for fnk_8_3 upper case and underscores do not: a.b.c gives A_B.C with
        // false, and only the shortened names give true.
        bool changed;
    } cases[] = {
        {"long: replaced", "a:b?c", false, fnk_long, u'_', 0, "a_b_c", true},
        {"long: dropped", "a:b?c", false, fnk_long, 0, 0, "abc", true},
        {"long: cut", "a:b?c", false, fnk_long, u'_', 2, "a_", true},
        {"long: every alphabet and blanks stay", "Caf\xC3\xA9 \xD0\x9C\xD0\xB8\xD1\x80 \xE6\x97\xA5", false, fnk_long,
         u'_', 0, "Caf\xC3\xA9 \xD0\x9C\xD0\xB8\xD1\x80 \xE6\x97\xA5", false},
        {"long: semicolon, slash, control refused", "a;b/c\td\"e", false, fnk_long, u'-', 0, "a-b-c-d-e", true},
        {"long: max counts UTF-16 units (an emoji is two)", smileys, false, fnk_long, u'_', 4,
         "\xF0\x9F\x98\x80\xF0\x9F\x98\x80", true},
        {"long: a cut never splits a surrogate pair", smileys, false, fnk_long, u'_', 3, smiley, true},
        {"long: 250 characters of CJK text are cut to the 255 bytes a file name takes", repeat(sun, 300), true,
         fnk_long, 0, 250, repeat(sun, 85), true},
        {"long: 250 units of emoji are 500 bytes, cut to whole characters", repeat(smiley, 200), true, fnk_long, 0,
         250, repeat(smiley, 63), true},
        {"long: without a maximum the bytes still count", std::string(300, 'a'), true, fnk_long, 0, 0,
         std::string(255, 'a'), true},
        {"long: exactly 255 bytes stay", std::string(255, 'a'), true, fnk_long, 0, 0, std::string(255, 'a'), false},
        {"110: the cut before the extension never splits a surrogate pair", repeat(smiley, 60) + ".webm", false,
         fnk_110, 0, 0, repeat(smiley, 52) + ".webm", true},
        {"110: 110 characters of CJK text cut in bytes keeping the extension", repeat(sun, 200) + ".mkv", false,
         fnk_110, 0, 0, repeat(sun, 83) + ".mkv", true},
        {"8.3: case only, not a change", "readme.txt", false, fnk_8_3, 0, 0, "README.TXT", false},
        {"8.3: only the last dot stays", "a.b.c", false, fnk_8_3, 0, 0, "A_B.C", false},
        {"8.3: a leading dot is no extension", ".profile", false, fnk_8_3, 0, 0, "_PROFILE", false},
        {"8.3: long name and extension hashed", "longfilename.text", false, fnk_8_3, 0, 0, "LONGE8A7.TEX", true},
        {"8.3: no extension, long", "verylongname", true, fnk_8_3, 0, 0, "VERY9362", true},
        {"8.3: no extension, short, dots become _", "a.b", true, fnk_8_3, 0, 0, "A_B", false},
        {"8.3: other characters become _", "\xC3\xA9-t\xC3\xA9.mp4", false, fnk_8_3, 0, 0, "__T_.MP4", false},
        {"31: long name keeps its extension", forty + ".txt", false, fnk_31, 0, 0, std::string(27, 'X') + ".TXT",
         true},
        {"31: no extension, hashed", forty + ".txt", true, fnk_31, 0, 0, std::string(27, 'X') + "6ED3", true},
        {"31: short stays", "clip_01.mkv", false, fnk_31, 0, 0, "CLIP_01.MKV", false},
        {"110: filtered and cut keeping the extension", std::string(200, 'n') + ":.mkv", false, fnk_110, 0, 0,
         std::string(106, 'n') + ".mkv", true},
        {"short path: the path itself here", "/tmp", false, fnk_short_path, 0, 0, "/tmp", false},
        {"unknown kind", "x", false, static_cast<EFileNameKind>(9), 0, 0, "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        // Must start as false for each row: the function leaves a true flag alone, so one left
        // over from an earlier row would fail the rows that expect no change.
        bool changed = false;
        EXPECT_EQ(make_valid_file_name_ex(c.name, c.no_ext, c.kind, c.repl, c.max, changed), c.out);
        EXPECT_EQ(changed, c.changed);
        EXPECT_EQ(make_valid_file_name(c.name, c.no_ext, c.kind, c.repl, c.max), c.out);
    }
    bool sticky = true;
    make_valid_file_name_ex("plain", false, fnk_long, u'_', 0, sticky);
    EXPECT_TRUE(sticky) << "never set back to false";
}

TEST(UniqueFileName, Numbering) {
    TempDir dir;
    // The folder name carries both a number in parentheses and a dot, so code that searched the
    // whole path instead of its last name would number the folder.
    const std::string videos = dir.file("Videos (2).old");
    fsys::create_directory(videos);
    struct Case {
        const char* why;
        std::string path;
        std::vector<std::string> existing;
        // True skips the look at the disk: clip(1).mp4 is returned although it exists. Rows with
        // true can therefore use paths that are not there.
        bool no_check;
        std::string out;
    } cases[] = {
        {"first candidate when free", videos + "/clip.mp4", {}, false, videos + "/clip(1).mp4"},
        {"taken names are skipped", videos + "/clip.mp4", {"clip(1).mp4", "clip(2).mp4"}, false,
         videos + "/clip(3).mp4"},
        {"an existing number grows", videos + "/clip(7).mp4", {}, false, videos + "/clip(8).mp4"},
        {"a number without extension is not one", videos + "/clip(7)", {}, false, videos + "/clip(7)(1)"},
        {"no_check takes the first candidate", videos + "/clip.mp4", {"clip(1).mp4"}, true, videos + "/clip(1).mp4"},
        {"only the last extension", videos + "/a.tar.gz", {}, false, videos + "/a.tar(1).gz"},
        {"the folder's number is never touched", videos + "/clip.mp4", {}, true, videos + "/clip(1).mp4"},
        {"a bare name", "clip.mp4", {}, true, "clip(1).mp4"},
        {"first number in the name counts", videos + "/x(1)(2).mp4", {}, true, videos + "/x(1)(3).mp4"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        for (const auto& e : c.existing) write_file(videos + "/" + e, "");
        // The path itself is not created, yet the result still carries a number. A number directly
        // before the extension is raised, so x(1)(2).mp4 gives x(1)(3).mp4; otherwise (1) is
        // inserted there.
        EXPECT_EQ(make_unique_file_name(c.path, c.no_check), c.out);
        // Removed again so that the next row sees only the names it lists.
        for (const auto& e : c.existing) fsys::remove(videos + "/" + e);
    }
    // The number is a signed 64-bit value. The first input does not fit at all, the second is the
    // highest value and cannot be raised, and one below it still works.
    EXPECT_THROW(make_unique_file_name("/x/clip(99999999999999999999).mp4", true), orvid::base::EConvertError);
    EXPECT_THROW(make_unique_file_name("/x/clip(9223372036854775807).mp4", true), orvid::base::EConvertError);
    EXPECT_EQ(make_unique_file_name("/x/clip(9223372036854775806).mp4", true), "/x/clip(9223372036854775807).mp4");
}
