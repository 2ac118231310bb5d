// src/base/platform_marshall.h
#pragma once
#include <climits>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/path_basics.h"

namespace orvid::base {

// Carries a text into a system call: a NUL-terminated UTF-8 buffer with a
// known length, or a zero-filled buffer for the system to fill whose length
// is measured (up to the first NUL) after the call. Paths go through
// Build_Path, which refuses what the system would misread: an empty path
// (EPathException 'Path "" is invalid or incorrectly formed'), a path with
// an embedded NUL (the same error), and a path of PATH_MAX bytes or more
// (EPathTooLongException). Lengths count bytes. A value record: copies are
// independent. Belongs to one thread.
struct TPlatformMarshall {
    // Length of the text in bytes; -1 while a filled buffer is unmeasured.
    int32_t m_len = 0;
    std::string Str;

    // Longest path the system takes, without its terminating NUL.
    static constexpr int32_t kMaxPath = PATH_MAX - 1;
    // Buffer sizes used when a size of 0 or less is asked for.
    static constexpr int32_t kDefaultAlloc = PATH_MAX;
    static constexpr int32_t kDefaultAllocate = PATH_MAX + 1;

    TPlatformMarshall() = default;
    TPlatformMarshall(std::string_view src) { Build(src); }  // NOLINT: implicit by design
    TPlatformMarshall(const char* src) { Build(src ? src : ""); }  // NOLINT

    static TPlatformMarshall Create(std::string_view src) { return TPlatformMarshall(src); }
    // Starts empty, then Build_Path(src); raises what Build_Path raises.
    static TPlatformMarshall PathCreate(std::string_view src);
    // A zero-filled buffer of maxlen bytes (kDefaultAllocate when <= 0).
    static TPlatformMarshall Allocate(int32_t maxlen);

    // Holds value as it is; returns the pointer to its bytes.
    const char* Build(std::string_view value);
    // Holds the system form of path after the checks above.
    const char* Build_Path(std::string_view path);
    // A zero-filled buffer of max_size bytes (kDefaultAlloc when <= 0),
    // length unmeasured (-1). Alloc and Allocz are the same: a buffer handed
    // to the system never carries stale bytes.
    char* Alloc(int32_t max_size);
    char* Allocz(int32_t max_size) { return Alloc(max_size); }
    // len < 0: measure up to the first NUL; the buffer is cut to the length
    // (never grown) and m_len set to it. Returns the new length.
    int32_t adjustsize(int32_t len);
    void ZeroAll();

    // Pointer to the bytes; null when the buffer is empty.
    char* GetPtr() { return Str.empty() ? nullptr : Str.data(); }
    const char* GetPtr() const { return Str.empty() ? nullptr : Str.data(); }
    // Never null: an empty buffer gives an empty NUL-terminated text.
    operator const char*() const { return Str.c_str(); }  // NOLINT
    // Pointer to the byte at offset; null when the buffer is empty or the
    // offset lies outside it.
    char* GetOffset(int32_t offset);
    // m_len when known; else the length up to the first NUL (stored), 0 for
    // an empty buffer.
    int32_t GetLength();
    // The whole buffer, not cut at a NUL.
    std::string GetStr() const { return Str; }
    operator std::string() const { return Str; }  // NOLINT
    // The bytes up to the first NUL.
    std::string ZTToString() const;
    // The first len bytes (clamped to the buffer).
    std::string AsSubString(int32_t len) const;
    // Copies the first GetLength() bytes to dest, at most dest_size of them;
    // returns the bytes copied.
    int32_t Copy(void* dest, size_t dest_size);
};

}  // namespace orvid::base
