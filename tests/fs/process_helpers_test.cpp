// Process and desktop helpers against real processes (our own children, one
// of them running as another user) and a stand-in desktop opener on PATH.
#include <gtest/gtest.h>

#include <gnu/libc-version.h>
#include <signal.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "fs/process_helpers.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

using namespace orvid::fs;
using orvid::test::ChildProcess;
using orvid::test::start_child;
using orvid::test::TempDir;
namespace fsys = std::filesystem;

namespace {

// Polls cond every 10 ms until it holds or the limit has passed. The condition is tested before
// the clock, so one that already holds succeeds even with a limit of zero, and one that comes true
// during the last sleep still counts.
template <class F>
bool wait_for(F cond, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    // The steady clock is used because a change of the system time would otherwise shorten or
    // stretch the wait.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// A copy of sleep under a name no other process has.
std::string probe_binary(const TempDir& dir, const std::string& name) {
    const std::string path = dir.file(name);
    // A copy is needed because the helpers go by the executable's own path, and a running
    // /usr/bin/sleep could belong to anyone. copy_file throws if the target already exists, so a
    // name can be used once per folder.
    fsys::copy_file("/usr/bin/sleep", path);
    // Group and others get read and execute rights so that a process under another user id can
    // start the copy.
    fsys::permissions(path, fsys::perms::owner_all | fsys::perms::group_exec | fsys::perms::others_exec |
                                fsys::perms::group_read | fsys::perms::others_read);
    return path;
}

}  // namespace

TEST(ProcessHelpers, OwnProcessAndModules) {
    EXPECT_EQ(get_process_id(), static_cast<std::uint32_t>(getpid()));
    const std::string exe = get_exe_path();
    // /proc/self/exe is the kernel's link to the running program, so the expected path does not
    // depend on how the test was started.
    EXPECT_EQ(exe, fsys::canonical("/proc/self/exe").string());
    EXPECT_EQ(get_process_image_name(get_process_id()), exe);
    EXPECT_EQ(get_module_path(reinterpret_cast<const void*>(&get_exe_path)), exe) << "linked into the program";
    // This function lives in the C library, so its address must lead to that shared object and not
    // to the program, unlike the address in the line above.
    EXPECT_NE(get_module_path(reinterpret_cast<const void*>(&gnu_get_libc_version)).find("libc.so"), std::string::npos);
    EXPECT_EQ(get_module_path(nullptr), "");
    EXPECT_EQ(get_process_image_name(kNoProcess), "");
}

TEST(ProcessHelpers, FindProcessByExecutableName) {
    TempDir dir;
    // The process id in the name keeps test runs that overlap from finding each other's probes.
    const std::string tag = std::to_string(getpid());
    const std::string mine = "OrvidProbe" + tag;
    ChildProcess child = start_child({probe_binary(dir, mine), "30"});
    ASSERT_GT(child.pid(), 0);
    const auto pid = static_cast<std::uint32_t>(child.pid());
    // Right after the start the child may not yet be running the copy. Searching before its image
    // path has changed could miss it.
    ASSERT_TRUE(wait_for([&] { return get_process_image_name(pid) == dir.file(mine); }));

    // For inexact rows the name may be any part of the executable's name in any case, so "PROBE"
    // plus the tag matches; exact rows need the whole name as spelled. The tag stays in the rows
    // for unknown and partial names to keep other programs from matching.
    struct Case { std::string name; bool exact; std::uint32_t expected; const char* why; };
    const Case cases[] = {
        {"", true, get_process_id(), "an empty name is this process"},
        {"no-such-program-" + tag, false, kNoProcess, "unknown name"},
        {mine, true, pid, "exact name"},
        {"orvidprobe" + tag, true, kNoProcess, "exact match is case-sensitive"},
        {"orvidprobe" + tag, false, pid, "inexact match ignores case"},
        {"PROBE" + tag, false, pid, "inexact match finds a part of the name"},
        {"Probe" + tag, true, kNoProcess, "exact match wants the whole name"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(find_process(c.name, c.exact), c.expected);
    }
}

TEST(ProcessHelpers, FindProcessIgnoresOtherUsers) {
    if (geteuid() != 0) GTEST_SKIP() << "running a process as another user needs root";
    if (access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv is not installed";
    TempDir dir;
    // The other user needs execute permission on the folder itself, or it could not reach the
    // probe inside, whatever the rights on the file are.
    fsys::permissions(dir.path(), fsys::perms::owner_all | fsys::perms::group_exec | fsys::perms::others_exec);
    const std::string name = "OrvidOther" + std::to_string(getpid());
    const std::string path = probe_binary(dir, name);
    // setpriv changes the user, group and extra groups and then replaces itself with the probe.
    // The process id stays the same, so the child's pid is also the pid of the probe.
    ChildProcess other = start_child({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", path, "30"});
    ASSERT_GT(other.pid(), 0);
    const auto pid = static_cast<std::uint32_t>(other.pid());
    // Once setpriv has become the probe, the process is visible but not ours.
    ASSERT_TRUE(wait_for([&] { return get_process_image_name(pid) == path; }));
    EXPECT_EQ(find_process(name, true), kNoProcess);
    EXPECT_EQ(find_process("otherorvid", false), kNoProcess);
    // Dropping the first five letters leaves "Other" and the process id, which does occur in the
    // running probe's name. Nothing is found because the process belongs to another user.
    EXPECT_EQ(find_process(name.substr(5), false), kNoProcess);
}

TEST(ProcessHelpers, DesktopOpenerGetsOneArgument) {
    TempDir dir;
    fsys::create_directory(dir.path() / "bin");
    const std::string log = dir.file("opened.txt");
    orvid::test::write_file(dir.file("bin/xdg-open"),
                            "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > \"$OPENER_LOG.tmp\" && /bin/mv \"$OPENER_LOG.tmp\" "
                            "\"$OPENER_LOG\"\n");
    fsys::permissions(dir.file("bin/xdg-open"), fsys::perms::owner_all);
    // Put PATH back for whatever runs next in this process.
    struct RestorePath {
        // Saved when the object is created, so it must be declared before PATH is changed. The
        // destructor also runs when a fatal assertion leaves the test early.
        std::string saved = getenv("PATH") ? getenv("PATH") : "";
        ~RestorePath() { setenv("PATH", saved.c_str(), 1); }
    } restore;
    // PATH is replaced and not extended, so a desktop opener installed on the machine cannot be
    // started by mistake.
    setenv("PATH", (dir.str() + "/bin").c_str(), 1);
    setenv("OPENER_LOG", log.c_str(), 1);

    // The text in seen begins with "1", the number of arguments. A path with blanks, semicolons or
    // $( ) that had gone through a shell would arrive split or changed and give a different log.
    struct Case { bool (*call)(const std::string&); std::string arg; std::string seen; const char* why; };
    const Case cases[] = {
        {show_in_explorer, "/data/a b/clip $(touch x);.mp4", "1\n/data/a b/\n", "a file opens its folder"},
        {show_in_explorer, "/data/dir/", "1\n/data/dir/\n", "a folder with its delimiter opens itself"},
        {show_in_explorer, "clip.mp4", "1\n./\n", "a bare name opens the current folder"},
        {open_document, "https://example.com/?a=1&b=2", "1\nhttps://example.com/?a=1&b=2\n", "a link as it is"},
        {open_document, "-rf", "1\n./-rf\n", "never read as an option"},
        {[](const std::string& p) {
             shell_open(p);
             return true;
         },
         "/x/y;rm -rf z `id`", "1\n/x/y;rm -rf z `id`\n", "no shell sees the text"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        // Without this the wait would succeed at once on the log of the row before, and the
        // comparison would read old text.
        std::remove(log.c_str());
        EXPECT_TRUE(c.call(c.arg));
        // The helper may return before the opener has finished, so the log is waited for. The
        // assertion is fatal because reading a log that does not exist would tell nothing.
        ASSERT_TRUE(wait_for([&] { return fsys::exists(log); }));
        EXPECT_EQ(orvid::test::read_file(log), c.seen);
    }
    EXPECT_FALSE(open_document(""));
    EXPECT_FALSE(show_in_explorer(""));

    // No folder called empty is created, so the search for an opener has nowhere to look and the
    // helpers must report failure.
    setenv("PATH", dir.file("empty").c_str(), 1);
    EXPECT_FALSE(open_document("/tmp/x.mp4")) << "no opener installed";
    EXPECT_FALSE(show_in_explorer("/tmp/x.mp4"));
}

TEST(ProcessHelpers, OperatingSystemDescription) {
    // The os-release text and the kernel details are passed in, so the expected strings hold on
    // any machine.
    struct Case { const char* os_release; const char* expected; const char* why; };
    const Case cases[] = {
        {"NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nVERSION_ID=\"12\"\n",
         "Debian GNU/Linux 12 (bookworm), Linux 6.1.0 (x86_64)", "pretty name"},
        {"# comment\nNAME='Alpine'\nVERSION=3.19\n", "Alpine 3.19, Linux 6.1.0 (x86_64)", "name and version"},
        {"PRETTY_NAME=\"Say \\\"hi\\\" \\\\ \\$HOME\"\n", "Say \"hi\" \\ $HOME, Linux 6.1.0 (x86_64)",
         "escapes in double quotes"},
        {"", "Linux 6.1.0 (x86_64)", "no os-release"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(describe_os(c.os_release, "Linux", "6.1.0", "x86_64"), c.expected);
    }
    // With nothing known the result is empty, with no stray comma or empty brackets left over.
    EXPECT_EQ(describe_os("", "", "", ""), "");

    std::string first, second;
    ASSERT_TRUE(get_windows_version(first));
    ASSERT_TRUE(get_windows_version(second));
    // Two calls must agree, so the answer may not depend on whether it has been asked for before.
    EXPECT_EQ(first, second);
    utsname u{};
    ASSERT_EQ(uname(&u), 0);
    // The real distribution name varies from machine to machine, so the check looks for the kernel
    // release that uname reports.
    EXPECT_NE(first.find(u.release), std::string::npos) << first;
}
