// The machine on Windows (machine.h): the cores of the process's affinity
// mask, and threads.
#pragma once

#include "machine.h"

namespace tolvare {

class Win32Machine : public Machine {
 public:
  unsigned usable_cores() override;
  std::thread start(std::function<void()> body) override;
  bool memory_available(std::uint64_t bytes) override;
};

}  // namespace tolvare
