// The signed POST client against a local server that signs with openssl.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <thread>

#include "base/encoding.h"
#include "net/http_client.h"
#include "net/online_client.h"
#include "net/signed_server.h"

namespace orvid::net {
namespace {

using test::SignedServer;

// Runs the signed POST client against local servers and checks status, signature verdict, answer
// values and the form that was sent. Tests that expect a signed answer first install the server's
// key, then execute a request and look at both ends: the request object for the answer, and the
// server's log, one JSON text per exchange, for what arrived. After an exchange a request must go
// through init before it executes again; its parameters, cookie and notifier stay. Asking for a
// log entry that is not there gives a null JSON value, so the comparison fails instead of the
// parser.
nlohmann::json request_log(const SignedServer& server, std::size_t index) {
    const auto lines = server.requests();
    if (index >= lines.size()) return {};
    return nlohmann::json::parse(lines[index]);
}

// "a" is added before "B" so that the sorted body differs from the order of the calls. The values
// hold a space, '&' and '=', which would break the form if they were sent without escapes.
std::shared_ptr<INetRequest> make_request(const std::string& url) {
    auto r = new_internet_post_request();
    r->SetUrl(url);
    r->SetPostParam("a", "one & two", false, EF_URL);
    r->SetPostParam("B", "x=y", false, EF_URL);
    return r;
}

TEST(SignedClient, ParameterOperations) {
    auto r = new_internet_post_request();
    EXPECT_EQ(r->GetStatus(), NRS_READY);
    EXPECT_EQ(r->GetHttpStatusCode(), 0);
    EXPECT_EQ(r->GetConnectionTimeout(), 15000);
    EXPECT_EQ(r->GetResponseTimeout(), 15000);
    EXPECT_EQ(r->GetHttpHeaders(),
              (TNetRequestHeaders {{"User-Agent", "YUQ-SOFTWARE-CLIENT/1.0"}, {"Accept", "text/utf-8, */*"}}));
    r->SetHttpHeaders({{"X-Test", "1"}});
    // Setting headers replaces the whole set: the default User-Agent and Accept are gone, not
    // merged.
    EXPECT_EQ(r->GetHttpHeaders(), (TNetRequestHeaders {{"X-Test", "1"}}));

    // As many pairs as the shorter array holds.
    r->SetPostParams({"k1", "k2", "k3"}, {"v1", "v 2"}, false, EF_BASE64);
    // The value was stored as base64, and GetPostValue gives it back decoded.
    EXPECT_EQ(r->GetPostValue("k2"), "v 2");
    // "k3" has no partner in the value array and is never stored, so the caller's default comes
    // back.
    EXPECT_EQ(r->GetPostValue("k3", "none"), "none");
    EXPECT_TRUE(r->ClearPostParam("k1"));
    EXPECT_EQ(r->GetPostValue("k1", "gone"), "gone");

    auto copy = new_internet_post_request();
    copy->SetPostParam("old", "x", false, EF_URL);
    copy->AssignPostParams(r);
    EXPECT_EQ(copy->GetPostValue("k2"), "v 2");
    // Assigning drops what the target held before, so "old" is no longer found.
    EXPECT_EQ(copy->GetPostValue("old", "replaced"), "replaced");
    r->ClearPostParams();
    EXPECT_EQ(r->GetPostValue("k2", "empty"), "empty");
    EXPECT_EQ(copy->GetPostValue("k2"), "v 2");
}

TEST(SignedClient, SignedAnswerIsAcceptedAndFormArrives) {
    SignedServer server;
    server.trust_server_key();
    auto r = make_request(server.url("ok?extra=text"));
    // Taken before the exchange, in whole seconds; the server's time can only be the same or
    // slightly later when both read one clock.
    const std::time_t before = std::time(nullptr);
    ASSERT_TRUE(r->execute(false, ncp_net_only));
    EXPECT_EQ(r->GetStatus(), NRS_VALID_ANSWER);
    EXPECT_EQ(r->GetSignatureStatus(), SS_SIGNED);
    EXPECT_EQ(r->GetHttpStatusCode(), 200);
    EXPECT_EQ(r->GetHttpStatusText(), "OK");
    // The server returns each form value under "p_" plus its key, which shows that the escapes
    // were undone correctly.
    EXPECT_EQ(r->GetResponseValue("p_a"), "one & two");
    EXPECT_EQ(r->GetResponseValue("p_B"), "x=y");
    EXPECT_EQ(r->GetResponseValue("extra"), "text");
    std::vector<uint8_t> bytes;
    ASSERT_TRUE(r->GetResponseBytes("signd", bytes));
    // 1024 bits are 128 bytes, so the base64 text was decoded before it was handed out.
    EXPECT_EQ(bytes.size(), 128u) << "the 1024-bit signature";
    // The raw text is kept for refused answers; an accepted one has only its parsed values.
    EXPECT_FALSE(r->HaveResponse("raw_response"));
    // The signature time is the server's clock, as a UTC date-time.
    const double expected = 25569.0 + static_cast<double>(before) / 86400.0;
    // The time counts days: a Unix time of 0 gives 25569.0 and one of 43200 gives 25569.5. The
    // tolerance is five seconds, written as a fraction of a day.
    EXPECT_NEAR(r->GetResponseTime(), expected, 5.0 / 86400.0);
    // Key order: upper case before lower case.
    const auto list = r->GetResponseList();
    // An assertion, because the lines below index the list and a shorter one would be read past
    // its end.
    ASSERT_GE(list.size(), 3u);
    // The server reports the cookie it was sent, and a first exchange has none.
    EXPECT_EQ(list[0], "cookie=");
    EXPECT_EQ(list[1], "extra=text");
    EXPECT_EQ(list[2], "p_B=x=y");

    const auto sent = request_log(server, 0);
    // '=' inside a value becomes "%3d", '&' becomes "%26" and a space becomes '+', while the
    // separators between pairs stay bare.
    EXPECT_EQ(sent["body"], "B=x%3dy&a=one+%26+two");
    EXPECT_EQ(sent["content_type"], "application/x-www-form-urlencoded; charset=utf-8");
    EXPECT_EQ(sent["user_agent"], "YUQ-SOFTWARE-CLIENT/1.0");
    EXPECT_EQ(sent["accept"], "text/utf-8, */*");
}

// Each variant of the server's answer, read without and with OptionalSignature.
TEST(SignedClient, EnvelopeAndSignatureVariants) {
    struct Case {
        const char* path;
        ENetRequestStatus strict;     // OptionalSignature false
        ENetRequestStatus optional;   // OptionalSignature true
        ESignatureStatus signature;
        const char* why;
    };
    // OptionalSignature forgives a signature that is absent or cannot be checked, not one that was
    // checked and failed: "tampered" and "wrongkey" are refused either way. "noclose" is unsigned
    // too, but its broken envelope is refused in both modes.
    const Case cases[] = {
        {"ok", NRS_VALID_ANSWER, NRS_VALID_ANSWER, SS_SIGNED, "signed, between markers"},
        {"nomarker", NRS_VALID_ANSWER, NRS_VALID_ANSWER, SS_SIGNED, "signed, no marker lines"},
        {"noclose", NRS_BAD_ANSWER, NRS_BAD_ANSWER, SS_UNSIGNED, "opening marker without closing one"},
        {"tampered", NRS_BAD_ANSWER, NRS_BAD_ANSWER, SS_INVALID, "a signed line changed"},
        {"wrongkey", NRS_BAD_ANSWER, NRS_BAD_ANSWER, SS_INVALID, "signed with another key"},
        {"nosig", NRS_BAD_ANSWER, NRS_VALID_ANSWER, SS_UNSIGNED, "no signature lines"},
        {"otherid", NRS_BAD_ANSWER, NRS_VALID_ANSWER, SS_UNSIGNED, "signature by an unknown key id"},
        {"notime", NRS_BAD_ANSWER, NRS_VALID_ANSWER, SS_UNSIGNED, "no signts: never checked"},
        {"trailer", NRS_VALID_ANSWER, NRS_VALID_ANSWER, SS_SIGNED, "lines after the signature"},
    };
    // One server serves all 18 exchanges, nine variants in two modes, since making its keys and
    // certificate is the slow part.
    SignedServer server;
    server.trust_server_key();
    for (const auto& c : cases) {
        for (bool optional : {false, true}) {
            SCOPED_TRACE(std::string(c.why) + (optional ? " (optional signature)" : ""));
            auto r = make_request(server.url(c.path));
            r->SetOptionalSignature(optional);
            const ENetRequestStatus want = optional ? c.optional : c.strict;
            // execute returns true just for a valid answer, so its result and GetStatus must
            // agree.
            EXPECT_EQ(r->execute(false, ncp_net_only), want == NRS_VALID_ANSWER);
            EXPECT_EQ(r->GetStatus(), want);
            EXPECT_EQ(r->GetSignatureStatus(), c.signature);
            // The HTTP exchange succeeds in every variant; a refusal comes from the content alone.
            EXPECT_EQ(r->GetHttpStatusCode(), 200);
            if (want == NRS_VALID_ANSWER) {
                // Only signed lines count: the trailer's "p_a=evil" cannot replace the signed value.
                EXPECT_EQ(r->GetResponseValue("p_a"), "one & two");
                EXPECT_FALSE(r->HaveResponse("extra"));
                // Without "signts" there is no signature time.
                EXPECT_EQ(r->GetResponseTime() != 0.0, std::string(c.path) != "notime");
            } else {
                // A refused answer leaves neither a time nor parsed values, so a caller cannot
                // take unverified data from the usual getters.
                EXPECT_EQ(r->GetResponseTime(), 0.0);
                EXPECT_FALSE(r->HaveResponse("p_a"));
                if (std::string(c.path) != "noclose") {
                    // A refused answer is kept whole for the caller to show.
                    const std::string raw = r->GetResponseValue("raw_response");
                    EXPECT_NE(raw.find("leading text"), std::string::npos);
                    // The value is still in its encoded form, which shows that the text was kept
                    // as received and not rebuilt from parsed pairs.
                    EXPECT_NE(raw.find("p_a==?URL?=one"), std::string::npos);
                }
            }
        }
    }
}

TEST(SignedClient, FailedExchanges) {
    SignedServer server;
    server.trust_server_key();
    struct Case {
        std::string url;
        int32_t code;
        ENetRequestStatus status;
        const char* error_prefix;
        const char* why;
    };
    // NRS_BAD_ANSWER goes with a code the server sent, NRS_NO_ANSWER with the client's own codes
    // from 600 up, used when no complete HTTP answer came. A broken-off answer counts as none,
    // even though part of it arrived.
    const Case cases[] = {
        {server.url("ok?status=404"), 404, NRS_BAD_ANSWER, "HTTP Status 404: Not Found", "HTTP status not 200"},
        {server.url("ok?status=500"), 500, NRS_BAD_ANSWER, "HTTP Status 500: Internal Server Error",
         "server error"},
        {SignedServer::dead_url(), 600, NRS_NO_ANSWER, "HTTP Status 600: ", "nothing listens"},
        {"gopher://127.0.0.1/", 601, NRS_NO_ANSWER, "HTTP Status 601: ", "address the client cannot use"},
        {server.url("cut"), 605, NRS_NO_ANSWER, "HTTP Status 605: ", "answer breaks off"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        auto r = make_request(c.url);
        EXPECT_FALSE(r->execute(false, ncp_net_only));
        EXPECT_EQ(r->GetStatus(), c.status);
        EXPECT_EQ(r->GetHttpStatusCode(), c.code);
        std::string error;
        // The "error" entry is made by the client, so callers find a failure in the same place as
        // answer values.
        ASSERT_TRUE(r->GetResponse("error", error));
        // rfind with position 0 can match only at the start, which makes this a prefix test.
        EXPECT_EQ(error.rfind(c.error_prefix, 0), 0u) << error;
        EXPECT_FALSE(r->GetHttpStatusText().empty());
    }
    // The body of an answer whose status is not 200 is not read: its own
    // "error" line is not seen.
    auto r = make_request(server.url("ok?status=403&error=denied"));
    // With the signature optional, a missing one cannot be the reason for the refusal; the HTTP
    // status alone decides.
    r->SetOptionalSignature(true);
    r->execute(false, ncp_net_only);
    EXPECT_EQ(r->GetStatus(), NRS_BAD_ANSWER);
    EXPECT_EQ(r->GetResponseValue("error"), "HTTP Status 403: Forbidden");
}

// An answer past the limit is not read further, on both paths: a failed
// read, and nothing of it kept.
TEST(SignedClient, OversizedAnswerIsNotKept) {
    orvid::test::PythonServer srv(std::string(ORVID_TEST_DATA_DIR) + "/net/http_server.py", {});
    for (const bool async : {false, true}) {
        SCOPED_TRACE(async ? "asynchronous" : "synchronous");
        auto r = make_request(srv.url("/chunked?size=" + std::to_string(kMaxAnswerBytes + 100000)));
        // This server does not sign, so the signature is made optional to leave the size as the
        // only cause of failure.
        r->SetOptionalSignature(true);
        std::mutex lock;
        std::condition_variable cv;
        bool done = false;
        // The callback is given on both paths. It captures locals by reference, so the test has to
        // wait for it before they go out of scope.
        r->execute(async, ncp_net_only, [&](const std::shared_ptr<INetRequest>&, ENetRequestStatus) {
            std::lock_guard g(lock);
            done = true;
            cv.notify_all();
        });
        {
            std::unique_lock g(lock);
            // On the synchronous path the callback may have run already; the predicate sees done
            // and returns without waiting for a notification that has passed.
            ASSERT_TRUE(cv.wait_for(g, std::chrono::seconds(30), [&] { return done; }));
        }
        EXPECT_EQ(r->GetStatus(), NRS_NO_ANSWER);
        EXPECT_EQ(r->GetHttpStatusCode(), 605);
        EXPECT_EQ(r->GetHttpStatusText(), "The answer is larger than " + std::to_string(kMaxAnswerBytes) + " bytes");
        EXPECT_FALSE(r->HaveResponse("raw_response"));
    }
}

TEST(SignedClient, SessionCookie) {
    SignedServer server;
    server.trust_server_key();
    auto r = make_request(server.url("ok"));
    EXPECT_EQ(r->Getsession_id(), "");
    ASSERT_TRUE(r->execute(false, ncp_net_only));
    EXPECT_EQ(r->Getsession_id(), "PHPSESSID=sess1");
    EXPECT_EQ(request_log(server, 0)["cookie"], "");

    struct Step {
        const char* set;  // nullptr: leave as it is
        const char* sent;
        const char* why;
    };
    // The order matters: each step starts from the session that the one before it left in the
    // request.
    const Step steps[] = {
        {nullptr, "PHPSESSID=sess1", "the server's cookie goes back"},
        {"abc", "PHPSESSID=abc", "a session set by the caller"},
        {"", "", "an empty session sends no cookie"},
    };
    // Log entry 0 belongs to the exchange above, so the steps begin at entry 1.
    std::size_t n = 1;
    for (const auto& s : steps) {
        SCOPED_TRACE(s.why);
        // The setter takes the bare id, "abc", while the getter and the header use
        // "PHPSESSID=abc".
        if (s.set) r->Setsession_id(s.set);
        // init readies the request again but keeps the session; otherwise the first step would
        // send no cookie.
        ASSERT_TRUE(r->init());
        ASSERT_TRUE(r->execute(false, ncp_net_only));
        EXPECT_EQ(request_log(server, n++)["cookie"], s.sent);
        EXPECT_EQ(r->GetResponseValue("cookie"), s.sent);
    }
    // The last exchange sent none, so the server handed out a new one.
    EXPECT_EQ(r->Getsession_id(), "PHPSESSID=sess2");
}

// Records every notification.
struct Recorder : INetRequestNotifier {
    std::mutex lock;
    std::condition_variable cv;
    std::vector<ENetRequestStatus> seen;
    void NetRequestNotification(const std::shared_ptr<INetRequest>&, ENetRequestStatus s) override {
        // Asynchronous requests notify from another thread while the test waits, so the list is
        // changed under the lock that wait_for uses.
        std::lock_guard g(lock);
        seen.push_back(s);
        cv.notify_all();
    }
    bool wait_for(std::size_t count) {
        std::unique_lock g(lock);
        // Waits for at least the count, so a notification that arrives early or in excess cannot
        // make the wait miss its moment.
        return cv.wait_for(g, std::chrono::seconds(20), [&] { return seen.size() >= count; });
    }
};

TEST(SignedClient, AsyncRequestStateAndNotifications) {
    SignedServer server;
    server.trust_server_key();
    auto r = make_request(server.url("hold"));
    auto recorder = std::make_shared<Recorder>();
    EXPECT_EQ(r->RegisterNotifier(recorder), nullptr);
    std::mutex lock;
    std::condition_variable cv;
    int calls = 0;
    ENetRequestStatus last = NRS_READY;
    ASSERT_TRUE(r->execute(true, ncp_net_only, [&](const std::shared_ptr<INetRequest>&, ENetRequestStatus s) {
        std::lock_guard g(lock);
        ++calls;
        last = s;
        cv.notify_all();
    }));
    // The first notification is NRS_PENDING. Waiting for it makes sure that the calls below meet a
    // running exchange.
    ASSERT_TRUE(recorder->wait_for(1));
    // The server holds the answer: the request is pending.
    EXPECT_TRUE(r->GetHttpRequestPending());
    // While pending, execute and init refuse by returning false, whereas the operations in the
    // table below throw.
    EXPECT_FALSE(r->execute(false, ncp_net_only));
    EXPECT_FALSE(r->init());
    struct Refused {
        std::function<void()> call;
        const char* what;
    };
    // Each entry would change or discard something the running exchange uses or fills, so all of
    // them must be refused with the same message.
    const Refused refused[] = {
        {[&] { r->SetUrl("http://x/"); }, "SetUrl"},
        {[&] { r->SetPostParam("c", "d", false, EF_URL); }, "SetPostParam"},
        {[&] { r->ClearPostParams(); }, "ClearPostParams"},
        {[&] { r->SetOptionalSignature(true); }, "SetOptionalSignature"},
        {[&] { r->SetHttpHeaders({}); }, "SetHttpHeaders"},
        {[&] { r->ClearResponse(); }, "ClearResponse"},
        {[&] { r->SetCacheBaseName("x", nullptr); }, "SetCacheBaseName"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.what);
        try {
            c.call();
            ADD_FAILURE() << "not refused";
        } catch (const ENetRequestError& e) {
            EXPECT_STREQ(e.what(), "This operation is not allowed when the request is pending");
        }
    }
    // Only now may the server answer; released earlier, the exchange could end before the refusals
    // are checked.
    server.release();
    {
        std::unique_lock g(lock);
        ASSERT_TRUE(cv.wait_for(g, std::chrono::seconds(20), [&] { return calls > 0; }));
        EXPECT_EQ(last, NRS_VALID_ANSWER);
    }
    // The callback and the notifier are waited for separately, so the test does not depend on
    // which of them is called first.
    ASSERT_TRUE(recorder->wait_for(2));
    EXPECT_EQ(recorder->seen, (std::vector<ENetRequestStatus> {NRS_PENDING, NRS_VALID_ANSWER}));
    EXPECT_EQ(r->GetResponseValue("p_a"), "one & two");

    // A second execute needs init; the one-shot callback is not called again.
    EXPECT_FALSE(r->execute(false, ncp_net_only));
    ASSERT_TRUE(r->init());
    EXPECT_EQ(r->GetStatus(), NRS_READY);
    // init drops the previous answer, so old values cannot be mistaken for those of the next
    // exchange.
    EXPECT_FALSE(r->HaveResponse("p_a"));
    r->SetUrl(server.url("ok"));
    ASSERT_TRUE(r->execute(false, ncp_net_only));
    EXPECT_EQ(calls, 1);
    // Two exchanges with two notifications each: the synchronous one also reports pending before
    // its end, and the notifier outlives init, unlike the callback.
    EXPECT_EQ(recorder->seen.size(), 4u);
}

TEST(SignedClient, AsyncRequestKeepsItselfAlive) {
    SignedServer server;
    server.trust_server_key();
    std::mutex lock;
    std::condition_variable cv;
    bool done = false;
    std::string value;
    auto r = make_request(server.url("ok"));
    // A weak pointer watches the request without keeping it alive.
    std::weak_ptr<INetRequest> weak = r;
    // The callback reads through sender, because the caller's own pointer may be empty by then.
    ASSERT_TRUE(r->execute(true, ncp_net_only, [&](const std::shared_ptr<INetRequest>& sender, ENetRequestStatus) {
        std::lock_guard g(lock);
        value = sender->GetResponseValue("p_a");
        done = true;
        cv.notify_all();
    }));
    r.reset();  // the caller lets go at once
    std::unique_lock g(lock);
    ASSERT_TRUE(cv.wait_for(g, std::chrono::seconds(20), [&] { return done; }));
    EXPECT_EQ(value, "one & two");
    g.unlock();
    // The request goes once its worker has finished with it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The callback can finish shortly before the last owner lets go, so expiry is polled up to a
    // limit rather than tested once.
    while (!weak.expired() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(weak.expired());
}

// An aborted exchange ends at once as a failed one, reported as any end,
// while the server still holds its answer; the request serves again after.
TEST(SignedClient, AbortEndsAPendingExchange) {
    SignedServer server;
    server.trust_server_key();
    auto r = make_request(server.url("hold"));
    EXPECT_FALSE(r->abort()) << "nothing runs yet";
    auto recorder = std::make_shared<Recorder>();
    r->RegisterNotifier(recorder);
    ASSERT_TRUE(r->execute(true, ncp_net_only));
    // The abort must come after the exchange has started; before that it returns false, as checked
    // above.
    ASSERT_TRUE(recorder->wait_for(1));
    ASSERT_TRUE(r->abort());
    // The server is released only further down, so this end cannot come from an answer.
    ASSERT_TRUE(recorder->wait_for(2)) << "ended without the server letting go";
    EXPECT_EQ(recorder->seen, (std::vector<ENetRequestStatus> {NRS_PENDING, NRS_NO_ANSWER}));
    EXPECT_EQ(r->GetHttpStatusCode(), kStatusExchangeFailed);
    EXPECT_EQ(r->GetHttpStatusText(), "Operation aborted");
    EXPECT_FALSE(r->abort()) << "ended: nothing left to abort";
    // Lets the server finish with the exchange it still holds, before the next request goes to it.
    server.release();
    ASSERT_TRUE(r->init());
    r->SetUrl(server.url("ok"));
    EXPECT_TRUE(r->execute(false, ncp_net_only));
    EXPECT_EQ(r->GetResponseValue("p_a"), "one & two");
}

TEST(SignedClient, SignsRequestsWithALoadedPrivateKey) {
    SignedServer server;
    server.trust_server_key();
    const std::string client_key = server.dir().file("client.pem");
    const std::string client_pub = server.dir().file("client_pub.pem");
    // "-traditional" makes openssl write the key in the older PKCS#1 form instead of PKCS#8.
    test::run_openssl({"genrsa", "-traditional", "-out", client_key, "1024"});
    test::run_openssl({"rsa", "-in", client_key, "-pubout", "-out", client_pub});

    auto r = make_request(server.url("ok"));
    // A refused key file is reported by the return value, not by an exception, and a valid key can
    // still be set afterwards.
    EXPECT_FALSE(r->SetSignKey(client_pub)) << "a public key cannot sign";
    EXPECT_FALSE(r->SetSignKey(server.dir().file("missing.pem")));
    ASSERT_TRUE(r->SetSignKey(client_key));
    ASSERT_TRUE(r->execute(false, ncp_net_only));

    // The body ends with "&sign=" and the form-encoded base64 signature of
    // "key=value\n" for each parameter in key order; openssl checks it.
    const std::string body = request_log(server, 0)["body"];
    const auto at = body.find("&sign=");
    ASSERT_NE(at, std::string::npos) << body;
    // The signature is appended after the sorted parameters, which stay exactly as in an unsigned
    // request.
    EXPECT_EQ(body.substr(0, at), "B=x%3dy&a=one+%26+two");
    base::TBytes signature;
    // "&sign=" is six characters long. The form escapes are removed first, since '+', '/' and '='
    // of the base64 text were escaped for the body.
    ASSERT_TRUE(base::base64_decode(base::url_decode(body.substr(at + 6)), signature));
    test::write_file(server.dir().file("sig.bin"), std::string(signature.begin(), signature.end()));
    // The signature covers the plain values, "a=one & two" and not "a=one+%26+two", with a line
    // end after the last pair as well.
    test::write_file(server.dir().file("signed.txt"), "B=x=y\na=one & two\n");
    std::string out;
    // openssl exits with 0 only when the signature matches, and its output is shown if it does
    // not.
    EXPECT_EQ(test::run_capture({"openssl", "dgst", "-sha1", "-verify", client_pub, "-signature",
                                 server.dir().file("sig.bin"), server.dir().file("signed.txt")},
                                &out),
              0)
        << out;

    // Without the key the body is plain again.
    ASSERT_TRUE(r->ClearSignKey());
    ASSERT_TRUE(r->init());
    ASSERT_TRUE(r->execute(false, ncp_net_only));
    EXPECT_EQ(request_log(server, 1)["body"], "B=x%3dy&a=one+%26+two");
}

}  // namespace
}  // namespace orvid::net
