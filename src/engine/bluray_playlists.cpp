// src/engine/bluray_playlists.cpp
#define PCRE2_CODE_UNIT_WIDTH 8
#include "engine/bluray_playlists.h"

#include <pcre2.h>

#include <charconv>
#include <memory>

namespace orvid::engine {

ORVID_ENUM_TYPE(EFFmpegBdparserState, "vexa.ffmpeg.bd", "ffbdparser_unprepared", "ffbdparser_ready",
                "ffbdparser_analyse", "ffbdparser_done");
ORVID_ENUM_TYPE(EFFMpegBdParserResult, "vexa.ffmpeg.bd", "ffbdparser_not_analysed", "ffbdparser_not_bd",
                "ffbdparser_protected", "ffbdparser_damaged", "ffbdparser_movie", "ffbdparser_episodes");

namespace {

// A compiled, case-sensitive expression; the code is shared between threads,
// each match makes its own match data.
class TLineRegex {
public:
    // A pattern that does not compile raises no error here: code_ stays null and match then
    // returns false for every line.
    explicit TLineRegex(const char* pattern) {
        int err = 0;
        PCRE2_SIZE offset = 0;
        // PCRE2_MATCH_INVALID_UTF lets lines with malformed UTF-8, such as badly encoded names in
        // a log, be searched instead of failing with an error.
        code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED,
                              PCRE2_UTF | PCRE2_MATCH_INVALID_UTF, &err, &offset, nullptr);
        // The result is ignored because JIT is only a speed-up; pcre2_match falls back to the
        // interpreter without it.
        if (code_) pcre2_jit_compile(code_, PCRE2_JIT_COMPLETE);
    }
    ~TLineRegex() { pcre2_code_free(code_); }
    TLineRegex(const TLineRegex&) = delete;
    TLineRegex& operator=(const TLineRegex&) = delete;

    // The capture groups 1..n of the first match in line; false without one.
    bool match(const std::string& line, std::vector<std::string>& groups) const {
        groups.clear();
        if (!code_) return false;
        std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> md(
            pcre2_match_data_create_from_pattern(code_, nullptr), &pcre2_match_data_free);
        if (!md) return false;
        const int rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(line.data()), line.size(), 0, 0, md.get(),
                                   nullptr);
        if (rc <= 0) return false;
        const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md.get());
        // rc is one more than the highest group that took part in the match. A lower group that
        // was skipped has unset offsets and becomes an empty string, which keeps the numbering
        // intact.
        for (int i = 1; i < rc; ++i) {
            if (ov[2 * i] == PCRE2_UNSET) {
                groups.emplace_back();
            } else {
                groups.emplace_back(line, ov[2 * i], ov[2 * i + 1] - ov[2 * i]);
            }
        }
        uint32_t count = 0;
        pcre2_pattern_info(code_, PCRE2_INFO_CAPTURECOUNT, &count);
        // Groups after the last one matched are added as empty strings, so callers can index every
        // group of their pattern without checking the size.
        groups.resize(count);
        return true;
    }

private:
    pcre2_code* code_ = nullptr;
};

const TLineRegex& playlist_regex() {
    // Compiled once on first use; initialisation of a function-local static is thread-safe, so
    // parsers on different threads can share it.
    static const TLineRegex re(R"(\[bluray.*\] playlist (\d+)\.mpls \(([0-9:]+)\))");
    return re;
}
const TLineRegex& selected_regex() {
    static const TLineRegex re(R"(\[bluray.*\] selected (\d+)\.mpls)");
    return re;
}
// Stream identifiers are hexadecimal: letters as well as digits.
const TLineRegex& stream_regex() {
    // For "  Stream #0:1[0x1100]: Audio: ac3" the groups are 0, 1, 0x1100, Audio and ac3.
    static const TLineRegex re(R"(\s+Stream #(\d+):(\d+)\[(0x[0-9a-fA-F]+)]: (\w+):\s+(.*))");
    return re;
}

// The whole text must be a number: empty text, trailing characters and overflow all give -1.
// Leading zeros are accepted, so "00800" reads as 800.
int64_t read_int(const std::string& text, int base = 10) {
    int64_t v = 0;
    const char* b = text.data();
    const char* e = b + text.size();
    auto [p, ec] = std::from_chars(b, e, v, base);
    if (ec != std::errc() || p != e || text.empty()) return -1;
    return v;
}

std::string without_line_end(const std::string& line) {
    size_t n = line.size();
    while (n > 0 && (line[n - 1] == '\n' || line[n - 1] == '\r')) --n;
    return line.substr(0, n);
}

}  // namespace

std::vector<std::string> bd_probe_args(const std::string& ffprobe_path, const TMedia_source& source) {
    return {ffprobe_path, "-i", "bluray:" + source.first_media(), "-hide_banner", "-show_error"};
}

// Takes hours first, with seconds optional: "1:45:30" gives 3600 + 2700 + 30 = 6330, and "1:30" is
// an hour and a half, 5400. On failure seconds is left at 0.
bool bd_read_duration(const std::string& text, int64_t& seconds) {
    seconds = 0;
    int64_t parts[3] = {0, 0, 0};
    int n = 0;
    size_t start = 0;
    while (true) {
        const size_t colon = text.find(':', start);
        const std::string piece = text.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
        // The test of n comes before parts is written, so a fourth piece is rejected instead of
        // running past the array. Empty pieces rule out doubled, leading and trailing colons.
        if (n == 3 || piece.empty() || piece.size() > 2) return false;
        const int64_t v = read_int(piece);
        if (v < 0) return false;
        parts[n++] = v;
        if (colon == std::string::npos) break;
        start = colon + 1;
    }
    if (n < 2) return false;
    // A time of day: hours below 24, minutes and seconds below 60.
    if (parts[0] > 23 || parts[1] > 59 || parts[2] > 59) return false;
    seconds = parts[0] * 3600 + parts[1] * 60 + parts[2];
    return true;
}

EFFMpegBdParserResult bd_analyse_log(const std::vector<std::string>& lines, std::vector<TBDPlaylistEntry>& playlists) {
    playlists.clear();
    std::vector<std::string> g;
    for (const auto& raw : lines) {
        const std::string line = without_line_end(raw);
        if (playlist_regex().match(line, g)) {
            TBDPlaylistEntry e;
            e.playlist_id = read_int(g[0]);
            int64_t secs = 0;
            // An unreadable duration does not drop the playlist; it stays in the list with 0
            // seconds.
            bd_read_duration(g[1], secs);
            e.duration_sec = secs;
            playlists.push_back(std::move(e));
        } else if (selected_regex().match(line, g)) {
            const int64_t id = read_int(g[0]);
            // Moves the selection: every playlist read so far with another number is deselected.
            // Stream lines that follow depend on this mark.
            for (auto& p : playlists) p.is_selected = p.playlist_id == id;
        } else if (stream_regex().match(line, g)) {
            for (auto& p : playlists) {
                // Streams go to the first selected playlist only; with none selected the line is
                // ignored.
                if (!p.is_selected) continue;
                TBDStreamEntry s;
                s.file_id = read_int(g[0]);
                s.stream_id = read_int(g[1]);
                // The pattern guarantees the "0x" prefix, which from_chars does not accept, so it
                // is cut off: 0x1100 is read as "1100" in base 16, giving 4352.
                s.program_id = read_int(g[2].substr(2), 16);
                s.stream_type = g[3];
                s.description = g[4];
                p.streams.push_back(std::move(s));
                break;
            }
        }
    }
    int episodes = 0;
    for (const auto& p : playlists) {
        if (p.duration_sec >= kBdEpisodeCountMinSec && p.duration_sec <= kBdEpisodeMaxSec) ++episodes;
    }
    // A single playlist of episode length still counts as a movie. From two on, the selection
    // taken from the log is replaced by a choice on duration, whose lower bound is a separate
    // constant from the one used for counting. Streams stay with the playlist they were added to.
    if (episodes >= 2) {
        for (auto& p : playlists) {
            p.is_selected = p.duration_sec >= kBdEpisodeSelectMinSec && p.duration_sec <= kBdEpisodeMaxSec;
        }
        return EFFMpegBdParserResult::ffbdparser_episodes;
    }
    // For a movie, the selection made by the log is kept as it is.
    return playlists.empty() ? EFFMpegBdParserResult::ffbdparser_not_bd : EFFMpegBdParserResult::ffbdparser_movie;
}

}  // namespace orvid::engine
