// src/fs/mount_points.h
#pragma once
// The mount points of this process's mount namespace, read from the
// kernel's table (/proc/self/mountinfo), which touches no mounted file
// system: a drive whose server stopped answering is named here without a
// look at it. Used to tell which drive a path lies on before anything on
// that drive is looked at, so that work on one drive does not wait for
// another.
//
// mount_point_of goes by the path's spelling: a symbolic link on one drive
// that leads to another is counted on the first. place_path goes where the
// path really leads, one name at a time, and decides each name's drive from
// the table before that name is looked at. Reentrant.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace orvid::fs {

// The mount points, unescaped ("\040" is a space); empty when the table
// cannot be read.
std::vector<std::string> mount_points();

// The mount points in a mountinfo text (one line per mount; the fifth field
// is the mount point). Lines that do not parse are left out.
std::vector<std::string> parse_mount_points(const std::string& mountinfo);

// The longest of points that holds the absolute path (a point holds itself
// and what lies under it, by whole names: "/mnt/a" does not hold "/mnt/ab");
// "/" when none does or the path is not absolute.
std::string mount_point_of(const std::string& path, const std::vector<std::string>& points);

// What a look at one name of a path found, the name itself not followed.
struct TNameLook {
    enum class ekind : uint8_t { missing, folder, other, link };
    ekind kind = ekind::missing;
    std::string target;  // of a link, as written in it
    bool operator==(const TNameLook&) const = default;
};

// The look itself (lstat, and readlink for a link): it waits as long as the
// name's drive does. A name that cannot be looked at counts as missing.
TNameLook look_at_name(const std::string& path);

// Where a path leads, as the kernel walks it: links followed (an absolute
// target from the root, a relative one from the link's folder), ".." taken
// from the folder reached so far, so ".." after a link leaves the link's
// target.
struct TPathPlace {
    // The drives (mount points) of the names looked at on the way and of
    // where it ends: the drives a look along the path needs. Sorted, each
    // once.
    std::vector<std::string> drives;
    // The drive it ends on; when not placed, the drive it stopped at.
    std::string reached;
    // The real path as far as it was followed: the whole of it when placed
    // (up to a name that is missing, or is no folder where one must be, or a
    // link too many); the name it stopped at when not.
    std::string resolved;
    // False: it stopped at a name on a drive it was not to look at (look
    // gave nothing); what lies beyond is not known.
    bool placed = true;
};

// look(name, point) looks at one name, an absolute path whose drive the
// mount table puts at point; nothing when that drive is not to be looked at,
// and the placing stops there. A path that is not absolute is placed by its
// spelling ("/"). Links are followed at most 40 times, as the kernel does.
using TNameLooker = std::function<std::optional<TNameLook>(const std::string& name, const std::string& point)>;
TPathPlace place_path(const std::string& path, const std::vector<std::string>& points, const TNameLooker& look);

}  // namespace orvid::fs
