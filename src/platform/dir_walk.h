// src/platform/dir_walk.h
#pragma once
#include <cstdint>
#include <string>

#include "platform/fs_node.h"

namespace orvid::platform {

// What a listing says an entry is (its d_type), before any look at it;
// unknown where the file system does not say.
enum class EntryKind : uint8_t { unknown, file, folder, link, fifo, socket, char_device, block_device };
// The stat type bits of a kind (S_IFREG, ...); 0 for unknown.
uint32_t entry_kind_mode(EntryKind kind);
// The kind of stat type bits.
EntryKind entry_kind_of_mode(uint32_t mode);

// One folder listed entry by entry (opendir/readdir), "." and ".." left out.
// Each entry may be described with fstatat against the open folder, without
// following a link (lstat) and, for links, once more following it.
// Belongs to one thread; the folder stays open until the object goes.
class DirReader {
public:
    DirReader() = default;
    ~DirReader();
    DirReader(const DirReader&) = delete;
    DirReader& operator=(const DirReader&) = delete;

    // 0 or the errno of opening the folder.
    int open(const std::string& folder);
    bool is_open() const { return dir_ != nullptr; }
    // The next name; false at the end (err 0) or on a failure (err set).
    bool next(std::string& name, int& err);
    // The same with the entry's kind as the listing gives it.
    bool next(std::string& name, int& err, EntryKind& kind);
    // fstatat of a name of this folder.
    int stat_entry(const std::string& name, bool follow, NodeStat& out) const;
    void close();

private:
    void* dir_ = nullptr;  // DIR*
};

}  // namespace orvid::platform
