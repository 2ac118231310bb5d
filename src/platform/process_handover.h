// src/platform/process_handover.h
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace orvid::platform {

// Waits until the process pid has ended, at most timeout_ms (0xFFFFFFFF: no
// limit), through a pidfd so that the wait does not depend on being the
// parent. Returns 0 when it has ended (or was already gone), 258 (the wait
// time-out status) when it still runs, another status when the wait failed.
int32_t pidfd_wait_for_exit(pid_t pid, uint32_t timeout_ms);

// Starts the running program again with no argument but its own path
// (argv[0]), from /proc/self/exe, with this process's environment and
// standard handles. The child's pid, or -1 with status.
pid_t spawn_own_executable(int32_t& status);

// This process's command line from /proc/self/cmdline: argv[0] then every
// argument, in order.
std::vector<std::string> own_command_line();

}  // namespace orvid::platform
