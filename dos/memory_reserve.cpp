#include "memory_reserve.h"

#include <cstdlib>
#include <new>

namespace tolvare {
namespace {

// More than the heap asks the system for at a time once its own area can
// no longer grow (a mapping of 1 MiB), so that giving the reserve back lets
// that request through. It is address space, not memory in use: its pages
// are never touched.
constexpr std::size_t kReserveSize = 2 << 20;

void* g_reserve = nullptr;

void give_back_reserve() {
  std::free(g_reserve);
  g_reserve = nullptr;
  // From now on a failed allocation throws at once.
  std::set_new_handler(nullptr);
  throw std::bad_alloc();
}

}  // namespace

bool hold_memory_reserve() {
  if (g_reserve != nullptr) return true;
  g_reserve = std::malloc(kReserveSize);
  if (g_reserve == nullptr) return false;
  std::set_new_handler(give_back_reserve);
  return true;
}

}  // namespace tolvare
