// The platform's side of the archiver's seam: its cores, its threads (by
// way of ThreadStarter), its environment and the helper processes that run
// work which may end a process. The local time is a seam of its own
// (local_time.h).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "thread_starter.h"

namespace tolvare {

// A copy of the archiver's process, started to run work that may end a
// process when memory runs out (a library that calls exit() or writes
// through a null pointer when an allocation fails), so that it cannot end
// the archiver itself. It answers each request with what its `serve` gives
// for it, in its own memory; one thread asks it at a time.
class HelperProcess {
 public:
  using Serve = std::function<std::vector<unsigned char>(std::span<const unsigned char> request)>;
  // Ends the helper (it sees the end of its requests) and waits for it.
  virtual ~HelperProcess() = default;
  // The answer to `request`; false when the helper has ended (it failed,
  // or was killed), and from then on.
  virtual bool ask(std::span<const unsigned char> request, std::vector<unsigned char>& answer) = 0;
};

class ArchiverPlatform : public ThreadStarter {
 public:
  // How many cores this process may run on.
  virtual unsigned usable_cores() = 0;

  // The value of the environment variable `name`; nullopt when it is unset
  // (or the seam gives none: the stream cache then finds no directory).
  virtual std::optional<std::string> environment_variable(const std::string& name) {
    (void)name;
    return std::nullopt;
  }

  // A helper process that answers with `serve`; nullptr when the system
  // gives no process (or the seam has none: Windows, whose build has no
  // cache). Start helpers while no other thread runs: the helper is a copy
  // of the calling thread alone, and is killed when that thread ends, so it
  // never outlives the archiver. It takes the ending signals at their
  // default action, removing nothing, and makes no core file.
  virtual std::unique_ptr<HelperProcess> start_helper(HelperProcess::Serve serve) {
    (void)serve;
    return nullptr;
  }

  // start(): the signals that end the process are never delivered to a
  // thread it starts, so the one that made the temporary file handles them;
  // the thread has a stack of 1 MB, whatever RLIMIT_STACK says.
};

}  // namespace tolvare
