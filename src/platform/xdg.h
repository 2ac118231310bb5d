// src/platform/xdg.h
#pragma once
#include <string>

namespace orvid::platform {

// The per-user folders of the XDG base-directory and user-directory
// conventions, read live on every call (nothing is cached, so a changed
// environment is seen at once). None of them creates a folder. Results carry
// no trailing "/" (except the root itself). Thread-safe under the rule of
// env.h.

// $HOME when it is an absolute path, else the home folder of the user
// database entry of the real user id; empty when neither is known.
std::string home_dir();

// $XDG_DATA_HOME when absolute, else home_dir() + "/.local/share".
std::string xdg_data_home();
// $XDG_CONFIG_HOME when absolute, else home_dir() + "/.config".
std::string xdg_config_home();

// One of the user folders of user-dirs.dirs, by its key without the "XDG_"
// prefix and "_DIR" suffix ("DESKTOP", "DOWNLOAD", "TEMPLATES",
// "PUBLICSHARE", "DOCUMENTS", "MUSIC", "PICTURES", "VIDEOS"): the value of
// that key in $XDG_CONFIG_HOME/user-dirs.dirs ("$HOME/..." or an absolute
// path), else home_dir() + "/" + fallback_name.
std::string xdg_user_dir(const std::string& key, const std::string& fallback_name);

// $TMPDIR when absolute, else "/tmp".
std::string temp_dir();

}  // namespace orvid::platform
