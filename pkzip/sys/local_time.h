// The system's conversion of a time to the local time zone, the one call
// of the DOS times (dos_time.h) that each system makes its own way.
#pragma once

#include <cstdint>
#include <ctime>

#include "result.h"

namespace tolvare {

// The local calendar fields of `seconds` since the epoch (tm_year, tm_mon,
// tm_mday, tm_hour, tm_min, tm_sec); EOVERFLOW where the system cannot
// convert that time.
[[nodiscard]] Result<SystemError, std::tm> to_local_time(std::int64_t seconds);

}  // namespace tolvare
