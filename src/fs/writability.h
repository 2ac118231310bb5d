// src/fs/writability.h
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace orvid::fs {

// Proofs that the system can write somewhere before it commits to it: the
// free space is checked, a new file is created (the file probe also writes,
// renames and removes it). Statuses:
//   0 writable; 1 the free space could not be read; 2 access denied (no
//   free-space figure for access reasons, or the probe could not be created);
//   3 the existing file or the probe could not be opened, written or renamed;
//   4 not enough free space.
// The probes make no settle pause; they block only for the I/O time-outs
// of a file that cannot be opened at once: call them from worker threads. Probe names are unique (random) and created
// exclusively, so an existing file ("<path>.part" included) is never touched.
// A path the system cannot form (a zero byte in it, or longer than it takes)
// gives status 2 (nothing can be created there), never an exception.
// The folder probe also says why, in the system's words, when asked: the
// errno text of the failure ("Permission denied", "Not a directory", "No
// space left on device" for status 4, ...), empty for status 0.

class IWriteTestClient {
public:
    virtual ~IWriteTestClient() = default;
    // After a failure: may change path; leaving retry true starts over.
    virtual void on_write_test_failed(std::string& path, uint8_t status, bool& retry) = 0;
};

// The folder probe: the free space for needed_bytes, then the one question
// whether a new file can be made there (new_file_error below), its missing
// folders made first. Nothing in the folder answers for it, whatever its
// name. After a failure the client gets the folder and may name another.
uint8_t test_folder_writable(std::string& folder, int64_t needed_bytes, IWriteTestClient* client = nullptr,
                             std::string* why = nullptr);
uint8_t test_file_writable(const std::string& path, int64_t needed_bytes, IWriteTestClient* client = nullptr);

// Whether a new file can be made in folder, in the system's words (the
// question the folder probe above asks, without its space check): a probe
// under a unique name is created exclusively (never through a link) and
// removed at once; no folder is made. 0 when it could be made, else the errno
// value of the refusal (EACCES for a folder this user may not write, EROFS,
// ENOSPC, ENOENT for a missing folder, ENOTDIR for a path through a plain
// file, EINVAL for a path the system cannot take, ...). It waits for the file
// system like any file creation: call it where the caller's other file work
// runs.
int new_file_error(const std::string& folder);
// The name the probe's temporary stands for (".<it>.<8 letters and
// digits>.orvid-tmp").
inline constexpr const char* kWriteProbeName = "orvid_write_probe";

// count characters from A-Z, 0-9, a-z. The generator is seeded once per
// process from the system's entropy; thread-safe.
std::string random_alnum_text(int count);

// The free space of the volume that holds path (its nearest existing
// folder), as the probes see it (the free-space source when one is set).
// False with an errno-like err when it cannot be read.
bool free_space_at(const std::string& path, uint64_t& free_bytes, int& err);

// Test seam: a free-space source replacing the volume query (nullptr
// restores it). It answers false with errno-like err for a failure.
using TFreeSpaceSource = std::function<bool(const std::string& path, uint64_t& free_bytes, int& err)>;
void set_free_space_source(TFreeSpaceSource source);

}  // namespace orvid::fs
