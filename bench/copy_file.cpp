// layer: fs
// Copying a 256 MiB file: copy_file (kernel copy, then the progress loop of
// an operation) beside the system's `cp`, measured in the same run on the
// same folder ($ORVID_BENCH_DIR, else $TMPDIR, else /tmp), in rounds whose
// order rotates.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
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
        if (!out.flush()) std::abort();
        return p;
    }();
    return path;
}

enum Method { kCp, kCopyFile, kCopyFileWithOperation, kMethods };
const char* const kMethodNames[kMethods] = {"cp", "copy_file", "copy_file with operation"};

// Each method copies to a target of its own, so that no copy ever meets a
// file another method left under its name.
std::string target(Method m) {
    static const char* const names[kMethods] = {"/target_cp.bin", "/target_copy_file.bin", "/target_operation.bin"};
    return folder() + names[m];
}

// One copy to a fresh target; seconds, or a negative value when it failed or
// did not leave the whole file.
double copy_once(Method m) {
    const std::string src = source();
    std::string t = target(m);
    unlink(t.c_str());
    const auto t0 = std::chrono::steady_clock::now();
    bool ok = false;
    if (m == kCp) {
        char* argv[] = {const_cast<char*>("cp"), const_cast<char*>(src.c_str()), t.data(), nullptr};
        pid_t pid;
        if (posix_spawnp(&pid, "cp", nullptr, nullptr, argv, environ) == 0) {
            int status = 0;
            ok = waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
        }
    } else if (m == kCopyFile) {
        ok = orvid::fs::copy_file(src, t, false, nullptr) == 0;
    } else {
        orvid::fs::TRemoteOperation op(true, true);
        ok = orvid::fs::copy_file(src, t, false, &op) == 0;
    }
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    struct stat st {};
    ok = ok && ::stat(t.c_str(), &st) == 0 && st.st_size == kSize;
    unlink(t.c_str());
    return ok ? s : -1;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// Rounds of one copy by each method, the order rotating from round to round
// (cp first, then copy_file first, then the copy with an operation first),
// so that no method always runs right after the source was written or right
// after the same other method. The source is synced before the first round:
// its writing is not part of any copy. Throughput per method (median of the
// rounds) and the median of the per-round ratios to cp.
void BM_copy_rounds(benchmark::State& state) {
    {
        const int fd = ::open(source().c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            ::fsync(fd);
            ::close(fd);
        }
    }
    std::vector<double> gbps[kMethods], vs_cp[kMethods];
    int round = 0;
    for (auto _ : state) {
        double secs[kMethods] = {};
        for (int k = 0; k < kMethods; ++k) {
            const auto m = static_cast<Method>((round + k) % kMethods);
            secs[m] = copy_once(m);
            if (secs[m] < 0) {
                state.SkipWithError((std::string(kMethodNames[m]) + " failed").c_str());
                return;
            }
        }
        std::fprintf(stderr, "round %d (%s first):", round + 1, kMethodNames[round % kMethods]);
        double total = 0;
        for (int m = 0; m < kMethods; ++m) {
            const double g = static_cast<double>(kSize) / secs[m] / 1e9;
            gbps[m].push_back(g);
            vs_cp[m].push_back(secs[kCp] / secs[m]);
            total += secs[m];
            std::fprintf(stderr, " %s %.2f GB/s", kMethodNames[m], g);
        }
        std::fprintf(stderr, "\n");
        state.SetIterationTime(total);
        ++round;
    }
    state.counters["cp_GBps"] = median(gbps[kCp]);
    state.counters["copy_file_GBps"] = median(gbps[kCopyFile]);
    state.counters["with_operation_GBps"] = median(gbps[kCopyFileWithOperation]);
    state.counters["copy_file_vs_cp"] = median(vs_cp[kCopyFile]);
    state.counters["with_operation_vs_cp"] = median(vs_cp[kCopyFileWithOperation]);
}

}  // namespace

BENCHMARK(BM_copy_rounds)->Iterations(9)->UseManualTime()->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    for (int m = 0; m < kMethods; ++m) unlink(target(static_cast<Method>(m)).c_str());
    unlink(source().c_str());
    rmdir(folder().c_str());
    return 0;
}
