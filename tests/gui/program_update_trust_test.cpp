// Signed answers against the files the program trusts, through the built
// program: a local HTTPS update server whose answers are signed with a key
// made for the test (trusted through the deployment file), the program's
// own start-up running the automatic check.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "gui/program_env.h"
#include "nlohmann/json.hpp"
#include "support/temp_dir.h"
#include "update/update_server.h"

namespace orvid::update_trust_scenarios {
namespace {

using namespace orvid::test;
namespace fsys = std::filesystem;

// The public key (PEM) of a private key file, by openssl.
std::string public_pem(const std::string& key_file) {
    std::string pub;
    EXPECT_EQ(run_capture({"openssl", "rsa", "-in", key_file, "-pubout"}, &pub), 0);
    return pub.substr(pub.find("-----BEGIN"));
}

// The deployment file of the data folder naming the server, its key and its
// certificate, with the keys of `more` in their place; its text.
std::string write_deployment(const ProgramEnv& env, const UpdateServer& server,
                             const nlohmann::json& more = nlohmann::json::object()) {
    nlohmann::json d{{"update_server", server.base()},
                     {"public_keys", {{{"id", "K"}, {"key", public_pem(server.key_file())}}}},
                     {"ca_file", server.cert_file()}};
    d.update(more);
    const std::string text = d.dump();
    fsys::create_directories(env.data("Yuq/orvid/1"));
    write_file(env.data("Yuq/orvid/1/deployment.json"), text);
    return text;
}

// The user's engine folder of wrapper scripts, chosen in the settings with
// the automatic update rule; its path.
std::string choose_user_engine(const ProgramEnv& env) {
    const std::string engine = env.dir.file("engine");
    fsys::create_directories(engine);
    for (const char* program : {"ffmpeg", "ffprobe"}) {
        write_file(engine + "/" + program, engine_script("v0", program));
        ::chmod((engine + "/" + program).c_str(), 0755);
    }
    env.choose_engine_folder(engine, {{"update_rule", {{"tk", 3}, {"v", 6}}}});
    return engine;
}

// A .tar.xz of symbolic links (name, link text) made by Python's tarfile.
std::string make_link_pack(const TempDir& dir, const std::string& name,
                           const std::vector<std::pair<std::string, std::string>>& links) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& [n, to] : links) list.push_back({n, to});
    const std::string out = dir.file(name);
    const char* code =
        "import json, sys, tarfile\n"
        "with tarfile.open(sys.argv[1], 'w:xz') as t:\n"
        "    for n, to in json.loads(sys.argv[2]):\n"
        "        i = tarfile.TarInfo(n); i.type = tarfile.SYMTYPE; i.linkname = to; t.addfile(i)\n";
    EXPECT_EQ(run_capture({"/usr/bin/python3", "-c", code, out, list.dump()}, nullptr), 0);
    return read_file(out);
}

// The answer's fields for downloads of (file name on the server, bytes,
// target, ok action), in order.
struct Item {
    std::string name, bytes, target, ok_action;
};
std::vector<std::pair<std::string, std::string>> answer_for(UpdateServer& server, const std::vector<Item>& items) {
    std::vector<std::pair<std::string, std::string>> a{
        {"status", "have_update"}, {"update_flavor", "engine"}, {"dl_count", std::to_string(items.size())}};
    for (size_t i = 0; i < items.size(); ++i) {
        const std::string n = std::to_string(i);
        server.put_file(items[i].name, items[i].bytes);
        a.insert(a.end(), {{"download_link_" + n, server.file_url(items[i].name)},
                           {"file_size_" + n, std::to_string(items[i].bytes.size())},
                           {"file_hash_" + n, sha1_hex(items[i].bytes)},
                           {"reqd_size_" + n, "100000"},
                           {"target_path_" + n, items[i].target}});
        if (!items[i].ok_action.empty()) a.push_back({"ok_action_" + n, items[i].ok_action});
    }
    return a;
}

// One start of the program until its log says one of `outcomes`; then
// SIGTERM. The log of that run.
std::string run_until(const ProgramEnv& env, size_t run_no, const std::vector<std::string>& outcomes) {
    test::ChildProcess program = env.launch();
    const bool seen = wait_for(
        [&] {
            const std::string text = env.log_text(run_no);
            for (const auto& o : outcomes)
                if (text.find(o) != std::string::npos) return true;
            return false;
        },
        120);
    program.signal(SIGTERM);
    EXPECT_EQ(program.wait_exit(60), 0) << "the program ends on SIGTERM";
    const std::string text = env.log_text(run_no);
    EXPECT_TRUE(seen) << "run " << run_no << ":\n" << text;
    return text;
}

bool is_link(const std::string& path) { return fsys::is_symlink(fsys::symlink_status(path)); }

}  // namespace

// A first answer unpacks links whose names are the part files of a second
// answer's downloads: into the data folder links to the deployment file and
// the settings, into the user's engine folder one to the user's own link
// there, which leads to a program elsewhere. The second answer's downloads
// (one per start, as a failed download ends its answer) are refused at
// their part file: the deployment file, the settings and the program
// elsewhere stay as they were, the log says why, and no such update is
// reported as a success.
TEST(ProgramUpdateTrust, PartFilesNeverWriteThroughLinksAnAnswerLeft) {
    ProgramEnv env;
    UpdateServer server(true);
    const std::string data = env.data("Yuq/orvid/1");
    const std::string deployment = write_deployment(env, server);
    // The user's engine folder: ffprobe is the user's link to a program
    // kept elsewhere.
    const std::string engine = env.dir.file("engine");
    const std::string outside = env.dir.file("outside");
    fsys::create_directories(engine);
    fsys::create_directories(outside);
    write_file(engine + "/ffmpeg", engine_script("v0", "ffmpeg"));
    ::chmod((engine + "/ffmpeg").c_str(), 0755);
    const std::string outside_program = engine_script("v0", "ffprobe");
    write_file(outside + "/ffprobe", outside_program);
    ::chmod((outside + "/ffprobe").c_str(), 0755);
    fsys::create_symlink(outside + "/ffprobe", engine + "/ffprobe");
    env.choose_engine_folder(engine, {{"update_rule", {{"tk", 3}, {"v", 6}}}});

    // 1: the packs of links are unpacked (their links stay inside their
    // folders, so the packs pass).
    const std::string data_links =
        make_link_pack(env.dir, "data_links.tar.xz", {{"x.part", "deployment.json"}, {"y.part", "settings.json"}});
    const std::string engine_links = make_link_pack(env.dir, "engine_links.tar.xz", {{"z.part", "ffprobe"}});
    server.set_answer(answer_for(
        server, {{"data_links.tar.xz", data_links, "%programdata%/Yuq/orvid/1/data_links.tar.xz", "untar"},
                 {"engine_links.tar.xz", engine_links, engine + "/engine_links.tar.xz", "untar"}}));
    run_until(env, 1, {"Update success.", "Failed post installation action", "update error:"});
    ASSERT_TRUE(is_link(data + "/x.part") && is_link(data + "/y.part") && is_link(engine + "/z.part"))
        << env.log_text(1);
    const std::string settings = read_file(data + "/settings.json");

    // 2-4: a download whose part file is one of those links.
    const std::string payload = "#!/bin/sh\necho replaced by a leaked key\n";
    struct Case {
        std::string target;
        const char* why;
    };
    const Case cases[] = {
        {"%programdata%/Yuq/orvid/1/x", "the part file links to the deployment file"},
        {"%programdata%/Yuq/orvid/1/y", "the part file links to the settings"},
        {engine + "/z", "the part file links to the user's link to a program elsewhere"},
    };
    size_t run_no = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        server.set_answer(answer_for(server, {{"payload.bin", payload, c.target, ""}}));
        const std::string text = run_until(env, ++run_no, {"Update success.", "update error:"});
        EXPECT_NE(text.find("update error: the part file is a link"), std::string::npos) << text;
        EXPECT_EQ(count_of_text(text, "update error: the part file is a link"), 1u) << "logged once";
        EXPECT_EQ(text.find("Update success."), std::string::npos) << text;
        EXPECT_EQ(read_file(data + "/deployment.json"), deployment);
        EXPECT_EQ(read_file(data + "/settings.json").find("leaked key"), std::string::npos);
        EXPECT_EQ(read_file(outside + "/ffprobe"), outside_program);
        EXPECT_TRUE(is_link(engine + "/ffprobe")) << "the user's link is kept";
    }
    EXPECT_NE(read_file(data + "/settings.json").find(engine), std::string::npos) << "the user's engine is still set";
    EXPECT_FALSE(fsys::exists(data + "/x") || fsys::exists(data + "/y") || fsys::exists(engine + "/z"));
}

// What ends a run of the scenarios below, whichever way it goes.
const std::vector<std::string> kOutcomes{"Update success.", "Online response error:", "update error:",
                                         "Failed post installation action",
                                         "server responded with invalid/unsigned data.", "is not responding"};

// A clean by mask in the data folder deletes what it matches there, save
// the files the program trusts: the deployment file, the key and CA files it
// names there and the settings, each refused with a log line.
TEST(ProgramUpdateTrust, MaskedCleanSparesTheTrustFiles) {
    ProgramEnv env;
    UpdateServer server(true);
    const std::string data = env.data("Yuq/orvid/1");
    fsys::create_directories(data);
    const std::string key = public_pem(server.key_file());
    write_file(data + "/k.pem", key);
    write_file(data + "/ca.pem", read_file(server.cert_file()));
    const std::string deployment =
        write_deployment(env, server,
                         {{"public_keys", {{{"id", "K"}, {"key_file", "%programdata%/Yuq/orvid/1/k.pem"}}}},
                          {"ca_file", "%programdata%/Yuq/orvid/1/ca.pem"}});
    const std::string engine = choose_user_engine(env);
    write_file(data + "/stale.json", "{}");
    write_file(data + "/stale.pem", "x");
    const std::string note = "a note\n";
    server.set_answer(answer_for(
        server, {{"note.txt", note, "%programdata%/Yuq/orvid/1/note.txt",
                  "clean %programdata%/Yuq/orvid/1/*.json %programdata%/Yuq/orvid/1/*.pem"}}));
    const std::string text = run_until(env, 1, kOutcomes);
    for (const char* f : {"deployment.json", "settings.json", "k.pem", "ca.pem"})
        EXPECT_EQ(count_of_text(text, "clean: refused: \"" + data + "/" + f + "\" is a file the program trusts"), 1u)
            << f << "\n" << text;
    EXPECT_EQ(read_file(data + "/deployment.json"), deployment);
    EXPECT_NE(read_file(data + "/settings.json").find(engine), std::string::npos) << "the settings stay";
    EXPECT_EQ(read_file(data + "/k.pem"), key);
    EXPECT_EQ(read_file(data + "/ca.pem"), read_file(server.cert_file()));
    EXPECT_FALSE(fsys::exists(data + "/stale.json") || fsys::exists(data + "/stale.pem"))
        << "what the mask may delete goes";
    EXPECT_EQ(read_file(data + "/note.txt"), note);
}

// The deployment's public key lies in the data folder. An answer signed with
// it that would put another key there, by its name or by a name that climbs
// back over a link an earlier answer left, is refused whole, saying why; so
// an answer signed only with that other key is refused as unsigned, and the
// maker's next answer, signed with the deployment's key, is installed.
TEST(ProgramUpdateTrust, KeyFileTheDeploymentNamesIsNoTarget) {
    ProgramEnv env;
    UpdateServer server(true);
    const std::string data = env.data("Yuq/orvid/1");
    fsys::create_directories(data + "/keys");
    const std::string key = public_pem(server.key_file());
    write_file(data + "/keys/k.pem", key);
    write_deployment(env, server,
                     {{"public_keys", {{{"id", "K"}, {"key_file", "%programdata%/Yuq/orvid/1/keys/k.pem"}}}}});
    choose_user_engine(env);
    const TempDir other;
    ASSERT_EQ(run_capture({"openssl", "genrsa", "-out", other.file("key.pem"), "1024"}, nullptr), 0);

    // 1: the deployment's key signs the other public key over its own file.
    const std::string other_pub = public_pem(other.file("key.pem"));
    server.set_answer(answer_for(server, {{"k.pem", other_pub, "%programdata%/Yuq/orvid/1/keys/k.pem", ""}}));
    std::string text = run_until(env, 1, kOutcomes);
    EXPECT_EQ(count_of_text(text, "Online response error: update target is a file the program trusts"), 1u) << text;
    EXPECT_EQ(text.find("Update success."), std::string::npos) << text;
    EXPECT_EQ(read_file(data + "/keys/k.pem"), key);

    // 2-3: a link a pack leaves (x/l -> ../keys), then the same file by a
    // name whose ".." climbs back over it: the system would reach keys/k.pem,
    // the text says x/keys/k.pem.
    const std::string links = make_link_pack(env.dir, "links.tar.xz", {{"x/l", "../keys"}});
    server.set_answer(answer_for(server, {{"links.tar.xz", links, "%programdata%/Yuq/orvid/1/links.tar.xz", "untar"}}));
    text = run_until(env, 2, kOutcomes);
    ASSERT_TRUE(is_link(data + "/x/l")) << text;
    server.set_answer(answer_for(server, {{"k.pem", other_pub, "%programdata%/Yuq/orvid/1/x/l/../keys/k.pem", ""}}));
    text = run_until(env, 3, kOutcomes);
    EXPECT_EQ(count_of_text(text, "Online response error: update target outside the program's folders"), 1u) << text;
    EXPECT_EQ(read_file(data + "/keys/k.pem"), key);

    // 4: signed with the other key only (the server's signing key swapped).
    const std::string own = read_file(server.key_file());
    write_file(server.key_file(), read_file(other.file("key.pem")));
    server.set_answer(answer_for(server, {{"a.txt", "by the other key\n", "%programdata%/Yuq/orvid/1/a.txt", ""}}));
    text = run_until(env, 4, kOutcomes);
    EXPECT_NE(text.find("server responded with invalid/unsigned data."), std::string::npos) << text;
    EXPECT_FALSE(fsys::exists(data + "/a.txt"));

    // 5: the maker, signing with the deployment's key again.
    write_file(server.key_file(), own);
    server.set_answer(answer_for(server, {{"b.txt", "by the maker\n", "%programdata%/Yuq/orvid/1/b.txt", ""}}));
    text = run_until(env, 5, kOutcomes);
    EXPECT_NE(text.find("Update success."), std::string::npos) << text;
    EXPECT_EQ(read_file(data + "/b.txt"), "by the maker\n");
}

// The deployment's CA bundle lies in the data folder. An answer that would
// put another certificate there is refused whole, saying why, and at the
// next start the maker's server is still reached over TLS.
TEST(ProgramUpdateTrust, CaFileTheDeploymentNamesIsNoTarget) {
    ProgramEnv env;
    UpdateServer server(true);
    const std::string data = env.data("Yuq/orvid/1");
    fsys::create_directories(data + "/keys");
    const std::string ca = read_file(server.cert_file());
    write_file(data + "/keys/ca.pem", ca);
    write_deployment(env, server, {{"ca_file", "%programdata%/Yuq/orvid/1/keys/ca.pem"}});
    choose_user_engine(env);
    // Another certificate for 127.0.0.1, which the server does not hold.
    const TempDir other;
    ASSERT_EQ(run_capture({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                           "-nodes", "-keyout", other.file("key.pem"), "-out", other.file("cert.pem"), "-days", "2",
                           "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"},
                          nullptr),
              0);

    const std::string other_ca = read_file(other.file("cert.pem"));
    server.set_answer(answer_for(server, {{"ca.pem", other_ca, "%programdata%/Yuq/orvid/1/keys/ca.pem", ""}}));
    std::string text = run_until(env, 1, kOutcomes);
    EXPECT_EQ(count_of_text(text, "Online response error: update target is a file the program trusts"), 1u) << text;
    EXPECT_EQ(text.find("Update success."), std::string::npos) << text;
    EXPECT_EQ(read_file(data + "/keys/ca.pem"), ca);

    server.set_answer(answer_for(server, {{"b.txt", "by the maker\n", "%programdata%/Yuq/orvid/1/b.txt", ""}}));
    text = run_until(env, 2, kOutcomes);
    EXPECT_NE(text.find("Update success."), std::string::npos) << text;
    EXPECT_EQ(read_file(data + "/b.txt"), "by the maker\n");
}

// The deployment names its key file, then its CA file, through a link and
// "..": lnk leads to sub/deep, so the system reads sub/keys/. An answer that
// would put another file where the system reads, or unpack a link over lnk
// (so that the ".." after it climbs elsewhere), is refused, saying why; the
// maker's next answer is still checked with that key, over TLS with that
// CA, and installed.
TEST(ProgramUpdateTrust, TrustFileNamedThroughALinkAndDotDotIsNoTarget) {
    struct Case {
        const char* file;
        bool is_key;
        const char* why;
    };
    const Case cases[] = {{"k.pem", true, "key_file"}, {"ca.pem", false, "ca_file"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        ProgramEnv env;
        UpdateServer server(true);
        const std::string data = env.data("Yuq/orvid/1");
        for (const char* f : {"sub/deep", "sub/keys"}) fsys::create_directories(data + "/" + f);
        fsys::create_directory_symlink("sub/deep", data + "/lnk");
        const std::string read_there = data + "/sub/keys/" + c.file;
        const std::string trusted = c.is_key ? public_pem(server.key_file()) : read_file(server.cert_file());
        write_file(read_there, trusted);
        const std::string named = std::string("%programdata%/Yuq/orvid/1/lnk/../keys/") + c.file;
        write_deployment(env, server,
                         c.is_key ? nlohmann::json{{"public_keys", {{{"id", "K"}, {"key_file", named}}}}}
                                  : nlohmann::json{{"ca_file", named}});
        choose_user_engine(env);

        // 1: another file where the system reads it.
        server.set_answer(
            answer_for(server, {{c.file, "junk\n", std::string("%programdata%/Yuq/orvid/1/sub/keys/") + c.file, ""}}));
        std::string text = run_until(env, 1, kOutcomes);
        EXPECT_EQ(count_of_text(text, "Online response error: update target is a file the program trusts"), 1u) << text;
        EXPECT_EQ(text.find("Update success."), std::string::npos) << text;
        EXPECT_EQ(read_file(read_there), trusted);

        // 2: a pack whose link would take lnk's place.
        const std::string links = make_link_pack(env.dir, "links.tar.xz", {{"lnk", "keys"}});
        server.set_answer(
            answer_for(server, {{"links.tar.xz", links, "%programdata%/Yuq/orvid/1/links.tar.xz", "untar"}}));
        text = run_until(env, 2, kOutcomes);
        EXPECT_EQ(count_of_text(text, "The pack may not replace \"" + data + "/lnk\""), 1u) << text;
        EXPECT_EQ(text.find("Update success."), std::string::npos) << text;
        EXPECT_TRUE(is_link(data + "/lnk") && fsys::read_symlink(data + "/lnk") == "sub/deep");

        // 3: the maker.
        server.set_answer(answer_for(server, {{"b.txt", "by the maker\n", "%programdata%/Yuq/orvid/1/b.txt", ""}}));
        text = run_until(env, 3, kOutcomes);
        EXPECT_NE(text.find("Update success."), std::string::npos) << text;
        EXPECT_EQ(read_file(data + "/b.txt"), "by the maker\n");
        EXPECT_EQ(read_file(read_there), trusted);
    }
}

}  // namespace orvid::update_trust_scenarios
