// What stat(2) says of a file's time becomes the facts' nanoseconds and
// whole seconds: rounded down before 1970 as after, and a time beyond what
// nanoseconds hold at the nearer end rather than wrapped to the other.
#include "file_facts.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdint>
#include <limits>

#include "posix_calls.h"

namespace tolvare {
namespace {

struct StatTime {
  std::int64_t seconds;
  long nanoseconds;
  std::int64_t mtime;  // as FileFacts gives it
};

TEST(FileFacts, TheModificationTimeInSecondsRoundsDownAndNeverWraps) {
  constexpr std::int64_t kMost = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kLeast = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t kYear2300 = 10'413'792'000;
  constexpr StatTime kTimes[] = {
      {0, 0, 0},
      {1'700'000'000, 999'999'999, 1'700'000'000},
      {-1, 999'999'999, -1},  // 1969-12-31 23:59:59.999999999
      {-1, 0, -1},
      {-2, 1, -2},
      {kYear2300, 0, kMost / 1'000'000'000},
      {-kYear2300, 0, kLeast / 1'000'000'000 - 1},
  };
  for (const StatTime& time : kTimes) {
    struct stat info = {};
    info.st_mode = S_IFREG | 0600;
    info.st_mtim.tv_sec = static_cast<time_t>(time.seconds);
    info.st_mtim.tv_nsec = time.nanoseconds;
    const FileFacts facts = posix::facts_of(info);
    EXPECT_EQ(facts.mtime(), time.mtime) << time.seconds << " s " << time.nanoseconds << " ns";
    EXPECT_EQ(facts.modified_ns >= 0, time.seconds >= 0) << time.seconds;
  }
}

}  // namespace
}  // namespace tolvare
