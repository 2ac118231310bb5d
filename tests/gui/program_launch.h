// tests/gui/program_launch.h
#pragma once

#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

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

}  // namespace orvid::test
