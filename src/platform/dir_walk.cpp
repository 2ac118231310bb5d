/*
 * Walks one folder through a directory stream and converts between entry kinds and the type bits
 * of stat. A successful open() comes first, next() then yields names until it returns false, and
 * stat_entry() can describe a name in between, looked up relative to the same open folder. They
 * share dir_: while it is null, next() returns false with err 0 and stat_entry() returns EBADF.
 */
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
    // Ends an earlier listing first, so the object can be reused and a failed open leaves it
    // closed.
    close();
    int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errno;
    DIR* d = ::fdopendir(fd);
    if (!d) {
        // Saved because ::close may change errno; fdopendir takes over the descriptor only on
        // success, so it is still ours to close here.
        const int err = errno;
        ::close(fd);
        return err;
    }
    dir_ = d;
    return 0;
}

uint32_t entry_kind_mode(EntryKind kind) {
    switch (kind) {
        case EntryKind::file: return S_IFREG;
        case EntryKind::folder: return S_IFDIR;
        case EntryKind::link: return S_IFLNK;
        case EntryKind::fifo: return S_IFIFO;
        case EntryKind::socket: return S_IFSOCK;
        case EntryKind::char_device: return S_IFCHR;
        case EntryKind::block_device: return S_IFBLK;
        case EntryKind::unknown: break;
    }
    return 0;
}

EntryKind entry_kind_of_mode(uint32_t mode) {
    // Masking drops the permission bits: 0100644 becomes 0100000, which is S_IFREG.
    switch (mode & S_IFMT) {
        case S_IFREG: return EntryKind::file;
        case S_IFDIR: return EntryKind::folder;
        case S_IFLNK: return EntryKind::link;
        case S_IFIFO: return EntryKind::fifo;
        case S_IFSOCK: return EntryKind::socket;
        case S_IFCHR: return EntryKind::char_device;
        case S_IFBLK: return EntryKind::block_device;
        default: return EntryKind::unknown;
    }
}

bool DirReader::next(std::string& name, int& err) {
    EntryKind kind;
    return next(name, err, kind);
}

bool DirReader::next(std::string& name, int& err, EntryKind& kind) {
    err = 0;
    kind = EntryKind::unknown;
    if (!dir_) return false;
    for (;;) {
        // readdir returns null both at the end and on failure and leaves errno alone at the end,
        // so only a zeroed errno tells them apart.
        errno = 0;
        const dirent* e = ::readdir(static_cast<DIR*>(dir_));
        if (!e) {
            err = errno;
            return false;
        }
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        name = e->d_name;
        switch (e->d_type) {
            case DT_REG: kind = EntryKind::file; break;
            case DT_DIR: kind = EntryKind::folder; break;
            case DT_LNK: kind = EntryKind::link; break;
            case DT_FIFO: kind = EntryKind::fifo; break;
            case DT_SOCK: kind = EntryKind::socket; break;
            case DT_CHR: kind = EntryKind::char_device; break;
            case DT_BLK: kind = EntryKind::block_device; break;
            default: kind = EntryKind::unknown; break;
        }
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
