/*
 * Asks the kernel about files, links, volumes and the process's own paths, changes times and
 * permission bits, and hands failures back as errno values, false or an empty string. Node queries
 * try statx first and turn to stat, lstat or fstat only when it reports ENOSYS; both ways fill the
 * same NodeStat. The identity checks are built on those queries and compare device and inode.
 * System calls that take a path are announced to the file call observer beforehand, so
 * program_path and fd_path are seen through read_link. Nothing is remembered between calls.
 */
#include "platform/fs_node.h"
#include "platform/file_call_observer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

namespace orvid::platform {

namespace {

TimeSpec from_statx(const statx_timestamp& t) { return TimeSpec{t.tv_sec, t.tv_nsec}; }
TimeSpec from_timespec(const timespec& t) { return TimeSpec{t.tv_sec, static_cast<uint32_t>(t.tv_nsec)}; }

}  // namespace

void fill_from_stat(const struct stat& st, NodeStat& out) {
    // Starting from defaults clears has_btime, compressed and encrypted, which stat cannot supply;
    // a reused NodeStat would otherwise keep those of an earlier node.
    out = NodeStat{};
    out.mode = st.st_mode;
    out.size = static_cast<uint64_t>(st.st_size);
    out.blocks = static_cast<uint64_t>(st.st_blocks);
    out.inode = st.st_ino;
    out.device = st.st_dev;
    out.nlink = static_cast<uint32_t>(st.st_nlink);
    out.uid = st.st_uid;
    out.gid = st.st_gid;
    out.atime = from_timespec(st.st_atim);
    out.mtime = from_timespec(st.st_mtim);
    out.ctime = from_timespec(st.st_ctim);
}

namespace {

void fill_from_statx(const struct statx& sx, NodeStat& out) {
    out = NodeStat{};
    out.mode = sx.stx_mode;
    out.size = sx.stx_size;
    out.blocks = sx.stx_blocks;
    out.inode = sx.stx_ino;
    // statx gives major and minor apart; joined in st_dev form, they let same_node compare this
    // result with one from the stat fallback.
    out.device = makedev(sx.stx_dev_major, sx.stx_dev_minor);
    out.nlink = sx.stx_nlink;
    out.uid = sx.stx_uid;
    out.gid = sx.stx_gid;
    out.atime = from_statx(sx.stx_atime);
    out.mtime = from_statx(sx.stx_mtime);
    out.ctime = from_statx(sx.stx_ctime);
    // The kernel sets this bit only when it filled in the birth time; otherwise btime stays zero
    // and has_btime false.
    if (sx.stx_mask & STATX_BTIME) {
        out.btime = from_statx(sx.stx_btime);
        out.has_btime = true;
    }
    // An attribute bit means something only where the mask says it is supported, so false covers
    // both "not set" and "not known".
    out.compressed = (sx.stx_attributes_mask & STATX_ATTR_COMPRESSED) && (sx.stx_attributes & STATX_ATTR_COMPRESSED);
    out.encrypted = (sx.stx_attributes_mask & STATX_ATTR_ENCRYPTED) && (sx.stx_attributes & STATX_ATTR_ENCRYPTED);
}

int statx_call(int dirfd, const char* path, int flags, NodeStat& out) {
    struct statx sx {};
    if (::statx(dirfd, path, flags, STATX_BASIC_STATS | STATX_BTIME, &sx) == 0) {
        fill_from_statx(sx, out);
        return 0;
    }
    return errno;
}

}  // namespace

int stat_node(const std::string& path, bool follow, NodeStat& out) {
    note_file_call("stat", path);
    if (path.empty()) return ENOENT;
    const int flags = follow ? 0 : AT_SYMLINK_NOFOLLOW;
    int err = statx_call(AT_FDCWD, path.c_str(), flags, out);
    // Only ENOSYS says that statx itself is missing. Others, such as ENOENT or EACCES, are answers
    // about the path and go back without a second query.
    if (err != ENOSYS) return err;
    struct stat st {};
    if ((follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) return errno;
    fill_from_stat(st, out);
    return 0;
}

int stat_fd(int fd, NodeStat& out) {
    if (fd < 0) return EBADF;
    // AT_EMPTY_PATH makes statx describe the descriptor itself, so a file renamed or unlinked
    // since it was opened is still found.
    int err = statx_call(fd, "", AT_EMPTY_PATH, out);
    if (err != ENOSYS) return err;
    struct stat st {};
    if (::fstat(fd, &st) != 0) return errno;
    fill_from_stat(st, out);
    return 0;
}

bool same_node(const NodeStat& a, const NodeStat& b) { return a.device == b.device && a.inode == b.inode; }

bool same_file(const std::string& a, const std::string& b) {
    if (a.empty() || b.empty()) return false;
    // Equal text needs no lookup, so a missing path is the same file as itself; two different
    // spellings must both exist.
    if (a == b) return true;
    NodeStat sa, sb;
    return stat_node(a, true, sa) == 0 && stat_node(b, true, sb) == 0 && same_node(sa, sb);
}

bool same_file(int fd, const std::string& path, bool follow) {
    NodeStat held, named;
    // The order matters: two NodeStats left at their defaults would compare equal, so same_node
    // runs only after both lookups succeeded.
    return stat_fd(fd, held) == 0 && stat_node(path, follow, named) == 0 && same_node(held, named);
}

int read_link(const std::string& path, std::string& target) {
    note_file_call("readlink", path);
    target.clear();
    if (path.empty()) return ENOENT;
    std::vector<char> buf(256);
    for (;;) {
        ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
        if (n < 0) return errno;
        // readlink cuts silently and adds no terminator, so a full buffer counts as cut: 255 bytes
        // fit the first buffer, while 256 bring another try with 1024.
        if (static_cast<size_t>(n) < buf.size()) {
            target.assign(buf.data(), static_cast<size_t>(n));
            return 0;
        }
        // The text may have been cut: ask again with more room.
        if (buf.size() >= (1u << 20)) return ENAMETOOLONG;
        // Sizes run 256, 1024, 4096 and so on up to 1048576; a text that fills even that ends in
        // ENAMETOOLONG.
        buf.resize(buf.size() * 4);
    }
}

int try_open_read(const std::string& path) {
    note_file_call("open", path);
    if (path.empty()) return ENOENT;
    // O_NOCTTY keeps a terminal at path from becoming the controlling terminal of the process.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return errno;
    ::close(fd);
    return 0;
}

bool access_allowed(const std::string& path, int mode) {
    note_file_call("access", path);
    if (path.empty()) return false;
    return ::faccessat(AT_FDCWD, path.c_str(), mode, AT_EACCESS) == 0;
}

namespace {
void to_timespecs(const TimeSpec* atime, const TimeSpec* mtime, timespec ts[2]) {
    ts[0].tv_sec = atime ? atime->sec : 0;
    // With UTIME_OMIT the kernel ignores tv_sec, so the zero seconds above are never written as a
    // time.
    ts[0].tv_nsec = atime ? static_cast<long>(atime->nsec) : UTIME_OMIT;
    ts[1].tv_sec = mtime ? mtime->sec : 0;
    ts[1].tv_nsec = mtime ? static_cast<long>(mtime->nsec) : UTIME_OMIT;
}
}  // namespace

int set_node_times(const std::string& path, const TimeSpec* atime, const TimeSpec* mtime, bool follow) {
    note_file_call("utimensat", path);
    if (path.empty()) return ENOENT;
    timespec ts[2];
    to_timespecs(atime, mtime, ts);
    if (::utimensat(AT_FDCWD, path.c_str(), ts, follow ? 0 : AT_SYMLINK_NOFOLLOW) != 0) return errno;
    return 0;
}

int set_fd_times(int fd, const TimeSpec* atime, const TimeSpec* mtime) {
    if (fd < 0) return EBADF;
    timespec ts[2];
    to_timespecs(atime, mtime, ts);
    if (::futimens(fd, ts) != 0) return errno;
    return 0;
}

int change_mode(const std::string& path, uint32_t mode) {
    note_file_call("chmod", path);
    if (path.empty()) return ENOENT;
    // The mask drops the file type bits, so a NodeStat's mode can be passed as it is: 0100644
    // becomes 0644.
    if (::chmod(path.c_str(), static_cast<mode_t>(mode & 07777)) != 0) return errno;
    return 0;
}

int volume_space(const std::string& path, uint64_t& total_bytes, uint64_t& available_bytes) {
    note_file_call("statvfs", path);
    total_bytes = available_bytes = 0;
    if (path.empty()) return ENOENT;
    struct statvfs vs {};
    if (::statvfs(path.c_str(), &vs) != 0) return errno;
    // Both block counts are in f_frsize units, with f_bsize standing in when that is zero. For
    // example, 1000 blocks of 4096 make 4096000 bytes.
    const uint64_t unit = vs.f_frsize ? vs.f_frsize : vs.f_bsize;
    total_bytes = static_cast<uint64_t>(vs.f_blocks) * unit;
    available_bytes = static_cast<uint64_t>(vs.f_bavail) * unit;
    return 0;
}

std::string current_dir() {
    std::vector<char> buf(PATH_MAX);
    for (;;) {
        if (::getcwd(buf.data(), buf.size())) return std::string(buf.data());
        // Only ERANGE means that the buffer was too small; another error, such as ENOENT for a
        // deleted folder, ends the search at once.
        if (errno != ERANGE || buf.size() >= (1u << 20)) return {};
        buf.resize(buf.size() * 2);
    }
}

std::string program_path() {
    std::string p;
    if (read_link("/proc/self/exe", p) != 0) return {};
    return p;
}

int real_path(const std::string& path, std::string& out) {
    note_file_call("realpath", path);
    out.clear();
    if (path.empty()) return ENOENT;
    // Given a null buffer, realpath allocates the result, which must be freed once it is copied.
    char* r = ::realpath(path.c_str(), nullptr);
    if (!r) return errno;
    out = r;
    std::free(r);
    return 0;
}

std::string fd_path(int fd) {
    if (fd < 0) return {};
    NodeStat st;
    if (stat_fd(fd, st) != 0) return {};
    // The /proc links of pipes and sockets hold descriptions rather than paths, so the node's type
    // is checked before the link is read.
    if (!S_ISREG(st.mode) && !S_ISDIR(st.mode) && !S_ISLNK(st.mode)) return {};
    std::string p;
    if (read_link("/proc/self/fd/" + std::to_string(fd), p) != 0) return {};
    if (p.empty() || p[0] != '/') return {};
    return p;
}

}  // namespace orvid::platform
