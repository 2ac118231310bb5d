// tests/gui/ffmpeg/encoder_cache_seed.h
#pragma once

#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "fs/known_folders.h"
#include "settings/orvid_settings.h"

namespace orvid::test {

// The encoder catalogue's cache of one first start, kept for the scenarios
// of this build: a start whose home holds it finds every encoder tested and
// goes straight to its work, as a user's second start does. The scenarios
// are about the work, not about the first start's encoder tests, which
// would otherwise run again in each of their homes. ctest makes it first
// (the entry encoder_cache_seed); without it the homes start untested.
inline std::string encoder_cache_seed_folder() { return std::string(ORVID_BUILD_DIR_PATH) + "/test-seed"; }

// The program's working folder in the home the XDG variables name now.
inline std::string default_working_folder() {
    return fs::expand_path(settings::default_orvid_settings().working_folder, false);
}

namespace detail {
inline bool is_encoder_cache(const std::filesystem::directory_entry& e) {
    std::error_code ec;
    const std::string name = e.path().filename().string();
    return e.is_regular_file(ec) && name.rfind("encoders_dict-", 0) == 0 && e.path().extension() == ".json";
}

// Every encoders_dict-*.json of from copied into to, each under its final
// name only once whole (a start or a second copy beside it sees the old
// file or the new one, never a part).
inline int copy_encoder_caches(const std::string& from, const std::string& to) {
    namespace sfs = std::filesystem;
    std::error_code ec;
    if (!sfs::is_directory(from, ec)) return 0;
    sfs::create_directories(to, ec);
    int copied = 0;
    for (const auto& e : sfs::directory_iterator(from, ec)) {
        if (!is_encoder_cache(e)) continue;
        const std::string name = e.path().filename().string();
        const sfs::path part = sfs::path(to) / (name + ".part" + std::to_string(::getpid()));
        sfs::remove(part, ec);
        if (!sfs::copy_file(e.path(), part, ec)) continue;
        sfs::rename(part, sfs::path(to) / name, ec);
        if (ec) {
            sfs::remove(part, ec);
            continue;
        }
        ++copied;
    }
    return copied;
}
}  // namespace detail

// Puts the kept cache into the working folder of the home the XDG variables
// name; the number of files put.
inline int seed_encoder_cache() {
    return detail::copy_encoder_caches(encoder_cache_seed_folder(), default_working_folder());
}

// Drops the kept cache: a first start whose tests did not all pass keeps
// none, and the homes then start untested.
inline void drop_encoder_cache() {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(encoder_cache_seed_folder(), ec))
        if (detail::is_encoder_cache(e)) std::filesystem::remove(e.path(), ec);
}

// Keeps the cache a first start wrote in working_folder for the scenarios
// that follow; the number of files kept.
inline int keep_encoder_cache(const std::string& working_folder) {
    return detail::copy_encoder_caches(working_folder, encoder_cache_seed_folder());
}

}  // namespace orvid::test
