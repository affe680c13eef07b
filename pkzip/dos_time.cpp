#include "dos_time.h"

#include <time.h>

namespace tolvare {
namespace {

// Seconds since the epoch of a local time, by mktime; -1 when the system
// cannot say.
std::int64_t local_time(int year, int month, int day, int hour, int minute, int second) {
  struct tm fields = {};
  fields.tm_year = year - 1900;
  fields.tm_mon = month - 1;
  fields.tm_mday = day;
  fields.tm_hour = hour;
  fields.tm_min = minute;
  fields.tm_sec = second;
  fields.tm_isdst = -1;
  return static_cast<std::int64_t>(mktime(&fields));
}

}  // namespace

std::int64_t clamp_to_dos_time(std::int64_t time) {
  const std::int64_t earliest = local_time(1980, 1, 1, 0, 0, 0);
  const std::int64_t latest = local_time(2107, 12, 31, 23, 59, 58);
  if (time < earliest) return earliest;
  if (latest != -1 && time > latest) return latest;
  return time;
}

}  // namespace tolvare
