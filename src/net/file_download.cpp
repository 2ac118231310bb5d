// src/net/file_download.cpp
#include "net/file_download.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/encoding.h"
#include "crypto/hashes.h"
#include "fs/file_ops.h"
#include "platform/sys_error.h"

namespace orvid::net {

namespace {

// Downloads one URL at a time to a file or stream through THttpClient, with resume, a required
// size and SHA-1, cancelling and progress reports. DownloadToFile and DownloadToStream clear the
// previous run with Init, claim the idle state and set the target; start_transfer then sends the
// request. The client calls on_head and on_data to check and write the answer, and on_request_end
// leads to completion, which verifies the bytes, settles the ".part" file and runs the callbacks.
// A generation number cuts off handlers of an abandoned request, and FSelf keeps the object alive
// until completion.
constexpr int64_t kRollBackSize = 1024;

// Changes ASCII capitals only, whatever the locale: "AB12" becomes "ab12". checks_pass uses it so
// that a required digest may be given in either case.
std::string lower_hex(std::string s) {
    for (auto& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

}  // namespace

std::string user_agent_text(EuserAgentPreset preset) {
    switch (preset) {
        case user_agent_none:
            return {};
        case user_agent_chrome:
            return "Mozilla/5.0 (Windows NT 6.1; WOW64) AppleWebKit/535.1 (KHTML, like Gecko) "
                   "Chrome/13.0.782.112 Safari/535.1";
        case user_agent_chromium:
            return "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.22 (KHTML, like Gecko) Ubuntu "
                   "Chromium/25.0.1364.160 Chrome/25.0.1364.160 Safari/537.22";
        case user_agent_firebird:
            return "Mozilla/5.0 (Windows; U; Windows NT 5.1; en-US; rv:1.6b) Gecko/20031212 Firebird/0.7+";
        case user_agent_firefox:
            return "Mozilla/5.0 (Windows NT 5.1; rv:5.0.1) Gecko/20100101 Firefox/5.0.1";
        case user_agent_iexplore:
            return "Mozilla/5.0 (compatible; MSIE 9.0; Windows NT 6.0; Trident/5.0)";
        case user_agent_opera:
            return "Mozilla/4.0 (compatible; MSIE 6.0; MSIE 5.5; Windows NT 5.0) Opera 7.02 Bork-edition [en]";
        case user_agent_safari:
            return "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_8_4) AppleWebKit/536.30.1 (KHTML, like Gecko) "
                   "Version/6.0.5 Safari/536.30.1";
    }
    // Reached only by a value outside the listed presets; it gives the same empty text as
    // user_agent_none.
    return {};
}

// The descriptor mirrors set_ for callers that poll. Non-blocking mode keeps the read in reset
// from hanging, and close-on-exec keeps the descriptor out of programs started by exec. When
// eventfd fails, fd_ is negative and the event works through the condition variable alone.
TDoneEvent::TDoneEvent() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

TDoneEvent::~TDoneEvent() {
    if (fd_ >= 0) ::close(fd_);
}

void TDoneEvent::set() {
    {
        std::lock_guard guard(lock_);
        // A repeated set writes nothing, so the counter holds at most 1. Flag and descriptor
        // change under one lock and therefore agree.
        if (set_) return;
        set_ = true;
        if (fd_ >= 0) {
            uint64_t one = 1;
            [[maybe_unused]] ssize_t n = ::write(fd_, &one, sizeof one);
        }
    }
    // Notified after the lock is released, so a woken waiter does not run straight into it.
    cv_.notify_all();
}

void TDoneEvent::reset() {
    std::lock_guard guard(lock_);
    if (!set_) return;
    set_ = false;
    if (fd_ >= 0) {
        uint64_t v;
        // Reading takes the counter back to 0, which makes the descriptor unreadable until the
        // next set.
        [[maybe_unused]] ssize_t n = ::read(fd_, &v, sizeof v);
    }
}

bool TDoneEvent::is_set() const {
    std::lock_guard guard(lock_);
    return set_;
}

// A negative timeout waits without limit, and 0 just tests the flag. The predicate absorbs
// spurious wakeups, so the answer is the flag itself, not the reason for waking.
bool TDoneEvent::wait(int64_t timeout_ms) const {
    std::unique_lock guard(lock_);
    if (timeout_ms < 0) {
        cv_.wait(guard, [this] { return set_; });
        return true;
    }
    return cv_.wait_for(guard, std::chrono::milliseconds(timeout_ms), [this] { return set_; });
}

namespace {

// A normal run goes from idle through starting and downloading to finished. Init takes an idle,
// finished or failed downloader back to idle, but refuses a cancelled one, which therefore accepts
// no further download.
enum : int32_t { st_idle = 0, st_finished = 1, st_downloading = 2, st_starting = 3, st_failed = -1, st_cancelled = -2 };

class TFileDownloader : public IFileDownloader, public std::enable_shared_from_this<TFileDownloader> {
public:
    TFileDownloader() = default;
    ~TFileDownloader() override {
        // Cancelled before the members are destroyed, so that joining the worker need not wait for
        // a whole transfer.
        if (auto ar = current_async()) ar->cancel();
        // FClient's destructor joins its worker.
    }

    bool Downloading() const override {
        const int32_t s = FState.load();
        return s == st_starting || s == st_downloading;
    }
    std::string DownloadLink() const override {
        std::lock_guard g(FLock);
        return FUrl;
    }
    std::string FileName() const override {
        std::lock_guard g(FLock);
        return FFileName;
    }
    // Handlers are handed out as copies made under FLock; the code that calls them does so after
    // releasing the lock.
    TOnDownloadEndEvent GetOnDownloadEnd() const override {
        std::lock_guard g(FLock);
        return FOnDownloadEndEvent;
    }
    TOnDownloadProgressEvent GetOnDownloadProgress() const override {
        std::lock_guard g(FLock);
        return FOnDownloadProgressEvent;
    }
    TOnDownloadStartEvent GetOnDownloadStart() const override {
        std::lock_guard g(FLock);
        return FOnDownloadStartEvent;
    }
    void SetOnDownloadEnd(TOnDownloadEndEvent e) override {
        std::lock_guard g(FLock);
        FOnDownloadEndEvent = std::move(e);
    }
    void SetOnDownloadProgress(TOnDownloadProgressEvent e) override {
        std::lock_guard g(FLock);
        FOnDownloadProgressEvent = std::move(e);
    }
    void SetOnDownloadStart(TOnDownloadStartEvent e) override {
        std::lock_guard g(FLock);
        FOnDownloadStartEvent = std::move(e);
    }
    bool GetTryResume() const override { return FTryResume.load(); }
    void SetTryResume(bool v) override { FTryResume.store(v); }
    int32_t StatusCode() const override { return FStatusCode.load(); }
    std::string StatusText() const override {
        std::lock_guard g(FLock);
        return FStatusText;
    }
    // A bare pointer without ownership. It becomes null when completion closes a file download,
    // and when close_stream or Init drops the stream, so do not keep it across those calls.
    base::Stream* DataStream() const override {
        std::lock_guard g(FLock);
        return FStream;
    }
    bool Success() const override { return FSuccess.load(); }
    EuserAgentPreset Getuser_agent_present() const override { return FuserAgentPreset.load(); }
    void Setuser_agent_present(EuserAgentPreset v) override { FuserAgentPreset.store(v); }
    int64_t Gettarget_size() const override { return Ftarget_size.load(); }
    void Settarget_size(int64_t v) override { Ftarget_size.store(v); }
    std::string Gettarget_hash() const override {
        std::lock_guard g(FLock);
        return Ftarget_hash;
    }
    void Settarget_hash(const std::string& v) override {
        std::lock_guard g(FLock);
        Ftarget_hash = v;
    }
    const TDoneEvent& Waitobject() const override { return FDone; }
    int WaitHandle() const override { return FDone.handle(); }
    void RegisterSink(std::shared_ptr<IFileDownloaderEventSink> aSink) override {
        std::lock_guard g(FLock);
        FSink = std::move(aSink);
    }
    THttpClient& client() override { return FClient; }

    // Clears what belongs to one run. Event handlers, sink, required size and hash, and the resume
    // setting survive, so they can be set before a download starts.
    bool Init() override {
        const int32_t s = FState.load();
        if (s == st_downloading || s == st_starting || s == st_cancelled) return false;
        {
            std::lock_guard g(FLock);
            FUrl.clear();
            FFileName.clear();
            FStream = nullptr;
            FOwnedStream.reset();
            FAsync.reset();
        }
        FContentLength = 0;
        Fresume_Start = 0;
        FReadCount = 0;
        FResume_failed = false;
        FOverflow = false;
        FHeadStatus = 0;
        FRollBack.clear();
        FSuccess.store(false);
        // Cleared before the state turns idle, so that a wait on the next download is not
        // satisfied by the end of the previous one.
        FDone.reset();
        FState.store(st_idle);
        return true;
    }

    // Drops only a stream this object owns; a caller's stream stays attached. Call it when no
    // transfer runs, because on_data writes through the same pointer.
    void close_stream() override {
        std::lock_guard g(FLock);
        if (FOwnedStream) {
            if (FStream == FOwnedStream.get()) FStream = nullptr;
            FOwnedStream.reset();
        }
    }

    bool DownloadToFile(const std::string& DownloadLink, const std::string& DestFile,
                        TDownloadCompletionCB CompletionCB) override {
        if (!Init()) return false;
        int32_t expected = st_idle;
        // Claims the idle object. A call that finds another state here gives up before it touches
        // the target.
        if (!FState.compare_exchange_strong(expected, st_starting)) return false;
        std::unique_ptr<base::Stream> file;
        std::string why;
        // The bytes go to "a.bin.part" while "a.bin" stays as it is until completion has checked
        // them. On failure here the state returns to idle, and neither the completion callback nor
        // the done event follows; the caller has only the false answer and the status.
        if (!fs::open_regular_file_write(DestFile + ".part", file, why) || !file) {
            // 600 lies outside the HTTP status range and marks a failure that has no server answer
            // to report.
            set_status(600, "Cannot write \"" + DestFile + ".part\": the file " + why);
            FState.store(st_idle);
            return false;
        }
        {
            std::lock_guard g(FLock);
            FUrl = DownloadLink;
            FFileName = DestFile;
            FOwnedStream = std::move(file);
            FStream = FOwnedStream.get();
            FIsFile = true;
            FCallback = std::move(CompletionCB);
        }
        // The object holds itself while the transfer runs, so the caller may drop its own
        // reference. This needs an object owned by a shared_ptr; completion breaks the cycle.
        FSelf = shared_from_this();
        return start_transfer(FTryResume.load());
    }

    bool DownloadToStream(const std::string& DownloadLink, base::Stream* DestStream,
                          TDownloadCompletionCB CompletionCB) override {
        if (!Init()) return false;
        int32_t expected = st_idle;
        if (!FState.compare_exchange_strong(expected, st_starting)) return false;
        {
            std::lock_guard g(FLock);
            FUrl = DownloadLink;
            FFileName.clear();
            // A caller's stream is borrowed and must live until the download has ended. With null,
            // the bytes collect in an owned memory stream, readable through DataStream until
            // close_stream or the next Init.
            if (DestStream) {
                FStream = DestStream;
            } else {
                FOwnedStream = std::make_unique<base::TMemoryStream>();
                FStream = FOwnedStream.get();
            }
            // Tells completion that there is no file to close, rename or delete.
            FIsFile = false;
            FCallback = std::move(CompletionCB);
        }
        FSelf = shared_from_this();
        return start_transfer(FTryResume.load());
    }

    // Works only in st_downloading; while the start is still being announced it answers false. The
    // state changes before the request is cancelled, so completion sees a user's cancel and not a
    // failed transfer.
    bool CancelDownload() override {
        int32_t expected = st_downloading;
        if (!FState.compare_exchange_strong(expected, st_cancelled)) return false;
        if (auto ar = current_async()) ar->cancel();
        return true;
    }

    int64_t GetDownloadSize(const std::string& DownloadLink) override {
        // A client of its own, so the question does not disturb a transfer running on FClient.
        THttpClient c;
        return c.content_length(DownloadLink);
    }

private:
    std::shared_ptr<THttpAsyncResult> current_async() const {
        std::lock_guard g(FLock);
        return FAsync;
    }

    TFileDownloaderRef self_ref() { return std::static_pointer_cast<IFileDownloader>(shared_from_this()); }

    // Begins the transfer (resume or plain) and announces it. Returns true
    // when a request runs and was accepted; otherwise the completion has run.
    bool start_transfer(bool resume) {
        // Held until the start has been announced and accepted or refused. on_request_end waits
        // for it, so even a very quick end cannot overtake the start handlers.
        std::unique_lock start_guard(FStartLock);
        // The handlers below capture this number; those of an earlier request no longer match it
        // and stop.
        const uint64_t generation = ++FGeneration;
        FReadCount = 0;
        const EuserAgentPreset preset = FuserAgentPreset.load();
        if (preset != user_agent_none) FClient.set_user_agent(user_agent_text(preset));
        const std::string url = DownloadLink();
        base::Stream* stream = DataStream();
        bool running = false;
        try {
            THttpRequest req;
            req.url = url;
            bool resuming = false;
            // With 1024 bytes or fewer, stepping back by the roll-back size leaves nothing to
            // continue from, so the transfer starts from zero.
            if (resume && stream->size() > kRollBackSize && FClient.check_resume(url)) {
                FContentLength = FClient.content_length(url);
                // The last 1024 bytes are saved, cut off and requested again, so that on_data can
                // compare them. With 10000 bytes stored, the transfer continues at 8976.
                int64_t offset = stream->size() - kRollBackSize;
                // Stored data that reaches past the server's file is pulled back to its last 1024
                // bytes: 9000 stored against a length of 5000 gives 3976 instead of 7976. For a
                // file under 1024 bytes the offset turns negative and the plain start is taken.
                if (FContentLength > 0 && offset >= FContentLength) offset = FContentLength - kRollBackSize;
                if (offset > 0) {
                    base::TBytes copy(static_cast<size_t>(kRollBackSize));
                    stream->set_position(offset);
                    if (stream->read(copy.data(), kRollBackSize) == kRollBackSize) {
                        FRollBack = std::move(copy);
                        Fresume_Start = offset;
                        stream->set_size(offset);
                        stream->set_position(offset);
                        req.range_from = offset;
                        // The end of the range is inclusive: a length of 10000 asks up to byte
                        // 9999. -1 is passed when no positive length is known.
                        req.range_to = FContentLength > 0 ? FContentLength - 1 : -1;
                        resuming = true;
                    }
                }
            }
            // Also taken when the saved bytes could not be read in full. The target is emptied, so
            // nothing of an earlier attempt mixes with the new answer.
            if (!resuming) {
                FContentLength = FClient.content_length(url);
                Fresume_Start = 0;
                FRollBack.clear();
                stream->set_position(0);
                stream->set_size(0);
            }
            FResume_failed = false;
            FOverflow = false;
            THttpHandlers h;
            h.on_head = [this, generation](const THttpResponse& head) { return on_head(generation, head); };
            h.on_data = [this, generation](const uint8_t* d, size_t n) { return on_data(generation, d, n); };
            auto ar = FClient.begin(std::move(req), std::move(h),
                                    [this, generation](const THttpResponse* resp, std::exception_ptr err) {
                                        on_request_end(generation, resp, err);
                                    });
            {
                std::lock_guard g(FLock);
                FAsync = ar;
            }
            running = true;
        } catch (const EHttpError& e) {
            // A failure to begin becomes a status and takes the refusal path below, so completion
            // still runs and the callbacks hear of it.
            set_status(600, e.what());
        } catch (const EUriError& e) {
            set_status(600, e.what());
        }
        bool accept = running;
        if (running) {
            auto on_start = GetOnDownloadStart();
            std::shared_ptr<IFileDownloaderEventSink> sink;
            {
                std::lock_guard g(FLock);
                sink = FSink;
            }
            // The start handler and then the sink may refuse through accept. FLock is free here
            // because they may call getters that take it, and it is not recursive.
            if (on_start) on_start(self_ref(), FContentLength, accept);
            if (sink) sink->download_start(self_ref(), FContentLength, accept);
        }
        if (accept) {
            int32_t expected = st_starting;
            FState.compare_exchange_strong(expected, st_downloading);  // a restart is already downloading
            return true;
        }
        // Refused or not begun: the running request, if any, is stopped and
        // its end ignored (the generation moves on).
        ++FGeneration;
        if (auto ar = current_async()) ar->cancel();
        // Leaves st_downloading, so completion skips its checks and reports no success.
        FState.store(st_failed);
        // Released first, because completion runs callbacks and gives up the object's reference to
        // itself, and this lock is a member of the object.
        start_guard.unlock();
        completion();
        return false;
    }

    // Whether `more` bytes after what this download holds pass the required
    // size; marks the download as overflowing when they do.
    bool overflows(int64_t more) {
        const int64_t limit = Ftarget_size.load();
        // Compares with the room left instead of adding to more, which could overflow on a huge
        // announced length. With a limit of 5000, a resume at 3976 and 1000 bytes received, 24
        // more fit and 25 do not. A limit of 0 or less means none.
        if (limit <= 0 || more <= limit - (Fresume_Start + FReadCount.load())) return false;
        FOverflow = true;
        return true;
    }

    bool on_head(uint64_t generation, const THttpResponse& head) {
        if (generation != FGeneration.load()) return false;
        // Kept for on_request_end, which reports this status when the transfer is stopped for its
        // size.
        FHeadStatus = head.status_code;
        // A continuation answered with 200 comes from the file's start: the
        // transfer starts over from zero (see on_request_end).
        if (Fresume_Start > 0 && head.status_code == 200) {
            FResume_failed = true;
            return false;
        }
        // A body announced longer than the required size is not begun.
        return head.content_length < 0 || !overflows(head.content_length);
    }

    bool on_data(uint64_t generation, const uint8_t* d, size_t n) {
        if (generation != FGeneration.load()) return false;
        // Nothing beyond the required size is written: the transfer stops at
        // the first piece that would pass it.
        if (overflows(static_cast<int64_t>(n))) return false;
        base::Stream* stream = DataStream();
        try {
            stream->write_buffer(d, static_cast<int64_t>(n));
        } catch (...) {
            // A failed write ends the transfer by the return value; the exception does not travel
            // into the client.
            return false;
        }
        FReadCount += static_cast<int64_t>(n);
        const int64_t count = FReadCount.load();
        // Runs once, when more than the 1024 repeated bytes have arrived. They may come in pieces
        // of whatever size, so they are read back from the stream at the resume point and compared
        // with the saved copy.
        if (Fresume_Start > 0 && !FRollBack.empty() && count > static_cast<int64_t>(FRollBack.size())) {
            base::TBytes back(FRollBack.size());
            const int64_t here = stream->position();
            stream->set_position(Fresume_Start);
            const int64_t got = stream->read(back.data(), static_cast<int64_t>(back.size()));
            // Back to the end of the written data; otherwise the next piece would overwrite bytes
            // already received.
            stream->set_position(here);
            const bool same = got == static_cast<int64_t>(back.size()) && back == FRollBack;
            FRollBack.clear();
            if (!same) {
                // The server's file differs from the one begun earlier, so on_request_end throws
                // the stored bytes away and starts again.
                FResume_failed = true;
                return false;
            }
        }
        if (FState.load() == st_cancelled) return false;
        try {
            // A progress handler that raises stops the transfer.
            report_progress();
        } catch (...) {
            return false;
        }
        return true;
    }

    void report_progress() {
        auto on_progress = GetOnDownloadProgress();
        std::shared_ptr<IFileDownloaderEventSink> sink;
        {
            std::lock_guard g(FLock);
            sink = FSink;
        }
        // Counts the bytes kept from the earlier attempt: a resume at 3976 with 1000 received
        // reports 4976.
        const int64_t received = Fresume_Start + FReadCount.load();
        if (on_progress) on_progress(self_ref(), FContentLength, received);
        if (sink) sink->download_progress(self_ref(), FContentLength, received);
    }

    void on_request_end(uint64_t generation, const THttpResponse* resp, std::exception_ptr err) {
        {
            // The start announcement is decided before an end is handled.
            std::lock_guard wait_start(FStartLock);
        }
        // Tested after the wait above, because a refused start moves the generation on while it
        // holds that lock.
        if (generation != FGeneration.load()) return;
        // A failed continuation is retried once as a plain transfer, unless the user cancelled.
        // The state stays st_downloading and the done event stays unset, so callers see one
        // download with one end.
        if (FResume_failed && Fresume_Start > 0 && FState.load() != st_cancelled) {
            base::Stream* stream = DataStream();
            stream->set_position(0);
            stream->set_size(0);
            Fresume_Start = 0;
            FRollBack.clear();
            if (start_transfer(false)) return;
            return;  // the failed restart has run the completion
        }
        if (FOverflow) {
            // The server's status stands; the text says why the transfer stopped.
            set_status(FHeadStatus.load() != 0 ? FHeadStatus.load() : 600,
                       "The download is larger than its expected " + std::to_string(Ftarget_size.load()) +
                           " bytes");
        } else if (resp && !err) {
            set_status(resp->status_code, resp->status_text);
        } else {
            std::string msg = "Transfer failed";
            try {
                // Rethrowing is the way to read the message inside an exception_ptr; something not
                // derived from std::exception keeps the general text.
                if (err) std::rethrow_exception(err);
            } catch (const std::exception& e) {
                msg = e.what();
            } catch (...) {
            }
            set_status(600, msg);
        }
        completion();
    }

    // Moves the finished ".part" file to the final name; false, with the
    // reason as the status text, when it cannot.
    bool take_final_name(const std::string& part_name, const std::string& final_name) {
        // rename replaces the old file in one step: no moment without one.
        if (std::rename(part_name.c_str(), final_name.c_str()) == 0) return true;
        // Second attempt for a target that rename could not replace: the old file is removed and
        // the rename tried again.
        fs::delete_file(final_name, 200);
        if (std::rename(part_name.c_str(), final_name.c_str()) == 0) return true;
        // Saved at once, since the lock and the string building below may change errno.
        const int err = errno;
        std::lock_guard g(FLock);
        // Only the text changes. The status code stays the server's 200 or 206, so Success tells
        // the outcome, not the code.
        FStatusText = "Cannot give the download its name \"" + final_name + "\": " + platform::errno_text(err);
        return false;
    }

    void set_status(int32_t code, const std::string& text) {
        FStatusCode.store(code);
        std::lock_guard g(FLock);
        FStatusText = text;
    }

    // Whether the whole answer is what was expected; why (the status text
    // of the failed download) otherwise.
    bool checks_pass(std::string& why) {
        // why stays empty here, which makes completion keep the text that on_request_end has
        // already set for an overflow.
        if (FOverflow) return false;
        const int64_t total = Fresume_Start + FReadCount.load();
        const int64_t size = Ftarget_size.load();
        // 0 means that no size is required. The total includes resumed bytes, so it is the size of
        // the whole file.
        if (size != 0 && size != total) {
            why = "The download has " + std::to_string(total) + " bytes, not its expected " + std::to_string(size);
            return false;
        }
        const std::string want = lower_hex(Gettarget_hash());
        if (!want.empty()) {
            base::Stream* stream = DataStream();
            crypto::TSha1 sha;
            sha.Init();
            // The digest is taken from the stored data, not while receiving, because a resumed
            // download holds bytes from an earlier run.
            stream->set_position(0);
            try {
                sha.Update(*stream);
            } catch (const std::exception& e) {
                why = std::string("The download cannot be read back: ") + e.what();
                return false;
            }
            base::TBytes digest;
            sha.finalize(digest);
            if (base::bytes_to_hex(digest, false) != want) {
                why = "The download's SHA-1 " + base::bytes_to_hex(digest, false) + " is not the expected " + want;
                return false;
            }
        }
        return true;
    }

    // Ends the download: runs once per download.
    void completion() {
        const int64_t total = Fresume_Start + FReadCount.load();
        int32_t prev = st_downloading;
        // On failure the exchange writes the actual state into prev, which is how the next test
        // recognises a cancel. On success the state is already st_finished while the checks run,
        // and a failed check changes it afterwards.
        const bool was_downloading = FState.compare_exchange_strong(prev, st_finished);
        bool success = false;
        // More than the required size, or a whole answer of the wrong size or
        // digest: its bytes are refused and nothing of them stays on disc.
        bool refused = FOverflow.load();
        if (prev == st_cancelled) {
            std::lock_guard g(FLock);
            FStatusText = "User cancelled";
        } else if (was_downloading) {
            const int32_t code = FStatusCode.load();
            if (code == 200 || code == 206) {
                bool handler_raised = false;
                try {
                    // A last report with the final count. If a handler raises here, the download
                    // ends as cancelled even though its bytes arrived.
                    report_progress();
                } catch (...) {
                    handler_raised = true;
                }
                if (handler_raised) {
                    FState.store(st_cancelled);
                } else if (std::string why; checks_pass(why)) {
                    success = true;
                } else {
                    refused = true;
                    FState.store(st_failed);
                    if (!why.empty()) {
                        std::lock_guard g(FLock);
                        FStatusText = why;
                    }
                }
            }
        }
        std::string final_name, part_name;
        bool is_file;
        bool part_empty = false;
        {
            std::lock_guard g(FLock);
            // False as well when close_stream has already dropped the file; it is then neither
            // renamed nor deleted.
            is_file = FIsFile && FOwnedStream;
            if (is_file) {
                // Asked while the stream is still open; the deletion below needs the answer after
                // it has been closed.
                part_empty = FOwnedStream->size() == 0;
                FStream = nullptr;
                FOwnedStream.reset();  // closes the ".part" file
                final_name = FFileName;
                part_name = FFileName + ".part";
            }
        }
        if (is_file && success && !take_final_name(part_name, final_name)) {
            // The data is whole but not in place: the ".part" file stays for
            // the next attempt, and the download has failed.
            success = false;
            FState.store(st_failed);
        } else if (is_file && (refused || (!success && part_empty && FStatusCode.load() == 600))) {
            // A transfer cut short keeps its ".part" to be continued; refused
            // bytes are no beginning of anything, and the empty ".part" of a
            // transfer that never had an answer (a refused redirect, a
            // redirect loop, a server never reached) holds nothing to
            // continue.
            fs::delete_file(part_name, 200);
        }
        // The file is settled and the result stored before the event is set, so a woken waiter
        // reads final values. The callbacks come afterwards, so a waiter may go on before they
        // have run.
        FSuccess.store(success);
        FDone.set();

        TOnDownloadEndEvent on_end;
        std::shared_ptr<IFileDownloaderEventSink> sink;
        TDownloadCompletionCB cb;
        std::string text;
        {
            std::lock_guard g(FLock);
            on_end = FOnDownloadEndEvent;
            sink = FSink;
            // Moved out, so the callback runs once and what it captured is released when this
            // method ends.
            cb = std::move(FCallback);
            FCallback = nullptr;
            text = FStatusText;
        }
        const int32_t code = FStatusCode.load();
        auto me = self_ref();
        // Each call has its own try, so a handler that raises does not keep the later ones from
        // running.
        try {
            if (on_end) on_end(me, success, FContentLength, total, code, text);
        } catch (...) {
        }
        try {
            if (sink) sink->download_end(me, success, FContentLength, total);
        } catch (...) {
        }
        try {
            if (cb) cb(me, FContentLength, total, code, text);
        } catch (...) {
        }
        // Released last: this may be the final reference.
        auto keep = std::move(FSelf);
        me.reset();
        sink.reset();
    }

    mutable std::mutex FLock;     // strings, stream pointers, handlers
    std::mutex FStartLock;        // held while a transfer is begun and announced
    // Moves on when a transfer begins and when one is refused; a handler compares its captured
    // number before it acts.
    std::atomic<uint64_t> FGeneration {0};
    std::shared_ptr<THttpAsyncResult> FAsync;
    std::atomic<int32_t> FState {st_idle};
    std::string FUrl, FFileName;
    base::Stream* FStream = nullptr;
    std::unique_ptr<base::Stream> FOwnedStream;
    bool FIsFile = false;
    std::atomic<bool> FTryResume {false};
    // Length of the whole file as the server gives it, also when only its tail is requested.
    std::atomic<int64_t> FContentLength {0};
    TDownloadCompletionCB FCallback;
    std::atomic<int32_t> FStatusCode {0};
    std::string FStatusText;
    std::atomic<EuserAgentPreset> FuserAgentPreset {user_agent_none};
    std::atomic<bool> FResume_failed {false};
    std::atomic<bool> FOverflow {false};    // the server sent more than target_size
    std::atomic<int32_t> FHeadStatus {0};   // status of the current transfer's response
    std::atomic<int64_t> Fresume_Start {0};
    // The bytes cut off the stored end for a continuation; emptied once they have been compared.
    base::TBytes FRollBack;
    std::atomic<int64_t> FReadCount {0};
    TDoneEvent FDone;
    std::atomic<bool> FSuccess {false};
    std::atomic<int64_t> Ftarget_size {0};
    std::string Ftarget_hash;
    TOnDownloadStartEvent FOnDownloadStartEvent;
    TOnDownloadProgressEvent FOnDownloadProgressEvent;
    TOnDownloadEndEvent FOnDownloadEndEvent;
    std::shared_ptr<IFileDownloaderEventSink> FSink;
    // Set when a download starts and moved out at the end of completion; in between it keeps the
    // object alive for the client's handlers.
    std::shared_ptr<TFileDownloader> FSelf;
    // Last: destroyed first, so its worker is joined while the fields it
    // uses still stand.
    THttpClient FClient;
};

}  // namespace

// Made as a shared_ptr because the downloads call shared_from_this.
std::shared_ptr<IFileDownloader> new_file_downloader() { return std::make_shared<TFileDownloader>(); }

}  // namespace orvid::net
