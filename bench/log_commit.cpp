// layer: log
// Events committed per second into a log group with the text log dispatcher
// registered (its writer thread draining to a file), for 100,000 short
// events, and the time until all of them are in the file; beside spdlog's
// asynchronous file logger doing the same in the same run, each into a file
// of its own. Long sessions of one and three million events report the peak
// resident growth. A run that did not write every event (a dispatcher's
// failed events, a file short of lines) stops the benchmark with an error.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>

#include "base/runtime.h"
#include "peak_rss.h"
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

// Whether the dispatcher wrote the n events committed, none failed, and its
// file holds them.
bool text_log_written(TLogDispatcherLegacyLogFile& d, int64_t n, const std::string& path) {
    std::error_code ec;
    return d.dispatched_count() >= n && d.failed_count() == 0 && std::filesystem::file_size(path, ec) > 0 && !ec;
}

#if ORVID_HAVE_SPDLOG
// Whether spdlog's file holds the n lines logged.
bool spdlog_written(int64_t n, const std::string& path) {
    std::ifstream in(path);
    int64_t lines = 0;
    for (std::string l; std::getline(in, l);) ++lines;
    return lines == n;
}
#endif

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
        if (!text_log_written(*d, kEvents, path)) {
            state.SkipWithError("the text log did not write every event");
            break;
        }
        report(state, t1 - t0, t2 - t0);
        std::filesystem::remove(path);
    }
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_TextLogDispatcher)->Arg(1)->Arg(0)->ArgNames({"keep_open"})->UseManualTime()->Iterations(3)
    ->Unit(benchmark::kMillisecond);

// A long session: N events (a decode error per frame) committed as fast as
// the committing threads can, each thread into a group of its own (a task's
// log), with the text log written; reporting the events the engine holds at
// their peak, the growth of the process's peak resident size over the
// session and its resident size once the queue has drained (both against the
// resident size before). Run each case in a process of its own for the
// memory figures: memory an earlier case freed is reused without growth.
void BM_LongSession(benchmark::State& state) {
    const int64_t n = state.range(0);
    // queue:0 lifts the writer queue's bound, as the dispatcher was before it
    // had one (the reference of the memory figures).
    const bool bounded = state.range(1) != 0;
    const int threads = static_cast<int>(state.range(2));
    const std::string dir = bench_dir();
    for (auto _ : state) {
        const std::string path = dir + "/long.log";
        const int64_t live_before = log_live_event_count();
        const long rss_before = status_kb("VmRSS");
        const bool fresh_peak = reset_peak_rss();
        rusage before{};
        getrusage(RUSAGE_SELF, &before);
        auto d = std::make_shared<TLogDispatcherLegacyLogFile>(path, "{time} {type}", false);
        if (!bounded) d->set_queue_capacity(SIZE_MAX);
        register_log_dispatcher(d);
        auto root = TLogRoot::Create();
        std::atomic<int64_t> peak{0};
        const auto t0 = Clock::now();
        std::vector<std::thread> committers;
        for (int t = 0; t < threads; ++t)
            committers.emplace_back([&, t] {
                auto g = root->new_group("task" + std::to_string(t));
                const int64_t mine = n / threads + (t < n % threads ? 1 : 0);
                for (int64_t i = 0; i < mine; ++i) {
                    g->AddLog(LK_ERROR, "error while decoding frame %d", {static_cast<int>(i)});
                    if (t == 0 && i % 10000 == 0)
                        peak.store(std::max(peak.load(), log_live_event_count() - live_before));
                }
            });
        for (auto& c : committers) c.join();
        const auto t1 = Clock::now();
        shutdown_log_dispatchers();
        const auto t2 = Clock::now();
        const long rss_after = status_kb("VmRSS");
        rusage after{};
        getrusage(RUSAGE_SELF, &after);
        const double peak_growth_mb = fresh_peak ? static_cast<double>(status_kb("VmHWM") - rss_before) / 1024.0
                                                 : static_cast<double>(after.ru_maxrss - before.ru_maxrss) / 1024.0;
        state.SetIterationTime(std::chrono::duration<double>(t2 - t0).count());
        state.counters["commit_s"] = std::chrono::duration<double>(t1 - t0).count();
        state.counters["resident_events_peak"] = static_cast<double>(peak.load());
        state.counters["peak_rss_growth_MB"] = peak_growth_mb;
        state.counters["rss_growth_after_MB"] = static_cast<double>(rss_after - rss_before) / 1024.0;
        state.counters["events_written"] = d->dispatched_count();
        state.counters["events_failed"] = d->failed_count();
        const bool written = text_log_written(*d, n, path);
        std::filesystem::remove(path);
        if (!written) {
            state.SkipWithError("the text log did not write every event");
            break;
        }
    }
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_LongSession)
    ->Args({1000000, 1, 1})
    ->Args({3000000, 1, 1})
    ->Args({3000000, 0, 1})
    ->Args({3000000, 1, 4})
    ->Args({3000000, 0, 4})
    ->ArgNames({"events", "queue", "threads"})
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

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
        if (!spdlog_written(kEvents, path)) {
            state.SkipWithError("spdlog did not write every event");
            break;
        }
        report(state, t1 - t0, t2 - t0);
        std::filesystem::remove(path);
    }
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_SpdlogAsyncFile)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

// Both sides in turn, the order alternating from pair to pair, each into a
// file of its own: time until
// 100,000 events are on disk with the text log (the default queue bound,
// committers waiting when it is full; queue:0 without the bound) and with
// spdlog's async logger, and the median of the per-pair ratios.
// Seconds, or -1 when not every event was written.
double text_log_on_disk(const std::string& path, bool bounded) {
    auto d = std::make_shared<TLogDispatcherLegacyLogFile>(path, "{time} {type}", false);
    if (!bounded) d->set_queue_capacity(SIZE_MAX);
    register_log_dispatcher(d);
    auto root = TLogRoot::Create();
    auto g = root->new_group("bench");
    const auto t0 = Clock::now();
    for (int i = 0; i < kEvents; ++i) g->AddLog(LK_INFO, "event number %d", {i});
    shutdown_log_dispatchers();
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    return text_log_written(*d, kEvents, path) ? secs : -1;
}

double spdlog_on_disk(const std::string& path) {
    spdlog::init_thread_pool(8192, 1);
    auto logger = spdlog::create_async<spdlog::sinks::basic_file_sink_mt>("bench", path, true);
    const auto t0 = Clock::now();
    for (int i = 0; i < kEvents; ++i) logger->info("event number {}", i);
    logger->flush();
    logger.reset();
    spdlog::shutdown();
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    return spdlog_written(kEvents, path) ? secs : -1;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

void BM_OnDiskPairsWithSpdlog(benchmark::State& state) {
    const bool bounded = state.range(0) != 0;  // queue:0 as before the bound
    const std::string dir = bench_dir();
    std::vector<double> ours, theirs, ratios;
    for (auto _ : state) {
        const std::string a = dir + "/orvid.log", b = dir + "/spd.log";
        double t_ours, t_theirs;
        if (ratios.size() % 2 == 0) {
            t_ours = text_log_on_disk(a, bounded);
            t_theirs = spdlog_on_disk(b);
        } else {
            t_theirs = spdlog_on_disk(b);
            t_ours = text_log_on_disk(a, bounded);
        }
        std::filesystem::remove(a);
        std::filesystem::remove(b);
        if (t_ours < 0 || t_theirs < 0) {
            state.SkipWithError(t_ours < 0 ? "the text log did not write every event" : "spdlog did not write every event");
            break;
        }
        ours.push_back(t_ours);
        theirs.push_back(t_theirs);
        ratios.push_back(t_ours / t_theirs);
        std::fprintf(stderr, "pair %zu: text log %.1f ms, spdlog %.1f ms, ratio %.2f\n", ratios.size(),
                     t_ours * 1000, t_theirs * 1000, t_ours / t_theirs);
        state.SetIterationTime(t_ours + t_theirs);
    }
    std::filesystem::remove_all(dir);
    if (state.error_occurred()) return;
    state.counters["text_log_ms"] = median(ours) * 1000;
    state.counters["spdlog_ms"] = median(theirs) * 1000;
    state.counters["median_ratio"] = median(ratios);
}
BENCHMARK(BM_OnDiskPairsWithSpdlog)
    ->Arg(1)
    ->Arg(0)
    ->ArgNames({"queue"})
    ->UseManualTime()
    ->Iterations(10)
    ->Unit(benchmark::kMillisecond);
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
