/*
 * Pins down how path text is classified, joined, split, normalised and related, by comparing
 * results with literal strings. The helpers flatten a kind, a component list or a folder and name
 * pair into one string, so a single table of text rows can cover functions with different results.
 * That table and the prefix table work on fixed text. The last two tests need real surroundings:
 * one reads the current folder, the other creates files in a temp folder so that lookups which
 * require existence have something to find.
 */
#include <gtest/gtest.h>

#include "fs/node_info.h"
#include "fs/path_text.h"
#include "platform/fs_node.h"
#include "support/temp_dir.h"

using namespace orvid::fs;

namespace {

// Turns the enum into text so that a failed row prints a readable word instead of a number. There
// is no default label, so a value outside the seven listed falls through to "?", which matches
// none of the expected strings.
const char* kind_name(EPathKind k) {
    switch (k) {
        case pathkind_relative: return "relative";
        case pathkind_drive_absolute: return "drive_absolute";
        case pathkind_rooted: return "rooted";
        case pathkind_drive_relative: return "drive_relative";
        case pathkind_unc: return "unc";
        case pathkind_extended: return "extended";
        case pathkind_extended_unc: return "extended_unc";
    }
    return "?";
}

// Puts the returned kind first and then a bar before each component, so one comparison checks the
// return value, the list and its order together. For "/a/./b/../c" the call gives rooted with a
// and c, which reads "rooted|a|c". An empty component would show up as two bars in a row.
std::string components(std::string_view path) {
    std::vector<std::string> list;
    std::string out = kind_name(split_path_components(path, list));
    for (const auto& c : list) out += "|" + c;
    return out;
}

// The bar marks where the folder ends, so an empty half stays visible: "b.txt" gives "|b.txt".
// With keep set, the delimiter belongs to the folder half, as in "/a/|b.txt".
std::string split(std::string_view path, bool keep) {
    std::string folder, name;
    split_file_path(path, folder, name, keep);
    return folder + "|" + name;
}

}  // namespace

// The edge cases of path text, written for "/" paths: one row per case with
// the reason it matters.
TEST(PathText, EdgeCases) {
    // The got strings are computed while the array is being built, before the loop compares the
    // first row. An exception from one call would therefore end the test without checking any row.
    // The text in why is what identifies a row when it fails.
    struct Case {
        const char* why;
        std::string got;
        const char* want;
    };
    const Case cases[] = {
        // Classification: the foreign forms are recognised by their text.
        {"two backslashes are UNC", kind_name(path_kind("\\\\server")), "unc"},
        {"a bare \\\\? is still UNC", kind_name(path_kind("\\\\?")), "unc"},
        {"\\\\?x is UNC", kind_name(path_kind("\\\\?x")), "unc"},
        {"\\\\?\\ is extended", kind_name(path_kind("\\\\?\\C:\\")), "extended"},
        {"\\\\?\\UNC\\ is extended UNC", kind_name(path_kind("\\\\?\\UNC\\s\\x")), "extended_unc"},
        {"two slashes are only rooted", kind_name(path_kind("//server")), "rooted"},
        {"a single backslash is a plain name", kind_name(path_kind("\\dir")), "relative"},
        {"... and stays one when rebuilt", join_path_components({"\\dir", "x"}, path_kind("\\dir/x")), "\\dir/x"},
        {"a bare drive is drive-relative", kind_name(path_kind("C:")), "drive_relative"},
        {"C:/x is drive-absolute text", kind_name(path_kind("C:/x")), "drive_absolute"},
        {"the empty path is relative", kind_name(path_kind("")), "relative"},
        {"only / makes a path absolute", is_absolute_path("/x") ? "yes" : "no", "yes"},
        {"a drive path is a plain name here", is_absolute_path("C:/x") ? "yes" : "no", "no"},
        // Joining.
        {"an absolute name replaces the base", combine_path("/d", "/abs"), "/abs"},
        {"a delimiter is added between", combine_path("/dir", "x"), "/dir/x"},
        {"a base ending in / gets none", combine_path("/dir/", "x"), "/dir/x"},
        {"an empty base gives the name", combine_path("", "x"), "x"},
        {"an empty name gives the base", combine_path("/d", ""), "/d"},
        {"base, folder and name", combine_file_path("/b", "f", "n"), "/b/f/n"},
        {"no base and no folder never means the root", combine_file_path("", "", "n"), "n"},
        // Taking apart.
        {"a bare file name has no folder", extract_file_dir("file.txt"), ""},
        {"... and / with the delimiter", extract_file_dir("file.txt", true), "/"},
        {"folder of a nested file", extract_file_dir("/a/b/file", false), "/a/b"},
        {"split keeps the delimiter when asked", split("/a/b.txt", true), "/a/|b.txt"},
        {"split without a delimiter", split("b.txt", false), "|b.txt"},
        {"last extension", extract_file_ext("archive.tar.xz", false, true), ".xz"},
        {"both extensions", extract_file_ext("archive.tar.xz", false, false), ".tar.xz"},
        {"extension without the dot", extract_file_ext("archive.tar.xz", true, true), "xz"},
        {"a dot in a folder is no extension", extract_file_ext("/dir.d/file"), ""},
        {"a name that begins with its only dot is all extension", extract_file_ext(".profile"), ".profile"},
        {"... and has an empty base name", extract_file_base_name(".profile"), ""},
        {"base name before the last dot", extract_file_base_name("/a/archive.tar.xz", true), "archive.tar"},
        {"base name before the first dot", extract_file_base_name("/a/archive.tar.xz", false), "archive"},
        {"change the last extension", change_file_ext("a.b.c", ".x", true), "a.b.x"},
        {"change every extension", change_file_ext("a.b.c", ".x", false), "a.x"},
        {"a dotted folder keeps its dot", change_file_ext("/d.d/f", ".x"), "/d.d/f.x"},
        {"an empty extension removes it", change_file_ext("a.b", ""), "a"},
        {"an empty path gives the extension", change_file_ext("", ".x"), ".x"},
        {"insert before the extension", insert_before_ext("clip.mp4", "(1)"), "clip(1).mp4"},
        {"insert at the end without one", insert_before_ext("/v.d/clip", "_x"), "/v.d/clip_x"},
        {"trailing delimiters all go", exclude_trailing_delimiters("/a//"), "/a"},
        {"the empty path gets a delimiter", include_trailing_delimiter(""), "/"},
        {"root of an absolute path", extract_path_root("/usr/bin"), "/"},
        {"root of a relative path is the current folder's", extract_path_root("rel/x"), "/"},
        {"root of drive text", extract_path_root("C:/x"), "C:/"},
        {"root of UNC text", extract_path_root("\\\\srv/share/x"), "\\\\srv/share/"},
        {"UNC text without a share has no root", extract_path_root("\\\\srv"), ""},
        // Components.
        {"components drop . and resolve ..", components("/a/./b/../c"), "rooted|a|c"},
        {"components of doubled delimiters", components("a//b/"), "relative|a|b"},
        {"leading .. stays a component", components("../../x"), "relative|..|..|x"},
        {"joined with a drive", join_path_components({"C:", "x"}, pathkind_drive_relative), "C:/x"},
        {"joined rooted", join_path_components({"a", "b"}, pathkind_rooted), "/a/b"},
        // Normalising.
        {"empty and . components vanish", normalize_path("/a//b/./c/../d"), "/a/b/d"},
        {"leading .. piles up", normalize_path("a/../../x"), "../x"},
        {"leading .. stays", normalize_path("../../x"), "../../x"},
        {".. beyond the start piles up twice", normalize_path("a/b/../../../c"), "../c"},
        {".. never removes a leading .", normalize_path("./../x"), "./../x"},
        {"a trailing . stays", normalize_path("a/."), "a/."},
        {"a trailing .. stays", normalize_path("a/.."), "a/.."},
        {"a doubled leading delimiter collapses", normalize_path("//server/share"), "/server/share"},
        {"dots inside names are copied", normalize_path("/a/..b/c./.d"), "/a/..b/c./.d"},
        {"the UNC prefix is kept", normalize_path("\\\\srv/a/../b"), "\\\\srv/b"},
        // Relating.
        {"up one and down two", relative_path("/a/b", "/a/c/d"), "../c/d"},
        {"a child gets ./", relative_path("/a", "/a/b"), "./b"},
        {"components are case-sensitive", relative_path("/a", "/A/b"), "../A/b"},
        {"absolute paths share the root", relative_path("/a", "/b/c"), "../b/c"},
        {"from the root itself", relative_path("/", "/a/b"), "./a/b"},
        {"a relative path stays", relative_path("/a", "rel/x"), "rel/x"},
        {"equal paths give nothing", relative_path("/x/y", "/x/y/"), ""},
        // The forms that do not exist here.
        {"short names are the path itself", get_short_path_name("/Some/Mixed Case/f.TXT"), "/Some/Mixed Case/f.TXT"},
        {"the full form of an absolute path", expand_universal_path("/a/./b//c"), "/a/b/c"},
        {"wildcards", has_wildcards("a*.mp4") && has_wildcards("a?") && !has_wildcards("a") ? "yes" : "no", "yes"},
        {"delimiters", has_path_delimiter("a/b") && !has_path_delimiter("a\\b") ? "yes" : "no", "yes"},
    };
    // EXPECT_EQ lets the loop go on after a mismatch, so one run reports all failing rows. Since
    // got is a std::string, the comparison is by content and not by pointer.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(c.got, c.want);
    }
}

TEST(PathText, PrefixLengths) {
    // The length counts the characters of the marker in front of the path proper. In \\srv that is
    // the two backslashes, in \\?\C:\x the four characters \\?\, and in \\?\UNC\s\x the eight
    // characters \\?\UNC\. A rooted path has no such marker, so its length is 0 and its slash is
    // not counted.
    struct Case {
        const char* path;
        size_t length;
        EPathKind kind;
    };
    const Case cases[] = {
        {"/a", 0, pathkind_rooted},
        {"\\\\srv", 2, pathkind_unc},
        {"\\\\?\\C:\\x", 4, pathkind_extended},
        {"\\\\?\\UNC\\s\\x", 8, pathkind_extended_unc},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        // This is an output of path_prefix_length and starts without a value, so the call has to
        // come before the line that compares it.
        EPathKind kind;
        EXPECT_EQ(path_prefix_length(c.path, kind), c.length);
        EXPECT_EQ(kind, c.kind);
    }
}

TEST(PathText, RelativeBaseIsReadAgainstTheCurrentFolder) {
    const std::string cwd = orvid::platform::current_dir();
    // With an empty current folder the expected strings below would turn into "/sub/x" and "/y",
    // and the test would no longer be about relative paths.
    ASSERT_FALSE(cwd.empty());
    // The base "sub" is taken as a folder inside the current one, which puts the target one level
    // below it, hence "./x". No folder named sub is created, so the answer has to come from the
    // text alone.
    EXPECT_EQ(relative_path("sub", cwd + "/sub/x"), "./x");
    // The expected side is normalised too, because a current folder of "/" would otherwise produce
    // "//y" instead of "/y".
    EXPECT_EQ(expand_universal_path("sub/../y"), normalize_path(cwd + "/y"));
}

TEST(PathText, MultiPartNamesTakeTheFirstThatExists) {
    orvid::test::TempDir dir;
    // Just b exists at this point, so the lookup has to pass over a. The blanks around both parts
    // must be dropped as well, or " b " would not match the file.
    orvid::test::write_file(dir.file("b"), "x");
    EXPECT_EQ(combine_path(dir.str(), " a ; b ", true, true), dir.file("b"));
    // When no part exists the result is empty, not the base folder and not the last part tried.
    EXPECT_EQ(combine_path(dir.str(), "a;c", true, true), "");
    // Without must_exist the first part wins.
    EXPECT_EQ(combine_path(dir.str(), " a ; b ", false, true), dir.file("a"));
    // combine_file_path requires a regular file, not a folder.
    std::filesystem::create_directory(dir.path() / "sub");
    // The file lies inside sub, so the list "nope; sub" is a list of folders to try, and the match
    // is decided by whether the file f is found in one of them.
    orvid::test::write_file(dir.file("sub/f"), "x");
    EXPECT_EQ(combine_file_path(dir.str(), "nope; sub", "f", true, true), dir.file("sub/f"));
    // The name sub does exist under the base, but as a folder, so the result is empty. The next
    // line asks combine_path for the same name and gets it, because that function accepts a
    // folder.
    EXPECT_EQ(combine_file_path(dir.str(), "", "sub", true, false), "");
    EXPECT_EQ(combine_path(dir.str(), "sub", true, false), dir.file("sub"));
}
