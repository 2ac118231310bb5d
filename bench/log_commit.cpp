// layer: log
// Events committed per second into a log group with the text log dispatcher
// registered (its writer thread draining to a file), for 100,000 short
// events, and the time until all of them are in the file; beside spdlog's
// asynchronous file logger doing the same in the same run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <string>

#include <sys/resource.h>

#include "base/runtime.h"
#include "log/log_dispatcher.h"
#include "log/log_module.h"
#include "log/log_objects.h"

#if ORVID_HAVE_SPDLOG
#include <spdlog/async.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>
#endif

using namespace orvid::log;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kEvents = 100000;

std::string bench_dir() {
    auto p = std::filesystem::temp_directory_path() / ("orvid-bench-log-" + std::to_string(::getpid()));
    std::filesystem::create_directories(p);
    return p.string();
}

void report(benchmark::State& state, Clock::duration commit, Clock::duration total) {
    const double c = std::chrono::duration<double>(commit).count();
    const double t = std::chrono::duration<double>(total).count();
    state.SetIterationTime(t);
    state.counters["commits_per_s"] = kEvents / c;
    state.counters["commit_ms"] = c * 1000;
    state.counters["on_disk_ms"] = t * 1000;
}

void BM_TextLogDispatcher(benchmark::State& state) {
    const bool keep_open = state.range(0) != 0;
    const std::string dir = bench_dir();
    int run = 0;
    for (auto _ : state) {
        const std::string path = dir + "/orvid" + std::to_string(run++) + ".log";
        auto d = std::make_shared<TLogDispatcherLegacyLogFile>(path, "{time} {type}", false);
        d->set_keep_file_open(keep_open);
        register_log_dispatcher(d);
        auto root = TLogRoot::Create();
        auto g = root->new_group("bench");
        const auto t0 = Clock::now();
        for (int i = 0; i < kEvents; ++i) g->AddLog(LK_INFO, "event number %d", {i});
        const auto t1 = Clock::now();
        shutdown_log_dispatchers();  // returns when everything is in the file
        const auto t2 = Clock::now();
        report(state, t1 - t0, t2 - t0);
        std::filesystem::remove(path);
    }
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_TextLogDispatcher)->Arg(1)->Arg(0)->ArgNames({"keep_open"})->UseManualTime()->Iterations(3)
    ->Unit(benchmark::kMillisecond);

// A long session: one million events (a decode error per frame) into one
// group with the text log written, reporting the events the engine holds
// at the end and the growth of the process's peak resident size.
void BM_MillionEventsLongSession(benchmark::State& state) {
    const std::string dir = bench_dir();
    for (auto _ : state) {
        const std::string path = dir + "/long.log";
        rusage before{};
        getrusage(RUSAGE_SELF, &before);
        const int64_t live_before = log_live_event_count();
        auto d = std::make_shared<TLogDispatcherLegacyLogFile>(path, "{time} {type}", false);
        register_log_dispatcher(d);
        auto root = TLogRoot::Create();
        auto g = root->new_group("task");
        const auto t0 = Clock::now();
        int64_t peak = 0;
        for (int i = 0; i < 1000000; ++i) {
            g->AddLog(LK_ERROR, "error while decoding frame %d", {i});
            if (i % 10000 == 0) peak = std::max(peak, log_live_event_count() - live_before);
        }
        shutdown_log_dispatchers();
        const auto t1 = Clock::now();
        rusage after{};
        getrusage(RUSAGE_SELF, &after);
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
        state.counters["resident_events_peak"] = static_cast<double>(peak);
        state.counters["maxrss_growth_MB"] = static_cast<double>(after.ru_maxrss - before.ru_maxrss) / 1024.0;
        std::filesystem::remove(path);
    }
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_MillionEventsLongSession)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// The committing side alone: the same events into a group with no
// dispatcher registered.
void BM_CommitsWithoutDispatcher(benchmark::State& state) {
    for (auto _ : state) {
        auto root = TLogRoot::Create();
        auto g = root->new_group("bench");
        const auto t0 = Clock::now();
        for (int i = 0; i < kEvents; ++i) g->AddLog(LK_INFO, "event number %d", {i});
        const auto t1 = Clock::now();
        report(state, t1 - t0, t1 - t0);
    }
}
BENCHMARK(BM_CommitsWithoutDispatcher)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

#if ORVID_HAVE_SPDLOG
void BM_SpdlogAsyncFile(benchmark::State& state) {
    const std::string dir = bench_dir();
    int run = 0;
    for (auto _ : state) {
        const std::string path = dir + "/spd" + std::to_string(run++) + ".log";
        spdlog::init_thread_pool(8192, 1);
        auto logger = spdlog::create_async<spdlog::sinks::basic_file_sink_mt>("bench", path, true);
        const auto t0 = Clock::now();
        for (int i = 0; i < kEvents; ++i) logger->info("event number {}", i);
        const auto t1 = Clock::now();
        logger->flush();
        logger.reset();
        spdlog::shutdown();  // joins the worker after it drained the queue
        const auto t2 = Clock::now();
        report(state, t1 - t0, t2 - t0);
        std::filesystem::remove(path);
    }
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_SpdlogAsyncFile)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
#endif

}  // namespace

int main(int argc, char** argv) {
    orvid::base::runtime_startup();
    log_startup();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    log_shutdown();
    orvid::base::runtime_shutdown();
    return 0;
}
