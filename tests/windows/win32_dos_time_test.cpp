// Entry times on Windows: local time by the zone's rules for each date,
// daylight saving time included, run in Berlin's zone (TZ, which Wine
// follows), and the DOS range's ends.

#include <gtest/gtest.h>

#include "dos_time.h"

namespace tolvare {
namespace {

struct Case {
  const char* what;
  std::int64_t time;  // seconds since 1970, UTC
  int year, month, day, hour, minute, second;
};

TEST(Win32DosTime, LocalTimeOfEachDate) {
  const Case cases[] = {
      {"winter: UTC+1", 1705320000, 2024, 1, 15, 13, 0, 0},  // 2024-01-15 12:00:00 UTC
      {"summer: UTC+2", 1721044800, 2024, 7, 15, 14, 0, 0},  // 2024-07-15 12:00:00 UTC
      {"an odd second rounds down", 1705320001, 2024, 1, 15, 13, 0, 0},
      {"the last second before 2000", 946681199, 1999, 12, 31, 23, 59, 58},
      {"before 1980: its first day", 0, 1980, 1, 1, 0, 0, 0},
      {"before 1601 too", -20'000'000'000, 1980, 1, 1, 0, 0, 0},
      {"after 2107: its last second", 5'000'000'000, 2107, 12, 31, 23, 59, 58},
  };
  for (const Case& c : cases) {
    const DosTime dos = to_dos_time(c.time);
    EXPECT_EQ(dos.date >> 9, c.year - 1980) << c.what;
    EXPECT_EQ((dos.date >> 5) & 15, c.month) << c.what;
    EXPECT_EQ(dos.date & 31, c.day) << c.what;
    EXPECT_EQ(dos.time >> 11, c.hour) << c.what;
    EXPECT_EQ((dos.time >> 5) & 63, c.minute) << c.what;
    EXPECT_EQ((dos.time & 31) * 2, c.second) << c.what;
  }
}

}  // namespace
}  // namespace tolvare
