// tests/net/http_test_server.h
#pragma once
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "crypto/file_digest.h"

extern char** environ;

namespace orvid::net::test {

// The local HTTP server of tests/data/net/http_server.py, started as a child
// process on a free port of 127.0.0.1 and stopped (standard input closed,
// then waited for) when the object goes away.
class HttpTestServer {
public:
    HttpTestServer() {
        const char* data = std::getenv("ORVID_TEST_DATA");
        if (!data) throw std::runtime_error("ORVID_TEST_DATA is not set");
        const std::string script = std::string(data) + "/net/http_server.py";
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        // The system's interpreter starts fastest; another on PATH serves too.
        const char* python = ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
        const char* argv[] = {python, "-u", script.c_str(), nullptr};
        int rc = posix_spawnp(&pid_, python, &fa, nullptr, const_cast<char**>(argv), environ);
        posix_spawn_file_actions_destroy(&fa);
        ::close(in[0]);
        ::close(out[1]);
        stdin_ = in[1];
        stdout_ = out[0];
        if (rc != 0) throw std::runtime_error("cannot start python3");
        // First line: "PORT <n>", within a deadline.
        std::string line;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (line.find('\n') == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                   std::chrono::steady_clock::now());
            if (left.count() <= 0) throw std::runtime_error("test server did not start");
            pollfd p {stdout_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char buf[64];
            ssize_t n = ::read(stdout_, buf, sizeof buf);
            if (n <= 0) throw std::runtime_error("test server ended before it listened");
            line.append(buf, static_cast<size_t>(n));
        }
        if (line.rfind("PORT ", 0) != 0) throw std::runtime_error("unexpected server output: " + line);
        port_ = std::atoi(line.c_str() + 5);
    }
    ~HttpTestServer() {
        ::close(stdin_);
        ::close(stdout_);
        int status = 0;
        // The server ends when its standard input closes; a server stuck in a
        // handler is stopped by its id.
        for (int i = 0; i < 200; ++i) {
            if (::waitpid(pid_, &status, WNOHANG) == pid_) return;
            pollfd none {-1, 0, 0};
            ::poll(&none, 0, 10);
        }
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
    }
    HttpTestServer(const HttpTestServer&) = delete;
    HttpTestServer& operator=(const HttpTestServer&) = delete;

    int port() const { return port_; }
    std::string url(const std::string& path_and_query) const {
        return "http://127.0.0.1:" + std::to_string(port_) + path_and_query;
    }

private:
    pid_t pid_ = -1;
    int stdin_ = -1;
    int stdout_ = -1;
    int port_ = 0;
};

// The content the server's /file, /norange, /liar, /drop and /trickle paths
// serve for (size, seed).
inline std::string served_content(size_t size, uint32_t seed) {
    std::string out;
    for (size_t i = 0; out.size() < size; ++i) {
        const std::string key = std::to_string(seed) + ":" + std::to_string(i);
        const auto d = crypto::sha1_digest(key.data(), key.size());
        out.append(reinterpret_cast<const char*>(d.data()), d.size());
    }
    out.resize(size);
    return out;
}

}  // namespace orvid::net::test
