// src/net/http_client.h
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/exception.h"

namespace orvid::net {

// Errors of the HTTP client.
// EHttpError: any failure of an exchange. Two kinds are told apart:
// - EHttpRequestError: no response arrived (name resolution, connection,
//   sending, a time-out before the status line, an abort before it);
// - EHttpResponseError: a response had begun (its status line was read) and
//   reading it failed (connection dropped, time-out, abort).
// EUriError: the address cannot be used (malformed, unsupported scheme).
using BaseException = base::Exception;
ORVID_EXCEPTION(EHttpError, BaseException);
ORVID_EXCEPTION(EHttpRequestError, EHttpError);
ORVID_EXCEPTION(EHttpResponseError, EHttpError);
ORVID_EXCEPTION(EUriError, BaseException);

using THttpHeaders = std::vector<std::pair<std::string, std::string>>;

// One cookie as a server set it or as a caller gives it to the store.
struct THttpCookie {
    std::string name;
    std::string value;
    std::string domain;  // host the cookie belongs to (empty: the address's host)
    std::string path;    // path prefix (empty: "/")
    bool secure = false;
    bool http_only = false;
    std::string expires;  // the "Expires" attribute as sent (or Unix seconds), empty when none
    // Sent to its own host only (no "Domain" attribute): sub-domains never
    // see it.
    bool host_only = false;
};

// The address split as the HTTP layer needs it. parse_uri raises EUriError
// for a text that is no absolute http or https address.
struct THttpUri {
    std::string scheme;  // lower case
    std::string host;    // lower case
    int32_t port = 0;    // 0: the scheme's default
    std::string path;    // "/" when empty
    std::string query;   // without "?"
    std::string text;    // the address as given
};
THttpUri parse_uri(std::string_view text);
// Whether text is an https address that parse_uri takes (never throws).
bool is_https_address(std::string_view text);
// The query "a=1&b=x%20y" as decoded pairs, and back (form-URL encoded).
THttpHeaders split_query(std::string_view query);
std::string join_query(const THttpHeaders& pairs);

// One request. A body is sent when it is non-empty or the method is POST.
struct THttpRequest {
    std::string method = "GET";  // "GET", "HEAD", "POST" or another verb
    std::string url;
    THttpHeaders headers;        // extra headers, sent as given
    std::string body;
    // Ranged GET: bytes range_from .. range_to (inclusive); range_to < 0 asks
    // to the end. range_from < 0: no range.
    int64_t range_from = -1;
    int64_t range_to = -1;
};

// The answer's head (the body goes to the data handler or a buffer).
struct THttpResponse {
    int32_t status_code = 0;
    std::string status_text;  // reason phrase of the status line (may be empty)
    THttpHeaders headers;     // of the final response, after redirects
    int64_t content_length = -1;  // "Content-Length" of the final response, -1 when none
    std::vector<THttpCookie> cookies;  // its "Set-Cookie" headers, in order
    std::string effective_url;
    // First header of that name (case-insensitive), empty when none.
    std::string header(std::string_view name) const;
    bool has_header(std::string_view name) const;
};

// A download that brings less than kStallMinBytes in kStallTimeoutMs has
// stalled: a silent server and one that trickles a byte now and then hold it
// up alike, while a slow but moving one keeps going.
inline constexpr int32_t kStallTimeoutMs = 30000;
inline constexpr int64_t kStallMinBytes = 1024;

// The largest answer execute(request, body) keeps by default: the JSON and
// signed answers of the servers this program talks to are far smaller.
inline constexpr size_t kMaxAnswerBytes = 4u * 1024u * 1024u;

// What a running exchange reports, on the thread that runs it.
struct THttpHandlers {
    // The head of the final response (after redirects), before its body;
    // false aborts the exchange (it then ends with EHttpResponseError
    // "Operation aborted").
    std::function<bool(const THttpResponse& head)> on_head;
    // Body bytes of the final response as they arrive; false aborts the
    // exchange (it then ends with EHttpResponseError "Operation aborted").
    std::function<bool(const uint8_t* data, size_t len)> on_data;
    // After each received piece: announced length of the body (-1 unknown)
    // and the bytes received so far. Setting abort stops the exchange.
    std::function<void(int64_t content_length, int64_t read_count, bool& abort)> on_receive;
};

class THttpClient;

// A request that runs on the client's worker thread.
class THttpAsyncResult {
public:
    // Asks the exchange to stop; it ends with an abort error.
    void cancel() { cancelled_.store(true); }
    bool cancelled() const { return cancelled_.load(); }
    bool finished() const { return finished_.load(); }

private:
    friend class THttpClient;
    std::atomic<bool> cancelled_ {false};
    std::atomic<bool> finished_ {false};
};

// Completion of an asynchronous request: the response when one arrived, or
// the error (EHttpRequestError, EHttpResponseError, EUriError, or whatever a
// handler raised) that ended it. Called once, on the worker thread.
using THttpCompletion = std::function<void(const THttpResponse* response, std::exception_ptr error)>;

// A thin HTTP client over libcurl. Certificates are always verified (libcurl's
// defaults and the system's trust store). Redirects are followed (at most 10),
// except from an https address to anything but https: that exchange fails
// with EHttpRequestError. Each hop of a redirect gets the cookies of its own
// host (libcurl's cookie engine, fed from the store), and the cookies the
// hops set go into the store under the host that set them. Cookies go over
// TLS only: an exchange with an http address sends none (a "Cookie" among
// its headers included) and stores none; the cookies of its response are
// still reported in THttpResponse::cookies.
//
// Settings (time-outs, user agent, CA file) are set by the owner before
// requests start. Requests may run at the same time on several threads: each
// exchange has its own connection state; the cookie store is locked.
// Asynchronous requests run on threads this object owns; destruction asks
// the running ones to stop and joins them (a request whose completion drops
// the last reference to the client is left to return by itself).
class THttpClient {
public:
    THttpClient();
    ~THttpClient();
    THttpClient(const THttpClient&) = delete;
    THttpClient& operator=(const THttpClient&) = delete;

    // Time allowed to connect, in ms (default 60000).
    int32_t connection_timeout() const { return connection_timeout_; }
    void set_connection_timeout(int32_t ms) { connection_timeout_ = ms; }
    // Time allowed without any byte moving once connected, in ms (default
    // 60000): a server that goes silent for that long fails the exchange.
    int32_t response_timeout() const { return response_timeout_; }
    void set_response_timeout(int32_t ms) { response_timeout_ = ms; }
    // Time allowed once connected for each kStallMinBytes to arrive (or be
    // sent), in ms (default kStallTimeoutMs; 0: no bound). A transfer that
    // does not keep up fails with "no data for N s" (EHttpRequestError before
    // the response's head, EHttpResponseError after). Every download has it;
    // a request to a service that may think long before it answers turns it
    // off and keeps its response time-out.
    int32_t stall_timeout() const { return stall_timeout_; }
    void set_stall_timeout(int32_t ms) { stall_timeout_ = ms; }
    // The User-Agent header; an explicit "User-Agent" among a request's
    // headers wins.
    const std::string& user_agent() const { return user_agent_; }
    void set_user_agent(std::string ua) { user_agent_ = std::move(ua); }
    // Extra CA bundle to trust (empty: the system's store only).
    void set_ca_file(std::string path) { ca_file_ = std::move(path); }
    // Whether the cookies of responses go into the store (default true).
    void set_allow_cookies(bool v) { allow_cookies_ = v; }

    // The cookie store: cookies sent with every request whose host matches
    // their domain (itself, or a sub-domain unless host_only) and whose path
    // starts with theirs. A cookie without a domain belongs to the host of url
    // alone (host_only).
    void add_cookie(const std::string& url, THttpCookie cookie);
    std::vector<THttpCookie> cookies() const;
    void clear_cookies();

    // Runs one exchange on the calling thread and returns the response head;
    // the body goes to handlers.on_data. Raises EHttpRequestError,
    // EHttpResponseError or EUriError; an exception from a handler passes.
    THttpResponse execute(const THttpRequest& request, const THttpHandlers& handlers = {});
    // The same with the body collected in a string. A body announced or
    // grown beyond max_body bytes ends the exchange with EHttpResponseError
    // and leaves body empty.
    THttpResponse execute(const THttpRequest& request, std::string& body, size_t max_body = kMaxAnswerBytes);
    // HEAD request; the announced length (-1 when none).
    int64_t content_length(const std::string& url);
    // Whether the server serves byte ranges for the address: a HEAD whose
    // response says "Accept-Ranges: bytes".
    bool check_resume(const std::string& url);

    // Starts the exchange on a worker thread and returns at once. The
    // completion is called once when it ends.
    std::shared_ptr<THttpAsyncResult> begin(THttpRequest request, THttpHandlers handlers,
                                            THttpCompletion completion);

private:
    struct Worker;
    void run_async(const std::shared_ptr<THttpAsyncResult>& ar, const THttpRequest& request,
                   const THttpHandlers& handlers, const THttpCompletion& completion);
    THttpResponse perform(const THttpRequest& request, const THttpHandlers& handlers,
                          const std::atomic<bool>* cancel);
    void remove_cookie(const THttpCookie& cookie);

    int32_t connection_timeout_ = 60000;
    int32_t response_timeout_ = 60000;
    int32_t stall_timeout_ = kStallTimeoutMs;
    std::string user_agent_;
    std::string ca_file_;
    bool allow_cookies_ = true;

    mutable std::mutex cookie_lock_;
    std::vector<THttpCookie> cookies_;

    std::atomic<bool> closing_ {false};
    std::unique_ptr<Worker> worker_;
};

// The program's end: every running exchange of every client is asked to
// stop (it ends with an abort error within about a second, also one that
// waits on a silent server), new ones are refused with EHttpRequestError,
// and the call waits up to timeout_ms until none runs (asynchronous
// requests up to the end of their completion); then libcurl's global state
// is released. False when some still ran at the deadline (libcurl is then
// left as it is). Call before the libraries go away (the end of main).
bool end_http_requests(int timeout_ms);
// Lets requests start again after end_http_requests (tests).
void reopen_http_requests();

// An extra CA bundle for every client that names none of its own (the
// deployment's servers may have a private authority); empty by default.
// Thread-safe.
void set_default_ca_file(const std::string& path);
std::string default_ca_file();

// The User-Agent the client sends when none is set.
std::string default_user_agent();

// A handler pair that collects a body into out and refuses it past max bytes
// (announced or received) with EHttpResponseError.
THttpHandlers bounded_body_handlers(std::string& out, size_t max);

}  // namespace orvid::net
