// src/engine/run_working_file.cpp
#include "engine/run_working_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "engine/muxer_rewrites.h"
#include "fs/path_text.h"
#include "platform/file_ops.h"
#include "platform/fs_node.h"
#include "proc/thread_registry.h"

namespace orvid::engine {

using Clock = std::chrono::steady_clock;

// What the watch's thread and the run share; the thread holds it, and its
// own descriptor of the file, which it closes itself (a close waits for a
// FUSE drive).
struct TRunWorkingFile::TWatch {
    std::mutex lock;
    std::condition_variable changed;
    bool started = false, poked = false, ended = false;
    Clock::time_point next_look{};
    std::optional<TLeftWorkingFile> last;  // remembered last
    TLeftWorkingFile about;               // the file; its identity is each look's
    std::string working_folder;           // where it is remembered
    int fd = -1;

    void run() {
        std::unique_lock l(lock);
        for (;;) {
            while (!ended && !(poked && Clock::now() >= next_look)) {
                if (poked)
                    changed.wait_until(l, next_look);
                else
                    changed.wait(l);
            }
            if (ended) break;
            poked = false;
            l.unlock();
            // Waits while the drive does not answer.
            const auto seen = fs::open_file_identity(fd);
            // The container's header that ffmpeg's trailer rewrites, as the
            // file shows it now: the file finished is told by the rest.
            std::vector<fs::TByteRange> rewritten;
            std::string kept;
            if (seen && seen->size > 0 && (!last || last->identity != *seen)) {
                rewritten = bytes_rewritten_at_end(fd, seen->size);
                if (!rewritten.empty()) kept = fs::fingerprint_of_first(fd, seen->size, rewritten);
                if (kept.empty()) rewritten.clear();
            }
            l.lock();
            if (ended) break;
            // Until ffmpeg has written its first bytes, each of its lines
            // has the file looked at again.
            if (!seen || seen->size == 0) continue;
            if (!last || last->identity != *seen) {
                TLeftWorkingFile left = about;
                left.identity = *seen;
                left.rewritten = std::move(rewritten);
                left.kept_fingerprint = std::move(kept);
                remember_left_working_file(working_folder, left);
                last = std::move(left);
            }
            next_look = Clock::now() + std::chrono::milliseconds(kWatchEveryMs);
        }
        const int mine = fd;
        fd = -1;
        l.unlock();
        if (mine >= 0) platform::fd_close(mine);
    }
};

std::shared_ptr<TRunWorkingFile> TRunWorkingFile::create(const std::string& path, const std::string& working_folder,
                                                         const std::string& hash, int& error) {
    std::shared_ptr<TRunWorkingFile> f(new TRunWorkingFile());
    f->Fpath = path;
    f->Fworking_folder = working_folder;
    f->Fhash = hash;
    error = platform::fd_open(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY, 0666, f->Ffd);
    if (error != 0) {
        f->Ffd = -1;
        return nullptr;
    }
    platform::NodeStat folder;
    if (platform::stat_node(fs::extract_file_dir(path), true, folder) == 0) f->Ffolder_device = folder.device;
    f->Fwatch = std::make_shared<TWatch>();
    f->Fwatch->about = TLeftWorkingFile{path, {}, f->Ffolder_device, hash};
    f->Fwatch->working_folder = working_folder;
    return f;
}

TRunWorkingFile::~TRunWorkingFile() {
    end_watch();
    close();
}

void TRunWorkingFile::ffmpeg_said() {
    if (!Fwatch) return;
    std::lock_guard g(Fwatch->lock);
    if (Fwatch->ended) return;
    Fwatch->poked = true;
    if (Fwatch->started) {
        Fwatch->changed.notify_all();
        return;
    }
    // The watch's own descriptor: the run's goes with the run's end, while a
    // look the drive holds still reads through this one.
    const int mine = ::fcntl(Ffd, F_DUPFD_CLOEXEC, 0);
    if (mine < 0) return;
    Fwatch->fd = mine;
    Fwatch->started = true;
    try {
        proc::start_owned_thread([watch = Fwatch] { watch->run(); });
    } catch (const std::exception&) {
        Fwatch->started = false;
        Fwatch->fd = -1;
        platform::fd_close(mine);
    }
}

std::optional<TLeftWorkingFile> TRunWorkingFile::end_watch() {
    if (!Fwatch) return std::nullopt;
    std::lock_guard g(Fwatch->lock);
    Fwatch->ended = true;
    Fwatch->changed.notify_all();
    return Fwatch->last;
}

std::optional<fs::TFileIdentity> TRunWorkingFile::look() const { return fs::open_file_identity(Ffd); }

bool TRunWorkingFile::at_its_name() const {
    platform::NodeStat named, own;
    return Ffd >= 0 && platform::stat_node(Fpath, false, named) == 0 && S_ISREG(named.mode) &&
           platform::stat_fd(Ffd, own) == 0 && named.device == own.device && named.inode == own.inode;
}

void TRunWorkingFile::close() {
    if (Ffd < 0) return;
    platform::fd_close(Ffd);
    Ffd = -1;
}

}  // namespace orvid::engine
