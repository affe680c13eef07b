// The machine on a POSIX system (machine.h): the cores of the process's
// CPU affinity, threads, and the memory that a limit on the address space
// or the data segment leaves.
#pragma once

#include "machine.h"

namespace tolvare {

class PosixMachine : public Machine {
 public:
  unsigned usable_cores() override;
  // The signals that end the process are never delivered to a thread this
  // starts, so the one that made the temporary file handles them
  // (posix_ending_signals.h); the thread has a stack of 1 MB, whatever
  // RLIMIT_STACK says.
  std::thread start(std::function<void()> body) override;
  bool memory_available(std::uint64_t bytes) override;
  void give_back_free_memory() override;
  bool memory_limited() override;
  bool share_one_heap(std::size_t mapped_from) override;
};

}  // namespace tolvare
