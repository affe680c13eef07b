#include <time.h>

#include <cerrno>

#include "local_time.h"

namespace tolvare {

Result<SystemError, std::tm> to_local_time(std::int64_t seconds) {
  const time_t time = static_cast<time_t>(seconds);
  std::tm local = {};
  if (localtime_r(&time, &local) == nullptr) return SystemError{EOVERFLOW};
  return local;
}

}  // namespace tolvare
