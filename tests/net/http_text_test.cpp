// The readers of what a server sends in a response head, and the cookie lines
// exchanged with libcurl's cookie engine.
#include "net/http_text.h"

#include <gtest/gtest.h>

#include <string>

namespace orvid::net {
namespace {

// Feeds response head lines to read_header_line and sends cookies through netscape_line and
// cookie_of_line, checking what ends up in THttpResponse and THttpCookie. The table gives each
// line a fresh response, so a row shows the effect of one line alone. After the table one response
// receives several lines in order, because cookies, fields and length gather in it until the next
// status line. The cookie test goes out to a line and back, then tries cookies and lines that must
// be refused.
TEST(HttpText, StatusLinesAndFields) {
    struct Case {
        const char* line;
        eheader_line kind;
        int32_t status;
        int64_t content_length;
        const char* why;
    };
    const Case cases[] = {
        {"HTTP/1.1 206 Partial Content\r\n", eheader_line::status_line, 206, -1, "status and reason"},
        {"HTTP/2 200\r\n", eheader_line::status_line, 200, -1, "no reason phrase"},
        {"HTTP/1.1 99999999999 Big\r\n", eheader_line::status_line, 0, -1, "a code out of range is no code"},
        {"HTTP/1.1 2x0 OK\r\n", eheader_line::status_line, 0, -1, "not a number"},
        {"Content-Length: 1234\r\n", eheader_line::field, 0, 1234, "a length"},
        {"content-length: 99999999999999999999\r\n", eheader_line::field, 0, -1, "a length out of range is unknown"},
        {"Content-Length: -5\r\n", eheader_line::field, 0, -1, "a negative length is unknown"},
        {"Content-Length: 12 34\r\n", eheader_line::field, 0, -1, "trailing text"},
        {"\r\n", eheader_line::end_of_head, 0, -1, "the blank line"},
        {"no colon here\r\n", eheader_line::ignored, 0, -1, "not a field"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        THttpResponse r;
        // Set to 0 so that rows whose line carries no readable code expect 0 whatever the default
        // is. The length is not set here: -1 for the blank line is the default showing through.
        r.status_code = 0;
        EXPECT_EQ(read_header_line(c.line, r), c.kind);
        EXPECT_EQ(r.status_code, c.status);
        EXPECT_EQ(r.content_length, c.content_length);
    }

    // A new status line (after a redirect) forgets what the last response said.
    THttpResponse r;
    read_header_line("HTTP/1.1 302 Found\r\n", r);
    read_header_line("Location: /b\r\n", r);
    read_header_line("Set-Cookie: a=1; Path=/x; Domain=.Example.ORG; Secure; HttpOnly\r\n", r);
    read_header_line("Content-Length: 3\r\n", r);
    ASSERT_EQ(r.cookies.size(), 1u);
    // The leading dot is dropped and the case folded: ".Example.ORG" is stored as "example.org".
    EXPECT_EQ(r.cookies[0].domain, "example.org");
    EXPECT_EQ(r.cookies[0].path, "/x");
    EXPECT_TRUE(r.cookies[0].secure && r.cookies[0].http_only);
    EXPECT_EQ(r.header("location"), "/b");
    read_header_line("HTTP/1.1 200 OK\r\n", r);
    EXPECT_EQ(r.status_code, 200);
    EXPECT_EQ(r.status_text, "OK");
    EXPECT_TRUE(r.headers.empty() && r.cookies.empty());
    // The 3 announced by the redirect must not survive as the length of the 200 answer.
    EXPECT_EQ(r.content_length, -1);
}

TEST(HttpText, CookieLinesCarryExactlyTheirCookie) {
    THttpCookie c{"sid", "a=b c", "example.org", "/api", true, true, "", false};
    THttpCookie back;
    // Tabs separate the fields of a line, so the '=' and the blank in "a=b c" must come back
    // unchanged.
    ASSERT_TRUE(cookie_of_line(netscape_line(c), back));
    EXPECT_EQ(back.name, c.name);
    EXPECT_EQ(back.value, c.value);
    EXPECT_EQ(back.domain, c.domain);
    EXPECT_EQ(back.path, c.path);
    EXPECT_TRUE(back.secure && back.http_only && !back.host_only);

    // A control character would move the fields after it: the cookie would
    // come out with another path, flags or name. No line carries it.
    for (const auto& [field, text] : {std::pair{&THttpCookie::path, "/a\tTRUE"}, std::pair{&THttpCookie::name, "x\ty"},
                                      std::pair{&THttpCookie::value, "v\nsecond line"},
                                      std::pair{&THttpCookie::domain, "a.org\tTRUE"}}) {
        SCOPED_TRACE(text);
        THttpCookie bad = c;
        // One field is spoiled and the others stay valid, so an empty line can be put down to that
        // field.
        bad.*field = text;
        EXPECT_EQ(netscape_line(bad), "");
    }
    // This line has seven fields, so it is refused for being a comment and not for its field
    // count.
    EXPECT_FALSE(cookie_of_line("# a comment\tx\tx\tx\tx\tx\tx", back));
    EXPECT_FALSE(cookie_of_line("example.org\tFALSE\t/\tFALSE\t0\tonly six fields", back));
}

}  // namespace
}  // namespace orvid::net
