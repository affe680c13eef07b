#include "heap_tuning.h"

namespace tolvare {

void HeapTuning::set_heap() {
  if (set_) return;
  set_ = true;
  // Where the system has no such settings the heaps stay as they are.
  if (machine_.memory_limited()) static_cast<void>(machine_.share_one_heap(kMappedFrom));
}

std::thread HeapTuning::start(std::function<void()> body) {
  set_heap();
  return machine_.start(std::move(body));
}

bool HeapTuning::memory_available(std::uint64_t bytes) {
  set_heap();
  return machine_.memory_available(bytes);
}

std::unique_ptr<StartedHelper> HeapTuning::start_helper(Body body) {
  set_heap();
  return helpers_.start_helper(std::move(body));
}

}  // namespace tolvare
