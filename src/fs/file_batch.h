// src/fs/file_batch.h
#pragma once
// Files replaced (or deleted) together, each atomically as save_file_bytes
// replaces one, with one wait for the drive for the lot rather than two for
// each file: each new content is written under its temporary name beside
// its file and its write-back started, then all of them are synced (the
// drive's journal commits once for many), renamed over their files and the
// deletions made, in the order given, and each folder is synced once. A
// failure of one file leaves its old content whole and touches none of the
// others; a file given twice ends with its last content. Missing folders
// are made; the permission bits of a replaced file are kept.
//
// One batch belongs to one thread. Each call that the drive answers calls
// step (when given): a drive that does not answer holds the batch in a
// call, and whoever watches the steps sees it stand still.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace orvid::fs {

class TFileBatch {
public:
    explicit TFileBatch(std::function<void()> step = {});
    ~TFileBatch();
    TFileBatch(const TFileBatch&) = delete;
    TFileBatch& operator=(const TFileBatch&) = delete;

    // The file at path is to hold bytes: written under its temporary name
    // now, in its place at commit. Its index among the files given.
    size_t put(const std::string& path, std::string_view bytes);
    // The file at path is to go at commit (one that is not there is gone).
    size_t erase(const std::string& path);
    size_t size() const;
    // Puts every file given in place: the system's reason of each (an errno
    // value, 0 when done), by index. The batch is empty afterwards.
    std::vector<int> commit();

private:
    struct TEntry;
    void stepped() const;

    std::function<void()> Fstep;
    std::vector<TEntry> Fentries;
};

}  // namespace orvid::fs
