#include "win32_machine.h"

#include <windows.h>

#include <bit>

namespace tolvare {

unsigned Win32Machine::usable_cores() {
  DWORD_PTR process = 0, system = 0;
  if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) && process != 0) {
    return static_cast<unsigned>(std::popcount(static_cast<std::uint64_t>(process)));
  }
  return std::thread::hardware_concurrency();
}

std::thread Win32Machine::start(std::function<void()> body) { return std::thread(std::move(body)); }

// Windows sets no address-space limit of a process's own to probe: a job
// object's limit shows as allocations that fail, which stop a worker as
// anywhere else.
bool Win32Machine::memory_available(std::uint64_t) { return true; }

}  // namespace tolvare
