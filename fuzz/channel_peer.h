// fuzz/channel_peer.h
// A raw peer of the message channel for the fuzz targets: the bytes a process
// of the same user could put on a channel socket, and what comes back.
#pragma once
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/stream.h"
#include "platform/runtime_dir.h"
#include "platform/unix_socket.h"

namespace orvid::fuzzing {

inline constexpr int kPeerIoLimitMs = 10000;

[[noreturn]] inline void peer_fail(const char* what) {
    std::fprintf(stderr, "channel peer: %s\n", what);
    std::abort();
}

// Points the runtime folder (sockets and lock files) at a new scratch folder.
inline void use_private_runtime_dir() {
    char tmpl[] = "/tmp/orvid-fuzz-run-XXXXXX";
    if (!mkdtemp(tmpl)) peer_fail("no scratch folder");
    setenv("XDG_RUNTIME_DIR", tmpl, 1);
}

// The socket of the channel of that name.
inline std::string channel_socket_path(const std::string& raw_name) {
    std::string path;
    int32_t status = 0;
    if (!platform::runtime_socket_path("YUQPIPE_" + raw_name, path, status)) peer_fail("no socket path");
    return path;
}

// Writes all bytes (sockets are non-blocking); stops early when the other end
// goes away.
inline void write_all(int fd, const uint8_t* p, size_t n) {
    while (n > 0) {
        const ptrdiff_t w = platform::socket_write(fd, p, n);
        if (w > 0) {
            p += w;
            n -= static_cast<size_t>(w);
        } else if (w < 0 && errno != EAGAIN) {
            return;
        } else if (platform::wait_socket(fd, true, -1, kPeerIoLimitMs) != platform::SocketWait::ready) {
            peer_fail("the other end never read");
        }
    }
}

// Reads until the other end closes.
inline base::TBytes read_to_end(int fd) {
    base::TBytes out;
    uint8_t buf[4096];
    for (;;) {
        const ptrdiff_t r = platform::socket_read(fd, buf, sizeof buf);
        if (r > 0) {
            out.insert(out.end(), buf, buf + r);
        } else if (r == 0 || errno != EAGAIN) {
            return out;
        } else if (platform::wait_socket(fd, false, -1, kPeerIoLimitMs) != platform::SocketWait::ready) {
            peer_fail("the other end never closed");
        }
    }
}

// One connection to the server of that name: the bytes go out, the sending
// side is shut, and everything the server writes until it closes comes back.
inline base::TBytes exchange_raw(const std::string& raw_name, const uint8_t* data, size_t size) {
    int32_t status = 0;
    const int fd = platform::unix_connect(channel_socket_path(raw_name), status);
    if (fd < 0) peer_fail("cannot connect to the server");
    write_all(fd, data, size);
    ::shutdown(fd, SHUT_WR);
    base::TBytes answers = read_to_end(fd);
    platform::close_fd(fd);
    return answers;
}

inline uint32_t frame_length(const uint8_t* p) {
    return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

inline void append_frame(base::TBytes& out, const uint8_t* p, size_t n) {
    const auto len = static_cast<uint32_t>(n);
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(len >> (8 * i)));
    out.insert(out.end(), p, p + n);
}

}  // namespace orvid::fuzzing
