// Times as ZIP entries hold them (APPNOTE.TXT 4.4.6): a DOS date and time in
// local time, in MS-DOS's packed format (as Microsoft documents it for
// DosDateTimeToFileTime), which exist only from 1980-01-01 00:00:00 to
// 2107-12-31 23:59:58, in steps of two seconds. Times outside that range are
// clamped to it; an odd second is rounded down, as DOS does.
#pragma once

#include <cstdint>

namespace tolvare {

struct DosTime {
  std::uint16_t time = 0;  // hour << 11 | minute << 5 | second / 2
  std::uint16_t date = 0;  // (year - 1980) << 9 | month << 5 | day
};

// `time` (seconds since the epoch) in the local time zone.
DosTime to_dos_time(std::int64_t time);

}  // namespace tolvare
