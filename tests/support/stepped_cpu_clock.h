// A CPU clock for the archiver's tests (cpu_clock.h) that the test moves:
// every reading moves it on by `step` CPU seconds, none by default. A
// perfecting job, whose helper reads it as it begins and as it ends, then
// costs one step, and a call spends what its plan expects and no more,
// however fast the machine, under the sanitizers or under emulation.
#pragma once

#include <atomic>

#include "cpu_clock.h"

namespace tolvare::testing {

class SteppedCpuClock : public CpuClock {
 public:
  explicit SteppedCpuClock(double step = 0) : step_(step) {}
  double cpu_seconds() override { return now_.fetch_add(step_) + step_; }

 private:
  double step_;
  std::atomic<double> now_ = 0;
};

// The clock of the runs that do not look at what perfecting spends.
inline SteppedCpuClock& still_clock() {
  static SteppedCpuClock clock;
  return clock;
}

}  // namespace tolvare::testing
