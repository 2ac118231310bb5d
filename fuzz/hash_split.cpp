// Any message cut into any pieces hashes as the whole does, for every hash
// variant; every runnable compress variant agrees with the portable one.
#include <cstdint>
#include <cstring>
#include <vector>

#include "crypto/compress.h"
#include "crypto/hashes.h"

using namespace orvid::crypto;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const uint8_t pick = data[0];
    const uint8_t cut_seed = data[1];
    data += 2;
    size -= 2;

    // A variant by the first byte.
    std::vector<std::pair<const THashClass*, std::string>> all;
    for (const auto& cls : hash_classes())
        for (const auto& row : cls.hash_support()) all.emplace_back(&cls, row.name);
    const auto& [cls, name] = all[pick % all.size()];
    auto whole = cls->Create(name);
    auto split = cls->Create(name);
    const TBytes expected = whole->hash(data, static_cast<int64_t>(size), false);
    split->Init();
    size_t off = 0;
    uint32_t r = cut_seed;
    while (off < size) {
        r = r * 1103515245u + 12345u;
        const size_t take = std::min<size_t>(size - off, (r >> 16) % 200);
        split->Update(data + off, static_cast<int64_t>(take));
        off += take;
    }
    TBytes got;
    split->finalize(got);
    if (got != expected) __builtin_trap();

    // Compress variants over the whole blocks of the input.
    for (const auto& v : compress_variants()) {
        if (v.portable || !v.runnable()) continue;
        const TCompressVariant* ref = nullptr;
        for (const auto& p : compress_variants())
            if (p.algo == v.algo && p.portable) ref = &p;
        const int block = compress_block_bytes(v.algo);
        const auto n = static_cast<int32_t>(size / static_cast<size_t>(block));
        if (n == 0) continue;
        uint8_t h1[64], h2[64];
        for (int i = 0; i < 64; ++i) h1[i] = h2[i] = static_cast<uint8_t>(i * 37 + cut_seed);
        ref->proc(h1, data, n);
        v.proc(h2, data, n);
        if (std::memcmp(h1, h2, sizeof h1) != 0) __builtin_trap();
    }
    return 0;
}
