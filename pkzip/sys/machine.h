// The machine the archiver runs on, as a seam: its cores, and by way of
// ThreadStarter (thread_starter.h) its threads and the memory left to it.
#pragma once

#include "thread_starter.h"

namespace tolvare {

class Machine : public ThreadStarter {
 public:
  // How many cores this process may run on.
  virtual unsigned usable_cores() = 0;
  // Gives what the heap keeps free back to the system (a helper process
  // does after each request); by default nothing.
  virtual void give_back_free_memory() {}
};

}  // namespace tolvare
