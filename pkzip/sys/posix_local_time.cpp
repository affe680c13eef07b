#include <time.h>

#include "local_time.h"

namespace tolvare {

bool to_local_time(std::int64_t seconds, std::tm& local) {
  const time_t time = static_cast<time_t>(seconds);
  return localtime_r(&time, &local) != nullptr;
}

}  // namespace tolvare
