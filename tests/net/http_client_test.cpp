// tests/net/http_client_test.cpp
#include "net/http_client.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <future>
#include <thread>

#include "net/http_test_server.h"

namespace orvid::net {
namespace {

using test::HttpTestServer;
using test::served_content;

// A port on which nothing listens: bound, never listened on, closed.
int closed_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

TEST(HttpClient, PostCarriesBodyHeadersAndUserAgent) {
    HttpTestServer srv;
    THttpClient client;
    client.set_user_agent("UnitAgent/2");
    THttpRequest r;
    r.method = "POST";
    r.url = srv.url("/echo?x=1");
    r.headers = {{"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"}, {"X-Extra", "v a l"}};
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
    EXPECT_FALSE(doc["headers"].contains("expect"));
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
    struct Case { const char* path; int code; const char* text; };
    const Case cases[] = {
        {"/status?code=404", 404, "Not Found"},
        {"/status?code=500", 500, "Internal Server Error"},
        {"/answer?status=299&reason=Fine%20Enough&b64=eA%3D%3D", 299, "Fine Enough"},
        {"/redirect?to=/status%3Fcode%3D201", 201, "Created"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        std::string body;
        THttpRequest r;
        r.url = srv.url(c.path);
        THttpResponse resp = client.execute(r, body);
        EXPECT_EQ(resp.status_code, c.code);
        EXPECT_EQ(resp.status_text, c.text);
    }
}

TEST(HttpClient, CookiesOfResponsesAndStore) {
    HttpTestServer srv;
    THttpClient client;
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
    client.add_cookie(srv.url("/"), THttpCookie {"mine", "42"});
    client.add_cookie("http://example.invalid/", THttpCookie {"foreign", "x"});
    client.execute(r, body);
    EXPECT_EQ(nlohmann::json::parse(body)["cookie"], "other=1; PHPSESSID=s3ss10n; mine=42");

    THttpClient plain;
    plain.set_allow_cookies(false);
    plain.execute(r, body);
    plain.execute(r, body);
    EXPECT_EQ(nlohmann::json::parse(body)["cookie"], "");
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
    r.range_from = 4000;
    std::string body;
    THttpResponse resp = client.execute(r, body);
    EXPECT_EQ(resp.status_code, 206);
    EXPECT_EQ(resp.content_length, 1000);
    EXPECT_EQ(body, served_content(5000, 3).substr(4000));
    r.range_from = 10;
    r.range_to = 19;
    client.execute(r, body);
    EXPECT_EQ(body, served_content(5000, 3).substr(10, 10));
}

TEST(HttpClient, FailuresAreTypedByPhase) {
    HttpTestServer srv;
    THttpClient client;
    client.set_response_timeout(300);
    std::string body;
    THttpRequest r;

    r.url = "http://127.0.0.1:" + std::to_string(closed_port()) + "/";
    EXPECT_THROW(client.execute(r, body), EHttpRequestError) << "connection refused: no response at all";

    r.url = srv.url("/drop?size=20000");
    EXPECT_THROW(client.execute(r, body), EHttpResponseError) << "the head arrived, the body was cut";

    r.url = srv.url("/silent");
    try {
        client.execute(r, body);
        ADD_FAILURE() << "a silent server must time out";
    } catch (const EHttpRequestError& e) {
        EXPECT_STREQ(e.what(), "Operation timed out");
    }

    for (const char* bad : {"no address", "ftp://127.0.0.1/x", "file:///etc/passwd", "http://"}) {
        SCOPED_TRACE(bad);
        r.url = bad;
        EXPECT_THROW(client.execute(r, body), EUriError);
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
    h.on_receive = [&](int64_t total, int64_t count, bool& abort) {
        EXPECT_EQ(total, 100000);
        seen = count;
        abort = count > 0;
    };
    EXPECT_THROW(client.execute(r, h), EHttpResponseError);
    EXPECT_GT(seen, 0);
    EXPECT_LT(seen, 100000);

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
        status = resp && !err ? resp->status_code : -1;
        done_thread.set_value(std::this_thread::get_id());
    });
    auto f = done_thread.get_future();
    ASSERT_EQ(f.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_NE(f.get(), std::this_thread::get_id());
    EXPECT_EQ(status, 200);
    EXPECT_EQ(body, expected);
    EXPECT_TRUE(ar->finished());

    // Cancel while the server trickles: the completion gets the abort.
    std::promise<std::string> err_text;
    std::promise<void> first_piece;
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
    ar2->cancel();
    auto f2 = err_text.get_future();
    ASSERT_EQ(f2.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(f2.get(), "Operation aborted");
}

TEST(HttpClient, DestructionStopsRunningRequests) {
    HttpTestServer srv;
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
        client.begin(r, h, [&](const THttpResponse* resp, std::exception_ptr err) {
            ended.set_value(resp == nullptr && err != nullptr);
        });
        ASSERT_EQ(started.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
    }  // joins: the 2 MB trickle would take minutes otherwise
    auto f = ended.get_future();
    ASSERT_EQ(f.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    EXPECT_TRUE(f.get());
}

TEST(HttpClient, QueryHelpers) {
    const THttpUri u = parse_uri("HTTP://Example.COM:8080/a/b?x=1&y=a%20b+c");
    EXPECT_EQ(u.scheme, "http");
    EXPECT_EQ(u.host, "example.com");
    EXPECT_EQ(u.port, 8080);
    EXPECT_EQ(u.path, "/a/b");
    const THttpHeaders q = split_query(u.query);
    ASSERT_EQ(q.size(), 2u);
    EXPECT_EQ(q[1].second, "a b c");
    EXPECT_EQ(join_query(q), "x=1&y=a+b+c");
}

}  // namespace
}  // namespace orvid::net
