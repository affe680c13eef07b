// Starting a thread, as a seam: the archiver's system side starts the
// worker pool's threads (worker_pool.h), with the signals that end the
// process held off them, and tests put one in its place that refuses a
// start as the system does under a process limit, or that has less memory
// to give.
#pragma once

#include <cstdint>
#include <functional>
#include <thread>

namespace tolvare {

class ThreadStarter {
 public:
  virtual ~ThreadStarter() = default;
  // Throws std::system_error when the system refuses a thread.
  [[nodiscard]] virtual std::thread start(std::function<void()> body) = 0;
  // Whether `bytes` more of memory could be had now, without taking them:
  // under a memory limit (`ulimit -v`) this tells whether one more worker,
  // or one more file read ahead, still leaves room for the work that must
  // be done. Without a limit (and by default) always true.
  [[nodiscard]] virtual bool memory_available(std::uint64_t bytes) {
    (void)bytes;
    return true;
  }
};

}  // namespace tolvare
