// src/net/file_download.h
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/stream.h"
#include "net/http_client.h"

namespace orvid::net {

// Browser identifications a download can send as its User-Agent.
enum EuserAgentPreset : uint8_t {
    user_agent_none = 0,  // the HTTP client's own default
    user_agent_chrome,
    user_agent_chromium,
    user_agent_firebird,
    user_agent_firefox,
    user_agent_iexplore,
    user_agent_opera,
    user_agent_safari,
};
// The User-Agent text of a preset (empty for user_agent_none).
std::string user_agent_text(EuserAgentPreset preset);

class IFileDownloader;
using TFileDownloaderRef = std::shared_ptr<IFileDownloader>;

using TOnDownloadStartEvent = std::function<void(const TFileDownloaderRef& Sender, int64_t ContentLength, bool& Accept)>;
using TOnDownloadProgressEvent =
    std::function<void(const TFileDownloaderRef& Sender, int64_t ContentLength, int64_t ReceivedSize)>;
using TOnDownloadEndEvent =
    std::function<void(const TFileDownloaderRef& Sender, bool sucess, int64_t ContentLength, int64_t ReceivedSize,
                       int32_t StatusCode, const std::string& StatusText)>;
using TDownloadCompletionCB = std::function<void(const TFileDownloaderRef& Sender, int64_t ContentLength,
                                                 int64_t ReceivedSize, int32_t StatusCode, const std::string& StatusText)>;

// The one listener a downloader may have besides its events.
class IFileDownloaderEventSink {
public:
    virtual ~IFileDownloaderEventSink() = default;
    virtual void download_start(const TFileDownloaderRef& Sender, int64_t ContentLength, bool& Accept) = 0;
    virtual void download_progress(const TFileDownloaderRef& Sender, int64_t ContentLength, int64_t ReceivedSize) = 0;
    virtual void download_end(const TFileDownloaderRef& Sender, bool success, int64_t ContentLength,
                              int64_t ReceivedSize) = 0;
};

// A manual-reset event: set once a download has ended, reset by Init.
// handle() is an eventfd that polls readable while the event is set.
class TDoneEvent {
public:
    TDoneEvent();
    ~TDoneEvent();
    TDoneEvent(const TDoneEvent&) = delete;
    TDoneEvent& operator=(const TDoneEvent&) = delete;
    void set();
    void reset();
    bool is_set() const;
    // True when the event is (or becomes) set within timeout_ms (< 0: no limit).
    bool wait(int64_t timeout_ms) const;
    int handle() const { return fd_; }

private:
    mutable std::mutex lock_;
    mutable std::condition_variable cv_;
    bool set_ = false;
    int fd_ = -1;
};

// Downloads one address into a file or a stream in the background.
//
// A file goes to DestFile + ".part" and takes the final name only when the
// transfer ended with 200 or 206 and passed the size and SHA-1 checks. A
// download refused by those checks (more than the required size, or a whole
// answer of another size or digest) deletes its ".part", and so does one
// that had no answer (status 600) and nothing in its ".part" (a refused
// redirect, a redirect loop, a server never reached); any other failed
// download leaves the ".part" for a later resume.
// The ".part" is never written through a link, and a ".part" name that is
// a link or no regular file fails DownloadToFile at once (status 600, the
// reason as the status text). With TryResume an
// existing ".part" of more than 1 KiB is continued with a ranged GET when the
// server serves ranges; its last kilobyte is compared with what the server
// sends again, and on a difference the whole file is fetched once more.
//
// A download with a required size (target_size) stops as soon as the server
// announces or sends more: nothing past that size is kept, and the
// download fails with the server's status and a text saying so. A finished
// ".part" file that cannot take its final name fails the download too (the
// reason in the status text) and stays for the next attempt.
//
// Status: 200/206 with success, the server's status on failure, 600 (and the
// client's message, "no data for 30 s" for a stalled transfer) when the
// transfer could not start or broke off. A whole answer refused by the size
// or SHA-1 check keeps its status, and the status text says which check.
//
// DownloadToFile/DownloadToStream run the HEAD request on the caller's thread
// and return; data, progress, completion, events, sink and callback run on
// the HTTP client's worker thread. CancelDownload is safe from any thread.
// The downloader keeps itself alive until its completion has run.
class IFileDownloader {
public:
    virtual ~IFileDownloader() = default;
    virtual bool Downloading() const = 0;
    virtual std::string DownloadLink() const = 0;
    virtual std::string FileName() const = 0;
    virtual TOnDownloadEndEvent GetOnDownloadEnd() const = 0;
    virtual TOnDownloadProgressEvent GetOnDownloadProgress() const = 0;
    virtual TOnDownloadStartEvent GetOnDownloadStart() const = 0;
    virtual void SetOnDownloadEnd(TOnDownloadEndEvent e) = 0;
    virtual void SetOnDownloadProgress(TOnDownloadProgressEvent e) = 0;
    virtual void SetOnDownloadStart(TOnDownloadStartEvent e) = 0;
    virtual bool GetTryResume() const = 0;
    virtual void SetTryResume(bool v) = 0;
    virtual int32_t StatusCode() const = 0;
    virtual std::string StatusText() const = 0;
    // The stream receiving the data: an owned memory stream of a stream
    // download stays readable after the end; null after a file download.
    virtual base::Stream* DataStream() const = 0;
    virtual bool Success() const = 0;
    virtual EuserAgentPreset Getuser_agent_present() const = 0;
    virtual void Setuser_agent_present(EuserAgentPreset v) = 0;
    virtual int64_t Gettarget_size() const = 0;
    virtual void Settarget_size(int64_t v) = 0;
    virtual std::string Gettarget_hash() const = 0;
    virtual void Settarget_hash(const std::string& v) = 0;
    // Back to idle from idle, finished or failed; false while starting,
    // downloading or cancelled.
    virtual bool Init() = 0;
    virtual void close_stream() = 0;
    // DestStream null: into a memory stream of the downloader's own.
    virtual bool DownloadToStream(const std::string& DownloadLink, base::Stream* DestStream,
                                  TDownloadCompletionCB CompletionCB) = 0;
    virtual bool DownloadToFile(const std::string& DownloadLink, const std::string& DestFile,
                                TDownloadCompletionCB CompletionCB) = 0;
    virtual bool CancelDownload() = 0;
    // HEAD with a client of its own; its errors pass to the caller.
    virtual int64_t GetDownloadSize(const std::string& DownloadLink) = 0;
    virtual const TDoneEvent& Waitobject() const = 0;
    virtual int WaitHandle() const = 0;
    virtual void RegisterSink(std::shared_ptr<IFileDownloaderEventSink> aSink) = 0;
    // The client under the downloader (to trust another CA file in tests).
    virtual THttpClient& client() = 0;
};

std::shared_ptr<IFileDownloader> new_file_downloader();

}  // namespace orvid::net
