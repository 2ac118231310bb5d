// tests/support/stalled_server.h
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace orvid::test {

// A server on 127.0.0.1 that takes every connection and never answers (nor
// completes a TLS handshake); it closes them when it goes away.
class StalledServer {
public:
    StalledServer() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_, 16);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] {
            while (!stop_.load()) {
                pollfd p {fd_, POLLIN, 0};
                if (::poll(&p, 1, 50) != 1) continue;
                const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (c < 0) continue;
                held_.push_back(c);
                accepted_.fetch_add(1);
            }
        });
    }
    ~StalledServer() {
        stop_.store(true);
        thread_.join();
        for (int c : held_) ::close(c);
        ::close(fd_);
    }
    StalledServer(const StalledServer&) = delete;
    StalledServer& operator=(const StalledServer&) = delete;

    // "<scheme>://127.0.0.1:<port>" followed by path.
    std::string url(const std::string& scheme, const std::string& path = "/") const {
        return scheme + "://127.0.0.1:" + std::to_string(port_) + path;
    }
    // The connections taken so far.
    int accepted() const { return accepted_.load(); }

private:
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_ {false};
    std::atomic<int> accepted_ {0};
    std::vector<int> held_;  // the accepting thread's only
    std::thread thread_;
};

}  // namespace orvid::test
