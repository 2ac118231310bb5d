/*
 * Keeps one string that serves both as outgoing text and as a buffer for the system to fill, with
 * m_len telling the two states apart. Build and Build_Path set the length at once. Alloc sets it
 * to -1; after the system has written its bytes, adjustsize or GetLength measures them. Rebuilding
 * or resizing Str can move its bytes, so pointers handed out earlier must not be used afterwards.
 */
#include "base/platform_marshall.h"

#include <algorithm>
#include <cstring>

namespace orvid::base {

TPlatformMarshall TPlatformMarshall::PathCreate(std::string_view src) {
    TPlatformMarshall m;
    m.Build_Path(src);
    return m;
}

TPlatformMarshall TPlatformMarshall::Allocate(int32_t maxlen) {
    TPlatformMarshall m;
    m.Alloc(maxlen > 0 ? maxlen : kDefaultAllocate);
    return m;
}

const char* TPlatformMarshall::Build(std::string_view value) {
    Str.assign(value);
    m_len = static_cast<int32_t>(std::min<size_t>(Str.size(), INT32_MAX));
    return Str.c_str();
}

const char* TPlatformMarshall::Build_Path(std::string_view path) {
    Str = to_extended_path(path, true);
    m_len = 0;
    // A system call stops at the first NUL, so "a\0b" would silently name the file "a".
    if (Str.empty() || Str.find('\0') != std::string::npos) {
        Str.clear();
        throw EPathException("Path \"" + std::string(path) + "\" is invalid or incorrectly formed");
    }
    m_len = static_cast<int32_t>(std::min<size_t>(Str.size(), INT32_MAX));
    if (m_len > kMaxPath)
        throw EPathTooLongException("Passed path is too long (must be < " +
                                    std::to_string(kMaxPath + 1) + ").");
    return Str.c_str();
}

char* TPlatformMarshall::Alloc(int32_t max_size) {
    if (max_size <= 0) max_size = kDefaultAlloc;
    Str.assign(static_cast<size_t>(max_size), '\0');
    m_len = -1;
    return Str.data();
}

int32_t TPlatformMarshall::adjustsize(int32_t len) {
    // The search is bounded by the buffer size, since a completely filled buffer may hold no NUL.
    if (len < 0) len = static_cast<int32_t>(strnlen(Str.data(), Str.size()));
    len = std::min<int32_t>(len, static_cast<int32_t>(Str.size()));
    Str.resize(static_cast<size_t>(len));
    m_len = len;
    return len;
}

// Leaves m_len alone: after Build("abc") and ZeroAll, GetLength still gives 3.
void TPlatformMarshall::ZeroAll() { std::fill(Str.begin(), Str.end(), '\0'); }

char* TPlatformMarshall::GetOffset(int32_t offset) {
    if (Str.empty() || offset < 0 || static_cast<size_t>(offset) >= Str.size()) return nullptr;
    return Str.data() + offset;
}

int32_t TPlatformMarshall::GetLength() {
    if (m_len >= 0) return m_len;
    if (Str.empty()) return 0;
    // The result is stored, so later writes through the pointer do not change it until adjustsize
    // or Alloc runs.
    m_len = static_cast<int32_t>(strnlen(Str.data(), Str.size()));
    return m_len;
}

std::string TPlatformMarshall::ZTToString() const {
    return Str.substr(0, strnlen(Str.data(), Str.size()));
}

std::string TPlatformMarshall::AsSubString(int32_t len) const {
    if (len <= 0) return {};
    return Str.substr(0, static_cast<size_t>(len));
}

int32_t TPlatformMarshall::Copy(void* dest, size_t dest_size) {
    const int32_t n = GetLength();
    // Str and m_len are public and can disagree, so the buffer size bounds the count too.
    const size_t count = std::min({static_cast<size_t>(n), dest_size, Str.size()});
    if (count == 0 || dest == nullptr) return 0;
    std::memcpy(dest, Str.data(), count);
    return static_cast<int32_t>(count);
}

}  // namespace orvid::base
