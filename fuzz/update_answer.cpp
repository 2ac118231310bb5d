// Fuzz target: an update answer's values read into the install list, a reply
// of the installer program, and the update state file read and written back.
//
// Reading an answer probes whether each component's target can be written
// (a file is created, renamed and removed, missing folders are made). The
// probes stay in a scratch folder: the data folders and the program folder
// point there, and the free-space answer, which the probes ask before they
// touch anything, refuses every path outside it.
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include "fs/writability.h"
#include "update/ini_file.h"
#include "update/installer_client.h"
#include "update/update_protocol.h"

namespace {

// The scratch folder, removed when the run ends.
struct Scratch {
    std::string path;
    Scratch() {
        char tmpl[] = "/tmp/orvid-fuzz-update-XXXXXX";
        if (!mkdtemp(tmpl)) std::abort();
        path = tmpl;
        for (const char* name : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"})
            setenv(name, path.c_str(), 1);
        orvid::update::set_program_folder_for_updates(path);
        const std::string root = path + "/";
        orvid::fs::set_free_space_source([root](const std::string& p, uint64_t& free_bytes, int& err) {
            const std::string normal = std::filesystem::path(p).lexically_normal().string();
            if (normal.compare(0, root.size(), root) != 0) {
                err = EIO;
                return false;
            }
            free_bytes = uint64_t{1} << 40;
            return true;
        });
    }
    ~Scratch() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Scratch scratch;
    const std::string text(reinterpret_cast<const char*>(data), size);

    // "key=value" lines as the answer's values.
    std::map<std::string, std::string> values;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(pos, end - pos);
        const size_t eq = line.find('=');
        if (eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
        pos = end + 1;
    }
    orvid::update::TUpdateAnswerState state;
    orvid::update::parse_update_answer(
        [&](const std::string& k, std::string& v) {
            auto it = values.find(k);
            if (it == values.end()) return false;
            v = it->second;
            return true;
        },
        "", state, nullptr);
    if (!state.install_list.empty() && state.install_list.size() > 100001) std::abort();

    orvid::update::TInstallerMessage msg;
    orvid::update::parse_installer_message(orvid::base::TBytes(data, data + size), msg);

    // What the state file writes, it reads back the same.
    orvid::update::TIniFile ini("/nonexistent/fuzz_state");
    ini.from_text(text);
    const std::string once = ini.to_text();
    ini.from_text(once);
    if (ini.to_text() != once) std::abort();
    return 0;
}
