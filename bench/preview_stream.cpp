// layer: proc
// Preview throughput: ffmpeg encodes a 320x240 test source to PNG and writes
// it into the data server, whose connection feeds the PNG splitter; beside it
// the same ffmpeg run writing the same stream to /dev/null. Both report
// images per second (items); BM_PreviewPairs runs the two in pairs, the
// order alternating, and reports the median of the per-pair ratios. A run
// that fails or loses an image stops the benchmark with an error.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "proc/data_server.h"
#include "proc/guid_text.h"
#include "proc/png_splitter.h"

extern char** environ;

namespace {

constexpr int kFrames = 100;

bool run_ffmpeg(const std::string& output) {
    std::vector<std::string> args = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                     "testsrc=size=320x240:rate=25", "-frames:v", std::to_string(kFrames),
                                     "-f", "image2pipe", "-vcodec", "png", output};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, "ffmpeg", nullptr, nullptr, argv.data(), environ) != 0) return false;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

struct CountingSink : orvid::proc::INamedPipeDataSink {
    std::shared_ptr<orvid::proc::IPngDemuxer> demuxer = orvid::proc::new_png_demuxer();
    std::atomic<int> images {0};
    void data_received(const std::shared_ptr<orvid::proc::INamedPipeConnection>&, orvid::base::TBytes& data) override {
        if (!demuxer->push_data(data)) return;
        orvid::proc::TPngTransportRecord r;
        while (demuxer->have_png(r, true)) ++images;
    }
};

// One run through the data server and the splitter; false (with why) when
// it failed.
bool through_socket(std::string& why) {
    auto sink = std::make_shared<CountingSink>();
    auto server = orvid::proc::new_named_pipe_server("bench_" + orvid::proc::new_guid_text().substr(1, 8), 255, 4096);
    server->set_buffer_size(32768);
    server->set_max_total_connections(1);
    server->register_data_sink(sink);
    if (!server->start(true) || !run_ffmpeg(server->path())) {
        why = "ffmpeg or the server failed";
        return false;
    }
    server->WaitUntilNoClient(1);
    if (sink->images != kFrames) {
        why = "images lost";
        return false;
    }
    return true;
}

void BM_PreviewThroughSocketAndSplitter(benchmark::State& state) {
    std::string why;
    for (auto _ : state)
        if (!through_socket(why)) {
            state.SkipWithError(why.c_str());
            return;
        }
    state.SetItemsProcessed(state.iterations() * kFrames);
}
BENCHMARK(BM_PreviewThroughSocketAndSplitter)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReferenceFfmpegToDevNull(benchmark::State& state) {
    for (auto _ : state) {
        if (!run_ffmpeg("/dev/null")) {
            state.SkipWithError("ffmpeg failed");
            return;
        }
    }
    state.SetItemsProcessed(state.iterations() * kFrames);
}
BENCHMARK(BM_ReferenceFfmpegToDevNull)->Unit(benchmark::kMillisecond)->UseRealTime();

// Both in turn, the side that runs first alternating: the ratio of the
// socket's images per second to /dev/null's for each pair, and their median.
void BM_PreviewPairs(benchmark::State& state) {
    using clk = std::chrono::steady_clock;
    std::vector<double> ratios;
    std::string why;
    for (auto _ : state) {
        double secs[2] = {};  // socket, /dev/null
        for (int k = 0; k < 2; ++k) {
            const int side = (static_cast<int>(ratios.size()) + k) % 2;
            const auto t0 = clk::now();
            if (side == 0 ? !through_socket(why) : !run_ffmpeg("/dev/null")) {
                state.SkipWithError(side == 0 ? why.c_str() : "ffmpeg failed");
                return;
            }
            secs[side] = std::chrono::duration<double>(clk::now() - t0).count();
        }
        ratios.push_back(secs[1] / secs[0]);
        std::fprintf(stderr, "pair %zu (%s first): socket %.0f images/s, /dev/null %.0f images/s, ratio %.3f\n",
                     ratios.size(), ratios.size() % 2 ? "socket" : "/dev/null", kFrames / secs[0], kFrames / secs[1],
                     ratios.back());
        state.SetIterationTime(secs[0] + secs[1]);
    }
    std::sort(ratios.begin(), ratios.end());
    state.counters["median_ratio"] = ratios[ratios.size() / 2];
}
BENCHMARK(BM_PreviewPairs)->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
