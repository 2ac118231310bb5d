// src/engine/source_walk.cpp
#include "engine/source_walk.h"

#include <cerrno>
#include <unordered_set>

#include "base/core_interfaces.h"
#include "base/utf16.h"
#include "engine/drive_looks.h"
#include "fs/disc_folders.h"
#include "fs/mount_points.h"
#include "fs/node_info.h"
#include "fs/path_text.h"
#include "platform/fs_node.h"
#include "platform/sys_error.h"

namespace orvid::engine {

std::string source_title_of(const std::string& path) {
    return base::utf8_from_legacy_bytes(fs::extract_file_base_name(path, true));
}

namespace {

// A name for the refusals: readable whatever bytes it holds.
std::string shown_name(const std::string& path) {
    return base::utf8_sanitize(fs::extract_file_name(fs::exclude_trailing_delimiters(path)));
}

// A source is known by the files it leads to, not by the way to them: a
// link, or a path through a linked folder, names the file at the end, so
// that the list finds the same file under one spelling whichever way it
// came. The path, not the node: a drive that comes back or a FUSE drive
// that numbers its inodes anew leaves the path of a file (and of a disc
// folder) as it was. A path that cannot be resolved stays as spelled; it is
// refused later with its reason.
void known_by_target(std::vector<std::string>& medias) {
    for (std::string& m : medias)
        if (std::string real; platform::real_path(m, real) == 0) m = std::move(real);
}

// The paths under folder, spelled under real (its resolved path) instead.
void rebase(std::vector<std::string>& medias, const std::string& folder, const std::string& real) {
    if (real.empty() || real == folder) return;
    const std::string prefix = fs::include_trailing_delimiter(folder);
    for (std::string& m : medias)
        if (m.starts_with(prefix)) m = fs::combine_path(real, m.substr(prefix.size()));
}

}  // namespace

TSourceWalk::TSourceWalk(TSourceWalkSink sink) : sink_(std::move(sink)) {
    folders_.set_stop([this] { return stopped(); });
}

TSourceWalk::~TSourceWalk() = default;

bool TSourceWalk::stopped() {
    if (!stopped_ && sink_.stopped && sink_.stopped()) stopped_ = true;
    return stopped_;
}

void TSourceWalk::refuse(std::string why) {
    if (sink_.refused) sink_.refused(std::move(why));
}

bool TSourceWalk::walk(const std::vector<std::string>& paths, bool expand_folders) {
    if (sink_.listed) sink_.listed(static_cast<int64_t>(paths.size()));
    for (const std::string& path : paths) {
        if (stopped()) return false;
        classify(path, expand_folders, true);
    }
    return !stopped();
}

std::vector<THeldLinks> TSourceWalk::held_links() const {
    std::vector<THeldLinks> out;
    for (const auto& [drive, links] : held_) out.push_back({drive, links});
    return out;
}

void TSourceWalk::classify(const std::string& path, bool expand, bool count) {
    const auto looked = [&] {
        if (count && sink_.looked) sink_.looked();
    };
    TMedia_source src;
    const std::string name = shown_name(path);
    if (src.init_type(path, &folders_)) {
        looked();
        if (src.source_type == eMediaSourceType::media_source_dvd) {
            const std::string root = src.first_media();
            bool any = false;
            for (int32_t i = 1; i <= 99 && !stopped(); ++i) {
                std::vector<std::string> files;
                if (!fs::list_dvd_title_files(root, i, files, &folders_) || files.empty()) break;
                TMedia_source title = src;
                title.display_title = base::translate_fmt("%s - DVD title #%d", {source_title_of(path), i});
                title.medias = files;
                known_by_target(title.medias);
                title.playlist_id = i;
                any = true;
                if (sink_.source) sink_.source(std::move(title));
            }
            if (!any) refuse(base::translate_fmt("The DVD folder \"%s\" holds no title", {name}));
        } else if (src.source_type == eMediaSourceType::media_source_bluray) {
            known_by_target(src.medias);
            if (sink_.bluray) sink_.bluray(std::move(src));
        } else {
            // Titled by the name the user gave (a link's own), known by the
            // file it leads to.
            known_by_target(src.medias);
            src.display_title = source_title_of(path);
            if (sink_.source) sink_.source(std::move(src));
        }
    } else if (!fs::is_plain_directory(fs::get_file_attributes(path, true, true))) {
        looked();
        // Something that is there but no file (a FIFO, a socket, a device)
        // is named for what it is: it would only hold an analysis up. A path
        // the system gives up on (a loop of links, more links than it
        // follows) says so too; only a missing one is just not there.
        int err = 0;
        const std::string why = fs::regular_file_refusal(path, &err);
        if (!why.empty() && err != ENOENT && err != ENOTDIR)
            refuse(source_unreadable_text(name, why));
        else
            refuse(base::translate_fmt("\"%s\" is no file or folder that can be read", {name}));
    } else if (!expand) {
        looked();
        refuse(base::translate_fmt("The folder \"%s\" is no DVD or Blu-ray folder", {name}));
    } else {
        // Spelled as the layout search spelled it, so that it is read once.
        const std::string folder = fs::exclude_trailing_delimiters(path);
        walk_folder(folder.empty() ? std::string("/") : folder, count);
    }
}

void TSourceWalk::walk_folder(const std::string& folder, bool counted) {
    const std::string shown = shown_name(folder);
    const fs::TFolderListing& listing = folders_.listing(folder);
    if (listing.stopped) return;
    if (listing.entries.empty() && listing.error != 0) {
        if (counted && sink_.looked) sink_.looked();
        refuse(base::translate_fmt("The folder \"%s\" cannot be read: %s", {shown, platform::errno_text(listing.error)}));
        return;
    }
    // The folder's own name gives its place in the count to its entries'.
    if (sink_.listed) sink_.listed(static_cast<int64_t>(listing.entries.size()) - (counted ? 1 : 0));
    std::string real_folder;
    platform::real_path(folder, real_folder);
    // The files that a join found already (its numbered parts): one source.
    std::unordered_set<std::string> joined;
    bool any_media = false;
    for (const fs::TListedEntry& e : listing.entries) {
        if (stopped()) return;
        if (sink_.looked) sink_.looked();
        // Hidden files and names of no video or audio stay out unsaid, as
        // subfolders do.
        if (e.name.size() > 1 && e.name[0] == '.') continue;
        if (e.kind == platform::EntryKind::folder || !is_media_file_name(e.name)) continue;
        any_media = true;
        const std::string path = fs::combine_path(folder, e.name);
        if (joined.count(path)) continue;
        switch (e.kind) {
            case platform::EntryKind::file: {
                TMedia_source src;
                src.init_listed_file(folder, e.name, folders_);
                if (src.source_type == eMediaSourceType::media_source_bluray) {
                    rebase(src.medias, folder, real_folder);
                    if (sink_.bluray) sink_.bluray(std::move(src));
                    break;
                }
                // A join is titled by its first part, whichever part the
                // listing gave first.
                if (src.source_type == eMediaSourceType::media_source_concat)
                    joined.insert(src.medias.begin(), src.medias.end());
                src.display_title = source_title_of(src.first_media());
                rebase(src.medias, folder, real_folder);
                if (sink_.source) sink_.source(std::move(src));
                break;
            }
            case platform::EntryKind::link: {
                // Where it leads, without waiting on a drive that does not
                // answer: a link onto one waits for it apart.
                if (!placing_) placing_ = std::make_unique<TDrivePlacing>(fs::mount_points());
                const fs::TPathPlace place = placing_->place(path);
                if (!place.placed) {
                    held_[place.reached].push_back(path);
                    break;
                }
                classify(path, false, false);
                break;
            }
            case platform::EntryKind::unknown:
                // Not told by the listing, nor by a look at the entry.
                classify(path, false, false);
                break;
            default:
                // A FIFO, a socket, a device: named for what it is.
                refuse(source_unreadable_text(
                    shown_name(path), fs::regular_file_refusal(platform::entry_kind_mode(e.kind))));
                break;
        }
    }
    if (!any_media)
        refuse(base::translate_fmt("The folder \"%s\" is no DVD or Blu-ray folder and holds no video or audio file",
                                   {shown}));
}

}  // namespace orvid::engine
