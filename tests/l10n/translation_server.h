// tests/l10n/translation_server.h
#pragma once
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

extern char** environ;

namespace orvid::l10n::test {

// The stand-in translation server of tests/data/l10n/translation_server.py,
// a child process on a free port of 127.0.0.1 answering from files of a
// folder; stopped (standard input closed, then waited for) when the object
// goes away.
class TranslationServer {
public:
    explicit TranslationServer(const std::string& folder) : folder_(folder) {
        const char* data = std::getenv("ORVID_TEST_DATA");
        if (!data) throw std::runtime_error("ORVID_TEST_DATA is not set");
        const std::string script = std::string(data) + "/l10n/translation_server.py";
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        const char* argv[] = {"python3", "-u", script.c_str(), folder.c_str(), nullptr};
        const int rc = posix_spawnp(&pid_, "python3", &fa, nullptr, const_cast<char**>(argv), environ);
        posix_spawn_file_actions_destroy(&fa);
        ::close(in[0]);
        ::close(out[1]);
        stdin_ = in[1];
        stdout_ = out[0];
        if (rc != 0) throw std::runtime_error("cannot start python3");
        std::string line;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (line.find('\n') == std::string::npos) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) throw std::runtime_error("translation server did not start");
            pollfd p {stdout_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char buf[64];
            const ssize_t n = ::read(stdout_, buf, sizeof buf);
            if (n <= 0) throw std::runtime_error("translation server ended before it listened");
            line.append(buf, static_cast<size_t>(n));
        }
        if (line.rfind("PORT ", 0) != 0) throw std::runtime_error("unexpected server output: " + line);
        port_ = std::atoi(line.c_str() + 5);
    }
    ~TranslationServer() {
        ::close(stdin_);
        ::close(stdout_);
        int status = 0;
        for (int i = 0; i < 200; ++i) {
            if (::waitpid(pid_, &status, WNOHANG) == pid_) return;
            pollfd none {-1, 0, 0};
            ::poll(&none, 0, 10);
        }
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
    }
    TranslationServer(const TranslationServer&) = delete;
    TranslationServer& operator=(const TranslationServer&) = delete;

    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

    // The answer the server gives to requests of that op (or "preview").
    void answer(const std::string& op, const std::string& body) const {
        std::ofstream(folder_ + "/" + op + ".json", std::ios::binary | std::ios::trunc) << body;
    }
    // The requests received so far, oldest first.
    std::vector<nlohmann::json> requests() const {
        std::vector<nlohmann::json> out;
        std::ifstream in(folder_ + "/requests.log");
        for (std::string line; std::getline(in, line);)
            if (!line.empty()) out.push_back(nlohmann::json::parse(line));
        return out;
    }

private:
    std::string folder_;
    pid_t pid_ = -1;
    int stdin_ = -1;
    int stdout_ = -1;
    int port_ = 0;
};

}  // namespace orvid::l10n::test
