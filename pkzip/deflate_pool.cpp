#include "deflate_pool.h"

#include <sched.h>

#include <algorithm>
#include <system_error>

namespace tolvare {
namespace {

// The cores this process may run on: a CPU affinity mask (taskset, a
// container's cpuset) counts, where hardware_concurrency sees the machine.
unsigned usable_cores() {
  cpu_set_t cores;
  CPU_ZERO(&cores);
  if (sched_getaffinity(0, sizeof cores, &cores) == 0) {
    return static_cast<unsigned>(CPU_COUNT(&cores));
  }
  return std::thread::hardware_concurrency();
}

}  // namespace

unsigned default_deflate_workers() {
  constexpr unsigned kMostWorkers = 8;
  return std::clamp(usable_cores(), 1u, kMostWorkers);
}

ThreadStarter& system_thread_starter() {
  class SystemStarter : public ThreadStarter {
   public:
    std::thread start(std::function<void()> body) override { return std::thread(std::move(body)); }
  };
  static SystemStarter starter;
  return starter;
}

DeflatePool::DeflatePool(unsigned workers, ThreadStarter& starter) {
  if (workers <= 1) return;
  workers_.reserve(workers);
  for (unsigned i = 0; i < workers; ++i) {
    try {
      workers_.push_back(starter.start([this] { work(); }));
    } catch (const std::system_error&) {
      break;  // the workers started so far do the job; with none, take() packs
    }
  }
}

DeflatePool::~DeflatePool() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ending_ = true;
  }
  given_.notify_all();
  for (std::thread& worker : workers_) worker.join();
}

void DeflatePool::give(std::vector<unsigned char> bytes) {
  auto job = std::make_unique<Job>();
  job->bytes = std::move(bytes);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    jobs_.push_back(std::move(job));
  }
  given_.notify_one();
}

PackedEntry DeflatePool::take() {
  std::unique_ptr<Job> job;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!workers_.empty()) {
      done_.wait(lock, [this] { return jobs_.front()->done; });
      --begun_;
    }
    job = std::move(jobs_.front());
    jobs_.pop_front();
  }
  if (workers_.empty()) pack(*job);
  if (job->thrown) std::rethrow_exception(job->thrown);
  return std::move(job->packed);
}

void DeflatePool::work() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    given_.wait(lock, [this] { return ending_ || begun_ < jobs_.size(); });
    if (ending_) return;
    // The job stays where it is: only take() removes jobs, and only done ones.
    Job& job = *jobs_[begun_++];
    lock.unlock();
    pack(job);
    lock.lock();
    job.done = true;
    done_.notify_all();
  }
}

void DeflatePool::pack(Job& job) {
  try {
    job.packed = pack_entry(job.bytes);
  } catch (...) {
    job.thrown = std::current_exception();
  }
  job.bytes = std::vector<unsigned char>();  // its memory too
}

}  // namespace tolvare
