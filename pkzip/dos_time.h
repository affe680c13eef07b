// Times as DOS dates can hold them.
//
// A ZIP entry's time is a DOS date and time in local time, which exists
// only from 1980-01-01 00:00:00 to 2107-12-31 23:59:58. libzip converts a
// time outside that range into a wrong date (an early year is raised to
// 1980 keeping the month and day; a late one wraps), so times are clamped
// to the range first.
#pragma once

#include <cstdint>

namespace tolvare {

// `time` (seconds since the epoch), moved into the DOS range of the local
// time zone when it lies outside.
std::int64_t clamp_to_dos_time(std::int64_t time);

}  // namespace tolvare
