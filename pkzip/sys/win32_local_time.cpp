#include <windows.h>

#include <cerrno>

#include "local_time.h"

namespace tolvare {

Result<SystemError, std::tm> to_local_time(std::int64_t seconds) {
  // FILETIME counts 100 ns from 1601-01-01, 11,644,473,600 s before 1970.
  constexpr std::int64_t kEpochOffset = 11'644'473'600;
  constexpr std::int64_t kTicks = 10'000'000;
  constexpr std::int64_t kLatest = 0x7FFF'FFFF'FFFF'FFFF / kTicks - kEpochOffset;
  if (seconds < -kEpochOffset || seconds > kLatest) return SystemError{EOVERFLOW};
  const std::uint64_t ticks = static_cast<std::uint64_t>(seconds + kEpochOffset) * kTicks;
  const FILETIME file_time = {static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
  SYSTEMTIME universal, here;
  // The zone's rules for that date, daylight saving time included, where a
  // file time's own conversion would apply today's offset to every date.
  if (!FileTimeToSystemTime(&file_time, &universal) ||
      !SystemTimeToTzSpecificLocalTime(nullptr, &universal, &here)) {
    return SystemError{EOVERFLOW};
  }
  std::tm local = {};
  local.tm_year = here.wYear - 1900;
  local.tm_mon = here.wMonth - 1;
  local.tm_mday = here.wDay;
  local.tm_hour = here.wHour;
  local.tm_min = here.wMinute;
  local.tm_sec = here.wSecond;
  return local;
}

}  // namespace tolvare
