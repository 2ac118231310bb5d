// src/fs/known_folders.h
#pragma once
#include <string>
#include <vector>

namespace orvid::fs {

// The folders every stored or configured path starts from, resolved on this
// machine, and the expansion of "~" and of names between percent signs.
//
// Mapping here (nothing is cached, nothing is created):
// - user folders follow the XDG user directories ($XDG_CONFIG_HOME/
//   user-dirs.dirs, else $HOME/<Name>): documents, pictures, music, videos,
//   downloads, desktop; ringtones, podcasts, notifications and alarms are
//   sub-folders of music, DCIM of pictures;
// - KF_USER_APPDATA is $XDG_CONFIG_HOME (~/.config); KF_USER_LOCAL_APPDATA
//   and KF_COMMON_APPDATA are $XDG_DATA_HOME (~/.local/share), per user;
// - the common (public) folders are the XDG public-share folder and its
//   Documents, Pictures, Music, Videos, Desktop sub-folders (downloads is the
//   public documents folder, as elsewhere);
// - KF_ROOT is "/", KF_SYSTEM "/usr/bin", KF_FONTS "/usr/share/fonts", the
//   program-files folders "/opt", the start menus and program lists the
//   "applications" folders of $XDG_DATA_HOME and /usr/share;
// - KF_SEARCH_PATH is $PATH (never the current folder), KF_CURRENT the current
//   folder, KF_EXECUTABLE the program's folder with a trailing "/", KF_TEMP
//   $TMPDIR or /tmp with a trailing "/".
//
// Failures give empty results; nothing raises. Thread-safe (the name table is
// built once, under the language's guarded static initialisation).

enum Tknown_folder : unsigned char {
    KF_SEARCH_PATH,
    KF_CURRENT,
    KF_EXECUTABLE,
    KF_TEMP,
    KF_ROOT,
    KF_SYSTEM,
    KF_FONTS,
    KF_PROGRAMFILES32,
    KF_PROGRAMFILES64,
    KF_DCIM,
    KF_USER_ROOT,
    KF_USER_DOCUMENTS,
    KF_USER_PICTURES,
    KF_USER_MUSIC,
    KF_USER_VIDEOS,
    KF_USER_DOWNLOADS,
    KF_USER_RINGTONES,
    KF_USER_PODCASTS,
    KF_USER_NOTIFICATIONS,
    KF_USER_ALARMS,
    KF_USER_DESKTOP,
    KF_USER_APPDATA,
    KF_USER_LOCAL_APPDATA,
    KF_COMMON_ROOT,
    KF_COMMON_DOCUMENTS,
    KF_COMMON_PICTURES,
    KF_COMMON_MUSICS,
    KF_COMMON_VIDEOS,
    KF_COMMON_DOWNLOADS,
    KF_COMMON_RINGTONES,
    KF_COMMON_PODCASTS,
    KF_COMMON_NOTIFICATIONS,
    KF_COMMON_ALARMS,
    KF_COMMON_DESKTOP,
    KF_COMMON_APPDATA,
    KF_USER_START_MENU,
    KF_USER_APPS,
    KF_COMMON_START_MENU,
    KF_COMMON_APPS,
    KF_LAST_ENUM,
};

struct TKnownFolderWithSubPathes {
    Tknown_folder kf = KF_LAST_ENUM;
    std::vector<std::string> subpathes;
};

// The folder's path, or "" (KF_LAST_ENUM, or when it cannot be found).
std::string get_known_folder(Tknown_folder kf);
// combine_path of the known folder and name (must_exist and multi passed on).
// KF_SEARCH_PATH searches name on the search path instead (with multi, each
// ";" part of name in turn); with must_exist only an existing regular file
// counts.
std::string known_folder_path(Tknown_folder kf, const std::string& name, bool must_exist = false,
                              bool multi = false);
// combine_file_path of the known folder, folder and name. KF_SEARCH_PATH
// searches name, then folder + "/" + name, on the search path.
std::string known_folder_file_path(Tknown_folder kf, const std::string& folder, const std::string& name,
                                   bool must_exist = false, bool multi = false);
// Full paths of every existing file name in the given places, in entry order
// (and sub-path order within an entry); duplicates are kept.
std::vector<std::string> find_in_known_folders(const std::vector<TKnownFolderWithSubPathes>& folders,
                                               const std::string& name);
// The full path of an existing regular file: the folder part of name when it
// has one, then each absolute folder of $PATH. The current folder is never
// searched unless name names it. "" when not found.
std::string search_file(const std::string& name);
// The same over the given folders (made full), then $PATH.
std::string search_file_in(const std::string& name, const std::vector<std::string>& folders);
// Whether name (any case) is a known-folder name that may stand between
// percent signs: the 39 names KF_SEARCH_PATH .. KF_COMMON_APPS and their
// aliases (KF_DOCUMENTS, KF_PROGRAMDATA, ...). kf is set when want_value.
bool known_folder_by_name(Tknown_folder& kf, const std::string& name, bool want_value = true);
// A leading "~" becomes the user's home folder (joined directly with what
// follows). Each %NAME% becomes, when known_folder_names is set and NAME is a
// known-folder name, that folder; otherwise the environment variable NAME
// (as spelt, then upper-cased); PROGRAMDATA, APPDATA, LOCALAPPDATA,
// USERPROFILE, TEMP and TMP that the environment lacks answer the mapped
// folders. Any other "%...%" (an unknown name, "%%", the percent signs of a
// folder named "50% off") stays as written, and a "%" without a closing one
// is kept with the rest of the text. Values are not expanded again.
std::string expand_path(const std::string& text, bool known_folder_names = true);

}  // namespace orvid::fs
