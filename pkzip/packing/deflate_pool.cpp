#include "deflate_pool.h"

#include <algorithm>
#include <new>
#include <system_error>

namespace tolvare {
namespace {

// What the caller needs besides the bytes of a file: the archive's
// directory, names, messages, a file streamed in pieces.
constexpr std::uint64_t kCallerMargin = 4u << 20;
// A worker thread's stack (the seam gives 1 MB) and its guard page.
constexpr std::uint64_t kWorkerStack = (1u << 20) + (64u << 10);
// What packing a file takes besides its bytes and the compressor: zlib's
// state where libdeflate's stream is replaced.
constexpr std::uint64_t kPackingMargin = 1u << 20;

}  // namespace

unsigned deflate_workers_for(unsigned cores) {
  constexpr unsigned kMostWorkers = 8;
  return std::clamp(cores, 1u, kMostWorkers);
}

DeflatePool::DeflatePool(unsigned workers, std::uint64_t largest, ThreadStarter& starter,
                         StreamStore* cache)
    : starter_(starter), largest_(largest), cache_(cache) {
  if (workers <= 1) return;
  workers_.reserve(workers);
  for (unsigned i = 0; i < workers; ++i) {
    // Room for the caller, for every worker's packing, and for this
    // worker's compressor and stack: the workers before it hold theirs.
    const std::uint64_t need =
        caller_memory() + (i + 1) * packing_memory() + kCompressorMemory + kWorkerStack;
    if (!starter.memory_available(need)) break;
    try {
      workers_.push_back(starter.start([this] { work(); }));
    } catch (const std::system_error&) {
      break;  // the workers started so far do the job; with none, take() packs
    } catch (const std::bad_alloc&) {
      break;  // the same, for want of memory for the thread's own state
    }
    std::unique_lock<std::mutex> lock(mutex_);
    done_.wait(lock, [this] { return reported_ == workers_.size(); });
    if (working_ < reported_) {
      lock.unlock();  // it found no memory for its compressor, and has ended
      workers_.back().join();
      workers_.pop_back();
      break;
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
  bool wake;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    jobs_.push_back(std::move(job));
    // A worker that is awake takes the next job when it is done with its
    // own: another is woken only when the jobs waiting outnumber the awake
    // ones twice over. Cached files are packed in a few microseconds, and
    // waking a worker for each would cost the caller more than the packing.
    const std::size_t awake = working_ - idle_;
    wake = idle_ > 0 && (awake == 0 || jobs_.size() - next_ > 2 * awake);
  }
  if (wake) given_.notify_one();
}

PackedEntry DeflatePool::take() {
  std::unique_ptr<Job> job;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    // Once no worker is left, a job none began is the caller's own.
    done_.wait(lock,
               [this] { return jobs_.front()->done || (working_ == 0 && !jobs_.front()->begun); });
    if (next_ > 0) --next_;
    job = std::move(jobs_.front());
    jobs_.pop_front();
  }
  if (!job->done) pack(*job);
  if (job->thrown) std::rethrow_exception(job->thrown);
  return std::move(job->packed);
}

bool DeflatePool::may_read_ahead(std::uint64_t size) {
  const std::size_t packers = std::max<std::size_t>(workers(), 1);
  std::uint64_t need = caller_memory() + 2 * size + packers * packing_memory();
  if (packers > workers() && !caller_compressor_.held()) need += kCompressorMemory;
  return starter_.memory_available(need);
}

std::size_t DeflatePool::workers() {
  std::lock_guard<std::mutex> lock(mutex_);
  return working_;
}

// A file read whole, and growing as it is read.
std::uint64_t DeflatePool::caller_memory() const { return kCallerMargin + 2 * largest_; }

// The stream (room for the whole file, then its copy when it shrinks to
// fit), or the cached entry and its check.
std::uint64_t DeflatePool::packing_memory() const { return 3 * largest_ + kPackingMargin; }

void DeflatePool::work() {
  // Taken first, at the level new content is deflated at, and freed as the
  // worker stops.
  ThreadCompressor compressor;
  const bool ready = compressor.get(cache_ != nullptr ? kFirstLevel : kStrongestLevel) != nullptr;
  std::unique_lock<std::mutex> lock(mutex_);
  ++reported_;
  if (ready) ++working_;
  done_.notify_all();
  if (!ready) return;
  for (;;) {
    ++idle_;
    given_.wait(lock, [this] { return ending_ || next_ < jobs_.size(); });
    --idle_;
    if (ending_) return;
    // The job stays where it is: only take() removes jobs, and only done
    // ones, or ones no worker has begun once none is left.
    Job& job = *jobs_[next_];
    job.begun = true;
    while (next_ < jobs_.size() && jobs_[next_]->begun) ++next_;
    lock.unlock();
    pack(job, /*keep_bytes_on_failure=*/true);
    lock.lock();
    if (job.thrown) {
      // Out of memory here: this worker stops, its compressor freed before
      // it says so. The job goes back to the workers that have their
      // compressors; once none is left, take() packs it on the caller's
      // thread, in the memory this one gave back.
      job.thrown = nullptr;
      job.begun = false;
      next_ = 0;
      while (jobs_[next_]->begun) ++next_;
      lock.unlock();
      compressor.release();
      lock.lock();
      --working_;
      given_.notify_all();
      done_.notify_all();
      return;
    }
    job.done = true;
    done_.notify_all();
  }
}

void DeflatePool::pack(Job& job, bool keep_bytes_on_failure) {
  try {
    job.packed = pack_entry(job.bytes, cache_);
    if (job.packed.method == EntryMethod::kStored) {
      job.packed.stored = std::move(job.bytes);
      return;
    }
  } catch (...) {
    job.thrown = std::current_exception();
    if (keep_bytes_on_failure) return;
  }
  job.bytes = std::vector<unsigned char>();  // its memory too
}

}  // namespace tolvare
