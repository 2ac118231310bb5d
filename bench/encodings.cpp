// layer: base
// Throughput of the string hashes and of base64 on 64 KiB buffers, each
// beside a plain reference loop measured in the same run. A base64 routine
// whose result differs from its reference's stops the benchmark with an
// error.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>

#include "base/encoding.h"
#include "base/string_hash.h"

using namespace orvid::base;

namespace {

// Times each routine in a benchmark of its own over one shared random buffer, with a hand-written
// loop doing comparable work registered right after it. Three of the base64 cases check a result
// before the timed loop, so a mismatch ends them without a measurement; the hash cases compare
// nothing. The size is a multiple of 4 and 8, so the word loops cover the whole buffer, but 65536
// = 3 * 21845 + 1, which makes the base64 text end in a padded group.
constexpr size_t kSize = 64 * 1024;

// The bytes are made once, on the first call, and the fixed seed gives each run the same data. The
// benchmarks call this before their timed loops, so the filling is not measured.
const std::string& buffer() {
    static const std::string data = [] {
        std::string d(kSize, '\0');
        std::mt19937 rng(1);
        for (auto& c : d) c = static_cast<char>(rng());
        return d;
    }();
    return data;
}

// Reference: XOR of the 64-bit words, the cheapest pass over the memory.
uint64_t ref_word_xor(const std::string& d) {
    uint64_t h = 0;
    // Up to 7 bytes after the last whole word would be skipped; with kSize there are none.
    for (size_t i = 0; i + 8 <= d.size(); i += 8) {
        uint64_t w;
        // memcpy reads the word at any alignment and without breaking the aliasing rules.
        std::memcpy(&w, d.data() + i, 8);
        h ^= w;
    }
    return h;
}

// Reference: classic MurmurHash2, one 32-bit block a step.
uint32_t ref_murmur2(const std::string& d, uint32_t seed) {
    const uint32_t m = 0x5BD1E995;
    uint32_t h = seed ^ static_cast<uint32_t>(d.size());
    size_t i = 0;
    // Whole blocks only: 1 to 3 trailing bytes would reach the hash through the length alone, so
    // the result is the full MurmurHash2 only for lengths divisible by 4.
    for (; i + 4 <= d.size(); i += 4) {
        uint32_t k;
        std::memcpy(&k, d.data() + i, 4);
        k *= m;
        k ^= k >> 24;
        k *= m;
        h = (h * m) ^ k;
    }
    // The last block has been mixed least, so these steps spread its bits over the whole result.
    h ^= h >> 13;
    h *= m;
    h ^= h >> 15;
    return h;
}

// Reference: base64 written one character at a time with push_back.
std::string ref_base64_encode(const std::string& d) {
    static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve(d.size() / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= d.size(); i += 3) {
        // The casts to uint8_t matter where char is signed: a byte of 0x80 or more would otherwise
        // bring set bits above its own eight. They keep v within 24 bits, so v >> 18 needs no
        // mask. "Man" gives v = 0x4D616E and the indices 19, 22, 5 and 46, that is "TWFu".
        const uint32_t v = (uint32_t{static_cast<uint8_t>(d[i])} << 16) |
                           (uint32_t{static_cast<uint8_t>(d[i + 1])} << 8) | static_cast<uint8_t>(d[i + 2]);
        out.push_back(a[v >> 18]);
        out.push_back(a[(v >> 12) & 63]);
        out.push_back(a[(v >> 6) & 63]);
        out.push_back(a[v & 63]);
    }
    return out;  // 64 KiB is not a multiple of 3: the last byte is left out
}

// Reference: decoding by searching each character in the alphabet.
std::string ref_base64_decode(const std::string& t) {
    static const std::string a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve(t.size() / 4 * 3);
    uint32_t acc = 0;
    int bits = 0;
    for (char c : t) {
        const size_t v = a.find(c);
        // '=' is not in the alphabet, so padding ends the decoding, as any other foreign character
        // would.
        if (v == std::string::npos) break;
        acc = (acc << 6) | static_cast<uint32_t>(v);
        bits += 6;
        // A byte is ready once 8 bits are pending. For "TWFu", 'T' leaves 6 bits; 'W' makes 12, so
        // acc = 19 * 64 + 22 = 1238 and 1238 >> 4 = 77, 'M', with 4 bits kept. Used bits stay in
        // acc, but the cast to char drops them.
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>(acc >> bits));
        }
    }
    return out;
}

void BM_hash64(benchmark::State& st) {
    const auto& d = buffer();
    // The seed is fetched in each iteration, so that call is part of the measured time.
    for (auto _ : st) benchmark::DoNotOptimize(hash64(d.data(), d.size(), hash64_default_seed()));
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * d.size()));
}
void BM_ref_word_xor(benchmark::State& st) {
    const auto& d = buffer();
    for (auto _ : st) benchmark::DoNotOptimize(ref_word_xor(d));
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * d.size()));
}
void BM_murmur32_text(benchmark::State& st) {
    const auto& d = buffer();
    for (auto _ : st) benchmark::DoNotOptimize(murmur32_text(d, 0));
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * d.size()));
}
void BM_ref_murmur2(benchmark::State& st) {
    const auto& d = buffer();
    for (auto _ : st) benchmark::DoNotOptimize(ref_murmur2(d, 0));
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * d.size()));
}
void BM_base64_encode(benchmark::State& st) {
    const auto& d = buffer();
    // The reference leaves out the last byte (and the padding).
    const std::string ref = ref_base64_encode(d);
    // Only the reference's 87380 characters are compared; the final group of the 87384 is not. An
    // output shorter than the reference also counts as different.
    if (base64_encode_buffer(d.data(), static_cast<int64_t>(d.size())).compare(0, ref.size(), ref) != 0) {
        st.SkipWithError("the encoding differs from the reference's");
        return;
    }
    for (auto _ : st) benchmark::DoNotOptimize(base64_encode_buffer(d.data(), static_cast<int64_t>(d.size())));
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * d.size()));
}
void BM_ref_base64_encode(benchmark::State& st) {
    const auto& d = buffer();
    for (auto _ : st) benchmark::DoNotOptimize(ref_base64_encode(d));
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * d.size()));
}
void BM_base64_decode(benchmark::State& st) {
    const std::string text = base64_encode_buffer(buffer().data(), static_cast<int64_t>(kSize));
    TBytes out;
    // Compares the full round trip once, untimed; the loop below tests only the return value,
    // which keeps the comparison out of the figures.
    if (!base64_decode(text, out) || std::string(out.begin(), out.end()) != buffer()) {
        st.SkipWithError("the decoding differs from the buffer");
        return;
    }
    for (auto _ : st) {
        if (!base64_decode(text, out)) {
            st.SkipWithError("the decoding failed");
            break;
        }
        benchmark::DoNotOptimize(out.data());
    }
    // The rate counts the 87384 characters read, not the 65536 bytes produced. The reference
    // decoder counts the same way, so these two compare with each other but not directly with the
    // encoders.
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * text.size()));
}
void BM_ref_base64_decode(benchmark::State& st) {
    const std::string text = base64_encode_buffer(buffer().data(), static_cast<int64_t>(kSize));
    // The text comes from base64_encode_buffer, so a wrong encoding there would also show up here.
    // Its last group carries the final byte, hence the comparison with the whole buffer.
    if (ref_base64_decode(text) != buffer()) {
        st.SkipWithError("the reference's decoding differs from the buffer");
        return;
    }
    for (auto _ : st) benchmark::DoNotOptimize(ref_base64_decode(text));
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * text.size()));
}

}  // namespace

BENCHMARK(BM_hash64);
BENCHMARK(BM_ref_word_xor);
BENCHMARK(BM_murmur32_text);
BENCHMARK(BM_ref_murmur2);
BENCHMARK(BM_base64_encode);
BENCHMARK(BM_ref_base64_encode);
BENCHMARK(BM_base64_decode);
BENCHMARK(BM_ref_base64_decode);

BENCHMARK_MAIN();
