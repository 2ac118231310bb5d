// src/fs/node_info.h
#pragma once
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>

#include "fs/path_text.h"

namespace orvid::fs {

// What the rest of the system asks about one file-system node: existence,
// kind, attributes, the permission bits, size, identity, link count, link
// target and times. Everything comes from stat/statx, readlink and faccessat.
//
// Attributes on this platform:
// - faDirectory for a folder; faNormal for a regular file; faDevice for
//   character and block devices, FIFOs and sockets;
// - faSymLink for a symbolic link described without following it, together
//   with faDirectory when the link leads to a folder (a link to a folder is
//   then never taken for a file);
// - faHidden when the name begins with "." (not "." or ".." themselves);
// - faReadOnly when no write permission bit is set;
// - faCompressed and faEncrypted from the statx attributes;
// - the nine rights faOwnerRead .. faOthersExecute are the node's permission
//   bits (what attributes_to_mode turns back into a mode); they are filled
//   when access rights are asked for (with_access, ninf_access).
// The Windows-only attributes (system, archive, temporary, offline, ...) are
// never set, but convert both ways with win_to_file_attributes and
// file_attributes_to_win, whose bit values stay the documented ones.
//
// Thread-safety: the free routines are reentrant. A TPathInformation and a
// TFileInformations belong to one thread at a time.

enum TFileAttribute : unsigned char {
    faNormal,
    faDirectory,
    faSymLink,
    faHidden,
    faReadOnly,
    faOwnerRead,
    faOwnerWrite,
    faOwnerExecute,
    faGroupRead,
    faGroupWrite,
    faGroupExecute,
    faOthersRead,
    faOthersWrite,
    faOthersExecute,
    faSystem,
    faArchive,
    faDevice,
    faTemporary,
    faSparseFile,
    faReparsePoint,
    faCompressed,
    faOffline,
    faNotContentIndexed,
    faEncrypted,
    faInvalid,
};

// A set of enumeration values held in 32 bits, bit n for the n-th value.
template <typename E>
struct TEnumSet32 {
    uint32_t bits = 0;
    constexpr TEnumSet32() = default;
    constexpr TEnumSet32(std::initializer_list<E> items) {
        for (E e : items) bits |= bit(e);
    }
    static constexpr TEnumSet32 from_bits(uint32_t b) {
        TEnumSet32 s;
        s.bits = b;
        return s;
    }
    static constexpr uint32_t bit(E e) { return uint32_t{1} << static_cast<unsigned>(e); }
    constexpr bool has(E e) const { return (bits & bit(e)) != 0; }
    constexpr bool empty() const { return bits == 0; }
    constexpr TEnumSet32& add(E e) {
        bits |= bit(e);
        return *this;
    }
    constexpr TEnumSet32& remove(E e) {
        bits &= ~bit(e);
        return *this;
    }
    constexpr TEnumSet32 operator|(TEnumSet32 o) const { return from_bits(bits | o.bits); }
    constexpr TEnumSet32 operator&(TEnumSet32 o) const { return from_bits(bits & o.bits); }
    constexpr TEnumSet32 operator-(TEnumSet32 o) const { return from_bits(bits & ~o.bits); }
    constexpr TEnumSet32& operator|=(TEnumSet32 o) {
        bits |= o.bits;
        return *this;
    }
    constexpr bool contains_all(TEnumSet32 o) const { return (bits & o.bits) == o.bits; }
    constexpr bool operator==(const TEnumSet32&) const = default;
};

using TFileAttributes = TEnumSet32<TFileAttribute>;

// Win32 attribute bits, kept as the value form of stored attributes.
inline constexpr uint32_t INVALID_FILE_ATTRIBUTES = 0xFFFFFFFFu;

// Converts Win32 attribute bits (INVALID_FILE_ATTRIBUTES gives {faInvalid}).
// With a non-empty path the rights are filled from that node's permission
// bits (links followed); a failure leaves them unset, silently.
void win_to_file_attributes(TFileAttributes& attributes, uint32_t win32, const std::string& path = {});
uint32_t file_attributes_to_win(TFileAttributes attributes);
// "file,hidden,readonly,..." in the fixed order of the names; "" for {}.
std::string attributes_to_text(TFileAttributes attributes);
// The rights as POSIX permission bits (0o400 .. 0o001), nothing else.
uint32_t attributes_to_mode(TFileAttributes attributes);

bool is_directory(TFileAttributes a);
// Not empty and none of faDirectory, faDevice, faInvalid.
bool is_regular_file(TFileAttributes a);
// faDirectory without faSymLink.
bool is_plain_directory(TFileAttributes a);
bool is_symlink(TFileAttributes a);
bool is_hidden(TFileAttributes a);
bool is_normal(TFileAttributes a);
bool is_readonly(TFileAttributes a);
bool is_invalid(TFileAttributes a);
bool is_system(TFileAttributes a);
bool is_archive(TFileAttributes a);
bool is_device(TFileAttributes a);
bool is_temporary(TFileAttributes a);
bool is_sparse(TFileAttributes a);
bool is_reparse_point(TFileAttributes a);
bool is_compressed(TFileAttributes a);
bool is_offline(TFileAttributes a);
bool is_not_indexed(TFileAttributes a);
bool is_encrypted(TFileAttributes a);

// The attributes of a node. A missing node (or a path with a missing or
// non-folder parent, or an empty path) gives the empty set; any other
// failure, such as a folder on the way that may not be searched or a link
// that leads nowhere when follow_links is set, gives {faInvalid}.
TFileAttributes get_file_attributes(const std::string& path, bool follow_links = true, bool with_access = false);
// Applies the attributes that exist here: when the set holds any right, the
// permission bits become attributes_to_mode of the set; faReadOnly then
// clears every write bit, and its absence gives the owner write back to a
// node that had none. The other attributes are ignored. A link is followed
// when follow_links is set; a link itself has no permissions to set (false).
bool set_file_attributes(const std::string& path, TFileAttributes attributes, bool follow_links = true);
// set_file_attributes when the path (links followed as asked) is a regular file.
bool set_file_attributes_if_file(const std::string& path, TFileAttributes attributes, bool follow_links = true);

// A folder or a regular file exists (an empty path gives false).
bool path_exists(const std::string& path, bool follow_links = true);
// A regular file exists (an empty path gives false).
bool file_exists(const std::string& path, bool follow_links = true);
// A folder exists; a path that is empty or only blanks gives false.
bool directory_exists(const std::string& path, bool follow_links = true);
// The file opens for reading.
bool can_read_file(const std::string& path);
// What kind of node a stat mode is, for messages: "a folder", "a FIFO", "a
// character device", "a block device", "a socket" ("no file" for any other).
const char* node_kind_text(uint32_t mode);
// Why path (links followed) is no file that can be read, in words that follow
// "cannot be read: ": the system's reason when nothing can be looked at there
// (error: its errno), "not a regular file (a FIFO)" for a folder, a FIFO, a
// socket or a device (error 0). Empty (error 0) for a regular file. Looks at
// the node only: nothing is opened, so a FIFO never holds the caller up.
std::string regular_file_refusal(const std::string& path, int* error = nullptr);
// The same for a node already looked at: empty for a regular file.
std::string regular_file_refusal(uint32_t mode);

inline constexpr uint32_t PATH_ACCESS_BAD_PATH = 0x01;
inline constexpr uint32_t PATH_ACCESS_TOO_LONG = 0x02;
inline constexpr uint32_t PATH_ACCESS_FILE = 0x04;
inline constexpr uint32_t PATH_ACCESS_FOLDER = 0x08;
inline constexpr uint32_t PATH_ACCESS_READ = 0x10;
inline constexpr uint32_t PATH_ACCESS_WRITE = 0x20;
inline constexpr uint32_t PATH_ACCESS_EXECUTE = 0x40;
// Flags above, for the effective ids of the process (faccessat AT_EACCESS).
// Never raises.
uint32_t check_path_access(const std::string& path);

enum ENodeInfo : unsigned char {
    ninf_path,
    ninf_name,
    ninf_size,
    ninf_attribs,
    ninf_access,
    ninf_fileid,
    ninf_volumeid,
    ninf_shortname,
    ninf_target,
    ninf_allocsize,
    ninf_nblink,
    ninf_userid,
    ninf_groupid,
    ninf_creationtime,
    ninf_lastaccesstime,
    ninf_lastwritetime,
    ninf_lastchangetime,
};
using ENodeInfos = TEnumSet32<ENodeInfo>;

// The display name of a field ("size", "target name", ...).
const char* node_info_display_name(ENodeInfo info);

// The identity of a node: 16 bytes, the inode number in the low 8 (little
// endian), zero above.
struct TFileID {
    uint8_t bytes[16] = {};
    uint64_t low64() const;
    uint64_t high64() const;
    bool operator==(const TFileID&) const = default;
};

// One node, filled field by field on demand. Times are date-times (days
// since 1899-12-30) in local time.
//
// Path is the node's full path: links resolved when followed, the link's own
// path otherwise. Name is the node's file name. ShortName is the name itself
// (there are no 8.3 names here). Size is 0 for folders and for links that are
// not followed. CreationTime is the birth time where the file system keeps one
// (statx), else the earlier of the last write and change times.
struct TPathInformation {
    ENodeInfos Available;
    uint32_t Index = 0;
    uint64_t VolumeID = 0;
    std::string Path;
    std::string Name;
    std::string ShortName;
    std::string Target;
    uint64_t Size = 0;
    uint64_t AllocationSize = 0;
    TFileAttributes Attributes;
    uint32_t UserID = 0;
    uint32_t GroupID = 0;
    uint32_t NbLinks = 0;
    TFileID FileID;
    double CreationTime = 0;
    double LastAccessTime = 0;
    double LastWriteTime = 0;
    double LastChangeTime = 0;
    // The last status met while filling the record (platform::status_from_errno),
    // 0 when none, and the errno behind it for messages.
    int32_t error_code = 0;
    int error_errno = 0;

    void clear();
    // Empties Available, Name and Path, then complete(filename, ...). Raises
    // EPathException for an empty path, EPathTooLongException for one that is
    // too long for the system.
    bool init(const std::string& filename, ENodeInfos infos, bool follow_link = true);
    // Adds the wanted fields that are missing; true when every wanted field is
    // available. The node is Path when known, else base_path joined with Name
    // when Name is known, else base_path.
    bool complete(const std::string& base_path, ENodeInfos infos, bool follow_link = true);
};

// Forwards to info.init.
bool get_path_information(const std::string& path, TPathInformation& info, ENodeInfos wanted,
                          bool follow_links = true);

// A lazily filled node record: fields not read at creation are read on first
// use. Not locked: one thread at a time.
class IFileInformations {
public:
    virtual ~IFileInformations() = default;
    // Each getter raises EPathException "Can't get <field> for "<path>"
    // (<system text>)" with the record's error_code when the field cannot be
    // obtained.
    virtual uint64_t AllocationSize() = 0;
    virtual TFileAttributes Attributes() = 0;
    virtual double CreationTime() = 0;
    virtual int32_t error_code() const = 0;
    virtual TFileID FileID() = 0;
    virtual uint32_t GroupID() = 0;
    virtual const TPathInformation& infos() const = 0;
    virtual double LastAccessTime() = 0;
    virtual double LastChangeTime() = 0;
    virtual double LastWriteTime() = 0;
    virtual std::string Name() = 0;
    virtual uint32_t NbLinks() = 0;
    virtual std::string Path() = 0;
    virtual std::string ShortName() = 0;
    virtual uint64_t Size() = 0;
    virtual std::string Target() = 0;
    virtual uint32_t UserID() = 0;
    virtual uint64_t VolumeID() = 0;
    // Asks for the given fields; the outcome is ignored.
    virtual void infos(ENodeInfos wanted) = 0;
    virtual double CreationTimeUTC() = 0;
    virtual double LastAccessTimeUTC() = 0;
    virtual double LastChangeTimeUTC() = 0;
    virtual double LastWriteTimeUTC() = 0;
};

// Reads path, name, size and attributes (and the four times with with_time),
// links followed, on the full form of path. Never raises: error_code keeps
// the reason.
std::shared_ptr<IFileInformations> new_file_informations(const std::string& path, bool with_time);

}  // namespace orvid::fs
