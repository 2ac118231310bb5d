// src/platform/file_call_observer.h
#pragma once
#include <string>

namespace orvid::platform {

// Test seam: each call of this layer that reaches the file system by a path
// (open, stat, access, listing, creating, removing, renaming, ...) is told to
// the observer on the thread that makes it, so that a test can tell which
// thread touched files. One observer for the process; nullptr removes it.
// The observer must be thread-safe and must not call this layer.
using TFileCallObserver = void (*)(const char* call, const std::string& path);
void set_file_call_observer(TFileCallObserver observer);
// Tells the observer, when there is one, of one call.
void note_file_call(const char* call, const std::string& path);

}  // namespace orvid::platform
