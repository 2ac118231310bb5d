/*
 * Turns a known-folder code, a file name or a text with "~" and %NAME% marks into a path on this
 * machine. A code is answered by the switch in get_known_folder or else by its row in kFolders,
 * which folder_of_row resolves anew at each call. The path functions join names onto that folder,
 * except for KF_SEARCH_PATH, which leads through search_file to find_in and its walk over $PATH.
 * expand_path looks a mark up among the folder names (if asked to), then in the environment, then
 * in mapped_environment_name. The name dictionary is built at its first use and kept.
 */
#include "fs/known_folders.h"

#include <climits>
#include <unordered_map>

#include "fs/environment.h"
#include "fs/node_info.h"
#include "fs/path_text.h"
#include "platform/env.h"
#include "platform/fs_node.h"
#include "platform/xdg.h"

namespace orvid::fs {

namespace {

// Chooses how folder_of_row gets the start of a path. public_dir needs no key in its rows because
// the PUBLICSHARE key is written into the switch, and fixed asks the platform nothing.
enum class FolderBase : unsigned char { home, user_dir, public_dir, data_home, config_home, fixed };

// One row of the folder table: where the folder starts and the sub-path
// joined on it.
struct TOSFolderRec {
    Tknown_folder ID;
    FolderBase base;
    const char* key;  // user_dir: the XDG key; fixed: the path
    const char* fallback;  // user_dir: the folder name under $HOME
    // The sub-path joined on the base, or "" for the base itself. It must not be null, since
    // folder_of_row reads its first character.
    const char* pfx;
};

// Holds a row for each code except KF_LAST_ENUM and the four that get_known_folder answers in its
// switch. Rows are found by ID, so their order is free, but a new code with neither a row nor a
// case resolves to "".
constexpr TOSFolderRec kFolders[] = {
    {KF_USER_ROOT, FolderBase::home, "", "", ""},
    {KF_USER_DOCUMENTS, FolderBase::user_dir, "DOCUMENTS", "Documents", ""},
    {KF_USER_PICTURES, FolderBase::user_dir, "PICTURES", "Pictures", ""},
    {KF_USER_MUSIC, FolderBase::user_dir, "MUSIC", "Music", ""},
    {KF_USER_VIDEOS, FolderBase::user_dir, "VIDEOS", "Videos", ""},
    {KF_USER_DOWNLOADS, FolderBase::user_dir, "DOWNLOAD", "Downloads", ""},
    {KF_USER_RINGTONES, FolderBase::user_dir, "MUSIC", "Music", "Ringtones"},
    {KF_USER_PODCASTS, FolderBase::user_dir, "MUSIC", "Music", "Podcasts"},
    {KF_USER_NOTIFICATIONS, FolderBase::user_dir, "MUSIC", "Music", "Notifications"},
    {KF_USER_ALARMS, FolderBase::user_dir, "MUSIC", "Music", "Alarms"},
    {KF_USER_DESKTOP, FolderBase::user_dir, "DESKTOP", "Desktop", ""},
    {KF_USER_APPDATA, FolderBase::config_home, "", "", ""},
    {KF_USER_LOCAL_APPDATA, FolderBase::data_home, "", "", ""},
    {KF_COMMON_ROOT, FolderBase::public_dir, "", "", ""},
    {KF_COMMON_DOCUMENTS, FolderBase::public_dir, "", "", "Documents"},
    {KF_COMMON_PICTURES, FolderBase::public_dir, "", "", "Pictures"},
    {KF_COMMON_MUSICS, FolderBase::public_dir, "", "", "Music"},
    {KF_COMMON_VIDEOS, FolderBase::public_dir, "", "", "Videos"},
    {KF_COMMON_DOWNLOADS, FolderBase::public_dir, "", "", "Documents"},
    {KF_COMMON_RINGTONES, FolderBase::public_dir, "", "", "Music/Ringtones"},
    {KF_COMMON_PODCASTS, FolderBase::public_dir, "", "", "Music/Podcasts"},
    {KF_COMMON_NOTIFICATIONS, FolderBase::public_dir, "", "", "Music/Notifications"},
    {KF_COMMON_ALARMS, FolderBase::public_dir, "", "", "Music/Alarms"},
    {KF_COMMON_DESKTOP, FolderBase::public_dir, "", "", "Desktop"},
    {KF_COMMON_APPDATA, FolderBase::data_home, "", "", ""},
    {KF_PROGRAMFILES32, FolderBase::fixed, "/opt", "", ""},
    {KF_PROGRAMFILES64, FolderBase::fixed, "/opt", "", ""},
    {KF_DCIM, FolderBase::user_dir, "PICTURES", "Pictures", "DCIM"},
    {KF_ROOT, FolderBase::fixed, "/", "", ""},
    {KF_SYSTEM, FolderBase::fixed, "/usr/bin", "", ""},
    {KF_FONTS, FolderBase::fixed, "/usr/share/fonts", "", ""},
    {KF_USER_START_MENU, FolderBase::data_home, "", "", "applications"},
    {KF_USER_APPS, FolderBase::data_home, "", "", "applications"},
    {KF_COMMON_START_MENU, FolderBase::fixed, "/usr/share/applications", "", ""},
    {KF_COMMON_APPS, FolderBase::fixed, "/usr/share/applications", "", ""},
};

// Finds the base, then joins the sub-path. For KF_USER_RINGTONES the base is the MUSIC folder, so
// with /home/u/Music the result is /home/u/Music/Ringtones.
std::string folder_of_row(const TOSFolderRec& row) {
    std::string base;
    switch (row.base) {
        case FolderBase::home: base = platform::home_dir(); break;
        case FolderBase::user_dir: base = platform::xdg_user_dir(row.key, row.fallback); break;
        case FolderBase::public_dir: base = platform::xdg_user_dir("PUBLICSHARE", "Public"); break;
        case FolderBase::data_home: base = platform::xdg_data_home(); break;
        case FolderBase::config_home: base = platform::xdg_config_home(); break;
        case FolderBase::fixed: base = row.key; break;
    }
    // A base that cannot be found makes the whole result empty; otherwise the sub-path would be
    // joined on nothing and no longer name a place under that base.
    if (base.empty()) return {};
    return *row.pfx ? combine_path(base, row.pfx) : base;
}

// The position of a name is its enum value, because TKnowFolderDict casts the index to
// Tknown_folder. A code added to or moved in the enum needs the same change here, or later names
// answer the wrong folders.
const char* const kEnumNames[] = {
    "KF_SEARCH_PATH",        "KF_CURRENT",          "KF_EXECUTABLE",        "KF_TEMP",
    "KF_ROOT",               "KF_SYSTEM",           "KF_FONTS",             "KF_PROGRAMFILES32",
    "KF_PROGRAMFILES64",     "KF_DCIM",             "KF_USER_ROOT",         "KF_USER_DOCUMENTS",
    "KF_USER_PICTURES",      "KF_USER_MUSIC",       "KF_USER_VIDEOS",       "KF_USER_DOWNLOADS",
    "KF_USER_RINGTONES",     "KF_USER_PODCASTS",    "KF_USER_NOTIFICATIONS", "KF_USER_ALARMS",
    "KF_USER_DESKTOP",       "KF_USER_APPDATA",     "KF_USER_LOCAL_APPDATA", "KF_COMMON_ROOT",
    "KF_COMMON_DOCUMENTS",   "KF_COMMON_PICTURES",  "KF_COMMON_MUSICS",     "KF_COMMON_VIDEOS",
    "KF_COMMON_DOWNLOADS",   "KF_COMMON_RINGTONES", "KF_COMMON_PODCASTS",   "KF_COMMON_NOTIFICATIONS",
    "KF_COMMON_ALARMS",      "KF_COMMON_DESKTOP",   "KF_COMMON_APPDATA",    "KF_USER_START_MENU",
    "KF_USER_APPS",          "KF_COMMON_START_MENU", "KF_COMMON_APPS",
};

struct Alias {
    const char* name;
    Tknown_folder kf;
};
// Further spellings for codes that already have a name. They must be in upper case, since
// known_folder_by_name raises the asked name before it looks.
constexpr Alias kAliases[] = {
    {"KF_WINDOWS", KF_ROOT},
    {"KF_PROGRAMFILES", KF_PROGRAMFILES64},
    {"KF_DOCUMENTS", KF_USER_DOCUMENTS},
    {"KF_PICTURES", KF_USER_PICTURES},
    {"KF_MUSIC", KF_USER_MUSIC},
    {"KF_VIDEOS", KF_USER_VIDEOS},
    {"KF_RINGTONES", KF_USER_RINGTONES},
    {"KF_DOWNLOADS", KF_USER_DOWNLOADS},
    {"KF_PODCASTS", KF_USER_PODCASTS},
    {"KF_NOTIFICATIONS", KF_USER_NOTIFICATIONS},
    {"KF_ALARMS", KF_USER_ALARMS},
    {"KF_DESKTOP", KF_USER_DESKTOP},
    {"KF_APPDATA", KF_USER_APPDATA},
    {"KF_START_MENU", KF_USER_START_MENU},
    {"KF_COMMON_PROGRAMS", KF_COMMON_APPS},
    {"KF_PUBLIC", KF_COMMON_ROOT},
    {"KF_PUBLIC_DOCUMENTS", KF_COMMON_DOCUMENTS},
    {"KF_PUBLIC_PICTURES", KF_COMMON_PICTURES},
    {"KF_PUBLIC_MUSICS", KF_COMMON_MUSICS},
    {"KF_PUBLIC_VIDEOS", KF_COMMON_VIDEOS},
    {"KF_PUBLIC_DOWNLOADS", KF_COMMON_DOWNLOADS},
    {"KF_PUBLIC_RINGTONES", KF_COMMON_RINGTONES},
    {"KF_PUBLIC_PODCASTS", KF_COMMON_PODCASTS},
    {"KF_PUBLIC_NOTIFICATIONS", KF_COMMON_NOTIFICATIONS},
    {"KF_PUBLIC_ALARMS", KF_COMMON_ALARMS},
    {"KF_PUBLIC_DESKTOP", KF_COMMON_DESKTOP},
    {"KF_PUBLIC_APPDATA", KF_COMMON_APPDATA},
    {"KF_PROGRAMDATA", KF_COMMON_APPDATA},
    {"KF_PROGRAMS", KF_USER_APPS},
};

// Changes only a to z, so the result does not depend on the locale and the bytes of UTF-8 letters
// stay as they are.
std::string ascii_upper(std::string s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
}

// The names that may stand between percent signs, upper case.
const std::unordered_map<std::string, Tknown_folder>& TKnowFolderDict() {
    static const std::unordered_map<std::string, Tknown_folder> dict = [] {
        std::unordered_map<std::string, Tknown_folder> d;
        // Room for the 39 enum names and the 29 aliases, so that filling the map needs no rehash.
        d.reserve(68);
        for (unsigned i = 0; i < sizeof kEnumNames / sizeof kEnumNames[0]; ++i)
            d.emplace(kEnumNames[i], static_cast<Tknown_folder>(i));
        // emplace keeps an entry that is already there, so an alias spelled like an enum name
        // would have no effect.
        for (const Alias& a : kAliases) d.emplace(a.name, a.kf);
        return d;
    }();
    return dict;
}

// The absolute folders of $PATH, in order (empty and relative entries, which
// would mean the current folder, are left out).
std::vector<std::string> search_path_folders() {
    std::vector<std::string> out;
    auto path = platform::get_env("PATH");
    if (!path) return out;
    size_t start = 0;
    // The test is <= so that an empty last piece is still visited; the final piece sets start to
    // size + 1, which ends the loop.
    while (start <= path->size()) {
        size_t end = path->find(':', start);
        if (end == std::string::npos) end = path->size();
        std::string dir = path->substr(start, end - start);
        // From "/usr/bin::bin:/opt" the pieces are "/usr/bin", "", "bin" and "/opt", and only the
        // first and last are kept.
        if (is_absolute_path(dir)) out.push_back(dir);
        start = end + 1;
    }
    return out;
}

// Tries the given folders before those of $PATH and returns the first hit, so the caller's folders
// win over a file of the same name on the search path.
std::string find_in(const std::string& name, const std::vector<std::string>& folders) {
    // A Linux file name cannot be longer than NAME_MAX, so such a name is refused before any
    // folder is tried. Only the last component is measured, because name may carry sub-folders
    // when it comes from search_file_in.
    if (name.empty() || extract_file_name(name).size() > NAME_MAX) return {};
    auto try_folder = [&](const std::string& folder) -> std::string {
        std::string candidate = combine_path(folder, name);
        if (!file_exists(candidate, true)) return {};
        return expand_universal_path(candidate);
    };
    for (const std::string& f : folders) {
        std::string r = try_folder(f);
        if (!r.empty()) return r;
    }
    for (const std::string& f : search_path_folders()) {
        std::string r = try_folder(f);
        if (!r.empty()) return r;
    }
    return {};
}

// Windows environment names that configured paths use, answered from the
// folder mapping when the environment lacks them.
// The Windows names a Linux environment lacks; false for any other name.
bool mapped_environment_name(const std::string& upper, std::string& value) {
    // Expects the name already in upper case and leaves value alone when it returns false. A
    // mapped name returns true even if the platform gives an empty folder. TEMP and TMP take
    // temp_dir as it is, while KF_TEMP adds a trailing delimiter.
    if (upper == "PROGRAMDATA" || upper == "LOCALAPPDATA") value = platform::xdg_data_home();
    else if (upper == "APPDATA") value = platform::xdg_config_home();
    else if (upper == "USERPROFILE") value = platform::home_dir();
    else if (upper == "TEMP" || upper == "TMP") value = platform::temp_dir();
    else return false;
    return true;
}

}  // namespace

// The codes in the switch have no row in kFolders; the rest fall through to the table. Anything
// thrown on the way is swallowed and ends in the empty result, as does a code that matches no row,
// such as KF_LAST_ENUM.
std::string get_known_folder(Tknown_folder kf) {
    try {
        switch (kf) {
            case KF_SEARCH_PATH: return platform::get_env("PATH").value_or(std::string());
            case KF_CURRENT: return platform::current_dir();
            case KF_EXECUTABLE: {
                std::string exe = platform::program_path();
                return exe.empty() ? std::string() : extract_file_dir(exe, true);
            }
            case KF_TEMP: return include_trailing_delimiter(platform::temp_dir());
            default: break;
        }
        for (const TOSFolderRec& row : kFolders)
            if (row.ID == kf) return folder_of_row(row);
    } catch (...) {
    }
    return {};
}

// Only KF_SEARCH_PATH is handled here. With multi, a name such as "a ; b" is cut at the
// semicolons, each part is trimmed and searched in turn, and the first one found is the answer.
std::string known_folder_path(Tknown_folder kf, const std::string& name, bool must_exist, bool multi) {
    if (kf != KF_SEARCH_PATH) return combine_path(get_known_folder(kf), name, must_exist, multi);
    if (multi && name.find(';') != std::string::npos) {
        size_t start = 0;
        while (start <= name.size()) {
            size_t end = name.find(';', start);
            if (end == std::string::npos) end = name.size();
            std::string part = name.substr(start, end - start);
            start = end + 1;
            // Trims spaces and control characters at both ends. The cast to unsigned char matters:
            // where char is signed, UTF-8 bytes from 0x80 up would be negative and be trimmed too.
            size_t a = 0, b = part.size();
            while (a < b && static_cast<unsigned char>(part[a]) <= 0x20) ++a;
            while (b > a && static_cast<unsigned char>(part[b - 1]) <= 0x20) --b;
            if (a == b) continue;
            // Passing multi as false keeps the part from being split again, so the recursion is
            // one level deep.
            std::string r = known_folder_path(kf, part.substr(a, b - a), must_exist, false);
            if (!r.empty()) return r;
        }
        return {};
    }
    std::string r = search_file(name);
    // search_file returns only files it found, so a missing file gives "" even without must_exist;
    // this looks again at the expanded path.
    if (must_exist && !r.empty() && !file_exists(r, true)) return {};
    return r;
}

// Here multi splits folder, not name, so each ";" part of folder is tried with the same name.
std::string known_folder_file_path(Tknown_folder kf, const std::string& folder, const std::string& name,
                                   bool must_exist, bool multi) {
    if (kf != KF_SEARCH_PATH) return combine_file_path(get_known_folder(kf), folder, name, must_exist, multi);
    if (multi && folder.find(';') != std::string::npos) {
        size_t start = 0;
        while (start <= folder.size()) {
            size_t end = folder.find(';', start);
            if (end == std::string::npos) end = folder.size();
            std::string part = folder.substr(start, end - start);
            start = end + 1;
            size_t a = 0, b = part.size();
            while (a < b && static_cast<unsigned char>(part[a]) <= 0x20) ++a;
            while (b > a && static_cast<unsigned char>(part[b - 1]) <= 0x20) --b;
            if (a == b) continue;
            std::string r = known_folder_file_path(kf, part.substr(a, b - a), name, must_exist, false);
            if (!r.empty()) return r;
        }
        return {};
    }
    std::string r = search_file(name);
    // The folder is tried only after the bare name has failed. With folder "sub" and name "x",
    // each folder of $PATH is asked for "sub/x"; the empty list means that no other place is
    // searched.
    if (r.empty()) r = search_file_in(include_trailing_delimiter(folder) + name, {});
    if (must_exist && !r.empty() && !file_exists(r, true)) return {};
    return r;
}

std::vector<std::string> find_in_known_folders(const std::vector<TKnownFolderWithSubPathes>& folders,
                                               const std::string& name) {
    std::vector<std::string> out;
    for (const TKnownFolderWithSubPathes& entry : folders) {
        if (entry.subpathes.empty()) {
            // An entry without sub-paths gives at most one path, and one with sub-paths at most
            // one for each. Since multi is set, a name or sub-path holding ";" is a list of which
            // the first hit counts.
            std::string r = known_folder_path(entry.kf, name, true, true);
            if (!r.empty()) out.push_back(expand_universal_path(r));
            continue;
        }
        for (const std::string& sub : entry.subpathes) {
            std::string r = known_folder_file_path(entry.kf, sub, name, true, true);
            if (!r.empty()) out.push_back(expand_universal_path(r));
        }
    }
    return out;
}

// The folder part of name is searched first, and $PATH is then asked for the bare file name alone:
// "sub/x" is looked for in "sub" and after that as "x". A name that ends in a folder has no file
// part and gives "".
std::string search_file(const std::string& name) {
    std::string folder, file;
    split_file_path(name, folder, file, false);
    if (file.empty()) return {};
    std::vector<std::string> folders;
    folder = exclude_trailing_delimiters(folder);
    // When nothing is left of the folder part of an absolute name such as "/tool", the folder was
    // the root. Without this line the root would not be searched at all.
    if (folder.empty() && is_absolute_path(name)) folder = "/";
    if (!folder.empty()) folders.push_back(folder);
    return find_in(file, folders);
}

// Folders that expand to nothing are dropped, so they cannot turn into a search relative to the
// current folder.
std::string search_file_in(const std::string& name, const std::vector<std::string>& folders) {
    std::vector<std::string> full;
    for (const std::string& f : folders) {
        std::string e = expand_universal_path(f);
        if (!e.empty()) full.push_back(e);
    }
    return find_in(name, full);
}

bool known_folder_by_name(Tknown_folder& kf, const std::string& name, bool want_value) {
    const auto& dict = TKnowFolderDict();
    auto it = dict.find(ascii_upper(name));
    if (it == dict.end()) return false;
    // kf keeps its old value when the name is unknown or the caller only asks whether it exists.
    if (want_value) kf = it->second;
    return true;
}

// Copies the text piece by piece: pos marks the first character not yet handled, and result holds
// all that came before it. In "50% off/100% done" the name between the signs is " off/100", which
// is unknown, so "50%" is copied; the second sign then has no partner and the rest is added
// unchanged.
std::string expand_path(const std::string& text, bool known_folder_names) {
    std::string result;
    size_t pos = 0;
    if (!text.empty() && text[0] == '~') {
        result = get_known_folder(KF_USER_ROOT);
        pos = 1;
    }
    std::shared_ptr<IEnvironment> env;
    while (pos < text.size()) {
        const size_t open = text.find('%', pos);
        if (open == std::string::npos) break;
        const size_t close = text.find('%', open + 1);
        // An unmatched "%" is ordinary text ("100%"): the rest stays as it is.
        if (close == std::string::npos) break;
        result.append(text, pos, open - pos);
        const std::string name = text.substr(open + 1, close - open - 1);
        std::string value;
        bool known = false;
        Tknown_folder kf;
        if (known_folder_names && known_folder_by_name(kf, name, true)) {
            value = get_known_folder(kf);
            known = true;
        } else if (!name.empty()) {
            // The environment is fetched at the first name that needs it and reused for the others
            // in this text.
            if (!env) env = get_environment(true);
            known = env->find_var(name, value) || mapped_environment_name(ascii_upper(name), value);
        }
        if (!known) {
            // Not a variable: two "%" of a real name ("50% off/100% done").
            // The first stays as written; the second may open a variable.
            result += '%';
            // Moves past the first sign only. In "100%%TEMP%" the empty name between the first two
            // signs is unknown, and the second sign can still open TEMP.
            pos = open + 1;
            continue;
        }
        // Cuts the value at its first NUL byte, which a path given to the system could not carry;
        // without one, find gives npos and the whole value is added.
        result.append(value.substr(0, value.find('\0')));
        pos = close + 1;
    }
    if (pos < text.size()) result.append(text, pos, std::string::npos);
    return result;
}

}  // namespace orvid::fs
