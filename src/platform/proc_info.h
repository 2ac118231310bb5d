// src/platform/proc_info.h
#pragma once
#include <cstdint>
#include <string>
#include <vector>

// Raw Linux calls behind the process, machine and load helpers of the file
// layer: small pseudo-files of /proc and /sys, host names, process ids and
// owners, and detached starts of desktop programs. Every routine is
// thread-safe and reports failure by its result; none throws.
namespace orvid::platform {

// Reads a whole small file (at most `limit` bytes; longer files are cut) into
// `out`. False when it cannot be opened or read.
bool read_small_file(const std::string& path, std::string& out, std::size_t limit = 1 << 20);

// Names in a folder (without "." and ".."), in no particular order; empty when
// it cannot be listed.
std::vector<std::string> list_folder(const std::string& path);

// Target of a symbolic link; empty when it is none or cannot be read.
std::string read_link(const std::string& path);

// The running process.
std::uint32_t current_pid();
std::uint32_t current_uid();
// The owner of a process; false when the process is gone or unreadable.
bool process_uid(std::uint32_t pid, std::uint32_t& uid);
// Ids of the running processes, ascending (from /proc).
std::vector<std::uint32_t> list_pids();

// Memory figures of sysinfo(2), in bytes.
struct SysinfoMemory {
    std::uint64_t total_ram = 0, free_ram = 0, buffer_ram = 0, total_swap = 0, free_swap = 0;
};
bool sysinfo_memory(SysinfoMemory& m);

// gethostname(2); empty on failure.
std::string host_name();
// The canonical name of a host (getaddrinfo with AI_CANONNAME); empty when it
// has none.
std::string canonical_host_name(const std::string& host);

// uname(2): system name, release and machine; false on failure.
bool uname_text(std::string& sysname, std::string& release, std::string& machine);

// Starts `argv[0]` (looked up on PATH) with the argument vector, no shell,
// standard input from /dev/null, in its own session so that it outlives this
// process; nothing waits for it, and the child is reaped without blocking.
// False (with errno's text in `error`) when it could not be started.
bool spawn_detached(const std::vector<std::string>& argv, std::string* error = nullptr);

// Path of the loaded object (the program or a shared library) that holds
// `address`; empty when none does.
std::string module_path_of(const void* address);

// Value of an environment variable; empty when unset.
std::string env_value(const char* name);

}  // namespace orvid::platform
