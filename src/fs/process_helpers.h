// src/fs/process_helpers.h
#pragma once
#include <cstdint>
#include <string>

// Small process and desktop helpers: the program's own path and process id,
// the file of a loaded module, the executable of another process, finding a
// process by executable name, showing a file in the file manager, opening a
// file or link with the desktop's program, and a description of the operating
// system. Thread-safe; failures are reported by the result.
namespace orvid::fs {

// Process id meaning "no such process".
inline constexpr std::uint32_t kNoProcess = 4294967295u;

// The running program's file (/proc/self/exe).
std::string get_exe_path();
std::uint32_t get_process_id();
// The file of the loaded module (program or shared library) that holds the
// address; empty when none does.
std::string get_module_path(const void* address_in_module);
// The executable of a process; empty when it is gone or cannot be read.
std::string get_process_image_name(std::uint32_t pid);

// The id of the first (lowest) running process of this user whose executable
// file name equals `name` (case-sensitive), or, when exact is false, contains
// it without regard to case. Processes of other users are never matched. An
// empty name gives this process's id; no match gives kNoProcess.
std::uint32_t find_process(const std::string& name, bool exact);

// Opens the file manager on the folder of a file (or on a folder given with a
// trailing "/"). True when the opener started; nothing waits for it.
bool show_in_explorer(const std::string& path);
// Opens a file or link with the desktop's program; the outcome is not looked at.
void shell_open(const std::string& path);
// The same, telling whether the opener started; false for an empty text.
bool open_document(const std::string& url_or_file);

// A description of the operating system (the distribution's name from
// /etc/os-release, then kernel name, release and machine), computed once per
// process; "?" and false when nothing could be read.
bool get_windows_version(std::string& text);

// The description built from an os-release text and uname's fields; exposed
// for tests.
std::string describe_os(const std::string& os_release, const std::string& sysname, const std::string& release,
                        const std::string& machine);

}  // namespace orvid::fs
