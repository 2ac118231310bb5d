// Feeds arbitrary text to the HTTP client's readers of what a server sends:
// the lines of a response head (status lines, fields, Content-Length,
// Set-Cookie), cookies on their way to libcurl's cookie engine and back, and
// addresses with their queries. They answer or raise EUriError; a cookie
// line never carries another cookie than the one it was made from.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "net/http_client.h"
#include "net/http_text.h"

using namespace orvid::net;

namespace {

bool same_fields(const THttpCookie& a, const THttpCookie& b) {
    return a.name == b.name && a.value == b.value && a.domain == b.domain &&
           (a.path.empty() ? std::string("/") : a.path) == b.path && a.secure == b.secure &&
           a.http_only == b.http_only && a.host_only == b.host_only;
}

void check_cookie(const THttpCookie& c) {
    const std::string line = netscape_line(c);
    if (line.empty()) return;  // a cookie that no line can carry is not sent
    if (line.find('\n') != std::string::npos || line.find('\r') != std::string::npos) std::abort();
    THttpCookie back;
    const std::string stored = !c.domain.empty() && c.domain.front() == '.' ? c.domain.substr(1) : c.domain;
    if (!cookie_of_line(line, back)) {
        // Only a cookie without name or domain, or one whose line reads as a
        // comment, gets lost.
        if (!c.name.empty() && !stored.empty() && line.front() != '#') std::abort();
        return;
    }
    // The store keeps domains without their leading dot.
    if (!c.domain.empty() && c.domain.front() != '.' && !same_fields(c, back)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    // A response head, line by line as libcurl hands it over.
    THttpResponse r;
    size_t b = 0;
    while (b < text.size()) {
        size_t e = text.find('\n', b);
        e = e == std::string_view::npos ? text.size() : e + 1;
        const std::string_view line = text.substr(b, e - b);
        const size_t fields = r.headers.size();
        switch (read_header_line(line, r)) {
            case eheader_line::status_line:
                if (!r.headers.empty() || !r.cookies.empty() || r.content_length != -1 || r.status_code < 0) std::abort();
                break;
            case eheader_line::field:
                if (r.headers.size() != fields + 1) std::abort();
                break;
            case eheader_line::end_of_head:
            case eheader_line::ignored:
                if (r.headers.size() != fields) std::abort();
                break;
        }
        if (r.content_length < -1) std::abort();
        b = e;
    }
    for (const auto& c : r.cookies) check_cookie(c);
    (void)r.header("set-cookie");

    // The whole text as one Set-Cookie value, as a host-only cookie and as
    // one for sub-domains.
    THttpCookie c = parse_set_cookie(text);
    check_cookie(c);
    c.host_only = !c.host_only;
    if (c.domain.empty()) c.domain = "example.org";
    check_cookie(c);
    THttpCookie back;
    (void)cookie_of_line(text, back);

    // The text as an address and as a query.
    try {
        const THttpUri u = parse_uri(text);
        if (u.scheme != "http" && u.scheme != "https") std::abort();
        if (u.port < 0 || u.port > 65535) std::abort();
    } catch (const EUriError&) {
    }
    const THttpHeaders pairs = split_query(text);
    if (split_query(join_query(pairs)) != pairs) std::abort();
    return 0;
}
