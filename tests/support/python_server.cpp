// tests/support/python_server.cpp
#include "support/python_server.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace orvid::test {

// port_file must not hold a port from an earlier run: a non-empty file there is taken as this
// server's answer.
PythonServer::PythonServer(const std::string& script, const std::vector<std::string>& args,
                           const std::string& port_file, int start_seconds) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    if (pipe2(out, O_CLOEXEC) != 0) {
        ::close(in[0]);
        ::close(in[1]);
        throw std::runtime_error("pipe");
    }
    ChildStdio io;
    io.in = in[0];
    io.out = out[1];
    // The system's interpreter starts fastest; another on PATH serves too.
    const char* python = ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
    std::vector<std::string> argv{python, "-u", script};
    argv.insert(argv.end(), args.begin(), args.end());
    try {
        child_ = start_child(argv, io);
    } catch (...) {
        // stdin_ and stdout_ are not set yet, so stop() would not close these ends.
        for (int fd : {in[0], in[1], out[0], out[1]}) ::close(fd);
        throw;
    }
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
    try {
        // One deadline covers the whole start, however many reads or polls it takes.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(start_seconds);
        auto left_ms = [&] {
            // Whole milliseconds, cut towards zero, so 0.9 ms left already counts as none.
            return static_cast<int>(
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
                    .count());
        };
        if (port_file.empty()) {
            std::string line;
            // The line may come in pieces, so they are gathered until a newline is in.
            while (line.find('\n') == std::string::npos) {
                const int left = left_ms();
                if (left <= 0) throw std::runtime_error("test server did not start: " + script);
                pollfd p{stdout_, POLLIN, 0};
                // A timeout or an interrupted poll goes back to the deadline check above.
                if (::poll(&p, 1, left) <= 0) continue;
                char buf[64];
                const ssize_t n = ::read(stdout_, buf, sizeof buf);
                if (n <= 0) throw std::runtime_error("test server ended before it listened: " + script);
                line.append(buf, static_cast<size_t>(n));
            }
            if (line.rfind("PORT ", 0) != 0) throw std::runtime_error("unexpected server output: " + line);
            // Skips the five characters of "PORT "; atoi stops at the newline, so "PORT 8080" and
            // a newline give 8080.
            port_ = std::atoi(line.c_str() + 5);
        } else {
            // The script writes its port file once it listens.
            while (!std::filesystem::exists(port_file) || std::filesystem::file_size(port_file) == 0) {
                if (left_ms() <= 0) throw std::runtime_error("test server did not start: " + script);
                if (!child_.running()) {
                    throw std::runtime_error("test server ended before it listened: " + script);
                }
                // Polls no descriptor: just a 10 ms pause between looks at the file.
                pollfd none{-1, 0, 0};
                ::poll(&none, 0, 10);
            }
            std::ifstream f(port_file);
            f >> port_;
        }
        // Text that is not a number leaves 0 here, on either path.
        if (port_ <= 0) throw std::runtime_error("test server gave no port: " + script);
    } catch (...) {
        // No destructor of this class runs when its constructor throws, so the pipe ends have to
        // be closed here.
        stop();
        throw;
    }
}

PythonServer::~PythonServer() { stop(); }

void PythonServer::stop() {
    // Closed before end() is called, so a script that reads its input meets end of file.
    if (stdin_ >= 0) ::close(stdin_);
    if (stdout_ >= 0) ::close(stdout_);
    stdin_ = stdout_ = -1;
    child_.end();
}

std::string PythonServer::url(const std::string& path, const std::string& scheme) const {
    return scheme + "://127.0.0.1:" + std::to_string(port_) + path;
}

}  // namespace orvid::test
