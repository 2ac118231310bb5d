// src/platform/runtime_dir.h
#pragma once
#include <cstdint>
#include <string>

namespace orvid::platform {

// The per-user folder that holds this program's sockets and lock files:
// "$XDG_RUNTIME_DIR/yuq" when XDG_RUNTIME_DIR is an absolute path, else
// "/tmp/yuq-<uid>". The folder is created with mode 0700 when missing. A
// folder that is a symbolic link, not a folder, or owned by another user is
// refused with ERROR_ACCESS_DENIED; one of ours with wider permissions is
// narrowed to 0700. Thread-safe; checked again on every call.
bool runtime_dir(std::string& path, int32_t& status);

// Longest socket path the kernel accepts (sun_path holds 108 bytes with the
// terminating zero).
inline constexpr size_t kMaxSocketPathBytes = 107;

// The path of `name` inside the runtime folder. The name must be one plain
// path component: empty, ".", "..", or holding "/" or a zero byte gives
// ERROR_INVALID_NAME; a path longer than kMaxSocketPathBytes gives
// ERROR_FILENAME_EXCED_RANGE.
bool runtime_socket_path(const std::string& name, std::string& path, int32_t& status);
// runtime_socket_path for a file that is only looked for or deleted: the
// folder is not created (a missing one fails with its errno's status).
bool existing_runtime_path(const std::string& name, std::string& path, int32_t& status);

}  // namespace orvid::platform
