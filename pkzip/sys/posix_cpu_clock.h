// The CPU clock on POSIX: getrusage() of the process and of its children.
#pragma once

#include "cpu_clock.h"

namespace tolvare {

class PosixCpuClock : public CpuClock {
 public:
  double cpu_seconds() override;
};

}  // namespace tolvare
