/*
 * Adds up the user and system time of this process and its children.
 */
#include "posix_cpu_clock.h"

#include <sys/resource.h>

namespace tolvare {
namespace {

double seconds_of(int who) {
  struct rusage usage = {};
  if (getrusage(who, &usage) != 0) return 0;
  const auto seconds = [](const struct timeval& time) {
    return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_usec) * 1e-6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

}  // namespace

double PosixCpuClock::cpu_seconds() {
  // Children count only once they have ended and been waited for.
  return seconds_of(RUSAGE_SELF) + seconds_of(RUSAGE_CHILDREN);
}

}  // namespace tolvare
