// src/net/online_client.cpp
#include "net/online_client.h"

#include <chrono>
#include <filesystem>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "base/encoding.h"
#include "base/utf8_string_stream.h"
#include "crypto/rsa.h"
#include "fs/file_ops.h"
#include "fs/known_folders.h"
#include "fs/version_info.h"
#include "net/http_client.h"
#include "net/online_answer.h"
#include "proc/ipc_threads.h"

namespace orvid::net {

namespace {

constexpr const char* kPendingMessage = "This operation is not allowed when the request is pending";
constexpr const char* kSessionCookieName = "PHPSESSID";
constexpr const char* kCacheFolder = "Yuq/Online";
constexpr int32_t kDefaultTimeoutMs = 15000;
constexpr uint32_t kLockedFileRetryMs = 200;

// Guards g_keys, which is shared by the requests of the whole process: readers may copy it side by
// side, a replacement waits for them.
std::shared_mutex g_keys_lock;
std::vector<TOnlineVerificationKey> g_keys;

// The outcomes that end a request. init turns them back into NRS_READY, and notify_status gives up
// the callback only for them.
bool is_final(ENetRequestStatus s) {
    return s == NRS_NO_ANSWER || s == NRS_BAD_ANSWER || s == NRS_VALID_ANSWER;
}

}  // namespace

// Replaces the whole set. A check that is already running goes on with the copy it took.
void set_online_verification_keys(std::vector<TOnlineVerificationKey> keys) {
    std::unique_lock guard(g_keys_lock);
    g_keys = std::move(keys);
}

std::vector<TOnlineVerificationKey> get_online_verification_keys() {
    std::shared_lock guard(g_keys_lock);
    return g_keys;
}

namespace {

// One POST request as a state machine: execute or load_cached moves NRS_READY to NRS_PENDING,
// finish sets the outcome, and init or ClearResponse leads back to NRS_READY. FLock guards the
// fields; the network exchange and the notifications run without it, so getters and abort do not
// wait for the server. Answers from the network and from the cache both go through FResponseData
// and process_response. Notifying uses shared_from_this, so the object has to be owned by a
// shared_ptr.
class TInternetPostRequest final : public INetRequest,
                                   public IPostParamsAccess,
                                   public std::enable_shared_from_this<TInternetPostRequest> {
public:
    TInternetPostRequest();
    ~TInternetPostRequest() override;

    TNetRequestHeaders GetHttpHeaders() override;
    void SetHttpHeaders(const TNetRequestHeaders& headers) override;
    int32_t GetHttpStatusCode() override;
    std::string GetHttpStatusText() override;
    ENetRequestStatus GetStatus() override;
    std::string GetUrl() override;
    void SetUrl(const std::string& url) override;
    bool GetHttpRequestPending() override;
    int32_t GetConnectionTimeout() override;
    void SetConnectionTimeout(int32_t ms) override;
    int32_t GetResponseTimeout() override;
    void SetResponseTimeout(int32_t ms) override;
    double GetResponseTime() override;
    ESignatureStatus GetSignatureStatus() override;
    bool GetOptionalSignature() override;
    void SetOptionalSignature(bool value) override;
    bool GetResponseFronCache() override;
    bool GetCacheIsRotten() override;
    void Setsession_id(const std::string& value) override;
    std::string Getsession_id() override;
    std::shared_ptr<INetRequestNotifier> RegisterNotifier(std::shared_ptr<INetRequestNotifier> N) override;
    void ClearPostParams() override;
    bool ClearPostParam(const std::string& key) override;
    void SetPostParam(const std::string& key, const std::string& value, bool CacheKey,
                      EEncodingFormat Encoding) override;
    void SetPostParams(const std::vector<std::string>& keys, const std::vector<std::string>& values, bool CacheKey,
                       EEncodingFormat Encoding) override;
    void AssignPostParams(const std::shared_ptr<INetRequest>& source) override;
    std::string GetPostValue(const std::string& key, const std::string& def) override;
    void ClearResponse() override;
    bool HaveResponse(const std::string& name) override;
    bool GetResponse(const std::string& name, std::string& value) override;
    bool GetResponse(const std::string& name, const std::string& def, std::string& value) override;
    bool GetResponseBytes(const std::string& name, std::vector<uint8_t>& value) override;
    std::string GetResponseValue(const std::string& name, const std::string& def) override;
    std::vector<std::string> GetResponseList() override;
    bool BuildCachePath(std::string& Path) override;
    bool ClearCacheBaseName() override;
    void SetCacheBaseName(const std::string& CacheBaseName, std::shared_ptr<fs::IExeVersion> ExeVersion) override;
    bool DeleteCached() override;
    int32_t ClearAllLocalCache() override;
    bool ClearSignKey() override;
    bool SetSignKey(const std::string& FileName) override;
    bool init() override;
    bool execute(bool async, ENetRequestCachePolicy cache_policy, NetRequestNotificationCallback callback) override;
    bool load_cached(bool async) override;
    bool abort() override;

    TpostParams& GetPostParams() override { return FPostParams; }
    TpostParams& GetRespParams() override { return FRespParams; }

private:
    // Raises while a request runs; the caller holds FLock.
    void check_not_pending() const;
    // Called without FLock held, so that a callback or notifier which waits for another thread
    // using this request cannot block it.
    void notify_status(ENetRequestStatus old_status, ENetRequestStatus new_status);
    // Sets the final status under the lock and notifies the change.
    void finish(ENetRequestStatus final_status);

    // Needs FLock from the caller, as do the cache and answer helpers below that do not lock for
    // themselves.
    void prepare_post_data();
    bool do_execute(bool async, ENetRequestCachePolicy cache_policy);
    // Handles the end of an exchange: response (or nullptr) or the error that ended it.
    ENetRequestStatus complete_exchange(const THttpResponse* response, std::exception_ptr error);
    // The cache fallback of the policy after the network failed.
    ENetRequestStatus cache_fallback(ENetRequestStatus status);
    // Turns FResponseData into FRespParams and says whether the answer is accepted; from_cache
    // switches on the rules for stored copies.
    bool process_response(bool from_cache);
    bool verify_signature(const char* content, std::size_t content_len);

    bool read_cache();
    // The offsets refer to FResponseData, which must still hold the answer.
    bool write_cache(std::size_t start, std::size_t end);
    bool delete_cache();
    uint32_t cache_key_hash();

    // Recursive because locked methods call others that lock again: SetPostParams calls
    // SetPostParam, and delete_cache calls BuildCachePath.
    mutable std::recursive_mutex FLock;
    TNetRequestHeaders FHttpHeaders;
    std::unique_ptr<THttpClient> FHttpClient;
    int32_t FConnectionTimeout = kDefaultTimeoutMs;
    int32_t FResponseTimeout = kDefaultTimeoutMs;
    std::string FHttpStatusText;
    int32_t FHttpStatusCode = 0;
    std::string FUrl;
    TpostParams FPostParams = TpostParams::CreateCaseSens();
    TpostParams FRespParams = TpostParams::CreateCaseSens();
    // The encoded form including its signature, kept between requests and rebuilt by
    // prepare_post_data when the parameters are marked as changed.
    std::string FPostData;
    base::TUtf8StringStream FResponseData;
    double FResponseTime = 0;
    bool FOptionalSignature = false;
    // Empty switches the cache off: BuildCachePath fails, and with it reading, writing and
    // deleting.
    std::string FCacheBaseName;
    ENetRequestCachePolicy FcachePolicy = ncp_net_only;
    std::shared_ptr<fs::IExeVersion> FExeVersion;
    // Null means that the form is sent without a "sign" value.
    std::shared_ptr<crypto::TRSAKey> FSignKey;
    bool FFromCache = false;
    bool FRottenCache = false;
    // The staleness seen by the first cache read of a request. It is kept apart from FRottenCache
    // because cache_fallback needs it after the exchange, when the other flag may have been
    // rewritten.
    bool FFirstReadRotten = false;
    ENetRequestStatus FCurrentStatus = NRS_READY;
    ESignatureStatus FSignatureStatus = SS_UNSIGNED;
    std::shared_ptr<INetRequestNotifier> FIntfNotifier;
    NetRequestNotificationCallback FCallback;
    // Sent with each exchange while its name is not empty, and replaced by the session cookie of a
    // 200 answer.
    THttpCookie FSession;
    // Whether the pending request is an asynchronous exchange, the exchange
    // once it runs, and an abort asked before it was known.
    bool FAsyncExchange = false;
    // Set only while an asynchronous exchange is under way; abort cancels through it.
    std::shared_ptr<THttpAsyncResult> FRunning;
    bool FAbortAsked = false;
    proc::TIpcThreads FThreads;  // the reads of asynchronous load_cached calls
};

TInternetPostRequest::TInternetPostRequest() : FHttpClient(std::make_unique<THttpClient>()) {
    FHttpHeaders = {{"User-Agent", "YUQ-SOFTWARE-CLIENT/1.0"}, {"Accept", "text/utf-8, */*"}};
    // The session cookie is handed over explicitly before every exchange.
    FHttpClient->set_allow_cookies(false);
}

TInternetPostRequest::~TInternetPostRequest() {
    // An asynchronous request holds a reference until it ends, so pending here
    // means the last reference went on the worker itself; wait for the rest.
    for (;;) {
        {
            // The lock is released before each sleep, since finish needs it to set the final
            // status this loop waits for.
            std::lock_guard guard(FLock);
            if (FCurrentStatus != NRS_PENDING) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    FThreads.join_all();
}

// Called first by the setters that would change a request under way. That is what lets do_execute
// use the fields after it has given up the lock.
void TInternetPostRequest::check_not_pending() const {
    if (FCurrentStatus == NRS_PENDING) throw ENetRequestError(kPendingMessage);
}

TNetRequestHeaders TInternetPostRequest::GetHttpHeaders() {
    std::lock_guard guard(FLock);
    return FHttpHeaders;
}

void TInternetPostRequest::SetHttpHeaders(const TNetRequestHeaders& headers) {
    std::lock_guard guard(FLock);
    check_not_pending();
    FHttpHeaders = headers;
}

int32_t TInternetPostRequest::GetHttpStatusCode() {
    std::lock_guard guard(FLock);
    return FHttpStatusCode;
}

std::string TInternetPostRequest::GetHttpStatusText() {
    std::lock_guard guard(FLock);
    return FHttpStatusText;
}

ENetRequestStatus TInternetPostRequest::GetStatus() {
    std::lock_guard guard(FLock);
    return FCurrentStatus;
}

std::string TInternetPostRequest::GetUrl() {
    std::lock_guard guard(FLock);
    return FUrl;
}

void TInternetPostRequest::SetUrl(const std::string& url) {
    std::lock_guard guard(FLock);
    check_not_pending();
    FUrl = url;
}

bool TInternetPostRequest::GetHttpRequestPending() {
    std::lock_guard guard(FLock);
    return FCurrentStatus == NRS_PENDING;
}

int32_t TInternetPostRequest::GetConnectionTimeout() {
    std::lock_guard guard(FLock);
    return FConnectionTimeout;
}

void TInternetPostRequest::SetConnectionTimeout(int32_t ms) {
    std::lock_guard guard(FLock);
    check_not_pending();
    FConnectionTimeout = ms;
}

int32_t TInternetPostRequest::GetResponseTimeout() {
    std::lock_guard guard(FLock);
    return FResponseTimeout;
}

void TInternetPostRequest::SetResponseTimeout(int32_t ms) {
    std::lock_guard guard(FLock);
    check_not_pending();
    FResponseTimeout = ms;
}

double TInternetPostRequest::GetResponseTime() {
    std::lock_guard guard(FLock);
    // A time is reported for a valid answer alone; in any other state the caller gets 0, even if a
    // signing time was read.
    return FCurrentStatus == NRS_VALID_ANSWER ? FResponseTime : 0;
}

ESignatureStatus TInternetPostRequest::GetSignatureStatus() {
    std::lock_guard guard(FLock);
    // Before an answer has been judged the field may hold an interim value, so outside the two
    // answered states the result is SS_UNSIGNED.
    return (FCurrentStatus == NRS_BAD_ANSWER || FCurrentStatus == NRS_VALID_ANSWER) ? FSignatureStatus
                                                                                    : SS_UNSIGNED;
}

bool TInternetPostRequest::GetOptionalSignature() {
    std::lock_guard guard(FLock);
    return FOptionalSignature;
}

void TInternetPostRequest::SetOptionalSignature(bool value) {
    std::lock_guard guard(FLock);
    check_not_pending();
    FOptionalSignature = value;
}

bool TInternetPostRequest::GetResponseFronCache() {
    std::lock_guard guard(FLock);
    return FFromCache;
}

bool TInternetPostRequest::GetCacheIsRotten() {
    std::lock_guard guard(FLock);
    return FRottenCache;
}

// Takes the bare value; an empty one removes the session. Allowed while a request is pending: the
// new value is sent when do_execute next hands FSession to the client, unless an answer's own
// session cookie has replaced it by then.
void TInternetPostRequest::Setsession_id(const std::string& value) {
    std::lock_guard guard(FLock);
    FSession = {};
    if (!value.empty()) {
        FSession.name = kSessionCookieName;
        FSession.value = value;
    }
}

std::string TInternetPostRequest::Getsession_id() {
    std::lock_guard guard(FLock);
    // Returns the pair "name=value", whereas Setsession_id expects the value alone.
    if (FSession.name != kSessionCookieName) return {};
    return FSession.name + "=" + FSession.value;
}

// The swap hands the previous notifier back to the caller, who can restore it later. Passing null
// unregisters the current one.
std::shared_ptr<INetRequestNotifier> TInternetPostRequest::RegisterNotifier(std::shared_ptr<INetRequestNotifier> N) {
    std::lock_guard guard(FLock);
    std::swap(FIntfNotifier, N);
    return N;
}

void TInternetPostRequest::ClearPostParams() {
    std::lock_guard guard(FLock);
    check_not_pending();
    FPostParams.Clear();
}

// The result is true whether or not the key was there; a pending request is reported by an
// exception.
bool TInternetPostRequest::ClearPostParam(const std::string& key) {
    std::lock_guard guard(FLock);
    check_not_pending();
    FPostParams.RemoveParam(key);
    return true;
}

// Adds the parameter or replaces the one with the same key. CacheKey and Encoding are stored with
// the value, as the cache name and the form body are derived from the stored parameters.
void TInternetPostRequest::SetPostParam(const std::string& key, const std::string& value, bool CacheKey,
                                        EEncodingFormat Encoding) {
    std::lock_guard guard(FLock);
    check_not_pending();
    TPostParam p;
    p.init();
    p.Key = key;
    p.Encoding = Encoding;
    p.CacheKey = CacheKey;
    p.SetStrValue(value);
    FPostParams.AddOrSetParam(p);
}

void TInternetPostRequest::SetPostParams(const std::vector<std::string>& keys, const std::vector<std::string>& values,
                                         bool CacheKey, EEncodingFormat Encoding) {
    std::lock_guard guard(FLock);
    check_not_pending();
    // The shorter list sets the number of pairs; surplus keys or values are ignored.
    const std::size_t n = std::min(keys.size(), values.size());
    for (std::size_t i = 0; i < n; ++i) SetPostParam(keys[i], values[i], CacheKey, Encoding);
}

void TInternetPostRequest::AssignPostParams(const std::shared_ptr<INetRequest>& source) {
    auto* access = dynamic_cast<IPostParamsAccess*>(source.get());
    // Covers a null source too, since dynamic_cast of a null pointer gives null. Assigning a
    // request to itself changes nothing.
    if (!access || source.get() == this) return;
    auto* other = dynamic_cast<TInternetPostRequest*>(source.get());
    // Copy under the source's lock first, then take ours: never both at once.
    TpostParams copy = TpostParams::CreateCaseSens();
    if (other) {
        // With both locks held, two threads that assign two requests to each other could each wait
        // for the other's lock.
        std::lock_guard guard(other->FLock);
        copy.Assign(access->GetPostParams());
    } else {
        copy.Assign(access->GetPostParams());
    }
    std::lock_guard guard(FLock);
    FPostParams.Assign(copy);
}

std::string TInternetPostRequest::GetPostValue(const std::string& key, const std::string& def) {
    std::lock_guard guard(FLock);
    std::string value;
    if (!FPostParams.ReadStrParam(key, value)) return def;
    return value;
}

// Raises while pending, where init returns false, and goes back to NRS_READY from any other state.
void TInternetPostRequest::ClearResponse() {
    std::lock_guard guard(FLock);
    check_not_pending();
    FRespParams.Clear();
    FCurrentStatus = NRS_READY;
}

bool TInternetPostRequest::HaveResponse(const std::string& name) {
    std::lock_guard guard(FLock);
    return FRespParams.HaveParam(name);
}

bool TInternetPostRequest::GetResponse(const std::string& name, std::string& value) {
    std::lock_guard guard(FLock);
    if (FRespParams.ReadStrParam(name, value)) return true;
    // An "error" value in the answer wins. Without one, any status but 200 yields a text such as
    // "HTTP Status 404: Not Found", so callers can ask for "error" after a failed exchange as
    // well.
    if (name == "error" && FHttpStatusCode != 200) {
        value = "HTTP Status " + std::to_string(FHttpStatusCode) + ": " + FHttpStatusText;
        return true;
    }
    value.clear();
    return false;
}

// The return value still tells a real answer from the default, which GetResponseValue does not.
bool TInternetPostRequest::GetResponse(const std::string& name, const std::string& def, std::string& value) {
    if (GetResponse(name, value)) return true;
    value = def;
    return false;
}

// Decodes the value from Base64. The output is emptied first, so a missing name does not leave old
// bytes in it.
bool TInternetPostRequest::GetResponseBytes(const std::string& name, std::vector<uint8_t>& value) {
    std::lock_guard guard(FLock);
    value.clear();
    return FRespParams.ReadB64Param(name, value);
}

std::string TInternetPostRequest::GetResponseValue(const std::string& name, const std::string& def) {
    std::string value;
    return GetResponse(name, value) ? value : def;
}

std::vector<std::string> TInternetPostRequest::GetResponseList() {
    std::lock_guard guard(FLock);
    std::vector<std::string> list;
    for (const TPostParam& p : FRespParams.Items()) list.push_back(p.Key + "=" + p.GetStrValue());
    return list;
}

bool TInternetPostRequest::ClearSignKey() {
    std::lock_guard guard(FLock);
    check_not_pending();
    FSignKey.reset();
    // The signature is part of the stored FPostData. Without this mark the next request would go
    // out with the body signed by the old key.
    FPostParams.SetChanged(true);
    return true;
}

bool TInternetPostRequest::SetSignKey(const std::string& FileName) {
    std::lock_guard guard(FLock);
    check_not_pending();
    auto key = std::make_shared<crypto::TRSAKey>();
    // Dropped before the new file is judged: after a failure the request has no key, rather than
    // silently signing with the previous one.
    FSignKey.reset();
    // A public key alone is not kept, because prepare_post_data has to sign with it.
    if (key->LoadFromFile(FileName) && key->have_private_key()) FSignKey = std::move(key);
    FPostParams.SetChanged(true);
    return FSignKey != nullptr;
}

// Has to be called between two runs, since execute and load_cached start from NRS_READY only. It
// discards the old answer; form, address and session stay.
bool TInternetPostRequest::init() {
    std::lock_guard guard(FLock);
    if (FCurrentStatus == NRS_PENDING) return false;
    if (is_final(FCurrentStatus)) {
        FRespParams.Clear();
        FCurrentStatus = NRS_READY;
    }
    return true;
}

// Takes the listeners under the lock and calls them after releasing it, the callback before the
// notifier. No change of status means no call.
void TInternetPostRequest::notify_status(ENetRequestStatus old_status, ENetRequestStatus new_status) {
    if (old_status == new_status) return;
    NetRequestNotificationCallback callback;
    std::shared_ptr<INetRequestNotifier> notifier;
    {
        std::lock_guard guard(FLock);
        // Moved out so that it runs once, for the final status, and so that whatever it captured
        // is released afterwards.
        if (is_final(new_status)) callback = std::move(FCallback), FCallback = nullptr;
        notifier = FIntfNotifier;
    }
    // Keeps the request alive during the calls, even if a listener drops the last outside
    // reference.
    std::shared_ptr<INetRequest> self = shared_from_this();
    if (callback) {
        try {
            callback(self, new_status);
        } catch (...) {
            // A failing callback does not stop the request's end.
        }
    }
    if (notifier) {
        try {
            notifier->NetRequestNotification(self, new_status);
        } catch (...) {
            std::lock_guard guard(FLock);
            // A notifier that throws is unregistered, unless another one has taken its place in
            // the meantime.
            if (FIntfNotifier == notifier) FIntfNotifier.reset();
        }
    }
}

// The new status is visible before anybody is told, so a listener that calls GetStatus or starts
// over with init sees the request as ended.
void TInternetPostRequest::finish(ENetRequestStatus final_status) {
    ENetRequestStatus old;
    {
        std::lock_guard guard(FLock);
        old = FCurrentStatus;
        FCurrentStatus = final_status;
    }
    notify_status(old, final_status);
}

void TInternetPostRequest::prepare_post_data() {
    // Unchanged parameters reuse FPostData with its signature, so anything else that goes into the
    // body has to set the mark too, as SetSignKey does.
    if (!FPostParams.Changed()) return;
    std::string body = FPostParams.Encode();
    if (FSignKey) {
        std::string to_sign;
        // The signature covers the values as GetStrValue gives them, not the encoded body: a=1 and
        // b=2 are signed as "a=1", line break, "b=2", line break. Order and line breaks count,
        // because the server has to rebuild the same text.
        for (const TPostParam& p : FPostParams.Items()) {
            to_sign += p.Key;
            to_sign += '=';
            to_sign += p.GetStrValue();
            to_sign += '\n';
        }
        const std::vector<uint8_t> signature = FSignKey->sign(to_sign, "sha1");
        body += "&sign=";
        // Base64 may contain "+", "/" and "=", which have a meaning of their own in a form body.
        body += base::url_encode_ansi(base::base64_encode(signature, false));
    }
    FPostData = std::move(body);
}

// Starts the request and, unless async is set, waits for its end. Synchronous calls return whether
// a valid answer is there; with async set, true may mean just that the exchange has begun.
bool TInternetPostRequest::execute(bool async, ENetRequestCachePolicy cache_policy,
                                   NetRequestNotificationCallback callback) {
    {
        std::lock_guard guard(FLock);
        // Test and change happen under one lock, so of two threads only one can start. A refused
        // call does not store its callback, which is then never called.
        if (FCurrentStatus != NRS_READY) return false;
        FCurrentStatus = NRS_PENDING;
        FSignatureStatus = SS_UNSIGNED;
        FCallback = std::move(callback);
        FAsyncExchange = async;
        FRunning.reset();
        FAbortAsked = false;
    }
    notify_status(NRS_READY, NRS_PENDING);
    return do_execute(async, cache_policy);
}

// Tries the cache first where the policy allows it, then the network. Each path ends in exactly
// one finish, called here or by the completion of the asynchronous exchange.
bool TInternetPostRequest::do_execute(bool async, ENetRequestCachePolicy cache_policy) {
    // While pending the setters are refused, so the fields below are stable
    // without the lock; the lock is still taken where the getters read.
    THttpRequest request;
    bool prepared = false;
    {
        std::lock_guard guard(FLock);
        // Traces of the previous run go first, so that a failure further down cannot show an old
        // status or cache flag.
        FResponseData.Clear();
        FHttpStatusCode = 0;
        FHttpStatusText.clear();
        FFromCache = false;
        FRottenCache = false;
        FFirstReadRotten = false;
        try {
            prepare_post_data();
            prepared = true;
        } catch (const std::exception& e) {
            // Encoding or signing failed before anything was sent. The request still ends through
            // finish, so the callback learns of it.
            FHttpStatusCode = kStatusOtherError;
            FHttpStatusText = e.what();
        }
        FcachePolicy = cache_policy;
    }
    if (!prepared) {
        finish(NRS_NO_ANSWER);
        return false;
    }

    if (cache_policy == ncp_cache_or_net || cache_policy == ncp_cache_only) {
        bool accepted;
        {
            std::lock_guard guard(FLock);
            accepted = read_cache();
            // Remembered now, because cache_fallback may return to this stale copy if the server
            // cannot be reached.
            FFirstReadRotten = accepted && FRottenCache;
        }
        // ncp_cache_only is content with a stale copy; ncp_cache_or_net takes only a fresh one and
        // otherwise goes on to the network.
        if (accepted && (cache_policy == ncp_cache_only || !FFirstReadRotten)) {
            finish(NRS_VALID_ANSWER);
            return true;
        }
        if (cache_policy == ncp_cache_only) {
            finish(NRS_NO_ANSWER);
            return false;
        }
    }

    {
        std::lock_guard guard(FLock);
        // What a refused cache read left behind is not the server's answer.
        FRespParams.Clear();
        // Set by the cache read above even if its copy was stale, hence reset before the server's
        // answer is awaited.
        FFromCache = false;
        request.method = "POST";
        request.url = FUrl;
        request.headers = FHttpHeaders;
        request.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded; charset=utf-8");
        request.body = FPostData;
        FHttpClient->set_connection_timeout(FConnectionTimeout);
        FHttpClient->set_response_timeout(FResponseTimeout);
        FHttpClient->set_stall_timeout(0);  // a request, not a download: its response time-out rules
        // The client may still hold cookies from an earlier exchange. Emptying it first means that
        // FSession decides which session is sent.
        FHttpClient->clear_cookies();
        if (!FSession.name.empty()) FHttpClient->add_cookie(FUrl, FSession);
    }

    if (async) {
        // The completion captures this reference, so the request outlives its caller until the
        // exchange has ended.
        auto self = shared_from_this();
        auto body = std::make_shared<std::string>();
        // The completion below holds body for as long as the exchange runs.
        THttpHandlers handlers = bounded_body_handlers(*body, kMaxAnswerBytes);
        try {
            auto running =
                FHttpClient->begin(std::move(request), std::move(handlers),
                                   [self, body](const THttpResponse* response, std::exception_ptr error) {
                                       {
                                           // The answer moves into FResponseData and the handle is
                                           // dropped under the lock. The lock is then released,
                                           // because finish calls listeners.
                                           std::lock_guard guard(self->FLock);
                                           self->FResponseData.SetString(*body);
                                           self->FRunning.reset();
                                       }
                                       // The answer is processed completely before the status
                                       // becomes final, so a reader who sees a final status also
                                       // finds the values.
                                       self->finish(self->complete_exchange(response, error));
                                   });
            std::lock_guard guard(FLock);
            // The completion may have run already on another thread. The status is final in that
            // case, and keeping the handle would leave a finished exchange in FRunning.
            if (FCurrentStatus == NRS_PENDING) {
                FRunning = running;
                // An abort that came before the handle was known could only set the flag; it is
                // carried out here.
                if (FAbortAsked) running->cancel();
            }
        } catch (...) {
            // The exchange could not be started. The outcome still reaches status and callback;
            // false says that nothing is running.
            finish(complete_exchange(nullptr, std::current_exception()));
            return false;
        }
        return true;
    }

    std::string body;
    ENetRequestStatus status;
    try {
        const THttpResponse response = FHttpClient->execute(request, body);
        {
            std::lock_guard guard(FLock);
            FResponseData.SetString(body);
        }
        // Judged outside the inner lock block but under a lock of its own; the status is set
        // afterwards by finish, as in the asynchronous case.
        status = complete_exchange(&response, nullptr);
    } catch (...) {
        status = complete_exchange(nullptr, std::current_exception());
    }
    finish(status);
    return status == NRS_VALID_ANSWER;
}

// Translates the end of an exchange into a status and gives the cache its chance. It returns the
// status instead of setting it, because it holds FLock and finish must notify without it.
ENetRequestStatus TInternetPostRequest::complete_exchange(const THttpResponse* response, std::exception_ptr error) {
    std::lock_guard guard(FLock);
    ENetRequestStatus status = NRS_NO_ANSWER;
    if (error) {
        bool read_failed = false;
        // Thrown again to sort it by type. Handlers are tried in order, and EHttpResponseError is
        // the one that sets read_failed and so rules out the cache.
        try {
            std::rethrow_exception(error);
        } catch (const EHttpResponseError& e) {
            FHttpStatusCode = kStatusReadFailed;
            FHttpStatusText = e.what();
            read_failed = true;
        } catch (const EHttpError& e) {
            FHttpStatusCode = kStatusExchangeFailed;
            FHttpStatusText = e.what();
        } catch (const std::exception& e) {
            // Not the client's exchange error: an unusable address, or a
            // failure of ours while the answer was handled.
            FHttpStatusCode = kStatusOtherError;
            FHttpStatusText = e.what();
        } catch (...) {
            FHttpStatusCode = kStatusOtherError;
            FHttpStatusText = "Unknown error";
        }
        // Whatever part of an answer had arrived is dropped and never parsed.
        FResponseData.Clear();
        // An answer that broke off while it was read gets no cache fallback.
        return read_failed ? NRS_NO_ANSWER : cache_fallback(NRS_NO_ANSWER);
    }
    if (!response) return cache_fallback(NRS_NO_ANSWER);
    try {
        FHttpStatusCode = response->status_code;
        FHttpStatusText = response->status_text;
        // The body is read for status 200 only. Any other status is a bad answer, whose code and
        // text GetResponse can turn into an "error" value.
        if (FHttpStatusCode == 200) {
            // The first session cookie of the answer wins and is sent with the next request. An
            // answer without one leaves the present session in place.
            for (const THttpCookie& c : response->cookies) {
                if (c.name == kSessionCookieName) {
                    FSession = c;
                    break;
                }
            }
            status = process_response(false) ? NRS_VALID_ANSWER : NRS_BAD_ANSWER;
        } else {
            status = NRS_BAD_ANSWER;
        }
    } catch (const std::exception& e) {
        FHttpStatusCode = kStatusOtherError;
        FHttpStatusText = e.what();
        status = NRS_NO_ANSWER;
    }
    // Bad answers may fall back to the cache too, not just failed exchanges.
    return status == NRS_VALID_ANSWER ? status : cache_fallback(status);
}

// ncp_net_or_cache always tries the stored copy. ncp_cache_or_net tries it only if the first read
// accepted it as stale; a copy refused then is not read again. Without a usable copy the status
// passed in stands.
ENetRequestStatus TInternetPostRequest::cache_fallback(ENetRequestStatus status) {
    bool reread = false;
    if (FcachePolicy == ncp_net_or_cache) reread = true;
    if (FcachePolicy == ncp_cache_or_net && FFirstReadRotten) reread = true;
    if (!reread) return status;
    // Keep what the server said: "error" and the status stay readable.
    return read_cache() ? NRS_VALID_ANSWER : status;
}

// Checks the answer's signature and, on success, reduces FRespParams to what it covers. A missing
// or unknown key id leaves SS_UNSIGNED, which an optional signature may let pass; every failure
// after the key is found leaves SS_INVALID, which process_response never accepts.
bool TInternetPostRequest::verify_signature(const char* content, std::size_t content_len) {
    std::string key_id;
    int64_t key_pos = 0;
    // key_pos is where "signki" stands in the content, and at the same time the length of the
    // signed text: everything before that position.
    if (!FRespParams.ReadStrParam("signki", key_id, key_pos)) return false;
    // A copy that lives until the end of the method, since key points into it.
    const std::vector<TOnlineVerificationKey> keys = get_online_verification_keys();
    const TOnlineVerificationKey* key = nullptr;
    for (const auto& k : keys) {
        if (k.id == key_id) {
            key = &k;
            break;
        }
    }
    if (!key) return false;
    // Set before the checks, so each early return below already carries the right verdict.
    FSignatureStatus = SS_INVALID;
    std::vector<uint8_t> signature;
    if (!FRespParams.ReadB64Param("signd", signature)) return false;
    // The signature may not be longer than the key: a modulus stored in 257 bytes with one leading
    // zero counts as 256.
    std::size_t modulus_len = key->modulus.size();
    for (uint8_t b : key->modulus) {
        if (b != 0) break;
        --modulus_len;  // leading zero bytes are not part of the key size
    }
    // Both bounds of key_pos are tested before it is used as a length and for pointer arithmetic
    // below.
    if (signature.size() > modulus_len || key_pos < 0 || static_cast<std::size_t>(key_pos) > content_len)
        return false;
    crypto::TRSAKey rsa;
    rsa.LoadPublicKey(key->modulus, key->exponent);
    const auto* first = reinterpret_cast<const uint8_t*>(content);
    if (!rsa.check_sign(first, first + key_pos, signature)) return false;
    FSignatureStatus = SS_SIGNED;

    // Only signed lines are trusted: the values that follow the signature
    // (which it does not cover) are dropped, so none of them can stand in for
    // a signed one. The signature's own two lines stay readable.
    TpostParams signed_values = TpostParams::CreateCaseSens();
    // Decoded again from the signed bytes alone, because FRespParams was filled from the whole
    // content and a later line may have replaced an earlier one.
    signed_values.Decode(std::string_view(content, static_cast<std::size_t>(key_pos)));
    for (const char* name : {"signki", "signd"}) {
        if (const TPostParam* p = FRespParams.Find(name)) signed_values.AddOrSetParam(*p);
    }
    FRespParams.Assign(signed_values);
    return true;
}

// Cuts the content out of the envelope, decodes it, checks the signature and applies the cache
// rules. The order matters: the rules must see signed values only, and the cache file is written
// or deleted only after the answer is accepted. Refused answers leave no decoded values behind.
bool TInternetPostRequest::process_response(bool from_cache) {
    FRespParams.Clear();
    FResponseTime = 0;
    // A copy, so content stays valid while FResponseData is changed or cleared.
    const std::string text = FResponseData.Str();
    std::size_t begin = 0, end = 0;
    if (!find_answer_envelope(text, begin, end)) return false;
    const char* content = text.data() + begin;
    FRespParams.Decode(std::string_view(content, end - begin));
    FFromCache = from_cache;
    FSignatureStatus = SS_UNSIGNED;

    std::string value;
    int64_t signts = 0;
    // The signature is looked at only if the answer carries a readable signing time. Without one
    // it counts as unsigned.
    bool have_time = FRespParams.ReadStrParam("signts", value) && parse_whole_number(value, signts);
    if (have_time) {
        // Checked first: from here on only the signed lines are left, so
        // lines appended after the signature change no rule below.
        if (verify_signature(content, end - begin))
            have_time = FRespParams.ReadStrParam("signts", value) && parse_whole_number(value, signts);
        // For an answer with a valid signature this is the time read again from the signed lines.
        FResponseTime = have_time ? unix_to_datetime(signts) : 0;
        // A stored copy whose signature fails skips these rules and is refused further down,
        // without its file being deleted.
        if (from_cache && FSignatureStatus == SS_SIGNED) {
            if (!have_time) {
                // The rules are judged against the signed time alone.
                FRespParams.Clear();
                return false;
            }
            FRottenCache = false;
            // The reader gives the rules access to the signed values, and the context supplies
            // clock, machine and program file.
            const TCachedAnswerCheck check = check_cached_answer(
                [this](const std::string& key, std::string& v) { return FRespParams.ReadStrParam(key, v); }, signts,
                default_cache_rule_context(FExeVersion));
            if (!check.accepted) {
                // Only for rules that make the copy useless for good; otherwise the file stays.
                if (check.delete_file) delete_cache();
                FRespParams.Clear();
                return false;
            }
            FRottenCache = check.rotten;
        }
    }

    // An optional signature excuses a missing one, not a wrong one: SS_INVALID is refused in
    // either case.
    bool accepted = FSignatureStatus == SS_SIGNED || (FSignatureStatus == SS_UNSIGNED && FOptionalSignature);
    // A cached answer with a signature time must carry a valid signature.
    if (from_cache && have_time && FSignatureStatus != SS_SIGNED) accepted = false;

    if (!accepted) {
        FRespParams.Clear();
        // The caller gets the full text, envelope included, under one key, so it can be shown or
        // logged while no value of the refused answer can be read by its own name.
        TPostParam raw;
        raw.init();
        raw.Key = "raw_response";
        raw.Encoding = EF_BINARY;
        raw.RawValue.assign(text.begin(), text.end());
        FRespParams.AddOrSetParam(raw);
    } else if (!from_cache && !FCacheBaseName.empty()) {
        FRottenCache = false;
        // The same condition check_cached_answer asks for first. An answer that no longer allows
        // storing removes the older copy. Whether the file operation succeeds does not affect the
        // result.
        if (FRespParams.ReadStrParam("local", value) && value == "allow")
            write_cache(begin, end);
        else
            delete_cache();
    }
    // Cleared only now, since write_cache takes its bytes from here by the offsets found above.
    FResponseData.Clear();
    return accepted;
}

// ---- cache ----------------------------------------------------------------

uint32_t TInternetPostRequest::cache_key_hash() {
    // XOR makes the result independent of the order in which the parameters were set. Without
    // parameters it is 0, and BuildCachePath uses the bare base name.
    uint32_t hash = 0;
    for (const TPostParam& p : FPostParams.Items()) hash ^= p.KVHash();
    return hash;
}

// Different hashes get files of their own: base name "news" with hash 0x1A2B gives
// "news_00001A2B". The path follows the current parameters, so changing them selects another file.
bool TInternetPostRequest::BuildCachePath(std::string& Path) {
    std::lock_guard guard(FLock);
    Path.clear();
    if (FCacheBaseName.empty()) return false;
    std::string name = FCacheBaseName;
    const uint32_t hash = cache_key_hash();
    if (hash != 0) {
        // Underscore, eight digits and the closing zero need 10 characters.
        char suffix[16];
        std::snprintf(suffix, sizeof suffix, "_%08X", static_cast<unsigned>(hash));
        name += suffix;
    }
    Path = fs::known_folder_file_path(fs::KF_USER_APPDATA, kCacheFolder, name, false, false);
    return !Path.empty();
}

bool TInternetPostRequest::ClearCacheBaseName() {
    std::lock_guard guard(FLock);
    check_not_pending();
    const bool had = !FCacheBaseName.empty();
    FCacheBaseName.clear();
    return had;
}

// ExeVersion is what "local_hash" and "local_version" are compared with when a copy is read; if it
// is null, answers that set those rules are refused.
void TInternetPostRequest::SetCacheBaseName(const std::string& CacheBaseName,
                                            std::shared_ptr<fs::IExeVersion> ExeVersion) {
    std::lock_guard guard(FLock);
    check_not_pending();
    FCacheBaseName = CacheBaseName;
    FExeVersion = std::move(ExeVersion);
}

bool TInternetPostRequest::DeleteCached() {
    std::lock_guard guard(FLock);
    return delete_cache();
}

// Removes the files of every parameter set, not just the present one, by comparing the start of
// the file name. Any regular file in the folder that begins with the base name is included, so one
// base name should not be the beginning of another.
int32_t TInternetPostRequest::ClearAllLocalCache() {
    std::lock_guard guard(FLock);
    check_not_pending();
    if (FCacheBaseName.empty()) return 0;
    const std::string folder = fs::known_folder_path(fs::KF_USER_APPDATA, kCacheFolder, false, false);
    int32_t count = 0;
    std::error_code ec;
    std::vector<std::string> victims;
    // The forms with an error code do not throw: a missing folder ends the loop at once and the
    // count stays 0.
    for (std::filesystem::directory_iterator it(folder, ec), last; !ec && it != last; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.compare(0, FCacheBaseName.size(), FCacheBaseName) != 0) continue;
        std::error_code fec;
        if (!it->is_regular_file(fec)) continue;
        // Names are gathered first and deleted afterwards, because it is unspecified whether a
        // directory iterator notices files removed during the walk.
        victims.push_back(it->path().string());
    }
    for (const auto& path : victims) {
        // Files that could not be deleted are left out of the count.
        if (fs::delete_file(path, kLockedFileRetryMs)) ++count;
    }
    return count;
}

// True only if a copy was found and accepted. Needs FLock, and replaces FRespParams and the cache
// flags as process_response does.
bool TInternetPostRequest::read_cache() {
    std::string path;
    if (!BuildCachePath(path)) return false;
    // A cached answer is no larger than an answer read from the server, and
    // is read as a regular file only, never waited on.
    std::string cached, why;
    if (!fs::load_regular_text(path, cached, static_cast<int64_t>(kMaxAnswerBytes), why)) return false;
    FResponseData.SetString(cached);
    return process_response(true);
}

// Stores the content between the markers without the markers themselves. When the file is read
// back there is no opening marker, so the whole file is the content and the position of "signki",
// and with it the signed text, is the same as before.
bool TInternetPostRequest::write_cache(std::size_t start, std::size_t end) {
    std::string path;
    if (!BuildCachePath(path)) return false;
    const std::string& text = FResponseData.Str();
    if (start > end || end > text.size()) return false;
    // Written beside the final name and renamed over it: a failed write
    // leaves no partial file and never a half-replaced one.
    return fs::save_file_bytes(path, base::TBytes(text.begin() + static_cast<std::ptrdiff_t>(start),
                                                  text.begin() + static_cast<std::ptrdiff_t>(end)));
}

bool TInternetPostRequest::delete_cache() {
    std::string path;
    if (!BuildCachePath(path)) return false;
    // Passes 0 where ClearAllLocalCache passes kLockedFileRetryMs; FLock is held here, often while
    // an answer is being processed.
    return fs::delete_file(path, 0);
}

// Asks for the end and does not wait for it: the final status arrives through the completion of
// the exchange. Synchronous runs and load_cached are refused, as FAsyncExchange is false for them.
bool TInternetPostRequest::abort() {
    std::lock_guard guard(FLock);
    if (FCurrentStatus != NRS_PENDING || !FAsyncExchange) return false;
    FAbortAsked = true;
    if (FRunning) FRunning->cancel();
    return true;
}

// Reads the stored copy without touching the network, and accepts a stale one. It takes no
// callback, so an asynchronous caller learns the outcome from the notifier or from GetStatus. With
// async set, true means that the read was started.
bool TInternetPostRequest::load_cached(bool async) {
    {
        std::lock_guard guard(FLock);
        if (FCurrentStatus != NRS_READY) return false;
        FCurrentStatus = NRS_PENDING;
        FSignatureStatus = SS_UNSIGNED;
        FAsyncExchange = false;
    }
    notify_status(NRS_READY, NRS_PENDING);
    // Captures only this. The synchronous call runs while the caller holds the request; the thread
    // below adds a reference of its own.
    auto run = [this]() {
        bool accepted;
        {
            std::lock_guard guard(FLock);
            FFromCache = false;
            FRottenCache = false;
            accepted = read_cache();
        }
        // Outside the lock block, because finish notifies. A missing file and a refused copy both
        // end as NRS_NO_ANSWER.
        finish(accepted ? NRS_VALID_ANSWER : NRS_NO_ANSWER);
        return accepted;
    };
    if (!async) return run();
    FThreads.start([self = shared_from_this(), run]() { run(); });
    return true;
}

}  // namespace

// Ownership by shared_ptr is a precondition, not a convenience: shared_from_this throws without it
// at the first change of status.
std::shared_ptr<INetRequest> new_internet_post_request() {
    return std::make_shared<TInternetPostRequest>();
}

}  // namespace orvid::net
