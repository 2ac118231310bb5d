// src/fs/process_helpers.cpp
#include "fs/process_helpers.h"

#include <unicode/unistr.h>

#include <map>
#include <mutex>
#include <sstream>
#include <vector>

#include "fs/path_text.h"
#include "platform/proc_info.h"

namespace orvid::fs {

namespace {

// Freedesktop launcher that hands a file or link to the application the desktop has associated
// with it.
const char* const kOpener = "xdg-open";

// Case folding by Unicode rules, not just ASCII, so that matching works for any script; "Straße"
// and "STRASSE" both become "strasse". Both sides of a comparison have to be folded.
std::string folded(const std::string& text) {
    std::string out;
    icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), int(text.size()))).foldCase().toUTF8String(out);
    return out;
}

// The executable file name of a process, from its /proc/<pid>/exe link.
std::string exe_name_of(std::uint32_t pid) {
    // Linux appends " (deleted)" to the link's target once the running executable has been
    // unlinked, for instance by an upgrade. Cutting the suffix keeps such a process findable:
    // "/opt/a/tool (deleted)" gives "tool".
    std::string target = platform::read_link("/proc/" + std::to_string(pid) + "/exe");
    static const std::string deleted = " (deleted)";
    // The size test comes first so that the subtraction in the compare cannot wrap below zero.
    if (target.size() > deleted.size() && target.compare(target.size() - deleted.size(), deleted.size(), deleted) == 0)
        target.resize(target.size() - deleted.size());
    return extract_file_name(target);
}

// A relative name starting with "-" would read as an option of the opener.
std::string as_operand(const std::string& path) { return !path.empty() && path[0] == '-' ? "./" + path : path; }

bool start_opener(const std::string& what) {
    return platform::spawn_detached({kOpener, as_operand(what)});
}

// One os-release value: double-quoted (with backslash escapes), single-quoted
// or bare.
std::string unquote(const std::string& v) {
    if (v.empty()) return v;
    std::string out;
    // Reading stops at the first unescaped double quote and drops what follows it; a missing
    // closing quote takes the rest of the line. A backslash yields the character after it, so
    // "a\"b" gives a"b.
    if (v[0] == '"') {
        for (std::size_t i = 1; i < v.size() && v[i] != '"'; ++i) {
            if (v[i] == '\\' && i + 1 < v.size()) ++i;
            out += v[i];
        }
        return out;
    }
    if (v[0] == '\'') {
        auto end = v.find('\'', 1);
        // The text starts at index 1, so its length is end - 1: for 'ab' the closing quote is at 3
        // and two characters are taken.
        return v.substr(1, end == std::string::npos ? std::string::npos : end - 1);
    }
    return v;
}

}  // namespace

std::string get_exe_path() { return platform::read_link("/proc/self/exe"); }

std::uint32_t get_process_id() { return platform::current_pid(); }

std::string get_module_path(const void* address_in_module) { return platform::module_path_of(address_in_module); }

std::string get_process_image_name(std::uint32_t pid) {
    std::string target = platform::read_link("/proc/" + std::to_string(pid) + "/exe");
    return target;
}

std::uint32_t find_process(const std::string& name, bool exact) {
    if (name.empty()) return get_process_id();
    const std::uint32_t me = platform::current_uid();
    // Folded once here, since the loop compares it with the name of every candidate process.
    const std::string wanted = exact ? std::string() : folded(name);
    for (std::uint32_t pid : platform::list_pids()) {
        if (pid == 0) continue;
        std::uint32_t uid = 0;
        // A process may exit between the listing and this query; the failed lookup then just skips
        // it.
        if (!platform::process_uid(pid, uid) || uid != me) continue;
        const std::string exe = exe_name_of(pid);
        if (exe.empty()) continue;
        // Both modes try equality, but the inexact one also accepts a substring in the same pass,
        // so list order decides: with 100 "editor" and 200 "edit", the name "edit" gives 100 when
        // inexact and 200 when exact.
        if (exe == name) return pid;
        if (!exact && folded(exe).find(wanted) != std::string::npos) return pid;
    }
    return kNoProcess;
}

bool show_in_explorer(const std::string& path) {
    // Without this test an empty path, having no "/", would open the current folder.
    if (path.empty()) return false;
    // A folder given with its trailing delimiter is opened itself; a file
    // opens its folder (file managers have no portable "select" argument).
    const std::string folder = path.find('/') == std::string::npos ? "./" : extract_file_dir(path, true);
    return start_opener(folder);
}

void shell_open(const std::string& path) { (void)start_opener(path); }

bool open_document(const std::string& url_or_file) {
    if (url_or_file.empty()) return false;
    return start_opener(url_or_file);
}

std::string describe_os(const std::string& os_release, const std::string& sysname, const std::string& release,
                        const std::string& machine) {
    std::map<std::string, std::string> values;
    std::istringstream in(os_release);
    std::string line;
    while (std::getline(in, line)) {
        auto eq = line.find('=');
        if (line.empty() || line[0] == '#' || eq == std::string::npos) continue;
        // A key given twice keeps its last value.
        values[line.substr(0, eq)] = unquote(line.substr(eq + 1));
    }
    std::string name = values["PRETTY_NAME"];
    if (name.empty()) {
        name = values["NAME"];
        if (!name.empty() && !values["VERSION"].empty()) name += " " + values["VERSION"];
    }
    std::string kernel;
    if (!sysname.empty()) {
        kernel = sysname;
        if (!release.empty()) kernel += " " + release;
        if (!machine.empty()) kernel += " (" + machine + ")";
    }
    if (name.empty()) return kernel;
    return kernel.empty() ? name : name + ", " + kernel;
}

bool get_windows_version(std::string& text) {
    static std::once_flag once;
    static std::string description;
    // Concurrent first callers wait here until the text is ready; afterwards it is never written
    // again, so the copy below needs no lock.
    std::call_once(once, [] {
        std::string os_release;
        if (!platform::read_small_file("/etc/os-release", os_release, 1 << 16))
            platform::read_small_file("/usr/lib/os-release", os_release, 1 << 16);
        std::string sysname, release, machine;
        platform::uname_text(sysname, release, machine);
        description = describe_os(os_release, sysname, release, machine);
        // "?" doubles as the failure mark that the return statement compares with, so the two must
        // change together.
        if (description.empty()) description = "?";
    });
    text = description;
    return text != "?";
}

}  // namespace orvid::fs
