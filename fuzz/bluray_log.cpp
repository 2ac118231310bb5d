// Feeds arbitrary text, cut into lines, to the reader of ffprobe's Blu-ray
// log: nothing may crash or hang, and the decision must agree with the
// playlists it returns.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/bluray_playlists.h"

using namespace orvid::engine;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<std::string> lines;
    std::string cur;
    for (size_t i = 0; i < size; ++i) {
        cur.push_back(static_cast<char>(data[i]));
        if (data[i] == '\n') {
            lines.push_back(std::move(cur));
            cur.clear();
        }
    }
    if (!cur.empty()) lines.push_back(std::move(cur));
    std::vector<TBDPlaylistEntry> pl;
    const auto r = bd_analyse_log(lines, pl);
    if (pl.empty() != (r == EFFMpegBdParserResult::ffbdparser_not_bd)) abort();
    for (const auto& p : pl) {
        if (p.duration_sec < 0 || p.duration_sec >= 24 * 3600) abort();
    }
    return 0;
}
