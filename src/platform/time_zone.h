// src/platform/time_zone.h
#pragma once
#include <cstdint>

namespace orvid::platform {

// The local time zone of the process (TZ, else the system's), with its rules
// for every date. Reentrant (localtime_r, mktime).

// The zone's offset from UTC in seconds at the UTC moment unix_sec (daylight
// saving included when it applied then); 0 when it cannot be read.
int64_t zone_offset_at(int64_t unix_sec);

// A local wall-clock time, given as seconds counted as if it were UTC, to the
// UTC moment it names under the zone's rule for that date. A time that
// happens twice (when clocks go back) gives one of the two; a time that is
// skipped (when clocks go forward) is read with the offset before the change.
// False when the system cannot convert it.
bool local_wall_to_utc(int64_t wall_sec, int64_t& unix_sec);

}  // namespace orvid::platform
