// layer: engine
// Warm engine preparation (encoder cache present, as at every program start
// after the first) from prepare_start to the ready state, beside the parts it
// is made of: the working-folder write test, locating ffmpeg and ffprobe,
// and the six listing queries.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "base/runtime.h"
#include "engine/conversion_repository.h"
#include "engine/engine_preparation.h"
#include "ffmpeg/encoder_dictionary.h"
#include "fs/writability.h"
#include "log/log_module.h"

using namespace orvid;
using namespace orvid::engine;

namespace {

class WaitClient : public Iffmpeg_conversion_client {
public:
    void OnFFmpegPrepareStateChanged(const Iffmpeg_conversion_repoPtr& r, const std::string&) override {
        auto st = r->prepare_state();
        std::lock_guard g(m);
        if (st == ffprepare_ok || st == ffprepare_failed) {
            final_state = st;
            cv.notify_all();
        }
    }
    void OnConversionTaskStateChanged(const Iffmpeg_conversion_taskPtr&) override {}
    void OnThumbnailBitmap(const Iffmpeg_conversion_taskPtr&, int32_t) override {}
    void OnConversionProgress(const Iffmpeg_conversion_taskPtr&, const std::string&) override {}
    EFFmpegPrepareState wait() {
        std::unique_lock l(m);
        cv.wait(l, [&] { return final_state != ffprepare_unprepared; });
        return final_state;
    }
    std::mutex m;
    std::condition_variable cv;
    EFFmpegPrepareState final_state = ffprepare_unprepared;
};

std::string work_folder() {
    static const std::string dir = [] {
        auto p = std::filesystem::temp_directory_path() / ("orvid_bench_prepare_" + std::to_string(::getpid()));
        std::filesystem::create_directories(p);
        return p.string();
    }();
    return dir;
}

void quick_tests() {
    if (auto d = std::dynamic_pointer_cast<ffmpeg::TEncoderDictionary>(ffmpeg::get_encoder_dictionary()))
        d->set_test_profile({"1", "160x120"});
}

// One program start: fresh catalogue and executables, a new repository.
EFFmpegPrepareState prepare_once() {
    ffmpeg::release_encoder_dictionary();
    release_engine_binaries();
    quick_tests();
    TConversionRepoConfig c;
    c.working_folder = work_folder();
    auto repo = new_conversion_repo(std::move(c));
    auto client = std::make_shared<WaitClient>();
    repo->register_client(client);
    repo->prepare_start();
    return client->wait();
}

void BM_WarmPreparation(benchmark::State& state) {
    if (prepare_once() != ffprepare_ok) {  // cold run: tests the encoders, writes the cache
        state.SkipWithError("preparation failed");
        return;
    }
    for (auto _ : state) benchmark::DoNotOptimize(prepare_once());
}
BENCHMARK(BM_WarmPreparation)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_WorkingFolderTest(benchmark::State& state) {
    for (auto _ : state) {
        std::string f = work_folder();
        benchmark::DoNotOptimize(fs::test_folder_writable(f, kWorkingFolderNeededBytes));
    }
}
BENCHMARK(BM_WorkingFolderTest)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_LocateEngine(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(set_engine_path("", true));
}
BENCHMARK(BM_LocateEngine)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_ListingQueries(benchmark::State& state) {
    set_engine_path("", false);
    auto ff = engine_ffmpeg();
    auto fp = engine_ffprobe();
    std::vector<std::string> lines;
    for (auto _ : state) {
        for (const char* q : {"-buildconf", "-formats", "-codecs", "-encoders", "-bsfs"})
            run_engine_query(ff, {"-hide_banner", q}, lines, kEngineQueryTimeoutMs);
        run_engine_query(fp,
                         {"-hide_banner", "-show_program_version", "-show_library_versions", "-show_versions",
                          "-show_pixel_formats", "-hide_banner"},
                         lines, kEngineQueryTimeoutMs);
    }
}
BENCHMARK(BM_ListingQueries)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
    base::runtime_startup();
    log::log_startup();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    log::shutdown_log_dispatchers();
    log::log_shutdown();
    std::filesystem::remove_all(work_folder());
    base::runtime_shutdown();
    return 0;
}
