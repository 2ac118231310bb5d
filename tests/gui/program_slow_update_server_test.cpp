// The program's start-up against update and translation servers that trickle
// their answers, a header line a second: the start-up waits for the update
// check only so long, gives it up as a network failure and shows the main
// window; a signal while it waits ends the program at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <string>
#include <sys/wait.h>
#include <vector>

#include "gui/program_launch.h"
#include "nlohmann/json.hpp"
#include "support/temp_dir.h"
#include "update/update_server.h"

namespace orvid::slow_update_server_test {
namespace {

namespace fsys = std::filesystem;

// The deployment of `env` names `server` (HTTPS, its certificate trusted
// through the deployment's CA file, its signing key trusted) as the update
// and the translation server; the settings are the defaults, so the update
// check runs at each start.
void deploy_trickling_server(const test::ProgramEnv& env, const test::UpdateServer& server) {
    std::string pub;
    ASSERT_EQ(test::run_capture({"openssl", "rsa", "-in", server.key_file(), "-pubout"}, &pub), 0);
    pub = pub.substr(pub.find("-----BEGIN"));
    fsys::create_directories(env.data("Yuq/orvid/1"));
    test::write_file(env.data("Yuq/orvid/1/deployment.json"),
                     nlohmann::json{{"update_server", server.base()},
                                    {"translation_server", server.base()},
                                    {"public_keys", {{{"id", "K"}, {"key", pub}}}},
                                    {"ca_file", server.cert_file()}}
                         .dump());
}

// Whether a request for `path` has reached the server.
bool request_arrived(const test::UpdateServer& server, const std::string& path) {
    for (const auto& line : server.requests()) {
        const auto entry = nlohmann::json::parse(line, nullptr, false);
        if (entry.is_object() && entry.value("path", "") == path) return true;
    }
    return false;
}

// Starts the program and waits until its update check has reached the
// server (the program's own start may take long on a loaded machine); the
// program, or none (ended) when the check never came.
test::ChildProcess launch_until_the_check_arrives(const test::ProgramEnv& env, const test::UpdateServer& server) {
    test::ChildProcess program = env.launch();
    if (!test::wait_for([&] { return request_arrived(server, "/secure/auto_update.php"); }, 120)) return {};
    return program;
}

// A program started against the trickling servers, once its update check
// has reached them.
class ProgramSlowUpdateServer : public ::testing::Test {
protected:
    void SetUp() override {
        server.set_trickle(180);
        deploy_trickling_server(env, server);
        program = launch_until_the_check_arrives(env, server);
        ASSERT_GT(program.pid(), 0) << "the update check never reached the server; log:\n" << env.log_text();
    }
    test::ProgramEnv env;
    test::UpdateServer server {true};
    test::ChildProcess program;
};

}  // namespace

// Without a bound the splash would stay for the three minutes of the
// trickle: the check is given up after 10 s with the log saying why and
// the usual network failure, and the start-up goes on to the main window.
TEST_F(ProgramSlowUpdateServer, StartUpGivesTheCheckUpAndShowsTheMainWindow) {
    const std::vector<std::string> wanted = {
        "The update server did not answer within 10 s: the check is given up and the start-up goes on",
        "Internet connection is not available or the update server is not responding.",
        "Start-up completed",
    };
    // 10 s of waiting and a wide margin for a loaded machine: the trickle
    // would go on for three minutes, so the bound is still what ends it.
    const bool up = test::wait_for(
        [&] {
            const std::string text = env.log_text();
            return std::all_of(wanted.begin(), wanted.end(),
                               [&](const std::string& w) { return text.find(w) != std::string::npos; }) &&
                   request_arrived(server, "/get_translation.php");
        },
        100);
    program.signal(SIGTERM);
    EXPECT_EQ(program.wait_exit(60), 0) << "ended by the signal, in order";
    const std::string text = env.log_text();
    EXPECT_TRUE(up) << text;
    EXPECT_TRUE(request_arrived(server, "/get_translation.php")) << "the translation list trickled too";
    EXPECT_LT(text.find(wanted[0]), text.find("Start-up completed")) << "given up before the hand-over";
    EXPECT_EQ(text.find("a network request did not end"), std::string::npos) << text;
}

// A signal while the check trickles ends the program at once and in order,
// without a main window, long before the trickle would have ended.
TEST_F(ProgramSlowUpdateServer, SignalWhileTheCheckTricklesEndsTheProgram) {
    program.signal(SIGTERM);
    EXPECT_EQ(program.wait_exit(60), 0) << "long before the trickle ends";
    const std::string text = env.log_text();
    EXPECT_NE(text.find("Exit requested by a signal"), std::string::npos) << text;
    EXPECT_NE(text.find("Log session stop"), std::string::npos) << text;
    EXPECT_EQ(text.find("Start-up completed"), std::string::npos) << text;
    EXPECT_EQ(text.find("a network request did not end"), std::string::npos) << text;
}

}  // namespace orvid::slow_update_server_test
