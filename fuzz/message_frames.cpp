// Feeds arbitrary bytes to both ends of the message channel as a peer of the
// same user could send them:
// - to a running server (whose handler echoes), as the bytes of one
//   connection: the server answers exactly the complete non-empty frames of
//   the input, in order, and ends the connection at the first incomplete one;
// - to a client, as a server's answer: send_message succeeds exactly when the
//   bytes begin with a complete frame, and then answers its payload.
// A frame is a 4-byte little-endian length followed by that many bytes; a
// length the bytes do not back never allocates ahead of them.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "channel_peer.h"
#include "proc/message_channel.h"

using namespace orvid;
using namespace orvid::fuzzing;
using base::TBytes;

namespace {

constexpr size_t kMaxInput = 1 << 16;

// The server side: the bytes as one connection's requests.
void feed_server(const uint8_t* data, size_t size) {
    static const std::string name = [] {
        static auto server = proc::new_pipe_server("");
        server->set_OnMessageCallb([](const std::shared_ptr<proc::IPipeServer>&, int32_t, int32_t, TBytes&, bool&) {
            // The request goes back as it came.
        });
        if (!server->start()) peer_fail("server does not start");
        return server->name();
    }();
    TBytes expected;
    for (size_t at = 0; size - at >= 4;) {
        const uint32_t len = frame_length(data + at);
        if (len > size - at - 4) break;
        if (len > 0) append_frame(expected, data + at + 4, len);
        at += 4 + len;
    }
    const TBytes answers = exchange_raw(name, data, size);
    if (answers != expected) peer_fail("the server's answers are not the echo of the complete frames");
}

// A one-connection-at-a-time server that answers each request with the bytes
// of the current input, then closes.
class RawServer {
public:
    RawServer() : name_("fuzz-raw-" + std::to_string(::getpid())) {
        int32_t status = 0;
        const std::string path = channel_socket_path(name_);
        platform::remove_path(path);
        listen_fd_ = platform::unix_listen(path, 4, status);
        if (listen_fd_ < 0) peer_fail("raw server does not listen");
        thread_ = std::thread([this] { serve(); });
        thread_.detach();  // lives as long as the fuzzing process
    }
    const std::string& name() const { return name_; }
    void set_answer(const uint8_t* data, size_t size) {
        std::lock_guard g(m_);
        answer_.assign(data, data + size);
    }

private:
    void serve() {
        for (;;) {
            if (platform::wait_socket(listen_fd_, false, -1, -1) != platform::SocketWait::ready) continue;
            int32_t status = 0;
            const int fd = platform::unix_accept(listen_fd_, status);
            if (fd < 0) continue;
            // Takes the request frame whole, then answers.
            uint8_t head[4];
            size_t got = 0;
            TBytes request;
            while (got < 4 || request.size() < frame_length(head)) {
                uint8_t buf[4096];
                const size_t want = got < 4 ? 4 - got : std::min<size_t>(sizeof buf, frame_length(head) - request.size());
                const ptrdiff_t r = platform::socket_read(fd, buf, want);
                if (r > 0) {
                    if (got < 4) {
                        std::copy(buf, buf + r, head + got);
                        got += static_cast<size_t>(r);
                    } else {
                        request.insert(request.end(), buf, buf + r);
                    }
                } else if (r == 0 || errno != EAGAIN) {
                    break;
                } else if (platform::wait_socket(fd, false, -1, kPeerIoLimitMs) != platform::SocketWait::ready) {
                    break;
                }
            }
            TBytes answer;
            {
                std::lock_guard g(m_);
                answer = answer_;
            }
            write_all(fd, answer.data(), answer.size());
            platform::close_fd(fd);
        }
    }

    std::string name_;
    int listen_fd_ = -1;
    std::thread thread_;
    std::mutex m_;
    TBytes answer_;
};

// The client side: the bytes as the server's answer.
void feed_client(const uint8_t* data, size_t size) {
    static RawServer* raw = new RawServer();
    raw->set_answer(data, size);
    auto client = proc::new_pipe_client(raw->name());
    client->set_connect_timeout(kPeerIoLimitMs);
    client->set_message_timeout(kPeerIoLimitMs);
    const uint8_t request[] = {'q'};
    TBytes answer;
    const bool ok = client->send_message(TBytes(request, request + 1), answer);
    client->disconnect();
    const bool complete = size >= 4 && frame_length(data) <= size - 4;
    if (ok != complete) peer_fail("send_message disagrees with the answer's completeness");
    if (ok && answer != TBytes(data + 4, data + 4 + frame_length(data))) peer_fail("the answer is not the frame's payload");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool ready = [] {
        use_private_runtime_dir();
        return true;
    }();
    (void)ready;
    if (size > kMaxInput) return 0;
    feed_server(data, size);
    feed_client(data, size);
    return 0;
}
