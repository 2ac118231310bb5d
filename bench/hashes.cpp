// layer: crypto
// Hash throughput on 1 MiB buffers: our objects with the variant the resolver
// picks, each compress variant directly, and OpenSSL's libcrypto in the same
// run, as it comes (with the SHA extensions where the processor has them).
// To compare without them, run with OPENSSL_ia32cap=:~0x20000000, which
// libcrypto reads while it loads. A digest that differs from OpenSSL's, or a
// compress variant whose state differs from the portable one's, stops the
// benchmark with an error.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <x86intrin.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "crypto/compress.h"
#include "crypto/hashes.h"

namespace {

using namespace orvid::crypto;

// The fastest iteration in time-stamp-counter ticks per byte: on a shared
// machine the least disturbed pass, comparable between both sides.
struct MinTicks {
    double best = 1e30;
    uint64_t start = 0;
    void begin() { start = __rdtsc(); }
    void end(size_t bytes) { best = std::min(best, static_cast<double>(__rdtsc() - start) / static_cast<double>(bytes)); }
    void report(benchmark::State& state) const { state.counters["min_ticks_per_byte"] = best; }
};

const std::vector<uint8_t>& buffer() {
    static const std::vector<uint8_t> b = [] {
        std::vector<uint8_t> v(1 << 20);
        for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<uint8_t>(i * 131 + 7);
        return v;
    }();
    return b;
}

// OpenSSL's digest of the buffer; empty when it failed.
TBytes openssl_digest(const char* name) {
    const auto& b = buffer();
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    const EVP_MD* md = EVP_get_digestbyname(name);
    if (!md || EVP_Digest(b.data(), b.size(), d, &n, md, nullptr) != 1) return {};
    return TBytes(d, d + n);
}

template <class T>
void BM_Orvid(benchmark::State& state, const char* name) {
    T h(name);
    const auto& b = buffer();
    TBytes d;
    MinTicks ticks;
    for (auto _ : state) {
        ticks.begin();
        h.Init();
        h.Update(b.data(), static_cast<int64_t>(b.size()));
        h.finalize(d);
        ticks.end(b.size());
        benchmark::DoNotOptimize(d.data());
    }
    if (d != openssl_digest(name)) {
        state.SkipWithError("the digest differs from OpenSSL's");
        return;
    }
    ticks.report(state);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(b.size()));
}

void BM_OpenSSL(benchmark::State& state, const char* name) {
    const EVP_MD* md = EVP_get_digestbyname(name);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    const auto& b = buffer();
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    MinTicks ticks;
    for (auto _ : state) {
        ticks.begin();
        const bool ok = EVP_DigestInit_ex(ctx, md, nullptr) == 1 && EVP_DigestUpdate(ctx, b.data(), b.size()) == 1 &&
                        EVP_DigestFinal_ex(ctx, d, &n) == 1;
        ticks.end(b.size());
        if (!ok) {
            state.SkipWithError("OpenSSL's digest failed");
            break;
        }
        benchmark::DoNotOptimize(d);
    }
    ticks.report(state);
    EVP_MD_CTX_free(ctx);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(b.size()));
}

void BM_Variant(benchmark::State& state, const TCompressVariant* v) {
    if (!v->runnable()) {
        state.SkipWithError("processor lacks the instruction set");
        return;
    }
    const auto& b = buffer();
    const int block = compress_block_bytes(v->algo);
    const auto blocks = static_cast<int32_t>(b.size() / static_cast<size_t>(block));
    // The variant's state after the buffer, from a fixed start, against the
    // portable variant's.
    for (const auto& portable : compress_variants())
        if (portable.algo == v->algo && portable.portable) {
            alignas(16) uint8_t mine[64] = {1, 2, 3}, theirs[64] = {1, 2, 3};
            v->proc(mine, b.data(), blocks);
            portable.proc(theirs, b.data(), blocks);
            if (std::memcmp(mine, theirs, static_cast<size_t>(compress_state_bytes(v->algo))) != 0) {
                state.SkipWithError("the state differs from the portable variant's");
                return;
            }
        }
    alignas(16) uint8_t h[64] = {1, 2, 3};
    MinTicks ticks;
    for (auto _ : state) {
        ticks.begin();
        v->proc(h, b.data(), blocks);
        ticks.end(static_cast<size_t>(blocks) * static_cast<size_t>(block));
        benchmark::DoNotOptimize(h);
    }
    ticks.report(state);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * blocks * block);
}

}  // namespace

int main(int argc, char** argv) {
    // With --benchmark_repetitions, "max" is the best repetition: on a
    // shared machine it is the figure least disturbed by other work.
    auto best = [](const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); };
    std::vector<benchmark::internal::Benchmark*> all = {
        benchmark::RegisterBenchmark("md5/orvid", BM_Orvid<TMD5>, "md5"),
        benchmark::RegisterBenchmark("md5/openssl", BM_OpenSSL, "MD5"),
        benchmark::RegisterBenchmark("sha1/orvid", BM_Orvid<TSha1>, "sha1"),
        benchmark::RegisterBenchmark("sha1/openssl", BM_OpenSSL, "SHA1"),
        benchmark::RegisterBenchmark("sha256/orvid", BM_Orvid<Tsha2>, "sha256"),
        benchmark::RegisterBenchmark("sha256/openssl", BM_OpenSSL, "SHA256"),
        benchmark::RegisterBenchmark("sha512/orvid", BM_Orvid<TSha512>, "sha512"),
        benchmark::RegisterBenchmark("sha512/openssl", BM_OpenSSL, "SHA512"),
    };
    for (const auto& v : compress_variants())
        all.push_back(benchmark::RegisterBenchmark((std::string("compress/") + v.name).c_str(), BM_Variant, &v));
    for (auto* b : all) b->ComputeStatistics("max", best);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
