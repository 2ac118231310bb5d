// layer: fs
// Copying a 256 MiB file: copy_file (kernel copy, then the progress loop of
// an operation) beside the system's `cp`, measured in the same run on the
// same folder ($ORVID_BENCH_DIR, else $TMPDIR, else /tmp).
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "fs/copy_move.h"

extern char** environ;

namespace {

constexpr int64_t kSize = 256LL << 20;

const std::string& folder() {
    static const std::string dir = [] {
        const char* d = std::getenv("ORVID_BENCH_DIR");
        if (!d || !*d) d = std::getenv("TMPDIR");
        std::string base = d && *d ? d : "/tmp";
        std::string tmpl = base + "/orvid-bench-XXXXXX";
        if (!mkdtemp(tmpl.data())) std::abort();
        return tmpl;
    }();
    return dir;
}

const std::string& source() {
    static const std::string path = [] {
        const std::string p = folder() + "/source.bin";
        std::ofstream out(p, std::ios::binary);
        std::mt19937_64 gen(42);
        std::vector<uint64_t> block(1 << 17);
        for (int64_t done = 0; done < kSize; done += static_cast<int64_t>(block.size() * 8)) {
            for (auto& w : block) w = gen();
            out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
        }
        return p;
    }();
    return path;
}

std::string target() { return folder() + "/target.bin"; }

void BM_copy_file(benchmark::State& state) {
    const std::string src = source();
    for (auto _ : state) {
        unlink(target().c_str());
        if (orvid::fs::copy_file(src, target(), false, nullptr) != 0) state.SkipWithError("copy failed");
    }
    state.SetBytesProcessed(state.iterations() * kSize);
}

void BM_copy_file_with_operation(benchmark::State& state) {
    const std::string src = source();
    for (auto _ : state) {
        unlink(target().c_str());
        orvid::fs::TRemoteOperation op(true, true);
        if (orvid::fs::copy_file(src, target(), false, &op) != 0) state.SkipWithError("copy failed");
    }
    state.SetBytesProcessed(state.iterations() * kSize);
}

void BM_cp(benchmark::State& state) {
    const std::string src = source();
    for (auto _ : state) {
        unlink(target().c_str());
        std::string t = target();
        char* argv[] = {const_cast<char*>("cp"), const_cast<char*>(src.c_str()), t.data(), nullptr};
        pid_t pid;
        if (posix_spawnp(&pid, "cp", nullptr, nullptr, argv, environ) != 0) {
            state.SkipWithError("cannot run cp");
            break;
        }
        int status = 0;
        waitpid(pid, &status, 0);
        if (status != 0) state.SkipWithError("cp failed");
    }
    state.SetBytesProcessed(state.iterations() * kSize);
}

}  // namespace

BENCHMARK(BM_cp)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_copy_file)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_copy_file_with_operation)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    unlink(target().c_str());
    unlink(source().c_str());
    rmdir(folder().c_str());
    return 0;
}
