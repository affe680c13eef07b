// The worker pool: every job given is done once, by a worker or by the
// caller, however many workers start, are not ready or stop halfway; a job
// a stopping worker drops is done by nobody; memory decides how many start.

#include "worker_pool.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <system_error>
#include <thread>
#include <vector>

namespace tolvare {
namespace {

using Outcome = WorkerPool::Outcome;

// Starts the first `allowed` threads, then refuses as a process limit does;
// has `memory` bytes to give.
class Starter : public ThreadStarter {
 public:
  explicit Starter(unsigned allowed, std::uint64_t memory = ~std::uint64_t{0})
      : allowed_(allowed), memory_(memory) {}
  std::thread start(std::function<void()> body) override {
    if (started_ == allowed_) {
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    }
    ++started_;
    return std::thread(std::move(body));
  }
  bool memory_available(std::uint64_t bytes) override { return bytes <= memory_; }

 private:
  unsigned allowed_;
  unsigned started_ = 0;
  std::uint64_t memory_;
};

constexpr std::size_t kJobs = 40;

struct Case {
  const char* name;
  unsigned workers;     // asked for
  unsigned threads;     // the system gives
  unsigned ready;       // of the workers started, the first this many are ready
  int stops_after;      // jobs a worker does before it can do no more; -1: never
  Outcome stopping;     // what it then says of its job
  std::size_t started;  // workers that should be working before any job
};

TEST(WorkerPool, EveryJobIsDoneOnceByAWorkerOrTheCaller) {
  const Case cases[] = {
      {"no_workers_asked", 0, 8, 8, -1, Outcome::kDone, 0},
      {"all_start", 4, 8, 8, -1, Outcome::kDone, 4},
      {"threads_refused", 4, 2, 8, -1, Outcome::kDone, 2},
      {"no_thread_at_all", 4, 0, 8, -1, Outcome::kDone, 0},
      {"third_not_ready", 4, 8, 2, -1, Outcome::kDone, 2},
      {"first_not_ready", 4, 8, 0, -1, Outcome::kDone, 0},
      {"all_give_back_at_once", 3, 8, 8, 0, Outcome::kWorkerStopsAndGivesBack, 3},
      {"all_give_back_later", 3, 8, 8, 5, Outcome::kWorkerStopsAndGivesBack, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Starter starter(c.threads);
    std::atomic<int> ready_left{static_cast<int>(c.ready)};
    std::array<std::atomic<int>, kJobs> done{};
    std::atomic<std::size_t> by_caller{0};
    {
      WorkerPool::Plan plan;
      plan.workers = c.workers;
      WorkerPool pool(starter, plan, [&](WorkerPool::Seat& seat) {
        if (ready_left-- > 0) seat.serve();
      });
      EXPECT_EQ(pool.workers(), c.started);
      std::vector<int> jobs_of(8, 0);  // each worker's, touched by it alone
      std::vector<std::shared_ptr<WorkerPool::Ticket>> tickets;
      for (std::size_t j = 0; j < kJobs; ++j) {
        tickets.push_back(pool.give([&, j](std::size_t worker) {
          if (worker == WorkerPool::kCaller) {
            ++by_caller;
          } else if (c.stops_after >= 0 && jobs_of[worker]++ == c.stops_after) {
            return c.stopping;
          }
          ++done[j];
          return Outcome::kDone;
        }));
      }
      for (const auto& ticket : tickets) pool.finish(ticket);
      if (c.stops_after >= 0) {
        EXPECT_EQ(pool.workers(), 0u);
      } else if (c.started > 0) {
        EXPECT_EQ(by_caller.load(), 0u);
      }
    }
    for (std::size_t j = 0; j < kJobs; ++j) EXPECT_EQ(done[j].load(), 1) << "job " << j;
    if (c.started == 0) {
      EXPECT_EQ(by_caller.load(), kJobs);
    }
  }
}

// A worker that stops and drops its job: nobody does that job; once every
// worker has stopped there is no room, and drain() does not wait for the
// jobs left, which are dropped with the pool.
TEST(WorkerPool, JobsDroppedByStoppingWorkersAreDoneByNobody) {
  Starter starter(8);
  std::atomic<int> done{0}, dropped{0};
  {
    WorkerPool::Plan plan;
    plan.workers = 2;
    WorkerPool pool(starter, plan, [](WorkerPool::Seat& seat) { seat.serve(); });
    ASSERT_EQ(pool.workers(), 2u);
    for (int j = 0; j < 2; ++j) {
      ASSERT_TRUE(pool.wait_for_room());
      pool.give([&](std::size_t) {
        ++dropped;
        return Outcome::kWorkerStops;
      });
    }
    EXPECT_FALSE(pool.wait_for_room());
    EXPECT_EQ(pool.workers(), 0u);
    for (int j = 0; j < 5; ++j) {
      pool.give([&](std::size_t) {
        ++done;
        return Outcome::kDone;
      });
    }
    pool.drain();
  }
  EXPECT_EQ(dropped.load(), 2);
  EXPECT_EQ(done.load(), 0);
}

// drain() waits for every job given while workers are left.
TEST(WorkerPool, DrainWaitsForTheJobsGiven) {
  Starter starter(8);
  std::atomic<int> done{0};
  WorkerPool::Plan plan;
  plan.workers = 3;
  WorkerPool pool(starter, plan, [](WorkerPool::Seat& seat) { seat.serve(); });
  for (int j = 0; j < 30; ++j) {
    pool.give([&](std::size_t) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      ++done;
      return Outcome::kDone;
    });
  }
  pool.drain();
  EXPECT_EQ(done.load(), 30);
}

// A worker starts only while memory leaves room for what it needs and its
// stack (1 MB and its guard page), asked with the number started before it.
TEST(WorkerPool, MemoryDecidesHowManyStart) {
  constexpr std::uint64_t kMB = 1u << 20;
  struct Limit {
    std::uint64_t memory;
    std::size_t started;
  };
  const Limit limits[] = {{0, 0},        {10 * kMB, 0}, {12 * kMB, 1},
                          {30 * kMB, 2}, {32 * kMB, 3}, {1000 * kMB, 6}};
  for (const Limit& limit : limits) {
    SCOPED_TRACE(limit.memory / kMB);
    Starter starter(8, limit.memory);
    WorkerPool::Plan plan;
    plan.workers = 6;
    plan.memory = [](unsigned started) { return std::uint64_t{started + 1} * 10 * kMB; };
    WorkerPool pool(starter, plan, [](WorkerPool::Seat& seat) { seat.serve(); });
    EXPECT_EQ(pool.workers(), limit.started);
  }
}

}  // namespace
}  // namespace tolvare
