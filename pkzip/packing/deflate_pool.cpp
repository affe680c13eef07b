#include "deflate_pool.h"

#include <algorithm>
#include <new>
#include <optional>

namespace tolvare {
namespace {

// What the caller needs besides the bytes of a file: the archive's
// directory, names, messages, a file streamed in pieces.
constexpr std::uint64_t kCallerMargin = 4u << 20;
// What packing a file takes besides its bytes and the compressor: zlib's
// state where libdeflate's stream is replaced.
constexpr std::uint64_t kPackingMargin = 1u << 20;
// A bulletin deflates in a fraction of a millisecond: another worker is
// woken only when the jobs waiting outnumber the busy ones twice over.
constexpr std::size_t kBacklog = 2;

}  // namespace

unsigned deflate_workers_for(unsigned cores) {
  constexpr unsigned kMostWorkers = 8;
  return std::clamp(cores, 1u, kMostWorkers);
}

unsigned deflate_workers_for(unsigned cores, std::uint64_t bytes) {
  const std::uint64_t usable =
      std::max<std::uint64_t>(1, (bytes + kBytesPerWorker - 1) / kBytesPerWorker);
  return static_cast<unsigned>(std::min<std::uint64_t>(deflate_workers_for(cores), usable));
}

DeflatePool::DeflatePool(unsigned workers, std::uint64_t largest, ThreadStarter& starter,
                         StreamStore* cache)
    : starter_(starter), workers_(workers), largest_(largest), cache_(cache) {}

WorkerPool::Plan DeflatePool::plan() const {
  WorkerPool::Plan plan;
  plan.workers = workers_ <= 1 ? 0 : workers_;
  // Room for the caller, for every worker's packing, and for this worker's
  // compressor: the workers before it hold theirs.
  plan.memory = [this](unsigned started) {
    return caller_memory() + (started + 1) * packing_memory() + kCompressorMemory;
  };
  plan.backlog = kBacklog;
  return plan;
}

void DeflatePool::give(std::vector<unsigned char> bytes) {
  auto job = std::make_unique<Job>();
  job->bytes = std::move(bytes);
  Job* const at = job.get();
  // In its place before the pool may begin it; taken back when the pool
  // finds no memory to hold it.
  given_.push_back({std::move(job), nullptr});
  try {
    // Bytes whose stream the cache holds need only its proof, which takes
    // less than waking a worker for it: done here, at once.
    if (at->bytes.empty()) {
      at->packed = pack_entry(at->bytes);  // stored, with nothing to deflate
      return;
    }
    if (cache_ != nullptr) {
      at->key = content_key(at->bytes);
      if (std::optional<PackedEntry> cached = cached_entry(at->bytes, *at->key, *cache_)) {
        at->packed = std::move(*cached);
        at->bytes = std::vector<unsigned char>();
        return;
      }
    }
    given_.back().ticket =
        pool().give([this, at](std::size_t worker) { return pack(*at, worker); });
  } catch (...) {
    given_.pop_back();
    throw;
  }
}

PackedEntry DeflatePool::take() {
  Given given = std::move(given_.front());
  given_.pop_front();
  if (given.ticket) pool_->finish(given.ticket);
  if (given.job->thrown) std::rethrow_exception(given.job->thrown);
  return std::move(given.job->packed);
}

bool DeflatePool::may_read_ahead(std::uint64_t size) {
  const std::size_t packers = std::max<std::size_t>(workers(), 1);
  std::uint64_t need = caller_memory() + 2 * size + packers * packing_memory();
  if (packers > workers() && !caller_compressor_.held()) need += kCompressorMemory;
  return starter_.memory_available(need);
}

std::size_t DeflatePool::workers() { return pool_ ? pool_->workers() : 0; }

WorkerPool& DeflatePool::pool() {
  // Each worker makes its compressor as it starts: a night whose files are
  // all proved from the cache would pay for them and use none.
  if (!pool_) pool_.emplace(starter_, plan(), [this](WorkerPool::Seat& seat) { work(seat); });
  return *pool_;
}

// A file read whole, and growing as it is read.
std::uint64_t DeflatePool::caller_memory() const { return kCallerMargin + 2 * largest_; }

// The stream (room for the whole file, then its copy when it shrinks to
// fit), or the cached entry and its check.
std::uint64_t DeflatePool::packing_memory() const { return 3 * largest_ + kPackingMargin; }

void DeflatePool::work(WorkerPool::Seat& seat) {
  // Taken first, at the level new content is deflated at, and freed as the
  // worker stops.
  ThreadCompressor compressor;
  if (compressor.get(cache_ != nullptr ? kFirstLevel : kStrongestLevel) == nullptr) return;
  seat.serve();
}

WorkerPool::Outcome DeflatePool::pack(Job& job, std::size_t worker) {
  const bool on_worker = worker != WorkerPool::kCaller;
  try {
    job.packed = pack_entry(job.bytes, cache_, job.key);
    if (job.packed.method == EntryMethod::kStored) {
      job.packed.stored = std::move(job.bytes);
      return WorkerPool::Outcome::kDone;
    }
  } catch (const std::bad_alloc&) {
    if (on_worker) {
      // Out of memory here: this worker stops, its compressor freed before
      // the pool counts it gone. The bytes go back to the workers that have
      // their compressors; once none is left, the caller packs them, in the
      // memory this one gave back.
      return WorkerPool::Outcome::kWorkerStopsAndGivesBack;
    }
    job.thrown = std::current_exception();
  } catch (...) {
    job.thrown = std::current_exception();  // raised again on the caller's thread
  }
  job.bytes = std::vector<unsigned char>();  // its memory too
  return WorkerPool::Outcome::kDone;
}

}  // namespace tolvare
