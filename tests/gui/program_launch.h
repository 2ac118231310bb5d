// tests/gui/program_launch.h
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "nlohmann/json.hpp"
#include "support/temp_dir.h"

namespace orvid::test {

// Starts the program's own binary with exactly the environment `env`
// ("NAME=value" each) and no arguments; its pid. With stderr_file, its
// standard error output goes to that file.
inline pid_t launch_program(const std::vector<std::string>& env, const std::string& stderr_file = {}) {
    std::vector<char*> envp;
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (!stderr_file.empty()) {
            const int fd = ::open(stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            if (fd < 0 || ::dup2(fd, 2) < 0) ::_exit(126);
        }
        char* argv[] = {const_cast<char*>(ORVID_PROGRAM_PATH), nullptr};
        ::execve(ORVID_PROGRAM_PATH, argv, envp.data());
        ::_exit(127);
    }
    return pid;
}

// The ASCII characters of a UTF-16LE text file (the text log's encoding).
inline std::string ascii_of_utf16(const std::string& bytes) {
    std::string out;
    for (size_t i = 0; i + 1 < bytes.size(); i += 2)
        if (bytes[i + 1] == 0 && bytes[i] != 0) out.push_back(bytes[i]);
    return out;
}

inline std::vector<std::string> files_in(const std::string& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) out.push_back(e.path().string());
    return out;
}

// True once cond holds, false when it did not within `seconds`.
inline bool wait_for(const std::function<bool()>& cond, int seconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end) return false;
        ::usleep(50 * 1000);  // polling interval of the condition, not an assertion
    }
    return true;
}

// A private environment for the program: data, config and runtime folders,
// the offscreen platform.
struct ProgramEnv {
    TempDir dir;
    std::vector<std::string> env;
    ProgramEnv() {
        for (const char* sub : {"data", "config", "run", "home"}) std::filesystem::create_directories(dir.file(sub));
        ::chmod(dir.file("run").c_str(), 0700);
        env = {"XDG_DATA_HOME=" + dir.file("data"), "XDG_CONFIG_HOME=" + dir.file("config"),
               "XDG_RUNTIME_DIR=" + dir.file("run"), "HOME=" + dir.file("home"), "QT_QPA_PLATFORM=offscreen",
               "PATH=" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin")};
    }
    std::string data(const std::string& rel) const { return dir.file("data/" + rel); }
    // The settings file of a user who chose `engine` as the engine folder,
    // with the further settings of `more`.
    void choose_engine_folder(const std::string& engine, nlohmann::json more = nlohmann::json::object()) const {
        std::filesystem::create_directories(data("Yuq/orvid/1"));
        more["yuq_settings"] = {{"timestamp", 0}, {"revision", 1}};
        more["bin_folder"] = {{"tk", 18}, {"v", engine}};
        write_file(data("Yuq/orvid/1/settings.json"), more.dump());
    }
    pid_t launch(const std::string& stderr_file = {}) const { return launch_program(env, stderr_file); }
    // The exit code, or -1 when the process did not end in time (then killed).
    static int wait_exit(pid_t pid, int seconds) {
        int status = 0;
        const bool ended = wait_for([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, seconds);
        if (!ended) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return -1;
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    // The text of the run-th log (1: the first run's), empty until it exists.
    std::string log_text(size_t run = 1) const {
        auto files = files_in(data("Yuq/orvid/1/log"));
        std::sort(files.begin(), files.end());  // the names carry the start time
        return files.size() >= run ? ascii_of_utf16(read_file(files[run - 1])) : std::string();
    }
};

}  // namespace orvid::test
