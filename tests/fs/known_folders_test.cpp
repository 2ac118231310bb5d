/*
 * Resolves folder identifiers, %name% text and bare file names to paths, and checks the result
 * against a private tree. The fixture points HOME, the XDG variables and TMPDIR at that tree
 * before each test, so the real profile plays no part. As each test gets a new tree, answers must
 * come from the environment at the time of the call and not from an earlier result. Tests that
 * need another setting change a variable or write user-dirs.dirs first and look the folder up
 * afterwards.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "fs/known_folders.h"
#include "fs/path_text.h"
#include "platform/fs_node.h"
#include "support/temp_dir.h"
#include "support/scoped_env.h"

using namespace orvid::fs;
namespace fsys = std::filesystem;

namespace {

// Points HOME and the XDG folders of this test process at a private tree.
class KnownFolders : public ::testing::Test {
protected:
    void SetUp() override {
        home = dir.file("home");
        data = dir.file("data");
        config = dir.file("config");
        tmp = dir.file("tmp");
        for (const auto& d : {home, data, config, tmp}) fsys::create_directories(d);
        env.set("HOME", home);
        env.set("XDG_DATA_HOME", data);
        env.set("XDG_CONFIG_HOME", config);
        env.set("TMPDIR", tmp);
        // A variable of this kind wins over the XDG mapping, as the end of the ExpandPath test
        // shows, so one inherited from the caller's environment would change the expected paths.
        for (const char* v : {"PROGRAMDATA", "APPDATA", "USERPROFILE", "TEMP", "TMP", "LOCALAPPDATA"}) env.unset(v);
    }
    orvid::test::TempDir dir;
    // Declared after dir and so destroyed first: the variables are put back before the folders
    // they point to are removed.
    orvid::test::ScopedEnv env;
    std::string home, data, config, tmp;
};

}  // namespace

TEST_F(KnownFolders, ResolveThroughTheXdgMapping) {
    const std::string exe = orvid::platform::program_path();
    struct Case {
        Tknown_folder kf;
        std::string want;
        const char* why;
    };
    // TMPDIR is set without a trailing delimiter, so the one on KF_TEMP must be added by the
    // lookup. PATH is tested for null because a string cannot be built from a null pointer.
    const Case cases[] = {
        {KF_USER_ROOT, home, "the profile is $HOME"},
        {KF_USER_APPDATA, config, "roaming data is $XDG_CONFIG_HOME"},
        {KF_USER_LOCAL_APPDATA, data, "local data is $XDG_DATA_HOME"},
        {KF_COMMON_APPDATA, data, "common data is per user here"},
        {KF_TEMP, tmp + "/", "the temporary folder ends with /"},
        {KF_EXECUTABLE, exe.substr(0, exe.rfind('/') + 1), "the program folder ends with /"},
        {KF_CURRENT, orvid::platform::current_dir(), "the current folder has no trailing /"},
        {KF_USER_VIDEOS, home + "/Videos", "without user-dirs.dirs the folder is under $HOME"},
        {KF_USER_RINGTONES, home + "/Music/Ringtones", "emulated folders join their sub-path"},
        {KF_DCIM, home + "/Pictures/DCIM", "DCIM lies under pictures"},
        {KF_COMMON_DOWNLOADS, home + "/Public/Documents", "common downloads is the public documents folder"},
        {KF_SEARCH_PATH, std::getenv("PATH") ? std::getenv("PATH") : "", "the search path is $PATH"},
        {KF_LAST_ENUM, "", "the end marker resolves to nothing"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(get_known_folder(c.kf), c.want);
    }
    // Nothing was created on the way.
    EXPECT_FALSE(fsys::exists(home + "/Videos"));
}

TEST_F(KnownFolders, UserDirsFileAndRelativeXdgValues) {
    fsys::create_directories(config);
    // The three entries differ on purpose: one starts with $HOME, one is absolute and holds an
    // escaped quote, and one is relative and must be passed over. In the file the quote is written
    // as a backslash and a quote.
    orvid::test::write_file(config + "/user-dirs.dirs",
                            "# written by xdg-user-dirs-update\n"
                            "XDG_VIDEOS_DIR=\"$HOME/Filme\"\n"
                            "XDG_MUSIC_DIR=\"/srv/m\\\"usic\"\n"
                            "XDG_DESKTOP_DIR=\"relative/ignored\"\n");
    EXPECT_EQ(get_known_folder(KF_USER_VIDEOS), home + "/Filme");
    // Alarms has no entry of its own; it is joined to the configured music folder, with the
    // escaped quote reduced to a plain one.
    EXPECT_EQ(get_known_folder(KF_USER_ALARMS), "/srv/m\"usic/Alarms");
    // The relative entry counts as absent, so the desktop falls back to its default under the
    // profile.
    EXPECT_EQ(get_known_folder(KF_USER_DESKTOP), home + "/Desktop");
    // A relative XDG value is ignored, as the convention says.
    env.set("XDG_DATA_HOME", "relative/data");
    EXPECT_EQ(get_known_folder(KF_COMMON_APPDATA), home + "/.local/share");
}

TEST_F(KnownFolders, ExpandPath) {
    // Set but empty is not the same as unset: this name expands to nothing, while ORVID_UNSET_VAR
    // stays in the text as written.
    env.set("ORVID_EMPTY_VAR", "");
    // The value looks like a variable itself; if the output were scanned again it would turn into
    // the home folder.
    env.set("ORVID_PCT", "%HOME%");
    struct Case {
        const char* text;
        // Switches only the KF_ names. Environment-style names such as %programdata% resolve
        // either way.
        bool names;
        std::string want;
        const char* why;
    };
    // A percent sign that opens no known name is kept, and the scan goes on right behind it. In
    // "/v/50% off/%kf_temp%x" the first pair encloses " off/", which is no name; skipping the
    // whole pair would use up the sign that opens %kf_temp%. That folder brings its own trailing
    // delimiter, hence the single slash before x and the double one when the text adds another.
    const Case cases[] = {
        {"~", true, home, "~ alone is the profile"},
        {"~/x", true, home + "/x", "~ joins what follows"},
        {"%programdata%/Yuq/orvid/1/settings.json", true, data + "/Yuq/orvid/1/settings.json",
         "the settings default lands in $XDG_DATA_HOME"},
        {"%programdata%/Yuq/orvid/1/work", false, data + "/Yuq/orvid/1/work",
         "also with known-folder names off (it is an environment name)"},
        {"%KF_COMMON_APPDATA%/Yuq/localisation/lang", true, data + "/Yuq/localisation/lang",
         "known-folder names"},
        {"%kf_temp%x", true, tmp + "/x", "names are case-insensitive; the folder ends with /"},
        {"%KF_TEMP%/x", true, tmp + "//x", "a doubled delimiter is kept"},
        {"%kf_temp%", false, "%kf_temp%", "with names off it is an unknown variable, kept"},
        {"%userprofile%/Videos", true, home + "/Videos", "the target folder default"},
        {"%APPDATA%/Yuq", true, config + "/Yuq", "roaming data"},
        {"%temp%", true, tmp, "the temporary folder without trailing /"},
        {"/home/u/100%/out", true, "/home/u/100%/out", "an unmatched % keeps the rest"},
        {"a%b", true, "a%b", "an unmatched % in the middle"},
        {"%ORVID_UNSET_VAR%x", true, "%ORVID_UNSET_VAR%x", "an unknown variable stays as written"},
        {"a%%b", true, "a%%b", "%% is no name"},
        {"/home/u/Videos/50% off/100% done", true, "/home/u/Videos/50% off/100% done",
         "two percent signs of a real folder name"},
        {"/v/50% off/%kf_temp%x", true, "/v/50% off/" + tmp + "/x",
         "a kept percent sign does not hide the variable after it"},
        {"%home% and 20% of %ORVID_EMPTY_VAR%.", true, home + " and 20% of .",
         "known variables around a lone percent sign"},
        {"%ORVID_EMPTY_VAR%|", true, "|", "a variable set to nothing"},
        {"%ORVID_PCT%", true, "%HOME%", "values are not expanded again"},
        {"%home%", true, home, "names are tried upper-cased when not found as spelt"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(expand_path(c.text, c.names), c.want);
    }
    // A variable of the environment wins over the mapping.
    env.set("PROGRAMDATA", "/opt/pd");
    // The same text gave the XDG data folder in the loop above, so the new variable must be seen
    // at once.
    EXPECT_EQ(expand_path("%programdata%/x", true), "/opt/pd/x");
}

TEST_F(KnownFolders, NamesTable) {
    // Starts from the end marker, a value no successful lookup below returns, so a match that
    // failed to store its result would show.
    Tknown_folder kf = KF_LAST_ENUM;
    EXPECT_TRUE(known_folder_by_name(kf, "kf_programdata"));
    EXPECT_EQ(kf, KF_COMMON_APPDATA);
    EXPECT_TRUE(known_folder_by_name(kf, "KF_Common_Apps"));
    EXPECT_EQ(kf, KF_COMMON_APPS);
    // Several names can lead to one folder: KF_PROGRAMS gives KF_USER_APPS, just as kf_programdata
    // gives KF_COMMON_APPDATA above.
    EXPECT_TRUE(known_folder_by_name(kf, "KF_PROGRAMS"));
    EXPECT_EQ(kf, KF_USER_APPS);
    kf = KF_ROOT;
    EXPECT_TRUE(known_folder_by_name(kf, "KF_SEARCH_PATH", false));
    EXPECT_EQ(kf, KF_ROOT) << "without want_value kf is left alone";
    // The end marker is a value of the enumeration but not a name that can be looked up, and the
    // KF_ prefix is required.
    EXPECT_FALSE(known_folder_by_name(kf, "KF_LAST_ENUM"));
    EXPECT_FALSE(known_folder_by_name(kf, "PROGRAMDATA"));
}

TEST_F(KnownFolders, SearchPathNeverMeansTheCurrentFolder) {
    const std::string bin = dir.file("bin");
    fsys::create_directories(bin);
    orvid::test::write_file(bin + "/orvid-prog", "#!/bin/sh\n");
    orvid::test::write_file(dir.file("only-here"), "x");
    fsys::create_directories(bin + "/a-folder");
    // Empty and relative entries would mean the current folder.
    env.set("PATH", (std::string("::.:") + bin));
    // PATH now has two empty entries, a dot and bin. Moving into dir puts only-here within reach
    // of the first three, so finding it by its bare name would show that one of them was used.
    const std::string saved = orvid::platform::current_dir();
    ASSERT_EQ(chdir(dir.str().c_str()), 0);
    EXPECT_EQ(search_file("only-here"), "");
    EXPECT_EQ(known_folder_path(KF_SEARCH_PATH, "only-here", true, false), "");
    EXPECT_EQ(search_file("orvid-prog"), bin + "/orvid-prog");
    // The text is a list split at semicolons, with blanks around a name ignored; missing is passed
    // over and the next name is found.
    EXPECT_EQ(known_folder_path(KF_SEARCH_PATH, "missing; orvid-prog", true, true), bin + "/orvid-prog");
    EXPECT_EQ(search_file("a-folder"), "") << "a folder is not a file";
    // A folder part given by the caller is searched first, and made full.
    EXPECT_EQ(search_file("./only-here"), dir.file("only-here"));
    // A dot in a folder list given by the caller is honoured, unlike the one in PATH, and the
    // result is still a full path.
    EXPECT_EQ(search_file_in("only-here", {"."}), dir.file("only-here"));
    // The folder is removed with the fixture, so the process must leave it before that.
    ASSERT_EQ(chdir(saved.c_str()), 0);
}

TEST_F(KnownFolders, FindInKnownFoldersKeepsEntryOrder) {
    fsys::create_directories(data + "/Yuq/orvid/1/engine");
    fsys::create_directories(config + "/x");
    orvid::test::write_file(data + "/Yuq/orvid/1/engine/ffmpeg", "a");
    orvid::test::write_file(config + "/x/ffmpeg", "b");
    orvid::test::write_file(config + "/ffmpeg", "c");
    // The user folder appears twice, first with two sub-paths in one string and later with none,
    // which means the folder itself. The videos folder was not created and adds nothing.
    const std::vector<TKnownFolderWithSubPathes> where = {
        {KF_USER_APPDATA, {"nothere;x"}},
        {KF_COMMON_APPDATA, {"Yuq/orvid/1/engine"}},
        {KF_USER_APPDATA, {}},
        {KF_USER_VIDEOS, {}},
    };
    const std::vector<std::string> want = {config + "/x/ffmpeg", data + "/Yuq/orvid/1/engine/ffmpeg",
                                           config + "/ffmpeg"};
    // Hits follow the order of the entries, not of the folders: the second visit to the
    // configuration folder comes last and is not merged with the first.
    EXPECT_EQ(find_in_known_folders(where, "ffmpeg"), want);
    // Neither the sub-folder nor the file exists under the configuration folder, so with these
    // flags the path is only put together, not searched for.
    EXPECT_EQ(known_folder_file_path(KF_USER_APPDATA, "Yuq/Online", "oupdate_1A", false, false),
              config + "/Yuq/Online/oupdate_1A");
}
