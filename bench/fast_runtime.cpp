// layer: base
// Each variant of the dispatched block and text routines, the dispatched
// entry point and the C library side by side, 16 B to 1 MiB. The source of a
// copy sits 5 bytes past an aligned address; strstr looks for the last 12
// bytes of a random lower-case text. A routine whose result differs from
// the C library's stops its case with an error.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "base/cpu_info.h"
#include "base/fast_runtime.h"
#include "base/fast_runtime_impl.h"
#include "base/fast_runtime_variants.h"

namespace {

using namespace orvid::base;
using namespace orvid::base::fastrt;

// Called through volatile pointers so the compiler cannot inline or fold them.
void* (*volatile libc_memcpy)(void*, const void*, std::size_t) = &std::memcpy;
void* (*volatile libc_memset)(void*, int, std::size_t) = &std::memset;
int (*volatile libc_memcmp)(const void*, const void*, std::size_t) = &std::memcmp;
std::size_t (*volatile libc_strlen)(const char*) = &std::strlen;
// A lambda without captures converts to a plain function pointer; inside it, the const arguments
// select the const overload of std::strstr.
const char* (*volatile libc_strstr)(const char*, const char*) = [](const char* h, const char* n) -> const char* {
    return std::strstr(h, n);
};

// Each entry becomes the st.range(0) of one run. The bodies need at least 1 byte, since the text
// cases write their terminator into the last one.
const std::vector<std::int64_t> kSizes = {16, 256, 4096, 65536, 1 << 20};

// The letters never include a zero byte, so the terminator that the strlen and strstr cases write
// is the only one in the text. The fixed seed gives every variant the same data.
std::vector<unsigned char> random_bytes(std::size_t n) {
    std::vector<unsigned char> v(n);
    std::mt19937 g(7);
    for (auto& b : v) b = static_cast<unsigned char>('a' + g() % 26);
    return v;
}

void bench_memcpy(benchmark::State& st, memcpy_fn f) {
    const std::size_t n = static_cast<std::size_t>(st.range(0));
    // The 64 spare bytes leave room for the offset of 5: the copy reads up to n + 5, within n +
    // 64.
    auto src = random_bytes(n + 64);
    std::vector<unsigned char> dst(n + 64);
    for (auto _ : st) {
        benchmark::DoNotOptimize(f(dst.data(), src.data() + 5, n));
        // Makes the compiler treat the written block as observed, so the stores of an iteration
        // cannot be dropped as dead.
        benchmark::ClobberMemory();
    }
    if (std::memcmp(dst.data(), src.data() + 5, n) != 0) st.SkipWithError("the copy differs from its source");
    st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations()) * static_cast<std::int64_t>(n));
}
void bench_memset(benchmark::State& st, memset_fn f) {
    const std::size_t n = static_cast<std::size_t>(st.range(0));
    std::vector<unsigned char> dst(n + 64);
    for (auto _ : st) {
        benchmark::DoNotOptimize(f(dst.data(), 0x5A, n));
        benchmark::ClobberMemory();
    }
    // The vector starts zeroed, so each 0x5A found was written by f. Only the first n bytes are
    // counted; a write into the 64 spare bytes would go unnoticed.
    if (std::count(dst.begin(), dst.begin() + static_cast<std::ptrdiff_t>(n), 0x5A) != static_cast<std::ptrdiff_t>(n))
        st.SkipWithError("the block was not filled");
    st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations()) * static_cast<std::int64_t>(n));
}
void bench_memcmp(benchmark::State& st, memcmp_fn f) {
    const std::size_t n = static_cast<std::size_t>(st.range(0));
    // b is a copy with storage of its own. Equal contents are the longest case, as no early
    // difference can end the comparison; the order reported for unequal blocks is not checked.
    auto a = random_bytes(n), b = a;
    if (f(a.data(), b.data(), n) != 0) {
        st.SkipWithError("equal blocks compared unequal");
        return;
    }
    for (auto _ : st) benchmark::DoNotOptimize(f(a.data(), b.data(), n));
    st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations()) * static_cast<std::int64_t>(n));
}
void bench_strlen(benchmark::State& st, strlen_fn f) {
    const std::size_t n = static_cast<std::size_t>(st.range(0));
    auto text = random_bytes(n);
    text.back() = 0;
    const char* s = reinterpret_cast<const char*>(text.data());
    // The terminator takes one of the n bytes, so the length is n - 1, while the throughput below
    // counts all n.
    if (f(s) != n - 1) {
        st.SkipWithError("the length differs from the text's");
        return;
    }
    for (auto _ : st) benchmark::DoNotOptimize(f(s));
    st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations()) * static_cast<std::int64_t>(n));
}
void bench_strstr(benchmark::State& st, strstr_fn f) {
    const std::size_t n = static_cast<std::size_t>(st.range(0));
    auto text = random_bytes(n);
    text.back() = 0;
    const char* h = reinterpret_cast<const char*>(text.data());
    // The needle starts 12 characters before the terminator: for n = 16 the text has 15 characters
    // and the needle begins at 16 - 13 = 3. With 12 characters or fewer it would be the whole
    // text. A match at the very end makes the search cross nearly all of the text.
    const std::string needle(h + (n - 1 > 12 ? n - 13 : 0));
    // Compares positions, not just whether something was found, and takes the expected one from
    // the C library because random text could hold the needle earlier.
    if (f(h, needle.c_str()) != std::strstr(h, needle.c_str())) {
        st.SkipWithError("the match differs from the C library's");
        return;
    }
    for (auto _ : st) benchmark::DoNotOptimize(f(h, needle.c_str()));
    st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations()) * static_cast<std::int64_t>(n));
}

// Registers one case and gives it every size in kSizes; f is stored with the benchmark and handed
// to body on each run.
template <class Fn>
void add(const std::string& name, void (*body)(benchmark::State&, Fn), Fn f) {
    auto* b = benchmark::RegisterBenchmark(name.c_str(), body, f);
    for (auto s : kSizes) b->Arg(s);
}

// Passing libc by value reads the volatile pointer once, at registration, so the timed loops call
// the C library through an ordinary pointer, just as they call the variants.
template <class Fn>
void add_variants(const char* primitive, void (*body)(benchmark::State&, Fn), Fn entry, Fn libc) {
    add(std::string(primitive) + "/libc", body, libc);
    // The label names what fast_select picks for this processor's features, while the case itself
    // calls entry. The result is dereferenced directly, so primitive must be a name fast_select
    // finds.
    add(std::string(primitive) + "/dispatched(" + std::string(fast_select(primitive, cpu_features())->name) + ")",
        body, entry);
    for (const auto& v : fast_variants()) {
        // Every needed feature bit must be present: needs 0b110 with features 0b010 gives 0b010,
        // so the variant is skipped. Running it could stop the program on an illegal instruction.
        if (v.primitive != primitive || (cpu_features() & v.needs) != v.needs) continue;
        // The table holds all variants under one pointer type, so each must be cast back to its
        // real signature before the call; Fn therefore has to match the primitive's name.
        add(std::string(primitive) + "/" + std::string(v.name), body, reinterpret_cast<Fn>(v.fn));
    }
}

}  // namespace

// The cases are registered at run time because their set depends on the processor, and this must
// happen before RunSpecifiedBenchmarks, which runs what is registered by then.
int main(int argc, char** argv) {
    add_variants<memcpy_fn>("fast_memcpy", bench_memcpy, &fast_memcpy, libc_memcpy);
    add_variants<memset_fn>("fast_memset", bench_memset, &fast_memset, libc_memset);
    add_variants<memcmp_fn>("fast_memcmp", bench_memcmp, &fast_memcmp, libc_memcmp);
    add_variants<strlen_fn>("fast_strlen", bench_strlen, &fast_strlen, libc_strlen);
    add_variants<strstr_fn>("fast_strstr", bench_strstr, &fast_strstr, libc_strstr);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
