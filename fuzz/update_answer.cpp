// Fuzz target: an update answer's values read into the install list, a reply
// of the installer program, and the update state file read and written back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>

#include "update/ini_file.h"
#include "update/installer_client.h"
#include "update/update_protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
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
