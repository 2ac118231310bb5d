// tests/proc/binary_test.cpp
#include "proc/binary.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "fs/path_text.h"
#include "fs/process_helpers.h"
#include "support/temp_dir.h"

namespace orvid::proc {
namespace {

using orvid::test::TempDir;

// A program that answers its version command with `body` (shell text).
void make_tool(const std::string& path, const std::string& body) {
    // The shebang line lets the system run the file as a program in its own right, and the mode
    // set afterwards makes it executable. Each body below is therefore a small shell program whose
    // output and exit code stand for those of a real tool.
    orvid::test::write_file(path, "#!/bin/sh\n" + body + "\n");
    chmod(path.c_str(), 0755);
}

// Three folders offer the same program name, and the search takes them in the order they were
// added. The one in a exits with 1 and is recorded as bcr_cant_run, b answers and is accepted, and
// c is never tried although its 9.9 is the higher version: order decides, not version.
TEST(Binary, FirstCandidateThatPassesIsLocated) {
    TempDir a, b, c;
    make_tool(a.file("tool"), "exit 1");
    // The single quotes are needed because unquoted parentheses are shell syntax, and the script
    // would end in an error instead of printing its version.
    make_tool(b.file("tool"), "echo 'tool version 2.4.1 (build)'");
    make_tool(c.file("tool"), "echo 'tool version 9.9'");
    auto bin = new_binary("tool.bin");
    EXPECT_EQ(bin->bin_name(), "tool") << "programs carry no extension here";
    bin->add_search(fs::KF_ROOT, std::vector<std::string>{a.str(), b.str(), c.str()});
    std::string path;
    ASSERT_TRUE(bin->which(path));
    EXPECT_EQ(path, b.file("tool"));
    // No capture expression is set here, so the default one has to pick 2.4.1 out of the line and
    // leave out the text around it.
    EXPECT_EQ(bin->version(), "2.4.1");
    EXPECT_EQ(bin->fq_dir(), b.str());
    auto found = bin->found_binaries();
    // The list also keeps candidates that failed or were not tried, in search order. The size is
    // asserted first because the lines below index into it.
    ASSERT_EQ(found.size(), 3u);
    EXPECT_EQ(found[0].check_result, bcr_cant_run);
    EXPECT_EQ(found[1].check_result, bcr_found);
    EXPECT_EQ(found[2].check_result, bcr_untested);
    EXPECT_TRUE(bin->available());
    EXPECT_FALSE(bin->is_bundled());
}

// Alternative names (without their extension, like the base name) are
// searched after the base name, each in every search entry.
TEST(Binary, AlternativeNamesComeAfterTheBaseName) {
    // Folder a has no plain tool, and the one in b fails, so the base name is used up in both
    // folders before tool-alt gets its turn in a.
    TempDir a, b;
    make_tool(b.file("tool"), "exit 1");
    make_tool(a.file("tool-alt"), "echo 'tool version 1.2'");
    make_tool(b.file("tool-alt"), "echo 'tool version 3.4'");
    make_tool(a.file("tool-other"), "echo 'tool version 5.6'");
    auto bin = new_binary("tool");
    bin->add_search(fs::KF_ROOT, std::vector<std::string>{a.str(), b.str()});
    bin->add_alt_binary("tool-alt.exe");
    bin->add_alt_binary("tool-other");
    EXPECT_EQ(bin->alt_names(), (std::vector<std::string>{"tool-alt", "tool-other"}));
    std::string path;
    ASSERT_TRUE(bin->which(path));
    EXPECT_EQ(path, a.file("tool-alt"));
    EXPECT_EQ(bin->version(), "1.2");
    const auto found = bin->found_binaries();
    // Two names times two folders would not give this count: the three names make six possible
    // paths, and the two without a file, a/tool and b/tool-other, leave no entry.
    ASSERT_EQ(found.size(), 4u);
    const std::pair<std::string, EBinaryCheckResult> want[] = {{b.file("tool"), bcr_cant_run},
                                                               {a.file("tool-alt"), bcr_found},
                                                               {b.file("tool-alt"), bcr_untested},
                                                               {a.file("tool-other"), bcr_untested}};
    for (size_t i = 0; i < found.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(found[i].fq_path, want[i].first);
        EXPECT_EQ(found[i].check_result, want[i].second);
    }
}

// Each case searches afresh for the same tool, whose version stands on the second line of its
// output. An expression starting with ^ must therefore match at the start of any line, not just at
// the start of the output. Group 0 of "tool version 3.1-beta2 more" ends with a space because the
// trailing \s+ belongs to the match.
TEST(Binary, CaptureGroupsAndBounds) {
    TempDir d;
    make_tool(d.file("tool"), "echo 'banner line'; echo 'tool version 3.1-beta2 more'");
    struct Case {
        const char* capture;
        int group;
        const char* min;
        const char* max;
        EBinaryCheckResult result;
        const char* version;
        const char* why;
    };
    const Case cases[] = {
        {"^tool version (\\S+)\\s+", 1, "", "", bcr_found, "3.1-beta2", "group 1 of the matching line"},
        {"^tool version (\\S+)\\s+", 0, "", "", bcr_found, "tool version 3.1-beta2 ", "group 0 is the whole match"},
        {"^tool version (\\S+)\\s+", 1, "99", "", bcr_found_too_old, "3.1-beta2", "a captured version below the minimum"},
        {"^tool version (\\S+)\\s+", 1, "", "3.0", bcr_found_too_new, "3.1-beta2", "a captured version above the maximum"},
        {"^tool version (\\S+)\\s+", 1, "3.0", "3.2", bcr_found, "3.1-beta2", "a captured version within the bounds"},
        {"^nomatch (\\d+)", 1, "", "", bcr_found, "", "no match, no bounds: located without a version"},
        {"^nomatch (\\d+)", 1, "1.0", "", bcr_found_too_old, "", "no match with a minimum: too old"},
        {"", 0, "", "", bcr_found, "banner line", "no expression: the first line"},
        {"", 0, "zzz", "", bcr_found_too_old, "banner line", "the first line is bounded too"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        auto bin = new_binary("tool");
        bin->add_search(fs::KF_ROOT, d.str());
        bin->Setversion_capture(c.capture);
        bin->Setcapture_group(c.group);
        bin->Setmin_version(c.min);
        bin->Setmax_version(c.max);
        std::string path;
        bool ok = bin->which(path);
        // A version outside the bounds makes which fail, yet the candidate stays in the list with
        // its result, version and output, so a caller can still tell why it was rejected.
        EXPECT_EQ(ok, c.result == bcr_found);
        ASSERT_EQ(bin->found_binaries().size(), 1u);
        EXPECT_EQ(bin->found_binaries()[0].check_result, c.result);
        EXPECT_EQ(bin->found_binaries()[0].version, c.version);
        EXPECT_EQ(bin->found_binaries()[0].output, "banner line\ntool version 3.1-beta2 more\n");
        // The object's own version_output is filled from an accepted candidate, unlike the output
        // in the candidate's record, which is kept either way.
        EXPECT_EQ(bin->version_output(), ok ? "banner line\ntool version 3.1-beta2 more\n" : "");
    }
}

// The script would fail if it were run, so being located shows that the file was judged without
// running it. The file has just been written, which puts its date between 1990 and 3000; with 3000
// as the minimum the same file is too old.
TEST(Binary, VersionFromTheFileWhenNoCommand) {
    TempDir d;
    make_tool(d.file("tool"), "exit 1");  // never run
    auto bin = new_binary("tool");
    bin->add_search(fs::KF_ROOT, d.str());
    bin->Setversion_cmdline("");
    bin->Setmin_version("1990");
    bin->Setmax_version("3000");
    std::string path;
    ASSERT_TRUE(bin->which(path)) << "the file date stands for its version";
    auto newer = new_binary("tool");
    newer->add_search(fs::KF_ROOT, d.str());
    newer->Setversion_cmdline("");
    newer->Setmin_version("3000");
    EXPECT_FALSE(newer->which(path));
    EXPECT_EQ(newer->found_binaries()[0].check_result, bcr_found_too_old);
    // A rejected candidate leaves the path and the hash of the object empty, even though the file
    // exists.
    EXPECT_TRUE(newer->fq_path().empty());
    EXPECT_TRUE(newer->SHA1hash().empty());
}

// The program lies in the current folder while just the search path is searched, so it must stay
// unfound. Its unusual name keeps a program installed on the machine from being found instead.
TEST(Binary, NothingFoundAndTheCurrentFolderIsNotSearched) {
    TempDir d;
    make_tool(d.file("orvid-tool-here"), "echo 'x version 1.0'");
    std::string cwd = std::filesystem::current_path().string();
    std::filesystem::current_path(d.path());
    auto bin = new_binary("orvid-tool-here");
    bin->add_search(fs::KF_SEARCH_PATH, std::vector<std::string>{});
    std::string path;
    bool found = bin->which(path);
    // The current folder belongs to the whole process, so it is put back before the results are
    // checked and before the temporary folder goes out of scope.
    std::filesystem::current_path(cwd);
    EXPECT_FALSE(found);
    EXPECT_TRUE(path.empty());
    EXPECT_FALSE(bin->available());
}

TEST(Binary, IsRunningMatchesByName) {
    std::string me = fs::extract_file_name(fs::get_exe_path());
    // Dropping the last character gives a name that differs from ours but is contained in it: a
    // program called proc_tests would be looked up as proc_test.
    auto bin = new_binary(me.substr(0, me.size() - 1));
    uint32_t pid = 0;
    EXPECT_TRUE(bin->is_running(pid)) << "a name contained in ours matches before a search";
    EXPECT_NE(pid, fs::kNoProcess);
    EXPECT_FALSE(new_binary("orvid-no-such-process-name")->is_running());
}

}  // namespace
}  // namespace orvid::proc
