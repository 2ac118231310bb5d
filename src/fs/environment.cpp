/*
 * Keeps a name-to-value snapshot of the process environment under a shared mutex, with readers
 * sharing it and writers excluding them. Refresh and add_var write the snapshot, count and
 * GetEnumerator read it, while find_var bypasses it and asks the live environment.
 */
#include "fs/environment.h"

#include <mutex>

#include "base/core_interfaces.h"
#include "platform/env.h"

namespace orvid::fs {

namespace {
std::string ascii_upper(std::string s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
}
}  // namespace

int TEnvironment::count() const {
    std::shared_lock lk(lock_);
    return static_cast<int>(FEnvList.size());
}

void TEnvironment::Refresh() {
    auto entries = platform::env_entries();
    // Locked only after the environment has been read, to keep the exclusive section short. A
    // value set by add_var is overwritten if the process has the same name.
    std::unique_lock lk(lock_);
    for (auto& [name, value] : entries) FEnvList[name] = std::move(value);
}

bool TEnvironment::add_var(const std::string& name, const std::string& value) {
    std::unique_lock lk(lock_);
    auto [it, inserted] = FEnvList.insert_or_assign(name, value);
    (void)it;
    return inserted;
}

bool TEnvironment::find_var(const std::string& name, std::string& value) const {
    value.clear();
    const std::string upper = ascii_upper(name);
    if (upper == "TRANSLATIONS") {
        value = base::get_translation_local_path();
        return !value.empty();
    }
    // Variables set only through add_var are not found here.
    auto v = platform::get_env(name);
    if (!v && upper != name) v = platform::get_env(upper);
    if (!v) return false;
    // A value never carries a NUL here, but keep the contract of the text.
    value = v->substr(0, v->find('\0'));
    return true;
}

std::vector<std::pair<std::string, std::string>> TEnvironment::GetEnumerator() {
    // Refresh must finish before the shared lock is taken, as the mutex is not recursive.
    Refresh();
    std::shared_lock lk(lock_);
    return {FEnvList.begin(), FEnvList.end()};
}

std::shared_ptr<IEnvironment> get_environment(bool shared) {
    if (shared) {
        static const std::shared_ptr<IEnvironment> process_wide = [] {
            auto env = std::make_shared<TEnvironment>();
            env->Refresh();
            return env;
        }();
        return process_wide;
    }
    auto env = std::make_shared<TEnvironment>();
    env->Refresh();
    return env;
}

}  // namespace orvid::fs
