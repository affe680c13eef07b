// Starting a thread, as a seam: the archiver's system side starts its
// deflate workers (with the signals that end the process held off them),
// and tests put one in its place that refuses a start as the system does
// under a process limit.
#pragma once

#include <functional>
#include <thread>

namespace tolvare {

class ThreadStarter {
 public:
  virtual ~ThreadStarter() = default;
  // Throws std::system_error when the system refuses a thread.
  virtual std::thread start(std::function<void()> body) = 0;
};

}  // namespace tolvare
