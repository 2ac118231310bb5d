// src/platform/file_lock.h
#pragma once
#include <cstdint>
#include <string>

namespace orvid::platform {

// Advisory whole-file locks (flock) on lock files: what stands in for named
// mutexes. A lock belongs to the open file, so it ends when the descriptor is
// closed or the process ends, and a crashed holder never leaves it behind.
// Descriptors are close-on-exec, so child processes never inherit a lock.
//
// Lock files do not pile up: the last holder removes the file when it
// releases its lock (while still holding it), and taking a lock checks that
// the path still names the file that was locked, opening the path again
// otherwise, so a lock taken on a file being removed never counts. Only a
// process that ends without releasing leaves its file, which the next holder
// of the name reuses and removes.

// Opens (creating it with mode 0600) the lock file at path and takes the lock
// without waiting: exclusive or shared. The descriptor, or -1 with
// ERROR_ALREADY_EXISTS (183) when another holder keeps a conflicting lock, or
// another status when the file cannot be opened.
int lock_file_try(const std::string& path, bool exclusive, int32_t& status);
// Releases the lock and closes the descriptor (-1 is ignored); the file is
// removed unless another holder keeps a lock on it.
void lock_file_release(int fd);
// Closes the descriptor without unlocking (-1 is ignored): a lock whose
// descriptor a child process shares stays held until the child has closed
// its copy too.
void lock_file_close(int fd);
// True when some process holds any lock on the file at path (tested by taking
// and releasing an exclusive lock); false when the file does not exist.
bool lock_file_is_held(const std::string& path);

}  // namespace orvid::platform
