// tests/net/json_request_test.cpp
#include "net/json_request.h"

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "net/http_test_server.h"

namespace orvid::net {
namespace {

using test::HttpTestServer;

// Checks a JSON request in stages: parameters turned into a POST body, answer bytes turned into a
// document or an error, and execute joining both against a local server. The body and parsing
// tests call the functions directly and need no server. The server tests then expect the same
// codes and texts from the request object, which is why the messages are shared constants. One
// request is also run several times in a row, to show that an outcome does not leak into the next.
const char kEmpty[] = "Server error: Server returned an empty response";
const char kMalformed[] = "Server error: Server returned a malformed JSON data";
// Starts with the text of kMalformed and comes with the same code, 422, so only comparing the
// whole text tells the two failures apart.
const char kTooDeep[] =
    "Server error: Server returned a malformed JSON data: arrays and objects nested deeper than 128 levels";

// The format first decides the bytes of a value, then those bytes are escaped. With vfmt_bin,
// "A\xc3\xa9" becomes the UTF-16LE bytes 41 00 e9 00 and is sent as "A%00%e9%00". With vfmt_b64,
// "a b+c" becomes "YSBiK2M=" and only its '=' needs escaping.
TEST(JsonRequestBody, ValueFormats) {
    struct Case { EValueFormat fmt; std::string value; std::string sent; const char* why; };
    const Case cases[] = {
        {vfmt_utf8, "a b+c", "a+b%2bc", "space as '+', plus sign escaped"},
        {vfmt_url, "a b+c", "a+b%2bc", "encoded once when added, not again"},
        {vfmt_url, "%41", "%2541", "a percent sign in the value is encoded, not taken as an escape"},
        {vfmt_b64, "a b+c", "YSBiK2M%3d", "base64 of the UTF-8, then '=' escaped"},
        {vfmt_b64, "\xc3\xbf\xc3\xbe?", "w7%2fDvj8%3d", "'/' escaped in base64 of non-ASCII UTF-8"},
        {vfmt_utf8, "\xc3\xa9", "%c3%a9", "UTF-8 bytes, lower-case hex"},
        {vfmt_raw, "\xc3\xa9\xe2\x82\xac\xe4\xb8\xad", "%e9%80%3f", "Windows-1252: e-acute, euro, '?' for CJK"},
        {vfmt_bin, "A\xc3\xa9", "A%00%e9%00", "UTF-16LE code units"},
        {vfmt_utf8, "", "", "an empty value"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        TNameValueDictionnary d;
        d.AddParam("k", c.value, c.fmt);
        EXPECT_EQ(d.GetPostBuffer(), "k=" + c.sent);
    }

    TNameValueDictionnary d;
    EXPECT_EQ(d.GetPostBuffer(), "");
    d.AddParam("a&b= c", "1", vfmt_utf8);
    d.AddParam("x", "first", vfmt_b64);
    d.AddParam("x", "second value", vfmt_url);
    EXPECT_EQ(d.GetPostBuffer(), "a&b= c=1&x=second+value") << "names unencoded; the second add replaces the first";
    // The format is replaced together with the value. Had vfmt_b64 stayed from the first add,
    // "second value" would be sent as base64.
    EXPECT_EQ(d.Find("x")->value_fmt, vfmt_url);
    base::TBytes buf;
    // The buffer form returns the number of bytes, with no terminator counted: 8 for "a&b= c=1", 1
    // for '&' and 14 for "x=second+value" make 23.
    EXPECT_EQ(d.GetPostBuffer(buf), 23);
}

// Failures differ by code: 444 for zero bytes, 204 for a zero byte where the document starts, 422
// for malformed or too deeply nested data. An answer of blanks only, or with nothing after the
// marker, fails with code 0 and no text, so a caller must test ok and not the code.
TEST(JsonRequestAnswer, ParsingRules) {
    struct Case {
        std::string body;
        // True selects text mode, which skips to the first brace and throws on bytes that are not
        // UTF-8. In byte mode, stray text before the document without a marker is malformed.
        bool utf8;
        bool ok;
        int code;
        const char* text;
        const char* why;
    };
    const std::string marker = "-----BEGIN JSON DATA-----";
    // The bound of 128 levels counts the outermost one: an object holding 127 nested arrays makes
    // 1 + 127 = 128 and passes, while 129 arrays fail. The row with the zero byte gives its
    // length, 3, because a plain literal would end at that byte and turn into the zero-length
    // case.
    const Case cases[] = {
        {"{\"a\":1}", false, true, 0, "", "plain object"},
        {"\n  " + marker + "\n{\"a\":1}", false, true, 0, "", "blanks, marker, object"},
        {" \t\r\n{\"a\":1}", false, true, 0, "", "leading blanks, no marker"},
        {"garbage before " + marker + " {\"a\":1}\n-----END JSON DATA-----", false, true, 0, "",
         "anything before the marker and after the document is ignored"},
        {"Warning: x\n{\"a\":1}", true, true, 0, "", "text mode drops what precedes the first brace"},
        {"Warning: x\n{\"a\":1}", false, false, 422, kMalformed, "byte mode does not"},
        {"", false, false, 444, kEmpty, "zero bytes"},
        {" \r\n\t ", false, false, 0, "", "blanks only"},
        {"  " + marker + "  \n", false, false, 0, "", "nothing after the marker"},
        {std::string("\0{}", 3), false, false, 204, kEmpty, "a zero byte where the document starts"},
        {"<html><body>Bad gateway</body></html>", false, false, 422, kMalformed, "an HTML page"},
        {"{\"a\":", false, false, 422, kMalformed, "a cut document"},
        {"{\"a\":\"\\u00e9\\u0022\"}", true, true, 0, "", "escapes resolved without breaking strings"},
        // Refused before a value is built: its copy and destruction would
        // overflow the stack.
        {"{\"a\":" + std::string(60000, '[') + std::string(60000, ']') + "}", true, false, 422, kTooDeep,
         "nested 60,000 levels deep, text mode"},
        {std::string(129, '[') + std::string(129, ']'), false, false, 422, kTooDeep, "one level too deep, byte mode"},
        {"{\"a\":1,\"b\":" + std::string(127, '[') + std::string(127, ']') + "}", false, true, 0, "",
         "at the bound"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        const TJsonAnswer a = parse_json_answer(c.body, c.utf8);
        EXPECT_EQ(a.ok, c.ok);
        EXPECT_EQ(a.error_code, c.code);
        EXPECT_EQ(a.error_text, c.text);
        // A document exists exactly when ok is set, so a caller may dereference it after testing
        // ok.
        EXPECT_EQ(a.document != nullptr, c.ok);
        // Some accepted rows hold a string or no "a" at all, so the value is compared only where
        // it is a number.
        if (a.document && a.document->contains("a") && (*a.document)["a"].is_number()) {
            EXPECT_EQ((*a.document)["a"], 1);
        }
    }
    const TJsonAnswer e = parse_json_answer("{\"a\":\"\\u00e9\\u0022\"}", true);
    ASSERT_TRUE(e.ok);
    EXPECT_EQ((*e.document)["a"], "\xc3\xa9\"");
    // This failure arrives as an exception and not as an answer with ok unset, so callers of text
    // mode have to handle both.
    EXPECT_THROW(parse_json_answer("{\"a\":\"\xff\"}", true), EJSONRequestDecodeError) << "not UTF-8 in text mode";
}

// The function works on JSON text that is still to be parsed, so it must leave alone whatever
// would change the structure. For the pair D83D DE00 the sum is 0x10000 + 0x3D * 0x400 + 0x200 =
// 0x1F600, which is four bytes in UTF-8.
TEST(JsonRequestAnswer, UnicodeUnescape) {
    struct Case { const char* in; const char* out; const char* why; };
    const Case cases[] = {
        {"\\u00e9", "\xc3\xa9", "BMP character"},
        {"\\uD83D\\uDE00", "\xf0\x9f\x98\x80", "surrogate pair becomes one character"},
        {"\\u0022\\u005C\\u000a", "\\u0022\\u005C\\u000a", "quote, backslash, control stay escaped"},
        {"\\\\u0041", "\\\\u0041", "an escaped backslash is not the start of an escape"},
        {"\\uD83D x", "\\uD83D x", "a lone surrogate stays escaped"},
        {"\\u12G4 \\u", "\\u12G4 \\u", "not four hex digits: copied"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(json_unescape_unicode_utf8(c.in), c.out);
    }
}

// Builds a path that makes the server answer with exactly these bytes and this status. Base64 lets
// a body hold zero bytes, and the URL encoding protects the '+', '/' and '=' that base64 may
// contain. For "{}" the base64 is "e30=".
std::string answer_path(const std::string& body, int status = 200) {
    return "/answer?status=" + std::to_string(status) + "&b64=" +
           base::url_encode_ansi(base::base64_encode_buffer(body.data(), static_cast<int64_t>(body.size())));
}

TEST(JsonRequest, ExecuteAgainstServer) {
    HttpTestServer srv;
    auto req = create_json_request(srv.url("/echo"), "post");
    EXPECT_EQ(req->GetReadWriteTimeout(), 300000);
    EXPECT_EQ(req->GetContentType(), "application/x-www-form-urlencoded; charset=utf-8");
    req->SetUserAgent("TYuqRepStarter");
    req->PostParams().AddParam("key", "latest value", vfmt_url);
    req->PostParams().AddParam("n", "1+1", vfmt_utf8);
    ASSERT_TRUE(req->execute());
    EXPECT_EQ(req->error_code(), 0);
    EXPECT_EQ(req->error_text(), "");
    auto doc = req->JSONObject();
    ASSERT_TRUE(doc);
    // /echo describes the request it received, so these checks see what was really sent. The
    // method given as "post" arrives in upper case.
    EXPECT_EQ((*doc)["method"], "POST");
    // Parameters keep the order in which they were added, and each is encoded by its own format.
    EXPECT_EQ((*doc)["body"], "key=latest+value&n=1%2b1");
    EXPECT_EQ((*doc)["headers"]["content-type"], "application/x-www-form-urlencoded; charset=utf-8");
    EXPECT_EQ((*doc)["headers"]["user-agent"], "TYuqRepStarter");

    // No parameters: an empty body, still with the content type.
    auto empty = create_json_request(srv.url("/echo"), "post");
    ASSERT_TRUE(empty->execute());
    EXPECT_EQ((*empty->JSONObject())["body"], "");
    EXPECT_EQ((*empty->JSONObject())["headers"]["content-type"], "application/x-www-form-urlencoded; charset=utf-8");
}

TEST(JsonRequest, OutcomesOfAnswers) {
    HttpTestServer srv;
    struct Case { std::string path; bool ok; int code; const char* text; const char* why; };
    const Case cases[] = {
        {answer_path("{\"success\":false}", 404), true, 0, "", "JSON with an error status still parses"},
        {answer_path("{\"x\":1}", 500), true, 0, "", "the status is never looked at"},
        {answer_path(""), false, 444, kEmpty, "empty answer"},
        {answer_path(std::string("\0\0", 2)), false, 204, kEmpty, "zero byte"},
        {answer_path("Not JSON at all"), false, 422, kMalformed, "not JSON"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        // A new request for each row keeps the rows independent; reuse of one object is tried
        // after the loop.
        auto req = create_json_request(srv.url(c.path), "post");
        EXPECT_EQ(req->execute(), c.ok);
        EXPECT_EQ(req->error_code(), c.code);
        EXPECT_EQ(req->error_text(), c.text);
        EXPECT_EQ(req->JSONObject() != nullptr, c.ok);
    }

    // A failed exchange: 408 with the client's message; the next execute
    // starts clean.
    auto req = create_json_request(srv.url("/drop?size=4000"), "post");
    EXPECT_FALSE(req->execute());
    EXPECT_EQ(req->error_code(), 408);
    EXPECT_FALSE(req->error_text().empty());
    // A short timeout makes the silent server fail soon, and the text is then known exactly,
    // unlike that of the dropped connection.
    req->SetReadWriteTimeout(300);
    req->SetUri(srv.url("/silent"));
    EXPECT_FALSE(req->execute());
    EXPECT_EQ(req->error_code(), 408);
    EXPECT_EQ(req->error_text(), "Operation timed out");
    // Success after two failures must clear both the code and the text.
    req->SetUri(srv.url(answer_path("{}")));
    EXPECT_TRUE(req->execute());
    EXPECT_EQ(req->error_code(), 0);
    EXPECT_EQ(req->error_text(), "");

    // An answer past the limit is a failed exchange, whether its length is
    // announced or not.
    req->SetReadWriteTimeout(60000);  // the server takes its time to make 4 MiB
    for (const char* path : {"/file?size=", "/chunked?size="}) {
        SCOPED_TRACE(path);
        // One byte over the limit is the smallest answer that must be refused.
        req->SetUri(srv.url(path + std::to_string(kMaxAnswerBytes + 1)));
        EXPECT_FALSE(req->execute());
        EXPECT_EQ(req->error_code(), 408);
        EXPECT_EQ(req->error_text(), "The answer is larger than " + std::to_string(kMaxAnswerBytes) + " bytes");
        // This same object held a document from the "{}" answer; a failed execute must not leave
        // it there.
        EXPECT_EQ(req->JSONObject(), nullptr);
    }
}

TEST(JsonRequest, AddressAndQuery) {
    auto req = create_json_request("http://127.0.0.1:1/get_translation.php?a=1&b=x%20y", "post");
    const THttpHeaders q = req->GetGetParams();
    ASSERT_EQ(q.size(), 2u);
    // Parameters are read back decoded: "x%20y" gives "x y".
    EXPECT_EQ(q[1], (std::pair<std::string, std::string> {"b", "x y"}));
    req->SetGetParams({{"op", "list it"}});
    // Setting parameters replaces the whole query, so a and b are gone, and a blank is written as
    // '+'.
    EXPECT_EQ(req->GetUri(), "http://127.0.0.1:1/get_translation.php?op=list+it");
    // A bad address is refused at creation, before any execute.
    EXPECT_THROW(create_json_request("not an address", "post"), EUriError);
}

}  // namespace
}  // namespace orvid::net
