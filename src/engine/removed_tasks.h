// src/engine/removed_tasks.h
#pragma once
// The removals (✕) of tasks, which stay removals when their records in the
// working folder cannot be deleted while the removal runs (the working
// folder on a drive that does not answer): each is remembered by a small
// record in a folder of the program's own data (never on the working
// folder's drive), written off the caller's thread and replaced in one step,
// from the removal until every record of the task is deleted. While it is
// there the task is not restored from its records; the deletion is carried
// out when the drive answers, by the working folder's record writer in this
// process, or at a later start, which hands it over again. A task of the
// same source added to that working folder again takes the removal back:
// the records are the new task's then.
//
// One object per folder of such records in the process (removed_tasks).
// Thread-safe: every method may be called from any thread; the records of
// one removal are handed over in the order the calls came.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "log/log_interfaces.h"

namespace orvid::engine {

// The folder of the program's removal records.
inline constexpr const char* kRemovedTasksFolder = "%programdata%/Yuq/orvid/1/removed";

// What a resumption tells: a kind and a finished text.
using TRemovedTasksLog = std::function<void(log::Tlog_kind, const std::string&)>;

class TRemovedTasks : public std::enable_shared_from_this<TRemovedTasks> {
public:
    // folder: where the records go (expanded).
    explicit TRemovedTasks(std::string folder);

    // The removal of the task hash of working_folder: remembered, and its
    // records there (its analysis, its settings, its sources' list, ffmpeg's
    // report) handed to that folder's record writer to delete; forgotten
    // once they all are. A record the writer could not delete (the system
    // refused), or a working folder that is not there (its drive not
    // mounted now), keeps the removal for a later start.
    void remove(const std::string& working_folder, const std::string& hash);
    // A start, once the records are its own (proc/instance_records.h): the
    // removals remembered (by an earlier instance) are carried out again.
    // Returns the hashes of working_folder's, whose records are not to be
    // restored. A record that is no removal is dropped (log says why). Reads
    // the program's own folder, never the working folders.
    std::set<std::string> resume(const std::string& working_folder, const TRemovedTasksLog& log);
    // A task of the hash is in working_folder's list again: its removal, if
    // one waits, is taken back.
    void take_back(const std::string& working_folder, const std::string& hash);
    // The program's end: waits until the records are put down or the time
    // has come; true when they were.
    bool flush(std::chrono::steady_clock::time_point until);
    // Removals whose records wait to be deleted.
    size_t waiting();

    // The record of a removal, in folder: named after the working folder and
    // the hash.
    static std::string record_file(const std::string& folder, const std::string& working_folder,
                                   const std::string& hash);

private:
    struct TWaiting {
        uint64_t id = 0;    // the removal's, so that an earlier one's news is not taken for it
        int left = 0;       // records not deleted yet
        bool refused = false;  // one could not be deleted: a later start tries again
        std::string folder;    // the working folder
    };
    // Remembers the removal and hands its records' deletion over (remove,
    // resume).
    void carry_out(const std::string& working_folder, const std::string& hash);
    void record_down(const std::string& record, uint64_t id, int error);

    const std::string Ffolder;
    std::mutex Flock;
    std::map<std::string, TWaiting> Fwaiting;  // by record file
    uint64_t Fnext_id = 0;
};

// The removals whose records are in folder (expanded), one object per folder
// in the process, kept for its life: the deletions a drive holds past a
// repository's end still report to it.
std::shared_ptr<TRemovedTasks> removed_tasks(const std::string& folder);

}  // namespace orvid::engine
