// src/platform/file_ops.h
#pragma once
#include <cstdint>
#include <string>

namespace orvid::platform {

// Thin wrappers of the POSIX/Linux calls behind files and their descriptors.
// Every routine is reentrant and returns 0 or the errno value of the failure;
// interrupted calls (EINTR) are restarted inside. Every descriptor is opened
// with O_CLOEXEC. Paths go to the system as given.

// open(2): flags are the O_* flags (O_CLOEXEC is always added); mode applies
// when a file is created.
int fd_open(const std::string& path, int flags, uint32_t mode, int& fd);
// close(2); the descriptor is gone even when an error is returned.
int fd_close(int fd);
// One read(2)/write(2) at the descriptor's position; done is what moved.
int fd_read(int fd, void* buffer, int64_t count, int64_t& done);
int fd_write(int fd, const void* buffer, int64_t count, int64_t& done);
// One pread(2) at offset, the descriptor's position untouched (threads that
// share an open file read it each at their own place).
int fd_pread(int fd, void* buffer, int64_t count, int64_t offset, int64_t& done);
// lseek(2); whence is SEEK_SET, SEEK_CUR or SEEK_END.
int fd_seek(int fd, int64_t offset, int whence, int64_t& position);
int fd_size(int fd, int64_t& size);
int fd_truncate(int fd, int64_t size);
// posix_fallocate(3): reserves blocks up to size (the file grows to it).
int fd_allocate(int fd, int64_t size);
int fd_sync(int fd);
// Starts the write-back of the file's dirty pages without waiting for it
// (sync_file_range(2) SYNC_FILE_RANGE_WRITE): a later fsync of many files
// then finds their data on its way. A file system without it loses nothing
// but that head start.
void fd_start_writeback(int fd);
int fd_chmod(int fd, uint32_t mode);
// The permission bits and times of from copied to to (fstat, fchmod, futimens).
int fd_copy_mode(int from, int to);
int fd_copy_times(int from, int to);
// copy_file_range(2) of up to count bytes from the current positions; done 0
// at the end of the source. EXDEV, ENOSYS, EINVAL, EOPNOTSUPP tell the caller
// to copy by reading and writing instead.
int fd_copy_range(int from, int to, int64_t count, int64_t& done);

int remove_file(const std::string& path);
int make_dir(const std::string& path, uint32_t mode = 0777);
int remove_dir(const std::string& path);
// rename(2), or with no_replace a move that never replaces an entry it did
// not make (EEXIST when the target exists, from then left as it was):
// renameat2(RENAME_NOREPLACE); where the file system has no RENAME_NOREPLACE
// (FUSE), link(2) and unlink(2) (files only); where it has no hard links
// either (exFAT, network shares), the name is reserved by a new file that
// holds a random token (kReservationTokenSize bytes) and from renamed over
// that reservation once it is checked to be still ours (a failed rename
// removes it, while it is still ours); the thread's ReservationJournal
// (below) is told of it.
int rename_path(const std::string& from, const std::string& to, bool no_replace);

// The system calls behind the no-replace move, each as the system's (-1 with
// errno on failure). Test-only: set_rename_calls_for_test puts a table in
// place (nullptr: the system's again) so that each way can be refused.
struct RenameCalls {
    int (*renameat2)(int olddirfd, const char* oldpath, int newdirfd, const char* newpath, unsigned flags);
    int (*link)(const char* oldpath, const char* newpath);
    int (*rename)(const char* oldpath, const char* newpath);
};
const RenameCalls& system_rename_calls();
void set_rename_calls_for_test(const RenameCalls* calls);

struct NodeStat;
// The size of the token a reservation holds: random bytes that only the
// move that made it knows, so that its content proves it the program's
// wherever its drive comes back.
inline constexpr size_t kReservationTokenSize = 16;
// What the last way of the no-replace move tells of its reservation, on the
// thread that makes the move, so that a caller can keep a record that
// survives the program's death between the reservation and the rename:
// reserving before the file is made at path, with the token (raw bytes) it
// will hold; reserved once it is made and holds the token, written and
// synced (its node, of the token's size, and the time it got); released once nothing of it is
// left at the name (renamed over, removed, never made, or another entry put
// there meanwhile). A reservation that could not be removed is never
// released: it stays the caller's to remove while it is still that node.
class ReservationJournal {
public:
    virtual ~ReservationJournal() = default;
    virtual void reserving(const std::string& path, const std::string& token) = 0;
    virtual void reserved(const std::string& path, const NodeStat& node) = 0;
    virtual void released(const std::string& path) = 0;
};
// The journal of the calling thread's moves while it lives (the one before
// comes back after it).
class ScopedReservationJournal {
public:
    explicit ScopedReservationJournal(ReservationJournal* journal);
    ~ScopedReservationJournal();
    ScopedReservationJournal(const ScopedReservationJournal&) = delete;
    ScopedReservationJournal& operator=(const ScopedReservationJournal&) = delete;

private:
    ReservationJournal* before_;
};
// renameat2(RENAME_EXCHANGE): a and b (both existing, of any kind) swap
// names in one step. An error that exchange_unsupported knows where the
// file system (or the kernel) cannot.
int exchange_paths(const std::string& a, const std::string& b);
// Whether an error of exchange_paths says that names cannot be swapped here
// at all (the caller falls back to renames), rather than why this swap
// failed. The one list of those errors.
bool exchange_unsupported(int err);
// symlink(2): a link at path whose text is target.
int make_symlink(const std::string& target, const std::string& path);
// link(2): path becomes another name of the file existing.
int make_hard_link(const std::string& existing, const std::string& path);
// mkdtemp(3): templ ends with "XXXXXX", which is replaced; the folder is
// made with mode 0700.
int make_temp_dir(std::string& templ);
// The process's file mode creation mask (read without changing it).
uint32_t process_umask();
// chmod(2) following links.
int change_path_mode(const std::string& path, uint32_t mode);
// fsync of the folder that holds path, so a rename in it is durable.
int sync_parent_dir(const std::string& path);

// Random bytes from getrandom(2) (the system's entropy pool).
int random_bytes(void* buffer, size_t count);

}  // namespace orvid::platform
