// layer: base
// The clock read that stamps every log event, and the formatter that builds
// every user-visible text, each beside the C library call it stands in for.
// A formatted text that differs from snprintf's stops the benchmark with an
// error.
#include <benchmark/benchmark.h>
#include <time.h>

#include <cstdio>

#include "base/format.h"
#include "base/highres_time.h"

using namespace orvid::base;

static void BM_hr_ticks(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(hr_ticks());
}
BENCHMARK(BM_hr_ticks);

static void BM_clock_gettime_monotonic(benchmark::State& state) {
    for (auto _ : state) {
        timespec ts;
        clock_gettime(CLOCK_MONOTONIC, &ts);
        benchmark::DoNotOptimize(ts);
    }
}
BENCHMARK(BM_clock_gettime_monotonic);

static void BM_format_typical(benchmark::State& state) {
    const FormatSettings fs{"."};
    if (format("%s: %d frames, %.2f fps", {"clip.mkv", 1234, 29.97}, fs) != "clip.mkv: 1234 frames, 29.97 fps") {
        state.SkipWithError("the text differs from snprintf's");
        return;
    }
    for (auto _ : state) benchmark::DoNotOptimize(format("%s: %d frames, %.2f fps", {"clip.mkv", 1234, 29.97}, fs));
}
BENCHMARK(BM_format_typical);

static void BM_snprintf_typical(benchmark::State& state) {
    for (auto _ : state) {
        char buf[128];
        int n = std::snprintf(buf, sizeof buf, "%s: %d frames, %.2f fps", "clip.mkv", 1234, 29.97);
        benchmark::DoNotOptimize(std::string(buf, static_cast<size_t>(n)));
    }
}
BENCHMARK(BM_snprintf_typical);

BENCHMARK_MAIN();
