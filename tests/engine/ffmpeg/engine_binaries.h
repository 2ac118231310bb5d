// Locators for the installed ffmpeg and ffprobe, found on PATH as the engine
// falls back to.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "proc/binary.h"

namespace orvid::engine::test {

inline std::shared_ptr<proc::IBinary> path_binary(const std::string& name) {
    auto bin = proc::new_binary(name);
    bin->add_search(fs::KF_SEARCH_PATH, std::vector<std::string>{});
    bin->Setversion_cmdline("-version");
    return bin;
}

}  // namespace orvid::engine::test
