// src/platform/proc_info.cpp
#include "platform/proc_info.h"

#include <dirent.h>
#include <link.h>
#include <fcntl.h>
#include <netdb.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>

// Thin wrappers turn Linux calls and /proc entries into plain strings, numbers and flags, with
// failure told by an empty or false result. Two of them serve the others: the folder listing feeds
// the process id scan, and the link reader resolves the running program's own path. The only state
// kept between calls is a locked list of started children. Each new start first sweeps that list
// for children that have ended, then adds its own.
extern char** environ;

namespace orvid::platform {

// Reads until end of file instead of asking for the size first, since /proc files commonly report
// size 0. After a read error `out` still holds the bytes read so far, so the result must be
// checked.
bool read_small_file(const std::string& path, std::string& out, std::size_t limit) {
    out.clear();
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buf[8192];
    bool ok = true;
    while (out.size() < limit) {
        // The last read shrinks to what the limit leaves: with a limit of 10000, a full first read
        // of 8192 is followed by one of at most 1808.
        ssize_t n = ::read(fd, buf, std::min(sizeof buf, limit - out.size()));
        if (n > 0) {
            out.append(buf, static_cast<std::size_t>(n));
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            ok = false;
            break;
        }
    }
    ::close(fd);
    return ok;
}

std::vector<std::string> list_folder(const std::string& path) {
    std::vector<std::string> names;
    DIR* d = ::opendir(path.c_str());
    if (!d) return names;
    while (dirent* e = ::readdir(d)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        names.emplace_back(e->d_name);
    }
    ::closedir(d);
    return names;
}

std::string read_link(const std::string& path) {
    std::string buf(PATH_MAX, '\0');
    for (;;) {
        ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
        if (n < 0) return {};
        // readlink cuts a long target without an error and adds no terminator, so only a result
        // shorter than the buffer is known to be whole. A full buffer is doubled and read again,
        // up to 1 MiB.
        if (static_cast<std::size_t>(n) < buf.size()) {
            buf.resize(static_cast<std::size_t>(n));
            return buf;
        }
        if (buf.size() >= (1u << 20)) return {};
        buf.resize(buf.size() * 2);
    }
}

std::uint32_t current_pid() { return static_cast<std::uint32_t>(::getpid()); }
std::uint32_t current_uid() { return static_cast<std::uint32_t>(::getuid()); }

bool process_uid(std::uint32_t pid, std::uint32_t& uid) {
    struct stat st {};
    // The owner of the /proc folder is normally the process's effective user, while current_uid
    // gives the real one.
    if (::stat(("/proc/" + std::to_string(pid)).c_str(), &st) != 0) return false;
    uid = static_cast<std::uint32_t>(st.st_uid);
    return true;
}

std::vector<std::uint32_t> list_pids() {
    std::vector<std::uint32_t> pids;
    for (const auto& name : list_folder("/proc")) {
        // Ten digits are enough for the largest 32-bit value, 4294967295; the check below drops
        // larger ten-digit numbers such as 4294967296.
        if (name.empty() || name.size() > 10 ||
            !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; }))
            continue;
        unsigned long v = std::strtoul(name.c_str(), nullptr, 10);
        if (v <= 0xFFFFFFFFul) pids.push_back(static_cast<std::uint32_t>(v));
    }
    std::sort(pids.begin(), pids.end());
    return pids;
}

bool sysinfo_memory(SysinfoMemory& m) {
    struct sysinfo si {};
    if (::sysinfo(&si) != 0) return false;
    // The kernel counts in blocks of mem_unit bytes: 1000 blocks of 4096 are 4096000 bytes. The
    // 64-bit type keeps the products from wrapping at 32 bits.
    const std::uint64_t unit = si.mem_unit ? si.mem_unit : 1;
    m.total_ram = si.totalram * unit;
    m.free_ram = si.freeram * unit;
    m.buffer_ram = si.bufferram * unit;
    m.total_swap = si.totalswap * unit;
    m.free_swap = si.freeswap * unit;
    return true;
}

std::string host_name() {
    char buf[HOST_NAME_MAX + 1] = {};
    // The last byte is held back and stays zero, so the text is terminated even if the name was
    // cut.
    if (::gethostname(buf, sizeof buf - 1) != 0) return {};
    return buf;
}

std::string canonical_host_name(const std::string& host) {
    if (host.empty()) return {};
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_flags = AI_CANONNAME;
    addrinfo* res = nullptr;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || !res) return {};
    // The canonical name is set on the first entry only, and is copied before the list that owns
    // it is freed.
    std::string name = res->ai_canonname ? res->ai_canonname : "";
    ::freeaddrinfo(res);
    return name;
}

bool uname_text(std::string& sysname, std::string& release, std::string& machine) {
    struct utsname u {};
    if (::uname(&u) != 0) return false;
    sysname = u.sysname;
    release = u.release;
    machine = u.machine;
    return true;
}

namespace {
// Children started without waiting; reaped when they have ended, on a later
// start, so that none stays a zombie for long. Only these ids are waited on.
std::mutex g_spawned_lock;
std::vector<pid_t> g_spawned;

void reap_finished() {
    std::lock_guard<std::mutex> lock(g_spawned_lock);
    // A child still running gives 0 and stays listed. ECHILD means it is no longer ours to wait
    // for; keeping its id could later match an unrelated child that reuses the number.
    std::erase_if(g_spawned, [](pid_t pid) {
        int status = 0;
        pid_t r = ::waitpid(pid, &status, WNOHANG);
        return r == pid || (r < 0 && errno == ECHILD);
    });
}
}  // namespace

bool spawn_detached(const std::vector<std::string>& argv, std::string* error) {
    reap_finished();
    if (argv.empty() || argv[0].empty()) {
        if (error) *error = std::strerror(EINVAL);
        return false;
    }
    // These pointers borrow the strings of `argv`, which outlive the spawn call.
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    pid_t pid = 0;
    // posix_spawnp returns its error code directly, so `rc` and not errno goes into the message.
    int rc = ::posix_spawnp(&pid, args[0], &fa, &attr, args.data(), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) {
        if (error) *error = std::strerror(rc);
        return false;
    }
    std::lock_guard<std::mutex> lock(g_spawned_lock);
    g_spawned.push_back(pid);
    return true;
}

std::string module_path_of(const void* address) {
    struct Search {
        std::uintptr_t address;
        bool found = false;
        bool main_program = false;
        std::string name;
    } search{reinterpret_cast<std::uintptr_t>(address), false, false, {}};
    if (!address) return {};
    ::dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void* data) -> int {
            auto* s = static_cast<Search*>(data);
            for (int i = 0; i < info->dlpi_phnum; ++i) {
                const auto& ph = info->dlpi_phdr[i];
                if (ph.p_type != PT_LOAD) continue;
                std::uintptr_t start = info->dlpi_addr + ph.p_vaddr;
                // The end is exclusive: a segment at 0x1000 of size 0x200 holds 0x11ff but not
                // 0x1200.
                if (s->address >= start && s->address < start + ph.p_memsz) {
                    s->found = true;
                    // The program itself comes first, with an empty name.
                    s->main_program = !info->dlpi_name || !*info->dlpi_name;
                    if (!s->main_program) s->name = info->dlpi_name;
                    return 1;
                }
            }
            return 0;
        },
        &search);
    if (!search.found) return {};
    return search.main_program ? read_link("/proc/self/exe") : search.name;
}

std::string env_value(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

}  // namespace orvid::platform
