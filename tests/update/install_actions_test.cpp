// The install actions of the update service: running installers, cleaning
// files, unpacking packs and handing the program's replacement to the
// installer program.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <regex>
#include <unistd.h>

#include "l10n/translation_parser.h"
#include "l10n/translation_test_store.h"
#include "log/log_module.h"
#include "proc/relaunch_helper.h"
#include "fs/known_folders.h"
#include "support/temp_dir.h"
#include "update/deployment.h"
#include "update/install_actions.h"
#include "update/installer_client.h"
#include "update/update_protocol.h"
#include "update/update_targets.h"
#include "support/scoped_env.h"

using namespace orvid::update;
namespace fsys = std::filesystem;

namespace {

// Registered behind the program's own actions, it records what the script runner still hands out
// after an earlier action has taken its tokens, so a test can see where that action stopped
// reading.
class TOpenRecorder : public TBaseAction {
public:
    std::string action_class_name() const override { return "TOpenRecorder"; }
    bool match(const std::string& id) override { return id == "open"; }
    // The position is both input and result: an action moves it past every token it used and
    // leaves it alone when it answers action_unknown. For the tokens open, y it goes from 0 to 2
    // and y is recorded. The bounds check lets "open" stand last in a script without reading past
    // the end.
    EActionResult perform(const std::vector<std::string>& p, int& pos) override {
        if (p[pos] != "open") return action_unknown;
        ++pos;
        if (static_cast<size_t>(pos) < p.size()) opened.push_back(p[pos++]);
        return action_completed;
    }
    std::vector<std::string> opened;
};

// The folders that stand for the program's own while it lives.
struct ProgramFolders {
    // This initializer runs before the constructor's body, so it keeps the list as it was before
    // the new folders are set. The destructor puts that list back, which lets objects of this type
    // nest as long as they end in reverse order.
    std::vector<std::string> saved = update_target_folders();
    explicit ProgramFolders(std::vector<std::string> folders) { set_update_target_folders(std::move(folders)); }
    ~ProgramFolders() { set_update_target_folders(saved); }
};

// A data folder of the test's own ($XDG_DATA_HOME while it lives), so that
// tests that run side by side never share the deployment file or settings.
struct PrivateDataFolder {
    orvid::test::TempDir dir;
    // Declared after dir and therefore destroyed before it, so the environment is given back while
    // the folder object still exists.
    orvid::test::ScopedEnv env;
    std::string data;
    PrivateDataFolder() {
        env.set("XDG_DATA_HOME", dir.str());
        // The path may be expanded only after the variable is set; the other way round, data would
        // lie in the user's real data folder and the tests would write their deployment and
        // settings files there.
        data = orvid::fs::expand_path("%programdata%/Yuq/orvid/1", true);
        fsys::create_directories(data);
    }
};

// While it lives, the deployment names these files as its key and CA files.
struct NamedTrustFiles {
    // Applies a deployment in which all but the file list has its default value. The destructor
    // applies a wholly default one, not the one in force before, so two of these must not overlap
    // in one test.
    explicit NamedTrustFiles(std::vector<std::string> files) {
        TDeployment d;
        d.trust_files = std::move(files);
        apply_deployment(d);
    }
    ~NamedTrustFiles() { apply_deployment(TDeployment{}); }
};

// The registry is shared by the whole test process. Clearing it first drops what an earlier test
// added, such as a TOpenRecorder, and keeps the program's actions at the same indexes for the
// tests that pick them by number.
void reset_registry() {
    clear_actions();
    register_update_actions();
}

// The permissions call replaces the whole mode, so the file ends up readable, writable and
// executable for its owner and closed to everyone else. Tests that need a file without the execute
// bit use write_file instead.
void write_script(const std::string& path, const std::string& body) {
    orvid::test::write_file(path, "#!/bin/sh\n" + body);
    fsys::permissions(path, fsys::perms::owner_all);
}

// The item supplies the values for placeholders such as $(target_path). No log group is passed, so
// tests that count logged refusals call run_action_script themselves.
bool run(const std::string& script, const TInstallItem& item) {
    return run_action_script(script, install_item_callback(item), nullptr);
}

std::string self_exe() {
    char buf[4096];
    // readlink adds no terminating zero, so the string is built from the returned length. A failed
    // call gives an empty string, and a path longer than 4095 bytes would be cut.
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, size_t(n)) : std::string();
}

// A tar pack made by Python's tarfile (the reference writer).
void make_pack(const std::string& path, const std::string& mode, const std::string& member_name) {
    // Each pack holds two members: the named one with 11 bytes and dir/two.txt with 6, 17 in all.
    // The size test depends on these numbers. The name goes in as an argument and is stored as
    // given, so a test can pass "../escaped.txt" or a non-ASCII name without quoting.
    const std::string code =
        "import io,sys,tarfile\n"
        "t=tarfile.open(sys.argv[1],'w:'+sys.argv[2])\n"
        "for name,data in ((sys.argv[3],b'payload one'),('dir/two.txt',b'second')):\n"
        "  i=tarfile.TarInfo(name); i.size=len(data); t.addfile(i,io.BytesIO(data))\n"
        "t.close()\n";
    // A fatal assertion in a helper leaves only the helper: the test is marked as failed but its
    // body goes on. It needs python3 on the search path.
    ASSERT_EQ(orvid::test::run_capture({"python3", "-c", code, path, mode, member_name}, nullptr), 0);
}

}  // namespace

TEST(InstallActions, MatchExactNames) {
    reset_registry();
    auto actions = registered_actions();
    // The cases below index into this list in registration order, so a wrong size has to stop the
    // test before an index can run past the end.
    ASSERT_EQ(actions.size(), 5u);
    struct Case {
        size_t index;
        const char* token;
        bool matches;
    };
    // Matching is by the whole token and by case: "Install" and " clean" match nothing, while the
    // first action answers to four different names.
    const Case cases[] = {{0, "install", true}, {0, "install_full", true}, {0, "installer", true}, {0, "sfx", true},
                          {0, "Install", false}, {1, "clean", true},       {1, " clean", false},  {2, "auto_update", true},
                          {3, "txapply", true},  {4, "untar", true},       {4, "UNTAR", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.token);
        EXPECT_EQ(actions[c.index]->match(c.token), c.matches);
    }
    EXPECT_TRUE(run("Install x", {})) << "an unknown token is skipped";
}

TEST(InstallActions, SfxRunsTheDownloadedInstallerAndRemovesIt) {
    reset_registry();
    auto open = std::make_shared<TOpenRecorder>();
    // Added after reset_registry, so it comes behind the program's own actions and the indexes
    // those have stay unchanged.
    register_action(open);
    orvid::test::TempDir dir;
    TInstallItem item;
    item.target_path = dir.file("setup x.run");
    const std::string args_file = dir.file("args.txt");
    // Writing one argument per line makes the splitting visible: an argument that was joined with
    // another or cut in two would change the lines in the file.
    write_script(item.target_path, "for a in \"$@\"; do echo \"$a\"; done > \"" + args_file + "\"\nexit 0\n");

    // The placeholder is in capitals here and in small letters further down; both are replaced.
    // The value holds a space ("setup x.run") and still counts as one program path. sfx then takes
    // /S and /D=x, stops at the dash, and the recorder gets "open y".
    EXPECT_TRUE(run("sfx $(TARGET_PATH) /S /D=x - open y", item));
    EXPECT_EQ(orvid::test::read_file(args_file), "/S\n/D=x\n") << "arguments up to -, one each";
    EXPECT_FALSE(fsys::exists(item.target_path)) << "the installer is deleted afterwards";
    EXPECT_EQ(open->opened, std::vector<std::string>{"y"}) << "the tokens after - go to the other actions";

    // The run before deleted the installer, so every further step has to write it anew.
    write_script(item.target_path, "exit 3\n");
    EXPECT_FALSE(run("sfx $(target_path)", item)) << "a non-zero exit code fails the script";
    EXPECT_FALSE(fsys::exists(item.target_path)) << "deleted also after a failure";

    // "install" runs the installer as this user where the program's folder
    // is writable; elsewhere it needs elevation, which does not exist here.
    write_script(item.target_path, "exit 0\n");
    EXPECT_TRUE(run("install $(target_path) /S", item));
    EXPECT_FALSE(fsys::exists(item.target_path));
    // Nobody can create files under /proc, not even root, so this folder counts as not writable
    // whichever user runs the tests. That pushes "install" onto the path that needs elevation.
    set_program_folder_for_updates("/proc/orvid-program");
    write_script(item.target_path, "exit 0\n");
    EXPECT_FALSE(run("install $(target_path) /S", item)) << "elevated starts are refused here";
    EXPECT_FALSE(fsys::exists(item.target_path));
    // The program folder is a process-wide setting and would otherwise carry over into the tests
    // that follow.
    set_program_folder_for_updates("");

    // Calling perform directly shows the exact result code; through run only true or false would
    // be left of it.
    std::vector<std::string> tokens{"sfx"};
    int pos = 0;
    EXPECT_EQ(registered_actions()[0]->perform(tokens, pos), action_param_invalid) << "no program";
}

// The component's download is saved without the execute bits: the installer
// that is that checked download, however the script spells it, is made
// executable for its owner only and run with the script's arguments, its
// exit code deciding; any other file is run as it is. A link at the
// download's name is not followed: the file it names keeps its mode.
TEST(InstallActions, CheckedDownloadIsMadeExecutableAndRun) {
    reset_registry();
    orvid::test::TempDir dir;
    const std::string marker = dir.file("ran.txt");
    const std::string elsewhere = dir.file("elsewhere.run");
    struct Case {
        const char* why;
        bool checked_download;  // the answer's link and SHA-1 name this file
        const char* exit_code;
        bool other_spelling;  // the script names it by another path
        bool link;            // a link at the download's name leads elsewhere
        // ran tells whether the script left its marker file, ok what the action script returns.
        // They differ for the installer that runs and ends with 3.
        bool ran, ok;
    };
    const Case cases[] = {
        {"a checked download that ends with 0", true, "0", false, false, true, true},
        {"a checked download that ends with 3", true, "3", false, false, true, false},
        {"the checked download spelled another way", true, "0", true, false, true, true},
        {"a file that is no download of the component", false, "0", false, false, false, false},
        {"a link at the download's name", true, "0", false, true, false, false},
    };
    orvid::test::ScopedEnv env;
    env.set("XDG_CONFIG_HOME", dir.file("config"));
    // Mode 0644, with no execute bit for anyone: a file can only run if the action itself changes
    // its mode first.
    const auto readable = fsys::perms::owner_read | fsys::perms::owner_write | fsys::perms::group_read |
                          fsys::perms::others_read;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        // The marker of the previous case would otherwise make an installer that was not started
        // look as if it had run.
        fsys::remove(marker);
        TInstallItem item;
        item.target_path = dir.file("setup.run");
        // Only the link and a hash of SHA-1 length (40 hex digits) set the checked cases apart.
        // Without them the same file at the same path stays unexecutable and the action fails.
        if (c.checked_download) {
            item.download_link = "https://updates.example.com/setup.run";
            item.file_hash = std::string(40, 'a');
        }
        const std::string body = "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done > \"" + marker + "\"\nexit " +
                                 c.exit_code + "\n";
        const std::string file = c.link ? elsewhere : item.target_path;
        orvid::test::write_file(file, body);
        fsys::permissions(file, readable);
        if (c.link) fsys::create_symlink(elsewhere, item.target_path);
        // "/./setup.run" names the same file with different text, so comparing the two paths as
        // strings would not recognise the download.
        const std::string target = c.other_spelling ? dir.str() + "/./setup.run" : "$(target_path)";
        EXPECT_EQ(run("install " + target + " /S /D=x", item), c.ok);
        EXPECT_EQ(fsys::exists(marker), c.ran) << "only the checked download is made runnable";
        if (c.ran && fsys::exists(marker)) {
            EXPECT_EQ(orvid::test::read_file(marker), "/S\n/D=x\n");
        }
        // symlink_status looks at the name itself. A plain exists follows links and would report a
        // link whose target is gone as already deleted.
        EXPECT_FALSE(fsys::exists(fsys::symlink_status(item.target_path))) << "the installer goes whatever the outcome";
        if (c.link) {
            EXPECT_EQ(fsys::status(elsewhere).permissions(), readable) << "the file the link names is not changed";
        }
    }

    // Handed over to run after the program's end: executable by its owner
    // only at that moment.
    TInstallItem item;
    item.target_path = dir.file("full.run");
    item.download_link = "https://updates.example.com/full.run";
    item.file_hash = std::string(40, 'a');
    orvid::test::write_file(item.target_path, "#!/bin/sh\nexit 0\n");
    fsys::permissions(item.target_path, fsys::perms::owner_read | fsys::perms::owner_write |
                                            fsys::perms::group_read | fsys::perms::others_read);
    // The temporary folder is writable, which sends both steps below to the relaunch launcher
    // instead of the installer program.
    set_program_folder_for_updates(dir.str());
    fsys::perms handed_mode = fsys::perms::none;
    std::vector<std::pair<std::string, std::string>> handed;
    // Takes the file's mode at the very moment of the handover, since a look before or after would
    // not show when the execute bit was set. Returning true reports that the helper started.
    set_relaunch_launcher([&](const std::string& target, const std::string& params) {
        handed_mode = fsys::status(target).permissions();
        handed.emplace_back(target, params);
        return true;
    });
    // The program's end, as the GUI's host would take it.
    struct Host : IApplicationHost {
        bool is_main_thread() override { return true; }
        // Runs the function at once, because the test has no main loop that would take it from a
        // queue later.
        void queue_to_main(std::function<void()> fn) override { fn(); }
        // Counts instead of ending anything, so the test process outlives "install_full" and can
        // check the result.
        void terminate() override { ++ends; }
        std::shared_ptr<IActiveForm> active_form() override { return nullptr; }
        int ends = 0;
    };
    auto host = std::make_shared<Host>();
    register_application_host(host);
    // Taking the handover also clears it. An earlier test may have left one behind, and that would
    // satisfy the first check in the loop.
    take_relaunch_handover();
    struct Step {
        const char* script;
        // Ends of the program so far: "install_full" ends it itself, the
        // update service ends it after "auto_update".
        int ends;
    };
    // The count of ends stays at 1 in the second step, which shows that "auto_update" hands the
    // file over without ending the program itself.
    for (const Step& step : {Step{"install_full $(target_path) /S", 1}, Step{"auto_update", 1}}) {
        SCOPED_TRACE(step.script);
        handed_mode = fsys::perms::none;
        // Takes the execute bit away again before each step. Otherwise the mode set by the first
        // step would still be there and the second would pass without doing anything.
        fsys::permissions(item.target_path, fsys::perms::owner_read | fsys::perms::owner_write);
        EXPECT_TRUE(run(step.script, item));
        EXPECT_EQ(handed_mode, fsys::perms::owner_all);
        EXPECT_EQ(host->ends, step.ends);
        EXPECT_TRUE(take_relaunch_handover()) << "the update now ends with the program";
        EXPECT_FALSE(take_relaunch_handover()) << "told once";
    }
    register_application_host(nullptr);
    // "install_full" passes on the script's own argument; "auto_update" without arguments falls
    // back to the component's file and /SILENT.
    EXPECT_EQ(handed, (std::vector<std::pair<std::string, std::string>>{{item.target_path, "/S"},
                                                                         {item.target_path, "/SILENT"}}));
    // The launcher holds references to local variables of this test, so it has to be removed
    // before they go out of scope.
    set_relaunch_launcher(nullptr);
    set_program_folder_for_updates("");
}

// What the relaunch helper wrote after the program's end is read once, at
// the next start: a success, or a failure with its reason.
TEST(InstallActions, RelaunchOutcomeIsReportedOnce) {
    orvid::test::TempDir dir;
    orvid::test::ScopedEnv env;
    env.set("XDG_CONFIG_HOME", dir.str());
    const std::string path = relaunch_outcome_path();
    EXPECT_EQ(path, dir.file("Yuq/Online/relaunch_outcome.json"));
    // The configuration folder is a fresh temporary one, so the folders above the outcome file
    // have to be made before it can be written.
    fsys::create_directories(fsys::path(path).parent_path());
    struct Case {
        const char* why;
        bool started;
        int exit_code;
        const char* error;
        ERelaunchReport report;
        const char* logged;
    };
    const Case cases[] = {
        {"ended with 0", true, 0, "", relaunch_succeeded, "Update success."},
        {"ended with 3", true, 3, "", relaunch_failed, "Update failed: the installer \"/a/setup.run\" ended with code 3"},
        {"not started", false, -1, "Permission denied", relaunch_failed,
         "Update failed: the installer \"/a/setup.run\" could not be started: Permission denied"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        orvid::proc::TRelaunchOutcome o;
        o.target = "/a/setup.run";
        o.started = c.started;
        o.exit_code = c.exit_code;
        o.error = c.error;
        ASSERT_TRUE(orvid::proc::write_relaunch_outcome(path, o));
        EXPECT_EQ(fsys::status(path).permissions(), fsys::perms::owner_read | fsys::perms::owner_write);
        orvid::log::ILogGroupPtr lg;
        // Each case gets a log group of its own, so a line logged by one case cannot satisfy the
        // text search of the next.
        orvid::log::root_log_group()->find_group(std::string(".relaunch ") + c.why, lg, true);
        std::string reason;
        EXPECT_EQ(report_relaunch_outcome(lg, &reason), c.report);
        std::string text;
        for (const auto& e : lg->child_list()) text += e->text() + "\n";
        EXPECT_NE(text.find(c.logged), std::string::npos) << text;
        // The reason is filled exactly when the update failed; a caller may take an empty reason
        // as success only together with the returned report.
        EXPECT_EQ(reason.empty(), c.report == relaunch_succeeded) << reason;
        EXPECT_EQ(report_relaunch_outcome(lg), relaunch_none) << "reported once";
        EXPECT_FALSE(fsys::exists(path));
    }
    // Valid JSON with a string where a number belongs. Such a file is removed like a good one, so
    // it does not come up again at every start, and a null log group is accepted.
    orvid::test::write_file(path, "{\"exit_code\": \"three\"}");
    EXPECT_EQ(report_relaunch_outcome(nullptr), relaunch_none) << "a damaged report is no update";
    EXPECT_FALSE(fsys::exists(path));
}

TEST(InstallActions, CleanDeletesFilesAndMasks) {
    reset_registry();
    orvid::test::TempDir dir;
    TInstallItem item;
    item.target_path = dir.file("prog.bin");
    // The names are chosen in pairs: prog.bin against prog.bin.old for text appended to a
    // placeholder, keep.tmp against the setup_ files for the mask, and one matching name in a
    // sub-folder.
    for (const char* f : {"prog.bin", "prog.bin.old", "setup_1.tmp", "setup_2.tmp", "keep.tmp", "sub/setup_3.tmp"}) {
        fsys::create_directories(fsys::path(dir.file(f)).parent_path());
        orvid::test::write_file(dir.file(f), "x");
    }
    setenv("ORVID_CLEAN_TEST_DIR", dir.str().c_str(), 1);
    // Two clean actions in one script, parted by the dash. The first path is the placeholder with
    // ".old" attached, so prog.bin itself must survive; the second takes its folder from the
    // environment variable set above.
    EXPECT_TRUE(run("clean $(target_path).old - clean %ORVID_CLEAN_TEST_DIR%/setup_*.tmp", item));
    EXPECT_FALSE(fsys::exists(dir.file("prog.bin.old")));
    EXPECT_TRUE(fsys::exists(dir.file("prog.bin")));
    EXPECT_FALSE(fsys::exists(dir.file("setup_1.tmp")));
    EXPECT_FALSE(fsys::exists(dir.file("setup_2.tmp")));
    EXPECT_TRUE(fsys::exists(dir.file("keep.tmp")));
    EXPECT_TRUE(fsys::exists(dir.file("sub/setup_3.tmp"))) << "sub-folders are not searched";
    EXPECT_TRUE(run("clean /nonexistent/folder/*.x", item)) << "clean never fails";
}

TEST(InstallActions, UntarUnpacksBesideOrIntoAFolder) {
    reset_registry();
    struct Case {
        const char* mode;
        const char* ext;
        const char* script;
        const char* into;
    };
    // $(target_dir) ends with a separator, so "sub" can follow directly, and the action creates
    // that folder. With a dash or nothing after "untar" the members land beside the pack.
    const Case cases[] = {
        {"xz", ".tar.xz", "untar $(target_dir)sub", "sub/"},
        {"gz", ".tar.gz", "untar -", ""},
        {"xz", ".tar.xz", "untar", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        orvid::test::TempDir dir;
        TInstallItem item;
        item.target_path = dir.file(std::string("pack") + c.ext);
        make_pack(item.target_path, c.mode, "one.txt");
        EXPECT_TRUE(run(c.script, item));
        EXPECT_EQ(orvid::test::read_file(dir.file(std::string(c.into) + "one.txt")), "payload one");
        EXPECT_EQ(orvid::test::read_file(dir.file(std::string(c.into) + "dir/two.txt")), "second");
        EXPECT_FALSE(fsys::exists(item.target_path)) << "the pack is deleted";
    }
}

// Python writes a pax header for a non-ASCII name (its default format): the
// whole pack is unpacked, not the members before that header.
TEST(InstallActions, UntarReadsPaxPacks) {
    reset_registry();
    orvid::test::TempDir dir;
    TInstallItem item;
    item.target_path = dir.file("lang.tar.xz");
    make_pack(item.target_path, "xz", "d\u00e9j\u00e0 vu.txt");
    ASSERT_NE(orvid::test::read_file(item.target_path).size(), 0u);
    EXPECT_TRUE(run("untar $(target_dir)out", item));
    // The non-ASCII name has to come out unchanged, and dir/two.txt, which follows it in the pack,
    // shows that reading went on past the extra header.
    EXPECT_EQ(orvid::test::read_file(dir.file("out/d\u00e9j\u00e0 vu.txt")), "payload one");
    EXPECT_EQ(orvid::test::read_file(dir.file("out/dir/two.txt")), "second");
    EXPECT_FALSE(fsys::exists(item.target_path));
}

TEST(InstallActions, UntarRefusesBadPacks) {
    reset_registry();
    orvid::test::TempDir dir;
    // With the pack one level down, "../escaped.txt" would land in the test's own folder, where
    // the test can look for it and where it is cleaned up.
    fsys::create_directories(dir.file("inner"));
    TInstallItem item;
    item.target_path = dir.file("inner/evil.tar.gz");
    make_pack(item.target_path, "gz", "../escaped.txt");
    EXPECT_FALSE(run("untar", item)) << "an entry leaving the folder fails the action";
    EXPECT_FALSE(fsys::exists(dir.file("escaped.txt")));
    // dir/two.txt is a harmless entry of the same pack. Its absence shows that one bad entry
    // rejects the whole pack rather than being skipped.
    EXPECT_FALSE(fsys::exists(dir.file("inner/dir"))) << "nothing of the pack is in place";
    EXPECT_TRUE(fsys::exists(item.target_path)) << "a pack that failed is kept";

    // Larger than the installed size the answer declares: refused, kept.
    item.target_path = dir.file("inner/big.tar.xz");
    make_pack(item.target_path, "xz", "one.txt");
    // The members have 11 and 6 bytes. A limit of 12 is passed only by the second one, so the test
    // would notice if the first had been put in place before the sum was known.
    item.target_size = 12;  // "payload one" fits, "second" does not
    EXPECT_FALSE(run("untar", item));
    EXPECT_FALSE(fsys::exists(dir.file("inner/one.txt")));
    EXPECT_TRUE(fsys::exists(item.target_path));
    // 11 + 6 = 17, so the limit is inclusive. The pack refused a moment ago is used again, which
    // works because a refused pack is kept.
    item.target_size = 17;
    EXPECT_TRUE(run("untar", item)) << "exactly the declared size";
    EXPECT_EQ(orvid::test::read_file(dir.file("inner/dir/two.txt")), "second");
    // Taken back so that the packs below are refused for their extension, content or absence and
    // not for their size.
    item.target_size = 0;

    item.target_path = dir.file("pack.zip");
    orvid::test::write_file(item.target_path, "PK");
    EXPECT_FALSE(run("untar", item)) << "unknown extension";
    item.target_path = dir.file("broken.tar.xz");
    orvid::test::write_file(item.target_path, "not xz at all");
    EXPECT_FALSE(run("untar", item)) << "not an xz file";
    item.target_path = dir.file("missing.tar.gz");
    EXPECT_FALSE(run("untar", item)) << "missing pack";
}

// A script from a signed answer acts only inside the program's folders: a
// leaked key must not unpack, delete or run anything elsewhere, whether the
// path is outside from the start, climbs out with "..", or leaves through a
// link on the way. Each refusal is logged.
TEST(InstallActions, ScriptsStayInsideTheProgramsFolders) {
    reset_registry();
    orvid::test::TempDir dir;
    fsys::create_directories(dir.file("program"));
    fsys::create_directories(dir.file("outside"));
    // A path through this link begins with the allowed folder's name but resolves outside it, so a
    // check of the text alone would let it pass.
    fsys::create_directory_symlink(dir.file("outside"), dir.file("program/link"));
    // Only "program" is allowed, not the temporary folder around it; "outside" is its neighbour
    // and therefore forbidden.
    const ProgramFolders folders({dir.file("program")});
    orvid::log::ILogGroupPtr lg;
    orvid::log::root_log_group()->find_group(".confined_scripts", lg, true);
    auto run_logged = [&](const std::string& script, const TInstallItem& item) {
        return run_action_script(script, install_item_callback(item), lg);
    };
    auto logged = [&] {
        std::string out;
        for (const auto& e : lg->child_list()) out += e->text() + "\n";
        return out;
    };
    std::vector<std::string> handed;
    set_relaunch_launcher([&](const std::string& target, const std::string&) {
        handed.push_back(target);
        return true;
    });

    TInstallItem item;
    // The pack itself lies inside the allowed folder, so in the untar cases only the destination
    // can be the reason for a refusal.
    item.target_path = dir.file("program/pack.tar.gz");
    make_pack(item.target_path, "gz", "one.txt");
    const std::string marker = dir.file("outside/ran");
    // The tool is executable and would leave the marker if it were started, so a marker that does
    // not exist proves that no case ran it.
    write_script(dir.file("outside/tool.run"), "touch \"" + marker + "\"\n");
    orvid::test::write_file(dir.file("outside/victim.txt"), "x");
    struct Case {
        const char* script;
        bool result;
        const char* why;
    };
    // A refused clean still returns true. For those two cases only the log line and the surviving
    // victim.txt show that nothing was deleted.
    const Case cases[] = {
        {"untar $(target_dir)../outside", false, "unpacking climbs out with .."},
        {"untar $(target_dir)link", false, "unpacking through a link that leads out"},
        {"clean $(target_dir)../outside/victim.txt", true, "deleting out of the folder (clean never fails)"},
        {"clean $(target_dir)link/*.txt", true, "deleting by a mask behind a link"},
        {"install $(target_dir)../outside/tool.run", false, "running a program out of the folder"},
        {"auto_update $(target_dir)link/tool.run", false, "handing over a program out of the folder"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        const std::string script =
            std::regex_replace(c.script, std::regex("\\$\\(target_dir\\)"), dir.file("program/"));
        auto refusals = [&] {
            size_t n = 0;
            const std::string text = logged();
            for (size_t at = text.find("target outside the program's folders"); at != std::string::npos;
                 at = text.find("target outside the program's folders", at + 1))
                ++n;
            return n;
        };
        // The log group gathers lines over all cases, so each case compares the count before and
        // after: exactly one more, neither a silent refusal nor a double one.
        const size_t before = refusals();
        EXPECT_EQ(run_logged(script, item), c.result);
        EXPECT_EQ(refusals(), before + 1) << "one log line for the refusal: " << logged();
    }
    set_relaunch_launcher(nullptr);
    EXPECT_TRUE(handed.empty());
    EXPECT_FALSE(fsys::exists(marker)) << "the outside program never ran";
    EXPECT_TRUE(fsys::exists(dir.file("outside/victim.txt")));
    EXPECT_FALSE(fsys::exists(dir.file("outside/one.txt")));
    EXPECT_FALSE(fsys::exists(dir.file("program/one.txt")));
    EXPECT_TRUE(fsys::exists(item.target_path)) << "the pack stays for inspection";

    // Inside, the same actions still work.
    EXPECT_TRUE(run_logged("untar " + dir.file("program/sub"), item));
    EXPECT_EQ(orvid::test::read_file(dir.file("program/sub/one.txt")), "payload one");
}

// Engine packs are unpacked into the program's data folder, which also holds
// the deployment file (servers and keys), the settings and here the key file
// the deployment names: a pack that would replace one of them (or the folder
// that holds it) is refused whole and leaves them as they were.
TEST(InstallActions, PacksReplaceNoTrustFile) {
    reset_registry();
    // Must come first: the folder list and the named files below are built from its path, and
    // being destroyed in reverse order they are taken back before the folder goes.
    const PrivateDataFolder own;
    const std::string& data = own.data;
    fsys::create_directories(data + "/keys");
    orvid::test::write_file(data + "/keys/k.pem", "key");
    const ProgramFolders folders({data});
    const NamedTrustFiles named({data + "/keys/k.pem"});
    const std::string deployment = data + "/deployment.json";
    orvid::test::write_file(deployment, "{\"update_server\": \"https://trusted.example\"}");
    TInstallItem item;
    item.target_path = data + "/pack.tar.gz";
    // "keys/other.pem" is no trust file itself. It is refused because placing the pack's "keys"
    // folder would replace the one that holds k.pem.
    for (const char* member : {"deployment.json", "settings.json", "keys/k.pem", "keys/other.pem"}) {
        SCOPED_TRACE(member);
        make_pack(item.target_path, "gz", member);
        EXPECT_FALSE(run_action_script("untar", install_item_callback(item), nullptr));
        EXPECT_EQ(orvid::test::read_file(deployment), "{\"update_server\": \"https://trusted.example\"}");
        EXPECT_EQ(orvid::test::read_file(data + "/keys/k.pem"), "key");
        EXPECT_FALSE(fsys::exists(data + "/dir/two.txt")) << "nothing of the pack is placed";
    }
    // The same folder and the same kind of pack, but neither "engine" nor "dir" holds a trust
    // file, so the refusals above come from the names and not from the place.
    make_pack(item.target_path, "gz", "engine/ffmpeg");
    EXPECT_TRUE(run_action_script("untar", install_item_callback(item), nullptr)) << "other names are unpacked there";
    EXPECT_EQ(orvid::test::read_file(data + "/engine/ffmpeg"), "payload one");
}

// What a script deletes is judged name by name as it resolves, not by the
// text the script wrote: a mask that stays in the data folder still never
// deletes the deployment file, the key and CA files it names there or the
// settings, and each refusal is logged once. Links are deleted, never
// followed.
TEST(InstallActions, DeletionsSpareTheTrustFiles) {
    reset_registry();
    const PrivateDataFolder own;
    const std::string& data = own.data;
    fsys::create_directories(data + "/engine");
    fsys::create_directories(data + "/keys");
    const ProgramFolders folders({data});
    const NamedTrustFiles named({data + "/keys/k.pem", data + "/ca.pem"});
    orvid::log::ILogGroupPtr lg;
    orvid::log::root_log_group()->find_group(".trust_deletions", lg, true);
    // Counts log lines, not deletions. The group is shared by all cases, so the loop below
    // compares against the count taken before each script.
    auto refusals = [&] {
        size_t n = 0;
        for (const auto& e : lg->child_list())
            if (e->text().find("a file the program trusts") != std::string::npos) ++n;
        return n;
    };
    const char* const trust_files[] = {"deployment.json", "settings.json", "keys/k.pem", "ca.pem"};
    // Each trust file holds its own relative name as content, so one comparison after every case
    // detects both a deleted and an overwritten file.
    for (const char* f : trust_files) orvid::test::write_file(data + "/" + f, f);
    write_script(data + "/tool.sh", "exit 0\n");
    struct Case {
        std::string script;
        std::string target_path;  // the component's file
        // How many trust files the script tries to delete, and next to it the names under the data
        // folder that must be gone afterwards.
        size_t refused;
        std::vector<std::string> gone;
        const char* why;
    };
    // In the first case *.json matches three files: deployment.json and settings.json are refused,
    // other.json goes. In the sfx cases the script runs tool.sh, but what is deleted afterwards is
    // the component's own file, here a trust file; tool.sh stays and serves the later case again.
    const Case cases[] = {
        {"clean %programdata%/Yuq/orvid/1/*.json", "", 2, {"other.json"}, "a mask matching both trust files"},
        {"clean \"" + data + "/settings.json\"", "", 1, {}, "a trust file by its name"},
        {"clean " + data + "/engine/../deployment.json", "", 1, {}, "a trust file reached through .."},
        {"clean " + data + "/engine/*.json", "", 0, {"engine/link.json"}, "a link to a trust file goes, not its target"},
        {"sfx " + data + "/tool.sh", data + "/settings.json", 1, {}, "an installer whose component is a trust file"},
        {"clean %programdata%/Yuq/orvid/1/keys/*.pem", "", 1, {"keys/other.pem"}, "a mask matching the key file"},
        {"clean " + data + "/*.pem", "", 1, {}, "a mask matching the CA file"},
        {"clean " + data + "/engine/../keys/k.pem", "", 1, {}, "the key file reached through .."},
        {"sfx " + data + "/tool.sh", data + "/keys/k.pem", 1, {}, "an installer whose component is the key file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        // Earlier cases delete these files, so they are written anew each time. The link is
        // removed first because create_symlink fails when the name already exists.
        orvid::test::write_file(data + "/other.json", "x");
        orvid::test::write_file(data + "/keys/other.pem", "x");
        fsys::remove(data + "/engine/link.json");
        // A relative link is resolved from the folder it lies in, so from engine/ this leads to
        // the deployment file one level up.
        fsys::create_symlink("../deployment.json", data + "/engine/link.json");
        TInstallItem item;
        item.target_path = c.target_path;
        const size_t before = refusals();
        EXPECT_TRUE(run_action_script(c.script, install_item_callback(item), lg));
        EXPECT_EQ(refusals(), before + c.refused);
        for (const char* f : trust_files) EXPECT_EQ(orvid::test::read_file(data + "/" + f), f);
        for (const auto& f : c.gone) EXPECT_FALSE(fsys::exists(fsys::symlink_status(data + "/" + f))) << f;
    }
}

// The program's folder is writable: the replacement goes to the relaunch
// helper, which runs it once the program has ended.
TEST(InstallActions, AutoUpdateRelaunchesWhereTheProgramFolderIsWritable) {
    reset_registry();
    orvid::test::TempDir program;
    orvid::test::ScopedEnv env;
    env.set("XDG_CONFIG_HOME", program.file("config"));
    set_program_folder_for_updates(program.str());
    std::vector<std::pair<std::string, std::string>> handed;
    set_relaunch_launcher([&](const std::string& target, const std::string& params) {
        handed.emplace_back(target, params);
        return true;
    });
    TInstallItem item;
    // The file is never created: the action passes on only its path, and the launcher set above
    // merely records it.
    item.target_path = program.file("orvid-setup.run");
    EXPECT_TRUE(run("auto_update", item));
    // The parameters are handed on as written, with both spaces between them. "--x" does not end
    // them; only the dash standing alone does, and "ignored" is then an unknown token that is
    // skipped.
    EXPECT_TRUE(run("auto_update $(target_path) --quiet  --x - ignored", item));
    set_relaunch_launcher([](const std::string&, const std::string&) { return false; });
    EXPECT_FALSE(run("auto_update", item)) << "a helper that does not start fails the action";
    set_relaunch_launcher(nullptr);
    set_program_folder_for_updates("");
    EXPECT_EQ(handed, (std::vector<std::pair<std::string, std::string>>{{item.target_path, "/SILENT"},
                                                                         {item.target_path, "--quiet  --x"}}));
}

TEST(InstallActions, AutoUpdateHandsTheReplacementToTheInstaller) {
    set_program_folder_for_updates("/proc/orvid-program");  // not writable: another user's rights needed
    orvid::test::TempDir dir;
    const std::string log = dir.file("requests.txt");
    // A script under the installer program's name starts this test program again, with variables
    // that make it act as the installer and log the requests it receives. With exec it takes the
    // shell's place instead of running as its child.
    write_script(dir.file("yuq_install_engine"), "ORVID_FAKE_INSTALLER=serve ORVID_FAKE_INSTALLER_LOG=\"" + log +
                                                     "\" exec \"" + self_exe() + "\" \"$@\"\n");
    set_installer_search_folder(dir.str());
    reset_registry();
    const ProgramFolders folders({"/opt/new"});
    TInstallItem item;
    item.target_path = "/opt/new/orvid-setup.run";
    EXPECT_TRUE(run("auto_update", item));
    EXPECT_TRUE(run("auto_update $(target_path) --quiet  --x - ignored", item));
    release_installer_client();  // ends the installer, which writes its log
    // The log is written by another process, so the test polls for it, 1000 times 10 ms or about
    // 10 seconds at most, rather than reading it straight away.
    for (int i = 0; i < 1000 && !fsys::exists(log); ++i) usleep(10000);
    const std::string text = orvid::test::read_file(log);
    const std::string exe = self_exe();
    // exe_path is the program that sends the request, which here is the test itself. Without
    // parameters in the script the request carries /SILENT, as in the handover to the relaunch
    // helper.
    EXPECT_NE(text.find("8|installer_path=/opt/new/orvid-setup.run|exe_path=" + exe +
                        "|kill_timeout=10000|installer_params=/SILENT\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("8|installer_path=/opt/new/orvid-setup.run|exe_path=" + exe +
                        "|kill_timeout=10000|installer_params=--quiet  --x\n"),
              std::string::npos)
        << text;

    orvid::test::TempDir none;
    // The client was released above, so the next action has to look for the installer program
    // again and finds an empty folder.
    set_installer_search_folder(none.str());
    EXPECT_FALSE(run("auto_update", item)) << "no installer program: the action fails";
    release_installer_client();
    set_program_folder_for_updates("");
}

TEST(InstallActions, TxapplyWithoutTranslationFails) {
    reset_registry();
    TInstallItem item;
    // The revision is a valid number, so the failure comes from the translation parser that is not
    // set.
    item.file_version = "12";
    EXPECT_FALSE(run("txapply", item));
}

namespace {

// Lets a test wait for the parser's callbacks. They may come from another thread, so both counters
// are changed and read only under the mutex.
class TParserClient : public orvid::l10n::ITranslationParserClient {
public:
    void operation_done(const orvid::l10n::ITranslationParserPtr&) override {
        std::lock_guard<std::mutex> g(m);
        ++done;
        cv.notify_all();
    }
    void translation_loaded(const orvid::l10n::ITranslationParserPtr&, const orvid::l10n::ITranslationPtr&) override {
        std::lock_guard<std::mutex> g(m);
        ++loaded;
        cv.notify_all();
    }
    // The counter is taken by reference and read again at each wake-up; a copy would never change.
    // Comparing with >= also covers a callback that came before the wait began. After 30 seconds
    // it gives up and returns false instead of hanging the test run.
    bool wait(const int& counter, int n) {
        std::unique_lock<std::mutex> g(m);
        return cv.wait_for(g, std::chrono::seconds(30), [&] { return counter >= n; });
    }
    std::mutex m;
    std::condition_variable cv;
    int done = 0, loaded = 0;
};

}  // namespace

TEST(InstallActions, TxapplyLoadsTheDownloadedRevision) {
    using namespace orvid::l10n;
    reset_registry();
    orvid::test::TempDir dir;
    const std::string lang = dir.file("lang");
    fsys::create_directories(lang);
    orvid::test::write_file(lang + "/Yuq Orvid_de-DE_meta.json",
                            R"({"yuq_type":"translation_meta","locale":"de-DE","date":45000.5,"tx_count":1,"or_count":3})");
    orvid::test::write_file(lang + "/Yuq Orvid_de-DE_data.json",
                            R"({"yuq_type":"translation_data","tx":[{"otid":"hello","revn":1,"trad":["Hallo"]}]})");
    auto store = test::make_store();
    auto parser = new_translation_parser(store, "Yuq Orvid", "", lang, "", "key");
    auto client = std::make_shared<TParserClient>();
    // Registered before the first operation starts, so that no callback can be lost.
    parser->register_client(client);
    ASSERT_TRUE(parser->start_list_op(txsrc_local_file, ""));
    ASSERT_TRUE(client->wait(client->done, 1));
    // The callback can arrive while the operation is still finishing, so the parser has to be idle
    // before the next operation is started.
    parser->wait_idle();
    // Loads entry 0 of the list that the operation before has built, so listing has to come first.
    ASSERT_TRUE(parser->start_load_op(0));
    ASSERT_TRUE(client->wait(client->loaded, 1));
    parser->wait_idle();
    ASSERT_TRUE(parser->current());
    // txapply takes its parser from this process-wide setting, not from the script or the item.
    set_translation_parser(parser);

    // The downloaded translation, a newer revision of the same language.
    fsys::create_directories(dir.file("dl"));
    TInstallItem item;
    item.target_path = dir.file("dl/Yuq Orvid_de-DE_data.json");
    orvid::test::write_file(item.target_path,
                            R"({"yuq_type":"translation_data","tx":[{"otid":"hello","revn":2,"trad":["Servus"]}]})");
    item.file_version = "12";
    EXPECT_TRUE(run("txapply", item));
    // The revision comes from the item's file_version, 12, not from the "revn" of 2 inside the
    // file.
    EXPECT_EQ(parser->current()->Getrevision(), 12);
    EXPECT_EQ(test::entry_text(store, "hello"), "Servus");

    item.file_version = "twelve";
    // Unlike the other failing actions, this one does not return false: the conversion error
    // passes through the script runner to the caller, who has to be ready to catch it.
    EXPECT_THROW(run("txapply", item), orvid::base::EConvertError) << "a revision that is not a number";
    // Without this the parser would stay set for the rest of the process, and a test that expects
    // txapply to fail without one would depend on the order of the tests.
    set_translation_parser(nullptr);
}
