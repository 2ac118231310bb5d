/*
 * Routes the text and block primitives to the variant that suits the processor. Public functions
 * settle null, empty or zero-count operands where they accept them, then call through an atomic
 * slot. A slot first holds a resolver, which asks fast_select for a row of k_variants, stores its
 * function and forwards the call, so later calls go straight to the variant. The integer parsers
 * need no variant and share one template. Two globals that start at -1 and are set on first use,
 * the non-temporal threshold and the string-copy flag, steer the block variants.
 */
#include "base/fast_runtime.h"

#include <atomic>
#include <limits>

#include "base/cpu_info.h"
#include "base/fast_runtime_impl.h"
#include "base/fast_runtime_variants.h"

namespace orvid::base {
namespace fastrt {
// Signed and 64 bits wide, so that -1 can mean "not set" while the whole 32-bit range of
// thresholds, 0 included, stays usable.
std::atomic<std::int64_t> g_nontemporal_threshold{-1};

// Relaxed loading is enough because the number stands alone: no other data is published with it.
std::uint64_t nt_threshold() {
    std::int64_t v = g_nontemporal_threshold.load(std::memory_order_relaxed);
    if (v < 0) {
        // First use: derived from the processor record (detected on demand).
        v = compute_nontemporal_threshold(cpu_info().l3_kb);
        // The first writer wins. A thread that loses the exchange finds the stored value in
        // expected and returns it, so a threshold set meanwhile by TScopedNontemporalThreshold is
        // not replaced by the computed one.
        std::int64_t expected = -1;
        if (!g_nontemporal_threshold.compare_exchange_strong(expected, v)) v = expected;
    }
    return static_cast<std::uint64_t>(v);
}
std::atomic<int> g_rep_movsb{-1};

bool rep_movsb_fast() {
    int v = g_rep_movsb.load(std::memory_order_relaxed);
    if (v < 0) {
        v = cpu_info().erms ? 1 : 0;
        // A plain store will do, unlike in nt_threshold: racing first callers derive the same flag
        // from the same processor record.
        g_rep_movsb.store(v, std::memory_order_relaxed);
    }
    return v != 0;
}
}  // namespace fastrt

using namespace fastrt;

namespace {

using erased_fn = void (*)();
// Gives functions of different signatures one table type. The pointer must be cast back to its
// real type before it is called, which resolve does.
template <class Fn>
erased_fn erase(Fn f) {
    return reinterpret_cast<erased_fn>(f);
}

// sel and needs can differ: the avx copy is picked by kCpuFastAvx but needs kCpuAvx, so a
// processor may be able to run a row and still not be given it.
#define ORVID_V(prim, name, sel, needs, fn) {prim, name, sel, needs, erase(&fastrt::fn)}

// Row order is the policy. The rows of a primitive go from most to least preferred, and the last
// one has sel 0 and serves as the fallback, so a new variant belongs above it.
const TFastVariant k_variants[] = {
#ifdef ORVID_FAST_X86
    ORVID_V("fast_strlen", "avx2", kCpuAvx2, kCpuAvx2, strlen_avx2),
    ORVID_V("fast_strlen", "sse42", kCpuSse42, kCpuSse42, strlen_sse42),
    ORVID_V("fast_strlen", "base", 0, kCpuSse2, strlen_base),
    ORVID_V("fast_wcslen", "avx2", kCpuAvx2, kCpuAvx2, wcslen_avx2),
    ORVID_V("fast_wcslen", "sse42", kCpuSse42, kCpuSse42, wcslen_sse42),
    ORVID_V("fast_wcslen", "base", 0, kCpuSse2, wcslen_base),
    ORVID_V("fast_strstr", "avx512bw", kCpuAvx512Bw, kCpuAvx512Bw, strstr_avx512bw),
    ORVID_V("fast_strstr", "avx2", kCpuAvx2, kCpuAvx2, strstr_avx2),
    ORVID_V("fast_strstr", "sse42", kCpuSse42, kCpuSse42, strstr_sse42),
    ORVID_V("fast_strstr", "sse2", kCpuSse2, kCpuSse2, strstr_sse2),
    ORVID_V("fast_strstr", "base", 0, 0, strstr_portable),
    ORVID_V("fast_wcschr", "sse42", kCpuSse42, kCpuSse42, wcschr_sse42),
    ORVID_V("fast_wcschr", "base", 0, kCpuSse2, wcschr_base),
    ORVID_V("fast_wcscmp", "sse42", kCpuSse42, kCpuSse42, wcscmp_sse42),
    ORVID_V("fast_wcscmp", "base", 0, kCpuSse2, wcscmp_base),
    ORVID_V("fast_wmemcmp", "base", 0, 0, wmemcmp_base),
    ORVID_V("fast_wcsicmp", "sse42", kCpuSse42, kCpuSse42, wcsicmp_sse42),
    ORVID_V("fast_wcsicmp", "base", 0, kCpuSse2, wcsicmp_base),
    ORVID_V("fast_wpos", "avx2", kCpuAvx2, kCpuAvx2, wpos_avx2),
    ORVID_V("fast_wpos", "sse42", kCpuSse42, kCpuSse42, wpos_sse42),
    ORVID_V("fast_wpos", "sse2", kCpuSse2, kCpuSse2, wpos_sse2),
    ORVID_V("fast_wpos", "base", 0, 0, wpos_portable),
    ORVID_V("fast_wpos_ci", "avx2", kCpuAvx2, kCpuAvx2, wpos_ci_avx2),
    ORVID_V("fast_wpos_ci", "sse42", kCpuSse42, kCpuSse42, wpos_ci_sse42),
    ORVID_V("fast_wpos_ci", "sse2", kCpuSse2, kCpuSse2, wpos_ci_sse2),
    ORVID_V("fast_wpos_ci", "base", 0, 0, wpos_ci_portable),
    ORVID_V("fast_wstarts_with_ci", "sse42", kCpuSse42, kCpuSse42, wstarts_ci_sse42),
    ORVID_V("fast_wstarts_with_ci", "base", 0, 0, wstarts_ci_portable),
    ORVID_V("fast_memcpy", "avx512bw", kCpuAvx512Bw, kCpuAvx512Bw, memcpy_avx512bw),
    ORVID_V("fast_memcpy", "avx512f", kCpuAvx512, kCpuAvx512, memcpy_avx512f),
    ORVID_V("fast_memcpy", "avx", kCpuFastAvx, kCpuAvx, memcpy_avx),
    ORVID_V("fast_memcpy", "sse_unaligned", kCpuFastUnalignedSse, kCpuSse2, memcpy_sse_unaligned),
    ORVID_V("fast_memcpy", "ssse3", kCpuSsse3, kCpuSsse3, memcpy_ssse3),
    ORVID_V("fast_memcpy", "sse2", 0, kCpuSse2, memcpy_sse2),
    ORVID_V("fast_memmove", "avx512bw", kCpuAvx512Bw, kCpuAvx512Bw, memmove_avx512bw),
    ORVID_V("fast_memmove", "avx512f", kCpuAvx512, kCpuAvx512, memmove_avx512f),
    ORVID_V("fast_memmove", "avx", kCpuFastAvx, kCpuAvx, memmove_avx),
    ORVID_V("fast_memmove", "sse_unaligned", kCpuFastUnalignedSse, kCpuSse2, memmove_sse_unaligned),
    ORVID_V("fast_memmove", "ssse3", kCpuSsse3, kCpuSsse3, memmove_ssse3),
    ORVID_V("fast_memmove", "sse2", 0, kCpuSse2, memmove_sse2),
    ORVID_V("fast_memset", "avx512bw", kCpuAvx512Bw, kCpuAvx512Bw, memset_avx512bw),
    ORVID_V("fast_memset", "avx512f", kCpuAvx512, kCpuAvx512, memset_avx512f),
    ORVID_V("fast_memset", "sse2", 0, kCpuSse2, memset_sse2),
    ORVID_V("fast_memcmp", "avx512bw", kCpuAvx512Bw, kCpuAvx512Bw, memcmp_avx512bw),
    ORVID_V("fast_memcmp", "avx512f", kCpuAvx512, kCpuAvx512, memcmp_avx512f),
    ORVID_V("fast_memcmp", "avx2", kCpuAvx2, kCpuAvx2, memcmp_avx2),
    ORVID_V("fast_memcmp", "sse2", 0, kCpuSse2, memcmp_sse2),
#else
    ORVID_V("fast_strlen", "base", 0, 0, strlen_portable),
    ORVID_V("fast_wcslen", "base", 0, 0, wcslen_portable),
    ORVID_V("fast_strstr", "base", 0, 0, strstr_portable),
    ORVID_V("fast_wcschr", "base", 0, 0, wcschr_portable),
    ORVID_V("fast_wcscmp", "base", 0, 0, wcscmp_portable),
    ORVID_V("fast_wmemcmp", "base", 0, 0, wmemcmp_base),
    ORVID_V("fast_wcsicmp", "base", 0, 0, wcsicmp_portable),
    ORVID_V("fast_wpos", "base", 0, 0, wpos_portable),
    ORVID_V("fast_wpos_ci", "base", 0, 0, wpos_ci_portable),
    ORVID_V("fast_wstarts_with_ci", "base", 0, 0, wstarts_ci_portable),
    ORVID_V("fast_memcpy", "base", 0, 0, memcpy_portable),
    ORVID_V("fast_memmove", "base", 0, 0, memmove_portable),
    ORVID_V("fast_memset", "base", 0, 0, memset_portable),
    ORVID_V("fast_memcmp", "base", 0, 0, memcmp_portable),
#endif
};
#undef ORVID_V

// One dispatch slot per primitive: it holds the resolver until the first call
// stores the chosen variant (one atomic pointer write; racing first callers
// store the same value).
template <class Fn>
struct Slot {
    // Key into k_variants. It must name a primitive that has a row, because resolve uses the row
    // it gets without a null test.
    std::string_view primitive;
    std::atomic<Fn> fn;
};

template <class Fn>
Fn resolve(Slot<Fn>& slot) {
    // The cast relies on the slot's Fn being the signature of that primitive's rows; the compiler
    // cannot check this, as the table holds erased pointers.
    Fn f = reinterpret_cast<Fn>(fast_select(slot.primitive, cpu_features())->fn);
    slot.fn.store(f, std::memory_order_release);
    return f;
}

template <class Fn>
Fn load(Slot<Fn>& slot) {
    return slot.fn.load(std::memory_order_acquire);
}

// Resolver and slot refer to each other, so the resolver is declared, the slot is defined with it,
// and the resolver's body comes last. args brings its own parentheses: the body becomes
// resolve(s_strlen)(a), a call of the chosen variant.
#define ORVID_SLOT(var, prim, Fn, Ret, params, args)   \
    Ret var##_resolver params;                          \
    Slot<Fn> var{prim, var##_resolver};                 \
    Ret var##_resolver params { return resolve(var) args; }

ORVID_SLOT(s_strlen, "fast_strlen", strlen_fn, std::size_t, (const char* a), (a))
ORVID_SLOT(s_wcslen, "fast_wcslen", wcslen_fn, std::size_t, (const char16_t* a), (a))
ORVID_SLOT(s_strstr, "fast_strstr", strstr_fn, const char*, (const char* a, const char* b), (a, b))
ORVID_SLOT(s_wcschr, "fast_wcschr", wcschr_fn, const char16_t*, (const char16_t* a, char16_t b), (a, b))
ORVID_SLOT(s_wcscmp, "fast_wcscmp", wcscmp_fn, std::int64_t, (const char16_t* a, const char16_t* b), (a, b))
ORVID_SLOT(s_wmemcmp, "fast_wmemcmp", wmemcmp_fn, std::int64_t,
           (const char16_t* a, const char16_t* b, std::size_t n), (a, b, n))
ORVID_SLOT(s_wcsicmp, "fast_wcsicmp", wcscmp_fn, std::int64_t, (const char16_t* a, const char16_t* b), (a, b))
ORVID_SLOT(s_wpos, "fast_wpos", wpos_fn, std::int64_t,
           (const char16_t* s, std::size_t m, const char16_t* t, std::size_t n, std::size_t f), (s, m, t, n, f))
ORVID_SLOT(s_wpos_ci, "fast_wpos_ci", wpos_fn, std::int64_t,
           (const char16_t* s, std::size_t m, const char16_t* t, std::size_t n, std::size_t f), (s, m, t, n, f))
ORVID_SLOT(s_wstarts, "fast_wstarts_with_ci", wstarts_fn, bool, (const char16_t* a, const char16_t* b), (a, b))
ORVID_SLOT(s_memcpy, "fast_memcpy", memcpy_fn, void*, (void* d, const void* s, std::size_t n), (d, s, n))
ORVID_SLOT(s_memmove, "fast_memmove", memcpy_fn, void*, (void* d, const void* s, std::size_t n), (d, s, n))
ORVID_SLOT(s_memset, "fast_memset", memset_fn, void*, (void* d, int v, std::size_t n), (d, v, n))
ORVID_SLOT(s_memcmp, "fast_memcmp", memcmp_fn, std::int32_t, (const void* a, const void* b, std::size_t n),
           (a, b, n))
#undef ORVID_SLOT

erased_fn current_of(std::string_view primitive) {
// The slots differ in type and cannot share an array, hence a chain of comparisons by name.
#define ORVID_CUR(var) \
    if (primitive == var.primitive) return erase(load(var));
    ORVID_CUR(s_strlen) ORVID_CUR(s_wcslen) ORVID_CUR(s_strstr) ORVID_CUR(s_wcschr) ORVID_CUR(s_wcscmp)
    ORVID_CUR(s_wmemcmp) ORVID_CUR(s_wcsicmp) ORVID_CUR(s_wpos) ORVID_CUR(s_wpos_ci) ORVID_CUR(s_wstarts)
    ORVID_CUR(s_memcpy) ORVID_CUR(s_memmove) ORVID_CUR(s_memset) ORVID_CUR(s_memcmp)
#undef ORVID_CUR
    return nullptr;
}

// Translates between the callers' 1-based positions and the variants' 0-based ones. For "lo" in
// "hello" at offset 1, from is 0, the variant returns 3 and the result is 4, which leaves 0 free
// for "not found".
std::int64_t wpos_common(Slot<wpos_fn>& slot, std::u16string_view sub, std::u16string_view text,
                         std::int64_t offset) {
    if (sub.empty() || text.empty() || offset < 1) return 0;
    const std::size_t from = static_cast<std::size_t>(offset - 1);
    // from is checked first because text.size() - from would wrap if from were larger. In a text
    // of 5 units, offset 5 leaves one unit, so a sub of two units gives 0 without a search.
    if (from >= text.size() || sub.size() > text.size() - from) return 0;
    const std::int64_t i = load(slot)(sub.data(), sub.size(), text.data(), text.size(), from);
    return i < 0 ? 0 : i + 1;
}

// The terminator is not in the set, so the skipping loop in wide_to_int stops at the end of the
// text.
bool is_white_space(char16_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

// 99 is above the largest base, 36, so a non-digit, the terminator included, ends the digit loop
// by the same test as a digit too large for the base.
int digit_value(char16_t c) {
    if (c >= u'0' && c <= u'9') return c - u'0';
    if (c >= u'A' && c <= u'Z') return c - u'A' + 10;
    if (c >= u'a' && c <= u'z') return c - u'a' + 10;
    return 99;
}

template <class Int>
Int wide_to_int(const char16_t* text, const char16_t** end, int base) {
    using U = std::make_unsigned_t<Int>;
    if (!text) return 0;
    const char16_t* p = text;
    if (base != 0 && (base < 2 || base > 36)) {
        if (end) *end = text;
        return 0;
    }
    while (is_white_space(*p)) ++p;
    bool negative = false;
    if (*p == u'-') negative = true, ++p;
    else if (*p == u'+') ++p;
    // After "0x", a text without hex digits still read its "0" (as C does).
    const char16_t* zero_before_x = nullptr;
    if (base == 0 || base == 16) {
        // p[1] is read only after p[0] proved to be "0", so the look-ahead cannot pass the
        // terminator.
        if (p[0] == u'0' && (p[1] == u'x' || p[1] == u'X')) {
            zero_before_x = p + 1;
            p += 2, base = 16;
        } else if (p[0] == u'$') {
            ++p, base = 16;
        }
    }
    // Without a hex prefix, base 0 reads "017" as octal 15. The leading "0" is not skipped, so a
    // lone "0" still counts as a digit read.
    if (base == 0) base = *p == u'0' ? 8 : 10;
    // The negative side reaches one further: 2147483648 against 2147483647 for 32 bits.
    const U limit = negative ? static_cast<U>(std::numeric_limits<Int>::max()) + 1
                             : static_cast<U>(std::numeric_limits<Int>::max());
    // These two find an overflow before it happens. For a positive 32-bit decimal they are
    // 214748364 and 7, so after 214748364 a digit 7 still fits and an 8 does not.
    const U cutoff = limit / static_cast<U>(base);
    const U cutlim = limit % static_cast<U>(base);
    U magnitude = 0;
    bool overflow = false, any = false;
    for (;; ++p) {
        const int d = digit_value(*p);
        if (d >= base) break;
        any = true;
        if (overflow || magnitude > cutoff || (magnitude == cutoff && static_cast<U>(d) > cutlim)) {
            // The loop goes on reading digits after an overflow, so that end lands behind the
            // whole number.
            overflow = true;
        } else {
            magnitude = magnitude * static_cast<U>(base) + static_cast<U>(d);
        }
    }
    // "0xg" leaves end on the "x", while "$g" gives back the start of the text, before any white
    // space and sign.
    if (end) *end = any ? p : (zero_before_x ? zero_before_x : text);
    if (overflow) return negative ? std::numeric_limits<Int>::min() : std::numeric_limits<Int>::max();
    // Subtracting in the unsigned type wraps, so a magnitude of 2147483648 becomes the 32-bit
    // minimum without signed overflow.
    return negative ? static_cast<Int>(U{0} - magnitude) : static_cast<Int>(magnitude);
}

}  // namespace

std::span<const TFastVariant> fast_variants() { return k_variants; }

// Returns the first row whose sel bit is in features, else the primitive's last row, or null when
// it has none. With SSE4.2 but not AVX2, "fast_strlen" passes over the avx2 row and gets the sse42
// one.
const TFastVariant* fast_select(std::string_view primitive, std::uint64_t features) {
    const TFastVariant* last = nullptr;
    for (const auto& v : k_variants) {
        if (v.primitive != primitive) continue;
        if (v.select_bit != 0 && (features & v.select_bit)) return &v;
        last = &v;
    }
    return last;
}

// Before a primitive's first call its slot holds the resolver, which is in no row, so the result
// is null, as it is for an unknown name.
const TFastVariant* fast_current(std::string_view primitive) {
    const erased_fn f = current_of(primitive);
    for (const auto& v : k_variants)
        if (v.primitive == primitive && v.fn == f) return &v;
    return nullptr;
}

// Reading through nt_threshold sets the computed value first, so saved_ does not receive the -1
// marker.
TScopedNontemporalThreshold::TScopedNontemporalThreshold(std::uint32_t bytes)
    : saved_(static_cast<std::uint32_t>(nt_threshold())) {
    g_nontemporal_threshold.store(bytes);
}
// The threshold is shared by all threads, and nested objects must end in reverse order for the
// first value to come back.
TScopedNontemporalThreshold::~TScopedNontemporalThreshold() { g_nontemporal_threshold.store(saved_); }

// Half of l3_kb * 1024 bytes is l3_kb * 512: 8192 KB gives 4194304. The product is formed in 64
// bits because 8388608 KB already reaches 2^32 and has to be clamped.
std::uint32_t compute_nontemporal_threshold(std::uint32_t l3_kb) {
    const std::uint64_t t = std::uint64_t{l3_kb} * 512;
    return t > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(t);
}
void fast_runtime_init() { (void)nt_threshold(); }
std::uint32_t nontemporal_threshold() { return static_cast<std::uint32_t>(nt_threshold()); }

std::size_t fast_strlen(const char* text) { return load(s_strlen)(text); }
std::size_t fast_wcslen(const char16_t* text) { return text ? load(s_wcslen)(text) : 0; }
const char* fast_strstr(const char* h, const char* n) {
    if (!h || !n) return nullptr;
    // Settled here, so the variants get a needle of at least one byte.
    if (!*n) return h;
    return load(s_strstr)(h, n);
}
const char16_t* fast_wcschr(const char16_t* text, char16_t ch) { return text ? load(s_wcschr)(text, ch) : nullptr; }
namespace {
// Takes the place of a null operand, so null and "" compare equal and the variants get a readable
// terminator.
const char16_t k_empty_text[1] = {0};
}
std::int64_t fast_wcscmp(const char16_t* a, const char16_t* b) {
    // Also covers two null operands.
    if (a == b) return 0;
    return load(s_wcscmp)(a ? a : k_empty_text, b ? b : k_empty_text);
}
std::int64_t fast_wmemcmp(const char16_t* a, const char16_t* b, std::size_t count) {
    return count == 0 || a == b ? 0 : load(s_wmemcmp)(a, b, count);
}
std::int64_t fast_wcsicmp(const char16_t* a, const char16_t* b) {
    if (a == b) return 0;
    return load(s_wcsicmp)(a ? a : k_empty_text, b ? b : k_empty_text);
}
std::int64_t fast_wpos(std::u16string_view sub, std::u16string_view text, std::int64_t offset) {
    return wpos_common(s_wpos, sub, text, offset);
}
std::int64_t fast_wpos_ci(std::u16string_view sub, std::u16string_view text, std::int64_t offset) {
    return wpos_common(s_wpos_ci, sub, text, offset);
}
bool fast_wstarts_with_ci(const char16_t* text, const char16_t* prefix) {
    if (!text || !prefix) return false;
    return load(s_wstarts)(text, prefix);
}
std::int32_t fast_wcstol(const char16_t* text, const char16_t** end, int base) {
    return wide_to_int<std::int32_t>(text, end, base);
}
std::int64_t fast_wcstoll(const char16_t* text, const char16_t** end, int base) {
    return wide_to_int<std::int64_t>(text, end, base);
}
// Count 0 returns before the pointers are passed on, so they may then be null.
void* fast_memcpy(void* d, const void* s, std::size_t n) { return n ? load(s_memcpy)(d, s, n) : d; }
void* fast_memmove(void* d, const void* s, std::size_t n) { return n ? load(s_memmove)(d, s, n) : d; }
void* fast_memset(void* d, int v, std::size_t n) { return n ? load(s_memset)(d, v, n) : d; }
std::int32_t fast_memcmp(const void* a, const void* b, std::size_t n) { return n ? load(s_memcmp)(a, b, n) : 0; }

}  // namespace orvid::base
