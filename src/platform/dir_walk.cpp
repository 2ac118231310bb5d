#include "platform/dir_walk.h"
#include "platform/file_call_observer.h"
#include "platform/fs_node.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace orvid::platform {

DirReader::~DirReader() { close(); }

int DirReader::open(const std::string& folder) {
    note_file_call("opendir", folder);
    close();
    int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errno;
    DIR* d = ::fdopendir(fd);
    if (!d) {
        const int err = errno;
        ::close(fd);
        return err;
    }
    dir_ = d;
    return 0;
}

bool DirReader::next(std::string& name, int& err) {
    err = 0;
    if (!dir_) return false;
    for (;;) {
        errno = 0;
        const dirent* e = ::readdir(static_cast<DIR*>(dir_));
        if (!e) {
            err = errno;
            return false;
        }
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        name = e->d_name;
        return true;
    }
}

int DirReader::stat_entry(const std::string& name, bool follow, NodeStat& out) const {
    note_file_call("fstatat", name);
    if (!dir_) return EBADF;
    struct stat st {};
    if (::fstatat(::dirfd(static_cast<DIR*>(dir_)), name.c_str(), &st, follow ? 0 : AT_SYMLINK_NOFOLLOW) != 0)
        return errno;
    fill_from_stat(st, out);
    return 0;
}

void DirReader::close() {
    if (dir_) ::closedir(static_cast<DIR*>(dir_));
    dir_ = nullptr;
}

}  // namespace orvid::platform
