// src/fs/folder_listing.h
#pragma once
// Folders read once for a piece of work that asks many questions of the
// same folders (an addition of thousands of files looks for disc layouts
// above each of them and for the numbered parts beside each): a folder is
// listed at its first question, with each entry's kind as the listing gives
// it (looked at without following a link where the file system does not
// say), and every later question about it is answered from that listing.
// A listing is a picture of the folder when it was read: it serves one piece
// of work, not the program's life.
//
// One thread uses a TListedFolders at a time.
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/dir_walk.h"

namespace orvid::fs {

struct TListedEntry {
    std::string name;
    platform::EntryKind kind = platform::EntryKind::unknown;  // the node itself, a link not followed
};

class TFolderListing {
public:
    // 0, or the errno that ended the read (then the entries are what came
    // before it; an open that failed gives none).
    int error = 0;
    // Cut short by the caller's stop (see TListedFolders::set_stop).
    bool stopped = false;
    // In the order a file manager shows their names (fs/name_order.h),
    // folders among the files; a read cut short keeps the order it read.
    std::vector<TListedEntry> entries;

    // The entries whose names equal name in any ASCII letter case, the
    // exact spelling first.
    std::vector<const TListedEntry*> find_any_case(std::string_view name) const;
    // The names of the entries that are neither folders nor links nor
    // hidden (a leading "."), sorted by their bytes: what a search for a
    // file's numbered parts looks through.
    const std::vector<std::string>& plain_file_names() const;

private:
    mutable std::unordered_multimap<std::string, size_t> by_lower_;
    mutable bool indexed_ = false;
    mutable std::unique_ptr<std::vector<std::string>> plain_names_;
};

class TListedFolders {
public:
    // The listing of folder (as spelled; "" is the current folder), read at
    // the first ask.
    const TFolderListing& listing(const std::string& folder);
    // Checked every few hundred entries while a folder is read: true cuts
    // the read short (the listing says stopped).
    void set_stop(std::function<bool()> stop) { stop_ = std::move(stop); }

private:
    std::map<std::string, TFolderListing> folders_;
    std::function<bool()> stop_;
};

// Reads a folder whole (see TListedFolders); stop may be empty.
TFolderListing list_folder(const std::string& folder, const std::function<bool()>& stop = {});

}  // namespace orvid::fs
