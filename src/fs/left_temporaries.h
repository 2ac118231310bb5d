// src/fs/left_temporaries.h
#pragma once
// The temporary files a killed program left in one of its folders: those of
// the program's own form (platform/own_temp.h) that nobody writes any more,
// removed at a start. Each is judged as a node: a regular file (or an
// update's staging folder) of this user, not a link, last changed before
// the start began, and not one this process writes now. Whether
// another live instance of the program may write there is the caller's to
// know (proc/instance_records.h): only a start that is the one instance and
// holds the records lock removes anything, and only what was last written
// before that start began.
//
// Thread-safe: pure functions. The folder is read once; a folder on a drive
// that does not answer holds the caller, which runs it off the window's
// thread.
#include <cstdint>
#include <functional>
#include <string>

namespace orvid::fs {

// What else a caller knows as the program's temporaries in its folder, by
// the file's name (the form an earlier version used, a work file of fixed
// name): judged as a node as the others are.
using TTemporaryName = std::function<bool(const std::string& name)>;

// Removes from folder (not its sub-folders) the temporaries a killed program
// left, of the program's own form and those also names. started_ns: when the
// start that removes them began (nanoseconds since the Unix epoch): what was
// written or renamed since is left. removed (when given) is told each path
// removed. Returns how many went.
int remove_left_temporaries(const std::string& folder, int64_t started_ns, const TTemporaryName& also = {},
                            const std::function<void(const std::string&)>& removed = {});

// Whether name is "<target>.XXXXXX" (six letters and digits): what mkstemp
// made beside target, as an earlier version of the program did.
bool is_mkstemp_name(const std::string& name, const std::string& target);

// The wall clock now, in nanoseconds since the Unix epoch, as file times
// count.
int64_t wall_clock_ns();

}  // namespace orvid::fs
