// Helper processes, as a seam: copies of the archiver's process that run
// work which may end a process (a library that calls exit() or writes
// through a null pointer when an allocation fails), so that it cannot end
// the archiver itself. The seam starts them and connects them to the
// archiver; what passes over the connection is the caller's
// (helper_process.h).
#pragma once

#include <functional>
#include <memory>
#include <span>

#include "result.h"

namespace tolvare {

// One end of the connection between the archiver and a helper: a stream
// of bytes each way.
class HelperConnection {
 public:
  virtual ~HelperConnection() = default;
  // Sends all of `bytes`; EPIPE when the other side has gone.
  [[nodiscard]] virtual SystemResult send(std::span<const unsigned char> bytes) = 0;
  // Fills all of `bytes`; EPIPE at the end of the connection, or when the
  // other side has gone.
  [[nodiscard]] virtual SystemResult receive(std::span<unsigned char> bytes) = 0;
};

// A helper as the archiver holds it: the archiver's end of its connection.
// One thread uses the connection at a time.
class StartedHelper : public HelperConnection {
 public:
  // Ends the helper (it sees the end of its connection) and waits for it.
  ~StartedHelper() override = default;
};

class HelperProcesses {
 public:
  // What a helper runs, on its end of the connection; what it gives is the
  // helper's exit status.
  using Body = std::function<int(HelperConnection& archiver)>;

  virtual ~HelperProcesses() = default;

  // A helper process that runs `body`; nullptr when the system gives no
  // process (or the seam has none, as by default: Windows, whose build has
  // no cache). Start helpers while no other thread runs: the helper is a
  // copy of the calling thread alone, and is killed when that thread ends,
  // so it never outlives the archiver. It takes the ending signals at their
  // default action, removing nothing, makes no core file, and its standard
  // streams go nowhere: what a library prints as it fails is not the
  // archiver's to show. Whatever `body` throws ends the helper (status 1).
  // By value: a helper keeps its own copy.
  // NOLINTNEXTLINE(performance-unnecessary-value-param)
  [[nodiscard]] virtual std::unique_ptr<StartedHelper> start_helper(Body body) {
    (void)body;
    return nullptr;
  }
};

}  // namespace tolvare
