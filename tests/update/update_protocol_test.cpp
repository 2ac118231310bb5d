// Reading update answers into the install list, and the request's fields.
#include <gtest/gtest.h>

#include <map>

#include "fs/known_folders.h"
#include "log/log_module.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "update/deployment.h"
#include "update/ini_file.h"
#include "update/update_protocol.h"
#include "update/update_targets.h"
#include <filesystem>

namespace fsys = std::filesystem;

using namespace orvid::update;

namespace {

// The map is captured by value, so the returned function stays usable after the caller's map is
// gone. A key that is not in the map gives false and leaves v as it was; a key with an empty value
// still counts as present.
TAnswerLookup lookup(const std::map<std::string, std::string>& m) {
    return [m](const std::string& k, std::string& v) {
        auto it = m.find(k);
        if (it == m.end()) return false;
        v = it->second;
        return true;
    };
}

// The texts of the group's events (with their lines), in order.
std::string log_text(const orvid::log::ILogGroupPtr& g) {
    // Each text ends with its own line break, so a group without events gives an empty string,
    // which is what the case that must log nothing compares with.
    std::string out;
    for (const auto& e : g->child_list()) out += e->text() + "\n";
    return out;
}

// Callers pass a name of their own for each case, mostly by appending a counter, so a text logged
// by one case cannot satisfy the search of another.
orvid::log::ILogGroupPtr fresh_group(const std::string& name) {
    orvid::log::ILogGroupPtr g;
    orvid::log::root_log_group()->find_group("." + name, g, true);
    return g;
}

}  // namespace

// Each row is one complete answer, parsed into a new state and a new log group, so the returned
// status, the logged text and the untouched list can be checked without leftovers from the row
// before.
TEST(UpdateAnswer, StatusesAndErrors) {
    struct Case {
        std::map<std::string, std::string> answer;
        EOnlineBundleStatus status;
        const char* logged;
        const char* why;
    };
    const Case cases[] = {
        {{}, obs_net_error, "", "no status: nothing logged"},
        {{{"status", "no_update"}}, obs_uptodate, "No update available", "no update"},
        {{{"status", "Have_Update"}}, obs_update_available, "Update(s) are available:", "status case is ignored"},
        {{{"status", "error"}, {"info", "maintenance"}}, obs_net_error, "Online response error: Details to follow",
         "an error with its info"},
        {{{"status", "error"}}, obs_net_error, "Online response error: No detail provided", "an error without info"},
        {{{"status", "maybe"}}, obs_net_error, "Online response error: unhandled response (maybe)", "unknown status"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        auto g = fresh_group("answer_status_" + std::to_string(n++));
        TUpdateAnswerState st;
        EXPECT_EQ(parse_update_answer(lookup(c.answer), "", st, g), c.status);
        const std::string text = log_text(g);
        // An empty expected text asks for an empty log. It needs a branch of its own, because
        // find("") matches at position 0 of any string and would prove nothing.
        if (*c.logged)
            EXPECT_NE(text.find(c.logged), std::string::npos) << text;
        else
            EXPECT_EQ(text, "");
        EXPECT_TRUE(st.install_list.empty()) << "no dl_count: the list stays as it was";
    }
}

// One answer carries a top level and three numbered components with differing gaps, so a single
// parse shows which values are read, which are inherited and which fall back to zero.
TEST(UpdateAnswer, ComponentsAndSizes) {
    orvid::test::TempDir dir;
    // The variable must be set before the parse, since target_path_0 names it between percent
    // signs. With it, %ORVID_UPD_TEST%/engine.tar.xz becomes engine.tar.xz in the temporary
    // folder.
    setenv("ORVID_UPD_TEST", dir.str().c_str(), 1);
    // Keys without a number belong to the top level, those ending in _0 to _2 to the components
    // that dl_count announces. Component 2 has nothing but a file size of "-", so it shows what an
    // almost empty component turns into.
    const std::map<std::string, std::string> answer = {
        {"status", "have_update"},
        {"update_flavor", "engine+version"},
        {"download_link", "https://h/top"},
        {"product_version", "2.0"},
        {"rr_version", "3"},
        {"file_size", "500"},
        {"target_size", "~700"},
        {"dl_count", "3"},
        {"id_0", "eng"},
        {"file_size_0", "~1048576"},
        {"reqd_size_0", "10"},
        {"download_link_0", "https://h/e"},
        {"target_path_0", "%ORVID_UPD_TEST%/engine.tar.xz"},
        {"ok_action_0", "untar"},
        {"file_hash_0", "ABCDEF"},
        {"rr_version_1", "7"},
        {"file_size_1", "2048"},
        {"reqd_size_1", "x"},
        {"ok_action_1", "  Install_full $(target_path)"},
        {"target_path_1", dir.file("setup.run")},
        {"file_size_2", "-"},
    };
    auto g = fresh_group("answer_components");
    TUpdateAnswerState st;
    st.install_list.resize(9);  // replaced, not appended to
    ASSERT_EQ(parse_update_answer(lookup(answer), "PHPSESSID=abc", st, g), obs_update_available);
    // "engine+version" sets both flags. The text names the engine first, yet the descriptions
    // checked below begin with the version, so their order does not follow the answer's.
    EXPECT_EQ(st.update_flavors, update_new_version | update_enginepack);
    ASSERT_EQ(st.descriptions.size(), 2u);
    EXPECT_EQ(st.descriptions[0], "Complete Software update") << "version before engine";
    EXPECT_EQ(st.download_link, "https://h/top");
    EXPECT_EQ(st.product_version, "2.0");
    // The top level takes entry 0 and component n takes entry n + 1, so a dl_count of 3 gives four
    // entries.
    ASSERT_EQ(st.install_list.size(), 4u);
    const auto& top = st.install_list[0];
    EXPECT_EQ(top.id, "PHPSESSID=abc") << "the top level's id is the session";
    EXPECT_EQ(top.rr_version, 3);
    // The "~" of "~700" is taken off before the number is read and remembered in approx_size. The
    // top level's file size, 500, has no such mark, so a mark on the target size alone is enough
    // to set the flag.
    EXPECT_EQ(top.target_size, 700);
    EXPECT_TRUE(top.approx_size);
    const auto& e = st.install_list[1];
    EXPECT_EQ(e.id, "eng");
    EXPECT_EQ(e.file_size, 1048576);
    EXPECT_TRUE(e.approx_size);
    EXPECT_EQ(e.target_size, 10);
    EXPECT_EQ(e.rr_version, 3) << "a component without rr_version takes the top level's";
    EXPECT_EQ(e.target_path, dir.file("engine.tar.xz")) << "the target is expanded";
    EXPECT_EQ(e.file_hash, "ABCDEF");
    EXPECT_EQ(st.install_list[2].rr_version, 7);
    EXPECT_EQ(st.install_list[2].file_size, 2048);
    EXPECT_FALSE(st.install_list[2].approx_size);
    EXPECT_EQ(st.install_list[2].target_size, 0) << "a size that is not a number is unknown";
    EXPECT_EQ(st.install_list[3].file_size, 0);
    // The total adds the top level's own size to those of the components: 500 + 1048576 + 2048 =
    // 1051124. The last component's "-" counts as 0.
    EXPECT_EQ(st.data_size_total, 500 + 1048576 + 2048);
    EXPECT_EQ(st.file_index, -1);
    EXPECT_FALSE(st.require_elevation) << "writable targets, an installer in a writable program folder";
    // Nothing can be created under /proc, not even by root, so this folder is unwritable whoever
    // runs the test. Component 1 is the one it matters for: its action, "  Install_full", counts
    // as an installer in spite of the leading blanks and the capital letter.
    set_program_folder_for_updates("/proc/orvid-program");
    TUpdateAnswerState protected_program;
    // The same answer is parsed again with another program folder as the one difference that
    // matters to elevation. The log group is null here, so the parser has to work without a log.
    parse_update_answer(lookup(answer), "", protected_program, nullptr);
    // The folder is not an argument of the parser but a setting that outlives the call, so it is
    // emptied again before other tests run.
    set_program_folder_for_updates("");
    EXPECT_TRUE(protected_program.require_elevation) << "an installer where the program's folder is not writable";
    const std::string text = log_text(g);
    // The logged count is that of the numbered components, 3, and not the four entries of the
    // install list.
    EXPECT_NE(text.find("3 component(s) can be updated."), std::string::npos) << text;
    EXPECT_NE(text.find("Download size: "), std::string::npos) << text;
}

// Only what needs another user's rights goes to the installer program.
TEST(UpdateAnswer, ElevationRule) {
    orvid::test::TempDir dir;
    struct Case {
        std::string ok_action, link, target, program_folder;
        bool needs;
        const char* why;
    };
    // The rows vary the action, the link, the target and the program's folder. An installer is
    // judged by the program's folder, another action by its target, and that only when there is a
    // link to download from. In the last row the explicit length of 10 keeps the characters after
    // the zero byte; without it the string would end at "a" and be an ordinary writable name.
    const Case cases[] = {
        {"untar", "https://h/x", dir.file("pack.tar.xz"), dir.str(), false, "a writable target"},
        {" INSTALL x", "", dir.file("x"), dir.str(), false, "an installer, the program's folder writable"},
        {" INSTALL x", "", dir.file("x"), "/proc/orvid-program", true, "an installer, the program's folder not writable"},
        {"untar", "https://h/x", "/proc/nope/pack.tar.xz", dir.str(), true, "a target that cannot be written"},
        {"untar", "", "/proc/nope/pack.tar.xz", dir.str(), false, "nothing to download"},
        {"untar", "https://h/x", dir.file(std::string("a\0b.tar.xz", 10)), dir.str(), true,
         "a target that cannot be a path (found by fuzzing)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        TInstallItem it;
        it.ok_action = c.ok_action;
        it.download_link = c.link;
        it.target_path = c.target;
        it.file_size = 10;
        // The folder has to be set before the question is asked, because component_needs_elevation
        // is given nothing but the item.
        set_program_folder_for_updates(c.program_folder);
        EXPECT_EQ(component_needs_elevation(it), c.needs);
    }
    set_program_folder_for_updates("");
}

// Where an update may write: inside the program's folders once "." and ".."
// are taken out and the links on the way are followed; the last name is not
// followed (a link there is replaced, not written through).
TEST(UpdateTargets, ConfinementRule) {
    orvid::test::TempDir dir;
    // "program-evil" begins with the same letters as "program", so a check that compared the start
    // of the text without regard to the separator would let it in.
    for (const char* d : {"program/engine", "outside", "program-evil"}) fsys::create_directories(dir.file(d));
    fsys::create_directory_symlink(dir.file("outside"), dir.file("program/out"));
    fsys::create_directory_symlink(dir.file("program"), dir.file("alias"));
    fsys::create_directory_symlink(dir.file("nowhere"), dir.file("program/dangling"));
    // The link points at a system file, but the test only asks whether the path is allowed and
    // never writes through it.
    fsys::create_symlink("/etc/passwd", dir.file("program/engine/ffmpeg"));
    fsys::create_directories(dir.file("outside/deep"));
    // This link makes text and file system disagree: engine/deep/../x reads as engine/x, while the
    // system goes to outside/deep first and climbs from there to outside/x.
    fsys::create_directory_symlink(dir.file("outside/deep"), dir.file("program/engine/deep"));
    // The allowed folder is given through the link "alias" while the paths below spell out
    // "program", so the folders need their links followed too. "/" is in the list as well, yet
    // /etc/cron.d/orvid must be refused: the root as an allowed folder opens nothing.
    const std::vector<std::string> folders{dir.file("alias"), "/"};
    const std::string p = dir.file("program");
    struct Case {
        std::string path;
        bool inside;
        const char* why;
    };
    const Case cases[] = {
        {p + "/engine/pack.tar.xz", true, "a file in a sub-folder"},
        {p + "/new/deeper/file", true, "folders that do not exist yet"},
        {p, true, "the folder itself"},
        {p + "/engine/../x/./y", true, "dots that stay inside"},
        {p + "/engine/../../outside/x", false, "\"..\" climbs out"},
        {p + "/../../../../../../../../etc/cron.d/x", false, "\"..\" beyond the root"},
        {"/etc/cron.d/orvid", false, "an absolute path elsewhere"},
        {dir.file("program-evil/x"), false, "a sibling whose name starts like the folder"},
        {p + "/out/x", false, "a link on the way leads out"},
        {p + "/dangling/x", false, "a link on the way leads nowhere"},
        {p + "/engine/deep/../x", false, "\"..\" climbing back over a link"},
        {p + "/engine/ffmpeg", true, "a link as the last name is replaced, not followed"},
        {"engine/x", false, "a relative path"},
        {"", false, "no path"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(update_target_inside(c.path, folders, nullptr), c.inside) << c.path;
    }
    // With the last argument true the last name is followed as well, so program/out is judged as
    // the folder outside. That is the opposite of engine/ffmpeg above, where the link itself would
    // be replaced.
    EXPECT_FALSE(update_target_inside(p + "/out", folders, nullptr, true)) << "a folder to write into is followed";
    std::string resolved;
    // Here the ".." leaves a real folder, so text and system agree on program/out/x, and following
    // the link gives outside/x. The resolved path is filled in although the target lies outside.
    update_target_inside(p + "/engine/../out/x", folders, &resolved);
    EXPECT_EQ(resolved, dir.file("outside/x"));
    // The string still holds outside/x from the call before, so finding it empty shows that a path
    // that cannot be resolved clears it.
    update_target_inside(p + "/out/../outside/x", folders, &resolved);
    EXPECT_EQ(resolved, "") << "the system would reach outside/x, the text says program/outside/x";
}

// The data folder takes engine packs and installers, but no answer replaces
// the files that decide what the program trusts, nor unpacks over them.
TEST(UpdateTargets, TrustFilesAreNoTargets) {
    const orvid::test::TempDir home;
    // Declared after the temporary folder and so destroyed before it: the variable is put back
    // while the folder it names still exists.
    orvid::test::ScopedEnv env;
    env.set("XDG_DATA_HOME", home.str());
    // The expansion has to come after XDG_DATA_HOME is set, so that %programdata% leads into the
    // temporary folder and not into the data of the user running the test.
    const std::string data = orvid::fs::expand_path("%programdata%/Yuq/orvid/1", true);
    fsys::create_directories(data + "/engine");
    const std::vector<std::string> folders{data};
    struct Case {
        std::string path;
        bool as_folder;
        bool inside;
        const char* why;
    };
    const Case cases[] = {
        {data + "/ffpack4.tar.xz", false, true, "a pack beside them"},
        {data + "/engine", true, true, "unpacked into the engine folder"},
        {data + "/deployment.json", false, false, "the servers and keys"},
        {data + "/engine/../deployment.json", false, false, "the same through \"..\""},
        {data + "/settings.json", false, false, "the settings"},
        {data, true, true, "unpacked into the folder that holds them (each name is checked then)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(update_target_inside(c.path, folders, nullptr, c.as_folder), c.inside) << c.path;
    }
    EXPECT_TRUE(update_target_replaces_trust_file(data + "/deployment.json"));
    // Replacing a folder and unpacking into it are different questions. The table allows the data
    // folder as a place to unpack into, while here the same path is reported because replacing it
    // would take deployment.json along.
    EXPECT_TRUE(update_target_replaces_trust_file(data)) << "the folder with all it holds";
    EXPECT_FALSE(update_target_replaces_trust_file(data + "/engine"));
}

// The key and CA files the deployment names are trust files wherever they
// lie: each name a link there leads to, and one not there yet, as well. A
// link an earlier pack left (x/l -> ../engine) does not lead around the rule
// either: the system would climb from where it leads, the text from x.
TEST(UpdateTargets, FilesTheDeploymentNamesAreTrustFiles) {
    const orvid::test::TempDir dir;
    orvid::test::ScopedEnv env;
    env.set("XDG_DATA_HOME", dir.file("data"));
    const std::string data = orvid::fs::expand_path("%programdata%/Yuq/orvid/1", true);
    for (const char* d : {"engine", "keys", "real", "x"}) fsys::create_directories(data + "/" + d);
    orvid::test::write_file(data + "/real/k.pem", "not a key");
    // The link's text counts from the folder the link lies in: keys/../real/k.pem is real/k.pem.
    // Both names have to be protected, since changing either one changes the key that is read.
    fsys::create_symlink("../real/k.pem", data + "/keys/k.pem");
    fsys::create_directory_symlink("../engine", data + "/x/l");
    // The key file exists but holds no key, and the folder "ca" is never created. The deployment
    // still loads, and both names have to be kept for the checks below.
    orvid::test::write_file(
        dir.file("d.json"),
        R"({"public_keys": [{"id": "K", "key_file": "%programdata%/Yuq/orvid/1/keys/k.pem"}],
            "ca_file": "%programdata%/Yuq/orvid/1/ca/ca.pem"})");
    TDeployment d;
    ASSERT_TRUE(load_deployment(dir.file("d.json"), d));
    EXPECT_EQ(d.problems.size(), 2u) << "neither can be used, both stay named";
    // The checks take only a path and the folders, so the names of the trust files reach them
    // through this call. They stay in force until another deployment is applied.
    apply_deployment(d);
    const std::vector<std::string> folders{data};
    // The two answers are kept apart because a path can be refused without being a trust file:
    // those that climb back over x/l are turned down for the climb itself.
    struct Case {
        std::string path;
        bool allowed, trusted;
        const char* why;
    };
    // For x/l/../keys/k.pem the text gives x/keys/k.pem, but the system goes from x/l to engine
    // and climbs to keys/k.pem, the real key. Since the two disagree, the path is refused.
    // x/keys/k.pem written plainly has no link in it and is allowed.
    const Case cases[] = {
        {data + "/keys/k.pem", false, true, "the key file (a link)"},
        {data + "/engine/../keys/k.pem", false, true, "the same through \"..\""},
        {data + "/real/k.pem", false, true, "the file the link leads to"},
        {data + "/ca/ca.pem", false, true, "a CA file not there yet"},
        {data + "/x/l/../keys/k.pem", false, false, "\"..\" climbing back over a link a pack left"},
        {data + "/x/l/../deployment.json", false, false, "the same towards the deployment file"},
        {data + "/keys/other.pem", true, false, "another file beside the key"},
        {data + "/x/keys/k.pem", true, false, "the same names elsewhere"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(update_target_inside(c.path, folders, nullptr), c.allowed) << c.path;
        EXPECT_EQ(update_target_is_trust_file(c.path), c.trusted) << c.path;
    }
    // The folder "ca" does not exist, yet it counts as holding a trust file, because the
    // deployment names a file in it.
    for (const char* folder : {"keys", "real", "ca"})
        EXPECT_TRUE(update_target_replaces_trust_file(data + "/" + folder)) << folder << " holds a trust file";
    EXPECT_FALSE(update_target_replaces_trust_file(data + "/engine"));
    // An empty deployment takes the names back, which also keeps them from reaching later tests.
    // That real/k.pem is allowed again shows that the refusal came from the deployment and not
    // from the file's name or place.
    apply_deployment(TDeployment{});
    EXPECT_TRUE(update_target_inside(data + "/real/k.pem", folders, nullptr)) << "named no more: a file as any";
}

// The names a trust file is read through are those the system walks: a
// link's text in its place, so that a ".." after a link climbs from where it
// leads; each link on the way and at the end, and each folder a ".." leaves.
TEST(UpdateTargets, NamesATrustFileIsReadThrough) {
    const orvid::test::TempDir dir;
    // The expected names are compared as exact strings. If the temporary folder's own path held a
    // link, that link would show up as a further name, so the path is made free of links first.
    const std::string d = fsys::canonical(dir.str()).string();
    // There is a keys folder at the top and another under "sub", each with a k.pem, so a ".."
    // resolved from the wrong place ends at a different file and fails the comparison.
    for (const char* f : {"keys", "sub/deep", "sub/keys"}) fsys::create_directories(d + "/" + f);
    orvid::test::write_file(d + "/keys/k.pem", "k");
    orvid::test::write_file(d + "/sub/keys/k.pem", "sub k");
    fsys::create_symlink("k.pem", d + "/keys/l.pem");
    fsys::create_symlink("c2", d + "/c1");
    fsys::create_symlink(d + "/keys/l.pem", d + "/c2");
    fsys::create_directory_symlink("sub/deep", d + "/lnk");
    fsys::create_directory_symlink(d + "/sub/deep", d + "/abs");
    fsys::create_symlink("../keys/k.pem", d + "/sub/rel");
    fsys::create_symlink("gone/x.pem", d + "/dangling");
    fsys::create_symlink("loop2", d + "/loop1");
    fsys::create_symlink("loop1", d + "/loop2");
    struct Case {
        std::string file;
        std::vector<std::string> names;
        const char* why;
    };
    // In lnk/../keys/k.pem, lnk is noted and replaced by sub/deep; the ".." notes that folder and
    // climbs to sub; the walk ends at sub/keys/k.pem. In the loop, loop1 leads to loop2 and back
    // to loop1, which was already seen, so the walk stops and the k.pem after it is never added.
    const Case cases[] = {
        {d + "/keys/k.pem", {d + "/keys/k.pem"}, "a plain path: the folders on the way hold it"},
        {d + "/keys/l.pem", {d + "/keys/l.pem", d + "/keys/k.pem"}, "a link to the file"},
        {d + "/c1", {d + "/c1", d + "/c2", d + "/keys/l.pem", d + "/keys/k.pem"}, "a chain of links"},
        {d + "/lnk/../keys/k.pem",
         {d + "/lnk", d + "/sub/deep", d + "/sub/keys/k.pem"},
         "\"..\" after a link climbs from where the link leads"},
        {d + "/abs/../keys/k.pem",
         {d + "/abs", d + "/sub/deep", d + "/sub/keys/k.pem"},
         "the same through an absolute link"},
        {d + "/sub/rel", {d + "/sub/rel", d + "/keys/k.pem"}, "a relative link text counts from the link's folder"},
        {d + "/sub/../keys/./k.pem", {d + "/sub", d + "/keys/k.pem"}, "a folder \"..\" climbs out of"},
        {d + "/dangling", {d + "/dangling", d + "/gone/x.pem"}, "a link leading nowhere: the file it would make"},
        {d + "/lnk/../new/ca.pem", {d + "/lnk", d + "/sub/deep", d + "/sub/new/ca.pem"}, "a file not there yet"},
        {d + "/loop1/k.pem", {d + "/loop1", d + "/loop2"}, "a loop ends the walk"},
        {"", {}, "no file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        // Whole lists are compared, so the order of the names matters, and a missing, extra or
        // repeated one fails the case.
        EXPECT_EQ(names_read_through(c.file), c.names) << c.file;
    }
}

// A key or CA file named through a link and ".." is judged by the file the
// system reads and by each name it is read through: none is written,
// replaced or unpacked over, nor a folder that holds one; beside them the
// folders are open as ever.
TEST(UpdateTargets, TrustFileNamedThroughALinkAndDotDot) {
    const orvid::test::TempDir dir;
    orvid::test::ScopedEnv env;
    env.set("XDG_DATA_HOME", dir.file("data"));
    const std::string data = orvid::fs::expand_path("%programdata%/Yuq/orvid/1", true);
    for (const char* f : {"sub/deep", "sub/keys", "keys"}) fsys::create_directories(data + "/" + f);
    orvid::test::write_file(data + "/sub/keys/k.pem", "not a key");
    fsys::create_directory_symlink("sub/deep", data + "/lnk");
    TDeployment d;
    // The name goes straight into the deployment, without a JSON file. It reads as keys/k.pem, but
    // the system passes through lnk to sub/deep, climbs to sub and opens sub/keys/k.pem.
    d.trust_files = {data + "/lnk/../keys/k.pem"};
    apply_deployment(d);
    const std::vector<std::string> folders{data};
    // Three answers for each path: whether an update may go there, whether the path is itself a
    // name the trust file is read through, and whether replacing it would take such a name along.
    struct Case {
        std::string path;
        bool as_folder, allowed, trusted, replaces;
        const char* why;
    };
    // The folder "sub" shows why all three are needed: unpacking into it is allowed and it is no
    // trust file itself, but replacing it would remove both sub/deep and the key. The plain
    // keys/k.pem is open in all respects, since the system never reads it.
    const Case cases[] = {
        {data + "/sub/keys/k.pem", false, false, true, true, "the file the system reads"},
        {data + "/lnk", false, false, true, true, "the link on the way (repointing it)"},
        {data + "/sub/deep", false, false, true, true, "where the link leads (\"..\" climbs from there)"},
        {data + "/sub", true, true, false, true, "a folder on the way: unpacking over it"},
        {data + "/sub/keys", true, true, false, true, "the folder that holds it"},
        {data + "/sub/keys/other.pem", false, true, false, false, "a file beside it"},
        {data + "/keys/k.pem", false, true, false, false, "the name the text spells without the link"},
        {data + "/sub/deep/x", false, true, false, false, "a file in the folder the link leads to"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(update_target_inside(c.path, folders, nullptr, c.as_folder), c.allowed) << c.path;
        EXPECT_EQ(update_target_is_trust_file(c.path), c.trusted) << c.path;
        EXPECT_EQ(update_target_replaces_trust_file(c.path), c.replaces) << c.path;
    }
    apply_deployment(TDeployment{});
}

// A signed answer whose target is outside the program's folders is refused
// whole, with the reason in the log, and nothing of it is kept.
TEST(UpdateAnswer, TargetsOutsideTheProgramsFoldersAreRefused) {
    orvid::test::TempDir dir;
    fsys::create_directories(dir.file("program"));
    // The allowed folders are shared by the whole process, so the list is kept here and put back
    // at the end of the test.
    const std::vector<std::string> saved = update_target_folders();
    set_update_target_folders({dir.file("program")});
    struct Case {
        std::string target;
        bool refused;
        const char* why;
    };
    const Case cases[] = {
        {dir.file("program/engine.tar.xz"), false, "inside"},
        {dir.file("elsewhere/engine.tar.xz"), true, "an absolute path elsewhere"},
        {dir.file("program/../../../tmp/engine.tar.xz"), true, "climbing out with \"..\""},
        {"", true, "a download without a target"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        auto g = fresh_group("answer_target_" + std::to_string(n++));
        TUpdateAnswerState st;
        // Component 0 has a valid target in each case and only component 1 varies, so a refused
        // case shows that a single bad target is enough to turn down the whole answer.
        const std::map<std::string, std::string> answer = {
            {"status", "have_update"},      {"dl_count", "2"},
            {"download_link_0", "https://h/a"}, {"target_path_0", dir.file("program/a.bin")},
            {"download_link_1", "https://h/e"}, {"target_path_1", c.target},
        };
        const auto status = parse_update_answer(lookup(answer), "", st, g);
        const std::string text = log_text(g);
        if (c.refused) {
            EXPECT_EQ(status, obs_net_error);
            EXPECT_TRUE(st.install_list.empty());
            EXPECT_NE(text.find("Online response error: update target outside the program's folders"),
                      std::string::npos)
                << text;
        } else {
            EXPECT_EQ(status, obs_update_available);
            // The top level and the two components make three entries.
            EXPECT_EQ(st.install_list.size(), 3u);
            EXPECT_EQ(text.find("outside"), std::string::npos) << text;
        }
    }
    set_update_target_folders(saved);
}

// The fields are checked by position at both ends of the list, because their order is part of what
// the function promises; what lies between is only searched for a ProductID.
TEST(UpdateRequest, FieldsAndChecks) {
    TUpdateRequestContext ctx;
    ctx.target_directory = "/opt/x";
    auto fields = build_update_request_fields(ctx);
    // This has to stop the test when it fails, since the lines below index the list from the front
    // and from the back.
    ASSERT_GE(fields.size(), 5u);
    EXPECT_EQ(fields[0].key, "PlatformID");
    EXPECT_EQ(fields[1].key, "ComputerUID");
    EXPECT_EQ(fields[1].value.size(), 16u);
    EXPECT_EQ(fields[1].value.find_first_not_of("0123456789ABCDEF"), std::string::npos);
    EXPECT_EQ(fields[fields.size() - 2], (TRequestField{"rr_version", "1", false})) << "not part of the cache key";
    EXPECT_EQ(fields.back(), (TRequestField{"target_directory", "/opt/x", true}));
    for (const auto& f : fields) EXPECT_NE(f.key, "ProductID") << "no program file: no program fields";

    struct Case {
        TVersionSet map;
        const char* text;
    };
    // A set of flags has no order of its own: rc, internal and beta are combined in that order
    // here, and the text still comes out as "internal,beta,rc".
    for (const Case& c : {Case{0, ""}, Case{version_release, "release"},
                          Case{version_rc | version_internal | version_beta, "internal,beta,rc"}})
        EXPECT_EQ(version_map_text(c.map), c.text);
    EXPECT_EQ(check_flavor_field(updatecheck_automatic), "have_update");
    EXPECT_EQ(check_flavor_field(updatecheck_lang_pack), "have_lang");
    EXPECT_EQ(check_flavor_field(updatecheck_engine), "have_engine");
    EXPECT_EQ(check_flavor_field(updatecheck_software), "have_version");
}

// A first object writes the file and a second one reads it back, so the values checked have gone
// through the text on disk and not just through memory.
TEST(IniFile, RoundTripAndAtomicSave) {
    orvid::test::TempDir dir;
    const std::string path = dir.file("oupdate_1F");
    {
        orvid::update::TIniFile f(path);
        // No file exists at the path yet. The object is usable all the same, and the file appears
        // with save().
        EXPECT_FALSE(f.loaded());
        f.write_integer("update", "status", 11);
        f.write_string("update", "flavors", "engine version");
        f.write_datetime("update", "timestamp", 46000.5);
        // The value holds a ";" and a line break. Read back below, the ";" is still there and does
        // not cut the value off as a comment would, while the break has become a blank.
        f.write_string("Engine", "ffpack_key", "ffmpeg_6.0_ab;\nx");
        ASSERT_TRUE(f.save());
    }
    orvid::update::TIniFile g(path);
    EXPECT_TRUE(g.loaded());
    EXPECT_EQ(g.read_integer("UPDATE", "Status", -1), 11) << "names ignore case";
    EXPECT_EQ(g.read_string("update", "flavors", ""), "engine version");
    // The value may be absent, so this must stop the test before the next line dereferences it.
    ASSERT_TRUE(g.read_datetime("update", "timestamp"));
    EXPECT_NEAR(*g.read_datetime("update", "timestamp"), 46000.5, 1e-9);
    EXPECT_EQ(g.read_string("engine", "ffpack_key", ""), "ffmpeg_6.0_ab; x") << "a line break cannot split the file";
    EXPECT_FALSE(g.section_exists("other"));
    EXPECT_EQ(g.read_integer("update", "flavors", 5), 5) << "not a number";
    // The valid timestamp read above gives way to one that is no date, so the empty result comes
    // from the new text and not from a missing key.
    g.from_text("[update]\ntimestamp=yesterday\n");
    EXPECT_FALSE(g.read_datetime("update", "timestamp")) << "unreadable date";
    // Only the file itself is in the folder: the temporary name is gone.
    int n = 0;
    // Each regular file adds 1, so a temporary file left behind by save() would make the count 2.
    for (auto& e : std::filesystem::directory_iterator(dir.path())) n += e.is_regular_file();
    EXPECT_EQ(n, 1);
    // The parent folders do not exist. Writing values still works, as that happens in memory, and
    // the failure is reported by save() returning false.
    orvid::update::TIniFile bad(dir.file("missing/folder/file"));
    bad.write_string("a", "b", "c");
    EXPECT_FALSE(bad.save());
}
