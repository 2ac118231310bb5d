// src/net/http_client.cpp
#include "net/http_client.h"
#include "net/http_text.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <list>
#include <optional>
#include <condition_variable>
#include <mutex>

#include "base/text.h"
#include "base/encoding.h"
#include "proc/ipc_threads.h"

namespace orvid::net {

namespace {

// Every exchange, and every asynchronous request up to the end of its
// completion, is counted here, so that the program's end can stop them all
// and wait for them before libcurl and OpenSSL are torn down.
struct TLiveRequests {
    // Guards count and initialised, and is held while ending is set, so no request can be counted
    // between the setting of the flag and the wait for zero.
    std::mutex lock;
    std::condition_variable idle;
    int count = 0;
    bool initialised = false;  // curl_global_init ran (and no cleanup since)
    // Atomic because libcurl's callbacks poll it through program_ending() without taking the lock.
    std::atomic<bool> ending {false};
};

TLiveRequests& live_requests() {
    static TLiveRequests* live = new TLiveRequests();  // outlives every thread
    return *live;
}

// Runs from the client's constructor and from parse_uri. As perform parses its address first,
// libcurl is set up again on the next request after end_http_requests and reopen_http_requests.
// While the program is ending it does nothing, so a finished cleanup is not undone.
void global_init() {
    auto& live = live_requests();
    std::lock_guard g(live.lock);
    if (live.initialised || live.ending.load()) return;
    curl_global_init(CURL_GLOBAL_DEFAULT);
    live.initialised = true;
}

// Counts one running request while it lives; refused once the program ends.
class TLiveRequest {
public:
    TLiveRequest() {
        auto& live = live_requests();
        std::lock_guard g(live.lock);
        // Thrown before the increment: the destructor does not run for an object whose constructor
        // threw, so the count stays balanced.
        if (live.ending.load()) throw EHttpRequestError("The program is ending");
        ++live.count;
    }
    ~TLiveRequest() {
        auto& live = live_requests();
        std::lock_guard g(live.lock);
        // An asynchronous request is counted twice, in run_async and again in perform, so one such
        // request takes the count 2, 1, 0 and wakes the waiter only after its completion.
        if (--live.count == 0) live.idle.notify_all();
    }
    TLiveRequest(const TLiveRequest&) = delete;
    TLiveRequest& operator=(const TLiveRequest&) = delete;
};

bool program_ending() { return live_requests().ending.load(std::memory_order_relaxed); }

// State of one running exchange, shared with libcurl's callbacks.
struct Exchange {
    const THttpHandlers* handlers = nullptr;
    // Null for the synchronous execute calls, which only the client's closing or the program's end
    // can stop from outside the handlers.
    const std::atomic<bool>* cancel = nullptr;
    const std::atomic<bool>* closing = nullptr;
    THttpResponse response;
    bool in_headers = false;     // between a status line and its blank line
    // Decides the exception type of a broken exchange in perform: EHttpResponseError once this is
    // set, EHttpRequestError before.
    bool response_begun = false; // the final response's head has been read
    int64_t read_count = 0;
    bool aborted = false;
    bool timed_out = false;
    // An exception must not unwind through libcurl's C code, so the callbacks park it here, make
    // the transfer fail, and perform throws it again.
    std::exception_ptr handler_error;
    CURL* handle = nullptr;
    bool connected = false;
    int64_t idle_limit_ms = 0;
    std::chrono::steady_clock::time_point last_activity;
    // Starts at -1 so that even a first report of zero bytes differs and counts as activity.
    curl_off_t last_dl = -1, last_ul = -1;
    // The stall bound: bytes moved (head and body received, body sent), and
    // the moment and count at which the running window began.
    int64_t stall_limit_ms = 0;
    bool stalled = false;
    int64_t header_bytes = 0;
    int64_t window_moved = 0;
    std::chrono::steady_clock::time_point window_start;
};

// "no data for 30 s": the reason a stalled transfer fails with.
std::string stall_text(int64_t limit_ms) {
    return "no data for " + (limit_ms % 1000 == 0 ? std::to_string(limit_ms / 1000) + " s"
                                                   : std::to_string(limit_ms) + " ms");
}

// libcurl calls this for each header line, of every hop. Returning anything but the length handed
// in makes the transfer fail, which is how a refusal or a handler's exception stops it.
size_t header_cb(char* data, size_t size, size_t n, void* user) {
    auto* x = static_cast<Exchange*>(user);
    const size_t len = size * n;
    x->last_activity = std::chrono::steady_clock::now();
    x->header_bytes += static_cast<int64_t>(len);
    switch (read_header_line(std::string_view(data, len), x->response)) {
        case eheader_line::status_line:
            x->in_headers = true;
            break;
        case eheader_line::end_of_head:
            // An end of head without a status line before it is passed over, so on_head runs at
            // most once per head.
            if (x->in_headers) {
                x->in_headers = false;
                const int code = x->response.status_code;
                // A 3xx without a Location cannot be followed, so it counts as the final answer.
                // For a 301 with Location followed by a 200, on_head sees only the 200; interim
                // 1xx heads are skipped by the test for 200 below.
                const bool redirect = code >= 300 && code < 400 && x->response.has_header("location");
                if (code >= 200 && !redirect) {
                    x->response_begun = true;
                    if (x->handlers && x->handlers->on_head) {
                        try {
                            if (!x->handlers->on_head(x->response)) {
                                x->aborted = true;
                                return 0;
                            }
                        } catch (...) {
                            x->handler_error = std::current_exception();
                            return 0;
                        }
                    }
                }
            }
            break;
        case eheader_line::field:
        case eheader_line::ignored:
            break;
    }
    return len;
}

// Hands one piece of the body to on_data, then reports the new total to on_receive. The piece is
// counted only after on_data took it, so a refused piece is missing from read_count.
size_t write_cb(char* data, size_t size, size_t n, void* user) {
    auto* x = static_cast<Exchange*>(user);
    const size_t len = size * n;
    x->last_activity = std::chrono::steady_clock::now();
    try {
        if (x->handlers && x->handlers->on_data &&
            !x->handlers->on_data(reinterpret_cast<const uint8_t*>(data), len)) {
            x->aborted = true;
            return 0;
        }
        x->read_count += static_cast<int64_t>(len);
        if (x->handlers && x->handlers->on_receive) {
            bool abort = false;
            x->handlers->on_receive(x->response.content_length, x->read_count, abort);
            if (abort) {
                x->aborted = true;
                return 0;
            }
        }
    } catch (...) {
        x->handler_error = std::current_exception();
        return 0;
    }
    // Tested after the handlers ran: a cancel that arrives during a piece still lets that piece
    // through and stops the transfer before the next.
    if ((x->cancel && x->cancel->load()) || (x->closing && x->closing->load()) || program_ending()) {
        x->aborted = true;
        return 0;
    }
    return len;
}

// libcurl calls this regularly, also while no data moves, so cancelling, closing and both time
// limits work on a silent connection. A result other than 0 breaks the transfer off; the flag set
// beforehand tells perform why.
int xferinfo_cb(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
    auto* x = static_cast<Exchange*>(user);
    if ((x->cancel && x->cancel->load()) || (x->closing && x->closing->load()) || program_ending()) {
        x->aborted = true;
        return 1;
    }
    auto now = std::chrono::steady_clock::now();
    if (!x->connected) {
        // Until the connection stands, the connection time-out applies.
        curl_off_t t = 0;
        // The connect time stays 0 until the connection is made. Both clocks start only then, so a
        // slow connect does not use up the stall or idle limit.
        if (curl_easy_getinfo(x->handle, CURLINFO_CONNECT_TIME_T, &t) != CURLE_OK || t <= 0) return 0;
        x->connected = true;
        x->last_activity = now;
        x->window_start = now;
    }
    if (dlnow != x->last_dl || ulnow != x->last_ul) {
        x->last_dl = dlnow;
        x->last_ul = ulnow;
        x->last_activity = now;
    }
    if (x->stall_limit_ms > 0) {
        // The head's bytes are added because libcurl's two counters cover the body alone.
        const int64_t moved = x->header_bytes + static_cast<int64_t>(dlnow) + static_cast<int64_t>(ulnow);
        // libcurl counts each hop of a redirect from zero again.
        if (moved < x->window_moved) x->window_moved = moved;
        // Only kStallMinBytes within one window renew it. With a limit of 30000 ms, a trickle
        // below that amount is stalled once more than 30 s have passed, although each of its bytes
        // renews the idle limit below.
        if (moved - x->window_moved >= kStallMinBytes) {
            x->window_moved = moved;
            x->window_start = now;
        } else if (std::chrono::duration_cast<std::chrono::milliseconds>(now - x->window_start).count() >
                   x->stall_limit_ms) {
            x->stalled = true;
            return 1;
        }
    }
    if (x->idle_limit_ms > 0 &&
        std::chrono::duration_cast<std::chrono::milliseconds>(now - x->last_activity).count() > x->idle_limit_ms) {
        x->timed_out = true;
        return 1;
    }
    return 0;
}

// Owns the session and its header list. libcurl does not copy the list, so it has to live until
// the transfer is over.
struct CurlHandle {
    CURL* h;
    curl_slist* headers = nullptr;
    CurlHandle() : h(curl_easy_init()) {}
    ~CurlHandle() {
        if (headers) curl_slist_free_all(headers);
        if (h) curl_easy_cleanup(h);
    }
};

// Name, domain and path identify a cookie. The value is left out, so a new value replaces the old
// cookie instead of standing beside it.
bool same_cookie(const THttpCookie& a, const THttpCookie& b) {
    return a.name == b.name && a.domain == b.domain && a.path == b.path;
}

}  // namespace

std::string default_user_agent() { return "Orvid-HTTP/1.0"; }

// The handlers keep a reference to out, which must outlive the exchange and hold no more than max
// bytes at the start, since the room left is computed without a sign. execute clears it first.
THttpHandlers bounded_body_handlers(std::string& out, size_t max) {
    auto refuse = [max] {
        // Throwing instead of returning false gives the caller this text rather than a plain
        // "Operation aborted".
        throw EHttpResponseError("The answer is larger than " + std::to_string(max) + " bytes");
    };
    THttpHandlers h;
    h.on_head = [refuse, max](const THttpResponse& head) {
        // An announced length is refused before any body arrives; a body that was not announced,
        // or is longer than announced, is caught in on_data.
        if (head.content_length > static_cast<int64_t>(max)) refuse();
        return true;
    };
    h.on_data = [&out, refuse, max](const uint8_t* d, size_t n) {
        // Compares with the room left, so no sum can overflow: with max 100 and 90 bytes held, a
        // piece of 20 exceeds the 10 left and is refused.
        if (n > max - out.size()) {
            out.clear();
            refuse();
        }
        out.append(reinterpret_cast<const char*>(d), n);
        return true;
    };
    return h;
}

// The first match wins when a name is repeated. A missing header and an empty one both give an
// empty string; has_header tells them apart.
std::string THttpResponse::header(std::string_view name) const {
    for (const auto& [n, v] : headers)
        if (iequals(n, name)) return v;
    return {};
}

bool THttpResponse::has_header(std::string_view name) const {
    for (const auto& h : headers)
        if (iequals(h.first, name)) return true;
    return false;
}

// Throws EUriError for text that does not parse, has no scheme or host, or is neither http nor
// https. Port is 0 when the address names none, and path and query keep their percent escapes.
THttpUri parse_uri(std::string_view text) {
    global_init();
    THttpUri u;
    u.text = std::string(text);
    CURLU* h = curl_url();
    if (!h) throw EUriError("Out of memory");
    std::string s(text);
    CURLUcode rc = curl_url_set(h, CURLUPART_URL, s.c_str(), 0);
    if (rc != CURLUE_OK) {
        curl_url_cleanup(h);
        throw EUriError("Malformed URI: " + s);
    }
    auto part = [&](CURLUPart p) {
        char* v = nullptr;
        std::string out;
        // libcurl allocated the part, so it is copied and then released with curl_free. A part the
        // address lacks gives an empty string.
        if (curl_url_get(h, p, &v, 0) == CURLUE_OK && v) out = v;
        if (v) curl_free(v);
        return out;
    };
    u.scheme = lower(part(CURLUPART_SCHEME));
    u.host = lower(part(CURLUPART_HOST));
    std::string port = part(CURLUPART_PORT);
    u.port = port.empty() ? 0 : std::atoi(port.c_str());
    u.path = part(CURLUPART_PATH);
    if (u.path.empty()) u.path = "/";
    u.query = part(CURLUPART_QUERY);
    // Released before the checks below, which may throw.
    curl_url_cleanup(h);
    if (u.scheme != "http" && u.scheme != "https") throw EUriError("Unsupported URI scheme: " + s);
    if (u.host.empty()) throw EUriError("Malformed URI: " + s);
    return u;
}

bool is_https_address(std::string_view text) {
    try {
        return parse_uri(text).scheme == "https";
    } catch (const EUriError&) {
        return false;
    }
}

// Empty pieces are dropped and a name without "=" gets an empty value: "a=1&&b" gives (a, 1) and
// (b, empty). Only the first "=" divides, so "a=b=c" gives a with "b=c".
THttpHeaders split_query(std::string_view query) {
    THttpHeaders out;
    while (!query.empty()) {
        size_t amp = query.find('&');
        // Without a further "&" the position is npos, which makes substr take the whole rest; the
        // next line then ends the loop.
        std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view {} : query.substr(amp + 1);
        if (pair.empty()) continue;
        size_t eq = pair.find('=');
        std::string_view name = pair.substr(0, eq);
        std::string_view value = eq == std::string_view::npos ? std::string_view {} : pair.substr(eq + 1);
        std::string n, v;
        base::url_decode_range(name.data(), name.data() + name.size(), n);
        base::url_decode_range(value.data(), value.data() + value.size(), v);
        out.emplace_back(std::move(n), std::move(v));
    }
    return out;
}

std::string join_query(const THttpHeaders& pairs) {
    std::string out;
    for (const auto& [n, v] : pairs) {
        // Also right after a pair with an empty name, because the "=" already makes the text
        // non-empty.
        if (!out.empty()) out += '&';
        out += base::url_encode_ansi(n);
        out += '=';
        out += base::url_encode_ansi(v);
    }
    return out;
}

struct THttpClient::Worker {
    proc::TIpcThreads threads;
};

namespace {
// Any client's worker thread may read the path while another thread sets it, hence the lock and
// the copy returned by default_ca_file.
std::mutex g_default_ca_lock;
std::string g_default_ca_file;
}  // namespace

void set_default_ca_file(const std::string& path) {
    std::lock_guard g(g_default_ca_lock);
    g_default_ca_file = path;
}

std::string default_ca_file() {
    std::lock_guard g(g_default_ca_lock);
    return g_default_ca_file;
}

THttpClient::THttpClient() : user_agent_(default_user_agent()), worker_(std::make_unique<Worker>()) {
    global_init();
}

THttpClient::~THttpClient() {
    // Set before the join: running exchanges see it in their next callback and break off, where
    // the join would otherwise wait for whole transfers.
    closing_.store(true);
    worker_->threads.join_all();
}

// A cookie without a domain is bound to the host of url, which is parsed only in that case and
// throws EUriError when malformed. An equal cookie is replaced in place.
void THttpClient::add_cookie(const std::string& url, THttpCookie cookie) {
    if (cookie.domain.empty()) {
        cookie.domain = parse_uri(url).host;
        cookie.host_only = true;
    } else {
        cookie.domain = lower(cookie.domain);
        // ".example.org" is stored as "example.org", so both spellings match as the same cookie.
        if (cookie.domain.front() == '.') cookie.domain.erase(0, 1);
    }
    if (cookie.path.empty()) cookie.path = "/";
    std::lock_guard guard(cookie_lock_);
    for (auto& c : cookies_) {
        if (same_cookie(c, cookie)) {
            c = std::move(cookie);
            return;
        }
    }
    cookies_.push_back(std::move(cookie));
}

void THttpClient::remove_cookie(const THttpCookie& cookie) {
    std::lock_guard guard(cookie_lock_);
    std::erase_if(cookies_, [&](const THttpCookie& c) { return same_cookie(c, cookie); });
}

std::vector<THttpCookie> THttpClient::cookies() const {
    std::lock_guard guard(cookie_lock_);
    return cookies_;
}

void THttpClient::clear_cookies() {
    std::lock_guard guard(cookie_lock_);
    cookies_.clear();
}

// Runs one exchange, redirects included, on the calling thread. Any HTTP status, 404 too, is
// returned as a response; exceptions stand for a bad address, a handler's own error or a transfer
// that broke off.
THttpResponse THttpClient::perform(const THttpRequest& request, const THttpHandlers& handlers,
                                   const std::atomic<bool>* cancel) {
    const THttpUri uri = parse_uri(request.url);
    // Declared before the session so that it is destroyed after it: the count falls only when the
    // handle is gone, and curl_global_cleanup cannot run under a live one.
    const TLiveRequest counted;
    CurlHandle c;
    if (!c.h) throw EHttpRequestError("Cannot create an HTTP session");
    char errbuf[CURL_ERROR_SIZE] = {0};
    Exchange x;
    x.handlers = &handlers;
    x.cancel = cancel;
    x.closing = &closing_;
    x.handle = c.h;
    x.idle_limit_ms = response_timeout_ > 0 ? response_timeout_ : 0;
    x.stall_limit_ms = stall_timeout_ > 0 ? stall_timeout_ : 0;
    x.last_activity = std::chrono::steady_clock::now();

    curl_easy_setopt(c.h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(c.h, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(c.h, CURLOPT_PROTOCOLS_STR, "http,https");
    // What came over TLS is never followed to a plain connection.
    const bool secure_start = uri.scheme == "https";
    curl_easy_setopt(c.h, CURLOPT_REDIR_PROTOCOLS_STR, secure_start ? "https" : "http,https");
    curl_easy_setopt(c.h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c.h, CURLOPT_MAXREDIRS, 10L);
    // Keeps libcurl from using signals for time-outs, which is unsafe in a program with several
    // threads.
    curl_easy_setopt(c.h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c.h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c.h, CURLOPT_SSL_VERIFYHOST, 2L);
    // The client's own file comes first, then the process-wide default; with neither, libcurl's
    // built-in choice stays.
    const std::string ca_file = ca_file_.empty() ? default_ca_file() : ca_file_;
    if (!ca_file.empty()) curl_easy_setopt(c.h, CURLOPT_CAINFO, ca_file.c_str());
    if (connection_timeout_ > 0) curl_easy_setopt(c.h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connection_timeout_));
    curl_easy_setopt(c.h, CURLOPT_HEADERFUNCTION, header_cb);
    curl_easy_setopt(c.h, CURLOPT_HEADERDATA, &x);
    curl_easy_setopt(c.h, CURLOPT_WRITEFUNCTION, write_cb);
    curl_easy_setopt(c.h, CURLOPT_WRITEDATA, &x);
    // Progress reports are off by default; without this line xferinfo_cb would not run, and
    // neither time limit would work.
    curl_easy_setopt(c.h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c.h, CURLOPT_XFERINFOFUNCTION, xferinfo_cb);
    curl_easy_setopt(c.h, CURLOPT_XFERINFODATA, &x);

    const std::string method = lower(request.method);
    if (method == "head") {
        // Set this way, not as a custom verb, because libcurl would then wait for a body that a
        // HEAD answer does not have.
        curl_easy_setopt(c.h, CURLOPT_NOBODY, 1L);
    } else if (method == "get") {
        curl_easy_setopt(c.h, CURLOPT_HTTPGET, 1L);
    } else {
        if (method == "post") {
            curl_easy_setopt(c.h, CURLOPT_POST, 1L);
        } else {
            std::string verb = request.method;
            for (auto& ch : verb)
                if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
            curl_easy_setopt(c.h, CURLOPT_CUSTOMREQUEST, verb.c_str());
        }
        // An empty POST sets its size of 0 too, as libcurl would otherwise read a body from its
        // read callback. The body is not copied, so request must stay unchanged until the transfer
        // ends.
        if (method == "post" || !request.body.empty()) {
            curl_easy_setopt(c.h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
            curl_easy_setopt(c.h, CURLOPT_POSTFIELDS, request.body.data());
        }
    }
    if (request.range_from >= 0) {
        // Both ends are inclusive: from 1024 without an end gives "1024-", 0 to 499 gives "0-499".
        // A negative range_from asks for the whole content.
        std::string range = std::to_string(request.range_from) + "-";
        if (request.range_to >= 0) range += std::to_string(request.range_to);
        curl_easy_setopt(c.h, CURLOPT_RANGE, range.c_str());
    }

    bool has_ua = false, has_content_type = false;
    for (const auto& [n, v] : request.headers) {
        if (iequals(n, "user-agent")) has_ua = true;
        if (iequals(n, "content-type")) has_content_type = true;
        // Cookies travel over TLS only (below).
        if (!secure_start && iequals(n, "cookie")) continue;
        c.headers = curl_slist_append(c.headers, (n + ": " + v).c_str());
    }
    // No "Expect: 100-continue" round trip before a body.
    c.headers = curl_slist_append(c.headers, "Expect:");
    // Otherwise libcurl would label the body as a web form.
    if (!has_content_type && (method == "post" || !request.body.empty()))
        c.headers = curl_slist_append(c.headers, "Content-Type: application/octet-stream");
    curl_easy_setopt(c.h, CURLOPT_HTTPHEADER, c.headers);
    if (!has_ua && !user_agent_.empty()) curl_easy_setopt(c.h, CURLOPT_USERAGENT, user_agent_.c_str());
    // libcurl's cookie engine picks the cookies of each hop's own host, so a
    // redirect to another host never carries this host's cookies. A session
    // is never sent in the clear: a plain exchange runs without the engine,
    // so it sends no cookie (not even one a hop sets) and keeps none; what
    // began over TLS stays on TLS (redirects above).
    std::vector<THttpCookie> sent;
    if (secure_start) {
        curl_easy_setopt(c.h, CURLOPT_COOKIEFILE, "");
        // This snapshot is compared with the engine's list afterwards to find the cookies that
        // were expired on the way.
        sent = cookies();
        for (const auto& ck : sent) {
            const std::string line = netscape_line(ck);
            if (!line.empty()) curl_easy_setopt(c.h, CURLOPT_COOKIELIST, line.c_str());
        }
    }

    CURLcode rc = curl_easy_perform(c.h);
    // Comes first, because rc then only says that a callback refused the data and would hide the
    // real cause.
    if (x.handler_error) std::rethrow_exception(x.handler_error);
    if (rc != CURLE_OK) {
        const int last = x.response.status_code;
        // With a 3xx as the last status, it was a redirect's target that was refused; otherwise
        // the request's own address is at fault and EUriError follows.
        if (rc == CURLE_UNSUPPORTED_PROTOCOL && last >= 300 && last < 400) {
            char* to = nullptr;
            curl_easy_getinfo(c.h, CURLINFO_REDIRECT_URL, &to);
            const std::string target = to ? to : x.response.header("location");
            throw EHttpRequestError(secure_start ? "Redirect from https to a plain address refused: " + target
                                                 : "Redirect to an unsupported address refused: " + target);
        }
        if (rc == CURLE_URL_MALFORMAT || rc == CURLE_UNSUPPORTED_PROTOCOL)
            throw EUriError(std::string(curl_easy_strerror(rc)) + ": " + request.url);
        std::string msg;
        // A stall, an idle time-out and a cancel all end with libcurl's same "aborted by callback"
        // code, so the flags choose the text.
        if (x.stalled)
            msg = stall_text(x.stall_limit_ms);
        else if (x.timed_out || rc == CURLE_OPERATION_TIMEDOUT)
            msg = "Operation timed out";
        else if (x.aborted)
            msg = "Operation aborted";
        else
            msg = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
        if (x.response_begun) throw EHttpResponseError(msg);
        throw EHttpRequestError(msg);
    }
    char* eff = nullptr;
    if (curl_easy_getinfo(c.h, CURLINFO_EFFECTIVE_URL, &eff) == CURLE_OK && eff) x.response.effective_url = eff;
    // With allow_cookies_ off, stored cookies are still sent but the store stays as it was. A
    // failed exchange has thrown above and changes nothing either.
    if (allow_cookies_ && secure_start) {
        // The engine's list after the exchange: what the hops set, under the
        // host that set it; what they expired is gone from it.
        std::vector<THttpCookie> kept;
        curl_slist* list = nullptr;
        if (curl_easy_getinfo(c.h, CURLINFO_COOKIELIST, &list) == CURLE_OK) {
            for (curl_slist* l = list; l; l = l->next) {
                THttpCookie ck;
                if (l->data && cookie_of_line(l->data, ck)) kept.push_back(std::move(ck));
            }
            curl_slist_free_all(list);
            // If a and b were sent and only a is left, b is removed. A cookie another thread added
            // meanwhile is not in sent and so stays.
            for (const auto& ck : sent)
                if (std::none_of(kept.begin(), kept.end(), [&](const THttpCookie& k) { return same_cookie(k, ck); }))
                    remove_cookie(ck);
            for (auto& ck : kept) add_cookie(request.url, std::move(ck));
        }
    }
    return std::move(x.response);
}

THttpResponse THttpClient::execute(const THttpRequest& request, const THttpHandlers& handlers) {
    return perform(request, handlers, nullptr);
}

// An answer over max_body throws and leaves body empty; a transfer that breaks off otherwise may
// leave the part received so far.
THttpResponse THttpClient::execute(const THttpRequest& request, std::string& body, size_t max_body) {
    body.clear();
    return perform(request, bounded_body_handlers(body, max_body), nullptr);
}

int64_t THttpClient::content_length(const std::string& url) {
    THttpRequest r;
    r.method = "HEAD";
    r.url = url;
    return execute(r).content_length;
}

// True when Accept-Ranges names bytes, in any case; "none" or a missing header gives false.
bool THttpClient::check_resume(const std::string& url) {
    THttpRequest r;
    r.method = "HEAD";
    r.url = url;
    THttpResponse resp = execute(r);
    std::string ar = lower(trim(resp.header("accept-ranges")));
    return ar.find("bytes") != std::string::npos;
}

std::shared_ptr<THttpAsyncResult> THttpClient::begin(THttpRequest request, THttpHandlers handlers,
                                                     THttpCompletion completion) {
    parse_uri(request.url);  // a bad address fails here, on the caller's thread
    auto ar = std::make_shared<THttpAsyncResult>();
    // The thread uses this client through a plain pointer, which holds because the destructor
    // joins the threads. Request and handlers are moved into the task and need nothing of the
    // caller.
    worker_->threads.start([this, ar, request = std::move(request), handlers = std::move(handlers),
                            completion = std::move(completion)]() { run_async(ar, request, handlers, completion); });
    return ar;
}

void THttpClient::run_async(const std::shared_ptr<THttpAsyncResult>& ar, const THttpRequest& request,
                            const THttpHandlers& handlers, const THttpCompletion& completion) {
    // Optional, so that a refusal at the program's end is thrown inside the try and reaches the
    // completion as an error. Declared first, it is released last, after the completion.
    std::optional<TLiveRequest> counted;
    THttpResponse response;
    std::exception_ptr error;
    try {
        counted.emplace();
        response = perform(request, handlers, &ar->cancelled_);
    } catch (...) {
        error = std::current_exception();
    }
    // Set before the completion runs, so code called from there already finds the request
    // finished.
    ar->finished_.store(true);
    // Nothing of this object is touched after the completion: it may release
    // the client's owner.
    if (completion) {
        // On an error the response pointer is null; otherwise it points to a local of this method
        // and is valid only during the call. An exception from the completion ends here.
        try {
            completion(error ? nullptr : &response, error);
        } catch (...) {
        }
    }
}

// Returns false when requests are still running after timeout_ms; libcurl is then left standing,
// since they use it. Called from a completion it would wait for its own request and time out.
bool end_http_requests(int timeout_ms) {
    auto& live = live_requests();
    std::unique_lock g(live.lock);
    live.ending.store(true);
    // Each exchange sees the flag in libcurl's progress callback, which runs
    // at least once a second also while nothing moves.
    const bool ended = live.idle.wait_for(g, std::chrono::milliseconds(timeout_ms), [&] { return live.count == 0; });
    if (ended && live.initialised) {
        curl_global_cleanup();
        // Lets global_init set libcurl up again once requests are reopened.
        live.initialised = false;
    }
    return ended;
}

void reopen_http_requests() {
    auto& live = live_requests();
    std::lock_guard g(live.lock);
    live.ending.store(false);
}

}  // namespace orvid::net
