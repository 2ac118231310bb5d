// The answer cache of the signed client: file names, rules and policies.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <condition_variable>
#include <ctime>
#include <filesystem>
#include <mutex>

#include "fs/system_info.h"
#include "net/online_client.h"
#include "net/signed_server.h"
#include "support/scoped_env.h"

namespace orvid::net {
namespace {

using test::SignedServer;
namespace stdfs = std::filesystem;

// Builds the request used throughout: "query" is marked as a cache key and so shapes the file
// name, while "noise" is sent along without affecting it. Tests give different query values to get
// separate files.
std::shared_ptr<INetRequest> cached_request(const std::string& url, const std::string& query_value) {
    auto r = new_internet_post_request();
    r->SetUrl(url);
    r->SetPostParam("query", query_value, true, EF_URL);
    r->SetPostParam("noise", "anything", false, EF_URL);
    r->SetCacheBaseName("upd", nullptr);
    return r;
}

// Works before anything was sent, because the name depends on the request alone. A failure is
// reported but does not stop the test, and the path is then empty.
std::string cache_path(const std::shared_ptr<INetRequest>& r) {
    std::string path;
    EXPECT_TRUE(r->BuildCachePath(path));
    return path;
}

// Gives Unix time in seconds as decimal text; a negative argument gives a moment in the past.
std::string now_plus(int64_t seconds) { return std::to_string(static_cast<int64_t>(std::time(nullptr)) + seconds); }

TEST(AnswerCache, FileNames) {
    test::TempDir dir;
    test::ScopedEnv env;
    // The cache folder is derived from this variable, so the expected paths lie inside the
    // temporary directory.
    env.set("XDG_CONFIG_HOME", dir.file("config"));
    auto a = cached_request("http://127.0.0.1:1/", "one");
    auto b = cached_request("http://127.0.0.1:1/", "two");
    auto a2 = cached_request("http://127.0.0.1:1/", "one");
    a2->SetPostParam("noise", "other", false, EF_URL);
    auto plain = new_internet_post_request();
    plain->SetPostParam("noise", "anything", false, EF_URL);

    std::string path;
    // Without a base name no path can be built, and the call reports this by returning false.
    EXPECT_FALSE(plain->BuildCachePath(path)) << "no base name, no cache";
    plain->SetCacheBaseName("upd", nullptr);

    const std::string pa = cache_path(a), pb = cache_path(b), pa2 = cache_path(a2), pp = cache_path(plain);
    EXPECT_EQ(stdfs::path(pa).parent_path(), stdfs::path(dir.file("config/Yuq/Online")));
    EXPECT_NE(pa, pb) << "cache keys with other values";
    EXPECT_EQ(pa, pa2) << "a parameter that is no cache key never changes the name";
    EXPECT_EQ(stdfs::path(pp).filename(), "upd") << "no cache key: no suffix";
    const std::string name = stdfs::path(pa).filename().string();
    // Twelve characters are the four of "upd_" and eight hexadecimal digits in upper case; the
    // search for other characters therefore starts at position 4.
    ASSERT_EQ(name.size(), 12u);
    EXPECT_EQ(name.substr(0, 4), "upd_");
    EXPECT_EQ(name.find_first_not_of("0123456789ABCDEF", 4), std::string::npos) << name;

    // The first call removes the name and returns true; the second finds none left to remove.
    EXPECT_TRUE(plain->ClearCacheBaseName());
    EXPECT_FALSE(plain->ClearCacheBaseName());
}

// Stores one answer and then replays it under each policy, with a live or a dead server, to show
// which source wins. At the end an answer without permission to cache takes the file away again.
TEST(AnswerCache, AcceptedAnswerIsStoredAndServedByPolicy) {
    SignedServer server;
    server.trust_server_key();
    auto r = cached_request(server.url("ok?local=allow"), "one");
    const std::string path = cache_path(r);

    // ncp_cache_only without a file: no answer, no network.
    EXPECT_FALSE(r->execute(false, ncp_cache_only));
    EXPECT_EQ(r->GetStatus(), NRS_NO_ANSWER);
    EXPECT_TRUE(server.requests().empty());

    // The server's answer is stored as the envelope's content, byte for byte.
    ASSERT_TRUE(r->init());
    ASSERT_TRUE(r->execute(false, ncp_net_only));
    EXPECT_FALSE(r->GetResponseFronCache());
    const std::string stored = test::read_file(path);
    // rfind with position 0 can only match at the start, so this is a prefix test. The stored
    // content begins with an empty line.
    EXPECT_EQ(stored.rfind("\np_noise==?URL?=anything\n", 0), 0u) << stored;
    EXPECT_NE(stored.find("signki=K\nsignd="), std::string::npos);
    EXPECT_EQ(stored.find("YUQ RESPONSE"), std::string::npos);
    EXPECT_EQ(stored.find("text"), std::string::npos);

    struct Case {
        ENetRequestCachePolicy policy;
        std::string url;
        bool from_cache;
        // Running total of requests the server has seen, not the number for one case. It starts at
        // 1 from the exchange above, so the order of the cases matters.
        std::size_t requests_after;
        const char* why;
    };
    const Case cases[] = {
        {ncp_cache_or_net, server.url("ok?local=allow"), true, 1, "fresh file: the server is not asked"},
        {ncp_cache_only, SignedServer::dead_url(), true, 1, "file alone"},
        {ncp_net_or_cache, SignedServer::dead_url(), true, 1, "server down: the file answers"},
        {ncp_net_or_cache, server.url("ok?local=allow"), false, 2, "server up: the server answers"},
        {ncp_net_only, server.url("ok?local=allow"), false, 3, "server only"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        ASSERT_TRUE(r->init());
        // Only the address changes, and the dead one still finds the stored file: the URL plays no
        // part in the file name.
        r->SetUrl(c.url);
        EXPECT_TRUE(r->execute(false, c.policy));
        EXPECT_EQ(r->GetStatus(), NRS_VALID_ANSWER);
        // Expected for cached answers as well, since the signature is stored with the content and
        // checked again on loading.
        EXPECT_EQ(r->GetSignatureStatus(), SS_SIGNED);
        EXPECT_EQ(r->GetResponseFronCache(), c.from_cache);
        EXPECT_FALSE(r->GetCacheIsRotten());
        EXPECT_EQ(r->GetResponseValue("p_query"), "one");
        EXPECT_EQ(server.requests().size(), c.requests_after);
    }
    // The failed exchange stays visible beside the cached answer.
    ASSERT_TRUE(r->init());
    // The file supplies a valid answer, yet the HTTP status stays at 600 from the failed exchange,
    // so a caller can still see that the server was not reached.
    r->SetUrl(SignedServer::dead_url());
    EXPECT_TRUE(r->execute(false, ncp_net_or_cache));
    EXPECT_EQ(r->GetHttpStatusCode(), 600);

    // An accepted answer that does not allow caching removes the file.
    ASSERT_TRUE(r->init());
    // This URL lacks local=allow. The answer itself is accepted, but keeping the older file would
    // let an outdated permission live on.
    r->SetUrl(server.url("ok"));
    ASSERT_TRUE(r->execute(false, ncp_net_only));
    EXPECT_FALSE(stdfs::exists(path));
    ASSERT_TRUE(r->init());
    EXPECT_FALSE(r->execute(false, ncp_cache_only));
}

// Each case gets a properly signed answer whose caching rule cannot be met. Loading must refuse it
// and delete the file, so that the next request goes to the server.
TEST(AnswerCache, BrokenRulesDeleteTheFile) {
    SignedServer server;
    server.trust_server_key();
    struct Case {
        std::string query;
        const char* why;
    };
    // In the first case the answer was signed 100 seconds ago and may live for 50, so it ended 50
    // seconds ago. In the fourth the signing time lies 7200 seconds ahead, which means the local
    // clock cannot be relied on.
    const Case cases[] = {
        {"local=allow&local_duration=50&signts=" + now_plus(-100), "duration run out"},
        {"local=allow&local_validity=" + now_plus(-1), "validity passed"},
        {"local=allow&local_duration=x", "duration not a number"},
        {"local=allow&signts=" + now_plus(7200), "local clock two hours behind, no trusted time"},
        {"local=allow&local_target=1", "fetched on another machine"},
        {"local=allow&local_hash=abcd", "hash without a program file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        // Using the description as the query value gives each case its own cache file.
        auto r = cached_request(server.url("ok?" + c.query), c.why);
        const std::string path = cache_path(r);
        ASSERT_TRUE(r->execute(false, ncp_net_only));
        // The rules are applied on loading and not on storing, so the file must exist here.
        // Without this check its absence later would prove nothing.
        ASSERT_TRUE(stdfs::exists(path));
        ASSERT_TRUE(r->init());
        EXPECT_FALSE(r->load_cached(false));
        EXPECT_EQ(r->GetStatus(), NRS_NO_ANSWER);
        EXPECT_FALSE(stdfs::exists(path));
        // Next time the server is asked again.
        const std::size_t before = server.requests().size();
        ASSERT_TRUE(r->init());
        // The file is gone, so this policy falls through to the network. The same rule is broken
        // again in the new answer, but it does not matter for an answer that comes straight from
        // the server.
        EXPECT_TRUE(r->execute(false, ncp_cache_or_net));
        EXPECT_FALSE(r->GetResponseFronCache());
        EXPECT_EQ(server.requests().size(), before + 1);
    }
    // The same machine passes.
    char hex[20];
    // The target is compared with the machine hash written in hexadecimal. A 64-bit value needs at
    // most 16 digits and the terminator, which fits the 20 bytes.
    std::snprintf(hex, sizeof hex, "%llx", static_cast<unsigned long long>(fs::get_machine_hash()));
    auto r = cached_request(server.url(std::string("ok?local=allow&local_target=") + hex), "same machine");
    ASSERT_TRUE(r->execute(false, ncp_net_only));
    ASSERT_TRUE(r->init());
    EXPECT_TRUE(r->load_cached(false));
    EXPECT_TRUE(r->GetResponseFronCache());
}

// A file whose signature fails is treated differently from one with a broken rule: it is refused
// but stays on disk, and it gives no answer under any of the policies tried here.
TEST(AnswerCache, TamperedFileIsRefusedAndLeft) {
    SignedServer server;
    server.trust_server_key();
    auto r = cached_request(server.url("ok?local=allow"), "one");
    const std::string path = cache_path(r);
    ASSERT_TRUE(r->execute(false, ncp_net_only));
    std::string stored = test::read_file(path);
    const auto at = stored.find("p_query==?URL?=one");
    ASSERT_NE(at, std::string::npos);
    // "p_query==?URL?=" is 15 characters long, so this offset hits the first letter of the value
    // and turns "one" into "Xne". The length stays the same and only the signature can reveal the
    // change.
    stored[at + 15] = 'X';
    test::write_file(path, stored);

    ASSERT_TRUE(r->init());
    EXPECT_FALSE(r->load_cached(false));
    EXPECT_EQ(r->GetStatus(), NRS_NO_ANSWER);
    EXPECT_TRUE(stdfs::exists(path));

    // Even an answer that accepts unsigned ones refuses a cached one whose signature fails.
    r->SetOptionalSignature(true);
    ASSERT_TRUE(r->init());
    // With the server out of reach the policy falls back to the file, which must still be refused.
    r->SetUrl(SignedServer::dead_url());
    EXPECT_FALSE(r->execute(false, ncp_net_or_cache));
    EXPECT_EQ(r->GetStatus(), NRS_NO_ANSWER);
    EXPECT_EQ(r->GetHttpStatusCode(), 600);

    // Refused before the network, which fails too: nothing of the file is left as an answer.
    ASSERT_TRUE(r->init());
    // The dead URL set above survives init, so both sources fail. The checks below make sure that
    // the refused content did not stay behind in the request.
    EXPECT_FALSE(r->execute(false, ncp_cache_or_net));
    EXPECT_EQ(r->GetStatus(), NRS_NO_ANSWER);
    EXPECT_FALSE(r->GetResponseFronCache());
    EXPECT_FALSE(r->HaveResponse("raw_response"));
    EXPECT_TRUE(stdfs::exists(path));
}

// Lines appended to a cached file after its signature are not signed: they
// never decide a cache rule, whatever they say.
TEST(AnswerCache, LinesAfterTheSignatureDecideNothing) {
    SignedServer server;
    server.trust_server_key();
    char here[20];
    // The same hexadecimal form as the rule uses, so the appended line would satisfy it if it were
    // read.
    std::snprintf(here, sizeof here, "%llx", static_cast<unsigned long long>(fs::get_machine_hash()));
    struct Case {
        std::string query;
        std::string appended;
        const char* why;
    };
    // Each appended line repeats the key of a signed rule with a value that would pass. If the
    // last line won, or any line after the signature counted, the file would be accepted.
    const Case cases[] = {
        {"local=allow&local_target=1", std::string("local_target=") + here + "\n",
         "fetched on another machine, claimed for this one"},
        {"local=allow&local_validity=" + now_plus(-1), "local_validity=" + now_plus(3600) + "\n",
         "expired, claimed valid for an hour"},
        {"local=allow&signts=" + now_plus(7200), "signts=" + now_plus(0) + "\n", "signed in the future, claimed now"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        auto r = cached_request(server.url("ok?" + c.query), c.why);
        const std::string path = cache_path(r);
        ASSERT_TRUE(r->execute(false, ncp_net_only));
        const std::string stored = test::read_file(path);
        // The file must end with a line break, or the appended text would become part of the last
        // line and not a line of its own.
        ASSERT_EQ(stored.back(), '\n');
        test::write_file(path, stored + c.appended);
        ASSERT_TRUE(r->init());
        EXPECT_FALSE(r->load_cached(false));
        EXPECT_EQ(r->GetStatus(), NRS_NO_ANSWER);
        // The deletion also shows that the signature still matched, because a file with a failed
        // signature would have been left in place.
        EXPECT_FALSE(stdfs::exists(path)) << "the signed rule still holds: the file goes";
    }
    // An appended line is not even readable from an accepted cached answer.
    auto r = cached_request(server.url("ok?local=allow"), "extra");
    const std::string path = cache_path(r);
    ASSERT_TRUE(r->execute(false, ncp_net_only));
    // One line competes with a signed key and the other brings a new one. The signed value "extra"
    // must win, and the new key must not be found at all.
    test::write_file(path, test::read_file(path) + "p_query=forged\nextra=1\n");
    ASSERT_TRUE(r->init());
    EXPECT_TRUE(r->load_cached(false));
    EXPECT_EQ(r->GetResponseValue("p_query"), "extra");
    EXPECT_FALSE(r->HaveResponse("extra"));
}

// Freshness is a softer limit than validity: an answer past it sends the client to the server
// first but remains usable when the server cannot be reached.
TEST(AnswerCache, StaleAnswerAsksTheServerAndStillServes) {
    SignedServer server;
    server.trust_server_key();
    // The freshness limit passed ten seconds ago and is fixed in the URL, so the copy stored by
    // the second exchange is stale as well.
    auto r = cached_request(server.url("ok?local=allow&local_fresh=" + now_plus(-10)), "one");
    ASSERT_TRUE(r->execute(false, ncp_net_only));
    ASSERT_EQ(server.requests().size(), 1u);

    // Stale: the server is asked and answers.
    ASSERT_TRUE(r->init());
    EXPECT_TRUE(r->execute(false, ncp_cache_or_net));
    EXPECT_FALSE(r->GetResponseFronCache());
    EXPECT_EQ(server.requests().size(), 2u);

    // Stale and the server unreachable: the stale answer is valid.
    ASSERT_TRUE(r->init());
    r->SetUrl(SignedServer::dead_url());
    // The stale file is kept as a fallback. Status and source look like any cached answer, and
    // only the rotten flag and the HTTP status tell that the server was tried in vain.
    EXPECT_TRUE(r->execute(false, ncp_cache_or_net));
    EXPECT_EQ(r->GetStatus(), NRS_VALID_ANSWER);
    EXPECT_TRUE(r->GetResponseFronCache());
    EXPECT_TRUE(r->GetCacheIsRotten());
    EXPECT_EQ(r->GetHttpStatusCode(), 600);
}

TEST(AnswerCache, LoadCachedAsyncAndClearing) {
    SignedServer server;
    server.trust_server_key();
    auto one = cached_request(server.url("ok?local=allow"), "one");
    auto two = cached_request(server.url("ok?local=allow"), "two");
    ASSERT_TRUE(one->execute(false, ncp_net_only));
    ASSERT_TRUE(two->execute(false, ncp_net_only));
    // Lies in the cache folder without the "upd" base name, to show that clearing goes by name and
    // does not empty the folder.
    test::write_file(server.cache_folder() + "/other", "x");

    ASSERT_TRUE(one->init());
    // The notifier may be called from another thread, so the lock guards seen and the condition
    // variable wakes the test. The callback uses these locals by reference, so they must still
    // exist when it runs.
    std::mutex lock;
    std::condition_variable cv;
    std::vector<ENetRequestStatus> seen;
    struct Notifier : INetRequestNotifier {
        std::function<void(ENetRequestStatus)> f;
        void NetRequestNotification(const std::shared_ptr<INetRequest>&, ENetRequestStatus s) override { f(s); }
    };
    auto n = std::make_shared<Notifier>();
    n->f = [&](ENetRequestStatus s) {
        std::lock_guard g(lock);
        seen.push_back(s);
        cv.notify_all();
    };
    one->RegisterNotifier(n);
    ASSERT_TRUE(one->load_cached(true));
    {
        std::unique_lock g(lock);
        // The predicate covers notices that arrived before the wait began as well as spurious
        // wake-ups. Two are expected, pending and then the result, and the time limit keeps a lost
        // one from hanging the test.
        ASSERT_TRUE(cv.wait_for(g, std::chrono::seconds(20), [&] { return seen.size() >= 2; }));
    }
    EXPECT_EQ(seen, (std::vector<ENetRequestStatus> {NRS_PENDING, NRS_VALID_ANSWER}));
    EXPECT_EQ(one->GetResponseValue("p_query"), "one");
    EXPECT_TRUE(one->GetResponseFronCache());

    // The result tells whether a file was removed, so the second call returns false.
    EXPECT_TRUE(two->DeleteCached());
    EXPECT_FALSE(two->DeleteCached());
    ASSERT_TRUE(two->init());
    // Fetched again so that the files of both requests exist when the cache is cleared through
    // just one of them.
    ASSERT_TRUE(two->execute(false, ncp_net_only));
    // Both "upd_*" files go; the file of another name stays.
    EXPECT_EQ(one->ClearAllLocalCache(), 2);
    EXPECT_TRUE(stdfs::exists(server.cache_folder() + "/other"));
}

}  // namespace
}  // namespace orvid::net
