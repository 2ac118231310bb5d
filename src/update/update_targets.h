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
// not absolute, that passes through a link leading nowhere, or whose ".."
// climbs back over a link (the system, walking the link first, would reach
// another place than the text says).
std::string resolve_update_target(const std::string& path, bool as_folder = false);

// The names the system reads file through (a relative one counts from the
// current folder), in the form resolve_update_target gives: each name it
// walks as the system walks it, a link's text in the link's place (so a
// ".." after a link climbs from where the link leads), up to 40 links (a
// loop ends there). The links on the way and at the end, the folders a ".."
// climbs out of and the file itself are named; a folder that holds another
// of these names is not (whatever holds that name holds it). Names that are
// not there yet are walked as folders: creating one must not lead the read
// elsewhere either. Empty for an empty path.
std::vector<std::string> names_read_through(const std::string& file);

// True when path, resolved as above, is one of folders or lies below one
// of them (each folder resolved the same way), and is not one of the files
// that decide what the program trusts: the deployment files, every key file
// and CA file they name (wherever it lies: each name it is read through,
// names_read_through), the settings. A folder to unpack into may hold them: what the pack
// puts there is checked name by name (update_target_replaces_trust_file).
// resolved (optional) gets the resolved path.
bool update_target_inside(const std::string& path, const std::vector<std::string>& folders,
                          std::string* resolved = nullptr, bool as_folder = false);

// True when writing or replacing path (a file, or a folder with all it
// holds) would replace one of the files above, or when path cannot be
// resolved.
bool update_target_replaces_trust_file(const std::string& path);
// True when path resolves to one of the files above: what a refusal of it
// says instead of lying outside the program's folders.
bool update_target_is_trust_file(const std::string& path);
// How such a refusal says why, after the path.
inline constexpr const char* kTrustFileRefusal =
    "is a file the program trusts (a deployment file, a key or CA file it names, or the settings)";

// The rule against the program's folders.
bool update_target_allowed(const std::string& path, std::string* resolved = nullptr, bool as_folder = false);

}  // namespace orvid::update
