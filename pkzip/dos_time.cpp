#include "dos_time.h"

#include "local_time.h"

#include <algorithm>

namespace tolvare {
namespace {

constexpr int kFirstYear = 1980;
constexpr int kLastYear = 2107;

DosTime of_fields(const std::tm& local) {
  const int year = local.tm_year + 1900;
  if (year < kFirstYear) return {0, static_cast<std::uint16_t>(1 << 5 | 1)};  // 1980-01-01 00:00
  if (year > kLastYear) {
    return {static_cast<std::uint16_t>(23 << 11 | 59 << 5 | 29),
            static_cast<std::uint16_t>((kLastYear - kFirstYear) << 9 | 12 << 5 | 31)};
  }
  const int second = std::min(local.tm_sec, 59);  // a leap second stays in its minute
  return {static_cast<std::uint16_t>(local.tm_hour << 11 | local.tm_min << 5 | second / 2),
          static_cast<std::uint16_t>((year - kFirstYear) << 9 | (local.tm_mon + 1) << 5 |
                                     local.tm_mday)};
}

}  // namespace

DosTime to_dos_time(std::int64_t time) {
  const Result<SystemError, std::tm> local = to_local_time(time);
  if (local.succeeded()) return of_fields(local.value());
  // Beyond what the system converts: the nearer end of the range.
  std::tm end = {};
  end.tm_year = time < 0 ? kFirstYear - 1 - 1900 : kLastYear + 1 - 1900;
  return of_fields(end);
}

}  // namespace tolvare
