// tests/net/http_client_test.cpp
#include "net/http_client.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "net/http_test_server.h"
#include "support/stalled_server.h"
#include "support/temp_dir.h"

namespace orvid::net {
namespace {

using test::HttpTestServer;
using test::served_content;

// A port on which nothing listens: bound, never listened on, closed.
int closed_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // Zeroed, so the port is 0 and bind lets the system choose a free one. getsockname then tells
    // which port it was.
    sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    // The address structure holds the port in network byte order, while the URL built from it
    // needs the host's order.
    return ntohs(a.sin_port);
}

// A self-signed certificate for 127.0.0.1 and localhost made by openssl in
// tmp; its path, the key beside it as key.pem.
std::string make_certificate(orvid::test::TempDir& tmp) {
    const std::string cert = tmp.file("cert.pem"), key = tmp.file("key.pem");
    std::string out;
    // The names go into subjectAltName because a client connecting to an IP address needs an IP
    // entry there to match, and the redirect tests reach the same server as localhost too. The key
    // has no passphrase, so the server can load it unattended. EXPECT is used because the ASSERT
    // macros cannot stand in a function that returns a value.
    EXPECT_EQ(orvid::test::run_capture({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                        "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key,
                                        "-out", cert, "-days", "2", "-subj", "/CN=127.0.0.1", "-addext",
                                        "subjectAltName=IP:127.0.0.1,DNS:localhost"},
                                       &out),
              0);
    return cert;
}

// The test server over HTTPS, with a client that trusts its certificate.
struct TlsServer {
    // The order of the members matters: the certificate is made inside tmp, and the server starts
    // with that certificate. Destruction runs the other way round, so the server is gone before
    // its folder is removed.
    orvid::test::TempDir tmp;
    std::string cert = make_certificate(tmp);
    HttpTestServer srv{{"--tls", cert, tmp.file("key.pem")}};
    std::string url(const std::string& path) const { return srv.url(path); }
    int port() const { return srv.port(); }
};

TEST(HttpClient, PostCarriesBodyHeadersAndUserAgent) {
    HttpTestServer srv;
    THttpClient client;
    client.set_user_agent("UnitAgent/2");
    THttpRequest r;
    r.method = "POST";
    r.url = srv.url("/echo?x=1");
    r.headers = {{"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"}, {"X-Extra", "v a l"}};
    // The length is given explicitly because a plain literal would end at the zero byte. The count
    // is 9 characters before it, the zero byte itself and the z, so 11.
    r.body = std::string("a=1&b=%2b\0z", 11);
    std::string body;
    THttpResponse resp = client.execute(r, body);
    EXPECT_EQ(resp.status_code, 200);
    EXPECT_EQ(resp.status_text, "OK");
    auto doc = nlohmann::json::parse(body);
    EXPECT_EQ(doc["method"], "POST");
    EXPECT_EQ(doc["query"], "x=1");
    EXPECT_EQ(doc["body"].get<std::string>(), r.body) << "the body goes byte for byte, zero byte included";
    EXPECT_EQ(doc["headers"]["content-type"], "application/x-www-form-urlencoded; charset=utf-8");
    EXPECT_EQ(doc["headers"]["x-extra"], "v a l");
    EXPECT_EQ(doc["headers"]["user-agent"], "UnitAgent/2");
    // libcurl may add "Expect: 100-continue" to a POST and then hold the body back for the
    // server's consent. The test requires that the header does not go out here.
    EXPECT_FALSE(doc["headers"].contains("expect"));
    // Compares the length announced in the response's head with the bytes that were actually
    // collected.
    EXPECT_EQ(resp.content_length, static_cast<int64_t>(body.size()));

    // An explicit header wins over the client's setting; an empty POST still
    // sends a zero length.
    r.headers = {{"User-Agent", "Header/1"}};
    r.body.clear();
    client.execute(r, body);
    doc = nlohmann::json::parse(body);
    EXPECT_EQ(doc["headers"]["user-agent"], "Header/1");
    EXPECT_EQ(doc["headers"]["content-length"], "0");
    EXPECT_EQ(doc["body"], "");
}

TEST(HttpClient, StatusIsReportedNotRaised) {
    HttpTestServer srv;
    THttpClient client;
    struct Case { const char* path; int code; const char* text; const char* body; };
    // The status text is what the server wrote, so an unusual code like 299 has one too. In the
    // redirect address, %3F and %3D keep the inner query inside the "to" parameter, so the server
    // receives it as part of the target.
    const Case cases[] = {
        {"/status?code=404", 404, "Not Found", "status body"},
        {"/status?code=500", 500, "Internal Server Error", "status body"},
        {"/answer?status=299&reason=Fine%20Enough&b64=eA%3D%3D", 299, "Fine Enough", "x"},
        {"/redirect?to=/status%3Fcode%3D201", 201, "Created", "status body"},  // the 302's own body is not kept
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        std::string body;
        THttpRequest r;
        r.url = srv.url(c.path);
        THttpResponse resp = client.execute(r, body);
        EXPECT_EQ(resp.status_code, c.code);
        EXPECT_EQ(resp.status_text, c.text);
        EXPECT_EQ(body, c.body);
    }
}

// The pairs of a Cookie header, sorted: the order of cookies is libcurl's.
std::vector<std::string> cookie_pairs(const std::string& header) {
    // Splits at "; " and copes with the last pair having no separator. For "b=2; a=1" the first
    // separator is at 3, the next start is 5, the end falls back to the size 8, and start becomes
    // 10, which ends the loop. The sorted result is a=1, b=2, and an empty header gives an empty
    // list.
    std::vector<std::string> out;
    size_t start = 0;
    while (start < header.size()) {
        size_t end = header.find("; ", start);
        if (end == std::string::npos) end = header.size();
        out.push_back(header.substr(start, end - start));
        start = end + 2;
    }
    std::sort(out.begin(), out.end());
    return out;
}

// Sets just the name and the value. In these tests the host comes from the address passed to
// add_cookie.
THttpCookie cookie(std::string name, std::string value) {
    THttpCookie c;
    c.name = std::move(name);
    c.value = std::move(value);
    return c;
}

// Expects the JSON that /cookie answers, with the Cookie header the server received. Anything that
// is not JSON, or a cookie field that is not a string, throws and fails the test.
std::string echoed_cookie(const std::string& body) { return nlohmann::json::parse(body)["cookie"]; }

TEST(HttpClient, CookiesOfResponsesAndStore) {
    // Needs TLS, because the store's cookies are held back from plain http exchanges and the echo
    // would stay empty.
    TlsServer srv;
    THttpClient client;
    client.set_ca_file(srv.cert);
    std::string body;
    THttpRequest r;
    r.url = srv.url("/cookie");
    THttpResponse resp = client.execute(r, body);
    ASSERT_EQ(resp.cookies.size(), 2u);
    EXPECT_EQ(resp.cookies[1].name, "PHPSESSID");
    EXPECT_EQ(resp.cookies[1].value, "s3ss10n");
    EXPECT_TRUE(resp.cookies[1].http_only);
    EXPECT_EQ(nlohmann::json::parse(body)["cookie"], "");

    // The store sends them back, with one added by hand; another host's
    // cookie stays home.
    client.add_cookie(srv.url("/"), cookie("mine", "42"));
    client.add_cookie("https://example.invalid/", cookie("foreign", "x"));
    client.execute(r, body);
    // Both cookies set by the first answer come back next to the one added by hand. They are
    // compared as sorted pairs, not as one string.
    EXPECT_EQ(cookie_pairs(echoed_cookie(body)),
              (std::vector<std::string> {"PHPSESSID=s3ss10n", "mine=42", "other=1"}));

    // A cookie that no cookie line can carry is not sent (libcurl would cut
    // it at the line break and send "n=" and "sid=abc" instead); the others
    // still are.
    client.clear_cookies();
    client.add_cookie(srv.url("/"), cookie("mine", "42"));
    // One cookie has the line break in its name and the next has it in its value, so both fields
    // have to be checked before a cookie is sent.
    client.add_cookie(srv.url("/"), cookie("n\r\nX-Name: 1", "v"));
    client.add_cookie(srv.url("/"), cookie("sid", "abc\r\nrest"));
    client.execute(r, body);
    EXPECT_EQ(cookie_pairs(echoed_cookie(body)), (std::vector<std::string> {"mine=42"}));

    THttpClient plain;
    plain.set_ca_file(srv.cert);
    plain.set_allow_cookies(false);
    // Two requests are needed: the first lets the server set its cookies, and the second would
    // send them back if they had been kept. Its echo is the one examined.
    plain.execute(r, body);
    plain.execute(r, body);
    EXPECT_EQ(nlohmann::json::parse(body)["cookie"], "");
}

// A session never goes in the clear: an http exchange sends no cookie of the
// store and none given as a header, and keeps none the server sets; the same
// store goes with an https exchange.
TEST(HttpClient, CookiesNeverGoOverHttp) {
    // Both servers are on the same host and differ by port and scheme. Cookies are not separated
    // by port, so the scheme has to be what holds the session back.
    HttpTestServer plain;
    TlsServer tls;
    THttpClient client;
    client.set_ca_file(tls.cert);
    client.add_cookie(plain.url("/"), cookie("session", "secret"));
    // Prepares a cookie for localhost, the second name of the same machine, so the last redirect
    // case has something in the store that could leak to the new host.
    client.add_cookie("https://localhost:" + std::to_string(plain.port()) + "/", cookie("other", "1"));
    THttpRequest r;
    std::string body;
    struct Case {
        std::string url;
        const char* why;
    };
    const Case cases[] = {
        {plain.url("/cookie"), "the store's cookie for this host"},
        {plain.url("/redirect?to=/cookie"), "the same host after a redirect"},
        {plain.url("/redirect?to=http://localhost:" + std::to_string(plain.port()) + "/cookie"),
         "another host's cookie after a redirect"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        r.url = c.url;
        // A Cookie header set by the caller is subject to the same rule as the store, so the echo
        // must be empty of this one too.
        r.headers = {{"Cookie", "given=1"}};
        const THttpResponse resp = client.execute(r, body);
        EXPECT_EQ(echoed_cookie(body), "");
        EXPECT_FALSE(resp.cookies.empty()) << "what the server set is still reported";
    }
    // The two are the cookies added by hand, session and other. A larger number would mean that a
    // cookie set over http had entered the store.
    EXPECT_EQ(client.cookies().size(), 2u) << "nothing kept from the plain exchanges";

    r.url = tls.url("/cookie");
    // Drops the header given in the loop, so the echo below shows what the store alone
    // contributes.
    r.headers.clear();
    // A session cookie for this host was already added through the http address. The echo below
    // expects the pair once, so adding it again must not make it go out twice.
    client.add_cookie(tls.url("/"), cookie("session", "secret"));
    client.execute(r, body);
    EXPECT_EQ(echoed_cookie(body), "session=secret") << "over TLS the store's cookie goes";
}

// Each hop of a redirect gets the cookies of its own host, and the cookies a
// hop sets are kept under that hop's host.
TEST(HttpClient, RedirectHopsGetTheirOwnHostsCookies) {
    TlsServer srv;
    const std::string other_host = "https://localhost:" + std::to_string(srv.port());
    THttpClient client;
    client.set_ca_file(srv.cert);
    client.add_cookie(srv.url("/"), cookie("mine", "42"));
    client.add_cookie(other_host + "/", cookie("theirs", "7"));
    THttpRequest r;
    r.url = srv.url("/redirect?to=" + other_host + "/cookie");
    std::string body;
    ASSERT_EQ(client.execute(r, body).status_code, 200);
    EXPECT_EQ(echoed_cookie(body), "theirs=7") << "127.0.0.1's cookie stays with 127.0.0.1";

    std::vector<std::string> session_hosts;
    for (const auto& c : client.cookies())
        if (c.name == "PHPSESSID") session_hosts.push_back(c.domain);
    // The answer to /cookie sets PHPSESSID, and the hop that reached it was localhost. The host of
    // the address first requested must not be recorded for it.
    EXPECT_EQ(session_hosts, std::vector<std::string> {"localhost"}) << "kept under the host that set it";

    // Back on the first host: its own cookie only, not the other host's session.
    r.url = srv.url("/cookie");
    client.execute(r, body);
    EXPECT_EQ(echoed_cookie(body), "mine=42");
}

TEST(HttpClient, HeadRangesAndRangedGet) {
    HttpTestServer srv;
    THttpClient client;
    const std::string ranged = srv.url("/file?size=5000&seed=3");
    EXPECT_EQ(client.content_length(ranged), 5000);
    EXPECT_TRUE(client.check_resume(ranged));
    EXPECT_FALSE(client.check_resume(srv.url("/norange?size=5000&seed=3")));

    THttpRequest r;
    r.url = ranged;
    // Without range_to the range is open at its end: from 4000 in a file of 5000 it covers 1000
    // bytes. The reported content length is that of the part, not of the whole file.
    r.range_from = 4000;
    std::string body;
    THttpResponse resp = client.execute(r, body);
    EXPECT_EQ(resp.status_code, 206);
    EXPECT_EQ(resp.content_length, 1000);
    EXPECT_EQ(body, served_content(5000, 3).substr(4000));
    r.range_from = 10;
    // Both ends are inclusive, so 10 to 19 is ten bytes. The comparison also shows that execute
    // replaces the content of body, since the earlier 1000 bytes are gone.
    r.range_to = 19;
    client.execute(r, body);
    EXPECT_EQ(body, served_content(5000, 3).substr(10, 10));
}

// What execute keeps in memory has a limit, whether the server announces the
// length or sends it in chunks; the default limit is kMaxAnswerBytes.
TEST(HttpClient, AnswersAreBounded) {
    HttpTestServer srv;
    THttpClient client;
    struct Case { std::string path; size_t max; bool refused; const char* why; };
    // The limit is inclusive: 5000 bytes pass a limit of 5000 and fail one of 4999. The chunked
    // cases have no announced length, so there the limit has to be enforced while the body is
    // being collected.
    const Case cases[] = {
        {"/file?size=5000", 4999, true, "announced length over the limit"},
        {"/chunked?size=300000", 200000, true, "chunked body growing past the limit"},
        {"/file?size=5000", 5000, false, "exactly the limit"},
        {"/chunked?size=300000", 300000, false, "chunked body of exactly the limit"},
        {"/chunked?size=" + std::to_string(kMaxAnswerBytes + 1), kMaxAnswerBytes, true, "the default limit"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        THttpRequest r;
        r.url = srv.url(c.path);
        // Starts with old content so that the check for an empty body after a refusal proves that
        // execute clears it.
        std::string body = "stale";
        if (c.refused) {
            // The error is of the response type because the head had already arrived when the
            // answer was refused.
            EXPECT_THROW(client.execute(r, body, c.max), EHttpResponseError);
            EXPECT_TRUE(body.empty()) << "nothing of a refused answer is kept";
        } else {
            EXPECT_EQ(client.execute(r, body, c.max).status_code, 200);
            // Each accepted case serves exactly as many bytes as its limit, so max doubles as the
            // expected size.
            EXPECT_EQ(body.size(), c.max);
        }
    }
}

TEST(HttpClient, FailuresAreTypedByPhase) {
    HttpTestServer srv;
    THttpClient client;
    // Kept short for the /silent case, which has to wait until this time-out runs out.
    client.set_response_timeout(300);
    std::string body;
    THttpRequest r;

    r.url = "http://127.0.0.1:" + std::to_string(closed_port()) + "/";
    EXPECT_THROW(client.execute(r, body), EHttpRequestError) << "connection refused: no response at all";

    r.url = srv.url("/drop?size=20000");
    EXPECT_THROW(client.execute(r, body), EHttpResponseError) << "the head arrived, the body was cut";

    // The server takes the request but sends no head, so the time-out counts as a request error,
    // unlike the cut body above.
    r.url = srv.url("/silent");
    try {
        client.execute(r, body);
        ADD_FAILURE() << "a silent server must time out";
    } catch (const EHttpRequestError& e) {
        EXPECT_STREQ(e.what(), "Operation timed out");
    }

    // These are a text without a scheme, two schemes other than http and https, and an address
    // without a host. libcurl can handle ftp and file addresses itself, so the client has to turn
    // them away on its own.
    for (const char* bad : {"no address", "ftp://127.0.0.1/x", "file:///etc/passwd", "http://"}) {
        SCOPED_TRACE(bad);
        r.url = bad;
        EXPECT_THROW(client.execute(r, body), EUriError);
    }
}

// A transfer that moves less than kStallMinBytes within the stall bound
// fails with "no data for N s", typed by its phase, long before the idle
// time-out (which a byte now and then keeps away for ever); a slow but
// steady one runs past the bound several times over and completes.
TEST(HttpClient, StalledTransfersFailAndSlowOnesGoOn) {
    HttpTestServer srv;
    struct Case {
        const char* why;
        std::string path;
        const char* error;  // empty: completes
        bool head;          // the failure comes after the response's head
    };
    // One byte a second moves about 2 bytes within the 2 s bound, and the second case moves
    // nothing after its first piece. The steady case sends 20480 / 2048 = 10 pieces at 0.3 s each,
    // about 3 s in all, with several pieces falling into any 2 s.
    const Case cases[] = {
        {"the head, then a byte a second", "/trickle?size=100000&piece=1&every=1", "no data for 2 s", true},
        {"the head and 512 bytes, then nothing", "/trickle?size=100000&piece=512&every=600", "no data for 2 s", true},
        {"the request taken, never answered", "/silent", "no data for 2 s", false},
        {"2 KiB every 0.3 s for 3 s", "/trickle?size=20480&seed=4&piece=2048&every=0.3", "", false},
    };
    // Each transfer ends by itself within 3 s; one that is still running at
    // the deadline is cancelled, so a missing bound fails here, with a
    // message, instead of holding the test until ctest's time-out.
    constexpr auto kDeadline = std::chrono::seconds(20);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        struct Outcome {
            std::string error;
            bool after_head = false;
        };
        // Before the client: its destruction waits for a completion still due.
        std::promise<Outcome> ended;
        // Like the promise, the body is declared before the client because the data handler may
        // still append to it while the client is being destroyed.
        std::string body;
        THttpClient client;
        client.set_stall_timeout(2000);
        THttpRequest r;
        r.url = srv.url(c.path);
        THttpHandlers h;
        h.on_data = [&](const uint8_t* d, size_t n) {
            body.append(reinterpret_cast<const char*>(d), n);
            return true;
        };
        const auto start = std::chrono::steady_clock::now();
        // The completion receives the failure as an exception pointer, since an exception cannot
        // cross from one thread to another by itself. Rethrowing it here recovers its type, and
        // the type tells whether the head had arrived.
        auto transfer = client.begin(r, h, [&](const THttpResponse*, std::exception_ptr err) {
            Outcome o;
            try {
                if (err) std::rethrow_exception(err);
            } catch (const EHttpResponseError& e) {
                o.error = e.what();
                o.after_head = true;
            } catch (const EHttpRequestError& e) {
                o.error = e.what();
            } catch (const std::exception& e) {
                o.error = std::string("unexpected: ") + e.what();
            }
            // Set last, so that when the future is ready the outcome is complete and the body,
            // filled by the data handler, can be read without a lock.
            ended.set_value(o);
        });
        auto outcome = ended.get_future();
        if (outcome.wait_for(kDeadline) != std::future_status::ready) {
            ADD_FAILURE() << "the transfer was still running after " << kDeadline.count()
                          << " s: the stall bound of 2 s did not end it";
            // After the cancel the completion is awaited again, because it refers to locals of
            // this round of the loop.
            transfer->cancel();
            ASSERT_EQ(outcome.wait_for(kDeadline), std::future_status::ready) << "the cancel did not end it either";
            continue;
        }
        const auto took = std::chrono::steady_clock::now() - start;
        const Outcome o = outcome.get();
        EXPECT_EQ(o.error, c.error);
        if (*c.error) {
            EXPECT_EQ(o.after_head, c.head);
        } else {
            EXPECT_EQ(body, served_content(20480, 4));
            // Makes sure the steady case really outlasted the bound. If it finished sooner, its
            // success would say nothing about stall detection.
            EXPECT_GT(took, std::chrono::seconds(2)) << "it ran longer than the bound";
        }
    }
}

TEST(HttpClient, HandlerCanAbortAndErrorsPass) {
    HttpTestServer srv;
    THttpClient client;
    THttpRequest r;
    r.url = srv.url("/file?size=100000");
    THttpHandlers h;
    int64_t seen = 0;
    h.on_data = [](const uint8_t*, size_t) { return true; };
    // Asks for the abort once something has been received, so a report with a count of 0 lets the
    // transfer continue. The last count must then lie strictly between 0 and 100000.
    h.on_receive = [&](int64_t total, int64_t count, bool& abort) {
        EXPECT_EQ(total, 100000);
        seen = count;
        abort = count > 0;
    };
    EXPECT_THROW(client.execute(r, h), EHttpResponseError);
    EXPECT_GT(seen, 0);
    EXPECT_LT(seen, 100000);

    // An exception from a handler leaves execute with its own type. It is not wrapped in a
    // response error, which is what an abort requested through the flag gives.
    h.on_receive = [](int64_t, int64_t, bool&) { throw std::logic_error("from handler"); };
    EXPECT_THROW(client.execute(r, h), std::logic_error);
}

TEST(HttpClient, AsyncEndsOnWorkerThreadAndCanBeCancelled) {
    HttpTestServer srv;
    THttpClient client;
    const std::string expected = served_content(3000, 9);

    std::promise<std::thread::id> done_thread;
    std::string body;
    THttpHandlers h;
    h.on_data = [&](const uint8_t* d, size_t n) {
        body.append(reinterpret_cast<const char*>(d), n);
        return true;
    };
    int status = 0;
    THttpRequest r;
    r.url = srv.url("/file?size=3000&seed=9");
    auto ar = client.begin(r, h, [&](const THttpResponse* resp, std::exception_ptr err) {
        // The status counts only if there is a response and no error. A failed transfer gives -1,
        // which cannot be confused with the expected 200.
        status = resp && !err ? resp->status_code : -1;
        // Comes after the status is stored, because the test reads status and body without a lock
        // as soon as the future is ready.
        done_thread.set_value(std::this_thread::get_id());
    });
    // Taking the future after the start is fine: the promise keeps its value, even if the
    // completion has already run.
    auto f = done_thread.get_future();
    ASSERT_EQ(f.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_NE(f.get(), std::this_thread::get_id());
    EXPECT_EQ(status, 200);
    EXPECT_EQ(body, expected);
    // This is read right after the completion set its promise, possibly before that completion has
    // returned. The request therefore has to count as finished by the time its completion is
    // called.
    EXPECT_TRUE(ar->finished());

    // Cancel while the server trickles: the completion gets the abort.
    std::promise<std::string> err_text;
    std::promise<void> first_piece;
    // The receive handler runs many times, and a second set_value on a promise throws. The
    // exchange lets just the first call through.
    std::atomic<bool> told {false};
    THttpHandlers h2;
    h2.on_receive = [&](int64_t, int64_t, bool&) {
        if (!told.exchange(true)) first_piece.set_value();
    };
    r.url = srv.url("/trickle?size=1000000");
    auto ar2 = client.begin(r, h2, [&](const THttpResponse* resp, std::exception_ptr err) {
        std::string what = resp ? "response" : "";
        try {
            if (err) std::rethrow_exception(err);
        } catch (const EHttpResponseError& e) {
            what = e.what();
        } catch (...) {
            what = "other";
        }
        err_text.set_value(what);
    });
    ASSERT_EQ(first_piece.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
    // Cancelled after the first piece has arrived, so the head is in and the error is of the
    // response type. A cancel before the head would arrive as a request error and be recorded as
    // "other".
    ar2->cancel();
    auto f2 = err_text.get_future();
    ASSERT_EQ(f2.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(f2.get(), "Operation aborted");
}

TEST(HttpClient, DestructionStopsRunningRequests) {
    HttpTestServer srv;
    // The promises and the flag are declared outside the block because the handlers use them while
    // the client is being destroyed at its end.
    std::promise<bool> ended;
    std::promise<void> started;
    std::atomic<bool> told {false};
    {
        THttpClient client;
        THttpHandlers h;
        h.on_receive = [&](int64_t, int64_t, bool&) {
            if (!told.exchange(true)) started.set_value();
        };
        THttpRequest r;
        r.url = srv.url("/trickle?size=2000000");
        // The returned request object is dropped at once. The transfer goes on without it, so it
        // is the client's destruction that has to stop it.
        client.begin(r, h, [&](const THttpResponse* resp, std::exception_ptr err) {
            ended.set_value(resp == nullptr && err != nullptr);
        });
        ASSERT_EQ(started.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
    }  // joins: the 2 MB trickle would take minutes otherwise
    auto f = ended.get_future();
    // Waiting zero seconds checks that the completion had already run when the destructor
    // returned, not merely that it runs soon after.
    ASSERT_EQ(f.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    EXPECT_TRUE(f.get());
}

TEST(HttpClient, QueryHelpers) {
    // Scheme and host are case-insensitive and come back in lower case, so later comparisons can
    // be exact.
    const THttpUri u = parse_uri("HTTP://Example.COM:8080/a/b?x=1&y=a%20b+c");
    EXPECT_EQ(u.scheme, "http");
    EXPECT_EQ(u.host, "example.com");
    EXPECT_EQ(u.port, 8080);
    EXPECT_EQ(u.path, "/a/b");
    const THttpHeaders q = split_query(u.query);
    ASSERT_EQ(q.size(), 2u);
    EXPECT_EQ(q[1].second, "a b c");
    // The round trip keeps the meaning but not the spelling: %20 and + are both read as a space,
    // and each space is written as +. The original "a%20b+c" thus becomes "a+b+c".
    EXPECT_EQ(join_query(q), "x=1&y=a+b+c");
}

}  // namespace
}  // namespace orvid::net

namespace orvid::net {
namespace {

// Certificates are verified: a self-signed server is refused until its
// certificate is trusted explicitly.
TEST(HttpClient, CertificatesAreVerified) {
    orvid::test::TempDir tmp;
    const std::string cert = make_certificate(tmp);
    test::HttpTestServer srv({"--tls", cert, tmp.file("key.pem")});
    THttpRequest r;
    r.url = srv.url("/status?code=200");
    std::string body;
    THttpClient client;
    // The handshake fails before any response exists, so this is a request error.
    EXPECT_THROW(client.execute(r, body), EHttpRequestError) << "unknown issuer";
    // Trust is added to the client that was just refused, so a changed certificate file has to
    // take effect for its next request.
    client.set_ca_file(cert);
    EXPECT_EQ(client.execute(r, body).status_code, 200);
    EXPECT_EQ(body, "status body");
}

// What began over TLS is never followed to a plain address; https to https
// is followed.
TEST(HttpClient, HttpsRedirectToHttpIsRefused) {
    orvid::test::TempDir tmp;
    const std::string cert = make_certificate(tmp);
    test::HttpTestServer tls({"--tls", cert, tmp.file("key.pem")});
    test::HttpTestServer plain;
    THttpClient client;
    client.set_ca_file(cert);
    THttpRequest r;
    std::string body;
    // The encoded ? and = make the inner query part of the redirect's target instead of the
    // /redirect request's own query.
    r.url = tls.url("/redirect?to=" + plain.url("/file%3Fsize%3D10"));
    try {
        client.execute(r, body);
        ADD_FAILURE() << "the redirect to http must fail";
    } catch (const EHttpRequestError& e) {
        // The message has to name the address that was refused, so that a user can see where the
        // redirect led.
        EXPECT_NE(std::string(e.what()).find(plain.url("/file")), std::string::npos) << e.what();
    }
    // A separate client asks the plain server which requests it has received. An empty list proves
    // that the redirect was stopped before connecting, and not after the request had gone out in
    // the clear.
    EXPECT_TRUE(nlohmann::json::parse([&] {
                    std::string gets;
                    THttpRequest g;
                    g.url = plain.url("/gets");
                    THttpClient().execute(g, gets);
                    return gets;
                }()).empty())
        << "the plain server was never asked";

    r.url = tls.url("/redirect?to=" + tls.url("/status%3Fcode%3D201"));
    EXPECT_EQ(client.execute(r, body).status_code, 201);
}

// The program's end stops every request of every client, also those waiting
// on a server that never answers (one over TLS, stuck in its handshake),
// waits until they have ended, completions included, and refuses new ones.
TEST(HttpClient, ProgramEndStopsEveryRequestAndWaitsForThem) {
    orvid::test::StalledServer stalled;
    // Held by pointer so that it can be destroyed at a chosen moment, after the end has been
    // reported and requests are allowed again.
    auto async_client = std::make_unique<THttpClient>();
    THttpClient sync_client;
    std::promise<std::string> async_error;
    THttpRequest tls;
    tls.url = stalled.url("https");
    auto ar = async_client->begin(tls, {}, [&](const THttpResponse*, std::exception_ptr e) {
        try {
            if (e) std::rethrow_exception(e);
            async_error.set_value("no error");
        } catch (const std::exception& x) {
            async_error.set_value(x.what());
        }
    });
    std::promise<std::string> sync_error;
    // execute blocks its caller, so it gets a thread of its own while the test's thread ends all
    // requests.
    std::thread sync_thread([&] {
        THttpRequest plain;
        plain.url = stalled.url("http");
        std::string body;
        try {
            sync_client.execute(plain, body);
            sync_error.set_value("no error");
        } catch (const std::exception& x) {
            sync_error.set_value(x.what());
        }
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Both connections must exist before the end is called. A request that had not yet begun would
    // be refused as a new one, and the test would not show that running ones are stopped.
    while (stalled.accepted() < 2 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // polling the condition
    ASSERT_EQ(stalled.accepted(), 2) << "both requests reached the server";

    EXPECT_TRUE(end_http_requests(20000)) << "both stopped long before their 60 s time-outs";
    auto async_result = async_error.get_future();
    auto sync_result = sync_error.get_future();
    // The zero wait applies to the asynchronous request alone. The other promise is set by its own
    // thread after execute has thrown, which may be slightly later, so that thread is joined
    // before its result is read.
    ASSERT_EQ(async_result.wait_for(std::chrono::seconds(0)), std::future_status::ready)
        << "the completion ran before the end was reported";
    EXPECT_EQ(async_result.get(), "Operation aborted");
    sync_thread.join();
    EXPECT_EQ(sync_result.get(), "Operation aborted");
    EXPECT_TRUE(ar->finished());

    THttpRequest later;
    later.url = stalled.url("http");
    std::string body;
    EXPECT_THROW(sync_client.execute(later, body), EHttpRequestError) << "no request starts after the end";
    // The end applies to every client in the process, so tests that run after this one in the same
    // program would have all their requests refused without this call.
    reopen_http_requests();
    async_client.reset();
}

}  // namespace
}  // namespace orvid::net
