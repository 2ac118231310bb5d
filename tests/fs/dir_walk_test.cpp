/*
 * Runs name masks, a set of seen paths, a folder walk and a file search against real temporary
 * folders. The mask cases go through a wildcard and a PCRE matcher, which have to give the same
 * answer. Walk and search share one fixture tree whose hidden entries and links provide the
 * different kinds of node and a cycle. The case of a folder without access takes two tests: one
 * starts the test program again as an unprivileged user, and a disabled one does the walk there
 * and hands back its count and error as text.
 */
#include "fs/dir_walk.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "as_nobody.h"
#include "platform/sys_error.h"
#include "support/temp_dir.h"

using namespace orvid::fs;
using orvid::test::TempDir;
using orvid::test::write_file;
namespace fsys = std::filesystem;

TEST(MaskMatch, WildcardAndPcreMatchersAgree) {
    // A mask has to cover the whole name. With "a?c.t*t" against "ABC.TEXT" the ? takes B and the
    // * takes EX, while "abcxtxt" fails because an x stands where the dot must be. The name in the
    // last row begins with a newline, which a PCRE dot does not match by default, so that row also
    // holds the regex matcher to a star that crosses line ends.
    struct Case {
        const char* mask;
        const char* name;
        bool match;
        const char* why;
    } cases[] = {
        {"*", "anything.at.all", true, "star matches all"},
        {"", "x", true, "empty mask matches all"},
        {"*.MKV", "movie.mkv", true, "upper-case mask, lower-case name"},
        {"*.mkv", "MOVIE.MKV", true, "and the reverse"},
        {"a?c.t*t", "abc.txt", true, "? and * together"},
        {"a?c.t*t", "ABC.TEXT", true, "case-insensitive"},
        {"a?c.t*t", "abcxtxt", false, "the dot is literal"},
        {"*.mkv", "movie.mkv.part", false, "anchored at the end"},
        {"clip(1).*", "clip(1).mp4", true, "parentheses are literal"},
        {"clip(1).*", "clip1.mp4", false, "not a group"},
        {"a+b", "aab", false, "plus is literal"},
        {"a+b", "a+b", true, "plus matches itself"},
        {"{x}|y", "{x}|y", true, "braces and bar are literal"},
        {"a\\d", "a\\d", true, "backslash is literal"},
        {"a\\d", "a5", false, "no escape classes from a mask"},
        {"$^~@%<>-", "$^~@%<>-", true, "the rest of the special characters"},
        {"#x", "#x", true, "hash is literal"},
        {"\x01", "**", false, "a control character in a mask is literal"},
        {"\x01", "\x01", true, "and matches itself"},
        {"\xC3\x89T\xC3\x89.*", "\xC3\xA9t\xC3\xA9.txt", true, "non-ASCII letters fold too"},
        {"*a*a*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false, "no blow-up on many stars"},
        {"*********************************x***", "\nabcdx12", true, "a run of stars is one star"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.why) + ": " + c.mask + " ~ " + c.name);
        // The second argument picks the engine: false gives the wildcard matcher, true the PCRE
        // one. The expected value is shared, so a row cannot pass with the two disagreeing.
        EXPECT_EQ(new_mask_matcher(c.mask, false)->match(c.name), c.match) << "wildcard";
        EXPECT_EQ(new_mask_matcher(c.mask, true)->match(c.name), c.match) << "pcre";
    }
    // The regex text itself is fixed here: ? turns into a dot, * into .*, a literal dot gets a
    // backslash, and ^ and $ tie both ends. A run of stars must shrink to a single .*, since
    // several in a row would multiply the backtracking on a name that does not match.
    EXPECT_EQ(mask_to_regex("a?c.t*t"), "^a.c\\.t.*t$");
    EXPECT_EQ(mask_to_regex("(x)[y]"), "^\\(x\\)\\[y\\]$");
    EXPECT_EQ(mask_to_regex("a***b"), "^a.*b$");
}

TEST(MaskMatch, WildcardSetsAndPrepare) {
    TMaskFileMatcher m("file[0-9].txt");
    EXPECT_TRUE(m.match("FILE7.TXT"));
    EXPECT_FALSE(m.match("fileX.txt"));
    // A matcher can be given a new mask in place, after which the old one no longer counts. [!a]
    // takes one character other than a, so "b" passes and "abc" fails at its first letter.
    EXPECT_TRUE(m.prepare("[!a]*"));
    EXPECT_TRUE(m.match("b"));
    EXPECT_FALSE(m.match("abc"));
    EXPECT_EQ(m.mask(), "[!a]*");
    TMaskFileMatcher open_bracket("a[b");
    EXPECT_TRUE(open_bracket.match("A[B")) << "an unclosed bracket is literal";

    TMaskPcreFileMatcher p("*.txt");
    EXPECT_TRUE(p.prepare("*.log"));
    EXPECT_TRUE(p.match("x.LOG"));
    EXPECT_FALSE(p.match("x.txt"));
    // False from prepare is not a refusal here. The matcher is left accepting every name, so a
    // caller that reads false as "matches nothing" would get the opposite.
    EXPECT_FALSE(p.prepare("")) << "an empty mask prepares to match-all and answers false";
    EXPECT_TRUE(p.match("whatever"));
}

TEST(MaskMatch, SeveralMasks) {
    // An empty list is the reverse of an empty mask: the list matches nothing, the mask matches
    // everything.
    EXPECT_FALSE(create_masks_matcher({})->match("a.mkv")) << "no masks match nothing";
    EXPECT_TRUE(create_masks_matcher({"*.mkv", "*"})->match("a.txt")) << "one star matches all";
    auto m = create_masks_matcher({"*.mkv", "*.MP4"});
    EXPECT_TRUE(m->match("a.mp4"));
    EXPECT_TRUE(m->match("b.MKV"));
    EXPECT_FALSE(m->match("c.avi"));
    // The combined mask text keeps the order and the letter case the masks were given in, joined
    // by semicolons.
    EXPECT_EQ(m->mask(), "*.mkv;*.MP4");
}

TEST(DupeCheckList, KeysMeetWhateverTheirCase) {
    TDupeCheckList l(10);
    // False means the key was new and has now been added; true means it was there already and the
    // count stays as it was.
    EXPECT_FALSE(l.find_or_add("C:\\Dir"));
    EXPECT_TRUE(l.find_or_add("c:\\dir"));
    EXPECT_EQ(l.count(), 1);
    EXPECT_FALSE(l.find_or_add("/home/\xC3\xA9t\xC3\xA9"));
    EXPECT_TRUE(l.find_or_add("/HOME/\xC3\x89T\xC3\x89")) << "non-ASCII upper case";
    for (int i = 0; i < 2000; ++i) EXPECT_FALSE(l.find_or_add("/p/" + std::to_string(i)));
    // Every seventh key is asked for again under an upper-case P and must be found. These hits add
    // nothing, so the count is the two paths above plus 2000, which is 2002. The 10 given to the
    // constructor is therefore no upper limit.
    for (int i = 0; i < 2000; i += 7) EXPECT_TRUE(l.find_or_add("/P/" + std::to_string(i)));
    EXPECT_EQ(l.count(), 2002);
    auto list = l.getlist();
    EXPECT_EQ(list.size(), 2002u);
    EXPECT_NE(std::find(list.begin(), list.end(), "C:\\DIR"), list.end()) << "stored upper-cased";
    l.Clear();
    EXPECT_EQ(l.count(), 0);
    EXPECT_FALSE(l.find_or_add("c:\\dir"));
}

namespace {

// root/
//   a.txt  b.mkv  .hidden.txt
//   plain/ p.txt  plain/deeper/ d.txt
//   .hid/  h.txt
//   link -> plain (linked folder)     file_link.txt -> a.txt
//   plain/back -> root (a link back to an ancestor)
struct Tree {
    TempDir dir;
    std::string root;
    Tree() {
        root = dir.file("root");
        fsys::create_directories(root + "/plain/deeper");
        fsys::create_directories(root + "/.hid");
        // Each file holds its own relative path as content, so its size is known from its name:
        // "a.txt" is 5 bytes, which the walk test relies on.
        for (const char* f : {"a.txt", "b.mkv", ".hidden.txt", "plain/p.txt", "plain/deeper/d.txt", ".hid/h.txt"})
            write_file(root + "/" + f, f);
        fsys::create_directory_symlink(root + "/plain", root + "/link");
        fsys::create_symlink(root + "/a.txt", root + "/file_link.txt");
        // This link closes a cycle: root/plain/back/plain/back and so on. A search that follows
        // links without remembering the folders it has entered would go round in it.
        fsys::create_directory_symlink(root, root + "/plain/back");
    }
    // Cuts the root and the slash after it, so root + "/plain/p.txt" becomes "plain/p.txt". Each
    // path must lie below the root. The result is a set and hides duplicates, so a test that cares
    // about them has to compare the number of paths as well.
    std::set<std::string> rel(const std::vector<std::string>& paths) const {
        std::set<std::string> out;
        for (const auto& p : paths) out.insert(p.substr(root.size() + 1));
        return out;
    }
};

}  // namespace

TEST(DirWalk, EntriesKindsAndMask) {
    Tree t;
    TDirWalkthrough w(t.root, "", false, ENodeInfos{ninf_path, ninf_size});
    // An empty mask is turned into a star, and the base path gains the closing slash that the
    // given root lacks.
    EXPECT_EQ(w.mask(), "*");
    EXPECT_EQ(w.base_path(), t.root + "/");
    EXPECT_EQ(w.last_dir(), "root");
    std::set<std::string> names;
    TPathInformation e;
    while (w.next(e)) {
        names.insert(e.Name);
        EXPECT_EQ(e.Path, t.root + "/" + e.Name);
        // Attributes were not among the infos asked for, yet they are marked as available on each
        // entry.
        EXPECT_TRUE(e.Available.has(ninf_attribs));
        if (e.Name == "link") {
            EXPECT_TRUE(e.Attributes.has(faSymLink));
            EXPECT_TRUE(e.Attributes.has(faDirectory)) << "a link to a folder is a linked folder";
        }
        if (e.Name == ".hid") {
            EXPECT_TRUE(e.Attributes.has(faHidden));
        }
        if (e.Name == "a.txt") {
            EXPECT_EQ(e.Size, 5u);
        }
    }
    // next answers false both at the end and on a failure, so the error code is what tells them
    // apart: 0 means the folder was read to its end.
    EXPECT_EQ(e.error_code, 0);
    EXPECT_EQ(w.last_error(), 0);
    EXPECT_EQ(names, (std::set<std::string>{"a.txt", "b.mkv", ".hidden.txt", "plain", ".hid", "link",
                                            "file_link.txt"}))
        << "no . or ..";
    EXPECT_FALSE(w.next(e)) << "stays at the end";

    // A mask filters files; with all_dir the folders come anyway.
    auto masked = create_dir_walkthrough(t.root + "/*.TXT", true, ENodeInfos{ninf_name});
    // The factory takes folder and mask as one path, and the part after the last slash is the
    // mask. The upper-case *.TXT still picks the lower-case names, hidden and linked files
    // included.
    names.clear();
    while (masked->next(e)) names.insert(e.Name);
    EXPECT_EQ(names, (std::set<std::string>{"a.txt", ".hidden.txt", "file_link.txt", "plain", ".hid", "link"}));
    // False does not shut folders out: the first walk passed it too and returned them. They are
    // missing here because their names do not fit *.mkv.
    auto files_only = create_dir_walkthrough(t.root + "/*.mkv", false, ENodeInfos{ninf_name});
    names.clear();
    while (files_only->next(e)) names.insert(e.Name);
    EXPECT_EQ(names, (std::set<std::string>{"b.mkv"}));
}

TEST(DirWalk, MissingFolderYieldsNothing) {
    TempDir dir;
    TDirWalkthrough w(dir.file("nope"), "*", false, {});
    TPathInformation e;
    // A missing folder is reported by the first next, not by an exception from the constructor,
    // and the same code appears in the walk and in the entry.
    EXPECT_FALSE(w.next(e));
    EXPECT_EQ(w.last_error(), orvid::platform::ERROR_PATH_NOT_FOUND);
    EXPECT_EQ(e.error_code, orvid::platform::ERROR_PATH_NOT_FOUND);
}

// The DISABLED_ prefix keeps this out of a normal run, where no probe path has been handed over.
// The test below starts it by its full name, and the text printed here, count, space, error, must
// stay in the form that test compares.
TEST(DISABLED_DirWalkChild, WalkAsNobody) {
    TDirWalkthrough w(orvid::test::probe_path(), "*", false, {});
    TPathInformation e;
    int n = 0;
    while (w.next(e)) ++n;
    orvid::test::print_result(std::to_string(n) + " " + std::to_string(w.last_error()));
}

TEST(DirWalk, FolderWithoutAccessGivesAnEmptyWalk) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run the walk as an unprivileged user with setpriv";
    TempDir dir;
    // The other user must be able to pass through the temporary folder, or the refusal would come
    // from there and not from the folder under test.
    chmod(dir.str().c_str(), 0755);
    fsys::create_directory(dir.file("closed"));
    write_file(dir.file("closed/x"), "x");
    // Mode 0700 shuts out everyone but the owner. Root passes such checks, which is why the walk
    // has to run as another user. The file inside makes sure that a walk that did get in would
    // count more than 0.
    chmod(dir.file("closed").c_str(), 0700);
    std::string result;
    if (!orvid::test::run_test_as_nobody("DISABLED_DirWalkChild.WalkAsNobody", dir.file("closed"), result))
        GTEST_SKIP() << "setpriv cannot run the test program as uid 65534: " << result;
    EXPECT_EQ(result, "0 " + std::to_string(orvid::platform::ERROR_ACCESS_DENIED));
}

TEST(FindFiles, KindsAndRecursion) {
    Tree t;
    struct Case {
        const char* why;
        // Three independent bit sets: which folders are listed, which files are listed, and which
        // folders are entered. With dirs at 0 and recurse at RK_PLAIN, folders are gone through
        // without appearing in the result.
        uint8_t dirs, files, recurse;
        std::set<std::string> expect;
    } cases[] = {
        {"plain files of one folder", 0, FK_PLAIN, 0, {"a.txt", "b.mkv"}},
        {"hidden files need the hidden bit", 0, FK_HIDDEN, 0, {".hidden.txt"}},
        {"linked files", 0, FK_LINKED, 0, {"file_link.txt"}},
        {"plain folders only", FK_PLAIN, 0, 0, {"plain"}},
        {"hidden and linked folders", FK_HIDDEN | FK_LINKED, 0, 0, {".hid", "link"}},
        {"recursive: plain folders only, not hidden nor linked",
         0,
         FK_PLAIN,
         RK_PLAIN,
         {"a.txt", "b.mkv", "plain/p.txt", "plain/deeper/d.txt"}},
        {"into hidden folders too",
         0,
         FK_PLAIN,
         RK_PLAIN | RK_HIDDEN,
         {"a.txt", "b.mkv", "plain/p.txt", "plain/deeper/d.txt", ".hid/h.txt"}},
        // Following links: plain and link both lead to the same folder, and
        // plain/back leads to the root again. Each folder is entered once,
        // through whichever of plain and link the listing gives first, so
        // these cases compare file names.
        {"links followed with the check",
         0,
         FK_PLAIN,
         RK_PLAIN | RK_LINKED_CHECKED,
         {"a.txt", "b.mkv", "plain/p.txt", "plain/deeper/d.txt"}},
        {"links followed without asking for the check still never loop",
         0,
         FK_PLAIN,
         RK_PLAIN | RK_LINKED,
         {"a.txt", "b.mkv", "plain/p.txt", "plain/deeper/d.txt"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        auto found = find_files_ex(t.root, "*", c.dirs, c.files, c.recurse);
        if (c.recurse & (RK_LINKED | RK_LINKED_CHECKED)) {
            std::set<std::string> names, want;
            for (const auto& f : found) names.insert(fsys::path(f).filename().string());
            for (const auto& f : c.expect) want.insert(fsys::path(f).filename().string());
            EXPECT_EQ(names, want);
        } else {
            EXPECT_EQ(t.rel(found), c.expect);
        }
        // The sets above fold duplicates, so the number of paths is what shows a folder entered
        // twice. In the link cases a second entry through link would bring p.txt and d.txt again,
        // 6 paths in place of 4, with the same set of names.
        EXPECT_EQ(found.size(), c.expect.size()) << "no path twice";
    }
    EXPECT_EQ(t.rel(find_files(t.root, "*.mkv")), (std::set<std::string>{"b.mkv"}));
    // .hidden.txt, file_link.txt and .hid/h.txt fit the mask too, but this search keeps to plain
    // files in plain folders.
    EXPECT_EQ(t.rel(find_files_recursive(t.root, "*.TXT", true)),
              (std::set<std::string>{"a.txt", "plain/p.txt", "plain/deeper/d.txt"}));
    EXPECT_TRUE(find_files(t.dir.file("none"), "*").empty());
}

TEST(FindFiles, LinkBackToAnAncestorIsWalkedOnce) {
    // Only a link leads into the tree; it points back at the start.
    TempDir dir;
    fsys::create_directories(dir.file("top/sub"));
    write_file(dir.file("top/sub/f.txt"), "x");
    fsys::create_directory_symlink(dir.file("top"), dir.file("top/sub/up"));
    // The starting folder has to count as entered from the beginning. If it did not, the link up
    // would lead into top once more and f.txt would also come back as top/sub/up/sub/f.txt.
    const auto found = find_files_ex(dir.file("top"), "*", FK_LINKED, FK_PLAIN, RK_PLAIN | RK_LINKED_CHECKED);
    EXPECT_EQ(std::set<std::string>(found.begin(), found.end()),
              (std::set<std::string>{dir.file("top/sub/f.txt"), dir.file("top/sub/up")}))
        << "the link is listed, its folder not entered a second time";
    EXPECT_EQ(found.size(), 2u);
}
