// tests/update/report_starter_test.cpp
#include "update/report_starter.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <thread>

#include "base/encoding.h"
#include "crypto/file_digest.h"
#include "net/http_client.h"
#include "fs/version_info.h"
#include "log/log_module.h"
#include "update/update_server.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace orvid::update {
namespace {

using orvid::test::read_file;
using orvid::test::ScopedEnv;
using orvid::test::TempDir;
using orvid::test::UpdateServer;
using orvid::test::write_file;

// The tool reports its version, or writes its arguments beside itself.
std::string tool_script(const std::string& version = "3.4") {
    // The arguments go to a part file, one per line, and mv then gives it the final name. A reader
    // that sees ".args" therefore sees all of it. The "--version" branch exits first, so a version
    // query leaves no such file and cannot be mistaken for a run.
    return "#!/bin/sh\nif [ \"$1\" = --version ]; then echo \"YuqReport " + version +
           "\"; exit 0; fi\nprintf '%s\\n' \"$@\" > \"$0.args.part\"; mv \"$0.args.part\" \"$0.args\"\n";
}

// The arguments the started tool wrote (it runs on its own: its file may
// come after the starter has reported the run).
std::string started_args(const std::string& tool) {
    // The existence of the file is enough to wait for, since the script renames it into place when
    // complete. After 30 seconds the loop gives up and the read goes ahead, so a tool that never
    // ran ends in a failed comparison and not in a hang.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!std::filesystem::exists(tool + ".args") && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return read_file(tool + ".args");
}

// Records what the starter tells. The callbacks may come from other threads, so every access to
// the fields takes mu. progress_changed wakes nobody because no test waits for that count.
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
        // Only the last state counts, so a state that is passed quickly can be missed. Wait for an
        // end state, or for one that the test itself holds, such as running_binary while a child
        // process is alive.
        return cv.wait_for(g, std::chrono::seconds(30), [&] { return !states.empty() && states.back() == s; });
    }
    // Returns a copy made under the lock, so a comparison does not race with further callbacks.
    std::vector<EStarterState> seen() {
        std::lock_guard g(mu);
        return states;
    }
};

// A private configuration folder (the tool folder lies under it) and a tool
// name of this test's own, so parallel tests never see each other's tool.
struct Fixture {
    ScopedEnv env;
    TempDir home;
    std::string tool_name;
    Fixture() {
        env.set("XDG_CONFIG_HOME", home.str());
        // The process id separates parallel test processes and the counter separates fixtures
        // within one. Process 1234567 names its first tool YR34567_1.
        static int counter = 0;
        tool_name = "YR" + std::to_string(::getpid() % 100000) + "_" + std::to_string(++counter);
    }
    // Has to agree with the place where the starter looks below XDG_CONFIG_HOME, as the tests
    // compare it with path() and expect downloads there.
    std::string tool_path() const { return home.str() + "/Yuq/yuqreport/3/" + tool_name; }
    // Can be called again to replace the tool under the same name, which the minimum version test
    // relies on.
    void install_tool(const std::string& content) const {
        std::filesystem::create_directories(home.str() + "/Yuq/yuqreport/3");
        write_file(tool_path(), content);
        std::filesystem::permissions(tool_path(), std::filesystem::perms::owner_all);
    }
    // The minimum version and the client are set before the caller can call start(), so no state
    // change is missed. The default pid 78 is what the tests expect as caller_product_id in the
    // request and after -pid on the command line.
    std::shared_ptr<IYuqReportStarter> starter(const std::string& url, std::vector<std::string> args,
                                               std::shared_ptr<Client> client, int32_t pid = 78) const {
        auto s = create_report_starter(pid, args, TReportStarterOptions {url, tool_name});
        s->Setmin_version("3");
        s->register_notification_client(client);
        return s;
    }
};

std::string endpoint(const UpdateServer& srv) { return srv.base() + kReportToolUrlPath; }

// The server records each request as a line of JSON. Keeping the POSTs separates the update query
// from the GET that fetches a tool.
std::vector<nlohmann::json> posts(const UpdateServer& srv) {
    std::vector<nlohmann::json> out;
    for (const auto& line : srv.requests()) {
        auto j = nlohmann::json::parse(line);
        if (j["method"] == "POST") out.push_back(j);
    }
    return out;
}

// The last argument selects the letter case: upper case here, while UncheckableToolIsNeverRun
// passes false for the lower-case form it expects in the log.
std::string sha1_hex(const std::string& bytes) {
    const auto d = crypto::sha1_digest(bytes.data(), bytes.size());
    return base::buffer_to_hex(d.data(), d.size(), true);
}

// The answer the tool's update endpoint gives: a JSON document.
std::string answer(bool need_update, const nlohmann::json& latest = nullptr) {
    nlohmann::json a = {{"success", true}, {"need_update", need_update}, {"info", "fine"}};
    // Left out altogether when null, which gives the answer that claims an update but describes
    // none.
    if (!latest.is_null()) a["latest"] = latest;
    return a.dump();
}

// The report tool's log group, shared by every starter of the process: its
// entries so far, and the committed ones after `mark` that hold `part`.
size_t log_mark() {
    // A group that does not exist yet counts as zero entries, so a mark taken before the first
    // starter logs covers everything that follows.
    log::ILogGroupPtr g;
    return log::root_log_group()->find_group(".YuqReport", g, false) && g ? g->child_list().size() : 0;
}
size_t logged_since(size_t mark, const std::string& part) {
    log::ILogGroupPtr g;
    if (!log::root_log_group()->find_group(".YuqReport", g, false) || !g) return 0;
    const auto events = g->child_list();
    size_t n = 0;
    // Starts at the mark because earlier tests and rows of this process wrote to the same group.
    // Entries that are not sealed are skipped, so a line that was begun but never committed does
    // not satisfy an expected count of one.
    for (size_t i = mark; i < events.size(); ++i)
        if (events[i]->is_sealed() && events[i]->text().find(part) != std::string::npos) ++n;
    return n;
}
// Text for failure messages only. It keeps the unsealed entries that logged_since skips and labels
// them, so a count of zero can be told from a line that was never committed.
std::string log_since(size_t mark) {
    log::ILogGroupPtr g;
    std::string out;
    if (!log::root_log_group()->find_group(".YuqReport", g, false) || !g) return out;
    const auto events = g->child_list();
    for (size_t i = mark; i < events.size(); ++i)
        out += (events[i]->is_sealed() ? "" : "(never committed) ") + events[i]->text() + "\n";
    return out;
}

TEST(ReportStarter, NoToolAndNoUpdateEndsInFailure) {
    UpdateServer srv;
    Fixture f;
    srv.set_json_answer(answer(false));
    auto client = std::make_shared<Client>();
    auto s = f.starter(endpoint(srv), {}, client);
    s->start();
    ASSERT_TRUE(client->wait_for(starter_state_failure));
    // The whole sequence is compared, so an extra, missing or reordered step fails, not just a
    // wrong end state.
    EXPECT_EQ(client->seen(), (std::vector<EStarterState> {starter_state_finding_local, starter_state_finding_local,
                                                          starter_state_querying_update, starter_state_failure}));
    EXPECT_EQ(s->server_info(), "fine");
    EXPECT_EQ(s->hash(), "");
    float done = 0, total = 0;
    // Starts as false, so the check below proves that the call sets it.
    bool failed = false;
    EXPECT_EQ(s->get_progress_state(done, total, failed), 6);
    EXPECT_TRUE(failed);

    const auto p = posts(srv);
    ASSERT_EQ(p.size(), 1u);
    EXPECT_EQ(p[0]["path"], kReportToolUrlPath);
    EXPECT_EQ(p[0]["ua"], "TYuqRepStarter");
    const auto& fields = p[0]["fields"];
    EXPECT_EQ(fields["key"], "latest_yuqrep");
    EXPECT_EQ(fields["caller_product_id"], "78");
    // The value is not fixed by the test, so only its length is checked.
    EXPECT_EQ(fields["ComputerUID"].get<std::string>().size(), 16u);
    EXPECT_FALSE(fields.contains("yuqrep_path")) << "no local tool: no tool fields";
    EXPECT_TRUE(fields.contains("os_major"));
}

TEST(ReportStarter, LocalToolRunsWithoutAnUpdate) {
    // The expected info is only the start of the text, because the details after it can vary, as
    // in "Error: 408 (".
    struct Case { const char* why; std::string url; const char* info; };
    const Case cases[] = {
        {"the server cannot be reached", "https://127.0.0.1:9/secure/lm/yuqrep.php",
         "YuqReport server cannot be reached. Error: 408 ("},
        {"no server configured", "", "No report tool update server configured"},
        {"a plain http server, on this machine too", "http://127.0.0.1:9/secure/lm/yuqrep.php",
         "YuqReport server refused: not a secure address"},
    };
    // In each row the update query fails, yet a usable local tool is started: the starter goes
    // from querying_update straight to running_binary.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        Fixture f;
        f.install_tool(tool_script());
        auto client = std::make_shared<Client>();
        auto s = f.starter(c.url, {"--binary_log", "", "run.binlog"}, client);
        s->start();
        ASSERT_TRUE(client->wait_for(starter_state_run_done));
        EXPECT_EQ(client->seen(),
                  (std::vector<EStarterState> {starter_state_finding_local, starter_state_finding_local,
                                               starter_state_querying_update, starter_state_running_binary,
                                               starter_state_run_done}));
        // rfind with position 0 can match only at the start, so this is a prefix test.
        EXPECT_EQ(s->server_info().rfind(c.info, 0), 0u) << s->server_info();
        auto me = fs::get_exe_version_info(78, "");
        ASSERT_TRUE(me);
        // The caller's arguments come first and the starter adds its own after them. Three
        // arguments go in and two arrive, since the empty one would have shown as a blank line
        // between "--binary_log" and "run.binlog".
        EXPECT_EQ(started_args(f.tool_path()), "--binary_log\nrun.binlog\n-pid\n78\n-ppath\n" + me->Path() + "\n")
            << "the empty argument is left out";
        EXPECT_EQ(s->hash(), crypto::sha1_file_digest_hex(f.tool_path()));
    }
}

TEST(ReportStarter, OfferedVersionIsDownloadedVerifiedAndStarted) {
    UpdateServer srv;
    Fixture f;
    const std::string tool = tool_script("9.0");
    srv.put_file("tool", tool);
    // Size and hash are computed from the very bytes the server hands out, so the download passes
    // both checks.
    srv.set_json_answer(
        answer(true, {{"link", srv.file_url("tool")}, {"version", "9.0"}, {"size", tool.size()}, {"hash", sha1_hex(tool)}}));
    auto client = std::make_shared<Client>();
    auto s = f.starter(endpoint(srv), {"--external_files", "files.json"}, client, 0);
    s->start();
    ASSERT_TRUE(client->wait_for(starter_state_run_done));
    EXPECT_EQ(client->seen(),
              (std::vector<EStarterState> {starter_state_finding_local, starter_state_finding_local,
                                           starter_state_querying_update, starter_state_downloading_update,
                                           // the new file is searched, then searched again for its
                                           // command line (a request for the current state is told)
                                           starter_state_finding_local, starter_state_finding_local,
                                           starter_state_running_binary, starter_state_run_done}));
    // The bytes arrived unchanged under the tool's final name, and the part file used on the way
    // is gone.
    EXPECT_EQ(read_file(f.tool_path()), tool);
    EXPECT_FALSE(std::filesystem::exists(f.tool_path() + ".part"));
    const std::string args = started_args(f.tool_path());
    // With "-ppath" directly after the caller's own arguments there is no room for a "-pid". Only
    // the prefix is compared, as the path of this process follows.
    EXPECT_EQ(args.rfind("--external_files\nfiles.json\n-ppath\n", 0), 0u) << "product id 0: no -pid; " << args;
    EXPECT_EQ(s->download_link(), srv.file_url("tool"));
    // The counts are read directly and not through seen(), so the lock is taken here.
    std::lock_guard g(client->mu);
    EXPECT_EQ(client->changed, 1);
    EXPECT_EQ(client->done, 1);
}

// A tool is downloaded and run only when the answer gives its size and
// SHA-1 and both match, over a connection whose certificate is verified.
TEST(ReportStarter, UncheckableToolIsNeverRun) {
    const std::string tool = tool_script("9.0");
    // The flag fetched says whether the tool may be requested at all. A missing size or hash is
    // refused before any GET, while a wrong one can be noticed only once the bytes are there.
    struct Case {
        const char* why;
        std::string answer;  // empty: the signed lines of the program's update server
        bool trusted;
        bool fetched;
        std::string logged;  // the one log line that says why
    };
    const nlohmann::json ok = {{"version", "9.0"}, {"size", tool.size()}, {"hash", sha1_hex(tool)}};
    auto without = [&](const char* key) {
        nlohmann::json l = ok;
        l.erase(key);
        return l;
    };
    auto with = [&](const char* key, const nlohmann::json& v) {
        nlohmann::json l = ok;
        l[key] = v;
        return l;
    };
    const std::string size_text = std::to_string(tool.size());
    const auto digest = crypto::sha1_digest(tool.data(), tool.size());
    const std::string lower_sha1 = base::buffer_to_hex(digest.data(), digest.size(), false);
    // Each row departs from a valid offer in one point. The wrong hash still has the 40 digits of
    // a SHA-1 and the wrong size is off by a single byte, so neither is rejected for its form.
    const Case cases[] = {
        {"signed lines, no JSON", "", true, false, "YuqReport server cannot be reached: "},
        {"no SHA-1", answer(true, without("hash")), true, false, "The offered tool has no size and SHA-1"},
        {"no size", answer(true, without("size")), true, false, "The offered tool has no size and SHA-1"},
        {"no \"latest\" object", answer(true), true, false, "update server internal error"},
        {"a SHA-1 that does not match", answer(true, with("hash", std::string(40, 'a'))), true, true,
         "/files/tool: The download's SHA-1 " + lower_sha1 +
             " is not the expected " + std::string(40, 'a')},
        {"a size that does not match", answer(true, with("size", tool.size() + 1)), true, true,
         "/files/tool: The download has " + size_text + " bytes, not its expected " + std::to_string(tool.size() + 1)},
        {"a server whose certificate is not trusted", answer(true, ok), false, false,
         "YuqReport server cannot be reached: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        UpdateServer srv;
        Fixture f;
        srv.put_file("tool", tool);
        // These lines offer the tool with its correct size and hash, so the first row is refused
        // for the format of the answer and not for its content. The other rows replace them with
        // JSON below.
        srv.set_answer({{"success", "1"}, {"need_update", "1"}, {"latest_link", srv.file_url("tool")},
                        {"latest_size", std::to_string(tool.size())}, {"latest_hash", sha1_hex(tool)}});
        if (!c.answer.empty()) {
            auto a = nlohmann::json::parse(c.answer);
            // The link is filled in here because every row starts its own server, whose address is
            // not known when the table is built.
            if (a.contains("latest")) a["latest"]["link"] = srv.file_url("tool");
            srv.set_json_answer(a.dump());
        }
        // The offer in this row is valid in every field, so the refusal has to come from the
        // connection: the update query itself fails and no GET follows.
        if (!c.trusted) net::set_default_ca_file("");
        auto client = std::make_shared<Client>();
        auto s = f.starter(endpoint(srv), {}, client);
        // Taken before start(), as the rows before this one logged to the same group and some
        // expect the same text.
        const size_t mark = log_mark();
        s->start();
        ASSERT_TRUE(client->wait_for(starter_state_failure));
        if (c.fetched) {
            // The failure state and progress_done are separate callbacks, so seeing the first does
            // not prove the second has come. Waiting for both keeps the log and file checks below
            // from running too early.
            std::unique_lock g(client->mu);
            ASSERT_TRUE(client->cv.wait_for(g, std::chrono::seconds(30), [&] { return client->done == 1; }));
        }
        EXPECT_EQ(logged_since(mark, c.logged), 1u) << log_since(mark);
        size_t gets = 0;
        // Each comparison adds 0 or 1, which counts the downloads among all requests. The update
        // query is a POST and does not count.
        for (const auto& line : srv.requests()) gets += nlohmann::json::parse(line)["method"] == "GET";
        EXPECT_EQ(gets, c.fetched ? 1u : 0u);
        // The fixture starts without a tool, so a file found here could only have come from the
        // download.
        EXPECT_FALSE(std::filesystem::exists(f.tool_path())) << "nothing unverified takes the tool's name";
        EXPECT_FALSE(std::filesystem::exists(f.tool_path() + ".part")) << "nor stays beside it";
        EXPECT_FALSE(std::filesystem::exists(f.tool_path() + ".args")) << "nothing ran";
    }
}

// The minimum version is checked by what the tool answers to "--version",
// whatever its file's date or a side file say.
TEST(ReportStarter, MinimumVersionIsWhatTheToolReports) {
    Fixture f;
    auto client = std::make_shared<Client>();
    auto s = f.starter("", {}, client);
    f.install_tool(tool_script("2.9"));
    // Claims a version that would pass, so the empty path below shows that the side file is not
    // consulted.
    write_file(f.tool_path() + ".version", "9.9.9");
    EXPECT_EQ(s->path(), "") << "reports 2.9: too old";
    // The same starter and the same file name must now give another result, so the refusal of 2.9
    // may not be remembered for the path. The minimum set by the fixture is 3, which 3.0.1 meets.
    f.install_tool(tool_script("3.0.1"));
    EXPECT_EQ(s->path(), f.tool_path());
}

// The tool comes over TLS only: a plain http link is refused before any
// request, also one to this machine, and so is a redirect to one. Neither
// that nor a redirect loop leaves a part file behind.
TEST(ReportStarter, InsecureLinkIsRefused) {
    // Built with false, this server speaks plain http, while srv answers over TLS. The tool really
    // is available on it, so a request that slipped through would succeed and be recorded.
    UpdateServer plain(false);
    UpdateServer srv;
    const std::string tool = tool_script("9.0");
    plain.put_file("tool", tool);
    struct Case {
        const char* why;
        std::string link;
        std::string reason;  // what the one log line says after the link
    };
    const Case cases[] = {
        {"an http link", "http://example.invalid/tool", "not a secure address"},
        {"an http link to this machine", plain.file_url("tool"), "not a secure address"},
        {"an https link redirected to http", srv.base() + "/redirect?to=" + plain.file_url("tool"),
         "Redirect from https to a plain address refused: " + plain.file_url("tool")},
        {"an https link that redirects to itself", srv.base() + "/loop", "Maximum (10) redirects followed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        Fixture f;
        // Version, size and hash are all valid, which leaves the link as the only ground for
        // refusal.
        srv.set_json_answer(
            answer(true, {{"link", c.link}, {"version", "9"}, {"size", tool.size()}, {"hash", sha1_hex(tool)}}));
        auto client = std::make_shared<Client>();
        auto s = f.starter(endpoint(srv), {}, client);
        const size_t mark = log_mark();
        s->start();
        ASSERT_TRUE(client->wait_for(starter_state_failure));
        {
            // The failure may be told before progress_done, and the part file and the log are
            // judged only after both.
            std::unique_lock g(client->mu);
            ASSERT_TRUE(client->cv.wait_for(g, std::chrono::seconds(30), [&] { return client->done == 1; }));
        }
        EXPECT_FALSE(std::filesystem::exists(f.tool_path()));
        EXPECT_FALSE(std::filesystem::exists(f.tool_path() + ".part"));
        // The plain server is shared by all rows and its record is never cleared, so one request
        // in an earlier row would fail the later ones too.
        EXPECT_TRUE(plain.requests().empty()) << "the plain server was never asked";
        // The line names the link from the answer, also after a redirect; the address that was
        // refused then appears in the reason.
        EXPECT_EQ(logged_since(mark, "YuqReport failed to download from " + c.link + ": " + c.reason), 1u)
            << log_since(mark);
        // Counts by the common beginning alone, so a second failure line with a different reason
        // is caught as well.
        EXPECT_EQ(logged_since(mark, "YuqReport failed to download"), 1u) << "one line: " << log_since(mark);
    }
}

// A node at the tool's part name that the download must not write through
// is refused before any byte is fetched, and the log says what it is.
TEST(ReportStarter, PartNameThatIsNoFileIsRefused) {
    UpdateServer srv;
    const std::string tool = tool_script("9.0");
    srv.put_file("tool", tool);
    srv.set_json_answer(
        answer(true, {{"link", srv.file_url("tool")}, {"version", "9"}, {"size", tool.size()}, {"hash", sha1_hex(tool)}}));
    struct Case {
        const char* why;
        // Puts the obstacle at the part name. An ASSERT inside such a function leaves only that
        // function, not the test.
        std::function<void(const std::string& part)> make;
        const char* what;
    };
    const Case cases[] = {
        {"a link to a file of the user's",
         [](const std::string& part) { std::filesystem::create_symlink("/etc/passwd", part); }, "is a link"},
        {"a FIFO", [](const std::string& part) { ASSERT_EQ(::mkfifo(part.c_str(), 0600), 0); },
         "is not a regular file (a FIFO)"},
        {"a folder", [](const std::string& part) { std::filesystem::create_directories(part); },
         "is not a regular file (a folder)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        Fixture f;
        // No tool is installed in this test, so the folder does not exist yet, and neither a link
        // nor a FIFO could be made in it.
        std::filesystem::create_directories(std::filesystem::path(f.tool_path()).parent_path());
        const std::string part = f.tool_path() + ".part";
        // Has to be in place before start(), since the refusal is expected when the starter is
        // about to open the part file.
        c.make(part);
        auto client = std::make_shared<Client>();
        auto s = f.starter(endpoint(srv), {}, client);
        const size_t mark = log_mark();
        s->start();
        ASSERT_TRUE(client->wait_for(starter_state_failure));
        // The message names the link, the part file and the kind of node found, so the three rows
        // differ only in their last words.
        EXPECT_EQ(logged_since(mark, "YuqReport failed to download from " + srv.file_url("tool") +
                                         ": Cannot write \"" + part + "\": the file " + c.what),
                  1u)
            << log_since(mark);
        EXPECT_FALSE(std::filesystem::exists(f.tool_path()));
    }
    // Counted after the loop because one server serves all rows: zero here covers the three of
    // them together.
    size_t gets = 0;
    for (const auto& line : srv.requests()) gets += nlohmann::json::parse(line)["method"] == "GET";
    EXPECT_EQ(gets, 0u) << "nothing fetched";
}

TEST(ReportStarter, RunningToolIsWaitedFor) {
    UpdateServer srv;
    Fixture f;
    // A copy of a real program and not a script: the kernel runs a script through its interpreter,
    // so the executable of the process would be the shell and not the tool's path.
    f.install_tool(read_file("/bin/sleep"));
    orvid::test::ChildProcess tool = orvid::test::start_child({f.tool_path(), "60"});
    auto client = std::make_shared<Client>();
    auto s = f.starter(endpoint(srv), {}, client);
    s->start();
    // This state lasts as long as the child does. The child sleeps for 60 seconds and the wait is
    // at most 30, so it cannot end by itself in between.
    ASSERT_TRUE(client->wait_for(starter_state_running_binary));
    EXPECT_EQ(s->state(), starter_state_running_binary);
    tool.signal(SIGTERM);
    // The child must be gone before run_done can be expected, as the starter waits for it to end.
    tool.wait_exit(60);
    ASSERT_TRUE(client->wait_for(starter_state_run_done));
    // The sequence has no querying_update and no download: a tool that is already running is
    // neither updated nor started a second time.
    EXPECT_EQ(client->seen(), (std::vector<EStarterState> {starter_state_finding_local, starter_state_finding_local,
                                                          starter_state_running_binary, starter_state_run_done}));
    EXPECT_TRUE(srv.requests().empty()) << "no request while the tool runs";
    // run_done is one of the states from which ready is granted; see the table in
    // StateTransitions.
    s->reset();
    EXPECT_EQ(s->state(), starter_state_ready);
}

TEST(ReportStarter, PruneAndCommandLine) {
    Fixture f;
    auto client = std::make_shared<Client>();
    // The starter is never started here, so the address is not contacted. The calls below work on
    // the local tool alone.
    auto s = f.starter("https://127.0.0.1:9/", {}, client);
    // The old content shows that a failed build_command_line still empties the list, so a caller
    // cannot run leftovers.
    std::vector<std::string> argv {"stale"};
    EXPECT_FALSE(s->build_command_line(argv));
    EXPECT_TRUE(argv.empty());
    // With nothing to remove the result is false; after the tool is installed the same call
    // returns true and deletes the file.
    EXPECT_FALSE(s->prune_binary());
    f.install_tool(tool_script());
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
    // Every state is a key of the table, so the two loops cover all 7 x 7 = 49 pairs, the
    // forbidden ones included.
    for (const auto& [req, from] : allowed) {
        for (S cur : {R, F, Q, D, B, N, X}) {
            SCOPED_TRACE(std::to_string(cur) + " -> " + std::to_string(req));
            // A request for the current state is granted for every state, which is why the table
            // leaves it out. From D, for example, F is granted because D is in its list, but B is
            // not: a downloaded tool has to be found locally before it can run.
            const bool want = cur == req || std::find(from.begin(), from.end(), cur) != from.end();
            EXPECT_EQ(starter_transition_allowed(cur, req), want);
        }
    }
}

}  // namespace
}  // namespace orvid::update
