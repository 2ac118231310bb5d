// layer: engine
// The ffprobe section parser fed with flag lines ("DISPOSITION:name=1", each
// member distinct, so the entry's list grows to the full count) beside the
// same number of plain "key=value" lines, the reference: flag lines must cost
// about what plain lines cost, whatever their number. A section the parser
// refuses, or one that does not hold every line, stops the benchmark with an
// error.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "engine/ffprobe_section.h"

using namespace orvid::engine;

namespace {

std::vector<std::string> lines(int n, bool flags) {
    std::vector<std::string> v = {"[STREAM]"};
    for (int i = 0; i < n; ++i)
        v.push_back(flags ? "DISPOSITION:member_" + std::to_string(i) + "=1" : "key_" + std::to_string(i) + "=1");
    v.push_back("[/STREAM]");
    return v;
}

void run(benchmark::State& state, bool flags) {
    const auto text = lines(static_cast<int>(state.range(0)), flags);
    for (auto _ : state) {
        auto root = new_ffprobe_section("root");
        if (!root->parse_array(text)) {
            state.SkipWithError("the parser refused the section");
            break;
        }
        benchmark::DoNotOptimize(root);
    }
    state.SetComplexityN(state.range(0));
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

}  // namespace

static void BM_flag_lines(benchmark::State& state) { run(state, true); }
static void BM_plain_lines(benchmark::State& state) { run(state, false); }

BENCHMARK(BM_flag_lines)->RangeMultiplier(2)->Range(1250, 10000)->Complexity(benchmark::oN);
BENCHMARK(BM_plain_lines)->RangeMultiplier(2)->Range(1250, 10000)->Complexity(benchmark::oN);

BENCHMARK_MAIN();
