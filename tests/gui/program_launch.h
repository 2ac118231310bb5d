// tests/gui/program_launch.h
#pragma once

#include <string>
#include <unistd.h>
#include <vector>

namespace orvid::test {

// Starts the program's own binary with exactly the environment `env`
// ("NAME=value" each) and no arguments; its pid.
inline pid_t launch_program(const std::vector<std::string>& env) {
    std::vector<char*> envp;
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        char* argv[] = {const_cast<char*>(ORVID_PROGRAM_PATH), nullptr};
        ::execve(ORVID_PROGRAM_PATH, argv, envp.data());
        ::_exit(127);
    }
    return pid;
}

}  // namespace orvid::test
