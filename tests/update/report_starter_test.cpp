// tests/update/report_starter_test.cpp
#include "update/report_starter.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <condition_variable>
#include <filesystem>

#include "base/encoding.h"
#include "crypto/file_digest.h"
#include "fs/version_info.h"
#include "net/http_test_server.h"
#include "support/temp_dir.h"

extern char** environ;

namespace orvid::update {
namespace {

using net::test::HttpTestServer;
using orvid::test::read_file;
using orvid::test::TempDir;
using orvid::test::write_file;

// The tool writes its arguments beside itself and ends.
const char kToolScript[] = "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$0.args\"\n";

struct Client : IYuqReportNotificationClient {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<EStarterState> states;
    int changed = 0, done = 0;
    void progress_changed(std::shared_ptr<base::IprogressState>) override {
        std::lock_guard g(mu);
        ++changed;
    }
    void progress_done(std::shared_ptr<base::IprogressState>) override {
        std::lock_guard g(mu);
        ++done;
        cv.notify_all();
    }
    void OnYuqReportStarterStateChange(std::shared_ptr<IYuqReportStarter>, EStarterState s) override {
        std::lock_guard g(mu);
        states.push_back(s);
        cv.notify_all();
    }
    // Waits until the last state told is `s`.
    bool wait_for(EStarterState s) {
        std::unique_lock g(mu);
        return cv.wait_for(g, std::chrono::seconds(30), [&] { return !states.empty() && states.back() == s; });
    }
    std::vector<EStarterState> seen() {
        std::lock_guard g(mu);
        return states;
    }
};

// A private configuration folder (the tool folder lies under it) and a tool
// name of this test's own, so parallel tests never see each other's tool.
struct Fixture {
    TempDir home;
    std::string tool_name;
    Fixture() {
        ::setenv("XDG_CONFIG_HOME", home.str().c_str(), 1);
        static int counter = 0;
        tool_name = "YR" + std::to_string(::getpid() % 100000) + "_" + std::to_string(++counter);
    }
    std::string tool_path() const { return home.str() + "/Yuq/yuqreport/3/" + tool_name; }
    void install_tool(const std::string& content) const {
        std::filesystem::create_directories(home.str() + "/Yuq/yuqreport/3");
        write_file(tool_path(), content);
        std::filesystem::permissions(tool_path(), std::filesystem::perms::owner_all);
    }
    std::shared_ptr<IYuqReportStarter> starter(const std::string& url, std::vector<std::string> args,
                                               std::shared_ptr<Client> client, int32_t pid = 78) const {
        auto s = create_report_starter(pid, args, TReportStarterOptions {url, tool_name});
        s->Setmin_version("3");
        s->register_notification_client(client);
        return s;
    }
};

std::string answer_url(HttpTestServer& srv, const std::string& json) {
    return srv.url("/answer?b64=" + base::url_encode_ansi(base::base64_encode_buffer(json.data(), json.size())));
}

nlohmann::json posts(HttpTestServer& srv) {
    net::THttpClient c;
    std::string body;
    net::THttpRequest r;
    r.url = srv.url("/posts");
    c.execute(r, body);
    return nlohmann::json::parse(body);
}

std::map<std::string, std::string> form(const std::string& body) {
    std::map<std::string, std::string> out;
    for (const auto& [k, v] : net::split_query(body)) out[k] = v;
    return out;
}

TEST(ReportStarter, NoToolAndNoUpdateEndsInFailure) {
    HttpTestServer srv;
    Fixture f;
    auto client = std::make_shared<Client>();
    auto s = f.starter(answer_url(srv, R"({"success":true,"need_update":false,"info":"fine"})"), {}, client);
    s->start();
    ASSERT_TRUE(client->wait_for(starter_state_failure));
    EXPECT_EQ(client->seen(), (std::vector<EStarterState> {starter_state_finding_local, starter_state_finding_local,
                                                          starter_state_querying_update, starter_state_failure}));
    EXPECT_EQ(s->server_info(), "fine");
    EXPECT_EQ(s->hash(), "");
    float done = 0, total = 0;
    bool failed = false;
    EXPECT_EQ(s->get_progress_state(done, total, failed), 6);
    EXPECT_TRUE(failed);

    const auto p = posts(srv);
    ASSERT_EQ(p.size(), 1u);
    EXPECT_EQ(p[0]["ua"], "TYuqRepStarter");
    const auto fields = form(p[0]["body"]);
    EXPECT_EQ(fields.at("key"), "latest_yuqrep");
    EXPECT_EQ(fields.at("caller_product_id"), "78");
    EXPECT_EQ(fields.at("ComputerUID").size(), 16u);
    EXPECT_EQ(fields.count("yuqrep_path"), 0u) << "no local tool: no tool fields";
    EXPECT_EQ(fields.count("os_major"), 1u);
}

TEST(ReportStarter, LocalToolRunsWhenServerCannotBeReached) {
    Fixture f;
    f.install_tool(kToolScript);
    auto client = std::make_shared<Client>();
    auto s = f.starter("http://127.0.0.1:9/secure/lm/yuqrep.php", {"--binary_log", "", "run.binlog"}, client);
    s->start();
    ASSERT_TRUE(client->wait_for(starter_state_run_done));
    EXPECT_EQ(client->seen(),
              (std::vector<EStarterState> {starter_state_finding_local, starter_state_finding_local,
                                           starter_state_querying_update, starter_state_running_binary,
                                           starter_state_run_done}));
    EXPECT_EQ(s->server_info().rfind("YuqReport server cannot be reached. Error: 408 (", 0), 0u) << s->server_info();
    auto me = fs::get_exe_version_info(78, "");
    ASSERT_TRUE(me);
    EXPECT_EQ(read_file(f.tool_path() + ".args"),
              "--binary_log\nrun.binlog\n-pid\n78\n-ppath\n" + me->Path() + "\n")
        << "the empty argument is left out";
    EXPECT_EQ(s->hash(), crypto::sha1_file_digest_hex(f.tool_path()));
}

TEST(ReportStarter, OfferedVersionIsDownloadedVerifiedAndStarted) {
    HttpTestServer srv;
    Fixture f;
    const std::string tool = kToolScript;
    const std::string link =
        srv.url("/answer?b64=" + base::url_encode_ansi(base::base64_encode_buffer(tool.data(), tool.size())));
    const auto digest = crypto::sha1_digest(tool.data(), tool.size());
    nlohmann::json answer = {{"success", true},
                             {"need_update", true},
                             {"latest",
                              {{"link", link},
                               {"version", "9.0"},
                               {"size", tool.size()},
                               {"hash", base::buffer_to_hex(digest.data(), digest.size(), true)}}}};
    auto client = std::make_shared<Client>();
    auto s = f.starter(answer_url(srv, answer.dump()), {"--external_files", "files.json"}, client, 0);
    s->start();
    ASSERT_TRUE(client->wait_for(starter_state_run_done));
    EXPECT_EQ(client->seen(),
              (std::vector<EStarterState> {starter_state_finding_local, starter_state_finding_local,
                                           starter_state_querying_update, starter_state_downloading_update,
                                           // the new file is searched, then searched again for its
                                           // command line (a request for the current state is told)
                                           starter_state_finding_local, starter_state_finding_local,
                                           starter_state_running_binary, starter_state_run_done}));
    EXPECT_EQ(read_file(f.tool_path()), tool);
    EXPECT_FALSE(std::filesystem::exists(f.tool_path() + ".part"));
    const std::string args = read_file(f.tool_path() + ".args");
    EXPECT_EQ(args.rfind("--external_files\nfiles.json\n-ppath\n", 0), 0u) << "product id 0: no -pid; " << args;
    EXPECT_EQ(s->download_link(), link);
    std::lock_guard g(client->mu);
    EXPECT_EQ(client->changed, 1);
    EXPECT_EQ(client->done, 1);
}

TEST(ReportStarter, DigestMismatchFailsAndRunsNothing) {
    HttpTestServer srv;
    Fixture f;
    const std::string tool = kToolScript;
    const std::string link =
        srv.url("/answer?b64=" + base::url_encode_ansi(base::base64_encode_buffer(tool.data(), tool.size())));
    nlohmann::json answer = {
        {"success", true},
        {"need_update", true},
        {"latest", {{"link", link}, {"version", "9.0"}, {"size", tool.size()}, {"hash", std::string(40, 'a')}}}};
    auto client = std::make_shared<Client>();
    auto s = f.starter(answer_url(srv, answer.dump()), {}, client);
    s->start();
    ASSERT_TRUE(client->wait_for(starter_state_failure));
    {
        std::unique_lock g(client->mu);
        ASSERT_TRUE(client->cv.wait_for(g, std::chrono::seconds(30), [&] { return client->done == 1; }));
    }
    EXPECT_FALSE(std::filesystem::exists(f.tool_path())) << "an unverified download never takes the tool's name";
    EXPECT_EQ(s->server_info(), "YuqReport failed to download from " + link);
    float done = 0, total = 0;
    bool failed = false;
    EXPECT_EQ(s->get_progress_state(done, total, failed), 6);
    EXPECT_TRUE(failed);
    EXPECT_EQ(total, static_cast<float>(tool.size()));
}

TEST(ReportStarter, InsecureLinkIsRefused) {
    HttpTestServer srv;
    Fixture f;
    nlohmann::json answer = {
        {"success", true},
        {"need_update", true},
        {"latest", {{"link", "http://example.invalid/tool"}, {"version", "9"}, {"size", 10}, {"hash", ""}}}};
    auto client = std::make_shared<Client>();
    auto s = f.starter(answer_url(srv, answer.dump()), {}, client);
    s->start();
    ASSERT_TRUE(client->wait_for(starter_state_failure));
    EXPECT_EQ(client->seen().back(), starter_state_failure);
    EXPECT_FALSE(std::filesystem::exists(f.tool_path()));
}

TEST(ReportStarter, RunningToolIsWaitedFor) {
    HttpTestServer srv;
    Fixture f;
    f.install_tool(read_file("/bin/sleep"));
    pid_t child = 0;
    const std::string path = f.tool_path();
    const char* argv[] = {path.c_str(), "60", nullptr};
    ASSERT_EQ(posix_spawn(&child, path.c_str(), nullptr, nullptr, const_cast<char**>(argv), environ), 0);
    auto client = std::make_shared<Client>();
    auto s = f.starter(answer_url(srv, "{}"), {}, client);
    s->start();
    ASSERT_TRUE(client->wait_for(starter_state_running_binary));
    EXPECT_EQ(s->state(), starter_state_running_binary);
    ::kill(child, SIGTERM);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(client->wait_for(starter_state_run_done));
    EXPECT_EQ(client->seen(), (std::vector<EStarterState> {starter_state_finding_local, starter_state_finding_local,
                                                          starter_state_running_binary, starter_state_run_done}));
    EXPECT_TRUE(posts(srv).empty()) << "no request while the tool runs";
    s->reset();
    EXPECT_EQ(s->state(), starter_state_ready);
}

TEST(ReportStarter, PruneAndCommandLine) {
    Fixture f;
    auto client = std::make_shared<Client>();
    auto s = f.starter("http://127.0.0.1:9/", {}, client);
    std::vector<std::string> argv {"stale"};
    EXPECT_FALSE(s->build_command_line(argv));
    EXPECT_TRUE(argv.empty());
    EXPECT_FALSE(s->prune_binary());
    f.install_tool(kToolScript);
    EXPECT_EQ(s->path(), f.tool_path());
    EXPECT_TRUE(s->prune_binary());
    EXPECT_FALSE(std::filesystem::exists(f.tool_path()));
}

TEST(ReportStarter, StateTransitions) {
    using S = EStarterState;
    const S R = starter_state_ready, F = starter_state_finding_local, Q = starter_state_querying_update,
            D = starter_state_downloading_update, B = starter_state_running_binary, N = starter_state_run_done,
            X = starter_state_failure;
    // allowed[requested] = the states it is granted from (besides itself).
    const std::map<S, std::vector<S>> allowed = {
        {R, {B, N, X}}, {F, {R, D, X}}, {Q, {R, F, X}}, {D, {Q, X}}, {B, {F, Q, X}}, {N, {B, X}},
        {X, {R, F, Q, D, B, N}},
    };
    for (const auto& [req, from] : allowed) {
        for (S cur : {R, F, Q, D, B, N, X}) {
            SCOPED_TRACE(std::to_string(cur) + " -> " + std::to_string(req));
            const bool want = cur == req || std::find(from.begin(), from.end(), cur) != from.end();
            EXPECT_EQ(starter_transition_allowed(cur, req), want);
        }
    }
}

}  // namespace
}  // namespace orvid::update
