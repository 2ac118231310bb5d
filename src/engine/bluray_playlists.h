// src/engine/bluray_playlists.h
#pragma once
// What ffprobe tells of a Blu-ray disc's playlists, and the decision between
// one movie and a set of episodes. ffprobe is run on "bluray:" and the disc's
// root; its log (libbluray's lines and ffprobe's stream lines) is read here.
// Pure functions: no shared state, callable from any thread.
#include <cstdint>
#include <string>
#include <vector>

#include "base/type_info.h"
#include "engine/media_source.h"

namespace orvid::engine {

enum class EFFmpegBdparserState : uint8_t {
    ffbdparser_unprepared,
    ffbdparser_ready,
    ffbdparser_analyse,
    ffbdparser_done,
};
ORVID_DECLARE_TYPE(EFFmpegBdparserState);

enum class EFFMpegBdParserResult : uint8_t {
    ffbdparser_not_analysed,
    ffbdparser_not_bd,
    ffbdparser_protected,
    ffbdparser_damaged,
    ffbdparser_movie,
    ffbdparser_episodes,
};
ORVID_DECLARE_TYPE(EFFMpegBdParserResult);

// One stream that ffprobe lists for the selected playlist
// ("Stream #0:1[0x1100]: Audio: ...").
struct TBDStreamEntry {
    int64_t file_id = -1;
    int64_t stream_id = -1;
    int64_t program_id = -1;  // the hexadecimal identifier of the label
    std::string stream_type;  // Video, Audio, Subtitle, ...
    std::string description;  // the rest of the line
};

// One playlist of the disc.
struct TBDPlaylistEntry {
    int64_t playlist_id = -1;  // 00800.mpls gives 800
    int64_t duration_sec = 0;
    bool is_selected = false;
    std::vector<TBDStreamEntry> streams;
};

// Playlists lasting from this many seconds up to kBdEpisodeMaxSec make a set
// of episodes when there are two or more of them.
inline constexpr int64_t kBdEpisodeCountMinSec = 1740;
// Once a disc holds episodes, playlists from this many seconds up to
// kBdEpisodeMaxSec are selected.
inline constexpr int64_t kBdEpisodeSelectMinSec = 1500;
inline constexpr int64_t kBdEpisodeMaxSec = 5400;

// The arguments of the disc scan: the ffprobe executable, "-i",
// "bluray:" + the source's first media, "-hide_banner", "-show_error".
std::vector<std::string> bd_probe_args(const std::string& ffprobe_path, const TMedia_source& source);

// Reads a time written h:mm:ss (or h:mm) as a time of day into whole
// seconds; false (and 0) when it does not read.
bool bd_read_duration(const std::string& text, int64_t& seconds);

// Reads ffprobe's log lines (line ends allowed) in order: playlist lines add
// entries, a "selected" line marks the playlist it names, stream lines after
// it go to the first selected playlist. Then decides: two or more playlists
// of 1,740 to 5,400 s make ffbdparser_episodes (the selection becomes every
// playlist of 1,500 to 5,400 s); otherwise ffbdparser_movie when there is a
// playlist, ffbdparser_not_bd when there is none.
EFFMpegBdParserResult bd_analyse_log(const std::vector<std::string>& lines, std::vector<TBDPlaylistEntry>& playlists);

}  // namespace orvid::engine
