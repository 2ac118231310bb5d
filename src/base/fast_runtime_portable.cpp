// Plain C++ forms of the primitives: the base variants of non-x86 builds and
// the exact semantics the vector variants follow.
#include <cstring>

#include "base/fast_runtime_impl.h"

namespace orvid::base::fastrt {
namespace {
// Only ASCII a-z changes, so accented and other non-ASCII letters stay case-sensitive in every
// caller.
inline char16_t fold_upper(char16_t u) { return (u >= u'a' && u <= u'z') ? static_cast<char16_t>(u - 32) : u; }
inline char16_t fold_lower(char16_t u) { return (u >= u'A' && u <= u'Z') ? static_cast<char16_t>(u + 32) : u; }
}  // namespace

// Needs a non-null s, unlike wcslen_portable, which returns 0 for null.
std::size_t strlen_portable(const char* s) {
    const char* p = s;
    while (*p) ++p;
    return static_cast<std::size_t>(p - s);
}

std::size_t wcslen_portable(const char16_t* s) {
    if (!s) return 0;
    const char16_t* p = s;
    while (*p) ++p;
    return static_cast<std::size_t>(p - s);
}

const char* strstr_portable(const char* h, const char* n) {
    if (!h || !n) return nullptr;
    // An empty needle matches at the start of the haystack, even an empty one. The code below
    // relies on n[0] being a real character, since it starts comparing at index 1.
    if (!*n) return h;
    const char first = *n;
    for (;; ++h) {
        while (*h && *h != first) ++h;
        if (!*h) return nullptr;
        std::size_t i = 1;
        while (n[i] && h[i] == n[i]) ++i;
        // The needle's end is tested before the haystack's, so a match that finishes exactly at
        // the end of h still counts.
        if (!n[i]) return h;
        if (!h[i]) return nullptr;  // the haystack ended: no later match either
    }
}

const char16_t* wcschr_portable(const char16_t* s, char16_t ch) {
    if (!s) return nullptr;
    for (;; ++s) {
        // Testing for ch before the terminator lets a search for 0 return a pointer to the
        // terminator instead of null.
        if (*s == ch) return s;
        if (!*s) return nullptr;
    }
}

std::int64_t wcscmp_portable(const char16_t* a, const char16_t* b) {
    static const char16_t empty = 0;
    if (a == b) return 0;
    // Null is compared as an empty string, so null against "" gives 0.
    if (!a) a = &empty;
    if (!b) b = &empty;
    while (*a && *a == *b) ++a, ++b;
    return static_cast<std::int64_t>(*a) - static_cast<std::int64_t>(*b);
}

std::int64_t wmemcmp_base(const char16_t* a, const char16_t* b, std::size_t count) {
    if (a == b) return 0;
    std::size_t i = 0;
    for (; i + 4 <= count; i += 4) {
        std::uint64_t x, y;
        std::memcpy(&x, a + i, 8);
        std::memcpy(&y, b + i, 8);
        // A differing block only stops the fast loop. The loop below rescans those four units from
        // i to find the first difference, so the sign doesn't depend on byte order.
        if (x != y) break;
    }
    for (; i < count; ++i)
        if (a[i] != b[i]) return static_cast<std::int64_t>(a[i]) - static_cast<std::int64_t>(b[i]);
    return 0;
}

std::int64_t wcsicmp_portable(const char16_t* a, const char16_t* b) {
    static const char16_t empty = 0;
    if (a == b) return 0;
    if (!a) a = &empty;
    if (!b) b = &empty;
    while (*a && fold_upper(*a) == fold_upper(*b)) ++a, ++b;
    // Folding to upper case affects ordering as well as equality: "a" against "_" gives 65 - 95 =
    // -30, whereas lower case would give 97 - 95 = 2.
    return static_cast<std::int64_t>(fold_upper(*a)) - static_cast<std::int64_t>(fold_upper(*b));
}

std::int64_t wpos_portable(const char16_t* sub, std::size_t m, const char16_t* text, std::size_t n,
                           std::size_t from) {
    // m must be at least 1, because sub[0] is read regardless. With n = 5 and m = 2 the last start
    // tried is 3. The result counts from the start of text, not from from.
    for (std::size_t i = from; i + m <= n; ++i) {
        if (text[i] != sub[0]) continue;
        std::size_t k = 1;
        while (k < m && text[i + k] == sub[k]) ++k;
        if (k == m) return static_cast<std::int64_t>(i);
    }
    return -1;
}

std::int64_t wpos_ci_portable(const char16_t* sub, std::size_t m, const char16_t* text, std::size_t n,
                              std::size_t from) {
    // Folded once here, as it is compared at each candidate position.
    const char16_t first = fold_upper(sub[0]);
    for (std::size_t i = from; i + m <= n; ++i) {
        if (fold_upper(text[i]) != first) continue;
        std::size_t k = 1;
        while (k < m && fold_upper(text[i + k]) == fold_upper(sub[k])) ++k;
        if (k == m) return static_cast<std::int64_t>(i);
    }
    return -1;
}

bool wstarts_ci_portable(const char16_t* text, const char16_t* prefix) {
    if (!text || !prefix) return false;
    for (;; ++text, ++prefix) {
        // The prefix is checked first, so an empty prefix matches any non-null text, and text
        // equal to the prefix matches too.
        if (!*prefix) return true;
        if (!*text || fold_lower(*text) != fold_lower(*prefix)) return false;
    }
}

void* memcpy_portable(void* d, const void* s, std::size_t n) {
    auto* dp = static_cast<unsigned char*>(d);
    auto* sp = static_cast<const unsigned char*>(s);
    for (std::size_t i = 0; i < n; ++i) dp[i] = sp[i];
    return d;
}

void* memmove_portable(void* d, const void* s, std::size_t n) {
    auto* dp = static_cast<unsigned char*>(d);
    auto* sp = static_cast<const unsigned char*>(s);
    // The unsigned cast covers two cases in one test. If d lies below s, the difference wraps to a
    // huge value and a forward copy is fine; the same holds if d is n or more bytes above s. Only
    // 0 <= d - s < n goes backward, so source bytes are read before being overwritten: with d = s
    // + 2 and n = 5, bytes 4 down to 0 are copied.
    if (static_cast<std::size_t>(dp - sp) >= n) {
        for (std::size_t i = 0; i < n; ++i) dp[i] = sp[i];
    } else {
        for (std::size_t i = n; i-- > 0;) dp[i] = sp[i];
    }
    return d;
}

void* memset_portable(void* d, int v, std::size_t n) {
    auto* dp = static_cast<unsigned char*>(d);
    // Only the low byte of v is stored, so -1 fills with 0xFF.
    for (std::size_t i = 0; i < n; ++i) dp[i] = static_cast<unsigned char>(v);
    return d;
}

std::int32_t memcmp_portable(const void* a, const void* b, std::size_t n) {
    // Bytes compare as unsigned, so 0x80 sorts above 0x7F.
    auto* x = static_cast<const unsigned char*>(a);
    auto* y = static_cast<const unsigned char*>(b);
    for (std::size_t i = 0; i < n; ++i)
        if (x[i] != y[i]) return static_cast<std::int32_t>(x[i]) - static_cast<std::int32_t>(y[i]);
    return 0;
}

}  // namespace orvid::base::fastrt
