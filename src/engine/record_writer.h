// src/engine/record_writer.h
#pragma once
// The writer of the records of one working folder: each task's settings and
// analysis files, and their deletion when the task goes with its files. A
// record is handed over with its latest content and written (or deleted) by
// a thread of the writer's own, so that a working folder on a drive that
// does not answer holds none of the threads that save: the window's, a
// conversion's end behind ■, a removal behind ✕. While the drive does not
// answer only the latest content of each record waits; the earlier ones are
// never written, so the record on the drive always goes from one state the
// task had to a later one. Writes replace the file atomically (a temporary
// name renamed into place). The records that wait are put down together,
// with one sync of the drive for a batch of them (fs/file_batch.h): a
// thousand rows just added are on the drive within a second or so, not the
// seconds or minutes that a sync for each would take on a busy drive.
//
// The thread is started when a record waits and ends when none does; the
// thread registry owns it (start_owned_thread), so that the program's end
// (flush) leaves a thread that a drive holds, and the records are written if
// the drive answers while the process lasts. The end waits for every record
// while the drive answers, however many there are: only a drive that does
// not answer cuts it short.
//
// One writer per working folder in the process (record_writer): the records
// that a repository ended while its drive hung and those of the next
// repository on the same folder are written in the order they were given.
//
// Thread-safe: every method may be called from any thread. A record's done
// callback runs on the writer's thread, with no lock of the writer held,
// before a wait for that record returns.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

namespace orvid::engine {

class TRecordWriter {
public:
    // Called once a record's content was put down: error 0 when written (or
    // deleted; a deletion of a file that is not there succeeds), else the
    // system's reason (an errno value). A content that a later one replaced
    // before its write began is never put down, and its callback not called.
    using TDone = std::function<void(int error)>;

    TRecordWriter() = default;
    ~TRecordWriter() = default;
    TRecordWriter(const TRecordWriter&) = delete;
    TRecordWriter& operator=(const TRecordWriter&) = delete;

    // The record at path is to hold bytes (put) or to go (erase); returns at
    // once.
    void put(const std::string& path, std::string bytes, TDone done = {});
    void erase(const std::string& path, TDone done = {});
    // Waits until the latest content given for the record has been put
    // down (so any content given before the call), or until the time; true
    // when it was (error: its result).
    bool wait(const std::string& path, std::chrono::steady_clock::time_point until, int* error = nullptr);
    // Waits until no record waits or the time has come. True when every
    // record was put down.
    bool flush(std::chrono::steady_clock::time_point until);
    // The program's end: past until, the wait goes on as long as the
    // writer's drive answers (each file written, synced, renamed or deleted
    // counts), and ends (false) once it has answered nothing for grace: a
    // drive that does not answer holds the writer, and the end waits for it
    // no longer.
    bool flush(std::chrono::steady_clock::time_point until, std::chrono::steady_clock::duration grace);
    // The records that wait (the one being written counted).
    size_t waiting();

private:
    struct TState {
        bool erase = false;
        std::string bytes;
        TDone done;
    };
    struct TShared {
        std::mutex lock;
        std::condition_variable changed;
        std::map<std::string, TState> pending;  // the latest content of each record
        std::deque<std::string> order;          // the records of pending, oldest first
        std::multiset<std::string> writing;     // the records of the batch being put down
        std::chrono::steady_clock::time_point last_step;  // the drive's last answer (or the batch's start)
        std::map<std::string, int> results;     // the last result of each record put down
        bool running = false;                   // a thread of the writer runs
    };
    void hand_over(const std::string& path, TState state);
    static void run(const std::shared_ptr<TShared>& shared);

    // Held by the writer's thread too: it outlives the writer while a drive
    // holds it.
    std::shared_ptr<TShared> Fshared = std::make_shared<TShared>();
};

// The writer of the records of a working folder (as the repository spells
// it), shared by everyone in the process who writes there.
std::shared_ptr<TRecordWriter> record_writer(const std::string& working_folder);

}  // namespace orvid::engine
