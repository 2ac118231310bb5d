#include "fs/disc_folders.h"

#include <sys/stat.h>
#include <strings.h>

#include <cstdio>

#include "fs/file_times.h"
#include "fs/folder_listing.h"
#include "fs/node_info.h"
#include "fs/path_text.h"
#include "platform/dir_walk.h"
#include "platform/fs_node.h"

namespace orvid::fs {

namespace {

constexpr uint64_t kBlurayImageMin = 8589934592ull;  // an image must be larger

// The kinds of entry find_child looks for. A title's parts are any node that
// is no folder: one that cannot be read (a FIFO) is the title's, and its
// analysis says why, rather than the title ending before it unsaid.
enum class echild : uint8_t { folder, file, part };

bool kind_fits(uint32_t mode, echild want) {
    switch (want) {
        case echild::folder: return S_ISDIR(mode);
        case echild::file: return S_ISREG(mode);
        case echild::part: return !S_ISDIR(mode);
    }
    return false;
}

bool node_fits(const std::string& p, echild want) {
    platform::NodeStat st;
    return platform::stat_node(p, true, st) == 0 && kind_fits(st.mode, want);
}

// The entry of folder named name in any ASCII case (the exact spelling
// first), of the wanted kind (links followed); empty when there is none.
// With listed, the folder is read once for every question about it, and
// only an entry of the name (a link, or where the listing gives no kind) is
// looked at; a folder that cannot be listed (one that may only be searched)
// is asked for the exact spelling, then read as without.
std::string find_child(const std::string& folder, const std::string& name, echild want,
                       TListedFolders* listed) {
    if (listed) {
        const TFolderListing& l = listed->listing(folder);
        if (l.error == 0 && !l.stopped) {
            for (const TListedEntry* e : l.find_any_case(name)) {
                const std::string p = combine_path(folder, e->name);
                const uint32_t mode = platform::entry_kind_mode(e->kind);
                if (e->kind == platform::EntryKind::link || mode == 0 ? node_fits(p, want) : kind_fits(mode, want))
                    return p;
            }
            return {};
        }
    }
    const std::string exact = combine_path(folder, name);
    if (node_fits(exact, want)) return exact;
    platform::DirReader r;
    if (r.open(folder) != 0) return {};
    std::string entry;
    int err = 0;
    while (r.next(entry, err)) {
        if (entry.size() == name.size() && ::strcasecmp(entry.c_str(), name.c_str()) == 0) {
            const std::string p = combine_path(folder, entry);
            if (node_fits(p, want)) return p;
        }
    }
    return {};
}

bool holds_layout(const std::string& candidate, const char* sub, const char* a, const char* b,
                  TListedFolders* listed) {
    const std::string folder = find_child(candidate, sub, echild::folder, listed);
    return !folder.empty() && !find_child(folder, a, echild::file, listed).empty() &&
           !find_child(folder, b, echild::file, listed).empty();
}

bool search_up(std::string path, std::string& root, const char* sub, const char* a, const char* b,
               TListedFolders* listed) {
    if (file_exists(path, true)) path = exclude_trailing_delimiters(extract_file_dir(path));
    if (!directory_exists(path, true)) return false;
    std::vector<std::string> parts;
    const EPathKind kind = split_path_components(path, parts);
    for (size_t n = parts.size(); n >= 1; --n) {
        std::vector<std::string> head(parts.begin(), parts.begin() + static_cast<std::ptrdiff_t>(n));
        const std::string candidate = join_path_components(head, kind);
        if (holds_layout(candidate, sub, a, b, listed)) {
            root = candidate;
            return true;
        }
    }
    return false;
}

}  // namespace

bool find_bluray_root(const std::string& path, std::string& root, TListedFolders* listed) {
    root.clear();
    if (path.empty()) return false;
    const std::string full = expand_universal_path(path);
    if (file_exists(full, true)) {
        std::string ext = extract_file_ext(full, true, true);
        for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        uint64_t size = 0;
        if (ext == "iso" && try_get_file_size(full, size) && size > kBlurayImageMin) {
            root = full;
            return true;
        }
    }
    return search_up(full, root, "BDMV", "index.bdmv", "MovieObject.bdmv", listed);
}

bool find_dvd_root(const std::string& path, std::string& root, TListedFolders* listed) {
    root.clear();
    if (path.empty()) return false;
    return search_up(expand_universal_path(path), root, "VIDEO_TS", "VIDEO_TS.IFO", "VTS_01_0.IFO", listed);
}

bool list_dvd_title_files(const std::string& root, int32_t title, std::vector<std::string>& files,
                          TListedFolders* listed) {
    files.clear();
    const std::string folder = find_child(root, "VIDEO_TS", echild::folder, listed);
    if (folder.empty()) return false;
    if (title == 0) {
        const std::string menu = find_child(folder, "VIDEO_TS.VOB", echild::part, listed);
        if (!menu.empty()) files.push_back(menu);
        return !files.empty();
    }
    for (int part = 1; part <= 9; ++part) {
        char name[32];
        std::snprintf(name, sizeof name, "VTS_%.2d_%d.VOB", title, part);
        const std::string p = find_child(folder, name, echild::part, listed);
        if (p.empty()) break;
        files.push_back(p);
    }
    return !files.empty();
}

}  // namespace orvid::fs
