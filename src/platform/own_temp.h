// src/platform/own_temp.h
#pragma once
// The program's own temporary files. A file that takes its name in one step
// (written beside it, then renamed over it: settings, records, caches, the
// encoder catalogue, translations, the update state) is written under
//   ".<its name>.<8 letters and digits>.orvid-tmp"
// in its folder, and an update's staging folder beside the folder it fills
// gets such a name too. A kill between the making and the rename leaves it:
// a later start removes those of the program's folders
// (fs/left_temporaries.h), but never one this process writes now: each is
// counted as written from its making until it is renamed or removed.
//
// Thread-safe: every function may be called from any thread; one
// TOwnTempFile object belongs to one thread at a time.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace orvid::platform {

inline constexpr std::string_view kOwnTempSuffix = ".orvid-tmp";

// A name for target's temporary in target's folder, with a new random part;
// target's own name is cut (on a character's border) so that the whole fits
// the file-name limit of 255 bytes.
std::string own_temp_path(const std::string& target);
// Whether a file name (without its folder) has the form of own_temp_path's.
bool is_own_temp_name(std::string_view name);
// The name of the file a temporary of own_temp_path's form stands for (cut
// as own_temp_path cut it); empty for any other name.
std::string_view own_temp_target(std::string_view name);
// Whether this process writes the temporary (file or folder) at path now.
bool own_temp_in_use(const std::string& path);

// A temporary file of the program beside a target: made exclusively (never
// an existing name, never through a link) and counted as written until it
// is committed or the object goes; the object's end removes a file that was
// not committed.
class TOwnTempFile {
public:
    TOwnTempFile() = default;
    ~TOwnTempFile();
    TOwnTempFile(const TOwnTempFile&) = delete;
    TOwnTempFile& operator=(const TOwnTempFile&) = delete;

    // Makes the file (mode as open(2) takes it) beside target, open for
    // writing; 0 or the errno value.
    int create(const std::string& target, uint32_t mode);
    int fd() const { return fd_; }
    const std::string& path() const { return path_; }
    // Writes all size bytes and syncs them to the drive: 0 or the errno
    // value (ENOSPC for a write that took nothing).
    int write_all(const void* data, size_t size);
    // For files replaced together (one sync for many): writes all size
    // bytes without syncing them, starts their write-back and closes the
    // file, which stays counted as written; sync_closed then syncs it. 0 or
    // the errno value.
    int write_and_close(const void* data, size_t size);
    int sync_closed();
    // Closes the file and renames it over target (rename(2)): 0 or the errno
    // value of the close or the rename; the file is removed on a failure.
    int commit(const std::string& target);

private:
    int write_bytes(const void* data, size_t size);
    void discard();

    int fd_ = -1;
    std::string path_;
};

// A temporary folder of the program beside target (mode 0700), counted as
// written until own_temp_dir_done; 0 or the errno value.
int make_own_temp_dir(const std::string& target, std::string& path);
// The folder made by make_own_temp_dir was renamed or removed.
void own_temp_dir_done(const std::string& path);

}  // namespace orvid::platform
