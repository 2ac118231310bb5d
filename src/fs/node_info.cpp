/*
 * Describes file system nodes: it turns a stat into attribute sets, permission bits and records of
 * chosen fields, and writes permissions back. The path queries take a fresh stat at each call and
 * judge its attributes with the small predicates. TPathInformation instead keeps what it has read:
 * Available marks the valid fields, and complete fetches the wanted ones still missing.
 * TFileInformations wraps one such record, always follows links, and lets its getters fetch a
 * field at first use, throwing EPathException when that fails.
 */
#include "fs/node_info.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/platform_marshall.h"
#include "fs/file_times.h"
#include "platform/fs_node.h"
#include "platform/sys_error.h"

namespace orvid::fs {

namespace {

// One row ties a Windows attribute bit to its set member; the table is read in both directions,
// and a bit or member without a row is dropped. 0x21 is 0x20 + 0x1 and gives faArchive and
// faReadOnly.
struct WinBit {
    uint32_t win;
    TFileAttribute attr;
};
constexpr WinBit kWinBits[] = {
    {0x1, faReadOnly},        {0x2, faHidden},         {0x4, faSystem},     {0x10, faDirectory},
    {0x20, faArchive},        {0x40, faDevice},        {0x80, faNormal},    {0x100, faTemporary},
    {0x200, faSparseFile},    {0x400, faSymLink},      {0x800, faCompressed}, {0x1000, faOffline},
    {0x2000, faNotContentIndexed}, {0x4000, faEncrypted},
};

struct RightBit {
    TFileAttribute attr;
    uint32_t mode;
};
// Read both ways by rights_from_mode and attributes_to_mode, so the two stay each other's inverse:
// 0640 is owner read, owner write and group read.
constexpr RightBit kRights[] = {
    {faOwnerRead, 0400}, {faOwnerWrite, 0200}, {faOwnerExecute, 0100},
    {faGroupRead, 0040}, {faGroupWrite, 0020}, {faGroupExecute, 0010},
    {faOthersRead, 0004}, {faOthersWrite, 0002}, {faOthersExecute, 0001},
};

// The mask that parts the permissions from the other members of a set, so that one half can be
// replaced while the other is kept.
constexpr TFileAttributes kRightsSet{faOwnerRead, faOwnerWrite, faOwnerExecute, faGroupRead, faGroupWrite,
                                     faGroupExecute, faOthersRead, faOthersWrite, faOthersExecute};

TFileAttributes rights_from_mode(uint32_t mode) {
    TFileAttributes a;
    for (const RightBit& r : kRights)
        if (mode & r.mode) a.add(r.attr);
    return a;
}

bool name_is_hidden(const std::string& path) {
    // Trailing delimiters go first, or "/home/u/.cache/" would have no last name to test. "."
    // fails the size test and ".." is excluded by name.
    std::string name = extract_file_name(exclude_trailing_delimiters(path));
    return name.size() > 1 && name[0] == '.' && name != "..";
}

// The attributes of a described node. link_to_folder: the node is a link
// (not followed) that leads to a folder.
TFileAttributes attributes_from_stat(const platform::NodeStat& st, const std::string& path, bool link_to_folder,
                                     bool with_rights) {
    TFileAttributes a;
    const uint32_t type = st.mode & S_IFMT;
    if (type == S_IFDIR) a.add(faDirectory);
    else if (type == S_IFREG) a.add(faNormal);
    else if (type == S_IFLNK) {
        a.add(faSymLink);
        // A link to a folder carries both members; is_plain_directory tells it from a real folder.
        if (link_to_folder) a.add(faDirectory);
    } else a.add(faDevice);
    // Hidden goes by the path asked about, not by the node: a followed link named ".x" is hidden
    // whatever its target is called.
    if (name_is_hidden(path)) a.add(faHidden);
    // One write bit for anybody is enough to not be read-only: 0444 is, 0464 is not. A link's own
    // mode bits say nothing about access, so links are left out here and for the rights below.
    if (type != S_IFLNK && (st.mode & 0222) == 0) a.add(faReadOnly);
    if (st.compressed) a.add(faCompressed);
    if (st.encrypted) a.add(faEncrypted);
    if (with_rights && type != S_IFLNK) a |= rights_from_mode(st.mode);
    return a;
}

bool link_leads_to_folder(const std::string& path) {
    platform::NodeStat target;
    // The stat follows the link, so a broken link fails it and counts as leading to no folder.
    return platform::stat_node(path, true, target) == 0 && S_ISDIR(target.mode);
}

// The node record refuses what the system would misread (an empty path, an
// embedded NUL, a path too long), as the path marshalling raises it.
void check_marshallable(const std::string& path) { (void)base::TPlatformMarshall::PathCreate(path); }

// Indexed by the value of ENodeInfo in node_info_display_name, so the order here must match the
// enumeration.
const char* const kDisplayNames[] = {
    "path",      "name",       "size",         "attributes",      "access rights", "file id",
    "volume id", "short name", "target name",  "allocation size", "link count",    "user id",
    "group id",  "creation time", "last access time", "last write time", "change time",
};

}  // namespace

void win_to_file_attributes(TFileAttributes& attributes, uint32_t win32, const std::string& path) {
    // Tested before the table, since this value has all bits set and would otherwise yield every
    // attribute listed there.
    if (win32 == INVALID_FILE_ATTRIBUTES) {
        attributes = TFileAttributes{faInvalid};
        return;
    }
    TFileAttributes a;
    for (const WinBit& b : kWinBits)
        if (win32 & b.win) a.add(b.attr);
    if (!path.empty()) {
        // Windows bits carry no Unix permissions, so these come from the node at path, links
        // followed. If the stat fails the result just lacks them.
        platform::NodeStat st;
        if (platform::stat_node(path, true, st) == 0) a |= rights_from_mode(st.mode);
    }
    attributes = a;
}

uint32_t file_attributes_to_win(TFileAttributes attributes) {
    // faInvalid overrides whatever else is in the set. Permission members have no row in the table
    // and are lost on the way.
    if (attributes.has(faInvalid)) return INVALID_FILE_ATTRIBUTES;
    uint32_t w = 0;
    for (const WinBit& b : kWinBits)
        if (attributes.has(b.attr)) w |= b.win;
    return w;
}

std::string attributes_to_text(TFileAttributes a) {
    struct Named {
        const char* name;
        bool holds;
    };
    // The order of the rows is the order in the text. A hidden regular file, faNormal with
    // faHidden, reads "file,normal,hidden".
    const Named names[] = {
        {"invalid", is_invalid(a)},     {"file", is_regular_file(a)},     {"directory", is_directory(a)},
        {"pure", is_plain_directory(a)}, {"normal", is_normal(a)},         {"hidden", is_hidden(a)},
        {"readonly", is_readonly(a)},   {"symlink", is_symlink(a)},       {"system", is_system(a)},
        {"archive", is_archive(a)},     {"device", is_device(a)},         {"temporary", is_temporary(a)},
        {"sparse", is_sparse(a)},       {"reparse_point", is_reparse_point(a)}, {"compressed", is_compressed(a)},
        {"offline", is_offline(a)},     {"no_index", is_not_indexed(a)},  {"encrypted", is_encrypted(a)},
    };
    std::string out;
    for (const Named& n : names) {
        if (!n.holds) continue;
        if (!out.empty()) out.push_back(',');
        out.append(n.name);
    }
    return out;
}

uint32_t attributes_to_mode(TFileAttributes attributes) {
    uint32_t mode = 0;
    for (const RightBit& r : kRights)
        if (attributes.has(r.attr)) mode |= r.mode;
    return mode;
}

bool is_directory(TFileAttributes a) { return a.has(faDirectory); }
bool is_regular_file(TFileAttributes a) {
    // An empty set is what get_file_attributes gives for a missing node, so it must not pass as a
    // file. A link that was not followed and leads to no folder does pass, even a broken one.
    return !a.empty() && !a.has(faDirectory) && !a.has(faDevice) && !a.has(faInvalid);
}
bool is_plain_directory(TFileAttributes a) { return a.has(faDirectory) && !a.has(faSymLink); }
bool is_symlink(TFileAttributes a) { return a.has(faSymLink); }
bool is_hidden(TFileAttributes a) { return a.has(faHidden); }
bool is_normal(TFileAttributes a) { return a.has(faNormal); }
bool is_readonly(TFileAttributes a) { return a.has(faReadOnly); }
bool is_invalid(TFileAttributes a) { return a.has(faInvalid); }
bool is_system(TFileAttributes a) { return a.has(faSystem); }
bool is_archive(TFileAttributes a) { return a.has(faArchive); }
bool is_device(TFileAttributes a) { return a.has(faDevice); }
bool is_temporary(TFileAttributes a) { return a.has(faTemporary); }
bool is_sparse(TFileAttributes a) { return a.has(faSparseFile); }
bool is_reparse_point(TFileAttributes a) { return a.has(faReparsePoint); }
bool is_compressed(TFileAttributes a) { return a.has(faCompressed); }
bool is_offline(TFileAttributes a) { return a.has(faOffline); }
bool is_not_indexed(TFileAttributes a) { return a.has(faNotContentIndexed); }
bool is_encrypted(TFileAttributes a) { return a.has(faEncrypted); }

TFileAttributes get_file_attributes(const std::string& path, bool follow_links, bool with_access) {
    if (path.empty()) return {};
    platform::NodeStat st;
    const int err = platform::stat_node(path, false, st);
    // Two kinds of failure are kept apart: an empty set says that there is no such node, faInvalid
    // that the system would not tell.
    if (err == ENOENT || err == ENOTDIR || err == ENAMETOOLONG) return {};
    if (err != 0) return TFileAttributes{faInvalid};
    if (S_ISLNK(st.mode)) {
        if (follow_links) {
            platform::NodeStat target;
            // The link itself exists, so a broken one gives faInvalid when followed and not the
            // empty set of a missing path.
            if (platform::stat_node(path, true, target) != 0) return TFileAttributes{faInvalid};
            return attributes_from_stat(target, path, false, with_access);
        }
        return attributes_from_stat(st, path, link_leads_to_folder(path), with_access);
    }
    return attributes_from_stat(st, path, false, with_access);
}

// Changes permission bits and nothing else; members such as faHidden or faArchive have no effect.
// Returns false for an empty path, for faInvalid, and when the stat or the chmod fails.
bool set_file_attributes(const std::string& path, TFileAttributes attributes, bool follow_links) {
    if (path.empty() || attributes.has(faInvalid)) return false;
    platform::NodeStat st;
    if (platform::stat_node(path, follow_links, st) != 0) return false;
    // Reached with a link only when it is not to be followed. It has to stop here, as the chmod
    // below would change the link's target.
    if (S_ISLNK(st.mode)) return false;
    // Keeps the set-user-ID, set-group-ID and sticky bits, which the set cannot express: 04755
    // with owner read and write becomes 04600. A set without any permission member leaves the
    // present ones as they are.
    uint32_t mode = st.mode & 07777;
    if (!(attributes & kRightsSet).empty()) mode = (mode & ~0777u) | attributes_to_mode(attributes);
    // faReadOnly has the last word over the permission members: with it 0644 becomes 0444. Without
    // it a mode that nobody may write gains owner write, so 0444 becomes 0644.
    if (attributes.has(faReadOnly))
        mode &= ~0222u;
    else if ((mode & 0222) == 0)
        mode |= 0200;
    // chmod follows links; the node is the link's target when following.
    return platform::change_mode(path, mode) == 0;
}

bool set_file_attributes_if_file(const std::string& path, TFileAttributes attributes, bool follow_links) {
    if (!is_regular_file(get_file_attributes(path, follow_links, false))) return false;
    // is_regular_file accepts an unfollowed link that leads to no folder, so links need this test
    // of their own.
    if (!follow_links && is_symlink(get_file_attributes(path, false, false))) return false;
    return set_file_attributes(path, attributes, follow_links);
}

bool path_exists(const std::string& path, bool follow_links) {
    TFileAttributes a = get_file_attributes(path, follow_links, false);
    // A broken link exists when not followed and does not when followed, as faInvalid passes
    // neither test. A node with faDevice passes neither as well.
    return is_directory(a) || is_regular_file(a);
}

bool file_exists(const std::string& path, bool follow_links) {
    if (path.empty()) return false;
    return is_regular_file(get_file_attributes(path, follow_links, false));
}

bool directory_exists(const std::string& path, bool follow_links) {
    // An empty or blank path is answered without a stat.
    if (path.find_first_not_of(" \t\r\n") == std::string::npos) return false;
    return is_directory(get_file_attributes(path, follow_links, false));
}

bool can_read_file(const std::string& path) {
    return platform::try_open_read(path) == 0;
}

// Names what a node is instead of a regular file. A regular file itself would fall through to "no
// file", so callers test S_ISREG first.
const char* node_kind_text(uint32_t mode) {
    if (S_ISDIR(mode)) return "a folder";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISSOCK(mode)) return "a socket";
    return "no file";
}

// An empty text means the node is accepted; a socket gives "not a regular file (a socket)".
std::string regular_file_refusal(uint32_t mode) {
    if (S_ISREG(mode)) return {};
    return std::string("not a regular file (") + node_kind_text(mode) + ")";
}

// Follows links, so a link to a regular file is accepted. error, which may be null, tells the two
// refusals apart: it holds the errno when the stat failed and 0 when the node is merely of the
// wrong kind.
std::string regular_file_refusal(const std::string& path, int* error) {
    if (error) *error = 0;
    platform::NodeStat st;
    if (const int err = platform::stat_node(path, true, st); err != 0) {
        if (error) *error = err;
        return platform::errno_text(err);
    }
    return regular_file_refusal(st.mode);
}

uint32_t check_path_access(const std::string& path) {
    uint32_t flags = 0;
    try {
        check_marshallable(path);
    } catch (const EPathTooLongException&) {
        // Being too long is noted and the stat still tried, while any other refusal by the
        // marshalling ends the check with that one flag.
        flags |= PATH_ACCESS_TOO_LONG;
    } catch (const base::Exception&) {
        return PATH_ACCESS_BAD_PATH;
    }
    platform::NodeStat st;
    if (platform::stat_node(path, true, st) != 0) return flags;
    // Whatever is not a folder counts as a file here, devices and sockets included. A path whose
    // stat fails has neither flag.
    flags |= S_ISDIR(st.mode) ? PATH_ACCESS_FOLDER : PATH_ACCESS_FILE;
    if (platform::access_allowed(path, R_OK)) flags |= PATH_ACCESS_READ;
    if (platform::access_allowed(path, W_OK)) flags |= PATH_ACCESS_WRITE;
    if (platform::access_allowed(path, X_OK)) flags |= PATH_ACCESS_EXECUTE;
    return flags;
}

const char* node_info_display_name(ENodeInfo info) {
    // The unsigned cast turns a negative value into a large one, so a single comparison catches
    // both ends.
    const unsigned i = static_cast<unsigned>(info);
    return i < sizeof kDisplayNames / sizeof kDisplayNames[0] ? kDisplayNames[i] : "";
}

uint64_t TFileID::low64() const {
    uint64_t v = 0;
    // bytes[0] is the lowest byte, so the loop starts at the highest: bytes 0x34, 0x12 and then
    // zeros give 0x1234. This undoes the way complete stores the inode.
    for (int k = 7; k >= 0; --k) v = (v << 8) | bytes[k];
    return v;
}

uint64_t TFileID::high64() const {
    uint64_t v = 0;
    // Bytes 8 to 15 in the same order; complete stores an inode in bytes 0 to 7 only.
    for (int k = 15; k >= 8; --k) v = (v << 8) | bytes[k];
    return v;
}

void TPathInformation::clear() { *this = TPathInformation{}; }

bool TPathInformation::init(const std::string& filename, ENodeInfos infos, bool follow_link) {
    // Name and Path must be emptied along with Available, because complete prefers them to the
    // path it is given and would describe the former node again. The other fields keep old values,
    // which mean nothing until their bit is back in Available.
    Available = {};
    Name.clear();
    Path.clear();
    return complete(filename, infos, follow_link);
}

// Adds the wanted fields that are still missing and leaves the available ones untouched. True
// means all of them are there; on false, those that could be read remain marked and the error
// members hold the failure. Throws when the marshalling refuses the path, before the stat is made.
bool TPathInformation::complete(const std::string& base_path, ENodeInfos infos, bool follow_link) {
    if (Available.contains_all(infos)) return true;
    ENodeInfos wanted = infos;
    // Whether there is a target to read depends on faSymLink, so the attributes are fetched along
    // with it.
    if (wanted.has(ninf_target)) wanted.add(ninf_attribs);
    ENodeInfos todo = wanted - Available;

    std::string node;
    // The node is the record's own Path if it has one, else its Name under base_path, else
    // base_path taken as the whole path.
    if (!Path.empty())
        node = Path;
    else if (Available.has(ninf_name) && !Name.empty())
        node = combine_path(base_path, Name);
    else
        node = base_path;
    check_marshallable(node);
    // An absolute path is kept at once, even if the stat then fails, so later calls and error
    // texts can use it. ninf_path is not marked yet, since the path has not been resolved.
    if (is_absolute_path(node) && (Path.empty() || todo.has(ninf_path))) Path = node;

    auto fail = [&](int err) {
        error_errno = err;
        error_code = platform::status_from_errno(err);
    };

    // The fields that need a stat, which is all but the short name. One stat serves however many
    // of them are wanted.
    const ENodeInfos stat_fields{ninf_path,       ninf_name,         ninf_size,           ninf_attribs,
                                 ninf_access,     ninf_fileid,       ninf_volumeid,       ninf_allocsize,
                                 ninf_nblink,     ninf_userid,       ninf_groupid,        ninf_creationtime,
                                 ninf_lastaccesstime, ninf_lastwritetime, ninf_lastchangetime, ninf_target};
    if (!(todo & stat_fields).empty()) {
        platform::NodeStat st;
        const int err = platform::stat_node(node, follow_link, st);
        if (err != 0) {
            fail(err);
        } else {
            // With follow_link the stat describes the target, so this holds only for links that
            // are not followed.
            const bool is_link = S_ISLNK(st.mode);
            if (todo.has(ninf_path)) {
                std::string full;
                if (follow_link) {
                    // The whole path is resolved, the last name included, so Path becomes that of
                    // the target.
                    if (platform::real_path(node, full) != 0) full.clear();
                } else {
                    // The link's own path: its folder resolved, its name kept.
                    std::string folder, name;
                    split_file_path(node, folder, name, false);
                    // An empty folder part can mean the root, as for "/x", or the current folder,
                    // as for "x"; the call below takes "." for the second.
                    if (folder.empty() && is_absolute_path(node)) folder = "/";
                    std::string real_folder;
                    if (platform::real_path(folder.empty() ? "." : folder, real_folder) == 0)
                        full = combine_path(real_folder, name);
                }
                // When the path cannot be resolved, its expanded spelling stands in for it.
                if (full.empty()) full = expand_universal_path(node);
                if (!full.empty()) {
                    Path = full;
                    Available.add(ninf_path);
                }
            }
            // Comes after the path on purpose: with a followed link whose path was just resolved,
            // the name is the target's. The root has no last name and gets "/".
            if (todo.has(ninf_name)) {
                Name = extract_file_name(exclude_trailing_delimiters(Path.empty() ? node : Path));
                if (Name.empty()) Name = "/";
                Available.add(ninf_name);
            }
            if (todo.has(ninf_size)) {
                Size = (S_ISDIR(st.mode) || is_link) ? 0 : st.size;
                Available.add(ninf_size);
            }
            if (todo.has(ninf_allocsize)) {
                // stat counts blocks in units of 512 bytes whatever the file system's block size:
                // 8 blocks are 4096 bytes.
                AllocationSize = st.blocks * 512;
                Available.add(ninf_allocsize);
            }
            if (todo.has(ninf_attribs)) {
                const bool to_folder = is_link && link_leads_to_folder(node);
                // Permissions share Attributes with the rest but have a bit of their own in
                // Available. Those read earlier are carried over, or ninf_access would mark values
                // that are gone.
                const TFileAttributes kept = Available.has(ninf_access) ? (Attributes & kRightsSet) : TFileAttributes{};
                Attributes = attributes_from_stat(st, node, to_folder, false) | kept;
                Available.add(ninf_attribs);
            }
            // Replaces the permissions alone, after the step above has set the other members, so
            // asking for both in one call gives both.
            if (todo.has(ninf_access)) {
                // A link itself has no permissions of its own.
                Attributes = (Attributes - kRightsSet) | (is_link ? TFileAttributes{} : rights_from_mode(st.mode));
                Available.add(ninf_access);
            }
            if (todo.has(ninf_fileid)) {
                FileID = TFileID{};
                // Lowest byte first, as low64 reads it: inode 0x1234 is stored as 0x34, 0x12.
                for (int k = 0; k < 8; ++k) FileID.bytes[k] = static_cast<uint8_t>(st.inode >> (8 * k));
                Available.add(ninf_fileid);
            }
            if (todo.has(ninf_volumeid)) {
                VolumeID = st.device;
                Available.add(ninf_volumeid);
            }
            if (todo.has(ninf_nblink)) {
                NbLinks = st.nlink;
                Available.add(ninf_nblink);
            }
            if (todo.has(ninf_userid)) {
                UserID = st.uid;
                Available.add(ninf_userid);
            }
            if (todo.has(ninf_groupid)) {
                GroupID = st.gid;
                Available.add(ninf_groupid);
            }
            if (todo.has(ninf_creationtime)) {
                // Without a birth time the earlier of the last write and the last change is the
                // best bound. Written at 100 s and changed at 250 s gives 100; a write time set
                // forward to 300 gives 250.
                const platform::TimeSpec& birth =
                    st.has_btime ? st.btime
                                 : ((st.mtime.sec < st.ctime.sec ||
                                     (st.mtime.sec == st.ctime.sec && st.mtime.nsec <= st.ctime.nsec))
                                        ? st.mtime
                                        : st.ctime);
                CreationTime = timespec_to_datetime(birth, true);
                Available.add(ninf_creationtime);
            }
            if (todo.has(ninf_lastaccesstime)) {
                LastAccessTime = timespec_to_datetime(st.atime, true);
                Available.add(ninf_lastaccesstime);
            }
            if (todo.has(ninf_lastwritetime)) {
                LastWriteTime = timespec_to_datetime(st.mtime, true);
                Available.add(ninf_lastwritetime);
            }
            if (todo.has(ninf_lastchangetime)) {
                LastChangeTime = timespec_to_datetime(st.ctime, true);
                Available.add(ninf_lastchangetime);
            }
        }
    }

    // Does not depend on this call's stat: attributes from an earlier call will do. A node that is
    // no link is its own target.
    if (todo.has(ninf_target) && Available.has(ninf_attribs)) {
        if (!Attributes.has(faSymLink)) {
            Target = Path.empty() ? node : Path;
            Available.add(ninf_target);
        } else {
            std::string t;
            const int err = platform::read_link(node, t);
            if (err != 0) {
                // Target falls back to the node itself, but ninf_target stays unmarked, so the
                // call returns false.
                Target = Path.empty() ? node : Path;
                fail(err);
            } else {
                if (!is_absolute_path(t)) {
                    // A relative target is read against the link's folder.
                    std::vector<std::string> parts;
                    // The link's own name is dropped and the target's parts are added behind its
                    // folder: "/a/l" with the target "x" gives "/a/x". Joining with the link's
                    // kind keeps the result absolute when the link's path was.
                    const EPathKind kind = split_path_components(node, parts);
                    if (!parts.empty()) parts.pop_back();
                    split_path_components(t, parts);
                    t = join_path_components(parts, kind);
                }
                Target = t;
                Available.add(ninf_target);
            }
        }
    }

    if (todo.has(ninf_shortname)) {
        // The short name is simply the full name. It needs no stat, so it is available even for a
        // node that does not exist.
        if (Available.has(ninf_name) || !Name.empty())
            ShortName = Name;
        else
            ShortName = extract_file_name(exclude_trailing_delimiters(node));
        Available.add(ninf_shortname);
    }

    // Checked against wanted and not infos, so a target also requires the attributes added for it.
    return Available.contains_all(wanted);
}

bool get_path_information(const std::string& path, TPathInformation& info, ENodeInfos wanted, bool follow_links) {
    // A path that the marshalling refuses throws from here, whereas new_file_informations stores
    // that error in its object.
    return info.init(path, wanted, follow_links);
}

namespace {

// A record that fills itself on demand. The getters write to info_ without a lock, so threads
// sharing one object must take turns.
class TFileInformations final : public IFileInformations {
public:
    TFileInformations(const std::string& path, bool with_time) {
        ENodeInfos wanted{ninf_path, ninf_name, ninf_size, ninf_attribs};
        if (with_time)
            wanted |= ENodeInfos{ninf_creationtime, ninf_lastaccesstime, ninf_lastwritetime, ninf_lastchangetime};
        // Kept for need, which falls back to it as the base while the record has no resolved path.
        origin_ = expand_universal_path(path);
        try {
            info_.init(origin_, wanted, true);
        } catch (const base::Exception&) {
            // A refused path does not throw here; the getters report it once a field is asked for.
            info_.error_errno = EINVAL;
            info_.error_code = platform::ERROR_INVALID_NAME;
        }
    }

    // In this and the getters below the comma operator runs need first, so the field is filled, or
    // the exception thrown, before it is read.
    uint64_t AllocationSize() override { return need(ninf_allocsize), info_.AllocationSize; }
    TFileAttributes Attributes() override { return need(ninf_attribs), info_.Attributes; }
    double CreationTime() override { return need(ninf_creationtime), info_.CreationTime; }
    int32_t error_code() const override { return info_.error_code; }
    TFileID FileID() override { return need(ninf_fileid), info_.FileID; }
    uint32_t GroupID() override { return need(ninf_groupid), info_.GroupID; }
    // Gives the record as it stands and fetches nothing; its fields count only where Available has
    // their bit.
    const TPathInformation& infos() const override { return info_; }
    double LastAccessTime() override { return need(ninf_lastaccesstime), info_.LastAccessTime; }
    double LastChangeTime() override { return need(ninf_lastchangetime), info_.LastChangeTime; }
    double LastWriteTime() override { return need(ninf_lastwritetime), info_.LastWriteTime; }
    std::string Name() override { return need(ninf_name), info_.Name; }
    uint32_t NbLinks() override { return need(ninf_nblink), info_.NbLinks; }
    std::string Path() override { return need(ninf_path), info_.Path; }
    std::string ShortName() override { return need(ninf_shortname), info_.ShortName; }
    uint64_t Size() override { return need(ninf_size), info_.Size; }
    std::string Target() override { return need(ninf_target), info_.Target; }
    uint32_t UserID() override { return need(ninf_userid), info_.UserID; }
    uint64_t VolumeID() override { return need(ninf_volumeid), info_.VolumeID; }
    // Fetches several fields with one stat and reports no failure; the caller sees in Available
    // what arrived.
    void infos(ENodeInfos wanted) override {
        try {
            info_.complete(std::string(), wanted, true);
        } catch (const base::Exception&) {
        }
    }
    // The record holds local times, so the UTC getters convert what the plain ones return and
    // throw when those do.
    double CreationTimeUTC() override { return local_to_utc_datetime(CreationTime()); }
    double LastAccessTimeUTC() override { return local_to_utc_datetime(LastAccessTime()); }
    double LastChangeTimeUTC() override { return local_to_utc_datetime(LastChangeTime()); }
    double LastWriteTimeUTC() override { return local_to_utc_datetime(LastWriteTime()); }

private:
    void need(ENodeInfo field) {
        // A field once read is not read again, so it does not follow later changes on disk.
        if (info_.Available.has(field)) return;
        bool ok = false;
        try {
            // With an empty base the node is the record's Path, else the
            // path the record was made for.
            ok = info_.complete(info_.Available.has(ninf_path) ? std::string() : origin_, ENodeInfos{field}, true);
        } catch (const base::Exception&) {
            ok = false;
        }
        if (ok) return;
        // The error names the path if known, then the name, then the path the object was made for.
        const std::string& shown = info_.Path.empty() ? (info_.Name.empty() ? origin_ : info_.Name) : info_.Path;
        // The errno text is preferred; the status text serves when no errno was recorded.
        const std::string why = info_.error_errno ? platform::errno_text(info_.error_errno)
                                                  : platform::status_text(info_.error_code);
        throw EPathException(info_.error_code, std::string("Can't get ") + node_info_display_name(field) +
                                                   " for \"" + shown + "\" (" + why + ")");
    }

    TPathInformation info_;
    std::string origin_;
};

}  // namespace

// Returns an object even for a path that does not exist. The failure shows in error_code(), or as
// an exception from the first getter whose field is missing.
std::shared_ptr<IFileInformations> new_file_informations(const std::string& path, bool with_time) {
    return std::make_shared<TFileInformations>(path, with_time);
}

}  // namespace orvid::fs
