// Runs a scenario once for every call of one kind that it makes, with that
// call failing: the first, then the second, and so on, until a run makes
// fewer calls of the kind than the one chosen to fail. That last run meets
// no fault, and is checked as a run that goes through.
#pragma once

#include <climits>
#include <functional>

#include <gtest/gtest.h>

#include "faulty_file_system.h"

namespace tolvare::testing {

// How long the chosen fault lasts.
enum class Lasting {
  kOnce,        // only the N-th call fails: a full disk that clears again
  kFromThenOn,  // the N-th call and every later one of its kind fail
};

// One run of the scenario: the file system whose N-th call of the kind fails.
struct FaultRun {
  FaultyFileSystem system;
  FaultyFileSystem::Call call;
  int n;

  // Whether the run made that many calls of the kind, and so met the fault.
  bool met() const { return system.calls(call) >= n; }
};

// Calls `run` for N = 1, 2, ... with the N-th call of `fault.call` failing
// as `fault` says; `run` makes its run on `r.system` and checks it.
inline void fail_each_call_in_turn(FaultyFileSystem::Fault fault, Lasting lasting,
                                   const std::function<void(FaultRun& r)>& run) {
  // No scenario comes near it: it only keeps a run that never stops
  // calling from looping for ever.
  constexpr int kMostCalls = 10000;
  for (int n = 1; n <= kMostCalls; ++n) {
    fault.from = n;
    fault.until = lasting == Lasting::kOnce ? n : INT_MAX;
    FaultRun r{FaultyFileSystem({fault}), fault.call, n};
    run(r);
    if (!r.met()) return;
  }
  ADD_FAILURE() << "a run made more than " << kMostCalls << " calls of one kind";
}

}  // namespace tolvare::testing
