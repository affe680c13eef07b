// A CPU clock for the archiver's tests (cpu_clock.h) that the test moves:
// every reading moves it on by `step` CPU seconds, none by default. A
// perfecting job, whose helper reads it as it begins and as it ends, then
// costs one step, and a call spends what its plan expects and no more,
// however fast the machine, under the sanitizers or under emulation.
#pragma once

#include <atomic>

#include "cpu_clock.h"
#include "stream_perfecting.h"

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

// The clock of the runs that perfect, but need not perfect the whole
// plan: each reading moves it on by the budget's floor, so that a call
// (whose budget on a board of under a megabyte is at most 1.08 floors)
// begins the first job of its plan, expected to take at most half a floor,
// and finds no room for another at its next reading. Every such run then
// perfects one file, the first of its plan, whatever the machine.
inline SteppedCpuClock& one_job_clock() {
  static SteppedCpuClock clock(kBudgetFloor);
  return clock;
}

// The clock of the runs that look at what a night reads and writes, not at
// what it perfects: each reading moves it on by far more than any budget,
// so that a call begins none of its plan's jobs.
inline SteppedCpuClock& no_job_clock() {
  static SteppedCpuClock clock(1e6);
  return clock;
}

}  // namespace tolvare::testing
