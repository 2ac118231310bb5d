#include "platform/dir_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace orvid::platform {

DirReader::~DirReader() { close(); }

int DirReader::open(const std::string& folder) {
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
    if (!dir_) return EBADF;
    struct stat st {};
    if (::fstatat(::dirfd(static_cast<DIR*>(dir_)), name.c_str(), &st, follow ? 0 : AT_SYMLINK_NOFOLLOW) != 0)
        return errno;
    out = NodeStat{};
    out.mode = st.st_mode;
    out.size = static_cast<uint64_t>(st.st_size);
    out.blocks = static_cast<uint64_t>(st.st_blocks);
    out.inode = st.st_ino;
    out.device = st.st_dev;
    out.nlink = static_cast<uint32_t>(st.st_nlink);
    out.uid = st.st_uid;
    out.gid = st.st_gid;
    out.atime = TimeSpec{st.st_atim.tv_sec, static_cast<uint32_t>(st.st_atim.tv_nsec)};
    out.mtime = TimeSpec{st.st_mtim.tv_sec, static_cast<uint32_t>(st.st_mtim.tv_nsec)};
    out.ctime = TimeSpec{st.st_ctim.tv_sec, static_cast<uint32_t>(st.st_ctim.tv_nsec)};
    return 0;
}

void DirReader::close() {
    if (dir_) ::closedir(static_cast<DIR*>(dir_));
    dir_ = nullptr;
}

}  // namespace orvid::platform
