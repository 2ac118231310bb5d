/*
 * Reads and changes the process environment through the C library, returning copies and turning
 * away names that are empty or hold "=" before any lookup or change.
 */
#include "platform/env.h"

#include <cstdlib>
#include <cstring>

extern char** environ;

namespace orvid::platform {

std::optional<std::string> get_env(const std::string& name) {
    if (name.empty() || name.find('=') != std::string::npos) return std::nullopt;
    const char* v = std::getenv(name.c_str());
    if (!v) return std::nullopt;
    return std::string(v);
}

std::vector<std::pair<std::string, std::string>> env_entries() {
    std::vector<std::pair<std::string, std::string>> out;
    for (char** e = environ; e && *e; ++e) {
        const char* entry = *e;
        const char* eq = std::strchr(entry, '=');
        // Only the first "=" splits, so A=b=c gives A and b=c; an entry starting with "=" has no
        // name.
        if (eq == entry) continue;
        if (eq)
            out.emplace_back(std::string(entry, eq), std::string(eq + 1));
        else
            out.emplace_back(std::string(entry), std::string());
    }
    return out;
}

bool set_env(const std::string& name, const std::string& value) {
    if (name.empty() || name.find('=') != std::string::npos) return false;
    // The 1 makes setenv replace a value that is already set.
    return ::setenv(name.c_str(), value.c_str(), 1) == 0;
}

bool unset_env(const std::string& name) {
    if (name.empty() || name.find('=') != std::string::npos) return false;
    return ::unsetenv(name.c_str()) == 0;
}

}  // namespace orvid::platform
