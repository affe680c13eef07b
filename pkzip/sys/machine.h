// The machine the archiver runs on, as a seam: its cores, and by way of
// ThreadStarter (thread_starter.h) its threads and the memory left to it.
#pragma once

#include <cstddef>

#include "thread_starter.h"

namespace tolvare {

class Machine : public ThreadStarter {
 public:
  // How many cores this process may run on.
  [[nodiscard]] virtual unsigned usable_cores() = 0;
  // Gives what the heap keeps free back to the system (a helper process
  // does after each request); by default nothing.
  virtual void give_back_free_memory() {}
  // Whether the process runs under a limit on its address space or its
  // data segment (`ulimit -v`, `ulimit -d`); by default not.
  [[nodiscard]] virtual bool memory_limited() { return false; }
  // Makes the threads share one heap, and blocks of `mapped_from` bytes or
  // more mappings of their own, given back to the system as they are
  // freed; false where the system has no such settings (and by default).
  [[nodiscard]] virtual bool share_one_heap(std::size_t mapped_from) {
    (void)mapped_from;
    return false;
  }
};

}  // namespace tolvare
