#include "posix_machine.h"

#include <malloc.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/resource.h>

#include "posix_ending_signals.h"

namespace tolvare {
namespace {

// The stack of a thread start() starts: a deflate worker keeps its large
// state on the heap and needs a few KB. The default, RLIMIT_STACK's often
// 8 MB, would take 64 MB of the address space that a memory limit allows
// for eight workers.
constexpr std::size_t kThreadStack = 1 << 20;

bool limited(int resource) {
  struct rlimit limit;
  return getrlimit(resource, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY;
}

// Read once: the archiver sets no such limit on itself, and the probes are
// made for every file read ahead.
bool memory_limited_now() {
  static const bool limited_now = limited(RLIMIT_AS) || limited(RLIMIT_DATA);
  return limited_now;
}

}  // namespace

std::thread PosixMachine::start(std::function<void()> body) {
  // std::thread takes the process's default attributes; a failure only
  // leaves the stacks as large as they were.
  static const bool stacks_set = [] {
    pthread_attr_t attributes;
    if (pthread_getattr_default_np(&attributes) != 0) return false;
    const bool set = pthread_attr_setstacksize(&attributes, kThreadStack) == 0 &&
                     pthread_setattr_default_np(&attributes) == 0;
    pthread_attr_destroy(&attributes);
    return set;
  }();
  static_cast<void>(stacks_set);
  // A new thread starts with the mask of the one that starts it: one that
  // faults still runs the handler.
  const EndingSignalsHeld held(false);
  return std::thread(std::move(body));
}

unsigned PosixMachine::usable_cores() {
  // A CPU affinity mask (taskset, a container's cpuset) counts, where
  // hardware_concurrency sees the whole machine.
  cpu_set_t cores;
  CPU_ZERO(&cores);
  if (sched_getaffinity(0, sizeof cores, &cores) == 0) {
    return static_cast<unsigned>(CPU_COUNT(&cores));
  }
  return std::thread::hardware_concurrency();
}

// Under a limit on the address space or the data segment, the probe is a
// mapping of that size, given back at once: its pages are never touched.
// Without one there is nothing to probe, and no system call is made.
bool PosixMachine::memory_available(std::uint64_t bytes) {
  if (!memory_limited_now() || bytes == 0) return true;
  void* probe = mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (probe == MAP_FAILED) return false;
  munmap(probe, bytes);
  return true;
}

void PosixMachine::give_back_free_memory() { malloc_trim(0); }

bool PosixMachine::memory_limited() { return memory_limited_now(); }

bool PosixMachine::share_one_heap(std::size_t mapped_from) {
  return mallopt(M_ARENA_MAX, 1) == 1 &&
         mallopt(M_MMAP_THRESHOLD, static_cast<int>(mapped_from)) == 1;
}

}  // namespace tolvare
