// tests/gui/program_launch.h
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "nlohmann/json.hpp"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace orvid::test {

// Starts the program's own binary with exactly the environment `env`
// ("NAME=value" each) and no arguments, owned by the guard it returns. With
// stderr_file, its standard error output goes to that file; else the guard
// keeps it (and its standard output) for the test's output.
inline ChildProcess launch_program(const std::vector<std::string>& env, const std::string& stderr_file = {}) {
    ChildStdio io;
    io.err_file = stderr_file;
    return start_child({ORVID_PROGRAM_PATH}, io, &env);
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

// The program's text logs in `dir`, oldest first. They are named
// "<program>.<yyyymmdd.hhnnss.zzz>.log"; the program keeps other files there
// for a moment (its write probe), which must not be taken for a log.
inline std::vector<std::string> program_logs_in(const std::string& dir) {
    static const std::regex log_name(R"(.+\.[0-9]{8}\.[0-9]{6}\.[0-9]{3}\.log)");
    std::vector<std::string> out;
    for (const auto& f : files_in(dir))
        if (std::regex_match(std::filesystem::path(f).filename().string(), log_name)) out.push_back(f);
    std::sort(out.begin(), out.end());  // the names carry the start time
    return out;
}

// The bytes of a file, empty when it cannot be read (gone since it was listed).
inline std::string bytes_if_there(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::ostringstream ss;
    if (f) ss << f.rdbuf();
    return ss.str();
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
    ChildProcess launch(const std::string& stderr_file = {}) const { return launch_program(env, stderr_file); }
    // The text of the run-th log (1: the first run's), empty until it exists.
    std::string log_text(size_t run = 1) const {
        const auto logs = program_logs_in(data("Yuq/orvid/1/log"));
        return logs.size() >= run ? ascii_of_utf16(bytes_if_there(logs[run - 1])) : std::string();
    }
};

}  // namespace orvid::test
