// src/engine/left_working_file.h
#pragma once
// The working files of conversion runs that the program could not delete
// (their drive stopped answering, was unplugged, or refused while a killed
// ffmpeg held the file): each is remembered by a small record in the
// program's working folder, never on the drive that holds the file, naming
// the file's path and the identity the program saw it with: while the run
// writes, as it grows (run_working_file.h), and once more when its ffmpeg
// has ended and the drive answers. A record is dropped once the file has
// gone, or once the run finished its output.
//
// A remembered file is deleted later (when its drive answers, or at a later
// start) only while it is provably the file the run left, by the rule of the
// program's own work on a file that grew (fs::is_recorded_or_grown_file_at):
// the same node unchanged, or the content's fingerprint of the size recorded,
// which also holds on a drive that came back under another device and
// numbers its inodes anew; bytes past that size are what ffmpeg wrote after
// the last look, and the few at its head that the container's muxer
// rewrites at its end (as the record says) are not compared. A file in its place that the user made (another content,
// a smaller size, an earlier time, a link) is never deleted; its record is
// dropped. Nor is a finished output that the task's records say waits under
// that name (a record that a kill left before it could go).
//
// Thread-safe: pure functions and the records written through the working
// folder's record writer; settle_left_working_files runs on a thread of its
// own that the program's end leaves while a drive holds it.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "fs/file_identity.h"
#include "log/log_interfaces.h"

namespace orvid::engine {

class TRecordWriter;

struct TLeftWorkingFile {
    std::string path;
    // The file as looked at, with the fingerprint of its bytes then (empty:
    // none could be read; the record then speaks for the node alone).
    fs::TFileIdentity identity;
    // The device of the file's folder when the drive was there (0: not
    // known, in a record of an earlier version): a folder on another device
    // now is the drive not mounted there, which says nothing of the file.
    uint64_t folder_device = 0;
    // The task whose run wrote it (empty in a record of an earlier version).
    std::string hash;
    // Seen while ffmpeg wrote it: the bytes at its head that its muxer
    // rewrites at the end (muxer_rewrites.h; none for another container),
    // and the fingerprint of the bytes the identity's covers but those.
    std::vector<fs::TByteRange> rewritten{};
    std::string kept_fingerprint{};
};

// Where a task's log goes: a kind and a finished text.
using TLeftFileLog = std::function<void(log::Tlog_kind, const std::string&)>;

// The record of the working file at working_path, in the working folder:
// left_<the working file's name>.json (the working file's name carries its
// task's hash).
std::string left_working_record_file(const std::string& working_folder, const std::string& working_path);

// The record's content, and its reading back: nullopt, with why, for a text
// that is no such record (no JSON, a field missing or of another type, a
// relative path, a hash that names no file).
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
    finished,    // the task's records say its finished output waits there: kept
    kept,        // the run's file that could not be deleted, or its drive is not
                 // there now (its folder missing or on another device): the
                 // record stays
    bad_record,  // the record could not be read or is no such record
};

// Whether the drive of a file remembered with that folder device is not at
// its path now: its folder is missing, or (folder_device known) on another
// device. Waits for the drive.
bool left_file_drive_away(const std::string& path, uint64_t folder_device);

// Settles the record at record_path (a file of the working folder): reads it
// (a regular file of a sane size only), looks at the file it names and
// deletes it when it is provably the run's. The record is dropped but when
// the fate is kept. Looking at the file waits for its drive.
eleft_working_fate settle_left_working_record(const std::string& working_folder, const std::string& record_path,
                                              const TLeftFileLog& log);

// Deletes the working file at path of a run that holds no descriptor of it
// any more (✕ of its task, ▶'s start) by the rule that proves it the run's
// own: with a record of the file, as settle_left_working_record does
// (deleted only while it is provably that file; another file stays and the
// record is dropped). Without a record nothing proves a file the run's (the
// record of a file the program disowned is dropped): an empty file, which
// holds nothing to lose, goes; any other stays and is said to. Logs all but
// a deletion, which the caller tells in its own words. Waits for the
// record's latest content, for a settling of the record under way and for
// the file's drive.
eleft_working_fate delete_run_working_file(const std::string& working_folder, const std::string& path,
                                           const TLeftFileLog& log);

// A record's newest content that an ended program left in the record's
// temporary (platform/own_temp.h: its end came while the working folder held
// the rename) takes the record's name, so that no clean-up of temporaries
// takes it unread: a whole record of the file the name speaks for, written
// before started_ns (when this start began) and not older than the record
// it replaces, and no temporary this process writes. Only for a start that
// is the working folder's one instance (another may write it yet). Returns
// how many took their names. Waits for the working folder.
int take_left_record_temporaries(const std::string& working_folder, int64_t started_ns, const TLeftFileLog& log);

// Settles every record of the working folder on a thread of its own, which
// the program's end leaves while a drive holds it: returns at once. A record
// that another settling in this process holds is left to it. With
// own_since_ns (the start is the folder's one instance, begun then), the
// records' temporaries take their names first (take_left_record_temporaries),
// and then after_taken runs on that thread (the start's removal of
// temporaries), before any record is settled.
void settle_left_working_files(const std::string& working_folder, TLeftFileLog log,
                               std::optional<int64_t> own_since_ns = std::nullopt,
                               std::function<void()> after_taken = {});

}  // namespace orvid::engine
