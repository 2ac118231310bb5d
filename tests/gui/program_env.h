// tests/gui/program_env.h
#pragma once

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "gui/program_launch.h"
#include "nlohmann/json.hpp"
#include "support/temp_dir.h"

// What the scenario tests that start the built program share: a private
// environment for it, its text log, and waits on conditions with deadlines.
namespace orvid::test {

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

inline size_t count_of_text(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// An engine of wrapper scripts: each notes its calls beside itself, fails
// the encoder tests at once (they read a generated source) and otherwise
// runs Debian's program.
inline std::string engine_script(const std::string& tag, const std::string& program) {
    return "#!/bin/sh\necho \"" + tag + " " + program + " $*\" >> \"$(dirname \"$0\")/used.log\"\n"
           "case \" $* \" in *\" lavfi \"*) exit 1 ;; esac\nexec /usr/bin/" + program + " \"$@\"\n";
}

// The SHA-1 of bytes, by sha1sum.
inline std::string sha1_hex(const std::string& bytes) {
    TempDir d;
    write_file(d.file("f"), bytes);
    std::string out;
    run_capture({"sha1sum", d.file("f")}, &out);
    return out.substr(0, 40);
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
