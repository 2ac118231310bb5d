// src/platform/own_temp.cpp
#include "platform/own_temp.h"

#include <fcntl.h>

#include <cerrno>
#include <ctime>
#include <mutex>
#include <set>

#include "platform/file_ops.h"

namespace orvid::platform {

namespace {

constexpr size_t kRandomLetters = 8;
constexpr size_t kMaxNameBytes = 255;
constexpr int kTries = 16;

std::mutex g_lock;
// Paths of the temporary files and folders this process has in hand. Callers must hold g_lock for
// as long as they use the set.
std::set<std::string>& in_use() {
    static auto* paths = new std::set<std::string>();  // lives as long as the process
    return *paths;
}

void note_in_use(const std::string& path) {
    std::lock_guard g(g_lock);
    in_use().insert(path);
}

void note_done(const std::string& path) {
    std::lock_guard g(g_lock);
    in_use().erase(path);
}

bool is_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

std::string random_letters() {
    static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    unsigned char bytes[kRandomLetters];
    if (random_bytes(bytes, sizeof bytes) != 0) {
        // No entropy to be had: the time and the address of a local still
        // differ between tries, and the name is made exclusively anyway.
        uint64_t seed = reinterpret_cast<uintptr_t>(&bytes) ^ static_cast<uint64_t>(::time(nullptr));
        // A linear congruential step; the shift takes higher bits because the lowest ones repeat
        // after very few steps.
        for (auto& b : bytes) b = static_cast<unsigned char>((seed = seed * 6364136223846793005ULL + 1) >> 33);
    }
    std::string out;
    // The subtraction leaves out the string's terminator, giving 62 letters: byte 200 picks index
    // 14, an "o".
    for (unsigned char b : bytes) out.push_back(kLetters[b % (sizeof kLetters - 1)]);
    return out;
}

}  // namespace

std::string own_temp_path(const std::string& target) {
    const size_t slash = target.rfind('/');
    // The folder part is kept, so the temporary lies beside its target and a later rename stays
    // within one folder: "dir/a.txt" gives "dir/.a.txt.", eight letters and the suffix.
    const size_t start = slash == std::string::npos ? 0 : slash + 1;
    std::string name = target.substr(start);
    const size_t fixed = 2 + kRandomLetters + kOwnTempSuffix.size();  // the dots, the letters, the suffix
    if (name.size() + fixed > kMaxNameBytes) {
        // name[cut] is the first byte dropped. If it continues a UTF-8 character, cut moves back
        // to that character's first byte, so the whole character goes.
        size_t cut = kMaxNameBytes - fixed;
        // Not inside a character: back over its continuation bytes.
        while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
        name.resize(cut);
    }
    return target.substr(0, start) + "." + name + "." + random_letters() + std::string(kOwnTempSuffix);
}

// Judges by the shape of the name alone, without looking at the disk or the in-use set; it expects
// a bare name without its folder.
bool is_own_temp_name(std::string_view name) {
    const size_t tail = 1 + kRandomLetters + kOwnTempSuffix.size();
    // A dot, at least one byte of the target's name, the tail.
    if (name.size() < 2 + tail || name.front() != '.' || !name.ends_with(kOwnTempSuffix)) return false;
    // The size check above keeps this and the dot's index within the name.
    const std::string_view letters = name.substr(name.size() - kOwnTempSuffix.size() - kRandomLetters, kRandomLetters);
    if (name[name.size() - tail] != '.') return false;
    for (char c : letters)
        if (!is_alnum(c)) return false;
    return true;
}

std::string_view own_temp_target(std::string_view name) {
    if (!is_own_temp_name(name)) return {};
    // The leading dot, then the name up to the tail's dot.
    const size_t tail = 1 + kRandomLetters + kOwnTempSuffix.size();
    // The result is a view into the caller's text and must not outlive it. A target name shortened
    // by own_temp_path comes back shortened.
    return name.substr(1, name.size() - 1 - tail);
}

// Compares the exact text, so another spelling of the same path is not found.
bool own_temp_in_use(const std::string& path) {
    std::lock_guard g(g_lock);
    return in_use().count(path) > 0;
}

TOwnTempFile::~TOwnTempFile() { discard(); }

// Drops a file still held, then tries up to kTries fresh names. Only EEXIST leads to another try;
// if every name is taken, EEXIST is returned and the object stays empty.
int TOwnTempFile::create(const std::string& target, uint32_t mode) {
    discard();
    int err = EEXIST;
    for (int attempt = 0; attempt < kTries && err == EEXIST; ++attempt) {
        std::string path = own_temp_path(target);
        // Counted before it exists: a start's sweep never takes it.
        note_in_use(path);
        int fd = -1;
        err = fd_open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, mode, fd);
        if (err == 0) {
            fd_ = fd;
            path_ = std::move(path);
        } else {
            note_done(path);
        }
    }
    return err;
}

int TOwnTempFile::write_bytes(const void* data, size_t size) {
    if (fd_ < 0) return EBADF;
    const auto* bytes = static_cast<const char*>(data);
    size_t done = 0;
    while (done < size) {
        int64_t n = 0;
        if (const int err = fd_write(fd_, bytes + done, static_cast<int64_t>(size - done), n)) return err;
        // Without this a write that moves nothing would loop forever.
        if (n == 0) return ENOSPC;
        done += static_cast<size_t>(n);
    }
    return 0;
}

// The descriptor stays open, so another call appends. After an error the partial file remains
// until discard or the destructor removes it.
int TOwnTempFile::write_all(const void* data, size_t size) {
    if (const int err = write_bytes(data, size)) return err;
    return fd_sync(fd_);
}

int TOwnTempFile::write_and_close(const void* data, size_t size) {
    if (const int err = write_bytes(data, size)) return err;
    fd_start_writeback(fd_);
    const int err = fd_close(fd_);
    // Cleared even when close failed, since the number is released and may soon belong to another
    // open file that discard would close.
    fd_ = -1;
    return err;
}

int TOwnTempFile::sync_closed() {
    if (path_.empty()) return EBADF;
    if (fd_ >= 0) return fd_sync(fd_);
    // Ours, made exclusively: never a link.
    int fd = -1;
    // A sync through a new descriptor also covers data written through the closed one.
    if (const int err = fd_open(path_, O_RDONLY | O_NOFOLLOW, 0, fd)) return err;
    const int err = fd_sync(fd);
    fd_close(fd);
    return err;
}

// Does not sync: a caller that needs the data on disk before the rename must call write_all or
// sync_closed first. Success or failure, the object ends up empty.
int TOwnTempFile::commit(const std::string& target) {
    if (path_.empty()) return EBADF;
    // Closed before the rename, so an error reported by close leaves the target unreplaced.
    int err = fd_ >= 0 ? fd_close(fd_) : 0;
    fd_ = -1;
    if (err == 0) err = rename_path(path_, target, false);
    if (err != 0) {
        discard();
        return err;
    }
    note_done(path_);
    // An empty path_ tells the destructor that there is nothing left to remove.
    path_.clear();
    return 0;
}

void TOwnTempFile::discard() {
    if (fd_ >= 0) fd_close(fd_);
    fd_ = -1;
    if (path_.empty()) return;
    // Removed before it leaves the in-use set, so the path counts as in use while the file exists.
    // A failed removal is not reported.
    remove_file(path_);
    note_done(path_);
    path_.clear();
}

// On success the path stays in the in-use set until own_temp_dir_done is called with the same
// text; on failure path comes back empty.
int make_own_temp_dir(const std::string& target, std::string& path) {
    int err = EEXIST;
    for (int attempt = 0; attempt < kTries && err == EEXIST; ++attempt) {
        path = own_temp_path(target);
        note_in_use(path);
        err = make_dir(path, 0700);
        if (err != 0) note_done(path);
    }
    if (err != 0) path.clear();
    return err;
}

// Only forgets the path; the folder itself is not touched.
void own_temp_dir_done(const std::string& path) { note_done(path); }

}  // namespace orvid::platform
