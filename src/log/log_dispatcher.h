// src/log/log_dispatcher.h
#pragma once
// Dispatchers: the queue and writer thread every dispatcher shares, and the
// one concrete dispatcher of this system, which writes the text log file.
//
// A dispatcher queues what it is given on the committing thread and writes it
// on a writer thread of its own, started by the first event of a trigger kind
// (any kind when the trigger set is empty). The writer thread belongs to the
// dispatcher: shutdown(flush, false) and the destructor join it. It holds no
// reference on the dispatcher.
//
// Failures never stop the writer: an event that could not be written because
// the file could not be opened is kept and tried again (before newer events,
// at most kMaxPendingEvents of them) at the next wake and once more at
// shut-down; an event whose writing raised is counted and skipped. Nothing
// waits for the disk on the committing thread.
//
// The queue is bounded (queue_capacity, kDefaultQueueCapacity events): a
// committer that finds it full waits until the writer has taken the queue,
// so that a burst of events costs at most two queues' worth of memory (the
// queue and the batch the writer is writing) and no event is lost. It never
// deadlocks: the writer depends on no other thread (it formats events and
// writes its file), and the cases where nobody would make room do not wait:
// - a writer thread of any dispatcher that commits an event (logging from
//   inside the writer) queues it over the bound;
// - a committer waiting when a shutdown begins stops waiting: with flush its
//   event is queued and written before the writer ends, without flush it is
//   dropped like the queued ones; events committed after a shutdown are
//   dropped as before;
// - before the writer has started (trigger kinds set, none arrived yet) the
//   oldest waiting event makes way for the newest and is counted in
//   failed_count.
// The GUI thread waits like any committer: the wait lasts as long as the
// writer needs to take the queue (about a millisecond in a flood), and only
// a committer that outruns the disk ever waits.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "log/log_interfaces.h"
#include "log/log_objects.h"

namespace orvid::log {

class TLogDispatcherAbstract : public ILogDispatcher {
public:
    TLogDispatcherAbstract() = default;
    // Derived classes call shutdown(true, false) in their own destructor, so
    // that the writer never calls do_dispatch on a half-destroyed object.
    ~TLogDispatcherAbstract() override;
    TLogDispatcherAbstract(const TLogDispatcherAbstract&) = delete;
    TLogDispatcherAbstract& operator=(const TLogDispatcherAbstract&) = delete;

    Tlog_kinds ignored_kinds() override;
    void set_ignored_kinds(Tlog_kinds v) override;
    Tlog_kinds trigger_kinds() override;
    void set_trigger_kinds(Tlog_kinds v) override;
    uint32_t dispatched_count() override { return Fdispatched_count.load(); }
    // Queue the object; always false (the registry's counts are informative).
    bool push_event(const ILogEventPtr& evt) override;
    bool push_group(const ILogGroupPtr& evt) override;
    bool push_category(const ILogCategoryPtr&) override { return false; }
    bool push_context(const ILogContextPtr&) override { return false; }
    // Stops the dispatcher: with flush the queue is written first. Without
    // async the call returns when the writer has ended. After any shutdown
    // new events are dropped. Before a writer ever started the queue is
    // discarded.
    void shutdown(bool flush, bool async) override;
    bool used_filelist(std::vector<std::string>& list) override;

    // Waits until the writer has handled everything queued so far and gone
    // idle (its file written); true at once when no writer runs. Events are
    // queued by reference and written as they are when the writer reaches
    // them: a caller that changes an event after committing it and wants the
    // first state on disk waits here first.
    bool wait_idle(uint32_t timeout_ms);

    // 0 idle, 1 running, 2 finishing, 3 stopping.
    int dispatch_mode();
    size_t queued_count();
    // Events that could not be written: skipped after their writing raised,
    // or still unwritable (file not openable) at shut-down or past the bound.
    uint32_t failed_count() const { return Ffailed_count.load(); }
    // Failed attempts to open the file (each retry counts).
    uint32_t open_failure_count() const { return Fopen_failures.load(); }

    static constexpr size_t kMaxPendingEvents = 100000;
    static constexpr size_t kDefaultQueueCapacity = 8192;
    size_t queue_capacity();
    // At least 1; a smaller capacity than the events queued holds new
    // committers until the writer has taken them.
    void set_queue_capacity(size_t events);
    // Committers waiting for room in the queue now.
    size_t waiting_committers();
    // How long the writer waits for more events after its queue ran empty
    // before it sleeps until woken.
    static constexpr std::chrono::milliseconds kWriterNap{2};

protected:
    enum class DispatchResult { written, not_opened, failed };
    // Writes one event; runs on the writer thread only.
    virtual DispatchResult do_dispatch(const ILogEventPtr& evt) = 0;
    // Called on the writer thread when the queue is empty and it is about to
    // sleep, and when it ends (flush and close files).
    virtual void writer_idle() {}
    virtual void writer_finished() {}
    // Events that were handled but then lost (their gathered writes failed).
    void count_failed(uint32_t n) { Ffailed_count.fetch_add(n); }
    alignas(64) std::atomic<uint32_t> Fopen_failures{0};

private:
    void writer_loop();
    void try_pending(bool final_round);

    std::mutex Fmrew;
    std::condition_variable wake_cv_;
    bool wake_ = false;
    bool sleeping_ = false;
    bool urgent_ = false;  // a shutdown: the nap ends at once
    bool idle_ = false;
    std::condition_variable idle_cv_;
    int Fdispatch_mode = 0;
    bool closed_ = false;
    std::deque<ILogEventPtr> Fqueue;
    size_t capacity_ = kDefaultQueueCapacity;
    size_t waiters_ = 0;  // committers waiting for room
    std::condition_variable room_cv_;
    Tlog_kinds Ftrigger_kinds;
    Tlog_kinds Fignored_kinds;
    std::atomic<bool> needs_kind_{false};  // either set is not empty
    std::mutex thread_lock_;
    std::thread writer_;
    // What the writer changes for every event lies apart from what the
    // committing threads change, on cache lines of its own.
    alignas(64) std::atomic<uint32_t> Fdispatched_count{0};
    std::atomic<uint32_t> Ffailed_count{0};
    std::atomic<bool> stopping_{false};  // mode 3, read between the events of a batch
    std::deque<ILogEventPtr> pending_;  // writer thread only
    std::deque<ILogEventPtr> batch_;    // writer thread only: the queue taken whole
    alignas(64) char writer_side_end_[1] = {};
};

// Where each written event's text lies in the file.
struct TLogPositionRec {
    uint32_t uid = 0;
    Tlog_kind kind = LK_UNDEFINED;
    int64_t start_pos = 0;
    int64_t end_pos = -1;
};

// The text log file: UTF-16LE with a byte-order mark, LF line ends, a header
// of 13 ":key=value" lines and an empty line, then one line (and indented
// continuation lines) per event. An event committed again is rewritten in
// place when fewer than 32768 bytes follow it, else written again at the end.
//
// The file stays open between events (keep_file_open, the default) and what
// the writer produces is gathered in memory and written when the queue runs
// empty, at 1 MiB, and at shut-down; with keep_file_open off, the file is
// opened, written and closed for every event.
class TLogDispatcherLegacyLogFile : public TLogDispatcherAbstract {
public:
    TLogDispatcherLegacyLogFile(const std::string& alog_filename, const std::string& aheader_format,
                                bool add_timestamp);
    ~TLogDispatcherLegacyLogFile() override;

    bool used_filelist(std::vector<std::string>& list) override;
    const std::string& log_filename() const { return Flog_filename; }
    const std::string& header_format() const { return Fheader_format; }
    // Set before the first event.
    void set_keep_file_open(bool v) { keep_open_ = v; }

    static constexpr int64_t kRewriteTailLimit = 0x8000;
    // Events whose place in the file is remembered, for a rewrite in place.
    size_t positions_count() const { return Fpositions.size(); }

protected:
    DispatchResult do_dispatch(const ILogEventPtr& evt) override;
    void writer_idle() override;
    void writer_finished() override;

private:
    bool open_file();
    // Writes what is gathered and closes; gathered events that cannot be
    // written are counted as failed.
    void close_file();
    // flush_cache that counts instead of raising; false when it failed (the
    // file is then closed and reopened by the next event).
    bool try_flush();
    // The file as the writer sees it is the disk's first cache_start_ bytes
    // followed by cache_; every write covers everything from its position on.
    void write_at(int64_t pos, const std::string& bytes);
    void read_at(int64_t pos, std::string& bytes);
    void truncate_at(int64_t end);
    void flush_cache();
    // Forgets the places of events too far from the end to be rewritten.
    void prune_positions();
    static constexpr size_t kNotFound = static_cast<size_t>(-1);
    size_t find_position(uint32_t uid) const;
    void forget_position(size_t i);
    void clear_positions();
    static constexpr size_t kCacheLimit = 1 << 20;

    // The places of the events in the file's last kRewriteTailLimit bytes,
    // in file order.
    std::deque<TLogPositionRec> Fpositions;
    // How many of them have each value of the uid's low bits: a new event
    // (the usual case) is known not to be there without a search.
    static constexpr uint32_t kBucketMask = 0xFFFF;
    std::vector<uint16_t> position_buckets_;
    std::string Flog_filename;
    std::string Fheader_format;
    bool keep_open_ = true;
    int fd_ = -1;
    int64_t size_ = 0;       // the file's size as written so far
    int64_t disk_size_ = 0;  // what the disk holds
    int64_t cache_start_ = 0;
    std::string cache_;
    uint32_t unflushed_events_ = 0;
    int indent_unit_ = -1;
    std::string line_, text_, bytes_;  // reused for every event
    // The line header with its tags found once; the root of the last event
    // and its settings (writer thread only).
    base::TMultiReplacePlan header_template_;
    const TExpandContext* root_context(TLogEvent& ev);
    std::shared_ptr<TLogRoot> root_hold_;
    std::shared_ptr<const LogFormatSettings> root_fs_;
    uint32_t root_version_ = 0;
    TExpandContext root_ctx_;
};

// The file name the text log dispatcher derives from its arguments.
std::string legacy_log_file_name(const std::string& alog_filename, bool add_timestamp);

}  // namespace orvid::log
