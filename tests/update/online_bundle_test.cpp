// The update service against a local update server: check rules, the
// signed answer, downloads checked by size and SHA-1, the install scripts,
// the anti-hammer rule, cancellation and the installer program's path.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <filesystem>
#include <thread>
#include <sys/stat.h>
#include <unistd.h>

#include "fs/copy_move.h"
#include "fs/version_info.h"
#include "update/update_protocol.h"
#include "update/install_actions.h"
#include "update/installer_client.h"
#include "update/online_bundle.h"
#include "update_server.h"

using namespace orvid::update;
namespace fsys = std::filesystem;

namespace {

// Records the statuses a bundle reports, in order, and lets a test wait for them. The bundle's
// thread adds to the list while the test's thread waits, so all access to it goes through the
// mutex. The cancel flags have no lock of their own around the test's writes and are set before a
// check starts. cancel() is called with the mutex held, so it must not notify this recorder from
// within that call: a std::mutex cannot be locked twice by one thread.
class TRecorder : public IOnlineBundleNotifier {
public:
    void OnOnlineBundleNotify(const std::shared_ptr<IOnlineBundle>& bundle, EOnlineBundleStatus status) override {
        std::lock_guard<std::mutex> g(m);
        seen.push_back(status);
        if (status == obs_update_available && cancel_on_offer) bundle->cancel();
        if (status == obs_downloading && cancel_on_download) bundle->cancel();
        cv.notify_all();
    }
    // Looks through the whole history, so a status that arrived before the call counts as well. A
    // recorder used for a second run therefore needs clear() first. False means the time ran out.
    bool wait_for(EOnlineBundleStatus s, int ms = 30000) {
        std::unique_lock<std::mutex> g(m);
        return cv.wait_for(g, std::chrono::milliseconds(ms),
                           [&] { return std::find(seen.begin(), seen.end(), s) != seen.end(); });
    }
    // Waits for any of the final statuses and returns it.
    EOnlineBundleStatus wait_final(int ms = 30000) {
        std::unique_lock<std::mutex> g(m);
        // obs_ready is none of the four final statuses, so a timeout shows up as a mismatch in the
        // caller's check. Runs that end in obs_updating_shutdown, obs_no_server or
        // obs_updatecheck_ignored are not seen here and would use up the whole wait; tests of
        // those use wait_for or the bundle's Status().
        EOnlineBundleStatus out = obs_ready;
        cv.wait_for(g, std::chrono::milliseconds(ms), [&] {
            for (auto s : seen)
                if (s == obs_updating_success || s == obs_updating_failed || s == obs_uptodate || s == obs_net_error) {
                    out = s;
                    return true;
                }
            return false;
        });
        return out;
    }
    void clear() {
        std::lock_guard<std::mutex> g(m);
        seen.clear();
    }
    std::vector<EOnlineBundleStatus> statuses() {
        std::lock_guard<std::mutex> g(m);
        return seen;
    }
    std::mutex m;
    std::condition_variable cv;
    std::vector<EOnlineBundleStatus> seen;
    bool cancel_on_offer = false;
    bool cancel_on_download = false;
};

// sha1sum prints 40 hexadecimal digits and then the file name, so the first 40 characters are the
// digest, in lower case. If the tool printed nothing, the result is empty.
std::string sha1_of(const std::string& path) {
    std::string out;
    orvid::test::run_capture({"sha1sum", path}, &out);
    return out.substr(0, 40);
}

std::string upper(std::string s) {
    // The cast to unsigned char is needed because toupper is undefined for negative values, which
    // a plain char can hold.
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

std::string self_exe() {
    char buf[4096];
    // One byte of the buffer is left over, and the length comes from readlink, which adds no
    // terminating zero. On failure the path is empty.
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, size_t(n)) : std::string();
}

// A bundle for this test program as product 0x1F. Its program object is its
// own: the process-wide ones keep the product id of their first user. It logs
// into a group of its own: the program's one bundle uses the process-wide
// "auto_update" group, which here would hold the lines of every test before.
std::shared_ptr<TOnlineBundle> new_bundle(const orvid::test::UpdateServer& server,
                                          const std::shared_ptr<TRecorder>& rec) {
    // The address is a process-wide setting that outlives the bundle, so it is set anew for each
    // one: every test has a server of its own.
    set_update_server_base(server.base());
    auto b = std::make_shared<TOnlineBundle>(std::make_shared<orvid::fs::TExeVersion>(
        0x1F, self_exe(), orvid::base::ETargetPlatform::targetplatform_unknown));
    // Counts across all tests of the run, so no two bundles share a group: the first logs to
    // "auto_update_1", the next to "auto_update_2".
    static std::atomic<int> count{0};
    orvid::log::ILogGroupPtr group;
    b->log_group_init(group, "auto_update_" + std::to_string(++count), nullptr);
    b->RegisterNotifier(rec);
    return b;
}

// Joins the entries of the bundle's group, one to a line. Without a group the text is empty: a
// search for an expected message then fails, but a check that a message is absent passes.
std::string log_text(const std::shared_ptr<TOnlineBundle>& b) {
    std::string out;
    if (auto g = b->log_group())
        for (const auto& e : g->child_list()) out += e->text() + "\n";
    return out;
}

// Clears the registered actions before adding both sets, so a test does not depend on what an
// earlier one registered. The ok_action and ko_action scripts in the answers use these actions, so
// this comes before the check starts.
void prepare_actions() {
    clear_actions();
    register_general_actions();
    register_update_actions();
}

}  // namespace

TEST(UpdateRules, WhenTheAutomaticCheckIsDue) {
    TOnlineBundle b(nullptr);
    // Read once, so the ages of all rows count from the same moment. Times are in days: 25.0 / 24
    // is one day and one hour.
    const double now = now_local_datetime();
    struct Case {
        TAutoUpdateRules rule;
        double age_days;
        int status;
        bool mandatory;
        bool due;
        const char* why;
    };
    // Rows come in pairs around a limit where there is one: 23 and 25 hours for the daily rule,
    // 6.5 and 7.5 days for the weekly one. The others show what overrides the age: a stored status
    // of 2 makes a check due after 0.01 days, and the mandatory flag makes a weekly one due after
    // a single day.
    const Case cases[] = {
        {UpdateRule_Daily, 25.0 / 24, 11, false, true, "25 hours old"},
        {UpdateRule_Daily, 23.0 / 24, 11, false, false, "23 hours old"},
        {UpdateRule_Weekly, 6.5, 11, false, false, "within the week"},
        {UpdateRule_Weekly, 7.5, 11, false, true, "past the week"},
        {UpdateRule_Monthly, 29, 11, false, false, "within the month"},
        {UpdateRule_Daily, 0.01, 2, false, true, "a stored network error makes it due"},
        {UpdateRule_Never, 100, 11, false, false, "never"},
        {UpdateRule_EachStart, 0, 11, false, true, "each start: not checked in this run"},
        {UpdateRule_Weekly, 1, 11, true, true, "mandatory"},
        {UpdateRule_OnceAVersion, 0, 11, false, true, "no program file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        // Each row gets a fresh state in memory, under a path that does not exist, so nothing is
        // carried over from the row before.
        TIniFile f("/nonexistent/state");
        f.write_datetime("update", "timestamp", now - c.age_days);
        f.write_integer("update", "status", c.status);
        b.set_update_mandatory(c.mandatory);
        EXPECT_EQ(b.must_check_update(c.rule, f), c.due);
    }
    TIniFile f("/nonexistent/state");
    f.write_integer("update", "status", 11);
    f.write_string("update", "timestamp", "garbage");
    // Set explicitly, so the check below does not depend on which row ran last: a mandatory update
    // would be due whatever the time says. Counted as now, the garbage time has an age of zero,
    // well within the day.
    b.set_update_mandatory(false);
    EXPECT_FALSE(b.must_check_update(UpdateRule_Daily, f)) << "an unreadable time counts as now";

    auto exe = orvid::fs::get_exe_version_info(0x1F, self_exe());
    TOnlineBundle with_exe(exe);
    // This rule compares the stored hash with that of the program file and pays no heed to the
    // time, which is still unreadable here. An equal hash means this version was checked already.
    f.write_string("update", "exe_h", exe->Hash());
    EXPECT_FALSE(with_exe.must_check_update(UpdateRule_OnceAVersion, f));
    f.write_string("update", "exe_h", "0000");
    EXPECT_TRUE(with_exe.must_check_update(UpdateRule_OnceAVersion, f)) << "the program file changed";
}

TEST(UpdateService, DownloadsChecksAndInstalls) {
    prepare_actions();
    orvid::test::UpdateServer server;
    orvid::test::TempDir target;
    const std::string content = "component payload";
    server.put_file("comp.bin", content);
    const std::string dest = target.file("app/comp.bin");
    orvid::test::write_file(target.file("src.txt"), content);
    fsys::create_directories(target.file("app"));
    orvid::test::write_file(dest, "old version");
    // Made in advance so that the ok_action has something to remove: $(target_path) in the script
    // becomes the path of the component, which gives this name.
    orvid::test::write_file(dest + ".bak", "x");
    // Keys that end in a number belong to one download, and dl_count says how many there are. The
    // digest is sent in upper case while sha1_of gives lower case, so the run succeeds only if the
    // comparison ignores case.
    server.set_answer({{"status", "have_update"},
                       {"update_flavor", "engine"},
                       {"release_note", " <b>New</b> "},
                       {"dl_count", "1"},
                       {"id_0", "c0"},
                       {"download_link_0", server.file_url("comp.bin")},
                       {"file_size_0", std::to_string(content.size())},
                       {"file_hash_0", upper(sha1_of(target.file("src.txt")))},
                       {"target_path_0", dest},
                       {"ok_action_0", "clean $(target_path).bak"}});
    auto rec = std::make_shared<TRecorder>();
    auto b = new_bundle(server, rec);
    ASSERT_TRUE(b->start_check_update_avail(updatecheck_automatic));
    ASSERT_EQ(rec->wait_final(), obs_updating_success) << log_text(b);
    // The final status is reported from within the run. Waiting until the bundle is idle lets the
    // run finish before its files and log are examined.
    b->wait_idle();
    EXPECT_EQ(orvid::test::read_file(dest), content);
    EXPECT_FALSE(fsys::exists(dest + ".part"));
    EXPECT_FALSE(fsys::exists(dest + ".bak")) << "the post script ran with the component";
    // Compares the complete list, so an extra, missing or swapped status fails as well.
    EXPECT_EQ(rec->statuses(),
              (std::vector<EOnlineBundleStatus>{obs_checking_update, obs_update_available, obs_preupdating,
                                                obs_downloading, obs_postupdating, obs_updating_success}));
    EXPECT_EQ(b->update_flavors(), update_enginepack);
    EXPECT_EQ(b->file_count(), 1);
    EXPECT_FLOAT_EQ(b->total_percent(), 100.0f);
    std::string notes;
    EXPECT_TRUE(b->have_release_notes(notes));
    // The blanks around the note are gone, and the text is wrapped in a paragraph followed by a
    // line break.
    EXPECT_EQ(notes, "<p><b>New</b></p><br>");

    auto reqs = server.requests();
    // The three requests are the check, a HEAD for the file and then its download. An ASSERT, as
    // the lines below index up to 2.
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_NE(reqs[0].find("\"t\": \"have_update\""), std::string::npos) << reqs[0];
    EXPECT_NE(reqs[0].find("\"rr_version\": \"1\""), std::string::npos);
    EXPECT_NE(reqs[1].find("\"HEAD\""), std::string::npos);
    EXPECT_NE(reqs[2].find("PHPSESSID=sess1"), std::string::npos) << "the download carries the session";

    // The state file of the product.
    TIniFile state(server.dir().file("config/Yuq/Online/oupdate_1F"));
    ASSERT_TRUE(state.loaded());
    // The file keeps the outcome of the check, not that of the install: it says an update was
    // available even though the install has succeeded.
    EXPECT_EQ(state.read_integer("update", "status", -1), obs_update_available);
    EXPECT_EQ(state.read_string("update", "flavors", ""), "engine");
    EXPECT_TRUE(state.read_datetime("update", "timestamp"));
    // This is the hash that the once-a-version rule compares with the program file.
    EXPECT_FALSE(state.read_string("update", "exe_h", "").empty());

    // Once checked in this run, the automatic check is not due again.
    ASSERT_TRUE(b->reset());
    EXPECT_FALSE(b->start_check_update_avail(updatecheck_automatic));
    EXPECT_EQ(b->Status(), obs_updatecheck_ignored);
}

TEST(UpdateService, FailedDownloadsRunTheCleanupScripts) {
    prepare_actions();
    orvid::test::UpdateServer server;
    // size_text is the size announced in the answer, and a head_status of 0 leaves the server's
    // normal reply in place. fetched says whether a GET is expected, and an empty logged means
    // that no message is looked for.
    struct Case {
        std::string size_text;
        int head_status;
        long long head_len;
        bool wrong_hash;
        bool no_hash;
        EOnlineBundleStatus final;
        const char* logged;
        bool fetched;
        const char* why;
    };
    const std::string content(1000, 'z');
    // The file always has 1000 bytes. An announced "900" is refused after the HEAD, while "~900"
    // is accepted and the total becomes 1000. A missing digest stops the run before the GET; a
    // wrong one can only be found after it, so that row does fetch the file.
    const Case cases[] = {
        {"1000", 0, -1, true, false, obs_updating_failed, "download error: file signature doesn't match", true,
         "a wrong SHA-1"},
        {"1000", 404, -1, false, false, obs_updating_failed, "Update server returned download error", false,
         "HEAD answers 404"},
        {"900", 0, -1, false, false, obs_updating_failed, "download error: unexpected file size", false,
         "HEAD length differs from the announced size"},
        {"~900", 0, -1, false, false, obs_updating_success, "", true, "an approximate size takes the server's"},
        {"1000", 0, -1, false, true, obs_updating_failed, "no file signature", false,
         "no SHA-1 in the answer: nothing is installed"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        orvid::test::TempDir target;
        // The server is shared by all rows, so every row has its own file name: the 404 set for
        // f1.bin must not affect the row after it.
        const std::string name = "f" + std::to_string(n++) + ".bin";
        server.put_file(name, content);
        orvid::test::write_file(target.file("ref"), content);
        if (c.head_status) server.set_file_status(name, c.head_status);
        const std::string dest = target.file(name);
        const std::string marker = target.file("cleanup-ran");
        // The ko_action deletes this marker, so its absence afterwards proves that the cleanup
        // script ran.
        orvid::test::write_file(marker, "");
        server.set_answer({{"status", "have_update"},
                           {"dl_count", "1"},
                           {"download_link_0", server.file_url(name)},
                           {"file_size_0", c.size_text},
                           {"file_hash_0", c.no_hash ? "" : c.wrong_hash ? std::string(40, 'a') : sha1_of(target.file("ref"))},
                           {"target_path_0", dest},
                           {"ko_action_0", "clean " + marker}});
        // The server keeps the requests of earlier rows, so only those from this index on are
        // searched for a GET.
        const size_t before = server.requests().size();
        auto rec = std::make_shared<TRecorder>();
        auto b = new_bundle(server, rec);
        ASSERT_TRUE(b->start_check_update_avail(updatecheck_engine));
        EXPECT_EQ(rec->wait_final(), c.final) << log_text(b);
        b->wait_idle();
        const std::string text = log_text(b);
        if (*c.logged) {
            EXPECT_NE(text.find(c.logged), std::string::npos) << text;
        }
        EXPECT_EQ(fsys::exists(marker), c.final == obs_updating_success) << "the cleanup script runs after a failure";
        EXPECT_EQ(fsys::exists(dest), c.final == obs_updating_success) << "nothing unchecked takes the target's name";
        EXPECT_FALSE(fsys::exists(dest + ".part")) << "nor stays beside it";
        bool fetched = false;
        auto reqs = server.requests();
        for (size_t i = before; i < reqs.size(); ++i) fetched = fetched || reqs[i].find("\"GET\"") != std::string::npos;
        EXPECT_EQ(fetched, c.fetched);
        if (c.final == obs_updating_success) {
            EXPECT_EQ(b->data_size_total(), 1000);
        }
    }
}

// Every download comes over TLS: a signed answer that names a plain http
// link (an engine pack, a program update) installs nothing, and nothing,
// the session cookie least of all, is sent to that address.
TEST(UpdateService, PlainHttpLinksAreRefused) {
    prepare_actions();
    // Passing false makes this a plain http server; the one below signs the answer and gives the
    // links to this one.
    orvid::test::UpdateServer plain(false);
    orvid::test::UpdateServer server;
    struct Case {
        const char* flavor;
        const char* name;
        const char* ok_action;
    };
    const Case cases[] = {{"engine", "pack.tar.xz", "untar"}, {"version", "setup.run", "auto_update"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.flavor);
        orvid::test::TempDir target;
        const std::string content = "payload of " + std::string(c.name);
        // The file really is on the plain server, and the answer gives its true size and digest.
        // Only the kind of address is left as a reason to refuse it.
        plain.put_file(c.name, content);
        orvid::test::write_file(target.file("ref"), content);
        const std::string marker = target.file("cleanup-ran");
        orvid::test::write_file(marker, "");
        server.set_answer({{"status", "have_update"},
                           {"update_flavor", c.flavor},
                           {"dl_count", "1"},
                           {"download_link_0", plain.file_url(c.name)},
                           {"file_size_0", std::to_string(content.size())},
                           {"file_hash_0", sha1_of(target.file("ref"))},
                           {"target_path_0", target.file(c.name)},
                           {"ok_action_0", c.ok_action},
                           {"ko_action_0", "clean " + marker}});
        auto rec = std::make_shared<TRecorder>();
        auto b = new_bundle(server, rec);
        ASSERT_TRUE(b->start_check_update_avail(updatecheck_software));
        EXPECT_EQ(rec->wait_final(), obs_updating_failed) << log_text(b);
        b->wait_idle();
        EXPECT_NE(log_text(b).find("download error: not a secure address"), std::string::npos) << log_text(b);
        EXPECT_FALSE(fsys::exists(target.file(c.name)));
        EXPECT_FALSE(fsys::exists(marker)) << "the cleanup script ran";
        // Not even a HEAD may arrive, so the address has to be checked before the first request
        // for the file.
        EXPECT_TRUE(plain.requests().empty()) << "nothing was sent to the plain address";
    }
}

// A program update handed to the relaunch helper has not run yet: the run
// ends as handed over, never as a success.
TEST(UpdateService, HandedOverProgramUpdateIsNoSuccessYet) {
    prepare_actions();
    orvid::test::UpdateServer server;
    orvid::test::TempDir program;
    const std::string installer = "#!/bin/sh\nexit 0\n";
    server.put_file("setup.run", installer);
    orvid::test::write_file(program.file("ref"), installer);
    server.set_answer({{"status", "have_update"},
                       {"update_flavor", "version"},
                       {"dl_count", "1"},
                       {"download_link_0", server.file_url("setup.run")},
                       {"file_size_0", std::to_string(installer.size())},
                       {"file_hash_0", sha1_of(program.file("ref"))},
                       {"target_path_0", program.file("setup.run")},
                       {"ok_action_0", "auto_update"}});
    set_program_folder_for_updates(program.str());
    std::vector<std::string> handed;
    set_relaunch_launcher([&](const std::string& target, const std::string& params) {
        handed.push_back(target + " " + params + " " +
                         std::to_string(static_cast<int>(fsys::status(target).permissions())));
        return true;
    });
    auto rec = std::make_shared<TRecorder>();
    auto b = new_bundle(server, rec);
    ASSERT_TRUE(b->start_check_update_avail(updatecheck_software));
    // wait_for is used because obs_updating_shutdown is not among the statuses that wait_final
    // stops at.
    ASSERT_TRUE(rec->wait_for(obs_updating_shutdown)) << log_text(b);
    b->wait_idle();
    // The launcher refers to the local variable handed, so it has to be removed before the test
    // returns, and only once the bundle is idle. The program folder is process-wide too and is put
    // back for the tests that follow.
    set_relaunch_launcher(nullptr);
    set_program_folder_for_updates("");
    EXPECT_EQ(rec->statuses().back(), obs_updating_shutdown);
    // The mode is written in decimal: 0700 in octal is 7 * 64 = 448.
    EXPECT_EQ(handed, std::vector<std::string>{program.file("setup.run") + " /SILENT 448"}) << "mode 0700";
    const std::string text = log_text(b);
    EXPECT_NE(text.find("Update handed over: the installer runs once the program has ended"), std::string::npos)
        << text;
    EXPECT_EQ(text.find("Update success."), std::string::npos) << text;
}

TEST(UpdateService, AntiHammerCancelAndResume) {
    prepare_actions();
    orvid::test::UpdateServer server;
    auto rec = std::make_shared<TRecorder>();
    auto b = new_bundle(server, rec);
    // No answer has been set on the server yet, and its default one leads to obs_uptodate.
    ASSERT_TRUE(b->start_check_update_avail(updatecheck_automatic));
    ASSERT_EQ(rec->wait_final(), obs_uptodate);
    b->wait_idle();
    EXPECT_FALSE(b->start_check_update_avail(updatecheck_automatic)) << "a check runs only from ready";
    ASSERT_TRUE(b->reset());
    EXPECT_FALSE(b->start_check_update_avail(updatecheck_software)) << "5 minutes later: skipped";
    EXPECT_EQ(b->Status(), obs_updatecheck_ignored);
    EXPECT_NE(log_text(b).find("anti hammer: software search skipped"), std::string::npos);
    // The return value alone does not say that a check was sent; the status has to be read as
    // well. No reset() is needed here: unlike a check that ended in obs_uptodate, a skipped one
    // does not block the next call.
    EXPECT_TRUE(b->start_check_update_avail(updatecheck_lang_pack)) << "a skipped language check still says true";
    EXPECT_EQ(b->Status(), obs_updatecheck_ignored);

    // 21 minutes later the software check is sent; the client cancels the
    // offer and nothing is fetched until it resumes.
    orvid::test::TempDir target;
    server.put_file("c.bin", "abc");
    orvid::test::write_file(target.file("ref"), "abc");
    server.set_answer({{"status", "have_update"},
                       {"update_flavor", "version"},
                       {"product_version", "9.9"},
                       {"dl_count", "1"},
                       {"download_link_0", server.file_url("c.bin")},
                       {"file_hash_0", sha1_of(target.file("ref"))},
                       {"target_path_0", target.file("c.bin")}});
    // Moves the last search back in time instead of waiting. Times are in days and a day has 1440
    // minutes, so 21.0 / 1440 is 21 minutes.
    b->set_search_time_stamp(now_local_datetime() - 21.0 / 1440);
    rec->cancel_on_offer = true;
    ASSERT_TRUE(b->start_check_update_avail(updatecheck_software));
    ASSERT_TRUE(rec->wait_for(obs_update_available));
    b->wait_idle();
    // A cancel at the offer stops the run but keeps the offer, so the status stays at
    // obs_update_available and resume() can go on from there.
    EXPECT_EQ(b->Status(), obs_update_available);
    EXPECT_FALSE(fsys::exists(target.file("c.bin")));
    std::shared_ptr<IAvailableVersion> v;
    ASSERT_TRUE(b->have_update(v));
    EXPECT_EQ(v->version(), "9.9");
    auto reqs = server.requests();
    // Nothing was downloaded, so the last request is the check itself. It asks for "have_version",
    // where the first check of a bundle asks for "have_update".
    EXPECT_NE(reqs.back().find("\"t\": \"have_version\""), std::string::npos) << "a later check replaces t";
    // The recorder still holds obs_uptodate from the first check, and wait_final would return that
    // at once.
    rec->clear();
    ASSERT_TRUE(b->resume());
    ASSERT_EQ(rec->wait_final(), obs_updating_success) << log_text(b);
    b->wait_idle();
    EXPECT_EQ(orvid::test::read_file(target.file("c.bin")), "abc");
    // Once installed, the offer is gone: the call says false and also empties the pointer passed
    // in.
    EXPECT_FALSE(b->have_update(v));
    EXPECT_FALSE(v);
}

// Whatever node holds the update state's name is read through the reader of
// the program's own files: one it refuses is logged with its reason, the
// check is due as without a state, and its answer replaces the node.
TEST(UpdateService, RefusedStateFileIsLoggedAndReplaced) {
    prepare_actions();
    orvid::test::UpdateServer server;
    const std::string state = server.dir().file("config/Yuq/Online/oupdate_1F");
    // No check has saved anything yet, so the folder has to be made before a node can be put in
    // it.
    fsys::create_directories(fsys::path(state).parent_path());
    struct Case {
        const char* why;
        std::function<void()> make;
        const char* reason;
    };
    // A plain read of the first two would never end: opening a FIFO waits for a writer, and
    // /dev/zero has no end. The ASSERT inside each lambda leaves only that lambda, not the test.
    const Case cases[] = {
        {"a FIFO", [&] { ASSERT_EQ(::mkfifo(state.c_str(), 0600), 0); },
         "the file is not a regular file (a FIFO)"},
        {"a link to a device", [&] { ASSERT_EQ(::symlink("/dev/zero", state.c_str()), 0); },
         "the file is not a regular file (a character device)"},
        {"a 6 GB (sparse) file",
         [&] {
             orvid::test::write_file(state, "[update]\nstatus=1\n");
             // Extends the file without writing data, so it takes up next to no disk space. 6LL <<
             // 30 is 6442450944, the size named in the expected reason, and the LL keeps the shift
             // from overflowing an int.
             ASSERT_EQ(::truncate(state.c_str(), 6LL << 30), 0);
         },
         "the file is too large (6442450944 bytes, at most 1048576)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        // Clears away the state saved by the row before, as mkfifo and symlink fail when the name
        // exists. For a link, remove deletes the link and not the device it names.
        fsys::remove(state);
        c.make();
        auto rec = std::make_shared<TRecorder>();
        auto b = new_bundle(server, rec);
        // A daily rule: a state read as empty would say "not due".
        b->SetRules(UpdateRule_Daily);
        ASSERT_TRUE(b->start_check_update_avail(updatecheck_automatic)) << log_text(b);
        ASSERT_EQ(rec->wait_final(), obs_uptodate) << log_text(b);
        b->wait_idle();
        const std::string line = "The update state file \"" + state + "\" was not read: " + c.reason;
        EXPECT_NE(log_text(b).find(line), std::string::npos) << log_text(b);
        // lstat looks at the node itself. stat would follow a link that had been left in place and
        // describe its target instead.
        struct stat st {};
        ASSERT_EQ(::lstat(state.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode)) << "the node was replaced by the state";
        // Shows that the large file was replaced and not written over at its start, which would
        // have kept its 6 GB length.
        EXPECT_LT(st.st_size, 4096);
        TIniFile saved(state);
        ASSERT_TRUE(saved.loaded()) << saved.last_error();
        EXPECT_EQ(saved.read_integer("update", "status", -1), obs_uptodate);
        // One rename: nothing but the state is left in its folder.
        int entries = 0;
        // Catches a temporary file left beside the state: the directory must hold this one entry
        // and no other.
        for (const auto& e : fsys::directory_iterator(fsys::path(state).parent_path())) {
            ++entries;
            EXPECT_EQ(e.path().string(), state);
        }
        EXPECT_EQ(entries, 1);
    }
}

// A network failure, a refused answer or a missing configuration ends one
// check, not the checks of the run: the next one is sent again.
TEST(UpdateService, FailedChecksDoNotStopLaterOnes) {
    prepare_actions();
    auto rec = std::make_shared<TRecorder>();
    orvid::test::UpdateServer server;
    // The keys are a process-wide setting, so the right ones are kept here to be put back before
    // the last check.
    const auto trusted = orvid::net::get_online_verification_keys();
    // A key the server did not sign with.
    orvid::net::set_online_verification_keys({{"K", std::vector<uint8_t>(128, 0xC3), {0x01, 0x00, 0x01}}});
    auto b = new_bundle(server, rec);
    ASSERT_TRUE(b->start_check_update_avail(updatecheck_automatic));
    // An answer that fails verification ends like one that never came. It reached the server as a
    // request, though, which is why the count below is 1.
    EXPECT_EQ(rec->wait_final(), obs_net_error);
    b->wait_idle();
    EXPECT_NE(log_text(b).find("invalid/unsigned data"), std::string::npos) << log_text(b);
    EXPECT_FALSE(fsys::exists(server.dir().file("config/Yuq/Online/oupdate_1F"))) << "nothing saved";

    // No server configured: nothing is sent, the status says so.
    set_update_server_base("");
    rec->clear();
    // Without a server address the call itself fails and reports the status, so there is no run to
    // wait for. The earlier obs_net_error was cleared from the recorder to let the complete list
    // be compared.
    EXPECT_FALSE(b->start_check_update_avail(updatecheck_automatic));
    EXPECT_EQ(b->Status(), obs_no_server);
    EXPECT_EQ(rec->statuses(), (std::vector<EOnlineBundleStatus>{obs_no_server}));
    EXPECT_EQ(server.requests().size(), 1u);
    EXPECT_NE(log_text(b).find("No update server configured"), std::string::npos);

    // Configured again, with the right key: the next check is sent and read.
    set_update_server_base(server.base());
    orvid::net::set_online_verification_keys(trusted);
    rec->clear();
    // No reset() comes before this call: neither obs_net_error nor obs_no_server keeps a bundle
    // from checking again.
    ASSERT_TRUE(b->start_check_update_avail(updatecheck_automatic));
    EXPECT_EQ(rec->wait_final(), obs_uptodate) << log_text(b);
    b->wait_idle();
    EXPECT_EQ(server.requests().size(), 2u);
    EXPECT_TRUE(b->reset());
}

// A check whose server trickles its answer (a header line a second) is given
// up on demand: it ends at once as one the server did not answer, logged as
// such, and the next check is sent and read as usual.
TEST(UpdateService, CheckGivenUpEndsAsANetworkFailure) {
    prepare_actions();
    orvid::test::UpdateServer server;
    auto rec = std::make_shared<TRecorder>();
    auto b = new_bundle(server, rec);
    EXPECT_FALSE(b->abort_check()) << "no check runs";
    // The slow answer lasts longer than the 20 seconds allowed further down, so the check cannot
    // pass by the answer ending on its own.
    server.set_trickle(120);
    ASSERT_TRUE(b->start_check_update_avail(updatecheck_automatic));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Waits until the request has reached the server, so that the abort meets an exchange under
    // way and not one still to be sent. The deadline keeps a check that sends nothing from hanging
    // the test.
    while (server.requests().empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(b->Status(), obs_checking_update);
    ASSERT_TRUE(b->abort_check());
    EXPECT_EQ(rec->wait_final(20000), obs_net_error) << "well before the trickle's end";
    b->wait_idle();
    EXPECT_NE(log_text(b).find("the update server is not responding"), std::string::npos) << log_text(b);
    EXPECT_FALSE(b->abort_check()) << "ended: nothing left to give up";

    server.set_trickle(0);
    // Removes the obs_net_error of the aborted check, which wait_final would otherwise return for
    // the next one.
    rec->clear();
    ASSERT_TRUE(b->start_check_update_avail(updatecheck_automatic));
    EXPECT_EQ(rec->wait_final(), obs_uptodate) << log_text(b);
    b->wait_idle();
}

// The downloaded file takes the target's name in one rename: when that
// rename fails, the old file is still there, whole.
TEST(UpdateService, ReplacingAFileIsOneRename) {
    prepare_actions();
    orvid::test::UpdateServer server;
    orvid::test::TempDir target;
    const std::string content = "new component";
    server.put_file("comp.bin", content);
    orvid::test::write_file(target.file("ref"), content);
    const std::string dest = target.file("comp.bin");
    orvid::test::write_file(dest, "old version");
    server.set_answer({{"status", "have_update"},
                       {"dl_count", "1"},
                       {"download_link_0", server.file_url("comp.bin")},
                       {"file_size_0", std::to_string(content.size())},
                       {"file_hash_0", sha1_of(target.file("ref"))},
                       {"target_path_0", dest}});
    auto rec = std::make_shared<TRecorder>();
    auto b = new_bundle(server, rec);
    // Makes the rename fail with a permission error, as on a file the user may not replace. The
    // fault is process-wide and must stay set until the run is idle; it is lifted before the
    // results are compared and before the second run.
    orvid::fs::set_move_rename_fault(EACCES);
    ASSERT_TRUE(b->start_check_update_avail(updatecheck_software));
    const auto final_status = rec->wait_final();
    b->wait_idle();
    orvid::fs::set_move_rename_fault(0);
    EXPECT_EQ(final_status, obs_updating_failed);
    EXPECT_EQ(orvid::test::read_file(dest), "old version");
    EXPECT_NE(log_text(b).find("update error: Cannot copy/rename new file"), std::string::npos) << log_text(b);

    // Without the fault: replaced, no ".old" or ".part" beside it.
    auto rec2 = std::make_shared<TRecorder>();
    // The same answer and target are used again with a new bundle, so the lifted fault is what
    // differs in the install. The new recorder starts empty and cannot report the earlier failure.
    auto b2 = new_bundle(server, rec2);
    ASSERT_TRUE(b2->start_check_update_avail(updatecheck_software));
    EXPECT_EQ(rec2->wait_final(), obs_updating_success) << log_text(b2);
    b2->wait_idle();
    EXPECT_EQ(orvid::test::read_file(dest), content);
    EXPECT_FALSE(fsys::exists(dest + ".old"));
    EXPECT_FALSE(fsys::exists(dest + ".part"));
}

TEST(UpdateService, ElevatedInstallGoesThroughTheInstaller) {
    prepare_actions();
    orvid::test::UpdateServer server;
    orvid::test::TempDir bin;
    const std::string inst = bin.file("yuq_install_engine");
    orvid::test::write_file(inst, "#!/bin/sh\nORVID_FAKE_INSTALLER=serve exec \"" + self_exe() + "\" \"$@\"\n");
    fsys::permissions(inst, fsys::perms::owner_all);
    // Drops the shared client before the folder changes, so that one set up by an earlier test is
    // not used with its old folder.
    release_installer_client();
    set_installer_search_folder(bin.str());
    // setup.run is never put on the server, and the answer carries no digest. The run can
    // therefore only succeed through the installer program, which gets the link and is the one to
    // fetch it.
    auto offer = [&](const std::string& link) {
        server.set_answer({{"status", "have_update"},
                           {"dl_count", "1"},
                           {"download_link_0", link},
                           {"file_size_0", "10"},
                           {"target_path_0", bin.file("setup.run")},
                           {"ok_action_0", "install $(target_path) /S"}});
    };
    offer(server.file_url("setup.run"));
    // The program's folder is one this user cannot write: the installer
    // replaces files only the installer program may.
    set_program_folder_for_updates("/proc/orvid-program");
    auto rec = std::make_shared<TRecorder>();
    auto b = new_bundle(server, rec);
    ASSERT_TRUE(b->start_check_update_avail(updatecheck_software));
    ASSERT_EQ(rec->wait_final(), obs_updating_success) << log_text(b);
    b->wait_idle();
    EXPECT_TRUE(b->ElevationRequired());
    // The report comes from the fake installer, so this line proves that the operation went
    // through it and that its result was read back.
    EXPECT_NE(log_text(b).find("Elevated installer report: installed"), std::string::npos) << log_text(b);
    release_installer_client();

    // A plain http link is not handed to the installer program either.
    offer("http://127.0.0.1:9/setup.run");
    auto rec_plain = std::make_shared<TRecorder>();
    auto b_plain = new_bundle(server, rec_plain);
    ASSERT_TRUE(b_plain->start_check_update_avail(updatecheck_software));
    ASSERT_EQ(rec_plain->wait_final(), obs_updating_failed);
    b_plain->wait_idle();
    const std::string plain_text = log_text(b_plain);
    EXPECT_NE(plain_text.find("download error: not a secure address"), std::string::npos) << plain_text;
    const std::string installed = "Elevated installer report: installed";
    // The first and last positions are equal when the text occurs once, and also when it does not
    // occur at all.
    EXPECT_EQ(plain_text.find(installed), plain_text.rfind(installed)) << "only the first run reached the installer";
    release_installer_client();

    // Without the installer program.
    offer(server.file_url("setup.run"));
    orvid::test::TempDir none;
    // An empty folder stands for a program shipped without its installer. The client was released
    // just before, so the new folder takes effect.
    set_installer_search_folder(none.str());
    auto rec2 = std::make_shared<TRecorder>();
    auto b2 = new_bundle(server, rec2);
    ASSERT_TRUE(b2->start_check_update_avail(updatecheck_software));
    ASSERT_EQ(rec2->wait_final(), obs_updating_failed);
    b2->wait_idle();
    EXPECT_NE(log_text(b2).find("Elevated installer core failed to start"), std::string::npos) << log_text(b2);
    EXPECT_NE(log_text(b2).find("The installer program is absent"), std::string::npos) << log_text(b2);
    // Puts the shared client and the program folder back, since both are process-wide and would
    // change how later tests install.
    release_installer_client();
    set_program_folder_for_updates("");
}

TEST(UpdateService, CancelDuringTheDownloads) {
    prepare_actions();
    orvid::test::UpdateServer server;
    orvid::test::TempDir target;
    const std::string content(200000, 'q');
    server.put_file("big.bin", content);
    orvid::test::write_file(target.file("ref"), content);
    const std::string marker = target.file("cleanup");
    orvid::test::write_file(marker, "");
    // The answer gives no file size, only a digest, so a size mismatch cannot be what ends this
    // run.
    server.set_answer({{"status", "have_update"},
                       {"dl_count", "1"},
                       {"download_link_0", server.file_url("big.bin")},
                       {"file_hash_0", sha1_of(target.file("ref"))},
                       {"target_path_0", target.file("big.bin")},
                       {"ko_action_0", "clean " + marker}});
    auto rec = std::make_shared<TRecorder>();
    // The recorder cancels from within the obs_downloading notice, so the cancel falls in the
    // download phase without depending on how fast the transfer is.
    rec->cancel_on_download = true;
    auto b = new_bundle(server, rec);
    ASSERT_TRUE(b->start_check_update_avail(updatecheck_software));
    // Unlike a cancel at the offer, which leaves the update available for resume(), a cancel at
    // this stage ends the run as failed.
    ASSERT_EQ(rec->wait_final(), obs_updating_failed);
    b->wait_idle();
    EXPECT_FALSE(fsys::exists(target.file("big.bin")));
    EXPECT_TRUE(fsys::exists(marker)) << "a cancelled run stops before the cleanup scripts";
    const std::string text = log_text(b);
    EXPECT_NE(text.find("Update cancelled by user."), std::string::npos) << text;
    EXPECT_EQ(text.find("download error"), std::string::npos) << "no error entry after a cancel";
}
