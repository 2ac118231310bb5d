// src/net/http_text.cpp
#include "net/http_text.h"

#include <curl/curl.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <vector>

#include "base/text.h"

namespace orvid::net {

// Only A to Z change, whatever the locale; bytes of 0x80 and above stay as they are.
std::string lower(std::string_view s) {
    std::string r(s);
    for (auto& c : r)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return r;
}

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && base::ansi_compare_text(a, b) == 0;
}

// The two ends differ: CR and LF are cut only at the back, so a bare "\r\n" becomes empty, which
// read_header_line takes as the end of the head. The result is a view into s and lives no longer
// than its buffer.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

namespace {

// Empty text gives false, so an absent expiry is not taken for a number.
bool all_digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool has_control(std::string_view s) {
    // Without the cast, bytes of 0x80 and above would be negative where char is signed and count
    // as control characters.
    return std::any_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; });
}

}  // namespace

eheader_line read_header_line(std::string_view line, THttpResponse& response) {
    if (line.size() >= 5 && line.substr(0, 5) == "HTTP/") {
        // A status line starts a new head, so whatever an earlier one (a redirect, say) left is
        // dropped and the last head wins. effective_url is not touched.
        response.headers.clear();
        response.cookies.clear();
        response.content_length = -1;
        response.status_code = 0;
        response.status_text.clear();
        std::string_view rest = trim(line);
        const size_t sp = rest.find(' ');
        if (sp != std::string_view::npos) {
            rest = rest.substr(sp + 1);
            const size_t sp2 = rest.find(' ');
            const std::string_view code = rest.substr(0, sp2);
            int32_t v = 0;
            const auto [end, ec] = std::from_chars(code.data(), code.data() + code.size(), v);
            // The whole token must be a number: "HTTP/1.1 404 Not Found" gives 404 and "Not
            // Found", while "40x" leaves the code 0.
            if (ec == std::errc() && end == code.data() + code.size() && v >= 0) response.status_code = v;
            if (sp2 != std::string_view::npos) response.status_text = std::string(trim(rest.substr(sp2 + 1)));
        }
        return eheader_line::status_line;
    }
    const std::string_view t = trim(line);
    if (t.empty()) return eheader_line::end_of_head;
    const size_t colon = t.find(':');
    if (colon == std::string_view::npos) return eheader_line::ignored;
    std::string name(trim(t.substr(0, colon)));
    std::string value(trim(t.substr(colon + 1)));
    if (iequals(name, "content-length")) {
        int64_t v = -1;
        const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
        // Trailing characters, a negative number or an overflow all give -1, the same as no
        // length. With several such headers the last one decides.
        response.content_length = ec == std::errc() && end == value.data() + value.size() && v >= 0 ? v : -1;
    } else if (iequals(name, "set-cookie")) {
        response.cookies.push_back(parse_set_cookie(value));
    }
    // The moves empty name and value, so this has to follow the comparisons above. Repeated names
    // stay as separate entries in order of arrival.
    response.headers.emplace_back(std::move(name), std::move(value));
    return eheader_line::field;
}

// Cuts at each ";" and then at the first "=": "id=a=b; Domain=.Example.com; Secure" gives name
// "id", value "a=b", domain "example.com" and secure set. Without a Domain attribute domain stays
// empty, and host_only is not set here.
THttpCookie parse_set_cookie(std::string_view v) {
    THttpCookie c;
    bool first = true;
    while (!v.empty()) {
        size_t semi = v.find(';');
        std::string_view part = trim(v.substr(0, semi));
        v = semi == std::string_view::npos ? std::string_view {} : v.substr(semi + 1);
        size_t eq = part.find('=');
        // With no "=" the whole part is the name, which is how bare flags such as "Secure" match.
        std::string_view name = trim(part.substr(0, eq));
        std::string_view value = eq == std::string_view::npos ? std::string_view {} : trim(part.substr(eq + 1));
        if (first) {
            c.name = std::string(name);
            c.value = std::string(value);
            first = false;
        } else if (iequals(name, "domain")) {
            c.domain = lower(value);
            if (!c.domain.empty() && c.domain.front() == '.') c.domain.erase(0, 1);
        } else if (iequals(name, "path")) {
            c.path = std::string(value);
        } else if (iequals(name, "secure")) {
            c.secure = true;
        } else if (iequals(name, "httponly")) {
            c.http_only = true;
        } else if (iequals(name, "expires")) {
            c.expires = std::string(value);
        }
    }
    return c;
}

std::string netscape_line(const THttpCookie& c) {
    // A tab would shift the fields and a line break would start another line, so such a cookie
    // yields an empty string. expires needs no check, as only a number made from it is written.
    if (has_control(c.domain) || has_control(c.path) || has_control(c.name) || has_control(c.value)) return {};
    long long expires = 0;
    if (all_digits(c.expires)) {
        expires = std::strtoll(c.expires.c_str(), nullptr, 10);
    } else if (!c.expires.empty()) {
        const time_t t = curl_getdate(c.expires.c_str(), nullptr);
        // A date curl_getdate cannot read gives -1 and leaves 0, which marks a session cookie.
        if (t > 0) expires = static_cast<long long>(t);
    }
    std::string line;
    if (c.http_only) line += "#HttpOnly_";
    // The leading dot and the flag after it both say whether sub-domains match: ".example.com",
    // TRUE, "/", FALSE, 0, "id", "7", joined by tabs, is a session cookie for the domain and its
    // sub-domains.
    line += c.host_only ? c.domain : "." + c.domain;
    line += c.host_only ? "\tFALSE\t" : "\tTRUE\t";
    line += c.path.empty() ? std::string("/") : c.path;
    line += c.secure ? "\tTRUE\t" : "\tFALSE\t";
    line += std::to_string(expires) + "\t" + c.name + "\t" + c.value;
    return line;
}

// Reverses netscape_line. c is reset first and may be partly filled when the result is false.
bool cookie_of_line(std::string_view line, THttpCookie& c) {
    c = THttpCookie {};
    constexpr std::string_view kHttpOnly = "#HttpOnly_";
    // Must be tested before the plain "#" case, or HttpOnly cookies would be skipped as comments.
    if (line.substr(0, kHttpOnly.size()) == kHttpOnly) {
        c.http_only = true;
        line.remove_prefix(kHttpOnly.size());
    } else if (!line.empty() && line.front() == '#') {
        return false;
    }
    std::vector<std::string_view> f;
    while (f.size() < 6) {
        const size_t tab = line.find('\t');
        // Fewer than six tabs means fewer than seven fields, so the line is refused.
        if (tab == std::string_view::npos) return false;
        f.push_back(line.substr(0, tab));
        line.remove_prefix(tab + 1);
    }
    f.push_back(line);  // the value may hold anything but a line break
    std::string domain = lower(f[0]);
    if (!domain.empty() && domain.front() == '.') domain.erase(0, 1);
    c.domain = domain;
    c.host_only = f[1] != "TRUE";
    c.path = std::string(f[2]);
    c.secure = f[3] == "TRUE";
    // 0 becomes an empty expiry; other numbers stay as digits, which netscape_line writes back
    // without parsing a date.
    c.expires = f[4] == "0" ? std::string() : std::string(f[4]);
    c.name = std::string(f[5]);
    c.value = std::string(f[6]);
    return !c.name.empty() && !c.domain.empty();
}

}  // namespace orvid::net
