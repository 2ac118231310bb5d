// src/net/json_request.cpp
#include "net/json_request.h"

#include <cstring>

#include "base/encoding.h"
#include "base/json_text.h"
#include "base/utf16.h"

namespace orvid::net {

namespace {

// Shared by two outcomes of parse_json_answer: code 444 for a body without a single byte and code
// 204 for a document that begins with a zero byte. Callers have to tell them apart by the code,
// not by this text.
const char kEmpty[] = "Server error: Server returned an empty response";
const char kMalformed[] = "Server error: Server returned a malformed JSON data";
// Text up to and including this marker is skipped by parse_json_answer, so a service may print
// other output before its JSON. A body without the marker is read from its first non-blank
// character.
const char kMarker[] = "-----BEGIN JSON DATA-----";

// The four characters JSON itself allows as white space; a zero byte is not among them, which is
// why parse_json_answer can still see one at the start of a document.
bool blank(char c) { return c == '\t' || c == '\n' || c == '\r' || c == ' '; }

// Windows-1252 for the code points it has, "?" for the others.
void append_cp1252(base::TBytes& out, char32_t cp) {
    // Indexed by byte minus 0x80: 0x20AC at index 0 becomes byte 0x80, 0x0178 at index 31 becomes
    // 0x9F. A zero marks a byte that has no character.
    static const char16_t high[32] = {0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                      0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0,      0x017D, 0,
                                      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                      0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};
    // Outside 0x80 to 0x9F the byte equals the code point. Code points inside that range must not
    // be copied, because those bytes mean the characters of the table; they end as "?".
    if (cp < 0x80 || (cp >= 0xA0 && cp <= 0xFF)) {
        out.push_back(static_cast<uint8_t>(cp));
        return;
    }
    for (int i = 0; i < 32; ++i) {
        if (high[i] != 0 && high[i] == cp) {
            out.push_back(static_cast<uint8_t>(0x80 + i));
            return;
        }
    }
    out.push_back('?');
}

// Produces the bytes that TNameValue keeps. For vfmt_url the result is already in its final form;
// the other formats are percent-encoded later by GetPostBuffer, so a new format has to be placed
// on one of these two sides.
base::TBytes value_bytes(const std::string& value, EValueFormat fmt) {
    base::TBytes out;
    switch (fmt) {
        case vfmt_raw: {
            const std::u16string w = base::utf8_to_utf16(value);
            for (size_t i = 0; i < w.size(); ++i) {
                char32_t cp = w[i];
                // A surrogate pair is joined so that the character costs one "?" and not two. D83D
                // DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. A lone surrogate stays as
                // it is and also ends as "?".
                if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < w.size() && w[i + 1] >= 0xDC00 && w[i + 1] <= 0xDFFF) {
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (w[i + 1] - 0xDC00);
                    ++i;
                }
                append_cp1252(out, cp);
            }
            break;
        }
        case vfmt_utf8:
            out.assign(value.begin(), value.end());
            break;
        case vfmt_url:
            base::url_encode_to_bytes(value, out);
            break;
        case vfmt_b64:
            base::base64_encode_text(value, out);
            break;
        case vfmt_bin: {
            const std::u16string w = base::utf8_to_utf16(value);
            for (char16_t c : w) {
                // Low byte first, whatever the byte order of the machine: 0x20AC is stored as AC
                // 20.
                out.push_back(static_cast<uint8_t>(c & 0xFF));
                out.push_back(static_cast<uint8_t>(c >> 8));
            }
            break;
        }
    }
    return out;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Reads exactly four hex digits at the given offset, so a result lies between 0 and 0xFFFF and -1
// is free to mean "too short or not hex". "00e9" gives 233.
int32_t hex4(std::string_view t, size_t at) {
    if (at + 4 > t.size()) return -1;
    int32_t v = 0;
    for (size_t i = 0; i < 4; ++i) {
        const int d = hex_digit(t[at + i]);
        if (d < 0) return -1;
        v = v * 16 + d;
    }
    return v;
}

// Parses the first complete JSON value of text; text behind it is ignored.
// Null when no value could be read; too_deep tells a text refused for its
// nesting (base::parse_json_text) from one that is no JSON.
std::shared_ptr<const TJsonDocument> parse_first_value(std::string_view text, bool& too_deep) {
    // Written on every call before the first return, so the caller's flag needs no particular
    // value beforehand. The depth is measured on the text because the check has to come before the
    // parser starts nesting.
    too_deep = base::json_nesting_depth(text) > base::kMaxJsonDepth;
    if (too_deep) return nullptr;
    auto doc = std::make_shared<TJsonDocument>();
    // A parser that runs without exceptions can report failure by a discarded value, so both the
    // return value and the document are checked.
    if (!base::parse_json_text(text, *doc, nullptr, false) || doc->is_discarded()) return nullptr;
    return doc;
}

// Joins an address, a form and a client into one repeatable request. The setters change only what
// the next execute sends; the answer, code and text of the last one stay readable until execute
// resets them.
class TJSONRequest : public IJSONRequest {
public:
    TJSONRequest(const std::string& uri, const std::string& method) : FUri(parse_uri(uri)), FMethod(method) {
        // A service that may think long before it answers: its read/write
        // time-out rules, not the stall bound of downloads.
        FWebClient.set_response_timeout(300000);
        FWebClient.set_stall_timeout(0);
    }

    TNameValueDictionnary& PostParams() override { return FPostParams; }
    // Time-out and user agent are kept in the client alone, so changes made through client() show
    // up here as well.
    int32_t GetReadWriteTimeout() const override { return FWebClient.response_timeout(); }
    std::string GetUserAgent() const override { return FWebClient.user_agent(); }
    void SetReadWriteTimeout(int32_t ms) override { FWebClient.set_response_timeout(ms); }
    void SetUserAgent(const std::string& ua) override { FWebClient.set_user_agent(ua); }
    std::string GetContentType() const override { return FContentType; }
    void SetContentType(const std::string& ct) override { FContentType = ct; }
    std::string GetUri() const override { return FUri.text; }
    void SetUri(const std::string& uri) override { FUri = parse_uri(uri); }
    THttpHeaders GetGetParams() const override { return split_query(FUri.query); }
    // Cuts the address at the first "?" or "#", so a fragment is dropped together with the old
    // query: "/p?a=1#x" with b=2 becomes "/p?b=2". An empty list leaves no "?" behind.
    void SetGetParams(const THttpHeaders& params) override {
        std::string text = FUri.text;
        const size_t cut = text.find_first_of("?#");
        if (cut != std::string::npos) text.resize(cut);
        const std::string q = join_query(params);
        if (!q.empty()) text += "?" + q;
        // Parsed anew so that the text and the query part of FUri stay in step; GetGetParams reads
        // the query and execute the text.
        FUri = parse_uri(text);
    }
    std::shared_ptr<const TJsonDocument> JSONObject() const override { return Fjo; }
    int32_t error_code() const override { return Ferror_code; }
    std::string error_text() const override { return Ferror_code == 0 ? std::string() : Ferror_text; }
    bool Getutf8_json() const override { return Futf8_json; }
    void Setutf8_json(bool v) override { Futf8_json = v; }
    THttpClient& client() override { return FWebClient; }

    // Results are reset first and the form body is built anew each time, so parameters may be
    // changed between two calls. A decode error of parse_json_answer passes through to the caller,
    // who then finds error_code 0 and no document.
    bool execute() override {
        Ferror_code = 0;
        Ferror_text.clear();
        Fjo.reset();
        THttpRequest r;
        r.method = FMethod;
        r.url = FUri.text;
        r.body = FPostParams.GetPostBuffer();
        r.headers = {{"Content-Type", FContentType}};
        std::string body;
        try {
            FWebClient.execute(r, body);
        } catch (const EHttpError& e) {
            // EHttpError alone becomes a pseudo code; other exceptions leave execute. What arrived
            // in body before the failure is dropped with it.
            Ferror_code = 408;
            Ferror_text = e.what();
            return false;
        }
        TJsonAnswer a = parse_json_answer(body, Futf8_json);
        Ferror_code = a.error_code;
        Ferror_text = a.error_text;
        Fjo = a.document;
        return a.ok;
    }

private:
    THttpUri FUri;
    std::string FMethod;
    TNameValueDictionnary FPostParams;
    std::string FContentType = "application/x-www-form-urlencoded; charset=utf-8";
    THttpClient FWebClient;
    std::shared_ptr<const TJsonDocument> Fjo;
    int32_t Ferror_code = 0;
    std::string Ferror_text;
    bool Futf8_json = false;
};

}  // namespace

// The value is converted here, not when the form is sent. The index is the count before the
// insertion: 0 for the first name, 1 for the second; a replaced parameter takes the current count,
// its old entry included.
void TNameValueDictionnary::AddParam(const std::string& name, const std::string& Value, EValueFormat fmt) {
    TNameValue nv;
    nv.index = Count();
    nv.name = name;
    nv.value_fmt = fmt;
    nv.value = value_bytes(Value, fmt);
    items_[name] = std::move(nv);
}

// The pointer leads into the map and survives later additions, since std::map does not move its
// nodes. Clear ends its life, and replacing the parameter changes what it shows.
const TNameValue* TNameValueDictionnary::Find(const std::string& name) const {
    auto it = items_.find(name);
    return it == items_.end() ? nullptr : &it->second;
}

// Parameters go out in byte order of their names, because the map is walked; index plays no part.
// Adding b=2 and then a=1 yields "a=1&b=2".
int64_t TNameValueDictionnary::GetPostBuffer(base::TBytes& buff) const {
    buff.clear();
    bool first = true;
    for (const auto& [name, nv] : items_) {
        if (!first) buff.push_back('&');
        first = false;
        buff.insert(buff.end(), name.begin(), name.end());
        buff.push_back('=');
        // Already encoded by value_bytes. A second pass would turn the "%" of "%20" into "%25".
        if (nv.value_fmt == vfmt_url) {
            buff.insert(buff.end(), nv.value.begin(), nv.value.end());
        } else {
            base::TBytes enc;
            base::url_encode_bytes(nv.value, enc);
            buff.insert(buff.end(), enc.begin(), enc.end());
        }
    }
    return static_cast<int64_t>(buff.size());
}

std::string TNameValueDictionnary::GetPostBuffer() const {
    base::TBytes b;
    GetPostBuffer(b);
    return std::string(b.begin(), b.end());
}

std::string json_unescape_unicode_utf8(std::string_view t) {
    std::string out;
    // Enough for the whole result: six characters of an escape shrink to at most three bytes, and
    // the twelve of a pair to four.
    out.reserve(t.size());
    size_t i = 0;
    while (i < t.size()) {
        if (t[i] != '\\' || i + 1 >= t.size()) {
            out.push_back(t[i++]);
            continue;
        }
        if (t[i + 1] != 'u') {
            // Any other escape (\\ included) is copied whole, so the character
            // after it is never read as the start of an escape.
            out.append(t.substr(i, 2));
            i += 2;
            continue;
        }
        const int32_t v = hex4(t, i + 2);
        // Not four hex digits: the backslash alone is copied and the scan goes on behind it, so
        // the broken escape reaches the JSON parser unchanged.
        if (v < 0) {
            out.push_back(t[i++]);
            continue;
        }
        char32_t cp = static_cast<char32_t>(v);
        size_t used = 6;
        if (v >= 0xD800 && v <= 0xDBFF && i + 7 < t.size() && t[i + 6] == '\\' && t[i + 7] == 'u') {
            const int32_t lo = hex4(t, i + 8);
            if (lo >= 0xDC00 && lo <= 0xDFFF) {
                cp = 0x10000 + ((static_cast<char32_t>(v) - 0xD800) << 10) + (static_cast<char32_t>(lo) - 0xDC00);
                used = 12;
            }
        }
        // Decoding these would change the JSON: a bare quote would end its string, a bare
        // backslash would start an escape.
        const bool keep = cp < 0x20 || cp == '"' || cp == '\\' || (cp >= 0xD800 && cp <= 0xDFFF);
        if (keep) {
            out.append(t.substr(i, 6));
            i += 6;
            continue;
        }
        base::append_utf8(out, cp);
        i += used;
    }
    return out;
}

// Finds where the document starts, parses it and sorts a failure into one of the pseudo codes.
// With utf8_json set the text is checked and unescaped before it is parsed.
TJsonAnswer parse_json_answer(std::string_view body, bool utf8_json) {
    TJsonAnswer a;
    if (body.empty()) {
        a.error_code = 444;
        a.error_text = kEmpty;
        return a;
    }
    size_t pos = 0;
    while (pos < body.size() && blank(body[pos])) ++pos;
    // A body of blanks alone is reported with ok false, no document and error_code 0, and so is
    // one with nothing but blanks behind the marker.
    if (pos >= body.size()) return a;
    const size_t marker = body.find(kMarker, pos);
    if (marker != std::string_view::npos) {
        pos = marker + std::strlen(kMarker);
        while (pos < body.size() && blank(body[pos])) ++pos;
        if (pos >= body.size()) return a;
    }
    const std::string_view doc = body.substr(pos);
    bool too_deep = false;
    if (!utf8_json) {
        a.document = parse_first_value(doc, too_deep);
    } else {
        // Text that sanitizing would alter counts as invalid UTF-8. Only the part from the
        // document's start is looked at, so bytes before the marker do not matter.
        if (base::utf8_sanitize(doc) != doc) throw EJSONRequestDecodeError("The answer is not valid UTF-8 text");
        std::string text = json_unescape_unicode_utf8(doc);
        // In this mode whatever stands before the first "{" is dropped. A text without a brace is
        // parsed from its start.
        const size_t brace = text.find('{');
        if (brace != std::string::npos && brace != 0) text.erase(0, brace);
        a.document = parse_first_value(text, too_deep);
    }
    if (a.document) {
        a.ok = true;
        return a;
    }
    // Tested before the zero byte and the general case, since a text refused for its nesting has
    // no document either. Reading doc[0] further down needs no length check: pos is below the
    // body's size here.
    if (too_deep) {
        a.error_code = 422;
        a.error_text = std::string(kMalformed) + ": " + base::json_too_deep_text();
    } else if (doc[0] == '\0') {
        a.error_code = 204;
        a.error_text = kEmpty;
    } else {
        a.error_code = 422;
        a.error_text = kMalformed;
    }
    return a;
}

std::shared_ptr<IJSONRequest> create_json_request(const std::string& aURI, const std::string& aMethod) {
    return std::make_shared<TJSONRequest>(aURI, aMethod);
}

}  // namespace orvid::net
