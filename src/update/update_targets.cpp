// src/update/update_targets.cpp
#include "update/update_targets.h"

#include <algorithm>
#include <mutex>
#include <unordered_set>

#include "engine/engine_preparation.h"
#include "fs/known_folders.h"
#include "fs/path_text.h"
#include "l10n/translation_sources.h"
#include "platform/fs_node.h"
#include "settings/orvid_settings.h"
#include "update/deployment.h"
#include "update/report_starter.h"
#include "update/update_protocol.h"

namespace orvid::update {

namespace {

std::mutex g_folders_lock;
std::vector<std::string> g_folders;  // set by a test; empty: the program's

// The "/"-separated names of a path, empty ones and "." left out; with
// lexical, ".." takes out the name before it (at the root it stays there),
// else it is kept, for where it leads depends on the links before it.
std::vector<std::string> path_names(const std::string& path, bool lexical) {
    std::vector<std::string> names;
    size_t i = 0;
    while (i <= path.size()) {
        const size_t end = std::min(path.find('/', i), path.size());
        const std::string name = path.substr(i, end - i);
        if (lexical && name == "..") {
            if (!names.empty()) names.pop_back();
        } else if (!name.empty() && name != ".") {
            names.push_back(name);
        }
        i = end + 1;
    }
    return names;
}

std::string joined(const std::vector<std::string>& names, size_t count) {
    std::string out;
    for (size_t i = 0; i < count; ++i) out += "/" + names[i];
    return out.empty() ? "/" : out;
}

bool inside_or_same(const std::string& target, const std::string& root) {
    return target == root ||
           (target.size() > root.size() && target.compare(0, root.size(), root) == 0 && target[root.size()] == '/');
}

// The names of an absolute path as the system reaches them: the longest
// existing leading part resolved as it walks it (a link, then a ".." after
// it), the names after it added as they stand, their ".." taking out the
// name before. The last name is kept but when whole. Empty when a name
// there leads nowhere (a dangling or looping link): where a write through it
// would go is unknown.
std::string reached(const std::vector<std::string>& names, bool whole) {
    if (names.empty()) return "/";
    for (size_t n = whole ? names.size() : names.size() - 1;; --n) {
        std::string real;
        if (platform::real_path(joined(names, n), real) == 0 && !real.empty()) {
            std::vector<std::string> out = path_names(real, true);
            for (size_t i = n; i < names.size(); ++i) {
                if (names[i] != "..")
                    out.push_back(names[i]);
                else if (!out.empty())
                    out.pop_back();
            }
            return joined(out, out.size());
        }
        platform::NodeStat st;
        if (n == 0 || platform::stat_node(joined(names, n), false, st) == 0) return std::string();
    }
}

}  // namespace

std::vector<std::string> names_read_through(const std::string& file) {
    if (file.empty()) return {};
    const std::string cwd = file.front() == '/' ? std::string() : platform::current_dir();
    if (file.front() != '/' && cwd.empty()) return {};
    // The names still to walk, the next one last; a link's text takes its
    // place there, as the system reads it.
    std::vector<std::string> todo = path_names(cwd.empty() ? file : cwd + "/" + file, false);
    std::reverse(todo.begin(), todo.end());
    std::vector<std::string> at;  // the folder reached, as names
    struct Seen {
        std::string name;
        bool link;
    };
    std::vector<Seen> seen;
    int links = 0;
    while (!todo.empty()) {
        std::string name = std::move(todo.back());
        todo.pop_back();
        if (name == "..") {  // climbs from where the walk is: after a link, from where it led
            if (!at.empty()) at.pop_back();
            continue;
        }
        at.push_back(std::move(name));
        std::string path = joined(at, at.size()), text;
        const bool link = platform::read_link(path, text) == 0 && !text.empty();
        seen.push_back({std::move(path), link});
        // A name that is not there yet, or no folder, is walked on as if it
        // were one: an answer must not create what would lead the read
        // elsewhere either.
        if (!link) continue;
        if (++links > 40) break;  // the system's own bound on links in one walk: a loop
        at.pop_back();
        if (text.front() == '/') at.clear();
        const std::vector<std::string> more = path_names(text, false);
        todo.insert(todo.end(), more.rbegin(), more.rend());
    }
    // A folder (no link) that another name lies below is left out: whatever
    // holds that name holds it too. The walk enters a folder name by name,
    // so the folder of each name is a name of the walk.
    std::unordered_set<std::string> holders, kept;
    for (const auto& s : seen) holders.insert(s.name.substr(0, std::max<size_t>(s.name.rfind('/'), 1)));
    std::vector<std::string> out;
    for (const auto& s : seen)
        if ((s.link || !holders.contains(s.name)) && kept.insert(s.name).second) out.push_back(s.name);
    return out;
}

namespace {

// The files that decide what the program trusts and runs: the deployment
// files (servers and the keys that check every answer), the key and CA files
// they name, wherever those lie, and the settings (the engine folder). They
// may lie in the program's data folder, where engine packs are placed and
// unpacked, but no answer replaces them: a leaked key could otherwise make
// itself trusted for good, or lock the maker's own key out. as_folder:
// whether target is, or holds, one of them.
bool reaches_trust_file(const std::string& target, bool as_folder) {
    std::vector<std::string> files = deployment_trust_files();
    files.push_back(fs::expand_path(settings::kSettingsFilePath, true));
    for (const auto& file : files)
        for (const auto& f : names_read_through(file))
            if (as_folder ? inside_or_same(f, target) : target == f) return true;
    return false;
}

}  // namespace

std::string resolve_update_target(const std::string& path, bool as_folder) {
    if (path.empty() || path.front() != '/') return std::string();
    // Some writes take ".." out of the text first (unpacking, making the
    // folders on the way), others leave it to the system: a path that leads
    // elsewhere the one way than the other, a ".." climbing back over a link,
    // cannot be judged.
    const std::vector<std::string> names = path_names(path, false);
    const bool whole = as_folder || (!names.empty() && names.back() == "..");
    const std::string by_system = reached(names, whole);
    return by_system == reached(path_names(path, true), as_folder) ? by_system : std::string();
}

bool update_target_inside(const std::string& path, const std::vector<std::string>& folders, std::string* resolved,
                          bool as_folder) {
    const std::string target = resolve_update_target(path, as_folder);
    if (resolved) *resolved = target;
    if (target.empty() || (!as_folder && reaches_trust_file(target, false))) return false;
    for (const auto& folder : folders) {
        // A folder that is a link counts as where it leads.
        const std::string root = resolve_update_target(folder, true);
        if (root.empty() || root == "/") continue;  // the whole file system is nobody's folder
        if (inside_or_same(target, root)) return true;
    }
    return false;
}

void set_update_target_folders(std::vector<std::string> folders) {
    std::lock_guard g(g_folders_lock);
    g_folders = std::move(folders);
}

std::vector<std::string> update_target_folders() {
    {
        std::lock_guard g(g_folders_lock);
        if (!g_folders.empty()) return g_folders;
    }
    std::vector<std::string> out;
    auto add = [&](const std::string& folder) {
        const std::string f = fs::expand_path(folder, true);
        if (!f.empty()) out.push_back(f);
    };
    add(fs::extract_file_dir(kDeploymentFilePath, false));
    add(engine::engine_path());
    l10n::ITranslationParserPtr parser;
    if (l10n::get_translation_parser(parser) && parser) add(parser->local_path());
    add(fs::combine_path(fs::get_known_folder(fs::KF_USER_APPDATA), kReportToolFolder));
    add(program_folder_for_updates());
    return out;
}

bool update_target_replaces_trust_file(const std::string& path) {
    const std::string target = resolve_update_target(path);
    return target.empty() || reaches_trust_file(target, true);
}

bool update_target_is_trust_file(const std::string& path) {
    const std::string target = resolve_update_target(path);
    return !target.empty() && reaches_trust_file(target, false);
}

bool update_target_allowed(const std::string& path, std::string* resolved, bool as_folder) {
    return update_target_inside(path, update_target_folders(), resolved, as_folder);
}

}  // namespace orvid::update
