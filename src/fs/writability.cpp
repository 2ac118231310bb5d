#include "fs/writability.h"

#include <fcntl.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <random>
#include <thread>

#include "base/highres_time.h"
#include "base/path_basics.h"
#include "base/platform_marshall.h"
#include "fs/copy_move.h"
#include "fs/file_ops.h"
#include "fs/file_stream.h"
#include "fs/path_text.h"
#include "platform/file_ops.h"
#include "platform/own_temp.h"
#include "platform/fs_node.h"
#include "platform/sys_error.h"

namespace orvid::fs {

namespace {

std::mutex g_random_lock;
std::mutex g_source_lock;
TFreeSpaceSource g_free_space_source;

std::mt19937_64& generator() {
    static std::mt19937_64 gen = [] {
        uint64_t seed[4] = {};
        if (platform::random_bytes(seed, sizeof seed) != 0) seed[0] = static_cast<uint64_t>(base::hr_ticks());
        std::seed_seq seq{seed[0], seed[1], seed[2], seed[3]};
        return std::mt19937_64(seq);
    }();
    return gen;
}

}  // namespace

bool free_space_at(const std::string& path, uint64_t& free_bytes, int& err) {
    free_bytes = 0;
    err = 0;
    bool ok;
    TFreeSpaceSource source;
    {
        std::lock_guard<std::mutex> g(g_source_lock);
        source = g_free_space_source;
    }
    if (source) {
        ok = source(path, free_bytes, err);
    } else {
        // The nearest existing folder of the path answers for its volume.
        std::string p = exclude_trailing_delimiters(expand_universal_path(path));
        while (!p.empty() && !directory_exists(p, true)) {
            const std::string up = exclude_trailing_delimiters(extract_file_dir(p));
            if (up == p) break;
            p = up;
        }
        uint64_t total = 0;
        err = platform::volume_space(p.empty() ? "/" : p, total, free_bytes);
        ok = err == 0;
    }
    return ok;
}

namespace {

// The errno value of a failure that came as a status of the file layer.
int errno_of(int32_t status) {
    const int err = platform::errno_from_status(status);
    return err != 0 ? err : EIO;
}

// 0, or status 1/2 for a failed query, or 4 for too little space; err is
// the errno value of the reason.
uint8_t check_free_space(const std::string& path, int64_t needed_bytes, int& err) {
    uint64_t free_bytes = 0;
    if (!free_space_at(path, free_bytes, err)) {
        if (err == 0) err = EIO;
        return err == EACCES || err == EPERM ? 2 : 1;
    }
    err = 0;
    if (needed_bytes > 0 && free_bytes < static_cast<uint64_t>(needed_bytes)) {
        err = ENOSPC;
        return 4;
    }
    return 0;
}

// The stream of path, or none when the path cannot be formed at all (a zero
// byte, or longer than the system takes): such a path is one more place that
// cannot be opened or created, never an exception out of the probe.
std::unique_ptr<TYuqFileStream> open_stream(const std::string& path, EFileAccess access, EFileShareMode share,
                                            EFileOpenMode mode, EFileFlagSet flags, uint32_t io_timeout) {
    try {
        return std::make_unique<TYuqFileStream>(path, access, share, mode, flags, io_timeout);
    } catch (const base::EPathException&) {
    } catch (const base::EPathTooLongException&) {
    }
    return nullptr;
}

// 0, or 3 with the errno value of the refusal.
uint8_t open_existing(const std::string& path, EFileAccess access, EFileShareMode share, EFileFlagSet flags,
                      uint32_t io_timeout, int& err) {
    auto s = open_stream(path, access, share, fom_open_existing, flags, io_timeout);
    err = !s ? EINVAL : s->opened() ? 0 : errno_of(s->last_error());
    return err == 0 ? 0 : 3;
}

// 0 when the system can take path as it stands, else EINVAL (a zero byte,
// which the system would read as a shorter path) or ENAMETOOLONG.
int path_error(const std::string& path) {
    try {
        (void)base::TPlatformMarshall::PathCreate(path);
    } catch (const base::EPathTooLongException&) {
        return ENAMETOOLONG;
    } catch (const base::EPathException&) {
        return EINVAL;
    }
    return 0;
}

// Creates path exclusively, never through a link: 0 with the open
// descriptor, else the errno value of the refusal.
int create_exclusive(const std::string& path, int& fd) {
    fd = -1;
    if (const int err = path_error(path)) return err;
    return platform::fd_open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY, 0600, fd);
}

// Creates path exclusively (its missing folders made) and writes the needed
// bytes of "i"; 0, 2 (not created) or 3 (short write), with the errno value
// of the failure in err. The file is closed.
uint8_t create_probe(const std::string& path, int64_t needed_bytes, int& err) {
    int fd = -1;
    err = create_exclusive(path, fd);
    if (err == ENOENT) err = force_file_directory(path) ? create_exclusive(path, fd) : errno_of(get_last_file_error());
    if (err != 0) return 2;
    if (needed_bytes >= 1) {
        const std::string fill(static_cast<size_t>(std::min<int64_t>(needed_bytes, 4096)), 'i');
        int64_t done = 0, n = 0;
        while (err == 0 && done < static_cast<int64_t>(fill.size())) {
            err = platform::fd_write(fd, fill.data() + done, static_cast<int64_t>(fill.size()) - done, n);
            if (err == 0 && n <= 0) err = ENOSPC;
            done += n;
        }
    }
    const int close_err = platform::fd_close(fd);
    if (err == 0) err = close_err;
    return err == 0 ? 0 : 3;
}

}  // namespace

std::string random_alnum_text(int count) {
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789abcdefghijklmnopqrstuvwxyz";
    std::string out;
    if (count <= 0) return out;
    out.reserve(static_cast<size_t>(count));
    std::lock_guard<std::mutex> g(g_random_lock);
    std::uniform_int_distribution<int> dist(0, 61);
    for (int i = 0; i < count; ++i) out.push_back(kAlphabet[dist(generator())]);
    return out;
}

void set_free_space_source(TFreeSpaceSource source) {
    std::lock_guard<std::mutex> g(g_source_lock);
    g_free_space_source = std::move(source);
}

int new_file_error(const std::string& folder) {
    if (folder.empty()) return ENOENT;
    const std::string probe = combine_path(folder, kWriteProbeName);
    if (const int err = path_error(probe)) return err;
    // Under the program's own temporary name, removed at once: one a kill
    // leaves goes at a later start (platform/own_temp.h).
    platform::TOwnTempFile made;
    return made.create(probe, 0600);
}

uint8_t test_folder_writable(std::string& folder, int64_t needed_bytes, IWriteTestClient* client, std::string* why) {
    for (;;) {
        int err = 0;
        uint8_t st = check_free_space(folder, needed_bytes, err);
        if (st == 0) {
            // A new file of a unique name: whatever is already in the folder
            // (a probe a killed run left) proves nothing about making one.
            err = new_file_error(folder);
            if (err == ENOENT && !folder.empty())
                err = force_directories(folder) ? new_file_error(folder) : errno_of(get_last_file_error());
            if (err != 0) st = 2;
        }
        if (why) *why = st == 0 ? std::string() : platform::errno_text(err);
        if (st == 0 || !client) return st;
        bool retry = true;
        std::string path = folder;
        client->on_write_test_failed(path, st, retry);
        if (!retry) return st;
        folder = path;
    }
}

uint8_t test_file_writable(const std::string& path, int64_t needed_bytes, IWriteTestClient* client) {
    std::string current = path;
    for (;;) {
        const bool exists = file_exists(current, true);
        int err = 0;
        uint8_t st = check_free_space(current, needed_bytes, err);
        if (st == 0) {
            if (exists) {
                st = open_existing(current, all_access, share_allow_read, EFileFlagSet{attr_normal}, 200, err);
            } else {
                // A probe of its own name beside the file: an existing
                // "<path>.part" (a download in progress) is left alone.
                const std::string probe = current + "." + random_alnum_text(8) + ".part";
                st = create_probe(probe, needed_bytes, err);
                if (st == 3) delete_file(probe, 200);
                if (st == 0) {
                    // No replace: a file that appeared at path meanwhile stays.
                    if (platform::rename_path(probe, current, true) != 0) {
                        delete_file(probe, 200);
                        st = 3;
                    } else {
                        delete_file(current, 200);
                    }
                }
            }
        }
        if (st == 0 || !client) return st;
        bool retry = true;
        client->on_write_test_failed(current, st, retry);
        if (!retry) return st;
    }
}

}  // namespace orvid::fs
