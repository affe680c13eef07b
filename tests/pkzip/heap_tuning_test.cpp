// The heap is set once under a memory limit, before anything that the
// setting is for: a thread, a helper, a probe of the memory left.
#include "heap_tuning.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "posix_archiver_system.h"

namespace tolvare {
namespace {

// A machine and helpers that say what was asked of them, in order.
class Recording : public Machine, public HelperProcesses {
 public:
  explicit Recording(bool limited) : limited_(limited) {}
  std::thread start(std::function<void()> body) override {
    calls.push_back("start");
    return std::thread(std::move(body));
  }
  bool memory_available(std::uint64_t) override {
    calls.push_back("probe");
    return true;
  }
  unsigned usable_cores() override { return 1; }
  bool memory_limited() override { return limited_; }
  bool share_one_heap(std::size_t mapped_from) override {
    calls.push_back("heap " + std::to_string(mapped_from));
    return true;
  }
  std::unique_ptr<StartedHelper> start_helper(Body) override {
    calls.push_back("helper");
    return nullptr;
  }
  std::vector<std::string> calls;

 private:
  bool limited_;
};

TEST(HeapTuning, UnderAMemoryLimitTheHeapIsSetOnceBeforeTheFirstUse) {
  const std::function<void(Machine&, HelperProcesses&)> first_uses[] = {
      [](Machine& m, HelperProcesses&) { m.start([] {}).join(); },
      [](Machine& m, HelperProcesses&) { static_cast<void>(m.memory_available(1)); },
      [](Machine&, HelperProcesses& h) {
        static_cast<void>(h.start_helper([](HelperConnection&) { return 0; }));
      },
  };
  for (const bool limited : {true, false}) {
    for (std::size_t first = 0; first < std::size(first_uses); ++first) {
      SCOPED_TRACE(std::to_string(limited) + " " + std::to_string(first));
      Recording system(limited);
      PosixArchiverSystem real;
      const ArchiverSystem plain{real.names(), real.files, real.cache,
                                 system,       system,     real.environment};
      HeapTuning tuning(plain);
      const ArchiverSystem tuned = tuning.tuned(plain);
      first_uses[first](tuned.machine, tuned.helpers);
      for (const auto& use : first_uses) use(tuned.machine, tuned.helpers);
      // The first use, then each once more; the heap before them all.
      ASSERT_EQ(system.calls.size(), limited ? 5u : 4u);
      EXPECT_EQ(std::count(system.calls.begin(), system.calls.end(), "heap 131072"),
                limited ? 1 : 0);
      if (limited) {
        EXPECT_EQ(system.calls.front(), "heap 131072");
      }
    }
  }
}

}  // namespace
}  // namespace tolvare
