// src/fs/folder_listing.cpp
#include "fs/folder_listing.h"

#include <algorithm>

#include "fs/name_order.h"

namespace orvid::fs {

namespace {

std::string lower_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// How often a long read looks at the caller's stop.
constexpr size_t kStopCheckEvery = 256;

}  // namespace

std::vector<const TListedEntry*> TFolderListing::find_any_case(std::string_view name) const {
    if (!indexed_) {
        by_lower_.reserve(entries.size());
        for (size_t i = 0; i < entries.size(); ++i) by_lower_.emplace(lower_ascii(entries[i].name), i);
        indexed_ = true;
    }
    std::vector<const TListedEntry*> out;
    const auto [from, to] = by_lower_.equal_range(lower_ascii(name));
    for (auto it = from; it != to; ++it) out.push_back(&entries[it->second]);
    std::stable_partition(out.begin(), out.end(), [&](const TListedEntry* e) { return e->name == name; });
    return out;
}

const std::vector<std::string>& TFolderListing::plain_file_names() const {
    if (!plain_names_) {
        plain_names_ = std::make_unique<std::vector<std::string>>();
        for (const TListedEntry& e : entries) {
            if (e.kind == platform::EntryKind::folder || e.kind == platform::EntryKind::link) continue;
            if (e.name.size() > 1 && e.name[0] == '.') continue;
            plain_names_->push_back(e.name);
        }
        std::sort(plain_names_->begin(), plain_names_->end());
    }
    return *plain_names_;
}

TFolderListing list_folder(const std::string& folder, const std::function<bool()>& stop) {
    TFolderListing out;
    platform::DirReader reader;
    if (const int err = reader.open(folder.empty() ? std::string(".") : folder); err != 0) {
        out.error = err;
        return out;
    }
    TListedEntry e;
    int err = 0;
    while (reader.next(e.name, err, e.kind)) {
        // A file system that does not give kinds: the entry itself is looked
        // at, a link not followed (that look stays on this folder's drive).
        if (e.kind == platform::EntryKind::unknown) {
            platform::NodeStat st;
            if (reader.stat_entry(e.name, false, st) == 0) e.kind = platform::entry_kind_of_mode(st.mode);
        }
        out.entries.push_back(e);
        if (stop && out.entries.size() % kStopCheckEvery == 0 && stop()) {
            out.stopped = true;
            return out;
        }
    }
    out.error = err;
    // Once for all who ask: the files a folder brings come in the order its
    // names are shown, not in the order the file system keeps them.
    const std::vector<size_t> order =
        shown_order(out.entries, [](const TListedEntry& x) -> std::string_view { return x.name; });
    std::vector<TListedEntry> sorted;
    sorted.reserve(order.size());
    for (const size_t i : order) sorted.push_back(std::move(out.entries[i]));
    out.entries = std::move(sorted);
    return out;
}

const TFolderListing& TListedFolders::listing(const std::string& folder) {
    if (auto it = folders_.find(folder); it != folders_.end()) return it->second;
    return folders_.emplace(folder, list_folder(folder, stop_)).first->second;
}

}  // namespace orvid::fs
