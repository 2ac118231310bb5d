// src/fs/copy_move.h
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "fs/file_identity.h"
#include "fs/remote_operation.h"
#include "platform/fs_node.h"
#include "platform/sys_error.h"

namespace orvid::fs {

// Copying and moving files, with progress, pause and cancel reported through
// an optional remote operation (remote_operation.h), which other threads use
// to pause or cancel the copy.
//
// A copy is written under a temporary name in the target's folder
// (".<target name>.<8 random letters and digits>.part") and renamed to the
// target only when complete: a failed or cancelled copy leaves no file under
// the target name (an existing target stays as it was), and one cut short by
// the program's death leaves only that hidden ".part" file.
// A copy that replaces an existing file is synced before the rename; a new
// file is synced only by a move with "write_through".
// Results are statuses (platform/sys_error.h): 0, 80 target exists, 1235
// cancelled, 0x8000FFFF source shorter than announced, or the system's.
//
// Options read from the operation's parameters (text: a number, "true" or
// "false"; anything else keeps the default):
//   "fail_if_exist" (false): refuse an existing target: nothing is copied
//       over one there at the start, and the finished copy takes the target
//       name with a rename that never replaces, so a target that appears
//       during the copy stays (status 80, the copy removed). The name is
//       never held by an unfinished copy.
//   "preserve_time" (true), "preserve_attr" (true): the target gets the
//       source's modification/access times and permission bits.
//   "shell_copy" (the argument): progress through set_progress (the system
//       copy's callback) rather than cur_value. Both copy in the kernel
//       (copy_file_range), through a buffer where the file systems cannot.
//   "no_buffering", "copy_symlink": accepted and without effect here.
// Options of move_path: "replace_existing" (true; false renames with
// RENAME_NOREPLACE), "copy_allowed" (true: across file systems a copy then a
// delete), "write_through" (true: the copy is synced), "delay_until_reboot"
// (not available: ERROR_NOT_SUPPORTED when set).

// Defined with the platform layer's statuses, so that it has words there.
using platform::E_UNEXPECTED_STATUS;

// A copy with an operation reports its progress (and answers pause and
// cancel) after every step of this many bytes: large enough that the copy
// runs at the speed of the kernel's own, small enough (a few milliseconds of
// copying) that a cancel is answered at once.
inline constexpr int64_t kCopyProgressStep = 4 << 20;
// The buffer of the copy through user space (file systems that cannot copy
// in the kernel).
inline constexpr int64_t kCopyBufferSize = 1 << 20;

// What a move may do with an entry that has the target name when the move
// ends: nothing (the move fails with "exists" and the entry stays), replace
// whatever is there (the caller's own files, an "always overwrite" policy),
// or replace only the confirmed entry (file_identity: the entry itself, a
// link not followed; the same node unchanged, same_node_unchanged): any other
// entry stays and the move fails with "exists". The confirmed entry is
// judged in one step where the file system can swap two names
// (RENAME_EXCHANGE: the output takes the name, and what came out is looked
// at and removed, or swapped back when it is not the confirmed one);
// elsewhere it is looked at just before the rename.
struct TReplacePermit {
    enum class ekind : uint8_t { nothing, anything, confirmed };
    ekind kind = ekind::nothing;
    TFileIdentity file;  // confirmed: the one entry that may go
    static TReplacePermit nothing() { return {}; }
    static TReplacePermit anything() { return {ekind::anything, {}}; }
    static TReplacePermit only(const TFileIdentity& f) { return {ekind::confirmed, f}; }
    bool operator==(const TReplacePermit&) const = default;
};

int32_t copy_file(const std::string& source, const std::string& target, bool shell_copy,
                  IRemoteOperationPerformer* operation = nullptr);
int32_t move_path(const std::string& source, const std::string& target,
                  IRemoteOperationPerformer* operation = nullptr);
// The one move of a file under a permit: a rename on one file system (the
// rename fault seam applies), else (with "copy_allowed" in the operation's
// parameters, default true) a copy under the hidden ".part" name that takes
// the target name under the permit, then the source's deletion. A move that
// fails leaves the source whole under its name; a copy that could not take
// the name is removed. ERROR_FILE_EXISTS when an entry the permit does not
// cover has the name. The operation's "replace_existing" is not read. With
// error, the errno of the failure as the system gave it (a rename's own
// "Is a directory"; EEXIST for a name in the way), 0 on success.
int32_t move_path(const std::string& source, const std::string& target, const TReplacePermit& permit,
                  IRemoteOperationPerformer* operation = nullptr, int* error = nullptr);
// Moves a file; across file systems a copy that takes the target name only
// whole, then the source's deletion. Without replace an existing target is
// never touched (ERROR_FILE_EXISTS), also when it appears during the copy.
int32_t move_file_code(const std::string& source, const std::string& target, bool replace = true);

// The progress step of the kernel copy: reports transferred of total, waits
// while the operation is paused, and answers false when it was cancelled.
// Without an operation it always continues.
bool copy_progress(IRemoteOperationPerformer* operation, int64_t transferred, int64_t total);

// Test seam: when set, the rename of move_path reports this errno instead
// of renaming (EXDEV simulates a target on another file system). 0 clears.
void set_move_rename_fault(int err);
// Test seam: when set, called on the copying thread after each step that a
// copy reports through copy_progress, with the bytes copied and the total
// (a test holds a slow copy there). nullptr clears.
using TCopyStepHook = void (*)(int64_t copied, int64_t total);
void set_copy_step_hook(TCopyStepHook hook);

}  // namespace orvid::fs
