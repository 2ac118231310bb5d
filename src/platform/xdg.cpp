/*
 * Finds the user's folders by trying sources in a fixed order and returns plain path strings; an
 * empty string means that no source gave an absolute path. The data and config folders fall back
 * to a place below the home folder, and the home folder itself falls back from the environment to
 * the user database. The user folder lookup builds on both: the config folder leads it to its
 * settings file, and the home folder expands or replaces what stands there.
 */
#include "platform/xdg.h"

#include <pwd.h>
#include <unistd.h>

#include <fstream>
#include <vector>

#include "platform/env.h"

namespace orvid::platform {

namespace {

// An environment value used as a folder: only absolute paths count (the XDG
// conventions say relative ones are to be ignored).
std::string absolute_env(const char* name) {
    auto v = get_env(name);
    if (!v || v->empty() || (*v)[0] != '/') return {};
    return *v;
}

// The size test keeps the root: "/data//" becomes "/data", while "/" stays as it is.
std::string strip_trailing_slashes(std::string p) {
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    return p;
}

}  // namespace

std::string home_dir() {
    std::string h = absolute_env("HOME");
    if (!h.empty()) return strip_trailing_slashes(h);
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when the system states no size, hence the fixed size for that case.
    std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
    passwd pw{};
    passwd* found = nullptr;
    // getpwuid_r also returns 0 when the user has no entry; found then stays null, so both have to
    // be tested.
    if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir &&
        found->pw_dir[0] == '/')
        return strip_trailing_slashes(found->pw_dir);
    return {};
}

std::string xdg_data_home() {
    std::string v = absolute_env("XDG_DATA_HOME");
    if (!v.empty()) return strip_trailing_slashes(v);
    std::string h = home_dir();
    return h.empty() ? std::string() : h + "/.local/share";
}

std::string xdg_config_home() {
    std::string v = absolute_env("XDG_CONFIG_HOME");
    if (!v.empty()) return strip_trailing_slashes(v);
    std::string h = home_dir();
    return h.empty() ? std::string() : h + "/.config";
}

std::string xdg_user_dir(const std::string& key, const std::string& fallback_name) {
    const std::string home = home_dir();
    const std::string config = xdg_config_home();
    if (!config.empty()) {
        std::ifstream f(config + "/user-dirs.dirs");
        const std::string wanted = "XDG_" + key + "_DIR";
        std::string line;
        std::string value;
        bool found = false;
        while (std::getline(f, line)) {
            size_t i = line.find_first_not_of(" \t");
            if (i == std::string::npos || line[i] == '#') continue;
            size_t eq = line.find('=', i);
            // The whole text before "=" must equal the wanted name, so a blank in front of "="
            // makes the line not match.
            if (eq == std::string::npos || line.compare(i, eq - i, wanted) != 0) continue;
            std::string v = line.substr(eq + 1);
            // The file's form is NAME="$HOME/sub" or NAME="/abs/path"; a
            // backslash escapes the next character inside the quotes.
            if (v.size() < 2 || v.front() != '"') continue;
            std::string text;
            bool closed = false;
            for (size_t k = 1; k < v.size(); ++k) {
                if (v[k] == '\\' && k + 1 < v.size()) {
                    text.push_back(v[++k]);
                } else if (v[k] == '"') {
                    closed = true;
                    break;
                } else {
                    text.push_back(v[k]);
                }
            }
            if (!closed) continue;
            // Only a complete "$HOME" is expanded: with the home folder "/home/u", "$HOME/Music"
            // gives "/home/u/Music", while "$HOMEX/a" stays as written and is dropped below for
            // lacking a leading "/".
            if (text.rfind("$HOME", 0) == 0 && (text.size() == 5 || text[5] == '/')) {
                if (home.empty()) continue;
                text = home + text.substr(5);
            }
            if (text.empty() || text[0] != '/') continue;
            value = text;
            found = true;  // the last assignment wins, as when the file is sourced
        }
        if (found) return strip_trailing_slashes(value);
    }
    return home.empty() ? std::string() : home + "/" + fallback_name;
}

std::string temp_dir() {
    std::string v = absolute_env("TMPDIR");
    if (!v.empty()) return strip_trailing_slashes(v);
    return "/tmp";
}

}  // namespace orvid::platform
