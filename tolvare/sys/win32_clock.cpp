#include <windows.h>

#include "clock.h"

namespace tolvare {

Date SystemClock::today() {
  SYSTEMTIME now;
  GetLocalTime(&now);
  return Date{now.wYear, now.wMonth, now.wDay};
}

}  // namespace tolvare
