/*
 * Converts between three time forms (file times, date-time doubles and the system's time stamps)
 * and applies them to files, next to helpers for sizes, links and free space. Conversions meet in
 * one middle form, signed milliseconds since 1970 in UTC, so zone shifts and range checks sit in
 * two private functions, one for each direction. The path and descriptor routines hand the system
 * work to the platform layer and turn its status into a bool, a zero or an empty string. Nothing
 * here keeps state between calls.
 */
#include "fs/file_times.h"

#include <sys/stat.h>

#include <cmath>
#include <limits>

#include "base/exception.h"
#include "fs/known_folders.h"
#include "platform/time_zone.h"

namespace orvid::fs {

namespace {

constexpr int64_t kMsPerDay = 86400000;
// Days from 1899-12-30 to 1970-01-01, and milliseconds from 1601-01-01 to
// 1970-01-01.
constexpr int64_t kDaysTo1970 = 25569;
constexpr int64_t kMs1601To1970 = 11644473600000LL;
// Day numbers of 0001-01-01 and 9999-12-31 counted from 1899-12-30.
constexpr int64_t kFirstDay = -693593;
constexpr int64_t kLastDay = 2958465;

// Rounds toward minus infinity, where C++ division rounds toward zero. Moments before 1970 need
// this: -1 ms must fall in second -1 with 999 ms left over, not in second 0 with a negative rest.
int64_t floor_div(int64_t a, int64_t b) {
    int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

double unix_ms_to_datetime(int64_t unix_ms, bool local) {
    // The zone offset is looked up with the UTC second, so this must happen before the value is
    // shifted.
    if (local) unix_ms += platform::zone_offset_at(floor_div(unix_ms, 1000)) * 1000;
    const int64_t m = unix_ms + kDaysTo1970 * kMsPerDay;
    const int64_t day = floor_div(m, kMsPerDay);
    // The 0 returned here is also the valid date-time 1899-12-30 00:00, so a caller cannot tell
    // the two apart.
    if (day < kFirstDay || day > kLastDay) return 0;
    const double time = static_cast<double>(m - day * kMsPerDay) / kMsPerDay;
    // Before day 0 the fraction is subtracted. For 1899-12-29 06:00, m is -64800000, day is -1 and
    // time is 0.25, which gives -1.25.
    return day >= 0 ? static_cast<double>(day) + time : static_cast<double>(day) - time;
}

// The reverse of unix_ms_to_datetime; unix_ms is written only on success.
bool datetime_to_unix_ms(double dt, bool local, int64_t& unix_ms) {
    if (!std::isfinite(dt)) return false;
    const double day_d = std::trunc(dt);
    // The range is checked while the day is still a double, because casting a value too large for
    // int64_t is undefined.
    if (day_d < kFirstDay || day_d > kLastDay) return false;
    const int64_t day = static_cast<int64_t>(day_d);
    // The fraction counts forward whatever the sign: -1.25 gives day -1 plus 21600000 ms. A
    // fraction that rounds up to a full 86400000 ms simply carries into the next day in the sum
    // below.
    const int64_t ms = std::llround(std::fabs(dt - day_d) * kMsPerDay);
    const int64_t m = day * kMsPerDay + ms;
    int64_t u = m - kDaysTo1970 * kMsPerDay;
    if (local) {
        // The zone lookup works in whole seconds, so the milliseconds are set aside and added back
        // afterwards.
        const int64_t wall_sec = floor_div(u, 1000);
        const int64_t frac_ms = u - wall_sec * 1000;
        int64_t utc_sec;
        if (!platform::local_wall_to_utc(wall_sec, utc_sec)) return false;
        u = utc_sec * 1000 + frac_ms;
    }
    unix_ms = u;
    return true;
}

int64_t timespec_ms(const platform::TimeSpec& ts) { return ts.sec * 1000 + ts.nsec / 1000000; }

// Flooring keeps the nanoseconds non-negative: -1 ms becomes second -1 and 999000000 ns.
platform::TimeSpec ms_timespec(int64_t unix_ms) {
    const int64_t sec = floor_div(unix_ms, 1000);
    return platform::TimeSpec{sec, static_cast<uint32_t>((unix_ms - sec * 1000) * 1000000)};
}

// An absent value counts as success with given false and ts left unset; only a value that cannot
// be converted gives false.
bool to_optional_timespec(std::optional<double> dt, bool local, platform::TimeSpec& ts, bool& given) {
    given = dt.has_value();
    if (!given) return true;
    return datetime_to_timespec(*dt, local, ts);
}

}  // namespace

double filetime_to_datetime(uint64_t filetime, bool local) {
    if (filetime > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
        throw base::EConvertError("Invalid file time");
    // One millisecond is 10000 intervals of 100 ns; the remainder is dropped.
    const int64_t ms = static_cast<int64_t>(filetime / 10000);
    return unix_ms_to_datetime(ms - kMs1601To1970, local);
}

uint64_t datetime_to_filetime(double datetime, bool local) {
    int64_t unix_ms;
    if (!datetime_to_unix_ms(datetime, local, unix_ms)) return 0;
    const int64_t ms = unix_ms + kMs1601To1970;
    // Dates before 1601 pass the range check above but have no file time, and the unsigned cast
    // would turn them into huge values.
    if (ms < 0) return 0;
    return static_cast<uint64_t>(ms) * 10000;
}

double timespec_to_datetime(const platform::TimeSpec& ts, bool local) {
    return unix_ms_to_datetime(timespec_ms(ts), local);
}

bool datetime_to_timespec(double datetime, bool local, platform::TimeSpec& ts) {
    int64_t unix_ms;
    if (!datetime_to_unix_ms(datetime, local, unix_ms)) return false;
    ts = ms_timespec(unix_ms);
    return true;
}

double local_to_utc_datetime(double local_datetime) {
    int64_t unix_ms;
    if (!datetime_to_unix_ms(local_datetime, true, unix_ms)) return 0;
    return unix_ms_to_datetime(unix_ms, false);
}

double utc_to_local_datetime(double utc_datetime) {
    int64_t unix_ms;
    if (!datetime_to_unix_ms(utc_datetime, false, unix_ms)) return 0;
    return unix_ms_to_datetime(unix_ms, true);
}

bool get_file_times(const std::string& path, double& creation, double& last_access, double& last_write,
                    double& change, bool local, bool follow_links) {
    creation = last_access = last_write = change = 0;
    platform::NodeStat st;
    if (platform::stat_node(path, follow_links, st) != 0) return false;
    // Without a birth time the earlier of mtime and ctime stands in for it.
    platform::TimeSpec birth = st.has_btime ? st.btime : (timespec_ms(st.mtime) <= timespec_ms(st.ctime) ? st.mtime : st.ctime);
    creation = timespec_to_datetime(birth, local);
    last_access = timespec_to_datetime(st.atime, local);
    last_write = timespec_to_datetime(st.mtime, local);
    change = timespec_to_datetime(st.ctime, local);
    return true;
}

double get_file_creation_time(const std::string& path) {
    double c, a, w, ch;
    if (!get_file_times(path, c, a, w, ch, true, true)) return 0;
    return c;
}

bool set_file_times(const std::string& path, std::optional<double> /*creation*/, std::optional<double> last_access,
                    std::optional<double> last_write, std::optional<double> /*change*/, bool local,
                    bool follow_links) {
    platform::TimeSpec a, w;
    bool has_a, has_w;
    // Both values are converted before the file is touched, so one bad date leaves both times as
    // they were.
    if (!to_optional_timespec(last_access, local, a, has_a) || !to_optional_timespec(last_write, local, w, has_w))
        return false;
    if (!has_a && !has_w) return false;
    // A null pointer marks a time that was not given.
    return platform::set_node_times(path, has_a ? &a : nullptr, has_w ? &w : nullptr, follow_links) == 0;
}

bool set_file_times_by_handle(int fd, std::optional<double> /*creation*/, std::optional<double> last_access,
                              std::optional<double> last_write, std::optional<double> /*change*/, bool local) {
    if (fd < 0) return false;
    platform::TimeSpec a, w;
    bool has_a, has_w;
    if (!to_optional_timespec(last_access, local, a, has_a) || !to_optional_timespec(last_write, local, w, has_w))
        return false;
    if (!has_a && !has_w) return false;
    return platform::set_fd_times(fd, has_a ? &a : nullptr, has_w ? &w : nullptr) == 0;
}

// Creation and change times are passed along but ignored by the callee, so an info holding only
// those two gives false.
bool set_file_times_from_info(int fd, const TPathInformation& info) {
    auto pick = [&](ENodeInfo f, double v) -> std::optional<double> {
        return info.Available.has(f) ? std::optional<double>(v) : std::nullopt;
    };
    return set_file_times_by_handle(fd, pick(ninf_creationtime, info.CreationTime),
                                    pick(ninf_lastaccesstime, info.LastAccessTime),
                                    pick(ninf_lastwritetime, info.LastWriteTime),
                                    pick(ninf_lastchangetime, info.LastChangeTime), true);
}

uint64_t get_file_size(const std::string& path) {
    uint64_t size = 0;
    return try_get_file_size(path, size) ? size : 0;
}

bool try_get_file_size(const std::string& path, uint64_t& size) {
    size = 0;
    if (path.empty()) return false;
    platform::NodeStat st;
    if (platform::stat_node(path, true, st) != 0) return false;
    size = S_ISDIR(st.mode) ? 0 : st.size;
    return true;
}

std::string get_handle_path(int fd) { return platform::fd_path(fd); }

std::string read_link_target(const std::string& path) {
    std::string target;
    if (platform::read_link(path, target) != 0) return {};
    return target;
}

// Follows a single link; the result may itself be a link.
std::string resolve_link(const std::string& path) {
    const std::string t = read_link_target(path);
    if (t.empty()) {
        if (is_absolute_path(path)) return path;
        platform::NodeStat st;
        if (platform::stat_node(path, false, st) == 0) return path;
        return search_file(path);
    }
    if (is_absolute_path(t)) return t;
    std::vector<std::string> parts;
    const EPathKind kind = split_path_components(path, parts);
    // Drops the link's own name so that the target's parts are appended to its folder: "a/b/lnk"
    // leaves a, b, and "../y" then leads to "a/y".
    if (!parts.empty()) parts.pop_back();
    split_path_components(t, parts);
    return join_path_components(parts, kind);
}

bool get_disk_free_space(const std::string& path, uint64_t& total_bytes, uint64_t& free_bytes) {
    total_bytes = free_bytes = 0;
    std::string_view trimmed(path);
    while (!trimmed.empty() && trimmed.front() == ' ') trimmed.remove_prefix(1);
    while (!trimmed.empty() && trimmed.back() == ' ') trimmed.remove_suffix(1);
    std::string p = platform::current_dir();
    if (!trimmed.empty()) p = is_absolute_path(trimmed) ? std::string(trimmed) : combine_path(p, trimmed);
    while (!p.empty() && !directory_exists(p, true)) {
        std::string up = extract_file_dir(exclude_trailing_delimiters(p), true);
        // A path that is its own parent cannot climb further; without this check the loop would
        // never end.
        if (up == p) return false;
        p = up;
    }
    if (p.empty()) return false;
    return platform::volume_space(p, total_bytes, free_bytes) == 0;
}

}  // namespace orvid::fs
