// src/base/fast_runtime_variants.h
#pragma once
#include <cstdint>
#include <span>
#include <string_view>

namespace orvid::base {

// The variants behind the dispatched primitives of fast_runtime.h, in the
// order their resolver tests them (the last one of a primitive is its base).
// Tests and benchmarks call each variant directly through `fn` (cast to the
// primitive's own signature) when the processor has every bit of `needs`.
struct TFastVariant {
    std::string_view primitive;  // "fast_strlen", ...
    std::string_view name;       // "avx2", "sse42", "base", ...
    std::uint64_t select_bit;    // cpu_features bit the resolver tests (0: base)
    std::uint64_t needs;         // cpu_features bits the code requires to run
    void (*fn)();                // the variant, type-erased
};

std::span<const TFastVariant> fast_variants();
// The variant a resolver picks for the feature word `features`.
const TFastVariant* fast_select(std::string_view primitive, std::uint64_t features);
// The variant the primitive's slot holds now: null while unresolved.
const TFastVariant* fast_current(std::string_view primitive);

// Replaces the non-temporal threshold for the lifetime of the object (tests
// exercise both store paths on small blocks).
class TScopedNontemporalThreshold {
public:
    explicit TScopedNontemporalThreshold(std::uint32_t bytes);
    ~TScopedNontemporalThreshold();
    TScopedNontemporalThreshold(const TScopedNontemporalThreshold&) = delete;
    TScopedNontemporalThreshold& operator=(const TScopedNontemporalThreshold&) = delete;

private:
    std::uint32_t saved_;
};

}  // namespace orvid::base
