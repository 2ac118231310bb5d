// src/fs/left_temporaries.h
#pragma once
// The temporary files a killed program left in one of its folders: those of
// the program's own form (platform/own_temp.h) that stand for a file the
// program writes there and that nobody writes any more, removed at a start.
// Only names the program itself makes go: never a form of an earlier
// version that a person may also choose ("settings.json.orig01"). Each is
// judged as a node: a regular file (or an update's staging folder) of this
// user, not a link, last changed before the start began, and not one this
// process writes now. Whether another live instance of the program may
// write there is the caller's to know (proc/instance_records.h): only a start that is the one instance and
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

// A file name judged by a caller.
using TTemporaryName = std::function<bool(const std::string& name)>;

// What of a folder's names the program may take for its own temporaries.
struct TLeftTemporaryNames {
    // The files the program writes in the folder under a temporary of its
    // form, by name: such a temporary goes only when the name it stands for
    // (platform::own_temp_target) passes. Empty: every name, in a folder
    // only the program uses; a folder a person may share (the working
    // folder) names its files, so that a name of that form someone else
    // chose stays.
    TTemporaryName targets;
    // Exact names of work the program makes there and never keeps (an
    // encoder test's files): judged as a node as the others are.
    TTemporaryName also;
};

// Removes from folder (not its sub-folders) the temporaries a killed program
// left, as names says. started_ns: when the start that removes them began
// (nanoseconds since the Unix epoch): what was written or renamed since is
// left. removed (when given) is told each path removed. Returns how many
// went.
int remove_left_temporaries(const std::string& folder, int64_t started_ns, const TLeftTemporaryNames& names,
                            const std::function<void(const std::string&)>& removed = {});

// The wall clock now, in nanoseconds since the Unix epoch, as file times
// count.
int64_t wall_clock_ns();

}  // namespace orvid::fs
