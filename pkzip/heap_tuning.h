// The heap's settings under a memory limit, as the run holds its machine
// to them: once, before the first thread or helper starts and before the
// first probe of memory_available(), the threads are to share one heap,
// and blocks from kMappedFrom on are to be mappings of their own.
//
// Why: glibc gives a thread its own heap at its first allocation,
// reserving 64 MB of address space for it when that much is free, which
// would take, at a moment timing decides, what the probes of
// memory_available() found free; so the threads share the one heap. And
// large blocks stay mappings of their own, given back as they are freed
// (glibc would raise that bound to the largest block freed, and keep such
// blocks in the heap, where only it can reuse them), so that the address
// space the work is done with is free again for what comes after it: a
// helper process starts as large as the archiver is. Without a limit the
// heap is left as it is.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <thread>

#include "archiver_system.h"

namespace tolvare {

inline constexpr std::size_t kMappedFrom = 128 << 10;

// The machine and the helper processes of `system`, each call made once
// the heap is set.
class HeapTuning : public Machine, public HelperProcesses {
 public:
  explicit HeapTuning(const ArchiverSystem& system)
      : machine_(system.machine), helpers_(system.helpers) {}

  // `system` with this one in place of its machine and its helpers.
  ArchiverSystem tuned(const ArchiverSystem& system) {
    return {system.names, system.files, system.cache, *this, *this, system.environment};
  }

  std::thread start(std::function<void()> body) override;
  bool memory_available(std::uint64_t bytes) override;
  unsigned usable_cores() override { return machine_.usable_cores(); }
  void give_back_free_memory() override { machine_.give_back_free_memory(); }
  bool memory_limited() override { return machine_.memory_limited(); }
  bool share_one_heap(std::size_t mapped_from) override {
    return machine_.share_one_heap(mapped_from);
  }
  // NOLINTNEXTLINE(performance-unnecessary-value-param)
  std::unique_ptr<StartedHelper> start_helper(Body body) override;

 private:
  void set_heap();

  Machine& machine_;
  HelperProcesses& helpers_;
  bool set_ = false;
};

}  // namespace tolvare
