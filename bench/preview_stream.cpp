// layer: proc
// Preview throughput: ffmpeg encodes a 320x240 test source to PNG and writes
// it into the data server, whose connection feeds the PNG splitter; beside it
// the same ffmpeg run writing the same stream to /dev/null. Both report
// images per second (items).
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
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

void BM_PreviewThroughSocketAndSplitter(benchmark::State& state) {
    int64_t images = 0;
    for (auto _ : state) {
        auto sink = std::make_shared<CountingSink>();
        auto server = orvid::proc::new_named_pipe_server("bench_" + orvid::proc::new_guid_text().substr(1, 8), 255, 4096);
        server->set_buffer_size(32768);
        server->set_max_total_connections(1);
        server->register_data_sink(sink);
        if (!server->start(true) || !run_ffmpeg(server->path())) {
            state.SkipWithError("ffmpeg or the server failed");
            return;
        }
        server->WaitUntilNoClient(1);
        if (sink->images != kFrames) {
            state.SkipWithError("images lost");
            return;
        }
        images += sink->images;
    }
    state.SetItemsProcessed(images);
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

}  // namespace

BENCHMARK_MAIN();
