// src/net/http_text.h
#pragma once
// The texts of an HTTP exchange that come from the other side or go to
// libcurl's cookie engine: lines of a response head, "Set-Cookie" values and
// the cookie lines of libcurl's cookie list. Plain functions over values,
// used by the HTTP client on the thread that runs an exchange; they never
// raise on what a server sends.
#include <cstdint>
#include <string>
#include <string_view>

#include "net/http_client.h"

namespace orvid::net {

// Small text helpers of HTTP's ASCII texts: lower case, a case-blind
// comparison, and a value without the blanks and line breaks around it.
std::string lower(std::string_view s);
bool iequals(std::string_view a, std::string_view b);
std::string_view trim(std::string_view s);

// What one line of a response head was.
enum class eheader_line : uint8_t {
    status_line,  // "HTTP/..." : a new response began (a redirect, a 100 Continue or the final one)
    end_of_head,  // the blank line after the fields
    field,        // "Name: value", appended to the response
    ignored,      // anything else
};

// Folds one line of a response head (with or without its line break) into
// response. A status line clears what an earlier response of the exchange
// left and reads the status code (0 when there is no number in range) and
// reason; a field is appended, and "Content-Length" (a decimal count, else
// -1) and "Set-Cookie" are read as well.
eheader_line read_header_line(std::string_view line, THttpResponse& response);

// A "Set-Cookie" value: the first pair is the name and value; the attributes
// Domain (lower case, without a leading "."), Path, Secure, HttpOnly and
// Expires are read, any other is ignored.
THttpCookie parse_set_cookie(std::string_view value);

// A cookie of the store as a line of libcurl's cookie list: domain,
// sub-domains flag, path, secure flag, expiry (Unix seconds, 0: session),
// name and value, separated by tabs. Empty for a cookie that no line can
// carry: a control character (a tab, a line break) in one of its fields
// would move the fields after it, turning it into a cookie of another path,
// with other flags or another name.
std::string netscape_line(const THttpCookie& cookie);
// A line of libcurl's cookie list back as a cookie; false for a line that is
// no cookie (a comment, too few fields, no name or domain).
bool cookie_of_line(std::string_view line, THttpCookie& cookie);

}  // namespace orvid::net
