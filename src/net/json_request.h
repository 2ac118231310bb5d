// src/net/json_request.h
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/stream.h"
#include "net/http_client.h"

namespace orvid::net {

// With utf8_json set, an answer that is not valid UTF-8.
using JsonRequestBase = base::EConvertError;
ORVID_EXCEPTION(EJSONRequestDecodeError, JsonRequestBase);

// How a parameter's value becomes the bytes after "=" in the form body.
enum EValueFormat : uint8_t {
    vfmt_raw = 0,   // Windows-1252 bytes of the value ("?" for what it lacks), percent-encoded
    vfmt_utf8 = 1,  // UTF-8 bytes, percent-encoded
    vfmt_url = 2,   // UTF-8 bytes form-URL-encoded when added, sent as kept
    vfmt_b64 = 3,   // base64 of the UTF-8 bytes, percent-encoded
    vfmt_bin = 4,   // UTF-16LE code units, percent-encoded
};

struct TNameValue {
    int32_t index = 0;  // count of stored parameters when added
    std::string name;   // UTF-8, sent as it is
    EValueFormat value_fmt = vfmt_utf8;
    base::TBytes value;
};

// Form parameters by name, each name once. Owned by its request; one thread
// at a time.
class TNameValueDictionnary {
public:
    // Adds the parameter or replaces the one of the same name.
    void AddParam(const std::string& name, const std::string& Value, EValueFormat fmt);
    // The form body ("name=value" joined by "&"); returns its length.
    int64_t GetPostBuffer(base::TBytes& buff) const;
    std::string GetPostBuffer() const;
    const TNameValue* Find(const std::string& name) const;
    int32_t Count() const { return static_cast<int32_t>(items_.size()); }
    void Clear() { items_.clear(); }

private:
    std::map<std::string, TNameValue> items_;
};

using TJsonDocument = nlohmann::ordered_json;

// One form request whose answer is a JSON document. Created for an address
// and a method, filled, executed (again if need be) and dropped; used by one
// thread at a time. execute blocks until the answer has arrived or the
// exchange failed; failures are reported as pseudo HTTP codes:
//   444 empty answer, 204 a document that begins with a zero byte,
//   422 no JSON document (or one whose arrays and objects nest deeper than
//   base::kMaxJsonDepth, which is refused before it is built), 408 the exchange failed (error_text: its message),
//   among others an answer larger than kMaxAnswerBytes, of which nothing is
//   kept.
// The HTTP status of an answer that arrived is not looked at.
class IJSONRequest {
public:
    virtual ~IJSONRequest() = default;
    virtual TNameValueDictionnary& PostParams() = 0;
    virtual int32_t GetReadWriteTimeout() const = 0;
    virtual std::string GetUserAgent() const = 0;
    virtual void SetReadWriteTimeout(int32_t ms) = 0;
    virtual void SetUserAgent(const std::string& ua) = 0;
    virtual std::string GetContentType() const = 0;
    virtual void SetContentType(const std::string& ct) = 0;
    // The address as text; writing it retargets the request (EUriError for a
    // text that is no http or https address).
    virtual std::string GetUri() const = 0;
    virtual void SetUri(const std::string& uri) = 0;
    // The query parameters of the address, decoded; writing them rebuilds
    // the query.
    virtual THttpHeaders GetGetParams() const = 0;
    virtual void SetGetParams(const THttpHeaders& params) = 0;
    // The parsed answer; null unless the last execute succeeded.
    virtual std::shared_ptr<const TJsonDocument> JSONObject() const = 0;
    virtual int32_t error_code() const = 0;
    // Empty whenever error_code is 0.
    virtual std::string error_text() const = 0;
    virtual bool Getutf8_json() const = 0;
    virtual void Setutf8_json(bool v) = 0;
    // Sends the form and reads the answer; true when a JSON document was
    // parsed. Raises EJSONRequestDecodeError (utf8_json set, answer not UTF-8).
    virtual bool execute() = 0;
    // The client under the request (to trust another CA file in tests, ...).
    virtual THttpClient& client() = 0;
};

// aMethod as the caller gives it ("post"). The response time-out is 300000 ms.
// Raises EUriError for an address that is no http or https address.
std::shared_ptr<IJSONRequest> create_json_request(const std::string& aURI, const std::string& aMethod);

// Outcome of reading an answer body, as execute reports it (exposed so the
// parsing rules are tested without a server).
struct TJsonAnswer {
    bool ok = false;
    int32_t error_code = 0;
    std::string error_text;
    std::shared_ptr<const TJsonDocument> document;
};
TJsonAnswer parse_json_answer(std::string_view body, bool utf8_json);

// Rewrites each "\uXXXX" escape of a JSON text as the UTF-8 of the character
// it names (a surrogate pair as one character), except the escapes that must
// stay escaped for the text to remain the same JSON: quote, backslash and
// control characters, and lone surrogates. An escaped backslash is skipped,
// so "\\u0041" stays as it is.
std::string json_unescape_unicode_utf8(std::string_view text);

}  // namespace orvid::net
