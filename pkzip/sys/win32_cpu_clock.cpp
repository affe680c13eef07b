#include "win32_cpu_clock.h"

#include <windows.h>

namespace tolvare {
namespace {

// A FILETIME counts 100-nanosecond units.
double seconds_of(const FILETIME& time) {
  const ULONGLONG units = (static_cast<ULONGLONG>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
  return static_cast<double>(units) * 1e-7;
}

}  // namespace

double Win32CpuClock::cpu_seconds() {
  FILETIME created, exited, kernel, user;
  if (!GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user)) return 0;
  return seconds_of(kernel) + seconds_of(user);
}

}  // namespace tolvare
