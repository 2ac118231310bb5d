// src/base/fast_runtime.h
#pragma once
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace orvid::base {

// Hot text and memory primitives that run in the variant suiting the
// processor. Each primitive resolves its variant on its first call from the
// feature word (cpu_features()) and keeps it for the life of the process; the
// first calls may race on several threads, all of them get correct results.
// Every primitive is reentrant and takes no lock. No variant reads a memory
// page that its operands (up to their terminators or counts) do not occupy.
//
// UTF-16 text is char16_t; "units" are UTF-16 code units. Where ASCII case is
// ignored only "a"-"z" / "A"-"Z" fold.

// Bytes before the terminator; text must not be null.
std::size_t fast_strlen(const char* text);
// Units before the terminator; 0 for null.
std::size_t fast_wcslen(const char16_t* text);
// First occurrence of needle in haystack; an empty needle gives haystack;
// null when there is none or when either pointer is null.
const char* fast_strstr(const char* haystack, const char* needle);
// First unit equal to ch, null when the terminator comes first; ch 0 gives
// the terminator's address; null for null text.
const char16_t* fast_wcschr(const char16_t* text, char16_t ch);
// a[i] - b[i] (units unsigned) at the first difference, 0 when equal; a null
// operand counts as the empty string.
std::int64_t fast_wcscmp(const char16_t* a, const char16_t* b);
// As fast_wcscmp over exactly count units (zero units compare like others).
std::int64_t fast_wmemcmp(const char16_t* a, const char16_t* b, std::size_t count);
// As fast_wcscmp after mapping "a"-"z" to "A"-"Z" in both operands.
std::int64_t fast_wcsicmp(const char16_t* a, const char16_t* b);
// 1-based index of the first occurrence of sub in text at or after the
// 1-based offset; 0 when sub or text is empty, offset < 1, or sub is longer
// than the rest of text.
std::int64_t fast_wpos(std::u16string_view sub, std::u16string_view text, std::int64_t offset = 1);
std::int64_t fast_wpos_ci(std::u16string_view sub, std::u16string_view text, std::int64_t offset = 1);
// True when text begins with prefix, ASCII case ignored; true for an empty
// prefix, false when either is null.
bool fast_wstarts_with_ci(const char16_t* text, const char16_t* prefix);

// Wide text to integer: Unicode white space, sign, "0x"/"$" prefix (base 0 or
// 16), octal for a leading "0" in base 0, digits up to base 36. Overflow
// clamps to the limit of the sign (no error indicator). end (when not null)
// receives the first unconsumed unit, or text itself when no digit was read.
// A null text gives 0 and leaves end untouched.
std::int32_t fast_wcstol(const char16_t* text, const char16_t** end, int base);
std::int64_t fast_wcstoll(const char16_t* text, const char16_t** end, int base);

// Block primitives. Count 0 touches no memory.
void* fast_memcpy(void* dest, const void* src, std::size_t count);   // no overlap
void* fast_memmove(void* dest, const void* src, std::size_t count);  // any overlap
void* fast_memset(void* dest, int value, std::size_t count);         // low 8 bits of value
// a[i] - b[i] (bytes unsigned) at the first difference, 0 when equal.
std::int32_t fast_memcmp(const void* a, const void* b, std::size_t count);

// Transfers whose main part is larger than this use non-temporal stores:
// half the level-3 cache, 0 when its size is unknown (then every main loop
// bypasses the cache).
std::uint32_t nontemporal_threshold();
// Sets the threshold from the processor record now; otherwise the first
// block primitive that needs it does. Repeated calls do nothing.
void fast_runtime_init();
std::uint32_t compute_nontemporal_threshold(std::uint32_t l3_kb);

}  // namespace orvid::base
