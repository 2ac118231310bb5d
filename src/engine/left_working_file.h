// src/engine/left_working_file.h
#pragma once
// The working files of stopped or failed runs that the program could not
// delete (their drive did not answer, or refused while a killed ffmpeg held
// the file): each is remembered by a small record in the program's working
// folder, never on the drive that holds the file, naming the file's path and
// the identity the program saw it with after its ffmpeg had ended. A record
// is written before the deletion is tried and dropped once the file has gone.
//
// A remembered file is deleted later (when its drive answers, or at a later
// start) only while it is still the file the run left: the same node,
// unchanged (fs::is_recorded_file as for the program's own work, which with
// no fingerprint in the record speaks for the recorded node only). A file in
// its place that the user made (another inode, or another size or time) is
// never deleted; its record is dropped.
//
// Thread-safe: pure functions and the records written through the working
// folder's record writer; settle_left_working_files runs on a thread of its
// own that the program's end leaves while a drive holds it.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "fs/file_identity.h"
#include "log/log_interfaces.h"

namespace orvid::engine {

class TRecordWriter;

struct TLeftWorkingFile {
    std::string path;
    fs::TFileIdentity identity;
};

// Where a task's log goes: a kind and a finished text.
using TLeftFileLog = std::function<void(log::Tlog_kind, const std::string&)>;

// The record of the working file at working_path, in the working folder:
// left_<the working file's name>.json (the working file's name carries its
// task's hash).
std::string left_working_record_file(const std::string& working_folder, const std::string& working_path);

// The record's content, and its reading back: nullopt, with why, for a text
// that is no such record (no JSON, a field missing or of another type, a
// relative path).
std::string left_working_record_text(const TLeftWorkingFile& left);
std::optional<TLeftWorkingFile> parse_left_working_record(const std::string& text, std::string& why);

// Remembers the file in the working folder's records (written off the
// caller's thread); forgets it again.
void remember_left_working_file(const std::string& working_folder, const TLeftWorkingFile& left);
void forget_left_working_file(const std::string& working_folder, const std::string& working_path);

// What became of a remembered file.
enum class eleft_working_fate : uint8_t {
    deleted,     // it was the run's file, unchanged, and is deleted
    gone,        // nothing is there any more
    replaced,    // another file is there (the user's): kept, never deleted
    kept,        // the run's file that could not be deleted, or its folder is not
                 // there now (a drive not mounted): the record stays
    bad_record,  // the record could not be read or is no such record
};

// Settles the record at record_path (a file of the working folder): reads it
// (a regular file of a sane size only), looks at the file it names and
// deletes it when it is the run's, unchanged. The record is dropped but when
// the fate is kept. Looking at the file waits for its drive.
eleft_working_fate settle_left_working_record(const std::string& working_folder, const std::string& record_path,
                                              const TLeftFileLog& log);

// Settles every record of the working folder on a thread of its own, which
// the program's end leaves while a drive holds it: returns at once. A record
// that another settling in this process holds is left to it.
void settle_left_working_files(const std::string& working_folder, TLeftFileLog log);

}  // namespace orvid::engine
