// The CPU clock on Windows: GetProcessTimes() of the process. The Windows
// build starts no helper process, so there are no children to count.
#pragma once

#include "cpu_clock.h"

namespace tolvare {

class Win32CpuClock : public CpuClock {
 public:
  double cpu_seconds() override;
};

}  // namespace tolvare
