// src/engine/task_finalize.h
#pragma once
// A conversion task's files and the last step of its life: moving ffmpeg's
// output from its working name to its final name.
//
// The working file "conv_<hash>.<token><ext>" sits in the final folder so
// that the final move is a rename on one volume; the output never carries
// its final name before ffmpeg has finished it. The token is the task's own
// (task_working_token), so that programs of other users or machines that
// convert the same source into one shared folder never write one file; a
// task of an earlier version has none until its next run
// ("conv_<hash><ext>"). Replacing an existing file is one atomic
// rename; moving to a free name never replaces a file that appeared meanwhile.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "engine/conv_settings.h"
#include "fs/file_identity.h"
#include "fs/remote_operation.h"
#include "log/log_kinds.h"
#include "platform/file_ops.h"
#include "platform/fs_node.h"

namespace orvid::engine {

// Files of the working folder; empty for a task without hash (the source list
// is then "sources_.txt"). A hash names files only when it is a plain part of
// a file name: one holding "/" or a zero byte (a damaged or forged meta file)
// names no file at all, so that no path built from it leaves its folder.
std::string task_meta_file(const std::string& working_folder, const std::string& hash);
std::string task_settings_file(const std::string& working_folder, const std::string& hash);
std::string task_sources_list_file(const std::string& working_folder, const std::string& hash);
std::string task_report_file(const std::string& working_folder, const std::string& hash);
bool task_hash_names_files(const std::string& hash);
// Files of the final folder. A token that names no file part (not 1 to 16
// letters and digits) names no working file.
std::string task_working_file(const TFFconv_settings& settings, const std::string& hash, const std::string& token);
// A new task's working token: 8 random lower-case letters and digits.
std::string task_working_token();
bool task_working_token_valid(const std::string& token);
// final_name made a valid file name of at most 250 characters and trimmed,
// then cut at a character boundary so that with the extension it takes at
// most 255 bytes; "conversion_" + the settings' hash when nothing is left
// or only dots are ("conversion" when that hash names no file).
std::string task_final_name(const TFFconv_settings& settings);
// True for a name that is only dots and blanks as a file takes it (the
// characters no file name holds left out: "\".\"" too): "." and ".." name
// a folder, and with the extension they would make a hidden file ("..mp4",
// ". ..mp4"). No output takes such a name.
bool task_name_is_dots(const std::string& name);
std::string task_final_file(const TFFconv_settings& settings);

// Writes the bytes under a temporary name in the same folder (created when
// missing) and renames it into place. False when anything fails (errno says
// why); the old file is then untouched.
bool write_task_file(const std::string& path, const std::string& bytes);

// Moves source to target only when no file has the target name; never
// replaces. False (errno-style reason in *error when given) otherwise.
bool move_no_replace(const std::string& source, const std::string& target, int* error = nullptr);

// Moves source onto target, replacing it in one step when both are on one
// volume; across volumes a copy goes under a temporary name next to target
// first.
bool move_replace(const std::string& source, const std::string& target);

// How many names a search for a free one beside a target looks at.
inline constexpr int kFreeNameTries = 10000;

// Moves source to first, or when an entry (a file, a folder, a link) has
// that name as the move takes it, to the next numbered name
// (make_unique_file_name), and so on: the free name is the one free at the
// move, never one looked up before. Nothing is ever replaced. Across file
// systems each name is a copy that takes it whole (operation: its progress,
// pause and cancel, as fs::move_path). The move's status (0, or why it
// failed: ERROR_FILE_EXISTS when no free name was found), with moved_to the
// name it took, or the last it tried; error as fs::move_path's.
int32_t move_to_free_name(const std::string& source, const std::string& first, fs::IRemoteOperationPerformer* operation,
                          std::string& moved_to, int* error = nullptr);

// The lock a conversion run holds on its task: a flock on "task_<hash>.lock"
// in the per-user runtime folder. The run hands the descriptor to its ffmpeg
// as well, so the lock lasts while that ffmpeg lives, also past the end of a
// killed program: a later run of the task (after a restart) waits for it
// instead of writing the same working file. Not thread-safe: its owner
// guards it.
class TTaskRunLock {
public:
    enum class eresult : uint8_t {
        taken,        // held now (or already held)
        busy,         // another run holds it
        unavailable,  // no lock can be had here (no runtime folder, no hash)
    };
    TTaskRunLock() = default;
    ~TTaskRunLock() { release(); }
    TTaskRunLock(const TTaskRunLock&) = delete;
    TTaskRunLock& operator=(const TTaskRunLock&) = delete;

    eresult take(const std::string& hash);
    // Lets the lock go. Closed, not unlocked: an ffmpeg that shares the
    // descriptor keeps it while it lives. With remove (only once no ffmpeg
    // shares it any more) the lock file goes too, so that lock files do not
    // pile up in the runtime folder.
    void release(bool remove = false);
    bool held() const { return Ffd >= 0; }
    // The descriptor while held, else -1.
    int fd() const { return Ffd; }

private:
    int Ffd = -1;
};
// The lock file's path ("" when the runtime folder cannot be had).
std::string task_run_lock_file(const std::string& hash);
// The mark that a task's run finished while its settings file could not
// record it, beside the lock file ("" when the runtime folder cannot be had).
// Without make_folder a missing runtime folder is not created (to look for
// or delete the mark): "" then.
std::string task_finished_mark_file(const std::string& hash, bool make_folder = true);

// What became of a task's converted output, kept in its settings file under
// "output" so that a restart knows it: a run that started and whose end is
// not recorded (converting), the answer about its final name still to come
// (the output is the working file, known by its identity once ffmpeg
// finished it), the file it wrote (its identity as it was once it had its
// final name), or the user's giving up (the working file as it was then,
// which stays only when it cannot be deleted). A file's identity is its
// node, size, modification time and content's fingerprint
// (fs/file_identity.h): the file itself, never its name, and judged by the
// rule of the program's own work, which holds across a drive that comes
// back under another device number. Files of earlier versions have no
// record (none); their awaiting_answer and given_up have no size (-1); the
// records of an older version know their file by its path, size and
// modification time only (no identity), and those of the version before
// this one have no fingerprint: they speak for the recorded node only, so
// that on a drive that came back their file is not known (as a file changed
// since).
enum class eoutput_fate : uint8_t { none, awaiting_answer, written, given_up, converting };
// The file that a move of the output makes to hold the final name on a
// drive that can neither rename without replacing nor link
// (platform::rename_path), recorded before it is made (its path and the
// random token it will hold, in hex) and once made (its node, of the
// token's size, with the time it got): a program killed before the rename
// over it knows it at the next start. Only a file that holds the token
// (that size, that content) is the program's, on whatever device and inode
// its drive comes back. A record of an earlier version has no token: its
// reservation was an empty file, the program's only while it is that node,
// unchanged (on a drive that came back, its inode under another device);
// such a record without the node proves nothing.
struct TTaskReservation {
    std::string path;
    std::optional<fs::TFileIdentity> node;
    std::string token;  // hex; empty in a record of an earlier version
    bool operator==(const TTaskReservation&) const = default;
};
struct TTaskOutput {
    eoutput_fate fate = eoutput_fate::none;
    std::string path;     // written, awaiting_answer, given_up: the file
    int64_t size = -1;    // the file's size; -1 when it was no regular file (or is not known)
    int64_t mtime_ns = 0; // the file's modification time, ns since 1970
    // The file's identity (its size and time are the two above) with its
    // fingerprint; none in a record of an earlier version, and no
    // fingerprint in one of the version before.
    std::optional<fs::TFileIdentity> file;
    // A reservation of the final name made by a move of this output that has
    // not ended (any fate; under "reservation").
    std::optional<TTaskReservation> reservation;

    // Adds "output" to the object js (nothing for none without reservation).
    void SaveToJson(TJson& js) const;
    // Reads "output" of the object js; a missing or damaged record is none.
    void LoadFromJson(const TJson& js);
    bool operator==(const TTaskOutput&) const = default;
};
// A record of that fate and nothing else (converting, awaiting_answer,
// given_up, none).
TTaskOutput task_output_of(eoutput_fate fate);
// The record (fate written) of the file at path as it is now.
TTaskOutput task_output_written(const std::string& path);
// The record (fate awaiting_answer) of the finished output at the working
// path as it is now.
TTaskOutput task_output_awaiting(const std::string& working_path);
// The record (fate given_up) of the output the user gave up, at the working
// path as it is now (before its deletion).
TTaskOutput task_output_given_up(const std::string& working_path);
// The one answer to "is this task's converted file at path?": path names a
// regular file (links followed) that is the recorded one by the rule of the
// program's own work (fs::is_recorded_file), under whatever name or
// spelling. A record of an older version, without identity, is judged as
// that version did: the recorded size and
// modification time, and the recorded path naming the same node. Never
// true for a record of another fate: a file the task did not write is never
// its output.
bool task_output_is_at(const TTaskOutput& output, const std::string& path);
// The same answer for a finished output waiting for its final name: true only
// for a record of that fate whose file is the one at working_path; never for
// a record of an earlier version without size, which does not know its file.
bool task_output_awaits_at(const TTaskOutput& output, const std::string& working_path);

// What became of a reservation that a record names, whose move is over
// (the program was killed during it, or it could not remove it): none when
// there is none; removed when the entry at its path was still the
// reservation made and is gone now: a regular file (never through a link)
// that holds the record's token, read within the token's size without
// waiting on the file (an earlier version's record: the empty node made,
// size 0, the time it got, the same inode on the same device or on another
// when its drive came back); not_ours when anything else has the name (a
// user's file, an empty one too, another token, the reservation written to)
// or the record proves nothing (an earlier version's without the node): it
// stays as the user's; left when it is ours but could not be removed (kept
// in the record).
enum class ereservation_end : uint8_t { none, removed, not_ours, left };
ereservation_end drop_reservation(const std::optional<TTaskReservation>& reservation);

// Keeps a task's record of the reservations that the moves of its output on
// the calling thread make, while it lives: store writes the output's record
// with the reservation the move made (or without it once released).
class TReservationRecord final : public platform::ReservationJournal {
public:
    explicit TReservationRecord(std::function<void(std::optional<TTaskReservation>)> store)
        : store_(std::move(store)), scope_(this) {}
    void reserving(const std::string& path, const std::string& token) override;
    void reserved(const std::string& path, const platform::NodeStat& node) override;
    void released(const std::string&) override { store_(std::nullopt); }

private:
    std::function<void(std::optional<TTaskReservation>)> store_;
    std::string token_;  // hex, of the reservation being made
    platform::ScopedReservationJournal scope_;
};

// The text of the mark that a run finished while its settings file could not
// record it (task_finished_mark_file): the record of the output that waits,
// as the settings file would keep it.
std::string task_finished_mark_text(const TTaskOutput& output);
// The record a mark file holds (read as a regular file of bounded size,
// never waited on): awaiting_answer, without size (-1) when the mark does not
// describe its file (a mark of an earlier version, which held a path only);
// none when there is no mark to read.
TTaskOutput read_task_finished_mark(const std::string& mark_path);

// What the runtime folder holds of a task's last run at the next start:
// nothing; the run's lock file, which the program removes once it has seen
// ffmpeg end, left by a program that never saw that end (lock_left, or
// lock_held while an ffmpeg of that program still holds it); or the mark of a
// run that finished while its settings file could not record it.
enum class erun_left : uint8_t { nothing, lock_left, lock_held, finished_mark };

// How a task comes back at the next start, by its record, what its last run
// left (with marked, the record that a finished_mark holds; none otherwise)
// and the files as they are now: converted (its question to answer again)
// when its output waits for the answer (recorded, or marked when the record
// could not be written) and the working file is that output: the file the
// record or the mark describes. A record of an earlier version, which does
// not know its file, stands for it only when no later run left its lock
// (the program saw its ffmpeg end); a mark of an earlier version does, as
// each run drops the mark before its ffmpeg starts. done only when its final
// file is the one it wrote; given_up when the user gave up and the working
// file is gone or is the given-up output the record describes (a record of
// an earlier version only when no run left its lock): a file that a later
// run wrote there is neither offered nor named as that output. Otherwise
// ready to convert.
enum class erestored_as : uint8_t { ready, converted, done, given_up };
struct TRestoredTask {
    erestored_as state = erestored_as::ready;
    // The working file is what an interrupted run left: its lock says the
    // program never saw a run end, and the record says that run started, or
    // describes another file as the finished output, or that the user gave
    // the output up. Any other working file may be a finished output and
    // stays.
    bool delete_working = false;
    // An output waits for its answer (recorded or marked), and the working
    // file is not shown to be that output: it is neither offered nor moved.
    bool not_the_output = false;
    // The user gave up the output, and the working file, whose run neither
    // left nor holds its lock, is not shown to be it: the task comes back
    // ready and the file stays (it may be a later run's finished output whose
    // mark went with the runtime folder; ▶ replaces it).
    bool not_the_given_up = false;
    bool operator==(const TRestoredTask&) const = default;
};
TRestoredTask restored_task_state(const TTaskOutput& stored, erun_left left, const TTaskOutput& marked,
                                  const std::string& final_path, const std::string& working_path);

// The file that a path chosen in the save dialog of the target-file question
// names for a task's output, made as a rename of the task makes it
// (task_final_name): the chosen folder, the chosen file name as the final
// name, then the output's extension. A name that ends in the output's own
// extension (in any case) has it once; any other text after a dot is part of
// the name ("trip.2024" gives "trip.2024.mp4", and so does "clip.mkv" give
// "clip.mkv.mp4" for an MP4 output); a dot at the end goes.
std::string chosen_final_file(const TFFconv_settings& settings, const std::string& chosen);

// What the target-file question needs to know of the files, looked at where
// the task's file work runs (never on the thread of a window).
struct TTargetFacts {
    bool have_output = false;       // the working file is there
    bool target_taken = false;      // an entry has the target's name (a link that leads nowhere too)
    bool target_is_folder = false;  // that entry is a folder (a link to one is an entry a move replaces)
    // The entry in the way as it was then (none for a folder): the one an
    // "Overwrite" of this question may replace.
    std::optional<fs::TFileIdentity> in_way;
    // The next name beside the target that nothing takes (a folder of that
    // name is as much in the way as a file); the target itself when free; ""
    // when none was found.
    std::string free_name;
};
TTargetFacts target_facts(const std::string& working, const std::string& target);

enum class efinalize_policy : uint8_t { always, rename, ask };
enum class efinalize_outcome : uint8_t { finalize_done, finalize_ask, finalize_failed };

struct TFinalizeStep {
    efinalize_outcome outcome = efinalize_outcome::finalize_failed;
    std::string final_path;  // where the output went (after an automatic rename, the new name)
    // Why the move failed (an errno value; 0 when no move was tried or the
    // question is only about an existing target).
    int error = 0;
    std::vector<std::pair<log::Tlog_kind, std::string>> messages;
};

// The move of a finished output under the overwrite policy. ask, a target
// that exists under ask, and a move that fails answer finalize_ask (the user
// decides); a missing working file answers finalize_failed.
TFinalizeStep finalize_output(const std::string& working_path, const std::string& final_path, efinalize_policy policy);

}  // namespace orvid::engine
