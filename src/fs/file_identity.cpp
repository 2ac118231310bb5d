/*
 * Tells whether a file met now is one recorded earlier, by stat data first and by hashed content
 * where that does not settle it. Stats become records through identity_of, and hash_range feeds
 * the SHA-256 that fingerprint_of_first returns. is_recorded_file compares two records without
 * touching the drive, while the functions ending in _at look at the path themselves before they
 * apply a rule. Failures come back as nullopt, false or an empty fingerprint, and these rules
 * never take an empty fingerprint for a match.
 */
#include "fs/file_identity.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <exception>
#include <vector>

#include "crypto/hashes.h"
#include "platform/file_ops.h"

namespace orvid::fs {

namespace {

// count bytes at offset into the hash, read without moving the file's
// position, those of skipped as zeros; false when the file ends before.
bool hash_range(int fd, int64_t offset, int64_t count, std::vector<uint8_t>& buf, crypto::Tsha2& h,
                const std::vector<TByteRange>& skipped) {
    // A read may give fewer bytes than asked, so the loop advances by got. Zero bytes means the
    // file ended before count was reached, which fails the whole range instead of hashing a
    // shorter one.
    while (count > 0) {
        int64_t got = 0;
        if (platform::fd_pread(fd, buf.data(), std::min<int64_t>(count, static_cast<int64_t>(buf.size())), offset,
                               got) != 0 ||
            got == 0)
            return false;
        for (const auto& r : skipped) {
            // The overlap of the range and the chunk, in file offsets; taking off offset gives
            // buffer positions. For a chunk of 50 bytes at 100 and a range of 20 at 140, bytes 40
            // to 49 of the buffer are zeroed.
            const auto from = std::max<uint64_t>(r.offset, static_cast<uint64_t>(offset));
            const auto to = std::min<uint64_t>(r.offset + r.length, static_cast<uint64_t>(offset + got));
            if (from < to) std::fill(buf.begin() + static_cast<int64_t>(from - offset),
                                     buf.begin() + static_cast<int64_t>(to - offset), uint8_t{0});
        }
        h.Update(buf.data(), got);
        count -= got;
        offset += got;
    }
    return true;
}

}  // namespace

std::string fingerprint_of_first(int fd, uint64_t bytes, const std::vector<TByteRange>& skipped) {
    try {
        const auto size = static_cast<int64_t>(bytes);
        crypto::Tsha2 h("sha256");
        h.Init();
        std::vector<uint8_t> buf(static_cast<size_t>(std::min<int64_t>(std::max<int64_t>(size, 1), 256 << 10)));
        const int64_t head = std::min(size, kFingerprintSpan);
        // The tail starts no earlier than the head ends: 1.5 MiB gives a head of 1 MiB and a tail
        // of 0.5 MiB, while 3 MiB gives a tail from 2 MiB and leaves the middle unread. For size 0
        // both ranges are empty and the result is the hash of no bytes, not an empty string.
        const int64_t tail_from = std::max(head, size - kFingerprintSpan);
        if (!hash_range(fd, 0, head, buf, h, skipped) || !hash_range(fd, tail_from, size - tail_from, buf, h, skipped))
            return {};
        return h.hex_string();
    } catch (const std::exception&) {
        return {};
    }
}

TFileIdentity identity_of(const platform::NodeStat& st) {
    return {st.device, st.inode, st.size, st.mtime.sec * 1000000000 + static_cast<int64_t>(st.mtime.nsec), {}};
}

std::optional<TFileIdentity> file_identity(const std::string& path) {
    platform::NodeStat st;
    if (path.empty() || platform::stat_node(path, false, st) != 0 || S_ISDIR(st.mode)) return std::nullopt;
    return identity_of(st);
}

std::optional<TFileIdentity> regular_file_identity(const std::string& path, bool fingerprint) {
    platform::NodeStat st;
    if (path.empty() || platform::stat_node(path, true, st) != 0 || !S_ISREG(st.mode)) return std::nullopt;
    if (!fingerprint) return identity_of(st);
    // The content is read from the file the stat described: opened without
    // waiting (something else may have taken the name since), looked at
    // again through the descriptor, and once more after the read.
    int fd = -1;
    if (platform::fd_open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY, 0, fd) != 0) return identity_of(st);
    platform::NodeStat before, after;
    std::optional<TFileIdentity> r;
    if (platform::stat_fd(fd, before) == 0 && S_ISREG(before.mode)) {
        r = identity_of(before);
        const std::string print = fingerprint_of_first(fd, before.size);
        if (platform::stat_fd(fd, after) == 0) {
            // The file as it is after the read; the fingerprint only when it
            // is of that file.
            r = identity_of(after);
            // A write during the read could leave the hash mixing old and new bytes.
            if (same_node_unchanged(*r, identity_of(before))) r->fingerprint = print;
        }
    }
    platform::fd_close(fd);
    return r;
}

bool same_node_unchanged(const TFileIdentity& a, const TFileIdentity& b) {
    return a.device == b.device && a.inode == b.inode && a.size == b.size && a.mtime_ns == b.mtime_ns;
}

bool is_recorded_file(const TFileIdentity& recorded, const TFileIdentity& now, erecord_use use) {
    if (recorded.size != now.size || recorded.mtime_ns != now.mtime_ns) return false;
    if (recorded.device == now.device && recorded.inode == now.inode) return true;
    switch (use) {
        case erecord_use::own_work:
            return !recorded.fingerprint.empty() && recorded.fingerprint == now.fingerprint;
        case erecord_use::cache:
            return recorded.inode == now.inode;
    }
    return false;
}

bool is_recorded_file_at(const TFileIdentity& recorded, const std::string& path, erecord_use use) {
    auto now = regular_file_identity(path, false);
    if (!now) return false;
    // These conditions mirror the path through is_recorded_file that ends at the fingerprints, so
    // content is read just where it can change the answer. A change to that rule needs the same
    // change here.
    const bool content_decides = use == erecord_use::own_work && !recorded.fingerprint.empty() &&
                                 now->size == recorded.size && now->mtime_ns == recorded.mtime_ns &&
                                 (now->device != recorded.device || now->inode != recorded.inode);
    // The path is looked at anew, so the file may have gone or changed since; the rule below
    // judges this second look.
    if (content_decides) now = regular_file_identity(path, true);
    return now && is_recorded_file(recorded, *now, use);
}

}  // namespace orvid::fs

namespace orvid::fs {

std::optional<TFileIdentity> open_file_identity(int fd) {
    platform::NodeStat st;
    if (fd < 0 || platform::stat_fd(fd, st) != 0 || !S_ISREG(st.mode)) return std::nullopt;
    TFileIdentity id = identity_of(st);
    id.fingerprint = fingerprint_of_first(fd, st.size);
    return id;
}

bool is_recorded_or_grown_file_at(const TFileIdentity& recorded, const std::string& path,
                                  const std::vector<TByteRange>& skipped) {
    platform::NodeStat st;
    if (path.empty() || platform::stat_node(path, false, st) != 0 || !S_ISREG(st.mode)) return false;
    const TFileIdentity now = identity_of(st);
    if (same_node_unchanged(recorded, now)) return true;
    // Of the recorded size, only the recorded time (the one rule); larger,
    // no earlier time.
    if (recorded.fingerprint.empty() || now.size < recorded.size ||
        (now.size == recorded.size ? now.mtime_ns != recorded.mtime_ns : now.mtime_ns < recorded.mtime_ns))
        return false;
    // The content decides, read from the entry looked at (never through a
    // link, never waiting on a FIFO put there since).
    int fd = -1;
    if (platform::fd_open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0, fd) != 0) return false;
    platform::NodeStat opened;
    // The name may have passed to another file between the stat and the open, so the descriptor
    // must be on the node whose size and time were judged above.
    const bool same = platform::stat_fd(fd, opened) == 0 && S_ISREG(opened.mode) && opened.device == st.device &&
                      opened.inode == st.inode;
    // Recorded at 5 MiB and now at 8 MiB, the file is read from 0 to 1 MiB and from 4 to 5 MiB,
    // the ranges its recorded fingerprint covers.
    const std::string print = same ? fingerprint_of_first(fd, recorded.size, skipped) : std::string();
    platform::fd_close(fd);
    return !print.empty() && print == recorded.fingerprint;
}

}  // namespace orvid::fs
