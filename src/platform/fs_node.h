// src/platform/fs_node.h
#pragma once
#include <cstdint>
#include <string>

struct stat;

namespace orvid::platform {

// Plain wrappers of the POSIX/Linux file-system queries. Every routine is
// reentrant; results that fail return the errno value (0 on success) and
// leave their out parameters in an unspecified but valid state. Paths are
// passed to the system as given (relative ones against the current folder).

// A time stamp of the file system: seconds and nanoseconds since the Unix
// epoch, UTC.
struct TimeSpec {
    int64_t sec = 0;
    uint32_t nsec = 0;
    bool operator==(const TimeSpec&) const = default;
};

// What stat/statx tells of one node.
struct NodeStat {
    uint32_t mode = 0;  // st_mode: type and permission bits
    uint64_t size = 0;
    uint64_t blocks = 0;  // 512-byte blocks allocated
    uint64_t inode = 0;
    uint64_t device = 0;
    uint32_t nlink = 0;
    uint32_t uid = 0;
    uint32_t gid = 0;
    TimeSpec atime, mtime, ctime;
    // Birth time: only when has_btime (statx on a file system that keeps it).
    TimeSpec btime;
    bool has_btime = false;
    bool compressed = false;  // statx attribute: compressed by the file system
    bool encrypted = false;   // statx attribute: encrypted by the file system
};

// The node description of a stat result (no birth time, no attributes).
void fill_from_stat(const struct stat& st, NodeStat& out);

// statx (falling back to stat/lstat where statx is missing). follow: a link
// is followed to its target; otherwise the link itself is described.
int stat_node(const std::string& path, bool follow, NodeStat& out);
// The same for an open descriptor.
int stat_fd(int fd, NodeStat& out);

// Whether two descriptions are of one node: the same device and inode, so
// hard links of one file are one file. Every "is this the same file" of the
// program comes down to this compare.
bool same_node(const NodeStat& a, const NodeStat& b);
// Whether a and b name the same file: the same path text, or one existing
// node reached by both, links followed. Empty paths name none.
bool same_file(const std::string& a, const std::string& b);
// Whether path names the node the open descriptor is on now; follow: a link
// at path is followed (otherwise a link names only itself). False when
// either cannot be looked at.
bool same_file(int fd, const std::string& path, bool follow);

// The text of a symbolic link (readlink), of any length.
int read_link(const std::string& path, std::string& target);

// Opens the file for reading (without blocking on a FIFO) and closes it
// again: 0 when it opens, else the errno value.
int try_open_read(const std::string& path);

// faccessat with the effective ids (AT_EACCESS); mode is a combination of
// R_OK, W_OK, X_OK, or F_OK. True when access is granted.
bool access_allowed(const std::string& path, int mode);

// Sets the access and modification times (utimensat); a null time is left
// unchanged. follow false changes a link itself.
int set_node_times(const std::string& path, const TimeSpec* atime, const TimeSpec* mtime, bool follow);
int set_fd_times(int fd, const TimeSpec* atime, const TimeSpec* mtime);

// chmod of the permission bits (mode & 07777).
int change_mode(const std::string& path, uint32_t mode);

// statvfs: total size and the bytes available to an unprivileged user.
int volume_space(const std::string& path, uint64_t& total_bytes, uint64_t& available_bytes);

// The process's current folder (empty when it cannot be read).
std::string current_dir();
// The path of the running program file (/proc/self/exe), empty when unknown.
std::string program_path();
// realpath: the canonical absolute path with every link resolved.
int real_path(const std::string& path, std::string& out);
// The path an open descriptor refers to (/proc/self/fd); empty for
// descriptors that are not files or folders (pipes, sockets, ...).
std::string fd_path(int fd);

}  // namespace orvid::platform
