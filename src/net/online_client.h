// src/net/online_client.h
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/exception.h"
#include "net/post_params.h"

namespace orvid::fs {
class IExeVersion;
}

namespace orvid::net {

// The client of the maker's web services whose answers are signed.
//
// A request is a form POST of named parameters (`SetPostParam`); the answer
// is a list of "key=value" lines, optionally between the lines
// "-----BEGIN YUQ RESPONSE-----" and "------END YUQ RESPONSE------". It is
// accepted only when its lines "signts" (Unix seconds), "signki" (the key's
// identifier) and "signd" (base64 RSA PKCS#1 v1.5 signature) prove that the
// key named by "signki" signed every byte before the "signki" line; an
// unsigned answer passes only with `SetOptionalSignature(true)`, an answer
// whose signature fails never does. The verification keys are a process-wide
// setting (`set_online_verification_keys`).
//
// Certificates of https servers are verified (libcurl's defaults and the
// system's trust store). An answer larger than kMaxAnswerBytes is not read
// further: the request ends as a failed read (605, no cache fallback).
//
// A request runs synchronously on the caller's thread or asynchronously on a
// thread of its own; it reports its status changes to a registered notifier
// and to the one-shot callback given to `execute`, both called without the
// lock held, on the thread that did the work. It keeps the server's
// "PHPSESSID" cookie between requests, may keep the accepted answer in a
// cache file (see `SetCacheBaseName`), and signs its own requests when a
// private key file is loaded (`SetSignKey`).
//
// Thread-safe: every method may be called from any thread. Setters marked
// "refused while pending" raise ENetRequestError while a request runs.

class ENetRequestError : public base::Exception {
public:
    using Exception::Exception;
};

enum ENetRequestStatus : uint8_t {
    NRS_READY,         // idle: a request may start
    NRS_PENDING,       // running
    NRS_NO_ANSWER,     // the exchange failed, or the cache alone was asked and had nothing
    NRS_BAD_ANSWER,    // an answer came but its HTTP status was not 200 or it failed the checks
    NRS_VALID_ANSWER,  // an accepted answer, from the server or from the cache
};

enum ESignatureStatus : uint8_t {
    SS_UNSIGNED,  // no signature checked
    SS_INVALID,   // the answer names a known key but its signature is missing or wrong
    SS_SIGNED,    // signature valid
};

// Where an answer may come from (see `execute`).
enum ENetRequestCachePolicy : uint8_t {
    ncp_cache_or_net,  // a fresh cached answer, else the server (a stale one if the server fails)
    ncp_net_or_cache,  // the server, else the cached answer
    ncp_cache_only,    // the cached answer alone, stale or not
    ncp_net_only,      // the server alone
};

// Status codes of failed exchanges, in place of an HTTP status.
inline constexpr int32_t kStatusExchangeFailed = 600;  // the client could not exchange
inline constexpr int32_t kStatusOtherError = 601;      // any other error during the exchange
inline constexpr int32_t kStatusReadFailed = 605;      // the answer broke off while it was read

// One verification key: the identifier an answer names in "signki", and the
// RSA public key's modulus and exponent, big-endian.
struct TOnlineVerificationKey {
    std::string id;
    std::vector<uint8_t> modulus;
    std::vector<uint8_t> exponent;
};
// The keys answers are checked against. The deployment sets the maker's key
// at start-up; until then no answer can be signed (only `OptionalSignature`
// requests accept anything). Thread-safe.
void set_online_verification_keys(std::vector<TOnlineVerificationKey> keys);
std::vector<TOnlineVerificationKey> get_online_verification_keys();

class INetRequest;
using NetRequestNotificationCallback =
    std::function<void(const std::shared_ptr<INetRequest>& Sender, ENetRequestStatus cur_status)>;

class INetRequestNotifier {
public:
    virtual ~INetRequestNotifier() = default;
    virtual void NetRequestNotification(const std::shared_ptr<INetRequest>& Sender,
                                        ENetRequestStatus cur_status) = 0;
};

using TNetRequestHeaders = std::vector<std::pair<std::string, std::string>>;

class INetRequest {
public:
    virtual ~INetRequest() = default;

    // Extra headers of every request; at creation "User-Agent" and "Accept".
    // Writing replaces the whole list (refused while pending).
    virtual TNetRequestHeaders GetHttpHeaders() = 0;
    virtual void SetHttpHeaders(const TNetRequestHeaders& headers) = 0;
    // HTTP status of the last exchange, or 600, 601, 605; 0 before one.
    virtual int32_t GetHttpStatusCode() = 0;
    // Its text, or the error's message.
    virtual std::string GetHttpStatusText() = 0;
    virtual ENetRequestStatus GetStatus() = 0;
    virtual std::string GetUrl() = 0;
    virtual void SetUrl(const std::string& url) = 0;  // refused while pending
    virtual bool GetHttpRequestPending() = 0;
    virtual int32_t GetConnectionTimeout() = 0;  // ms
    virtual void SetConnectionTimeout(int32_t ms) = 0;  // refused while pending
    virtual int32_t GetResponseTimeout() = 0;  // ms
    virtual void SetResponseTimeout(int32_t ms) = 0;  // refused while pending
    // The answer's signature time (UTC date-time) with NRS_VALID_ANSWER, else 0.
    virtual double GetResponseTime() = 0;
    // With NRS_BAD_ANSWER or NRS_VALID_ANSWER the last answer's, else SS_UNSIGNED.
    virtual ESignatureStatus GetSignatureStatus() = 0;
    virtual bool GetOptionalSignature() = 0;
    virtual void SetOptionalSignature(bool value) = 0;  // refused while pending
    virtual bool GetResponseFronCache() = 0;
    virtual bool GetCacheIsRotten() = 0;
    // An empty value forgets the session cookie; another one makes it the
    // cookie "PHPSESSID" with that value.
    virtual void Setsession_id(const std::string& value) = 0;
    // "PHPSESSID=<value>" when that is the session cookie held, else empty.
    virtual std::string Getsession_id() = 0;
    // Installs a notifier (nullptr removes it); returns the one replaced.
    virtual std::shared_ptr<INetRequestNotifier> RegisterNotifier(std::shared_ptr<INetRequestNotifier> N) = 0;

    // Form parameters (the changing ones are refused while pending).
    virtual void ClearPostParams() = 0;
    virtual bool ClearPostParam(const std::string& key) = 0;
    // Adds or replaces a parameter; CacheKey makes it part of the cache file's name.
    virtual void SetPostParam(const std::string& key, const std::string& value, bool CacheKey = false,
                              EEncodingFormat Encoding = EF_URL) = 0;
    // As many pairs as the shorter array holds.
    virtual void SetPostParams(const std::vector<std::string>& keys, const std::vector<std::string>& values,
                               bool CacheKey = false, EEncodingFormat Encoding = EF_URL) = 0;
    // Copies the form parameters of another request.
    virtual void AssignPostParams(const std::shared_ptr<INetRequest>& source) = 0;
    virtual std::string GetPostValue(const std::string& key, const std::string& def = {}) = 0;

    // The answer.
    virtual void ClearResponse() = 0;  // refused while pending; back to NRS_READY
    virtual bool HaveResponse(const std::string& name) = 0;
    // An answer value. Asking for "error" when the answer has none and the last
    // HTTP status was not 200 gives "HTTP Status <code>: <text>".
    virtual bool GetResponse(const std::string& name, std::string& value) = 0;
    virtual bool GetResponse(const std::string& name, const std::string& def, std::string& value) = 0;
    // The value base64-decoded.
    virtual bool GetResponseBytes(const std::string& name, std::vector<uint8_t>& value) = 0;
    virtual std::string GetResponseValue(const std::string& name, const std::string& def = {}) = 0;
    // "key=value" for every answer value, in key order.
    virtual std::vector<std::string> GetResponseList() = 0;

    // Cache of the accepted answer: a file named from the base name (and the
    // hash of the parameters marked as cache keys) in "Yuq/Online" under the
    // user's application-data folder.
    virtual bool BuildCachePath(std::string& Path) = 0;
    virtual bool ClearCacheBaseName() = 0;  // refused while pending
    virtual void SetCacheBaseName(const std::string& CacheBaseName,
                                  std::shared_ptr<fs::IExeVersion> ExeVersion) = 0;  // refused while pending
    virtual bool DeleteCached() = 0;
    // Deletes every file of the cache folder whose name begins with the base
    // name; the number deleted (refused while pending).
    virtual int32_t ClearAllLocalCache() = 0;

    // Private key to sign requests with (refused while pending).
    virtual bool ClearSignKey() = 0;
    // Loads a PEM key file; true when it holds a private key, which is then used.
    virtual bool SetSignKey(const std::string& FileName) = 0;

    // Prepares the next request: from a final status back to NRS_READY; false
    // while pending.
    virtual bool init() = 0;
    // Starts the request from NRS_READY (false otherwise, changing nothing).
    // Synchronous: true when the answer was accepted. Asynchronous: true once
    // started; the end is reported to the callback and the notifier.
    virtual bool execute(bool async, ENetRequestCachePolicy cache_policy = ncp_net_only,
                         NetRequestNotificationCallback callback = {}) = 0;
    // Answers from the cache file alone (from NRS_READY; false otherwise).
    virtual bool load_cached(bool async) = 0;
    // Stops the asynchronous exchange that runs: it ends within about a
    // second as a failed exchange (NRS_NO_ANSWER, 600 "Operation aborted"),
    // reported as any other end. False when none runs (a synchronous
    // exchange and a read of the cache are not stopped).
    virtual bool abort() = 0;
};

// Access to the parameter lists behind a request.
class IPostParamsAccess {
public:
    virtual ~IPostParamsAccess() = default;
    virtual TpostParams& GetPostParams() = 0;
    virtual TpostParams& GetRespParams() = 0;
};

// A new request in NRS_READY: connection and response time-outs 15000 ms.
std::shared_ptr<INetRequest> new_internet_post_request();

}  // namespace orvid::net
