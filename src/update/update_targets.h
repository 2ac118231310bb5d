// src/update/update_targets.h
#pragma once
#include <string>
#include <vector>

// Where a signed update answer may place or remove files. A signing key can
// leak: what an answer makes the program write, unpack, delete or run must
// stay inside the folders the program owns.
namespace orvid::update {

// The folders the program owns, expanded: its data folder
// ("%programdata%/Yuq/orvid/1", which holds the engine and language folders
// by default), the engine folder the settings name, the language folder of
// the translation parser, the report tool's folder and the program's own
// folder (program_folder_for_updates). Unless a test named others
// (set_update_target_folders). Any thread.
std::vector<std::string> update_target_folders();
// Replaces the list above (empty: the program's folders again). For tests.
void set_update_target_folders(std::vector<std::string> folders);

// The path as it reaches the file system: "." and ".." taken out of the
// text, then the longest existing leading part resolved through its links
// (so a link on the way cannot lead elsewhere); the last name itself is
// kept as it is (a link there is replaced or deleted, not followed), unless
// the path is a folder to write into (as_folder). Empty for a path that is
// not absolute or that passes through a link leading nowhere.
std::string resolve_update_target(const std::string& path, bool as_folder = false);

// True when path, resolved as above, is one of folders or lies below one
// of them (each folder resolved the same way), and is not one of the files
// that decide what the program trusts (the deployment file, the settings).
// A folder to unpack into may hold them: what the pack puts there is checked
// name by name (update_target_replaces_trust_file). resolved (optional)
// gets the resolved path.
bool update_target_inside(const std::string& path, const std::vector<std::string>& folders,
                          std::string* resolved = nullptr, bool as_folder = false);

// True when writing or replacing path (a file, or a folder with all it
// holds) would replace the deployment file or the settings, or when path
// cannot be resolved.
bool update_target_replaces_trust_file(const std::string& path);

// The rule against the program's folders.
bool update_target_allowed(const std::string& path, std::string* resolved = nullptr, bool as_folder = false);

}  // namespace orvid::update
