// The dispatcher registry, the writer thread and the text log file.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <string>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <regex>
#include <thread>

#include "base/stream.h"
#include "base/utf16.h"
#include "log/log_dispatcher.h"
#include "log/log_module.h"
#include "log/log_objects.h"
#include "support/temp_dir.h"

using namespace orvid;
using namespace orvid::log;
using namespace std::string_literals;

namespace {

// A dispatcher that records what its writer thread handles; an event whose
// text is "throw" raises, one whose text is "block" waits for release().
class ProbeDispatcher : public TLogDispatcherAbstract {
public:
    // The writer thread calls do_dispatch and uses the members below, so it has to be stopped
    // here; in the base destructor this part of the object would already be gone.
    ~ProbeDispatcher() override { shutdown(true, false); }
    std::vector<std::string> written() {
        std::lock_guard l(m_);
        return written_;
    }
    // The flag stays set, so once released, later "block" events pass without waiting.
    void release() {
        std::lock_guard l(m_);
        released_ = true;
        cv_.notify_all();
    }
    // True once the writer sits inside do_dispatch with a "block" event in hand. From then on,
    // what a test pushes stays in the queue until release(). The time limit makes a writer that
    // never starts a failed check instead of a hang.
    bool wait_blocked() {
        std::unique_lock l(m_);
        return cv_.wait_for(l, std::chrono::seconds(10), [&] { return blocked_; });
    }
    // Runs on the writer thread and is not guarded by the mutex, so it has to be set before the
    // first event is pushed.
    std::function<void()> on_dispatch;

protected:
    DispatchResult do_dispatch(const ILogEventPtr& evt) override {
        const std::string t = evt->text();
        // Called before the mutex is taken, so that the callback may commit events of its own
        // while a test thread calls written().
        if (on_dispatch) on_dispatch();
        // Leaves before the push_back below, so a throwing event never shows up in written().
        if (t == "throw") throw std::runtime_error("writer failure");
        std::unique_lock l(m_);
        if (t == "block") {
            blocked_ = true;
            cv_.notify_all();
            // Waiting gives up the mutex, without which release() could not set the flag. Both
            // directions share one condition variable; the predicates tell the wake-ups apart.
            cv_.wait(l, [&] { return released_; });
        }
        written_.push_back(t);
        return DispatchResult::written;
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool blocked_ = false, released_ = false;
    std::vector<std::string> written_;
};

// Makes an event without a parent group, which the text log therefore writes at depth 0, without
// indent.
ILogEventPtr ev(Tlog_kind k, const std::string& text) {
    auto e = TLogEvent::CreateOrphan(k);
    e->AddLogText(text);
    return e;
}

// Decodes a UTF-16 log file and cuts it at line feeds. The first two bytes, the byte-order mark,
// are skipped. Empty lines are kept, since event_lines needs the one that ends the header, but a
// line feed at the very end adds no extra line. The optional raw receives the bytes unchanged,
// mark included.
std::vector<std::string> file_lines(const std::string& path, std::string* raw = nullptr) {
    const std::string bytes = test::read_file(path);
    if (raw) *raw = bytes;
    std::u16string u;
    for (size_t i = 2; i + 1 < bytes.size(); i += 2)
        u += static_cast<char16_t>(static_cast<uint8_t>(bytes[i]) | (static_cast<uint8_t>(bytes[i + 1]) << 8));
    std::vector<std::string> lines;
    size_t i = 0;
    while (i < u.size()) {
        size_t j = u.find(u'\n', i);
        if (j == std::u16string::npos) j = u.size();
        lines.push_back(base::utf16_to_utf8(u.substr(i, j - i)));
        i = j + 1;
    }
    return lines;
}

// The event lines of a text log (after the header and its empty line).
std::vector<std::string> event_lines(const std::string& path) {
    auto lines = file_lines(path);
    size_t i = 0;
    while (i < lines.size() && !lines[i].empty()) ++i;
    // The limit covers a file without an empty line: i is then lines.size(), and i + 1 would be
    // past the end. The result is an empty list.
    return std::vector<std::string>(lines.begin() + static_cast<long>(std::min(i + 1, lines.size())), lines.end());
}

// The text part of an event line written with "{time} {type}" and indent 4.
std::string text_of(const std::string& line, int depth = 1) {
    // 25 is a 12-wide time, one blank and a 12-wide type; each level of depth adds 4. An event
    // directly under the root thus has its text at column 29.
    const size_t at = 25 + static_cast<size_t>(depth) * 4;
    return line.size() > at ? line.substr(at) : std::string();
}

// The registry is shared by the whole process. Shutting it down in the destructor means that a
// test left early by a failed ASSERT does not pass its dispatcher on to the next one.
struct Registered {
    explicit Registered(ILogDispatcherPtr d) { register_log_dispatcher(std::move(d)); }
    ~Registered() { shutdown_log_dispatchers(); }
};

}  // namespace

// ------------------------------------------------------------ registry
TEST(LogRegistry, RegistrationFanOutAndFileList) {
    // Empties the registry first, because an earlier test in the same process may have left a
    // dispatcher in it.
    shutdown_log_dispatchers();
    EXPECT_EQ(log_dispatch_event(ev(LK_INFO, "x")), 0u);
    std::vector<std::string> files{"kept"};
    EXPECT_FALSE(log_dispatchers_filelist(files));
    // With no file to report, the list passed in is left alone and not cleared.
    EXPECT_EQ(files, std::vector<std::string>{"kept"});

    auto probe = std::make_shared<ProbeDispatcher>();
    register_log_dispatcher(probe);
    register_log_dispatcher(probe);
    register_log_dispatcher(nullptr);
    // Registering the same object twice or a null pointer changes nothing; a second entry for the
    // probe would make it receive each event twice.
    EXPECT_EQ(log_dispatcher_count(), 1u);
    test::TempDir dir;
    auto text = new_legacy_log_file_dispatcher(dir.file("a.log"), "{time} {type}", false);
    register_log_dispatcher(text);
    EXPECT_TRUE(log_dispatchers_filelist(files));
    // Names are appended to what the list held. The probe has no file and contributes none.
    EXPECT_EQ(files, (std::vector<std::string>{"kept", dir.file("a.log")}));
    ev(LK_INFO, "once")->commit();
    shutdown_log_dispatchers();
    // Can be read without further waiting because the shut-down flushes the queue and waits for
    // the writer to end.
    EXPECT_EQ(probe->written(), std::vector<std::string>{"once"});
    EXPECT_EQ(log_dispatcher_count(), 0u);
    ev(LK_INFO, "nobody")->commit();
    EXPECT_EQ(probe->dispatched_count(), 1u);
    // The registry can be used again after a shut-down, but with a new dispatcher object.
    auto again = std::make_shared<ProbeDispatcher>();
    register_log_dispatcher(again);
    ev(LK_INFO, "again")->commit();
    shutdown_log_dispatchers();
    EXPECT_EQ(again->written(), std::vector<std::string>{"again"});
}

// Checks for a lock cycle: the writer has to get through the registry to commit, while the
// shut-down waits for the writer. If the shut-down held the registry's lock while waiting, neither
// could go on. The writer also adds an event for each one it handles, so a flush that kept
// accepting events would never finish.
TEST(LogRegistry, ShutdownDoesNotDeadlockWhenTheWriterLogs) {
    auto probe = std::make_shared<ProbeDispatcher>();
    // The writer itself commits events while the registry shuts it down.
    probe->on_dispatch = [] { log_to_root(LK_INFO, "from the writer"); };
    register_log_dispatcher(probe);
    for (int i = 0; i < 50; ++i) ev(LK_INFO, "e" + std::to_string(i))->commit();
    std::atomic<bool> stop{false};
    std::thread committer([&] {
        while (!stop) ev(LK_INFO, "late")->commit();
    });
    // Runs on its own thread so that the test can put a time limit on it.
    auto done = std::async(std::launch::async, [] { shutdown_log_dispatchers(); });
    const bool finished = done.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    // The committer is stopped and joined before the result is asserted, since leaving the test
    // with a joinable std::thread would end the whole program.
    stop = true;
    committer.join();
    ASSERT_TRUE(finished) << "shut-down blocked";
    std::vector<std::string> w;
    for (auto& t : probe->written())
        if (t[0] == 'e') w.push_back(t);  // the writer's own events interleave
    // Taking texts that start with 'e' picks out e0 to e49: the other ones begin with 'f' (from
    // the writer) or 'l' (late).
    ASSERT_EQ(w.size(), 50u) << "everything queued before the shut-down is flushed";
    for (int i = 0; i < 50; ++i) EXPECT_EQ(w[static_cast<size_t>(i)], "e" + std::to_string(i));
    const size_t n = probe->written().size();
    ev(LK_INFO, "after")->commit();
    // Tries both ways in: the commit above finds no registered dispatcher, and here the stopped
    // dispatcher itself must refuse the event.
    probe->push_event(ev(LK_INFO, "pushed after"));
    EXPECT_EQ(probe->written().size(), n) << "later events are dropped";
}

// ------------------------------------------------------------ writer thread
TEST(LogDispatcher, TriggerKindsHoldTheQueueUntilATriggerArrives) {
    auto d = std::make_shared<ProbeDispatcher>();
    d->set_trigger_kinds(Tlog_kinds{LK_ERROR});
    d->push_event(ev(LK_INFO, "1"));
    d->push_event(ev(LK_WARNING, "2"));
    // Mode 0 means that no writer has been started; events of other kinds just gather in the
    // queue.
    EXPECT_EQ(d->dispatch_mode(), 0);
    EXPECT_EQ(d->queued_count(), 2u);
    // An event of a trigger kind starts the writer, but it goes to the back of the queue, so what
    // led up to the error is written before it.
    d->push_event(ev(LK_ERROR, "3"));
    d->shutdown(true, false);
    EXPECT_EQ(d->written(), (std::vector<std::string>{"1", "2", "3"})) << "queued events first, in order";
    EXPECT_EQ(d->dispatched_count(), 3u);
}

// Flushing needs a writer. If no trigger ever came there is none, and the shut-down discards the
// queue even though flush is asked for.
TEST(LogDispatcher, ShutdownBeforeATriggerDiscardsAndLaterEventsAreDropped) {
    auto d = std::make_shared<ProbeDispatcher>();
    d->set_trigger_kinds(Tlog_kinds{LK_ERROR});
    d->push_event(ev(LK_INFO, "waiting"));
    d->shutdown(true, false);
    EXPECT_EQ(d->queued_count(), 0u);
    // Of a trigger kind, yet it must not start a writer any more after the shut-down.
    d->push_event(ev(LK_ERROR, "late"));
    EXPECT_EQ(d->dispatch_mode(), 0);
    EXPECT_TRUE(d->written().empty());
}

TEST(LogDispatcher, IgnoredKindsAreDropped) {
    auto d = std::make_shared<ProbeDispatcher>();
    d->set_ignored_kinds(Tlog_kinds{LK_VERBOSE});
    d->push_event(ev(LK_VERBOSE, "no"));
    d->push_event(ev(LK_INFO, "yes"));
    d->shutdown(true, false);
    EXPECT_EQ(d->written(), std::vector<std::string>{"yes"});
}

// Holds the writer in its first event, so that the two later ones are certain to be still queued
// when the stop without flush arrives.
TEST(LogDispatcher, StopWithoutFlushEndsAfterTheEventInHand) {
    auto d = std::make_shared<ProbeDispatcher>();
    d->push_event(ev(LK_INFO, "block"));
    ASSERT_TRUE(d->wait_blocked());
    d->push_event(ev(LK_INFO, "queued1"));
    d->push_event(ev(LK_INFO, "queued2"));
    // The second argument makes the call return without waiting for the writer. Waiting here would
    // never end, as the writer is blocked until release() below. The second shutdown call then
    // does the waiting.
    d->shutdown(false, true);
    EXPECT_EQ(d->dispatch_mode(), 3);
    d->release();
    d->shutdown(false, false);
    // The event in hand is finished, while the two queued ones are given up.
    EXPECT_EQ(d->written(), std::vector<std::string>{"block"});
}

TEST(LogDispatcher, AnExceptionInTheWriterIsCountedAndWritingGoesOn) {
    auto d = std::make_shared<ProbeDispatcher>();
    d->push_event(ev(LK_INFO, "throw"));
    d->push_event(ev(LK_INFO, "after"));
    d->push_event(ev(LK_INFO, "throw"));
    d->push_event(ev(LK_INFO, "last"));
    d->shutdown(true, false);
    EXPECT_EQ(d->written(), (std::vector<std::string>{"after", "last"}));
    EXPECT_EQ(d->failed_count(), 2u);
    // Failed events count as dispatched too: two written and two thrown make 4.
    EXPECT_EQ(d->dispatched_count(), 4u);
}

// ------------------------------------------------------------ bounded queue
namespace {
// Waits (with a deadline) until cond holds; false when it never did.
template <class C>
bool eventually(C cond) {
    // The steady clock is used so that a change of the system time can neither shorten nor extend
    // the wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!cond()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::yield();
    }
    return true;
}
}  // namespace

// Fills a queue of 4 from two threads while the writer is held. Committers have to wait for room
// instead of dropping events, so after the release all 21 events, the blocked one and 2 x 10, must
// be written.
TEST(LogQueueBound, AFullQueueHoldsCommittersAndLosesNothing) {
    auto d = std::make_shared<ProbeDispatcher>();
    d->set_queue_capacity(4);
    d->push_event(ev(LK_INFO, "block"));
    ASSERT_TRUE(d->wait_blocked()) << "the writer holds one event and takes no more";
    std::atomic<int> finished{0};
    auto commit = [&](char who) {
        for (int i = 0; i < 10; ++i) d->push_event(ev(LK_INFO, std::string(1, who) + std::to_string(i)));
        ++finished;
    };
    std::thread a(commit, 'a'), b(commit, 'b');
    // Four of the twenty events fit, wherever they come from, so neither thread can complete its
    // ten and both end up waiting.
    ASSERT_TRUE(eventually([&] { return d->waiting_committers() == 2; }));
    EXPECT_EQ(d->queued_count(), 4u) << "nothing queued past the capacity";
    EXPECT_EQ(finished.load(), 0);
    d->release();
    a.join();
    b.join();
    d->shutdown(true, false);
    const auto w = d->written();
    ASSERT_EQ(w.size(), 21u) << "every event written";
    EXPECT_EQ(w[0], "block");
    std::string seen_a, seen_b;
    // The two threads interleave in no fixed way, so the events are sorted by their first letter
    // and order is checked within each thread.
    for (size_t i = 1; i < w.size(); ++i) (w[i][0] == 'a' ? seen_a : seen_b) += w[i] + " ";
    EXPECT_EQ(seen_a, "a0 a1 a2 a3 a4 a5 a6 a7 a8 a9 ") << "each committer's order kept";
    EXPECT_EQ(seen_b, "b0 b1 b2 b3 b4 b5 b6 b7 b8 b9 ");
    EXPECT_EQ(d->failed_count(), 0u);
}

// With capacity 2 and the writer held, x0 and x1 are queued and the thread waits with x2. A
// shut-down must end that wait in both modes: with flush x2 is still accepted and written, without
// it x2 is dropped along with the queued ones.
TEST(LogQueueBound, CommittersWaitingAtShutdownAreFlushedOrDropped) {
    for (const bool flush : {true, false}) {
        SCOPED_TRACE(flush ? "shutdown with flush" : "shutdown without flush");
        auto d = std::make_shared<ProbeDispatcher>();
        d->set_queue_capacity(2);
        d->push_event(ev(LK_INFO, "block"));
        ASSERT_TRUE(d->wait_blocked());
        std::thread c([&] {
            for (const char* t : {"x0", "x1", "x2"}) d->push_event(ev(LK_INFO, t));
        });
        ASSERT_TRUE(eventually([&] { return d->waiting_committers() == 1; }));
        // Returns at once, as the writer cannot finish before release() further down.
        d->shutdown(flush, true);
        c.join();  // the shutdown ended the wait, before the writer moved
        EXPECT_EQ(d->waiting_committers(), 0u);
        d->release();
        d->shutdown(flush, false);
        d->push_event(ev(LK_INFO, "after"));
        const std::vector<std::string> expected =
            flush ? std::vector<std::string>{"block", "x0", "x1", "x2"} : std::vector<std::string>{"block"};
        EXPECT_EQ(d->written(), expected);
    }
}

// The writer is the one thread that makes room in the queue. If its own commit waited for room
// like that of other threads, it would wait for itself for good.
TEST(LogQueueBound, TheWriterLoggingIntoAFullQueueDoesNotWait) {
    auto probe = std::make_shared<ProbeDispatcher>();
    probe->set_queue_capacity(2);
    // Every event the writer handles makes it commit one more into its own
    // queue, which committers keep full.
    probe->on_dispatch = [] { log_to_root(LK_INFO, "from the writer"); };
    register_log_dispatcher(probe);
    std::atomic<bool> stop{false};
    std::thread committer([&] {
        for (int i = 0; !stop; ++i) ev(LK_INFO, "c" + std::to_string(i))->commit();
    });
    // Far more events than the two that fit in the queue, so the count can be reached only if the
    // writer keeps going with a full queue.
    ASSERT_TRUE(eventually([&] { return probe->dispatched_count() > 200; })) << "the writer stalled";
    auto done = std::async(std::launch::async, [] { shutdown_log_dispatchers(); });
    const bool finished = done.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    stop = true;
    committer.join();
    ASSERT_TRUE(finished) << "shut-down blocked";
    std::vector<std::string> mine;
    for (const auto& t : probe->written())
        if (t[0] == 'c') mine.push_back(t);
    // Commits that come after the shut-down are dropped, but these are the last ones. What was
    // written must therefore run from c0 without a gap, whatever its length.
    for (size_t i = 0; i < mine.size(); ++i) ASSERT_EQ(mine[i], "c" + std::to_string(i)) << "none lost, in order";
}

// With capacity 3, event 4 pushes out 1 and leaves 2, 3, 4. The trigger 5 finds the queue full as
// well and pushes out 2, so 3, 4, 5 are written and two events count as failed.
TEST(LogQueueBound, BeforeTheWriterStartsTheLatestEventsAreKept) {
    auto d = std::make_shared<ProbeDispatcher>();
    d->set_trigger_kinds(Tlog_kinds{LK_ERROR});
    d->set_queue_capacity(3);
    for (const char* t : {"1", "2", "3", "4"}) d->push_event(ev(LK_INFO, t));
    EXPECT_EQ(d->queued_count(), 3u) << "no writer to wait for: the oldest makes way";
    EXPECT_EQ(d->failed_count(), 1u);
    d->push_event(ev(LK_ERROR, "5"));
    d->shutdown(true, false);
    EXPECT_EQ(d->written(), (std::vector<std::string>{"3", "4", "5"}));
    EXPECT_EQ(d->failed_count(), 2u) << "each event let go is counted";
}

TEST(LogQueueBound, TheProgramsTextLogIsBounded) {
    test::TempDir dir;
    auto d = std::dynamic_pointer_cast<TLogDispatcherAbstract>(
        new_legacy_log_file_dispatcher(dir.file("a.log"), "{time} {type}", false));
    ASSERT_TRUE(d);
    EXPECT_EQ(d->queue_capacity(), TLogDispatcherAbstract::kDefaultQueueCapacity);
}

// ------------------------------------------------------------ text log file
TEST(TextLog, FileNames) {
    // The path is process-wide and the header test reads it too, so it is put back at the end. The
    // checks in between are EXPECTs, which do not leave the test before that happens.
    const std::string saved = log_module_path();
    set_log_module_path_for_tests("/opt/app/Convert.Tool.exe");
    EXPECT_EQ(log_file_base_name(false), "Convert.Tool");
    EXPECT_TRUE(std::regex_match(log_file_base_name(true), std::regex(R"(Convert\.Tool\.\d{8}\.\d{6}\.\d{3})")))
        << log_file_base_name(true);
    EXPECT_TRUE(std::regex_match(legacy_log_file_name("", true),
                                 std::regex(R"(/opt/app/Convert\.Tool\.\d{8}\.\d{6}\.\d{3}\.log)")))
        << legacy_log_file_name("", true);
    EXPECT_EQ(legacy_log_file_name("", false), "/opt/app/Convert.Tool.log");
    EXPECT_TRUE(std::regex_match(legacy_log_file_name("/var/log/app.log", true),
                                 std::regex(R"(/var/log/app\.\d{8}\.\d{6}\.\d{3}\.log)")));
    set_log_module_path_for_tests(saved);
}

TEST(TextLog, HeaderLinesAndAnInfoLine) {
    test::TempDir dir;
    // The program's own naming: "<exe base>.yyyymmdd.hhnnss.zzz.log" in a log folder.
    const std::string path = dir.file("log/" + log_file_base_name(true) + ".log");
    EXPECT_TRUE(std::regex_match(std::filesystem::path(path).filename().string(),
                                 std::regex(R"(test_log\.\d{8}\.\d{6}\.\d{3}\.log)")))
        << path;
    auto d = new_legacy_log_file_dispatcher(path, "{time} {type}", false);
    auto root = TLogRoot::Create();
    // Without the session line, the event below is the first one after the file's header.
    root->set_header("");
    ILogEventPtr e;
    root->AddLog(e, LK_INFO, "hello \u00e9 \U0001F600");
    std::static_pointer_cast<TLogEvent>(std::dynamic_pointer_cast<TLogEvent>(e))
        ->set_when(encode_date(2026, 3, 7) + encode_time(14, 3, 7, 250));
    // Pushed after the time has been fixed: the queue holds a reference to the event, so a later
    // change could come too late for the writer or reach it halfway.
    d->push_event(e);
    d->shutdown(true, false);
    std::string raw;
    auto lines = file_lines(path, &raw);
    ASSERT_GE(raw.size(), 2u);
    EXPECT_EQ(static_cast<uint8_t>(raw[0]), 0xFF);
    EXPECT_EQ(static_cast<uint8_t>(raw[1]), 0xFE);
    // The s suffix makes a std::string of both bytes, CR and NUL; as a plain literal the text
    // would end at the NUL and the search would be for CR alone.
    EXPECT_EQ(raw.find("\r\0"s), std::string::npos) << "LF line ends only";
    const std::vector<std::string> expected_header = {
        ":yuqlog_version=3",
        ":std_log=" + path,
        ":library=false",
        ":app_name=" + log_module_path(),
        ":app_version=" + log_app_version(),
        ":most_recent=last",
        ":event_header={time} {type}",
        ":LongDateFormat=yyyy-mm-dd",
        ":ShortDateFormat=dd mmm",
        ":LongTimeFormat=hh:nn:ss.zzz",
        ":ShortTimeFormat=hh:nn:ss",
        ":status=started",
        ":group_indent=4",
        "",
    };
    // One line more than the header, so that index 14, the event behind the 14 header lines
    // including the empty one, exists.
    ASSERT_GE(lines.size(), expected_header.size() + 1);
    for (size_t i = 0; i < expected_header.size(); ++i) EXPECT_EQ(lines[i], expected_header[i]) << i;
    EXPECT_EQ(lines[14], "14:03:07.250 Info            hello \u00e9 \U0001F600")
        << "12-wide time, 12-wide type, depth 1 indented by 4";
}

TEST(TextLog, SessionStartAndStopLines) {
    // Replaces the running clock with one moved by hand. It is set up before the root is made, so
    // that start and stop are measured on the same clock and the duration comes out as exactly
    // 2500 ms.
    base::ManualTickSource clock;
    test::TempDir dir;
    const std::string path = dir.file("session.log");
    auto d = new_legacy_log_file_dispatcher(path, "{time} {type}", false);
    Registered reg(d);
    auto root = TLogRoot::Create();
    root->AddLog(LK_INFO, "work");
    clock.advance_ms(2500);
    root->stop();
    shutdown_log_dispatchers();
    auto lines = event_lines(path);
    ASSERT_EQ(lines.size(), 3u);
    const std::string module = std::filesystem::path(log_module_path()).filename().string();
    const std::string start = module + ":" + std::to_string(log_process_id()) + " Log session start ";
    // rfind with position 0 tests for a prefix; what follows it in the line is left unchecked.
    EXPECT_EQ(text_of(lines[0]).rfind(start, 0), 0u) << lines[0];
    // Column 13 is where the type begins, after 12 characters of time and a blank. Decoration
    // lines carry dashes there instead of a kind.
    EXPECT_EQ(lines[0].substr(13, 12), "------------");
    EXPECT_EQ(text_of(lines[1]), "work");
    EXPECT_EQ(text_of(lines[2]),
              module + ":" + std::to_string(log_process_id()) + " Log session stop after 2 second(s) 500 millisecond(s)");
}

// Each commit of a known event replaces its old text in the file. Events keep the place of their
// first commit, A before B before C, while each shows its latest state; the writer must shift its
// remembered positions whenever a rewrite makes an earlier event longer.
TEST(TextLog, EventsCommittedAgainAreRewrittenInPlace) {
    test::TempDir dir;
    const std::string path = dir.file("rewrite.log");
    auto d = std::make_shared<TLogDispatcherLegacyLogFile>(path, "{time} {type}", false);
    Registered reg(d);
    // Events are queued by reference: each state is on disk before the next change.
    auto commit = [&](const ILogEventPtr& e) {
        e->commit();
        ASSERT_TRUE(d->wait_idle(10000));
    };
    auto root = TLogRoot::Create();
    root->set_header("");
    ILogEventPtr a, b, c;
    root->AddLog(a, LK_INFO, "A1");
    commit(a);
    a->AddLogText("A2");
    commit(a);  // last in the file: replaced
    root->AddLog(b, LK_WARNING, "B1");
    commit(b);
    root->AddLog(c, LK_ERROR, "C1");
    commit(c);
    a->AddLogText("A3 longer than before");
    commit(a);  // short tail: moved behind the new text
    b->AddLogText("B2");
    commit(b);  // its position moved with the first rewrite
    // Changes the kind and not the text, so only the type column of A's first line differs
    // afterwards.
    a->set_log_type(LK_HINT);
    commit(a);  // third rewrite of A
    c->AddLogText("C2");
    commit(c);
    shutdown_log_dispatchers();
    // The 25 columns of time and type plus one indent of 4: further lines of an event leave the
    // header blank and line up with its first.
    const std::string pad(29, ' ');
    auto lines = event_lines(path);
    // Three lines for A and two each for B and C; a rewrite that left an old copy behind would
    // give more.
    ASSERT_EQ(lines.size(), 7u);
    EXPECT_EQ(lines[0].substr(13, 12), "Hint        ");
    EXPECT_EQ(text_of(lines[0]), "A1");
    EXPECT_EQ(lines[1], pad + "A2");
    EXPECT_EQ(lines[2], pad + "A3 longer than before");
    EXPECT_EQ(lines[3].substr(13, 12), "Warning     ");
    EXPECT_EQ(text_of(lines[3]), "B1");
    EXPECT_EQ(lines[4], pad + "B2");
    EXPECT_EQ(text_of(lines[5]), "C1");
    EXPECT_EQ(lines[6], pad + "C2");
}

// Rewriting in place means moving what lies behind the event, so it is done near the end of the
// file only. An event further back is written again as a new copy, and that copy is the one later
// commits rewrite.
TEST(TextLog, EventsFarFromTheEndAreWrittenAgain) {
    test::TempDir dir;
    const std::string path = dir.file("append.log");
    auto d = std::make_shared<TLogDispatcherLegacyLogFile>(path, "{time} {type}", false);
    Registered reg(d);
    auto root = TLogRoot::Create();
    root->set_header("");
    ILogEventPtr a;
    root->AddLog(a, LK_INFO, "first");
    a->commit();
    ASSERT_TRUE(d->wait_idle(10000));
    // With the 25-column header, the indent, up to three digits and the line feed, a filler line
    // has about 92 characters, or 184 bytes in UTF-16. 300 of them put the first event well beyond
    // 32 KiB from the end.
    const std::string filler(60, 'x');
    for (int i = 0; i < 300; ++i) root->AddLog(LK_INFO, filler + std::to_string(i));  // ~53 KB behind A
    ASSERT_TRUE(d->wait_idle(10000));
    a->AddLogText("second");
    a->commit();  // appended: the old copy stays
    ASSERT_TRUE(d->wait_idle(10000));
    a->AddLogText("third");
    a->commit();  // now the last thing in the file: rewritten in place
    shutdown_log_dispatchers();
    auto lines = event_lines(path);
    // The old copy with its one line, the fillers, and the new copy with three. Had the second
    // commit of the new copy been appended too, there would be more.
    ASSERT_EQ(lines.size(), 1u + 300u + 3u);
    EXPECT_EQ(text_of(lines[0]), "first");
    EXPECT_EQ(text_of(lines[1]), filler + "0");
    EXPECT_EQ(text_of(lines[300]), filler + "299");
    EXPECT_EQ(text_of(lines[301]), "first");
    EXPECT_EQ(lines[302], std::string(29, ' ') + "second");
    EXPECT_EQ(lines[303], std::string(29, ' ') + "third");
    // Only the events of the last 32 KiB (about 180 of these lines) may be
    // rewritten: the writer remembers no more places than those.
    EXPECT_LT(d->positions_count(), 200u);
}

// Runs the same events with the file kept open and with it opened for each event. The rewrite of
// "a" in front of "b" is included, since its remembered position must stay valid when the file is
// closed in between.
TEST(TextLog, OpenPerEventWritesTheSameFile) {
    test::TempDir dir;
    std::string contents[2];
    for (int mode = 0; mode < 2; ++mode) {
        const std::string path = dir.file("mode" + std::to_string(mode) + ".log");
        auto d = std::make_shared<TLogDispatcherLegacyLogFile>(path, "{type}", false);
        d->set_keep_file_open(mode == 0);
        auto root = TLogRoot::Create();
        root->set_header("");
        ILogEventPtr a;
        root->AddLog(a, LK_INFO, "a");
        d->push_event(a);
        d->push_event(ev(LK_INFO, "b"));
        // The queue refers to the event itself, so "a2" may be added only after the first state
        // has been written.
        ASSERT_TRUE(d->wait_idle(10000));
        a->AddLogText("a2");
        d->push_event(a);
        d->shutdown(true, false);
        auto lines = event_lines(path);
        for (auto& l : lines) contents[mode] += l + "|";
    }
    EXPECT_EQ(contents[0], contents[1]);
    EXPECT_EQ(contents[0], "Info            a|                a2|Info        b|") << "b has no parent: depth 0";
}

// A line header holding a tag twice, braces that hold no tag and non-ASCII
// text: the tags padded to their widths, the rest as written, and the inner
// lines of an entry start past the header's width in characters.
TEST(TextLog, HeaderTemplateBeyondTimeAndType) {
    test::TempDir dir;
    const std::string path = dir.file("h.log");
    auto d = std::make_shared<TLogDispatcherLegacyLogFile>(path, "{type}|{type}|{nope}|{TYPE}|{{type}}|\u00e9 ", false);
    auto e = ev(LK_WARNING, "w1");
    e->AddLogText("w2");
    d->push_event(e);
    d->shutdown(true, false);
    // Tags are matched with their case, so {TYPE} stays as it is, and in {{type}} the inner tag is
    // replaced while the outer braces remain.
    const std::string head = "Warning     |Warning     |{nope}|{TYPE}|{Warning     }|\u00e9 ";
    EXPECT_EQ(event_lines(path), (std::vector<std::string>{head + "w1", std::string(head.size() - 1, ' ') + "w2"}));
}

TEST(TextLog, AnUnopenableFileIsRetriedAndCounted) {
    test::TempDir dir;
    // A plain file at the place of the log's folder makes opening fail for as long as it exists.
    test::write_file(dir.file("blocker"), "a file where a folder should be");
    const std::string path = dir.file("blocker/app.log");
    auto d = std::make_shared<TLogDispatcherLegacyLogFile>(path, "{type}", false);
    d->push_event(ev(LK_INFO, "one"));
    d->push_event(ev(LK_INFO, "two"));
    // Wait (with a deadline) until the writer has tried both.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (d->open_failure_count() < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    ASSERT_GE(d->open_failure_count(), 2u);
    std::filesystem::remove(dir.file("blocker"));
    // Gives the writer a reason to try again, now that the folder can be made. The events held
    // back must come out first and in order, and none may count as failed.
    d->push_event(ev(LK_INFO, "three"));
    d->shutdown(true, false);
    auto lines = event_lines(path);
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0], "Info        one");
    EXPECT_EQ(lines[1], "Info        two");
    EXPECT_EQ(lines[2], "Info        three");
    EXPECT_EQ(d->failed_count(), 0u);

    // A file that never opens: what is left at shut-down is counted as lost.
    auto never = std::make_shared<TLogDispatcherLegacyLogFile>("/proc/nope/x.log", "{type}", false);
    never->push_event(ev(LK_INFO, "lost"));
    never->shutdown(true, false);
    EXPECT_EQ(never->failed_count(), 1u);
    EXPECT_GE(never->open_failure_count(), 1u);
}

// Writes a nested log through the normal path and rebuilds the tree from its text. Nesting comes
// from the indentation, kinds from the type column, and a line without a header is joined to the
// event above it.
TEST(TextLog, LoadFromTextRebuildsNestingAndKinds) {
    test::TempDir dir;
    // Event lines hold a time of day but no date. The reader finds this name in the :std_log line
    // of the header and takes the date from it.
    const std::string path = dir.file("app.20260307.140307.250.log");
    auto d = new_legacy_log_file_dispatcher(path, "{time} {type}", false);
    Registered reg(d);
    auto root = TLogRoot::Create();
    auto job = root->new_group("job");
    // The group's own line must be in the file before those of its children, or the deeper lines
    // would have no group to belong to when read.
    job->commit();
    job->AddLog(LK_INFO, "job info");
    ILogEventPtr w;
    job->AddLog(w, LK_WARNING, "warn line 1");
    w->AddLogText("warn line 2");
    w->commit();
    auto inner = job->new_group("inner");
    inner->commit();
    inner->AddLogBool(LK_ERROR, "checked", true);
    job->AddLog(LK_HINT, "back in job");
    root->AddLog(LK_IMPORTANT, "top level");
    root->stop();
    shutdown_log_dispatchers();

    base::TMemoryStream s;
    const std::string raw = test::read_file(path);
    s.write(raw.data(), static_cast<int64_t>(raw.size()));
    s.seek(0, base::SeekOrigin::Begin);
    auto loaded = TLogGroup::Create("");
    ASSERT_TRUE(loaded->LoadFromText(s, "loaded"));
    // The second argument of LoadFromText becomes the group's id.
    EXPECT_EQ(loaded->group_id(), "loaded");
    auto top = loaded->child_list();
    // session start, job group, top level, session stop
    ASSERT_EQ(top.size(), 4u);
    EXPECT_EQ(top[0]->log_type(), LK_DECORATION);
    EXPECT_EQ(top[1]->log_type(), LK_GROUP);
    EXPECT_EQ(top[2]->log_type(), LK_IMPORTANT);
    EXPECT_EQ(top[2]->text(), "top level");
    EXPECT_EQ(top[3]->log_type(), LK_DECORATION);
    auto lg = std::dynamic_pointer_cast<ILogGroup>(top[1]);
    ASSERT_NE(lg, nullptr);
    auto items = lg->child_list();
    // The two direct events, the inner group and the hint; "checked" lies one level deeper, and
    // the hint after it shows that a smaller indent closes the inner group.
    ASSERT_EQ(items.size(), 4u);
    EXPECT_EQ(items[0]->log_type(), LK_INFO);
    EXPECT_EQ(items[1]->log_type(), LK_WARNING);
    EXPECT_EQ(items[1]->text(), "warn line 1\nwarn line 2");
    EXPECT_EQ(items[2]->log_type(), LK_GROUP);
    EXPECT_EQ(items[3]->log_type(), LK_HINT);
    auto ig = std::dynamic_pointer_cast<ILogGroup>(items[2]);
    ASSERT_EQ(ig->child_count(), 1);
    EXPECT_EQ(ig->getchild(0)->log_type(), LK_ERROR);
    EXPECT_EQ(ig->getchild(0)->text(), "\u2611checked") << "the glyph is part of the written text";
    int y, mo, dd, h, mi, sec, ms;
    decode_datetime(top[2]->when(), y, mo, dd, h, mi, sec, ms);
    // Packs the date into one number, 2026 * 10000 + 3 * 100 + 7 = 20260307, so that a single
    // check covers all three parts.
    EXPECT_EQ(y * 10000 + mo * 100 + dd, 20260307) << "the date comes from the file name";
}

TEST(TextLog, ReaderEdgeCases) {
    // Hands plain 8-bit text without a byte-order mark to the reader, which accepts it as well as
    // the UTF-16 the writer makes.
    auto load = [](const std::string& text, ILogGroupPtr& g) {
        base::TMemoryStream s;
        s.write(text.data(), static_cast<int64_t>(text.size()));
        s.seek(0, base::SeekOrigin::Begin);
        auto grp = TLogGroup::Create("");
        g = grp;
        return grp->LoadFromText(s, "t");
    };
    ILogGroupPtr g;
    EXPECT_FALSE(load(":yuqlog_version=3\n:event_header={time} {type}\n\n", g)) << "no log path: not a text log";
    const std::string head =
        ":yuqlog_version=3\n:std_log=/x/app.log\n:event_header={time} {type}\n:group_indent=4\n\n";
    ASSERT_TRUE(load(head +
                         "10:00:00.000                blank type\n"
                         "not a time   Info            late\n"
                         "10:00:01.000 Info            repeated\n"
                         "             ^^^Repeated 3 times during 2 second(s)\n"
                         "10:00:02.000 Info            plain\n"
                         "             ^^^Repeated without digits\n",
                     g));
    auto items = g->child_list();
    // Six lines give four events, because both ^^^ lines belong to the event above them.
    ASSERT_EQ(items.size(), 4u);
    EXPECT_EQ(items[0]->log_type(), LK_DECORATION);
    // when() counts in days, so the difference is multiplied by the 86400000 milliseconds of a day
    // and rounded to remove the floating-point error.
    EXPECT_EQ(std::llround((items[1]->when() - items[0]->when()) * 86400000.0), 2) << "unreadable time: +2 ms";
    // A readable repeat line sets the count and is not kept as text. The one without digits cannot
    // be evaluated and stays as an ordinary second line.
    EXPECT_EQ(items[2]->repeat_count(), 3u);
    EXPECT_EQ(items[3]->text(), "plain\n^^^Repeated without digits");
    // A header template with {text} in place of {time} is refused with an exception rather than a
    // false result, unlike the log without a path above.
    EXPECT_THROW(load(":std_log=/x/a.log\n:event_header={text} {type}\n\nline\n", g), std::runtime_error);
}


// Numbers in a text log come from the file: runs of digits too long for their
// type are read as out of range (or at their limit), never overflowed. The
// first two cases are fuzzing reproducers (fuzz/corpus/log_text_reader).
TEST(TextLog, ReaderKeepsOversizedNumbersInRange) {
    auto load = [](const std::string& text) {
        base::TMemoryStream s;
        s.write(text.data(), static_cast<int64_t>(text.size()));
        s.seek(0, base::SeekOrigin::Begin);
        auto g = TLogGroup::Create("");
        EXPECT_TRUE(g->LoadFromText(s, "t"));
        return g;
    };
    {
        SCOPED_TRACE("milliseconds of the file name's time");
        auto g = load(":std_log=/x/app.20260307.101112.99999999999999999999.log\n:event_header={time} {type}\n\n"
                      "10:00:00.000 Info            one\n");
        ASSERT_EQ(g->child_count(), 1);
        int y, mo, dd, h, mi, sec, ms;
        decode_datetime(g->getchild(0)->when(), y, mo, dd, h, mi, sec, ms);
        // The oversized milliseconds must not spoil the date, which is read from its own part of
        // the name.
        EXPECT_EQ(y * 10000 + mo * 100 + dd, 20260307) << "the date part still counts";
    }
    {
        SCOPED_TRACE("repeat count and duration");
        auto g = load(":std_log=/x/app.log\n:event_header={time} {type}\n\n"
                      "10:00:00.000 Info            often\n"
                      "             ^^^Repeated 99999999999999999999 times during 77777777777777777777777 day(s)\n");
        ASSERT_EQ(g->child_count(), 1);
        auto e = g->getchild(0);
        EXPECT_EQ(e->repeat_count(), 2147483647u) << "the count stops at the 32-bit limit";
        // The duration is also too long to represent. The last occurrence must still lie after the
        // first, which an overflow into a negative value would break, and its time must remain
        // finite.
        EXPECT_GT(e->last_ticks(), e->ticks());
        EXPECT_TRUE(std::isfinite(e->last_when()));
    }
    {
        SCOPED_TRACE("group indent");
        auto g = load(":std_log=/x/app.log\n:event_header={time} {type}\n:group_indent=99999999999999\n\n"
                      "10:00:00.000 Group           outer\n"
                      "10:00:00.001 Info                inner\n");
        ASSERT_EQ(g->child_count(), 1);
        auto outer = std::dynamic_pointer_cast<ILogGroup>(g->getchild(0));
        ASSERT_TRUE(outer);
        // With a unit of 4, "outer" at 4 blanks has depth 1 and "inner" at 8 has depth 2, which
        // makes it a child of the group.
        EXPECT_EQ(outer->child_count(), 1) << "an unreadable unit is the default 4";
    }
}
// Opening succeeds here and writing fails, and the two are treated differently: an event whose
// write fails is counted as lost at once, whereas events for a file that cannot be opened are kept
// for another try.
TEST(TextLog, WritesThatFailAreCountedAndTheWriterGoesOn) {
    // Every write to /dev/full fails with ENOSPC.
    auto d = std::make_shared<TLogDispatcherLegacyLogFile>("/dev/full", "{type}", false);
    d->push_event(ev(LK_INFO, "one"));
    // Becoming idle shows that the failed event has been given up and not put back in the queue,
    // where it would be tried for ever.
    ASSERT_TRUE(d->wait_idle(10000));
    EXPECT_EQ(d->failed_count(), 1u);
    EXPECT_EQ(d->dispatch_mode(), 1) << "still running, not stuck";
    d->push_event(ev(LK_INFO, "two"));
    d->push_event(ev(LK_INFO, "three"));
    d->shutdown(true, false);
    // One failure from before and two from the events pushed later; the shut-down has to come to
    // an end although nothing can be written.
    EXPECT_EQ(d->failed_count(), 3u);
    EXPECT_EQ(d->queued_count(), 0u);
}
