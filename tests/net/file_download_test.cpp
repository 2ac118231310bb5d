// tests/net/file_download_test.cpp
#include "net/file_download.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <poll.h>

#include <filesystem>
#include <thread>

#include "net/http_test_server.h"
#include "support/temp_dir.h"

namespace orvid::net {
namespace {

using orvid::test::read_file;
using orvid::test::TempDir;
using orvid::test::write_file;
using test::HttpTestServer;
using test::served_content;

// Everything a downloader tells, in order, with waits on deadlines.
struct Recorder : IFileDownloaderEventSink {
    // Guards the fields below, since the sink calls and the completion can run on another thread
    // while the test waits. Tests that read fields without the lock do so after wait_callbacks has
    // returned or after a refused start, when the completion has already run.
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> events;
    std::vector<int64_t> progress;
    int ends = 0;
    // Grows across downloads that share one recorder, so a second download on the same recorder is
    // awaited with wait_callbacks(2), not 1.
    int callbacks = 0;
    bool end_success = false;
    int32_t cb_status = 0;
    std::string cb_text;
    // Starts at -1 so that a completion that never ran cannot be mistaken for one that reported a
    // total of 0.
    int64_t cb_total = -1;
    std::thread::id end_thread;
    bool accept = true;

    // Accept is written just to refuse. Otherwise the value the downloader passed in stands, so
    // the recorder does not influence a normal start.
    void download_start(const TFileDownloaderRef&, int64_t, bool& Accept) override {
        std::lock_guard g(mu);
        events.push_back("start");
        if (!accept) Accept = false;
    }
    // Consecutive reports collapse into one "progress" entry, because the number of pieces depends
    // on how the network splits the body. Three reports of one download still give start,
    // progress, end, callback, while every received count is kept in the progress vector.
    void download_progress(const TFileDownloaderRef&, int64_t, int64_t received) override {
        std::lock_guard g(mu);
        if (events.empty() || events.back() != "progress") events.push_back("progress");
        progress.push_back(received);
        cv.notify_all();
    }
    // Nobody is notified here because neither wait looks at ends. A test that needs the end waits
    // for the completion, which comes after it.
    void download_end(const TFileDownloaderRef&, bool success, int64_t, int64_t) override {
        std::lock_guard g(mu);
        events.push_back("end");
        ++ends;
        end_success = success;
        end_thread = std::this_thread::get_id();
    }
    // The lambda holds a bare pointer to the recorder, so the recorder must outlive the
    // completion. It notifies while still holding the lock, so a waiter cannot return, and perhaps
    // destroy the recorder, before the notification is done.
    TDownloadCompletionCB callback() {
        return [this](const TFileDownloaderRef&, int64_t, int64_t total, int32_t status, const std::string& text) {
            std::lock_guard g(mu);
            events.push_back("callback");
            ++callbacks;
            cb_status = status;
            cb_text = text;
            cb_total = total;
            cv.notify_all();
        };
    }
    // The condition is tested under the lock before sleeping, so a completion that ran before this
    // call is not missed. False means that 30 seconds passed with fewer than n completions.
    bool wait_callbacks(int n) {
        std::unique_lock g(mu);
        return cv.wait_for(g, std::chrono::seconds(30), [&] { return callbacks >= n; });
    }
    bool wait_progress() {
        std::unique_lock g(mu);
        return cv.wait_for(g, std::chrono::seconds(30), [&] { return !progress.empty(); });
    }
};

// Takes the expected digest from the server for the same size and seed that /file is asked for, so
// the downloader's own hashing is not used to judge itself. The status is not checked here: a
// failed request would show up later as a digest mismatch.
std::string sha1_of(HttpTestServer& srv, const std::string& query) {
    THttpClient c;
    std::string body;
    THttpRequest r;
    r.url = srv.url("/sha1?" + query);
    c.execute(r, body);
    return body;
}

// ResumeCases compares this list with the requests of a single case although all cases share one
// server, so each call has to return what arrived since the previous one. Calling it an extra time
// in the middle of a case would lose entries.
nlohmann::json gets(HttpTestServer& srv) {
    THttpClient c;
    std::string body;
    THttpRequest r;
    r.url = srv.url("/gets");
    c.execute(r, body);
    return nlohmann::json::parse(body);
}

bool exists(const std::string& p) { return std::filesystem::exists(p); }

TEST(FileDownload, FileTakesFinalNameAfterChecks) {
    HttpTestServer srv;
    TempDir tmp;
    const std::string target = tmp.file("sub/dir/tool.bin");
    write_file(tmp.str() + "/placeholder", "");
    auto d = new_file_downloader();
    auto rec = std::make_shared<Recorder>();
    d->RegisterSink(rec);
    // Both the size and the digest are required here, and both match, so the final name is given
    // after passing the two checks together.
    d->Settarget_size(50000);
    std::string hash = sha1_of(srv, "size=50000&seed=1");
    // The cast to unsigned char is needed because toupper is undefined for negative values, which
    // a plain char may hold.
    for (auto& c : hash) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    d->Settarget_hash(hash);  // upper case still matches
    d->Setuser_agent_present(user_agent_firefox);
    ASSERT_TRUE(d->DownloadToFile(srv.url("/file?size=50000&seed=1"), target, rec->callback()));
    // The wait object and the completion are separate signals. Waiting for both leaves open which
    // of them comes first.
    ASSERT_TRUE(d->Waitobject().wait(30000));
    ASSERT_TRUE(rec->wait_callbacks(1));
    // A time-out of 0 makes poll report the present state without waiting, so the result 1 means
    // the descriptor is readable at this very moment.
    pollfd p {d->WaitHandle(), POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 0), 1) << "the wait handle is readable once done";
    EXPECT_TRUE(d->Success());
    EXPECT_EQ(d->StatusCode(), 200);
    EXPECT_EQ(d->StatusText(), "OK");
    EXPECT_FALSE(d->Downloading());
    EXPECT_EQ(d->DataStream(), nullptr);
    EXPECT_EQ(read_file(target), served_content(50000, 1));
    EXPECT_FALSE(exists(target + ".part"));
    std::lock_guard g(rec->mu);
    EXPECT_EQ(rec->events, (std::vector<std::string> {"start", "progress", "end", "callback"}));
    EXPECT_EQ(rec->progress.back(), 50000);
    EXPECT_EQ(rec->cb_total, 50000);
    // The end is announced on a different thread from the one that started the download, so
    // handlers that touch the caller's data have to lock.
    EXPECT_NE(rec->end_thread, std::this_thread::get_id());
    // Entry 0 has to be the download itself. This relies on the list leaving out the earlier /sha1
    // request, which went through a client with no user agent set.
    EXPECT_EQ(gets(srv)[0]["ua"], user_agent_text(user_agent_firefox));
}

// A failed transfer keeps its ".part" to be continued; one refused by the
// size or digest check leaves nothing of the refused bytes.
TEST(FileDownload, FailuresKeepThePartFileRefusalsDeleteIt) {
    HttpTestServer srv;
    TempDir tmp;
    struct Case { std::string path; int64_t size; std::string hash; int status; bool part_kept; const char* why; };
    // A size of 0 switches the size check off: the digest case receives 3000 bytes and still
    // reaches the digest comparison. With 2999 the announced 3000 is already too much, while with
    // 3001 the shortage shows once the answer is complete. A broken connection reports 600 instead
    // of the server's status, even though half of the body arrived.
    const Case cases[] = {
        {"/status?code=404", 0, "", 404, true, "an error status"},
        {"/answer?status=203&b64=eHl6", 0, "", 203, true, "a 2xx other than 200 and 206"},
        {"/file?size=3000&seed=2", 2999, "", 200, false, "announced larger than the required size"},
        {"/file?size=3000&seed=2", 3001, "", 200, false, "whole answer smaller than the required size"},
        {"/file?size=3000&seed=2", 0, std::string(40, '0'), 200, false, "digest mismatch"},
        {"/drop?size=30000&seed=2", 0, "", 600, true, "connection dropped after half"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        const std::string target = tmp.file("out.bin");
        // An older file under the final name shows that a failure neither truncates nor replaces
        // it. An absent target would prove less.
        write_file(target, "old content");
        auto d = new_file_downloader();
        auto rec = std::make_shared<Recorder>();
        d->Settarget_size(c.size);
        d->Settarget_hash(c.hash);
        ASSERT_TRUE(d->DownloadToFile(srv.url(c.path), target, rec->callback()));
        ASSERT_TRUE(rec->wait_callbacks(1));
        EXPECT_FALSE(d->Success());
        EXPECT_EQ(d->StatusCode(), c.status);
        EXPECT_EQ(rec->cb_status, c.status);
        EXPECT_EQ(read_file(target), "old content") << "the final name is never touched";
        EXPECT_EQ(exists(target + ".part"), c.part_kept);
        EXPECT_TRUE(d->Init()) << "finished or failed: back to idle";
        // All cases share one target, so a kept ".part" must go, or the next case would start with
        // it and its part_kept check could pass for the wrong reason.
        std::filesystem::remove(target + ".part");
    }
}

// A download with a required size stops as soon as the server announces or
// sends more, keeps nothing of it, and fails with the server's status.
TEST(FileDownload, OverlongDownloadStopsAtItsSize) {
    HttpTestServer srv;
    TempDir tmp;
    struct Case { const char* path; const char* why; };
    const Case cases[] = {
        {"/file?size=1000000&seed=3", "announced longer than the required size"},
        {"/chunked?size=1000000&seed=3", "no length announced: stopped while it arrives"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        const std::string target = tmp.file("long.bin");
        auto d = new_file_downloader();
        auto rec = std::make_shared<Recorder>();
        d->Settarget_size(100000);
        ASSERT_TRUE(d->DownloadToFile(srv.url(c.path), target, rec->callback()));
        ASSERT_TRUE(rec->wait_callbacks(1));
        EXPECT_FALSE(d->Success());
        // The status remains the server's 200 because the server did answer properly. The reason
        // for the failure is found in the status text alone.
        EXPECT_EQ(d->StatusCode(), 200);
        EXPECT_EQ(d->StatusText(), "The download is larger than its expected 100000 bytes");
        EXPECT_FALSE(exists(target));
        EXPECT_FALSE(exists(target + ".part"));
    }
}

// A finished download whose ".part" cannot take the final name (here a
// folder holding a file stands there) fails and keeps the ".part".
TEST(FileDownload, FailedRenameKeepsThePart) {
    HttpTestServer srv;
    TempDir tmp;
    const std::string target = tmp.file("taken");
    std::filesystem::create_directory(target);
    write_file(target + "/inside", "keeps the folder non-empty");
    auto d = new_file_downloader();
    auto rec = std::make_shared<Recorder>();
    d->RegisterSink(rec);
    // The required size equals the served size, so the size check passes and the rename is the one
    // step left that can fail.
    d->Settarget_size(20000);
    ASSERT_TRUE(d->DownloadToFile(srv.url("/file?size=20000&seed=8"), target, rec->callback()));
    ASSERT_TRUE(rec->wait_callbacks(1));
    EXPECT_FALSE(d->Success());
    // The sink's end already reports failure, so the rename has to be tried before download_end is
    // sent.
    EXPECT_FALSE(rec->end_success);
    EXPECT_EQ(d->StatusCode(), 200);
    // rfind with position 0 is a prefix test. What follows the colon is left open, as it is the
    // reason for the failure and may differ between systems.
    EXPECT_EQ(d->StatusText().rfind("Cannot give the download its name \"" + target + "\": ", 0), 0u)
        << d->StatusText();
    EXPECT_EQ(read_file(target + ".part"), served_content(20000, 8)) << "whole, for the next attempt";
    EXPECT_EQ(read_file(target + "/inside"), "keeps the folder non-empty");
    EXPECT_TRUE(d->Init());

    // The next attempt, once the name is free, continues from the ".part".
    std::filesystem::remove_all(target);
    // A fresh recorder starts counting at 0, so wait_callbacks(1) waits for the second attempt.
    // The first recorder stays registered as the sink and its own count is already 1.
    auto rec2 = std::make_shared<Recorder>();
    d->SetTryResume(true);
    ASSERT_TRUE(d->DownloadToFile(srv.url("/file?size=20000&seed=8"), target, rec2->callback()));
    ASSERT_TRUE(rec2->wait_callbacks(1));
    EXPECT_TRUE(d->Success());
    // Even a complete ".part" asks for its last kilobyte again: 20000 - 1024 = 18976, so the
    // request starts there, the overlap is compared, and the status is 206 and not 200.
    EXPECT_EQ(d->StatusCode(), 206);
    EXPECT_EQ(read_file(target), served_content(20000, 8));
}

TEST(FileDownload, ResumeCases) {
    HttpTestServer srv;
    TempDir tmp;
    const std::string full = served_content(10000, 5);
    struct Case {
        const char* path;
        std::string part;  // ".part" content before the download
        bool try_resume;
        std::vector<std::string> ranges;  // Range headers the server saw, in order
        int status;
        const char* why;
    };
    // The overlap is 1024 bytes. A part of 3000 resumes at 3000 - 1024 = 1976, and the range ends
    // at 9999, the last byte of 10000. A part of 12000 is longer than the file, so the start is
    // 10000 - 1024 = 8976. A part of exactly 1024 would start at 0, so no range is sent. An empty
    // entry stands for a request without a Range header, and two entries mean a restart within one
    // download.
    const Case cases[] = {
        {"/file", full.substr(0, 3000), true, {"bytes=1976-9999"}, 206, "continued from size - 1 KiB"},
        {"/file", full.substr(0, 1024), true, {""}, 200, "1 KiB or less: from zero"},
        {"/file", full + std::string(2000, 'j'), true, {"bytes=8976-9999"}, 206,
         "longer than the file: from content length - 1 KiB"},
        {"/file", std::string(3000, 'x'), true, {"bytes=1976-9999", ""}, 200,
         "the kept kilobyte differs: whole file again in the same download"},
        {"/liar", full.substr(0, 3000), true, {"bytes=1976-9999", ""}, 200,
         "a range answered from the start with 200 fails the comparison"},
        {"/norange", full.substr(0, 3000), true, {""}, 200, "server without ranges"},
        {"/file", full.substr(0, 3000), false, {""}, 200, "resume not asked"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        const std::string target = tmp.file("r.bin");
        // The previous case left a finished file under this name. Without removing it, the content
        // check below could pass on that old result.
        std::filesystem::remove(target);
        write_file(target + ".part", c.part);
        auto d = new_file_downloader();
        auto rec = std::make_shared<Recorder>();
        d->RegisterSink(rec);
        d->SetTryResume(c.try_resume);
        d->Settarget_size(10000);
        ASSERT_TRUE(d->DownloadToFile(srv.url(std::string(c.path) + "?size=10000&seed=5"), target, rec->callback()));
        ASSERT_TRUE(rec->wait_callbacks(1));
        EXPECT_TRUE(d->Success());
        EXPECT_EQ(d->StatusCode(), c.status);
        // The total is the size of the whole file also when resumed. For the range 1976-9999 it is
        // 10000, not the 8024 bytes that travelled.
        EXPECT_EQ(rec->cb_total, 10000);
        EXPECT_EQ(read_file(target), full);
        EXPECT_FALSE(exists(target + ".part"));
        std::vector<std::string> seen;
        for (const auto& g : gets(srv)) seen.push_back(g["range"]);
        // The finished file looks the same whether it was resumed or fetched whole, so the Range
        // headers are what tells the two apart.
        EXPECT_EQ(seen, c.ranges);
        std::lock_guard g(rec->mu);
        EXPECT_EQ(rec->ends, 1) << "one completion, also after a restart";
    }
}

TEST(FileDownload, InterruptedThenContinued) {
    HttpTestServer srv;
    TempDir tmp;
    const std::string target = tmp.file("t.bin");
    const std::string full = served_content(40000, 8);
    auto d = new_file_downloader();
    auto rec = std::make_shared<Recorder>();
    ASSERT_TRUE(d->DownloadToFile(srv.url("/drop?size=40000&seed=8"), target, rec->callback()));
    ASSERT_TRUE(rec->wait_callbacks(1));
    ASSERT_FALSE(d->Success());
    const std::string part = read_file(target + ".part");
    // With 1024 bytes or fewer the next attempt would begin at zero and answer 200, so the 206
    // expected below depends on this size.
    ASSERT_GT(part.size(), 1024u);
    EXPECT_EQ(part, full.substr(0, part.size()));

    d->SetTryResume(true);
    // The digest is that of the whole file, so the check after resuming has to cover the bytes
    // kept from the first attempt as well as the new ones.
    d->Settarget_hash(sha1_of(srv, "size=40000&seed=8"));
    ASSERT_TRUE(d->DownloadToFile(srv.url("/file?size=40000&seed=8"), target, rec->callback()));
    ASSERT_TRUE(rec->wait_callbacks(2));
    EXPECT_TRUE(d->Success());
    EXPECT_EQ(d->StatusCode(), 206);
    EXPECT_EQ(read_file(target), full);
}

TEST(FileDownload, StreamTargets) {
    HttpTestServer srv;
    auto d = new_file_downloader();
    auto rec = std::make_shared<Recorder>();
    d->Setuser_agent_present(user_agent_opera);
    // With a null stream the downloader creates a memory stream of its own, which stays reachable
    // through DataStream until close_stream.
    ASSERT_TRUE(d->DownloadToStream(srv.url("/echo"), nullptr, rec->callback()));
    ASSERT_TRUE(rec->wait_callbacks(1));
    ASSERT_TRUE(d->Success());
    auto* ms = dynamic_cast<base::TMemoryStream*>(d->DataStream());
    ASSERT_NE(ms, nullptr) << "the owned memory stream stays readable";
    const auto doc = nlohmann::json::parse(std::string(ms->bytes().begin(), ms->bytes().end()));
    EXPECT_EQ(doc["headers"]["user-agent"], user_agent_text(user_agent_opera));
    EXPECT_EQ(d->FileName(), "");
    d->close_stream();
    EXPECT_EQ(d->DataStream(), nullptr);

    // Declared before the downloader that writes into it, so it is destroyed after it.
    base::TMemoryStream mine;
    auto rec2 = std::make_shared<Recorder>();
    auto d2 = new_file_downloader();
    ASSERT_TRUE(d2->DownloadToStream(srv.url("/file?size=5000&seed=4"), &mine, rec2->callback()));
    ASSERT_TRUE(rec2->wait_callbacks(1));
    EXPECT_TRUE(d2->Success());
    EXPECT_EQ(std::string(mine.bytes().begin(), mine.bytes().end()), served_content(5000, 4));
    EXPECT_EQ(d2->GetDownloadSize(srv.url("/file?size=777")), 777);
}

TEST(FileDownload, StartRefusedOrFailed) {
    HttpTestServer srv;
    TempDir tmp;
    // The sink refuses the start: false, and the completion has run once.
    auto d = new_file_downloader();
    auto rec = std::make_shared<Recorder>();
    rec->accept = false;
    d->RegisterSink(rec);
    EXPECT_FALSE(d->DownloadToFile(srv.url("/file?size=20000"), tmp.file("a.bin"), rec->callback()));
    EXPECT_TRUE(d->Waitobject().is_set());
    // Read without waiting: a refused start runs the completion before DownloadToFile returns.
    EXPECT_EQ(rec->callbacks, 1);
    EXPECT_FALSE(d->Success());
    EXPECT_FALSE(exists(tmp.file("a.bin")));

    // Nothing listens: 600 and the client's message.
    auto d2 = new_file_downloader();
    auto rec2 = std::make_shared<Recorder>();
    // The false result shows that DownloadToFile does not return until the connection attempt is
    // decided. The completion has therefore run by then, and the count below needs no wait.
    EXPECT_FALSE(d2->DownloadToFile("http://127.0.0.1:9/none", tmp.file("b.bin"), rec2->callback()));
    EXPECT_EQ(d2->StatusCode(), 600);
    EXPECT_FALSE(d2->StatusText().empty());
    EXPECT_EQ(rec2->callbacks, 1);
    EXPECT_FALSE(exists(tmp.file("b.bin.part"))) << "no answer, nothing received: no part file stays";

    // A ".part" that cannot be opened: false before anything starts.
    write_file(tmp.file("blocker"), "a file where a folder should be");
    auto d3 = new_file_downloader();
    EXPECT_FALSE(d3->DownloadToFile(srv.url("/file?size=10"), tmp.file("blocker/c.bin"), nullptr));
    EXPECT_TRUE(d3->Init());

    // A ".part" name that is a link: refused before anything starts, and the
    // file it names is never written.
    write_file(tmp.file("trusted.json"), "trusted");
    // The link's target is relative, so it is resolved against the folder of the link and names
    // the file written just above.
    std::filesystem::create_symlink("trusted.json", tmp.file("d.bin.part"));
    auto d4 = new_file_downloader();
    EXPECT_FALSE(d4->DownloadToFile(srv.url("/file?size=10"), tmp.file("d.bin"), nullptr));
    EXPECT_EQ(d4->StatusCode(), 600);
    EXPECT_NE(d4->StatusText().find("is a link"), std::string::npos) << d4->StatusText();
    EXPECT_EQ(read_file(tmp.file("trusted.json")), "trusted");
    EXPECT_FALSE(exists(tmp.file("d.bin")));
}

TEST(FileDownload, Cancel) {
    HttpTestServer srv;
    TempDir tmp;
    auto d = new_file_downloader();
    EXPECT_FALSE(d->CancelDownload()) << "nothing runs";

    // While starting (inside the start announcement) a cancel is refused and
    // the download goes on.
    bool cancelled_in_start = true;
    // The flag starts as true, so the test also fails if the handler is not run at all. The lambda
    // holds a reference to it, which is valid because the completion is awaited in this scope.
    d->SetOnDownloadStart([&](const TFileDownloaderRef& s, int64_t, bool&) { cancelled_in_start = s->CancelDownload(); });
    auto rec = std::make_shared<Recorder>();
    ASSERT_TRUE(d->DownloadToFile(srv.url("/file?size=3000"), tmp.file("s.bin"), rec->callback()));
    ASSERT_TRUE(rec->wait_callbacks(1));
    EXPECT_FALSE(cancelled_in_start);
    EXPECT_TRUE(d->Success());

    auto d2 = new_file_downloader();
    auto rec2 = std::make_shared<Recorder>();
    d2->RegisterSink(rec2);
    ASSERT_TRUE(d2->DownloadToFile(srv.url("/trickle?size=2000000"), tmp.file("c.bin"), rec2->callback()));
    // Waiting for the first progress puts the download past its starting phase, in which a cancel
    // would be refused as shown above.
    ASSERT_TRUE(rec2->wait_progress());
    EXPECT_TRUE(d2->Downloading());
    EXPECT_FALSE(d2->Init()) << "busy";
    EXPECT_TRUE(d2->CancelDownload());
    ASSERT_TRUE(rec2->wait_callbacks(1));
    EXPECT_FALSE(d2->Success());
    EXPECT_EQ(rec2->cb_text, "User cancelled");
    EXPECT_FALSE(exists(tmp.file("c.bin")));
    // This differs from a failed download, which goes back to idle and accepts Init. After a
    // cancel a new downloader is needed.
    EXPECT_FALSE(d2->Init()) << "a cancelled downloader is not started again";
    EXPECT_FALSE(d2->DownloadToFile(srv.url("/file?size=10"), tmp.file("c.bin"), nullptr));
}

TEST(FileDownload, RaisingProgressHandlerAborts) {
    HttpTestServer srv;
    TempDir tmp;
    auto d = new_file_downloader();
    auto rec = std::make_shared<Recorder>();
    // An exception that escaped a thread would end the program, so the downloader has to catch it
    // and turn it into a failed completion. The start below still returns true because the handler
    // throws later, during the transfer.
    d->SetOnDownloadProgress([](const TFileDownloaderRef&, int64_t, int64_t) { throw std::runtime_error("no"); });
    ASSERT_TRUE(d->DownloadToFile(srv.url("/file?size=200000"), tmp.file("p.bin"), rec->callback()));
    ASSERT_TRUE(rec->wait_callbacks(1));
    EXPECT_FALSE(d->Success());
    EXPECT_FALSE(exists(tmp.file("p.bin")));
}

TEST(FileDownload, DownloaderReleasedWhileRunningEndsCleanly) {
    HttpTestServer srv;
    TempDir tmp;
    // The recorder lives outside the inner block because the completion, which holds a bare
    // pointer to it, may run after the downloader's last outside reference is gone.
    auto rec = std::make_shared<Recorder>();
    {
        auto d = new_file_downloader();
        d->Settarget_size(30000);
        ASSERT_TRUE(d->DownloadToFile(srv.url("/file?size=30000&seed=6"), tmp.file("k.bin"), rec->callback()));
    }  // the download keeps itself alive until its completion
    ASSERT_TRUE(rec->wait_callbacks(1));
    EXPECT_EQ(rec->cb_status, 200);
    // The completion's last release may run just after the callback; the file
    // was renamed before it.
    EXPECT_EQ(read_file(tmp.file("k.bin")), served_content(30000, 6));
}

}  // namespace
}  // namespace orvid::net
