// src/fs/file_times.h
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "fs/node_info.h"
#include "platform/fs_node.h"

namespace orvid::fs {

// File times, sizes, links and free space.
//
// A "file time" is the 64-bit count of 100-ns intervals since 1601-01-01 UTC
// (the value form stored by this code base); a date-time is a double of days
// since 1899-12-30, the fraction being the time of day (before that date the
// fraction is subtracted: -1.25 is 1899-12-29 06:00), kept to the
// millisecond. Local time uses the time zone's rules as they applied on the
// date in question, in both directions, so a local time written and read back
// is the same value across daylight-saving changes.
//
// Creation (birth) and change times cannot be set on this platform; only the
// last access and last write times can.
//
// All routines are reentrant; relative paths are read against the current
// folder.

// Raises base::EConvertError "Invalid file time" for a file time beyond the
// representable range (negative as a signed number). A date that cannot be
// encoded (outside the years 1..9999) gives 0.
double filetime_to_datetime(uint64_t filetime, bool local);
// 0 for a value that cannot be converted.
uint64_t datetime_to_filetime(double datetime, bool local);

// Between the system's time stamps and date-times.
double timespec_to_datetime(const platform::TimeSpec& ts, bool local);
bool datetime_to_timespec(double datetime, bool local, platform::TimeSpec& ts);
// A local date-time as UTC and back, with the zone's rule for that moment.
double local_to_utc_datetime(double local_datetime);
double utc_to_local_datetime(double utc_datetime);

// The four times (creation as documented in TPathInformation).
bool get_file_times(const std::string& path, double& creation, double& last_access, double& last_write,
                    double& change, bool local = true, bool follow_links = true);
// Local, links followed; 0 when the times cannot be read.
double get_file_creation_time(const std::string& path);
// Sets the given last access and last write times; the others keep theirs.
// False when neither of those two is given (creation and change cannot be
// set here), or when the system refuses.
bool set_file_times(const std::string& path, std::optional<double> creation, std::optional<double> last_access,
                    std::optional<double> last_write, std::optional<double> change, bool local = true,
                    bool follow_links = true);
// The same on an open descriptor (a negative one gives false).
bool set_file_times_by_handle(int fd, std::optional<double> creation, std::optional<double> last_access,
                              std::optional<double> last_write, std::optional<double> change, bool local = true);
// Passes the times that info's Available set holds, as local times.
bool set_file_times_from_info(int fd, const TPathInformation& info);

// The size of a file (links followed); 0 for a folder, a missing file or an
// empty path.
uint64_t get_file_size(const std::string& path);
// False when the node cannot be read (a folder gives true and 0).
bool try_get_file_size(const std::string& path, uint64_t& size);
// The path of an open descriptor; empty for a negative one, a pipe or a
// socket.
std::string get_handle_path(int fd);
// The text of a symbolic link (relative targets as written); empty for
// anything that is not a link.
std::string read_link_target(const std::string& path);
// Where a link leads: an absolute target as it is; a relative one resolved
// against the link's folder ("a/b/lnk" -> "../y" gives "a/y"). A path that is
// not a link gives itself when it is absolute or exists; a relative one that
// does not exist is looked up on the search path (search_file), empty when
// not found.
std::string resolve_link(const std::string& path);
// Total bytes and bytes available to the calling user on the volume of the
// path; a path whose folders do not exist yet climbs to the nearest existing
// folder. An empty path means the current folder. False when nothing exists.
bool get_disk_free_space(const std::string& path, uint64_t& total_bytes, uint64_t& free_bytes);

}  // namespace orvid::fs
