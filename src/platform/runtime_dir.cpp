/*
 * Works out the per-user folder, creates it if asked, checks its owner and mode, and only then
 * hands out a path inside it. The public functions differ in whether they create the folder and
 * whether they append a name. The caller's path is written only on success; otherwise status holds
 * the reason.
 */
#include "platform/runtime_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/file_call_observer.h"
#include "platform/sys_error.h"

namespace orvid::platform {

namespace {

// Uses lstat, not stat, so a symbolic link is seen as itself and refused even when it points to a
// folder of ours.
bool check_owned_folder(const std::string& dir, int32_t& status) {
    note_file_call("lstat", dir);
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) {
        status = status_from_errno(errno);
        return false;
    }
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
        status = ERROR_ACCESS_DENIED;
        return false;
    }
    // The mask also covers the setuid, setgid and sticky bits, so 01700 is reset as well as 0755.
    // The comma expression notes the chmod only when one is made.
    if ((st.st_mode & 07777) != 0700 && (note_file_call("chmod", dir), ::chmod(dir.c_str(), 0700)) != 0) {
        status = status_from_errno(errno);
        return false;
    }
    status = ERROR_SUCCESS;
    return true;
}

std::string runtime_dir_name() {
    const char* xdg = std::getenv("XDG_RUNTIME_DIR");
    std::string dir;
    // A relative or empty value is ignored. "/run/user/1000/" gives "/run/user/1000/yuq".
    if (xdg != nullptr && xdg[0] == '/') {
        dir = xdg;
        while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
        dir += "/yuq";
    } else {
        dir = "/tmp/yuq-" + std::to_string(::geteuid());
    }
    return dir;
}

bool make_runtime_dir(const std::string& dir, int32_t& status) {
    note_file_call("mkdir", dir);
    // EEXIST passes whatever kind of entry is there, so check_owned_folder must follow.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        status = status_from_errno(errno);
        return false;
    }
    return true;
}

bool runtime_path(const std::string& name, bool make_folder, std::string& path, int32_t& status) {
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
        name.find('\0') != std::string::npos) {
        status = ERROR_INVALID_NAME;
        return false;
    }
    const std::string dir = runtime_dir_name();
    if (make_folder && !make_runtime_dir(dir, status)) return false;
    if (!check_owned_folder(dir, status)) return false;
    std::string full = dir + "/" + name;
    // With "/tmp/yuq-1000" (13 bytes) and the slash, 93 bytes remain for the name.
    if (full.size() > kMaxSocketPathBytes) {
        status = ERROR_FILENAME_EXCED_RANGE;
        return false;
    }
    path = std::move(full);
    status = ERROR_SUCCESS;
    return true;
}

}  // namespace

bool runtime_dir(std::string& path, int32_t& status) {
    const std::string dir = runtime_dir_name();
    if (!make_runtime_dir(dir, status) || !check_owned_folder(dir, status)) return false;
    path = dir;
    return true;
}

bool runtime_socket_path(const std::string& name, std::string& path, int32_t& status) {
    return runtime_path(name, true, path, status);
}

bool existing_runtime_path(const std::string& name, std::string& path, int32_t& status) {
    return runtime_path(name, false, path, status);
}

}  // namespace orvid::platform
