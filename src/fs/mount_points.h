// src/fs/mount_points.h
#pragma once
// The mount points of this process's mount namespace, read from the
// kernel's table (/proc/self/mountinfo), which touches no mounted file
// system: a drive whose server stopped answering is named here without a
// look at it. Used to tell which drive a path lies on before anything on
// that drive is looked at, so that work on one drive does not wait for
// another.
//
// The answer goes by the path's spelling: a symbolic link on one drive that
// leads to another is counted on the first. Reentrant.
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

}  // namespace orvid::fs
