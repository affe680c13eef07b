#include "worker_pool.h"

#include <algorithm>
#include <new>
#include <system_error>

namespace tolvare {
namespace {

// A worker thread's stack (the seam gives 1 MB) and its guard page.
constexpr std::uint64_t kWorkerStack = (1u << 20) + (64u << 10);

}  // namespace

void WorkerPool::Seat::serve() {
  served_ = true;
  pool_.serve(index_);
}

WorkerPool::WorkerPool(ThreadStarter& starter, const Plan& plan, Worker worker)
    : worker_(std::move(worker)), backlog_(plan.backlog) {
  threads_.reserve(plan.workers);
  for (unsigned i = 0; i < plan.workers; ++i) {
    if (plan.memory && !starter.memory_available(plan.memory(i) + kWorkerStack)) break;
    try {
      threads_.push_back(starter.start([this, i] { run(i); }));
    } catch (const std::system_error&) {
      break;  // the workers started so far do the work; with none, the caller
    } catch (const std::bad_alloc&) {
      break;  // the same, for want of memory for the thread's own state
    }
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return reported_ == threads_.size(); });
    if (working_ < reported_) {
      lock.unlock();  // it could not make itself ready, and has ended
      threads_.back().join();
      threads_.pop_back();
      break;
    }
  }
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ending_ = true;
  }
  given_.notify_all();
  for (std::thread& thread : threads_) thread.join();
}

std::shared_ptr<WorkerPool::Ticket> WorkerPool::give(Job job) {
  auto ticket = std::make_shared<Ticket>();
  ticket->job = std::move(job);
  bool wake;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    waiting_.push_back(ticket);
    // A worker woken costs the caller a system call and the worker a
    // context switch: for jobs of a few microseconds (a cached stream)
    // that is more than the job.
    const std::size_t awake = serving_ - idle_;
    wake = idle_ > 0 && (backlog_ == 0 || awake == 0 || waiting_.size() > backlog_ * awake);
  }
  if (wake) given_.notify_one();
  return ticket;
}

void WorkerPool::finish(const std::shared_ptr<Ticket>& ticket) {
  {
    std::unique_lock<std::mutex> lock(mutex_);
    awaited_ = ticket.get();
    changed_.wait(lock, [&] { return ticket->done || (working_ == 0 && !ticket->begun); });
    awaited_ = nullptr;
    if (ticket->done) return;
    waiting_.erase(std::find(waiting_.begin(), waiting_.end(), ticket));
    ticket->begun = true;
  }
  ticket->job(kCaller);
  ticket->job = nullptr;
  std::lock_guard<std::mutex> lock(mutex_);
  ticket->done = true;
}

bool WorkerPool::wait_for_room() {
  std::unique_lock<std::mutex> lock(mutex_);
  ++watching_;
  changed_.wait(lock, [this] { return serving_ == 0 || waiting_.size() + busy_ < serving_; });
  --watching_;
  return serving_ > 0;
}

void WorkerPool::drain() {
  std::unique_lock<std::mutex> lock(mutex_);
  ++watching_;
  changed_.wait(lock, [this] { return serving_ == 0 || (waiting_.empty() && busy_ == 0); });
  --watching_;
}

std::size_t WorkerPool::workers() {
  std::lock_guard<std::mutex> lock(mutex_);
  return serving_;
}

void WorkerPool::run(std::size_t index) {
  Seat seat(*this, index);
  // What the worker holds is freed as it returns, before it counts as gone:
  // the caller, who then does its jobs, has that memory.
  worker_(seat);
  std::lock_guard<std::mutex> lock(mutex_);
  if (seat.served_) {
    --working_;
  } else {
    ++reported_;
  }
  changed_.notify_all();
}

void WorkerPool::serve(std::size_t index) {
  std::unique_lock<std::mutex> lock(mutex_);
  ++reported_;
  ++working_;
  ++serving_;
  changed_.notify_all();
  for (;;) {
    ++idle_;
    given_.wait(lock, [this] { return ending_ || !waiting_.empty(); });
    --idle_;
    if (ending_) {
      --serving_;
      return;
    }
    std::shared_ptr<Ticket> ticket = std::move(waiting_.front());
    waiting_.pop_front();
    ticket->begun = true;
    ++busy_;
    lock.unlock();
    const Outcome outcome = ticket->job(index);
    if (outcome != Outcome::kWorkerStopsAndGivesBack) ticket->job = nullptr;  // its memory too
    lock.lock();
    --busy_;
    // The caller is woken for the job it waits for alone, not for each job
    // done: with jobs of microseconds, waking it would cost more than they.
    bool wake = watching_ > 0 || ticket.get() == awaited_;
    if (outcome != Outcome::kDone) {
      --serving_;
      wake = true;
    }
    if (outcome == Outcome::kWorkerStopsAndGivesBack) {
      // First in line again: the jobs before it were begun before it.
      ticket->begun = false;
      waiting_.push_front(std::move(ticket));
      given_.notify_all();
    } else {
      ticket->done = true;
    }
    if (wake) changed_.notify_all();
    if (outcome != Outcome::kDone) return;
  }
}

}  // namespace tolvare
