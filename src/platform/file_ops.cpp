#include "platform/file_ops.h"
#include "platform/file_call_observer.h"
#include "platform/fs_node.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>

namespace orvid::platform {

namespace {

std::string parent_of(const std::string& path) {
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

}  // namespace

int fd_open(const std::string& path, int flags, uint32_t mode, int& fd) {
    note_file_call("open", path);
    fd = -1;
    if (path.empty()) return ENOENT;
    for (;;) {
        fd = ::open(path.c_str(), flags | O_CLOEXEC, static_cast<mode_t>(mode));
        if (fd >= 0) return 0;
        if (errno != EINTR) return errno;
    }
}

int fd_close(int fd) {
    if (fd < 0) return EBADF;
    // Linux releases the descriptor even when close reports EINTR: no retry.
    return ::close(fd) == 0 ? 0 : errno;
}

int fd_read(int fd, void* buffer, int64_t count, int64_t& done) {
    done = 0;
    if (count <= 0) return 0;
    for (;;) {
        const ssize_t n = ::read(fd, buffer, static_cast<size_t>(count));
        if (n >= 0) {
            done = n;
            return 0;
        }
        if (errno != EINTR) return errno;
    }
}

int fd_pread(int fd, void* buffer, int64_t count, int64_t offset, int64_t& done) {
    done = 0;
    if (count <= 0) return 0;
    for (;;) {
        const ssize_t n = ::pread(fd, buffer, static_cast<size_t>(count), static_cast<off_t>(offset));
        if (n >= 0) {
            done = n;
            return 0;
        }
        if (errno != EINTR) return errno;
    }
}

int fd_write(int fd, const void* buffer, int64_t count, int64_t& done) {
    done = 0;
    if (count <= 0) return 0;
    for (;;) {
        const ssize_t n = ::write(fd, buffer, static_cast<size_t>(count));
        if (n >= 0) {
            done = n;
            return 0;
        }
        if (errno != EINTR) return errno;
    }
}

int fd_seek(int fd, int64_t offset, int whence, int64_t& position) {
    const off_t r = ::lseek(fd, static_cast<off_t>(offset), whence);
    if (r < 0) {
        position = -1;
        return errno;
    }
    position = r;
    return 0;
}

int fd_size(int fd, int64_t& size) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        size = -1;
        return errno;
    }
    size = st.st_size;
    return 0;
}

int fd_truncate(int fd, int64_t size) {
    for (;;) {
        if (::ftruncate(fd, static_cast<off_t>(size)) == 0) return 0;
        if (errno != EINTR) return errno;
    }
}

int fd_allocate(int fd, int64_t size) {
    if (size <= 0) return 0;
    return ::posix_fallocate(fd, 0, static_cast<off_t>(size));
}

int fd_sync(int fd) { return ::fsync(fd) == 0 ? 0 : errno; }

void fd_start_writeback(int fd) { ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE); }

int fd_chmod(int fd, uint32_t mode) { return ::fchmod(fd, static_cast<mode_t>(mode)) == 0 ? 0 : errno; }

int fd_copy_mode(int from, int to) {
    struct stat st {};
    if (::fstat(from, &st) != 0) return errno;
    return ::fchmod(to, st.st_mode & 07777) == 0 ? 0 : errno;
}

int fd_copy_times(int from, int to) {
    struct stat st {};
    if (::fstat(from, &st) != 0) return errno;
    const timespec times[2] = {st.st_atim, st.st_mtim};
    return ::futimens(to, times) == 0 ? 0 : errno;
}

int fd_copy_range(int from, int to, int64_t count, int64_t& done) {
    done = 0;
    if (count <= 0) return 0;
    for (;;) {
        const ssize_t n = ::copy_file_range(from, nullptr, to, nullptr, static_cast<size_t>(count), 0);
        if (n >= 0) {
            done = n;
            return 0;
        }
        if (errno != EINTR) return errno;
    }
}

int remove_file(const std::string& path) {
    note_file_call("unlink", path);
    if (path.empty()) return ENOENT;
    return ::unlink(path.c_str()) == 0 ? 0 : errno;
}

int make_dir(const std::string& path, uint32_t mode) {
    note_file_call("mkdir", path);
    if (path.empty()) return ENOENT;
    return ::mkdir(path.c_str(), static_cast<mode_t>(mode)) == 0 ? 0 : errno;
}

int remove_dir(const std::string& path) {
    note_file_call("rmdir", path);
    if (path.empty()) return ENOENT;
    return ::rmdir(path.c_str()) == 0 ? 0 : errno;
}

namespace {

int system_renameat2(int olddirfd, const char* oldpath, int newdirfd, const char* newpath, unsigned flags) {
    return ::renameat2(olddirfd, oldpath, newdirfd, newpath, flags);
}
int system_link(const char* oldpath, const char* newpath) { return ::link(oldpath, newpath); }
int system_rename(const char* oldpath, const char* newpath) { return ::rename(oldpath, newpath); }

const RenameCalls kSystemRenameCalls {system_renameat2, system_link, system_rename};
std::atomic<const RenameCalls*> g_rename_calls {&kSystemRenameCalls};

thread_local ReservationJournal* t_journal = nullptr;

// The reservation at path is still the file made as st: the same node of
// the same drive, a regular file, of the size it had then (the token).
bool still_reservation(const std::string& path, const struct stat& st) {
    struct stat now {};
    return ::lstat(path.c_str(), &now) == 0 && S_ISREG(now.st_mode) && now.st_dev == st.st_dev &&
           now.st_ino == st.st_ino && now.st_size == st.st_size;
}

// Writes all of text at fd and syncs it.
int write_synced(int fd, const std::string& text) {
    for (size_t at = 0; at < text.size();) {
        int64_t done = 0;
        if (const int err = fd_write(fd, text.data() + at, static_cast<int64_t>(text.size() - at), done)) return err;
        if (done == 0) return EIO;
        at += static_cast<size_t>(done);
    }
    return fd_sync(fd);
}

// The last way of the no-replace move: the name is reserved by a new file
// (which fails with EEXIST where anything has the name, a link too) that
// holds a random token, and from is renamed over that reservation. Just
// before the rename the name must still be the reservation, held open
// meanwhile so that its node is the one looked at. What had the name is
// never replaced: the only entry a rename here can replace is the file made
// here. The thread's journal knows of the reservation, and its token, from
// before it is made until nothing of it is left.
int move_over_reservation(const RenameCalls& calls, const std::string& from, const std::string& to) {
    struct stat src {};
    if (::lstat(from.c_str(), &src) != 0) return errno;
    std::string token(kReservationTokenSize, '\0');
    if (const int err = random_bytes(token.data(), token.size())) return err;
    ReservationJournal* const journal = t_journal;
    if (journal) journal->reserving(to, token);
    int fd = -1;
    if (const int err = fd_open(to, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY, 0600, fd)) {
        if (journal) journal->released(to);
        return err;
    }
    int err = write_synced(fd, token);
    // A drive too full for the token still takes the empty file: the move
    // goes on; killed before the rename, it proves nothing and stays.
    if ((err == ENOSPC || err == EDQUOT) && ::ftruncate(fd, 0) == 0) err = 0;
    struct stat mine {};
    if (::fstat(fd, &mine) != 0 && err == 0) err = errno;
    if (err == 0 && journal) {
        NodeStat node;
        fill_from_stat(mine, node);
        journal->reserved(to, node);
    }
    if (err == 0 && !still_reservation(to, mine)) err = EEXIST;  // another entry took the name: it stays
    if (err == 0) err = calls.rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
    // A failed rename (or write) leaves the reservation, which goes while it
    // is ours.
    bool left = false;
    if (err != 0 && err != EEXIST && still_reservation(to, mine)) left = ::unlink(to.c_str()) != 0;
    if (err != 0 && mine.st_ino == 0) left = true;  // not known: the journal keeps its path only
    if (journal && !left) journal->released(to);
    fd_close(fd);
    return err;
}

}  // namespace

const RenameCalls& system_rename_calls() { return kSystemRenameCalls; }

void set_rename_calls_for_test(const RenameCalls* calls) { g_rename_calls = calls ? calls : &kSystemRenameCalls; }

ScopedReservationJournal::ScopedReservationJournal(ReservationJournal* journal) : before_(t_journal) {
    t_journal = journal;
}

ScopedReservationJournal::~ScopedReservationJournal() { t_journal = before_; }

int rename_path(const std::string& from, const std::string& to, bool no_replace) {
    note_file_call("rename", from);
    if (from.empty() || to.empty()) return ENOENT;
    const RenameCalls& calls = *g_rename_calls.load();
    if (!no_replace) return calls.rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
    if (calls.renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    int err = errno;
    if (err != EINVAL && err != ENOSYS) return err;
    // The file system has no RENAME_NOREPLACE: link refuses an existing
    // target just as atomically (files only).
    if (calls.link(from.c_str(), to.c_str()) == 0) {
        if (::unlink(from.c_str()) != 0) {
            err = errno;
            ::unlink(to.c_str());
            return err;
        }
        return 0;
    }
    err = errno;
    // No hard links on this file system either.
    if (err != EPERM && err != EOPNOTSUPP && err != ENOSYS) return err;
    return move_over_reservation(calls, from, to);
}

int exchange_paths(const std::string& a, const std::string& b) {
    note_file_call("rename", a);
    if (a.empty() || b.empty()) return ENOENT;
    return ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0 ? 0 : errno;
}

bool exchange_unsupported(int err) { return err == EINVAL || err == ENOSYS || err == EOPNOTSUPP; }

int make_symlink(const std::string& target, const std::string& path) {
    note_file_call("symlink", path);
    if (target.empty() || path.empty()) return ENOENT;
    return ::symlink(target.c_str(), path.c_str()) == 0 ? 0 : errno;
}

int make_hard_link(const std::string& existing, const std::string& path) {
    note_file_call("link", path);
    if (existing.empty() || path.empty()) return ENOENT;
    return ::link(existing.c_str(), path.c_str()) == 0 ? 0 : errno;
}

int make_temp_dir(std::string& templ) {
    note_file_call("mkdtemp", templ);
    if (templ.size() < 6 || templ.compare(templ.size() - 6, 6, "XXXXXX") != 0) return EINVAL;
    std::string buf = templ;
    if (!::mkdtemp(buf.data())) return errno;
    templ = buf;
    return 0;
}

uint32_t process_umask() {
    // /proc/self/status tells it without the set-and-restore of umask(2),
    // which would race with other threads creating files.
    FILE* f = std::fopen("/proc/self/status", "re");
    if (f) {
        char line[256];
        unsigned mask = 0;
        bool found = false;
        while (std::fgets(line, sizeof line, f))
            if (std::sscanf(line, "Umask: %o", &mask) == 1) {
                found = true;
                break;
            }
        std::fclose(f);
        if (found) return mask & 0777;
    }
    return 022;
}

int change_path_mode(const std::string& path, uint32_t mode) {
    note_file_call("chmod", path);
    return ::chmod(path.c_str(), static_cast<mode_t>(mode)) == 0 ? 0 : errno;
}

int sync_parent_dir(const std::string& path) {
    note_file_call("open", path);
    int fd = -1;
    int err = fd_open(parent_of(path), O_RDONLY | O_DIRECTORY, 0, fd);
    if (err) return err;
    err = fd_sync(fd);
    fd_close(fd);
    // Some file systems refuse fsync on folders; the rename stands anyway.
    return err == EINVAL ? 0 : err;
}

int random_bytes(void* buffer, size_t count) {
    auto* p = static_cast<unsigned char*>(buffer);
    while (count > 0) {
        const ssize_t n = ::getrandom(p, count, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        p += n;
        count -= static_cast<size_t>(n);
    }
    return 0;
}

}  // namespace orvid::platform

namespace orvid::platform {

namespace {
std::atomic<TFileCallObserver> g_file_call_observer{nullptr};
}  // namespace

void set_file_call_observer(TFileCallObserver observer) { g_file_call_observer.store(observer); }

void note_file_call(const char* call, const std::string& path) {
    if (const TFileCallObserver o = g_file_call_observer.load(std::memory_order_relaxed)) o(call, path);
}

}  // namespace orvid::platform
