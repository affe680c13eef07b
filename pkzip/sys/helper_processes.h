// Helper processes, as a seam: copies of the archiver's process that run
// work which may end a process (a library that calls exit() or writes
// through a null pointer when an allocation fails), so that it cannot end
// the archiver itself.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <vector>

namespace tolvare {

// One helper. It answers each request with what its `serve` gives for it,
// in its own memory; one thread asks it at a time.
class HelperProcess {
 public:
  using Serve = std::function<std::vector<unsigned char>(std::span<const unsigned char> request)>;
  // Ends the helper (it sees the end of its requests) and waits for it.
  virtual ~HelperProcess() = default;
  // The answer to `request`; false when the helper has ended (it failed,
  // or was killed), and from then on.
  virtual bool ask(std::span<const unsigned char> request, std::vector<unsigned char>& answer) = 0;
  // Ends the helper at once, whatever it is doing: an ask() under way on
  // another thread returns false, as does every later one. It holds only
  // its own copy of its work, so nothing but that work is lost. Safe from
  // any thread; the destructor still waits for it.
  virtual void stop() = 0;
};

class HelperProcesses {
 public:
  virtual ~HelperProcesses() = default;

  // A helper process that answers with `serve`; nullptr when the system
  // gives no process (or the seam has none, as by default: Windows, whose
  // build has no cache). Start helpers while no other thread runs: the
  // helper is a copy of the calling thread alone, and is killed when that
  // thread ends, so it never outlives the archiver. It takes the ending
  // signals at their default action, removing nothing, and makes no core
  // file. By value: a helper keeps its own copy.
  // NOLINTNEXTLINE(performance-unnecessary-value-param)
  virtual std::unique_ptr<HelperProcess> start_helper(HelperProcess::Serve serve) {
    (void)serve;
    return nullptr;
  }
};

}  // namespace tolvare
