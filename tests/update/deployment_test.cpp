// The deployment file: the maker's servers and keys come from it, nothing is
// built in, and what cannot be used is refused with a reason.
#include "update/deployment.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "net/http_client.h"
#include "update/online_bundle.h"
#include "update/pack_support.h"
#include "update/report_starter.h"
#include "support/scoped_env.h"

using namespace orvid;
using namespace orvid::update;
using orvid::test::TempDir;

namespace {

// A public key made by openssl: its PEM text and its modulus, as openssl
// prints it.
struct TestKey {
    std::string pem;
    // Upper-case hex digits without a prefix or line end, the form hex_of gives, so that the two
    // can be compared directly.
    std::string modulus_hex;
};

// Makes a fresh key pair under dir, name.key and name.pub. The .pub file stays there, so a test
// can name it as a key_file as well as use the text inline.
TestKey make_key(const TempDir& dir, const std::string& name) {
    const std::string priv = dir.file(name + ".key"), pub = dir.file(name + ".pub");
    test::run_ok({"openssl", "genrsa", "-out", priv, "1024"});
    test::run_ok({"openssl", "rsa", "-in", priv, "-pubout", "-out", pub});
    // openssl prints "Modulus=" and then the digits, so everything up to the '=' is cut off.
    // Without a '=', npos + 1 wraps to 0 and the whole text stays. The line end has to go too, or
    // no comparison would match.
    std::string modulus = test::run_ok({"openssl", "rsa", "-in", priv, "-noout", "-modulus"});
    modulus = modulus.substr(modulus.find('=') + 1);
    while (!modulus.empty() && (modulus.back() == '\n' || modulus.back() == '\r')) modulus.pop_back();
    return {test::read_file(pub), modulus};
}

// Writes two digits a byte, the high half first and leading zeros kept: 0xC5 gives "C5" and 0x0A
// gives "0A".
std::string hex_of(const std::vector<uint8_t>& bytes) {
    static const char d[] = "0123456789ABCDEF";
    std::string out;
    for (uint8_t b : bytes) {
        out += d[b >> 4];
        out += d[b & 15];
    }
    return out;
}

}  // namespace

// Loads a file with good and bad entries side by side, then applies the result and asks each part
// of the program what it now uses.
TEST(Deployment, FileGivesServersKeysAndTrust) {
    TempDir dir;
    const TestKey inline_key = make_key(dir, "one"), file_key = make_key(dir, "two");
    test::write_file(dir.file("ca.pem"), "certificates");
    // Of the four keys one is inline, one comes from a file, one is no key and one has no id. The
    // first server ends in a slash, which the loaded value must not have.
    const nlohmann::json js = {
        {"update_server", "https://updates.example.com:8443/"},
        {"report_tool_server", "https://support.example.com"},
        {"translation_server", "https://lang.example.com:9443"},
        {"public_keys",
         {{{"id", "K1"}, {"key", inline_key.pem}}, {{"id", "K2"}, {"key_file", dir.file("two.pub")}},
          {{"id", "K3"}, {"key", "not a key"}}, {{"key", inline_key.pem}}}},
        {"ca_file", dir.file("ca.pem")}};
    test::write_file(dir.file("deployment.json"), js.dump());
    TDeployment d;
    ASSERT_TRUE(load_deployment(dir.file("deployment.json"), d));
    EXPECT_EQ(d.update_server, "https://updates.example.com:8443");
    EXPECT_EQ(d.report_tool_server, "https://support.example.com");
    EXPECT_EQ(d.translation_server, "https://lang.example.com:9443");
    // The two bad keys are left out without taking the good ones with them, and the good ones keep
    // their order in the file.
    ASSERT_EQ(d.keys.size(), 2u);
    EXPECT_EQ(d.keys[0].id, "K1");
    EXPECT_EQ(hex_of(d.keys[0].modulus), inline_key.modulus_hex);
    // 65537, openssl's usual public exponent, as big-endian bytes without leading zeros.
    EXPECT_EQ(d.keys[0].exponent, (std::vector<uint8_t>{0x01, 0x00, 0x01}));
    EXPECT_EQ(d.keys[1].id, "K2");
    EXPECT_EQ(hex_of(d.keys[1].modulus), file_key.modulus_hex);
    EXPECT_EQ(d.ca_file, dir.file("ca.pem"));
    EXPECT_EQ(d.problems.size(), 2u) << "the key that does not parse and the one without an id";

    // Loading only fills the struct; the settings that the getters below return change with this
    // call. The addresses of the report tool and the translations are the configured server plus a
    // fixed path.
    apply_deployment(d);
    EXPECT_EQ(get_update_server_base(), "https://updates.example.com:8443");
    EXPECT_EQ(report_tool_update_url(), "https://support.example.com/secure/lm/yuqrep.php");
    EXPECT_EQ(net::get_online_verification_keys().size(), 2u);
    EXPECT_EQ(net::default_ca_file(), dir.file("ca.pem"));
    EXPECT_EQ(translation_server_url(), "https://lang.example.com:9443/get_translation.php");
    EXPECT_TRUE(update_server_configured());

    // Nothing configured: everything is cleared, nothing is assumed.
    apply_deployment(TDeployment{});
    // Applying an empty deployment has to undo the one before, not merge with it. It also leaves
    // the process-wide settings empty for the tests that follow.
    EXPECT_EQ(get_update_server_base(), "");
    EXPECT_EQ(report_tool_update_url(), "");
    EXPECT_TRUE(net::get_online_verification_keys().empty());
    EXPECT_EQ(net::default_ca_file(), "");
    EXPECT_EQ(translation_server_url(), "");
    EXPECT_FALSE(update_server_configured());
}

TEST(Deployment, RefusedEntries) {
    // The problems field is the number of warnings expected. Each file here has a single fault, so
    // one fault must not be reported twice.
    struct Case { std::string json; size_t problems; const char* why; };
    const Case cases[] = {
        {R"({"update_server": "http://updates.example.com"})", 1, "not https"},
        {R"({"update_server": "https://updates.example.com/secure/auto_update.php"})", 1, "a path"},
        {R"({"update_server": "https://user@updates.example.com"})", 1, "credentials"},
        {R"({"translation_server": "http://lang.example.com"})", 1, "a translation server without TLS"},
        {R"({"translation_server": "https://lang.example.com/get_translation.php"})", 1,
         "a translation server with a path"},
        {R"({"ca_file": "/nonexistent/ca.pem"})", 1, "a missing CA file"},
        {"[1, 2]", 1, "not an object"},
        {"{oops", 1, "not JSON"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        // A new folder for each case, so no file of an earlier one can be picked up.
        TempDir dir;
        test::write_file(dir.file("d.json"), c.json);
        TDeployment d;
        // True means that a file was there, not that it was usable: even "{oops" gives true with
        // one problem. Only a missing file gives false, as the last check of this test shows.
        ASSERT_TRUE(load_deployment(dir.file("d.json"), d));
        EXPECT_EQ(d.problems.size(), c.problems);
        // A refused value leaves its field empty, so no part of a bad address gets through.
        EXPECT_EQ(d.update_server, "");
        EXPECT_EQ(d.translation_server, "");
        EXPECT_EQ(d.ca_file, "");
    }
    TDeployment d;
    EXPECT_FALSE(load_deployment("/nonexistent/deployment.json", d)) << "no file";
}

// The files a deployment names are read only when they are regular files of
// a sane size, opened without blocking: a FIFO never holds the start-up, and
// the warning says what the path is.
TEST(Deployment, NamedFilesAreReadOnlyWhenRegular) {
    TempDir dir;
    const TestKey key = make_key(dir, "k");
    ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
    std::filesystem::create_directory(dir.file("folder"));
    // 5 << 20 is 5242880 bytes, above both limits in the messages below: 65536 for a key file and
    // 4194304 for a CA file. One file therefore serves both cases.
    test::write_file(dir.file("big.pem"), std::string(5 << 20, 'x'));
    struct Case {
        const char* key;
        std::string path;
        // A part of the expected warning. It is searched for and not compared as a whole, so a
        // case can leave out the words around it.
        std::string told;
        const char* why;
    };
    const Case cases[] = {
        {"key_file", dir.file("fifo"), "its key_file \"" + dir.file("fifo") + "\" is not a regular file (a FIFO)",
         "a FIFO as key file"},
        {"key_file", dir.file("folder"), "is not a regular file (a folder)", "a folder as key file"},
        {"key_file", "/dev/zero", "is not a regular file (a character device)", "a device as key file"},
        {"key_file", dir.file("big.pem"), "is too large (5242880 bytes, at most 65536)", "a key file too large"},
        {"ca_file", dir.file("fifo"), "ca_file \"" + dir.file("fifo") + "\" refused: the file is not a regular file (a FIFO)",
         "a FIFO as CA file"},
        {"ca_file", dir.file("folder"), "the file is not a regular file (a folder)", "a folder as CA file"},
        {"ca_file", "/dev/zero", "the file is not a regular file (a character device)", "a device as CA file"},
        {"ca_file", dir.file("big.pem"), "the file is too large (5242880 bytes, at most 4194304)",
         "a CA file too large"},
        {"ca_file", dir.file("missing.pem"), "the file cannot be opened: No such file or directory", "no file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        // Each file also holds a good key, which shows that a refused path costs only its own
        // entry. The list is made as an array so that the branch below can append the entry under
        // test.
        nlohmann::json js = {{"public_keys", {{{"id", "K"}, {"key", key.pem}}}}};
        if (std::string(c.key) == "key_file")
            js["public_keys"].push_back({{"id", "F"}, {"key_file", c.path}});
        else
            js["ca_file"] = c.path;
        test::write_file(dir.file("d.json"), js.dump());
        TDeployment d;
        ASSERT_TRUE(load_deployment(dir.file("d.json"), d));
        ASSERT_EQ(d.problems.size(), 1u);
        EXPECT_NE(d.problems[0].find(c.told), std::string::npos) << d.problems[0];
        ASSERT_EQ(d.keys.size(), 1u) << "the other key stays";
        EXPECT_EQ(d.ca_file, "");
    }
    // The deployment file itself.
    struct FileCase {
        std::string path;
        std::string told;
        const char* why;
    };
    // 60000 open brackets and as many closing ones are well-formed JSON, so only the depth limit
    // of 128 can refuse the file.
    test::write_file(dir.file("deep.json"), "{\"update_server\": " + std::string(60000, '[') +
                                                std::string(60000, ']') + "}");
    const FileCase files[] = {
        {dir.file("fifo"), "cannot be read: the file is not a regular file (a FIFO)", "a FIFO"},
        {dir.file("folder"), "cannot be read: the file is not a regular file (a folder)", "a folder"},
        {dir.file("deep.json"),
         "cannot be read as a JSON object: arrays and objects nested deeper than 128 levels",
         "nested 60,000 levels deep"},
    };
    for (const auto& c : files) {
        SCOPED_TRACE(c.why);
        TDeployment d;
        // A FIFO or a folder at the path still counts as a file that was found, so the result is
        // true and the reason stands in problems. The refused path is not listed in d.files.
        ASSERT_TRUE(load_deployment(c.path, d));
        ASSERT_EQ(d.problems.size(), 1u);
        EXPECT_EQ(d.problems[0], "The deployment file \"" + c.path + "\" " + c.told);
        EXPECT_TRUE(d.files.empty());
    }
}

// A system install configures every user through the system's configuration
// folders; a user's own file wins key by key, and an earlier folder of
// $XDG_CONFIG_DIRS over a later one.
TEST(Deployment, SystemFilesUnderTheUsersOwn) {
    TempDir dir;
    const TestKey key = make_key(dir, "k");
    test::write_file(dir.file("ca.pem"), "certificates");
    test::ScopedEnv env;
    env.set("XDG_DATA_HOME", dir.file("user"));
    // Three things are checked at once: the relative entry is dropped, the order of the others is
    // kept, and the slash after sys2 does not get doubled in the path.
    env.set("XDG_CONFIG_DIRS", "relative/xdg:" + dir.file("sys1") + ":" + dir.file("sys2") + "/");
    const std::string user = dir.file("user/Yuq/orvid/1/deployment.json");
    const std::string sys1 = dir.file("sys1/Yuq/orvid/1/deployment.json");
    const std::string sys2 = dir.file("sys2/Yuq/orvid/1/deployment.json");
    EXPECT_EQ(deployment_file_paths(), (std::vector<std::string>{user, sys1, sys2})) << "relative entries do not count";
    // The folders are made only now, so the list checked above names the paths whether or not they
    // exist.
    for (const auto& f : {user, sys1, sys2}) std::filesystem::create_directories(std::filesystem::path(f).parent_path());
    // sys2 alone has the key and the CA file, and both system files have a server. The results
    // must then mix the two: the server of sys1 with the key and CA file of sys2.
    test::write_file(sys2, nlohmann::json{{"update_server", "https://sys2.example.com"},
                                          {"public_keys", {{{"id", "K"}, {"key", key.pem}}}},
                                          {"ca_file", dir.file("ca.pem")}}
                               .dump());
    test::write_file(sys1, nlohmann::json{{"update_server", "https://sys1.example.com"}}.dump());

    // server and report are the addresses expected after the merge, an empty report meaning that
    // no file sets that server.
    struct Case {
        std::string user_file;  // empty: none
        const char* server;
        const char* report;
        size_t problems;
        const char* why;
    };
    const Case cases[] = {
        {"", "https://sys1.example.com", "", 0, "the system's files alone; the earlier folder wins"},
        {R"({"report_tool_server": "https://support.example.com"})", "https://sys1.example.com",
         "https://support.example.com/secure/lm/yuqrep.php", 0, "the user's file adds a key"},
        {R"({"update_server": "https://mine.example.com"})", "https://mine.example.com", "", 0,
         "the user's file wins where both have the key"},
        {"{oops", "https://sys1.example.com", "", 1, "a damaged user's file is left out"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        // Clears the user's file of the case before; remove() does not throw when there is none,
        // as in the first round.
        std::filesystem::remove(user);
        if (!c.user_file.empty()) test::write_file(user, c.user_file);
        TDeployment d;
        // The files are merged twice: here into a local struct, to count the problems, and then by
        // apply_deployment_file, which finds the paths itself and changes the program's settings.
        ASSERT_TRUE(load_deployment(deployment_file_paths(), d));
        EXPECT_EQ(d.problems.size(), c.problems);
        ASSERT_TRUE(apply_deployment_file(nullptr));
        EXPECT_EQ(get_update_server_base(), c.server);
        EXPECT_EQ(report_tool_update_url(), c.report);
        ASSERT_EQ(net::get_online_verification_keys().size(), 1u) << "the system's key";
        EXPECT_EQ(hex_of(net::get_online_verification_keys()[0].modulus), key.modulus_hex);
        EXPECT_EQ(net::default_ca_file(), dir.file("ca.pem"));
    }
    // With the user's file gone as well, no path in the list exists. The call must return false
    // and also clear the server that the last case left behind.
    env.set("XDG_CONFIG_DIRS", dir.file("none"));
    std::filesystem::remove(user);
    EXPECT_FALSE(apply_deployment_file(nullptr)) << "no file anywhere";
    EXPECT_EQ(get_update_server_base(), "");
    env.unset("XDG_CONFIG_DIRS");
    EXPECT_EQ(deployment_file_paths().back(), "/etc/xdg/Yuq/orvid/1/deployment.json") << "the default folder";
}

// The program reads the one file under its data folder.
TEST(Deployment, TheProgramsFile) {
    TempDir dir;
    test::ScopedEnv env;
    env.set("XDG_DATA_HOME", dir.str());
    // Before the file exists the call reports false and the server is empty; the same call
    // succeeds once the file is written, so the file is looked for at each call.
    EXPECT_FALSE(apply_deployment_file(nullptr));
    EXPECT_EQ(get_update_server_base(), "");
    const TestKey key = make_key(dir, "k");
    std::filesystem::create_directories(dir.file("Yuq/orvid/1"));
    test::write_file(dir.file("Yuq/orvid/1/deployment.json"),
                     nlohmann::json{{"update_server", "https://u.example.com"},
                                    {"public_keys", {{{"id", "K"}, {"key", key.pem}}}}}
                         .dump());
    EXPECT_TRUE(apply_deployment_file(nullptr));
    EXPECT_EQ(get_update_server_base(), "https://u.example.com");
    // Takes back the process-wide settings, which would otherwise outlast the temporary folder and
    // reach later tests.
    apply_deployment(TDeployment{});
}
