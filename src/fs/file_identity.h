// src/fs/file_identity.h
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/fs_node.h"

namespace orvid::fs {

// A file as the program recorded it, and the one rule that says whether a
// file is still that one.
//
// The node a file is on (device and inode) is no property of the file: a
// drive that comes back (a USB disk in another port, a disk image on another
// loop device, a network or FUSE share after a reboot) gives its unchanged
// files another device number, and FAT, exFAT and some network and FUSE file
// systems number their inodes anew at each mount. A record therefore keeps
// what the file itself is (its size, its modification time to the
// nanosecond and, for the program's own work, a fingerprint of its content)
// beside the node, which answers quickly only while it is the recorded one.

// The number of bytes at each end of a file that its fingerprint covers.
inline constexpr int64_t kFingerprintSpan = 1 << 20;

// A file as it was when it was looked at: its node (device and inode), its
// size and its modification time, and optionally the fingerprint of its
// content: the SHA-256 of its first kFingerprintSpan bytes followed by its
// last kFingerprintSpan bytes (a file of at most twice that size is hashed
// whole, each byte once), as 64 lower-case hexadecimal digits; empty when
// none was taken. Whether a link was followed is the maker's: file_identity
// describes an entry itself, regular_file_identity the file a link leads to.
struct TFileIdentity {
    uint64_t device = 0;
    uint64_t inode = 0;
    uint64_t size = 0;
    int64_t mtime_ns = 0;
    std::string fingerprint;
    // The same record, field for field (not the rule below).
    bool operator==(const TFileIdentity&) const = default;
};

// The identity of what a stat of a node told (no fingerprint).
TFileIdentity identity_of(const platform::NodeStat& st);
// The identity of the entry at path, a link itself rather than what it leads
// to (no fingerprint); nullopt when nothing is there or it is a folder (never
// a file's to replace).
std::optional<TFileIdentity> file_identity(const std::string& path);
// The identity of the regular file at path, links followed; nullopt for
// anything else (a FIFO is never waited on). With fingerprint, the content's
// fingerprint too, read from the file the identity describes; it stays empty
// when the file cannot be read, or changed during the read (the identity is
// then the file's as it was after it).
std::optional<TFileIdentity> regular_file_identity(const std::string& path, bool fingerprint);

// Bytes of a file: length bytes from offset.
struct TByteRange {
    uint64_t offset = 0;
    uint64_t length = 0;
    bool operator==(const TByteRange&) const = default;
};

// The fingerprint (as TFileIdentity's) of the first bytes of the open file
// fd, as if it ended there, read without moving the descriptor's position:
// a file that only grew since it was fingerprinted at that size gives the
// same. The bytes of skipped count as zeros: what its writer rewrites at
// its end (a container's header) leaves the fingerprint of the rest.
// Empty when the file is shorter or cannot be read.
std::string fingerprint_of_first(int fd, uint64_t bytes, const std::vector<TByteRange>& skipped = {});
// The open regular file fd as it is now, with the fingerprint of what it
// holds now, read while its writer may still append to it (the fingerprint
// covers the size the identity gives); nullopt for anything else. Waits for
// the file's drive.
std::optional<TFileIdentity> open_file_identity(int fd);

// Whether a and b describe one node unchanged: the same device, inode, size
// and modification time (fingerprints aside). The strict answer for what was
// looked at within one session (the entry a user confirmed replacing): a
// drive that came back since makes it another, and the user is asked again.
bool same_node_unchanged(const TFileIdentity& a, const TFileIdentity& b);

// What a record of a file is kept for, which decides how a file on another
// node than the recorded one is judged.
enum class erecord_use : uint8_t {
    // The program's own work (an output, its restart record, the finished
    // mark, the given-up record): on another node only the content's
    // fingerprint, recorded and read again, speaks for the file. A record
    // without one (of an earlier version) speaks for its node only.
    own_work,
    // A cache of what the file held (a source's analysis): the same inode on
    // another device is enough, as a drive that comes back keeps its inodes.
    cache,
};

// The one rule of "the same file as recorded": the recorded size and
// modification time to the nanosecond, always; then the recorded node (device
// and inode) is the answer; on another node, by use (erecord_use): the
// fingerprints, recorded and now, equal and not empty, or the same inode.
// A file rewritten in place with its size and time kept is still the one
// recorded; a file of the same size and time in its place is not, unless its
// content's fingerprint is the recorded one.
bool is_recorded_file(const TFileIdentity& recorded, const TFileIdentity& now, erecord_use use);
// The same for the regular file at path, links followed (false for anything
// else); its fingerprint is read only when the rule needs it.
bool is_recorded_file_at(const TFileIdentity& recorded, const std::string& path, erecord_use use);

// The rule for the program's own file recorded while its writer still
// appended to it (a conversion's working file, looked at as it grew): the
// one rule of own work (the recorded node unchanged, or another node of the
// recorded size and time whose content's fingerprint is the recorded one),
// or that file grown since: larger than recorded, its modification time no
// earlier, and the fingerprint of its first recorded-size bytes is the
// recorded one; the bytes past them are the writer's last ones, which no
// look saw. A
// record without fingerprint speaks for its node, unchanged, only. Judges the
// entry at path itself: a link, a folder or a FIFO is never the file.
// With skipped, the recorded fingerprint is of the bytes but those (as
// fingerprint_of_first takes it), and the content is compared so.
bool is_recorded_or_grown_file_at(const TFileIdentity& recorded, const std::string& path,
                                  const std::vector<TByteRange>& skipped = {});

}  // namespace orvid::fs
