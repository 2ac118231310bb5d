// src/update/update_targets.cpp
#include "update/update_targets.h"

#include <algorithm>
#include <mutex>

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

// "/"-separated names of an absolute path with "." and ".." taken out; ".."
// at the root stays at the root.
std::vector<std::string> lexical_names(const std::string& path) {
    std::vector<std::string> names;
    size_t i = 0;
    while (i <= path.size()) {
        const size_t end = std::min(path.find('/', i), path.size());
        const std::string name = path.substr(i, end - i);
        if (name == "..") {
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

// The files that decide what the program trusts and runs: the deployment
// file (servers and the keys that check every answer) and the settings (the
// engine folder). They lie in the program's data folder, where engine packs
// are placed and unpacked, but no answer replaces them: a leaked key could
// otherwise make itself trusted for good. as_folder: whether target is, or
// holds, one of them.
bool reaches_trust_file(const std::string& target, bool as_folder) {
    for (const char* file : {kDeploymentFilePath, settings::kSettingsFilePath}) {
        const std::string f = resolve_update_target(fs::expand_path(file, true));
        if (f.empty()) continue;
        if (as_folder ? inside_or_same(f, target) : target == f) return true;
    }
    return false;
}

}  // namespace

std::string resolve_update_target(const std::string& path, bool as_folder) {
    if (path.empty() || path.front() != '/') return std::string();
    const std::vector<std::string> names = lexical_names(path);
    if (names.empty()) return "/";
    // The parents, longest existing one first; the last name is kept but
    // for a folder.
    for (size_t n = as_folder ? names.size() : names.size() - 1;; --n) {
        std::string real;
        if (platform::real_path(joined(names, n), real) == 0 && !real.empty()) {
            // What follows a resolved link may hold ".." again only in the
            // link's text, which realpath took out; the rest is plain names.
            if (real.size() > 1 && real.back() == '/') real.pop_back();
            for (size_t i = n; i < names.size(); ++i) real += (real == "/" ? "" : "/") + names[i];
            return real;
        }
        // A name that is there but leads nowhere (a dangling or looping
        // link): where a write through it would go is unknown.
        platform::NodeStat st;
        if (n > 0 && platform::stat_node(joined(names, n), false, st) == 0) return std::string();
        if (n == 0) break;
    }
    return joined(names, names.size());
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

bool update_target_allowed(const std::string& path, std::string* resolved, bool as_folder) {
    return update_target_inside(path, update_target_folders(), resolved, as_folder);
}

}  // namespace orvid::update
