// Worker threads for the archiver's packing, the one way its work is spread
// over cores: the deflate pool's and the perfecting's workers are this.
//
// Workers are started through the seam (ThreadStarter: the signals that end
// the process held off them, a stack of 1 MB), one after the other, while
// the system gives threads and, when the caller says what one more worker
// needs, while memory leaves room for it and its stack. Each worker first
// makes itself ready on its own thread (a compressor, say) and says so
// before the next is started, so how many run depends on the limits, not
// on timing. Jobs are begun in the order given, each by the first free
// worker. A worker that can do no more (out of memory, its helper process
// ended) stops, and its job goes to the others or is dropped, as the job
// says; finish() does a job on the calling thread when no worker is left
// to do it, so work given is never stranded. With no worker started there
// are no threads at all.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "thread_starter.h"

namespace tolvare {

class WorkerPool {
 public:
  // What became of a job on a worker.
  enum class Outcome {
    kDone,
    kWorkerStops,             // done or dropped; this worker can do no more
    kWorkerStopsAndGivesBack  // this worker can do no more; another, or the caller, does it
  };
  // The index of the worker that runs it, or kCaller on the calling thread.
  using Job = std::function<Outcome(std::size_t worker)>;
  static constexpr std::size_t kCaller = static_cast<std::size_t>(-1);

  // A worker's life on its thread: it makes itself ready, then calls
  // serve(), which does jobs until the pool ends or the worker stops. One
  // that returns without serving was not ready, and no more are started.
  // What it holds is freed before the pool counts it as gone.
  class Seat {
   public:
    std::size_t index() const { return index_; }
    void serve();

   private:
    friend class WorkerPool;
    Seat(WorkerPool& pool, std::size_t index) : pool_(pool), index_(index) {}
    WorkerPool& pool_;
    std::size_t index_;
    bool served_ = false;
  };
  using Worker = std::function<void(Seat& seat)>;

  struct Plan {
    unsigned workers = 0;  // at most; with none, every job is the caller's
    // The memory worker number `started` (from 0) needs besides its stack,
    // checked before it is started; none: not checked.
    std::function<std::uint64_t(unsigned started)> memory;
    // A worker that is busy takes the next job when done with its own;
    // another is woken only while more than `backlog` jobs wait for each
    // busy one. 0 wakes a free worker for every job.
    std::size_t backlog = 0;
  };

  WorkerPool(ThreadStarter& starter, const Plan& plan, Worker worker);
  // Jobs not begun are dropped; the workers finish the ones begun.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  class Ticket;
  std::shared_ptr<Ticket> give(Job job);
  // Waits until the job is done, or does it here when no worker is left to
  // begin it. A job dropped by a stopping worker counts as done.
  void finish(const std::shared_ptr<Ticket>& ticket);
  // Waits until a worker is free for one more job; false once none is left.
  bool wait_for_room();
  // Waits until every job given is done, or no worker is left.
  void drain();
  // Workers that are ready and take jobs: not stopped, nor ending.
  std::size_t workers();

 private:
  void run(std::size_t index);
  void serve(std::size_t index);

  Worker worker_;
  std::size_t backlog_;
  std::mutex mutex_;
  std::condition_variable given_;                // a job to begin, or the end
  std::condition_variable changed_;              // a job done, a worker ready, free or stopped
  std::deque<std::shared_ptr<Ticket>> waiting_;  // given, not begun
  std::size_t busy_ = 0;
  std::size_t reported_ = 0;         // workers that have said whether they are ready
  std::size_t working_ = 0;          // of them, the ready ones that have not ended
  std::size_t serving_ = 0;          // of those, the ones that take jobs
  std::size_t idle_ = 0;             // of those, waiting for a job
  const Ticket* awaited_ = nullptr;  // by finish()
  std::size_t watching_ = 0;         // in wait_for_room() or drain()
  bool ending_ = false;
  std::vector<std::thread> threads_;
};

class WorkerPool::Ticket {
 private:
  friend class WorkerPool;
  Job job;
  bool begun = false;
  bool done = false;
};

}  // namespace tolvare
