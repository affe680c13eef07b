// The CPU time the archiver has used, as a seam of its own: perfecting
// spends a budget of CPU seconds (stream_perfecting.h), and reads here what
// it has spent; tests put a clock in its place that they move, so that no
// test depends on how fast the machine is.
#pragma once

namespace tolvare {

class CpuClock {
 public:
  virtual ~CpuClock() = default;
  // The CPU seconds, user and system, that this process and the children
  // it has waited for have used since it began; in a helper process
  // (helper_processes.h), its own since it was started. Safe from any
  // thread.
  virtual double cpu_seconds() = 0;
};

}  // namespace tolvare
