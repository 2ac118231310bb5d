// layer: engine
// Warm engine preparation (encoder cache present, as at every program start
// after the first) from prepare_start to the ready state, beside the parts it
// is made of: the working-folder write test, locating ffmpeg and ffprobe,
// and the seven listing queries (six of ffmpeg, one of ffprobe) with the
// arguments the preparation gives them. A step that fails (a preparation that does
// not end ready, a folder found not writable, a program not found, a listing
// that fails) stops the benchmark with an error.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "base/runtime.h"
#include "engine/capability_queries.h"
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
    for (auto _ : state)
        if (prepare_once() != ffprepare_ok) {
            state.SkipWithError("preparation failed");
            break;
        }
}
BENCHMARK(BM_WarmPreparation)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_WorkingFolderTest(benchmark::State& state) {
    for (auto _ : state) {
        std::string f = work_folder();
        if (const uint8_t status = fs::test_folder_writable(f, kWorkingFolderNeededBytes); status != 0) {
            state.SkipWithError(("write test failed, status " + std::to_string(status)).c_str());
            break;
        }
    }
}
BENCHMARK(BM_WorkingFolderTest)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_LocateEngine(benchmark::State& state) {
    for (auto _ : state)
        if (!set_engine_path("", true)) {
            state.SkipWithError("ffmpeg or ffprobe not found");
            break;
        }
}
BENCHMARK(BM_LocateEngine)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_ListingQueries(benchmark::State& state) {
    if (!set_engine_path("", false)) {
        state.SkipWithError("ffmpeg or ffprobe not found");
        return;
    }
    auto ff = engine_ffmpeg();
    auto fp = engine_ffprobe();
    std::vector<std::string> lines;
    for (auto _ : state) {
        bool ok = true;
        for (const char* q : {"-buildconf", "-formats", "-codecs", "-encoders", "-filters", "-bsfs"})
            ok = run_engine_query(ff, {"-hide_banner", q}, lines, kEngineQueryTimeoutMs) && !lines.empty() && ok;
        ok = run_engine_query(fp, ffprobe_versions_args(), lines, kEngineQueryTimeoutMs) && !lines.empty() && ok;
        if (!ok) {
            state.SkipWithError("a listing failed");
            break;
        }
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
