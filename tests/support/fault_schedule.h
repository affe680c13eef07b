// The faults a fake seam injects, and its count of the calls of each kind:
// the N-th call of a kind (counting from 1) meets the first fault of that
// kind whose range [from, until] holds N. Every fake of a program's seam
// counts and fails its calls through one of these, so that a test names a
// fault the same way whichever seam it is put in.
#pragma once

#include <map>
#include <utility>
#include <vector>

namespace tolvare::testing {

// Fault: a struct with `call` (the kind of call), `from` and `until`.
template <typename Fault>
class FaultSchedule {
 public:
  using Call = decltype(Fault::call);

  explicit FaultSchedule(std::vector<Fault> faults = {}) : faults_(std::move(faults)) {}

  // How many calls of the kind have been counted.
  int calls(Call call) const {
    auto it = counts_.find(call);
    return it == counts_.end() ? 0 : it->second;
  }

  // Counts one more call of the kind: the fault it meets, or nullptr.
  const Fault* next(Call call) {
    const int n = ++counts_[call];
    for (const Fault& fault : faults_) {
      if (fault.call == call && n >= fault.from && n <= fault.until) return &fault;
    }
    return nullptr;
  }

 private:
  std::vector<Fault> faults_;
  std::map<Call, int> counts_;
};

}  // namespace tolvare::testing
