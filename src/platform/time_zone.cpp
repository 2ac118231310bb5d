/*
 * Converts between UTC and local wall-clock seconds through the C library's zone rules.
 */
#include "platform/time_zone.h"

#include <cerrno>
#include <ctime>

namespace orvid::platform {

int64_t zone_offset_at(int64_t unix_sec) {
    time_t t = static_cast<time_t>(unix_sec);
    tm local{};
    if (!localtime_r(&t, &local)) return 0;
    return local.tm_gmtoff;
}

bool local_wall_to_utc(int64_t wall_sec, int64_t& unix_sec) {
    time_t t = static_cast<time_t>(wall_sec);
    tm fields{};
    if (!gmtime_r(&t, &fields)) return false;
    // -1 lets mktime decide whether daylight saving applies on that date.
    fields.tm_isdst = -1;
    // -1 is also a valid result, one second before 1970 UTC, so errno tells failure apart.
    errno = 0;
    const time_t r = mktime(&fields);
    if (r == static_cast<time_t>(-1) && errno != 0) return false;
    unix_sec = r;
    return true;
}

}  // namespace orvid::platform
