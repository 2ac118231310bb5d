// layer: engine
// The packet read of the short-track rule: ffprobe's packet listing of a
// long film (picture at 25 fps, sound at 48 kHz in 1024-sample packets), 1 h
// and 4 h, read through the engine's ffprobe as the task reads it
// (start_engine_stream into a TStreamEndsReader) beside the way it was read
// before, the reference (start_engine_query keeping every line, then read):
// the time from the start to the spans, and the growth of the process's
// peak resident size over the read. The engine folder's ffprobe is a
// stand-in that writes a listing written beforehand (so that no film of
// hours has to be made), its -version answered by the installed one.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "peak_rss.h"
#include "engine/engine_preparation.h"
#include "engine/source_stream_ends.h"

using namespace orvid::engine;
namespace fsys = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

struct Listings {
    fsys::path dir = fsys::temp_directory_path() / ("orvid_bench_packets_" + std::to_string(::getpid()));
    Listings() {
        fsys::create_directories(dir);
        fsys::create_symlink("/usr/bin/ffmpeg", dir / "ffmpeg");
        const auto probe = (dir / "ffprobe").string();
        std::ofstream(probe) << "#!/bin/sh\n"
                                "[ \"$1\" = \"-version\" ] && exec /usr/bin/ffprobe -version\n"
                                "exec cat \"$0.listing\"\n";
        ::chmod(probe.c_str(), 0755);
        set_engine_path(dir.string(), true);
    }
    ~Listings() {
        release_engine_binaries();
        fsys::remove_all(dir);
    }
    // The listing of a film of `hours`; its line count.
    size_t use(int hours) {
        const auto file = dir / ("film_" + std::to_string(hours) + "h.txt");
        size_t lines = 0;
        if (!fsys::exists(file)) {
            std::ofstream out(file);
            const double step = 1024.0 / 48000;
            double sound = 0;
            char line[128];
            for (int frame = 0; frame < hours * 3600 * 25; ++frame) {
                const double picture = frame / 25.0;
                out.write(line, std::snprintf(line, sizeof line,
                                              "stream_index=0|pts_time=%.6f|dts_time=%.6f|duration_time=0.040000\n",
                                              picture, picture));
                for (; sound <= picture; sound += step, ++lines)
                    out.write(line, std::snprintf(line, sizeof line,
                                                  "stream_index=1|pts_time=%.6f|dts_time=%.6f|duration_time=0.021333\n",
                                                  sound, sound));
                ++lines;
            }
        } else {
            std::ifstream in(file);
            for (std::string l; std::getline(in, l);) ++lines;
        }
        fsys::remove(dir / "ffprobe.listing");
        fsys::create_symlink(file, dir / "ffprobe.listing");
        return lines;
    }
};

void read_listing(benchmark::State& state, bool streamed) {
    Listings l;
    const size_t lines = l.use(static_cast<int>(state.range(0)));
    const auto args = stream_ends_args({"-i", "film.mkv"});
    for (auto _ : state) {
        const long rss_before = status_kb("VmRSS");
        const bool fresh_peak = reset_peak_rss();
        const auto t0 = Clock::now();
        TStreamEndsReader reader;
        std::vector<std::string> kept;
        bool ran = false;
        if (streamed) {
            auto run = start_engine_stream(engine_ffprobe(), args, kEngineQueryTimeoutMs,
                                           [&reader](std::string_view piece) { reader.feed(piece); });
            ran = finish_engine_query(run, kept);
        } else {
            ran = finish_engine_query(start_engine_query(engine_ffprobe(), args, kEngineQueryTimeoutMs), kept);
            for (const auto& line : kept) reader.feed(line);
        }
        reader.finish();
        const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
        if (!ran) {
            state.SkipWithError("the stand-in ffprobe failed");
            return;
        }
        const double whole = static_cast<double>(state.range(0)) * 3600 - 1;  // seconds, both streams
        if (!reader.any() || reader.ends().stream_span(0) < whole || reader.ends().stream_span(1) < whole) {
            state.SkipWithError("the listing was not read whole");
            return;
        }
        state.SetIterationTime(secs);
        state.counters["peak_rss_growth_MB"] =
            fresh_peak ? static_cast<double>(status_kb("VmHWM") - rss_before) / 1024.0 : -1;
        state.counters["lines"] = static_cast<double>(lines);
    }
}

}  // namespace

// Run each case in a process of its own for the memory figures
// (--benchmark_filter): memory an earlier case freed is reused without growth.
static void BM_packet_read_streamed(benchmark::State& state) { read_listing(state, true); }
static void BM_packet_read_all_lines_kept(benchmark::State& state) { read_listing(state, false); }
BENCHMARK(BM_packet_read_streamed)->Arg(1)->Arg(4)->ArgNames({"hours"})->UseManualTime()->Iterations(3)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_packet_read_all_lines_kept)->Arg(1)->Arg(4)->ArgNames({"hours"})->UseManualTime()->Iterations(3)
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
