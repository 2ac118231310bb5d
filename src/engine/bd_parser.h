// src/engine/bd_parser.h
#pragma once
// The Blu-ray parser: runs ffprobe once on a disc ("bluray:" input), reads
// its log (bluray_playlists.h) and tells its caller whether the disc holds a
// movie or episodes and which playlists to convert.
//
// Threads: start_parsing is called on the caller's thread; ffprobe runs on a
// run queue's scheduler or on its runner's thread, and the analysis and the
// callback run on the runner's thread (the callback marshals itself).
// Every method may be called from any thread. While an analysis is under
// way the parser keeps itself alive, so the caller may drop it.
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "engine/bluray_playlists.h"
#include "engine/media_source.h"
#include "proc/binary.h"
#include "proc/run_queue.h"

namespace orvid::engine {

class IFFmpeg_bd_parser;
// Called once when an analysis ends.
using TFFmpegBdParserCallback = std::function<void(const std::shared_ptr<IFFmpeg_bd_parser>& parser)>;

class IFFmpeg_bd_parser {
public:
    virtual ~IFFmpeg_bd_parser() = default;
    virtual EFFmpegBdparserState state() = 0;
    virtual EFFMpegBdParserResult result() = 0;
    virtual TMedia_source source() = 0;
    // Classifies the source again from a path (unprepared or ready parsers
    // only): true and ready for a Blu-ray; otherwise done with
    // ffbdparser_not_bd and false.
    virtual bool prepare(const std::string& any_path) = 0;
    // Starts the analysis of a ready (or unprepared) parser, on aQueue when
    // given (which is then enabled), else at once. Without ffprobe the parser
    // becomes unprepared and the callback is never called. Any other state:
    // nothing happens. The state is ffbdparser_done once the result is set.
    virtual void start_parsing(TFFmpegBdParserCallback aCb, const std::shared_ptr<proc::IRunQueue>& aQueue) = 0;
    // A copy of the playlists, and the result.
    virtual EFFMpegBdParserResult get_playlists(std::vector<TBDPlaylistEntry>& playlists) = 0;
};

// Time-out of a disc scan: ffprobe reads the clip information of every
// playlist, which takes seconds from a disk and up to a minute or so from a
// spinning-up optical drive. A scan that takes longer has hung on the disc:
// ffprobe is killed and the result is ffbdparser_damaged.
inline constexpr uint32_t kBdScanTimeoutMs = 180000;

// A parser for the source: ready for a Blu-ray source, done with
// ffbdparser_not_bd for any other. It runs the engine's ffprobe
// (engine_ffprobe of engine_preparation.h, as prepared when start_parsing is
// called), never one looked up on its own.
std::shared_ptr<IFFmpeg_bd_parser> new_bd_parser(const TMedia_source& source,
                                                 uint32_t timeout_ms = kBdScanTimeoutMs);
// The same with a given ffprobe executable (none: the parser stays
// unprepared when started).
std::shared_ptr<IFFmpeg_bd_parser> new_bd_parser(const TMedia_source& source,
                                                 const std::shared_ptr<proc::IBinary>& ffprobe,
                                                 uint32_t timeout_ms = kBdScanTimeoutMs);

}  // namespace orvid::engine
