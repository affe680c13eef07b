#include "stream_perfecting.h"

#if TOLVARE_ZOPFLI
extern "C" {
#include <zopfli/deflate.h>
#include <zopfli/hash.h>
#include <zopfli/lz77.h>
}
#endif

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>
#include <optional>

#include "entry_compression.h"
#include "helper_process.h"
#include "little_endian.h"
#include "worker_pool.h"

namespace tolvare {
namespace {

constexpr double kSecondsPerByte = 2e-6;
constexpr double kSecondsPerByteIteration = 0.2e-6;

#if TOLVARE_ZOPFLI
// As zopfli's own splitting: at most 15 blocks, none under 10 symbols.
constexpr std::size_t kMostBlocks = 15;
constexpr std::size_t kLeastSymbols = 10;
// The split search samples this many places, narrows to the two samples
// around the best, and looks at every place once the range is this small.
constexpr std::size_t kSamples = 9;
constexpr std::size_t kScanned = 16;

// The LZ77 symbols of a greedy parse, and what a block of them costs.
class GreedyParse {
 public:
  GreedyParse(const ZopfliOptions& options, std::span<const unsigned char> bytes) {
    ZopfliInitLZ77Store(bytes.data(), &store_);
    ZopfliBlockState state;
    ZopfliInitBlockState(&options, 0, bytes.size(), 0, &state);
    ZopfliHash hash;
    ZopfliAllocHash(ZOPFLI_WINDOW_SIZE, &hash);
    ZopfliLZ77Greedy(&state, bytes.data(), 0, bytes.size(), &store_, &hash);
    ZopfliCleanHash(&hash);
    ZopfliCleanBlockState(&state);
  }
  ~GreedyParse() { ZopfliCleanLZ77Store(&store_); }
  GreedyParse(const GreedyParse&) = delete;
  GreedyParse& operator=(const GreedyParse&) = delete;

  std::size_t size() const { return store_.size; }
  std::size_t byte_at(std::size_t symbol) const { return store_.pos[symbol]; }
  double cost(std::size_t begin, std::size_t end) const {
    return ZopfliCalculateBlockSizeAutoType(&store_, begin, end);
  }

 private:
  ZopfliLZ77Store store_;
};

// Where to split the block of symbols [begin, end) in two, and what the
// two halves then cost. zopfli's own splitter looks at every place of a
// block under 1,024 symbols, which makes it most of zopfli's time on
// bulletin-sized files; sampling, then narrowing, finds nearly as good a
// place at a small part of the cost.
std::pair<std::size_t, double> best_split(const GreedyParse& parse, std::size_t begin,
                                          std::size_t end) {
  const auto split_cost = [&](std::size_t at) {
    return parse.cost(begin, at) + parse.cost(at, end);
  };
  std::size_t low = begin + 1, high = end;  // places in [low, high)
  std::size_t best = low;
  double best_cost = split_cost(low);
  while (high - low > kScanned) {
    std::array<std::size_t, kSamples> at;
    std::size_t chosen = 0;
    double chosen_cost = 0;
    for (std::size_t i = 0; i < kSamples; ++i) {
      at[i] = low + (i + 1) * (high - low) / (kSamples + 1);
      const double cost = split_cost(at[i]);
      if (i == 0 || cost < chosen_cost) {
        chosen = i;
        chosen_cost = cost;
      }
    }
    if (chosen_cost < best_cost) {
      best = at[chosen];
      best_cost = chosen_cost;
    }
    const std::size_t new_low = chosen == 0 ? low : at[chosen - 1];
    const std::size_t new_high = chosen + 1 == kSamples ? high : at[chosen + 1];
    low = new_low;
    high = new_high;
  }
  for (std::size_t at = low; at < high; ++at) {
    const double cost = split_cost(at);
    if (cost < best_cost) {
      best = at;
      best_cost = cost;
    }
  }
  return {best, best_cost};
}

// The byte offsets where the blocks of the stream begin, after the first:
// the largest block split again while that makes the whole smaller, as
// zopfli splits, with best_split's search.
std::vector<std::size_t> block_starts(const ZopfliOptions& options,
                                      std::span<const unsigned char> bytes) {
  GreedyParse parse(options, bytes);
  std::vector<std::size_t> cuts = {0, parse.size()};  // in symbols, sorted
  std::vector<bool> done = {false};                   // for the block at cuts[i]
  while (cuts.size() - 1 < kMostBlocks) {
    std::size_t largest = cuts.size();
    for (std::size_t i = 0; i + 1 < cuts.size(); ++i) {
      if (done[i] || cuts[i + 1] - cuts[i] < kLeastSymbols) continue;
      if (largest == cuts.size() || cuts[i + 1] - cuts[i] > cuts[largest + 1] - cuts[largest]) {
        largest = i;
      }
    }
    if (largest == cuts.size()) break;
    const std::size_t begin = cuts[largest], end = cuts[largest + 1];
    const auto [at, split_cost] = best_split(parse, begin, end);
    if (split_cost >= parse.cost(begin, end)) {
      done[largest] = true;
      continue;
    }
    cuts.insert(cuts.begin() + static_cast<std::ptrdiff_t>(largest) + 1, at);
    done.insert(done.begin() + static_cast<std::ptrdiff_t>(largest) + 1, false);
  }
  std::vector<std::size_t> starts;
  for (std::size_t i = 1; i + 1 < cuts.size(); ++i) starts.push_back(parse.byte_at(cuts[i]));
  return starts;
}

#endif

struct Job {
  ContentKey key;
  std::vector<unsigned char> bytes;
  unsigned stage = kPerfectStage;  // to reach
  int iterations = kLastIterations;
  double seconds = 0;  // expected
};

// What became of a job.
enum class Done {
  kNothingAsked,  // the stage was reached, or zopfli passed over for want of memory
  kDeflated,      // zopfli did its work, and the smallest stream is cached
  kHelperEnded    // the helper ended, or the job was given up: nothing stored
};

// The bytes of the candidate, when it still holds the content it was packed
// with.
std::optional<std::vector<unsigned char>> read_again(ArchiveFiles& files,
                                                     const PerfectingCandidate& candidate) {
  int fd;
  if (files.open_for_reading(candidate.path, fd) != 0) return std::nullopt;
  std::vector<unsigned char> bytes(candidate.size + 1);
  std::size_t have = 0;
  int error = 0;
  while (have < bytes.size()) {
    std::size_t got = 0;
    error = files.read_at(fd, have, bytes.data() + have, bytes.size() - have, got);
    if (error != 0 || got == 0) break;
    have += got;
  }
  static_cast<void>(files.close(fd));
  if (error != 0 || have != candidate.size) return std::nullopt;
  bytes.resize(have);
  if (content_key(bytes) != candidate.key) return std::nullopt;
  return bytes;
}

// The address space zopfli takes, as measured on text: 2 MB for a small
// file, 3.5 MB for 60 KB, 17 MB for 240 KB (some 70 bytes a byte).
std::uint64_t zopfli_memory(std::size_t size) { return 72 * std::uint64_t{size} + (2u << 20); }

// A request to a helper: the iterations (4 bytes, little-endian), then the
// bytes to deflate.
std::vector<unsigned char> zopfli_request(std::span<const unsigned char> bytes, int iterations) {
  std::vector<unsigned char> request(4 + bytes.size());
  store_le(request.data(), 4, static_cast<std::uint32_t>(iterations));
  std::copy(bytes.begin(), bytes.end(), request.begin() + 4);
  return request;
}

// What a helper answers: kDeflated and perfected_stream() of the request
// (empty when that failed the portability check), or kPassedOver alone
// when the memory zopfli needs cannot be had. zopfli ends its process when
// an allocation fails, or writes through the null pointer: here that is
// the helper's, and it costs the archiver one helper.
enum ZopfliAnswer : unsigned char { kPassedOver, kDeflated };

std::vector<unsigned char> serve_zopfli(ThreadStarter& memory,
                                        std::span<const unsigned char> request) {
  std::vector<unsigned char> answer = {kPassedOver};
  if (request.size() < 4) return answer;
  const int iterations = static_cast<int>(load_le(request.data(), 4));
  const std::span<const unsigned char> bytes = request.subspan(4);
  if (!memory.memory_available(zopfli_memory(bytes.size()))) return answer;
  const std::vector<unsigned char> stream = perfected_stream(bytes, iterations);
  answer[0] = kDeflated;
  answer.insert(answer.end(), stream.begin(), stream.end());
  return answer;
}

// Takes the cached stream to the job's stage: keeps the smallest of it (on
// the last rung, of the first night's stream) and the new tries, zopfli's
// deflated by `zopfli`. False when the helper has
// ended, or the call has given the job up: then nothing is stored.
Done perfect(StreamCache& cache, const Job& job, HelperProcess& zopfli,
             const std::atomic<bool>& given_up) {
  std::optional<CachedStream> best = cache.find(job.key, job.bytes, stream_proves_itself);
  // The stage is the cached one's, which another run may have moved on.
  const unsigned stage = best ? best->stage : kFreshStage;
  if (stage >= job.stage) return Done::kNothingAsked;
  const auto keep_if_smaller = [&best](std::vector<unsigned char> stream) {
    if (stream.empty() || (best && stream.size() >= best->stream.size())) return;
    best = CachedStream{std::move(stream), kFreshStage};
  };
  std::vector<unsigned char> stream;
  if (given_up || !zopfli.ask(zopfli_request(job.bytes, job.iterations), stream)) {
    return Done::kHelperEnded;
  }
  // Passed over for want of memory: the stage stays, for a later run.
  if (stream.empty() || stream.front() != kDeflated) return Done::kNothingAsked;
  stream.erase(stream.begin());
  if (job.stage == kPerfectStage) {
    // The last rung keeps the smallest of what the bytes alone give, not of
    // what the rungs before left in the cache: so the stream a file ends
    // with is the same whatever way and on whatever number of cores it
    // went there.
    best.reset();
    keep_if_smaller(deflate_portably(job.bytes, job.bytes.size() - 1, kFirstLevel));
  }
  // The first night's stream is libdeflate's quicker level: its strongest
  // is tried on the way from it, and on the last rung, which chooses anew.
  if (job.stage == kPerfectStage || stage == kFreshStage) {
    keep_if_smaller(deflate_portably(job.bytes, job.bytes.size() - 1, kStrongestLevel));
  }
  keep_if_smaller(std::move(stream));
  if (given_up) return Done::kHelperEnded;
  if (!best || best->stream.size() >= job.bytes.size()) return Done::kDeflated;
  best->stage = job.stage;
  cache.store(job.key, job.bytes, *best);
  return Done::kDeflated;
}

// While the calling thread waits for the workers, it looks at the clock
// at least this often (a test's clock may move on by itself).
constexpr std::chrono::milliseconds kClockLooks{100};

// The workers (worker_pool.h) and the jobs handed to them; each worker
// takes the next job as soon as it is free. zopfli runs in helper
// processes, one for each worker, started before any worker thread; a
// worker whose helper ends stops, its job dropped, and the others take the
// jobs left. The calling thread hands out the jobs and holds the budget:
// what is still under way when it is spent is given up, every helper
// stopped, so the call ends then, whatever the jobs were expected to take.
// The jobs zopfli did tell how much slower than expected it runs here
// (slowness), which the calling thread reckons with before it begins the
// next. Without a worker thread nothing could hold the budget, and the crew
// takes no job.
class Crew {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  Crew(const ArchiverSystem& system, StreamCache& cache, unsigned workers,
       const StreamPerfecting::Clock& clock)
      : cache_(cache),
        clock_(clock),
        helpers_(start_helpers(system.helpers, system.machine, workers)),
        pool_(system.machine, plan(), serve),
        workers_(pool_.workers()),
        serving_(workers_) {}
  // The jobs under way are done, or given up, by then.
  ~Crew() { pool_.drain(); }
  Crew(const Crew&) = delete;
  Crew& operator=(const Crew&) = delete;

  // How many can take jobs at once: 0 when no helper or thread could be had.
  std::size_t size() const { return workers_; }

  // How many times longer than expected the jobs done so far took, at
  // least 1: on a loaded core zopfli runs slower than expected_work() says.
  double slowness() {
    std::lock_guard<std::mutex> lock(mutex_);
    return expected_ > 0 ? std::max(1.0, spent_ / expected_) : 1.0;
  }

  // Waits until a worker is free to take a job; false once every helper
  // has ended, or at `deadline`.
  bool wait_for_room(TimePoint deadline) {
    std::unique_lock<std::mutex> lock(mutex_);
    return wait_until(lock, deadline, [this] { return serving_ == 0 || running_ < serving_; }) &&
           serving_ > 0;
  }
  // Waits until the jobs given are done; the ones still under way at
  // `deadline` are given up.
  void finish_by(TimePoint deadline) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (wait_until(lock, deadline, [this] { return serving_ == 0 || running_ == 0; })) return;
    lock.unlock();
    given_up_ = true;
    for (const std::unique_ptr<HelperProcess>& helper : helpers_) helper->stop();
  }
  void give(Job job) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++running_;
    }
    pool_.give([this, job = std::move(job)](std::size_t worker) {
      const TimePoint begun = clock_();
      const Done done = perfect_or_not(job, *helpers_[worker]);
      const std::chrono::duration<double> took = clock_() - begun;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        --running_;
        if (done == Done::kHelperEnded) --serving_;
        if (done == Done::kDeflated) {
          spent_ += took.count();
          expected_ += job.seconds;
        }
      }
      changed_.notify_all();
      return done == Done::kHelperEnded ? WorkerPool::Outcome::kWorkerStops
                                        : WorkerPool::Outcome::kDone;
    });
  }

 private:
  static std::vector<std::unique_ptr<HelperProcess>> start_helpers(HelperProcesses& processes,
                                                                   Machine& machine,
                                                                   unsigned workers) {
    HelperProcess::Serve serve = [&machine](std::span<const unsigned char> request) {
      return serve_zopfli(machine, request);
    };
    std::vector<std::unique_ptr<HelperProcess>> helpers;
    for (unsigned i = 0; i < std::max(workers, 1u); ++i) {
      std::unique_ptr<HelperProcess> helper = HelperProcess::start(processes, machine, serve);
      if (!helper) break;
      helpers.push_back(std::move(helper));
    }
    return helpers;
  }
  WorkerPool::Plan plan() const {
    WorkerPool::Plan plan;
    plan.workers = static_cast<unsigned>(helpers_.size());
    return plan;
  }
  static void serve(WorkerPool::Seat& seat) { seat.serve(); }

  // `done` under the lock, waited for until `deadline` on the crew's clock.
  template <typename Done>
  bool wait_until(std::unique_lock<std::mutex>& lock, TimePoint deadline, Done done) {
    while (!done()) {
      const auto left = deadline - clock_();
      if (left <= TimePoint::duration::zero()) return false;
      changed_.wait_for(lock, std::min<TimePoint::duration>(left, kClockLooks));
    }
    return true;
  }

  Done perfect_or_not(const Job& job, HelperProcess& helper) {
    try {
      return perfect(cache_, job, helper, given_up_);
    } catch (const std::bad_alloc&) {
      // The stream stays as it is cached; a later run tries again.
      return Done::kNothingAsked;
    }
  }

  StreamCache& cache_;
  const StreamPerfecting::Clock& clock_;
  std::mutex mutex_;
  std::condition_variable changed_;  // a job done, or a worker stopped
  std::size_t running_ = 0;          // jobs given, not done
  double spent_ = 0;                 // seconds the jobs zopfli did took
  double expected_ = 0;              // and what they were expected to take
  std::atomic<bool> given_up_ = false;
  std::vector<std::unique_ptr<HelperProcess>> helpers_;
  WorkerPool pool_;  // ended before the helpers it asks, and what its jobs touch
  std::size_t workers_;
  std::size_t serving_;  // workers whose helper has not ended
};

}  // namespace

double expected_work(std::uint64_t size, int iterations) {
  return static_cast<double>(size) * (kSecondsPerByte + kSecondsPerByteIteration * iterations);
}

int final_iterations(std::uint64_t size) {
  if (size == 0) return kLastIterations;
  const double per_byte = kLongestFileSeconds / static_cast<double>(size);
  const double affordable = (per_byte - kSecondsPerByte) / kSecondsPerByteIteration;
  return static_cast<int>(std::clamp<double>(affordable, kFirstIterations, kLastIterations));
}

std::vector<PerfectingStep> perfecting_plan(const std::vector<PerfectingCandidate>& candidates,
                                            unsigned workers) {
  std::vector<PerfectingStep> steps;
  double last_rung_work = 0;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const int iterations = final_iterations(candidates[i].size);
    const double seconds = expected_work(candidates[i].size, iterations);
    steps.push_back(PerfectingStep{i, kPerfectStage, iterations, seconds});
    last_rung_work += seconds;
  }
  const double most = std::chrono::duration<double>(kPerfectingBudget).count();
  if (last_rung_work * kSpareTime > most * std::max(workers, 1u)) {
    for (PerfectingStep& step : steps) {
      if (candidates[step.candidate].stage != kFreshStage) continue;
      step.stage = kPerfectedOnce;
      step.iterations = kFirstIterations;
      step.seconds = expected_work(candidates[step.candidate].size, kFirstIterations);
    }
  }
  // The rung between first, then the largest (which packs the budget best),
  // then by key, so that the order is the candidates' alone.
  std::sort(steps.begin(), steps.end(), [&](const PerfectingStep& a, const PerfectingStep& b) {
    const PerfectingCandidate& x = candidates[a.candidate];
    const PerfectingCandidate& y = candidates[b.candidate];
    if (a.stage != b.stage) return a.stage < b.stage;
    if (x.size != y.size) return x.size > y.size;
    return x.key < y.key;
  });
  return steps;
}

bool may_begin(double seconds, std::chrono::steady_clock::duration left) {
  return std::chrono::duration<double>(seconds * kSpareTime) <= left;
}

std::vector<unsigned char> perfected_stream(std::span<const unsigned char> bytes, int iterations) {
#if TOLVARE_ZOPFLI
  ZopfliOptions options;
  ZopfliInitOptions(&options);
  options.numiterations = iterations;
  options.blocksplitting = 0;  // block_starts() splits
  std::vector<std::size_t> ends = block_starts(options, bytes);
  ends.push_back(bytes.size());
  unsigned char bit = 0;
  unsigned char* out = nullptr;
  std::size_t size = 0;
  // Each block is parsed afresh, with the bytes before it as its window.
  std::size_t begin = 0;
  for (std::size_t end : ends) {
    ZopfliDeflatePart(&options, 2, end == bytes.size(), bytes.data(), begin, end, &bit, &out,
                      &size);
    begin = end;
  }
  std::vector<unsigned char> stream(out, out + size);
  std::free(out);
  if (!stream_proves_itself(stream, bytes)) stream.clear();
  return stream;
#else
  // A build without zopfli (Windows, whose seam keeps no cache) perfects
  // nothing.
  (void)bytes;
  (void)iterations;
  return {};
#endif
}

StreamPerfecting::StreamPerfecting(ArchiverSystem system, StreamCache& cache, unsigned workers,
                                   Clock clock)
    : system_(system), cache_(cache), workers_(workers), clock_(std::move(clock)) {}

void StreamPerfecting::add(PerfectingCandidate candidate) {
  if (candidate.size <= kPerfectingLimit) candidates_.push_back(std::move(candidate));
}

void StreamPerfecting::run() {
  std::sort(
      candidates_.begin(), candidates_.end(),
      [](const PerfectingCandidate& a, const PerfectingCandidate& b) { return a.key < b.key; });
  candidates_.erase(std::unique(candidates_.begin(), candidates_.end(),
                                [](const PerfectingCandidate& a, const PerfectingCandidate& b) {
                                  return a.key == b.key;
                                }),
                    candidates_.end());
  if (candidates_.empty()) return;
  // A helper process and a thread for each worker: no more than there
  // are files.
  Crew crew(system_, cache_,
            static_cast<unsigned>(std::min<std::size_t>(workers_, candidates_.size())), clock_);
  if (crew.size() == 0) return;
  const unsigned working = static_cast<unsigned>(crew.size());
  const auto deadline = clock_() + kPerfectingBudget;
  for (const PerfectingStep& step : perfecting_plan(candidates_, working)) {
    if (!crew.wait_for_room(deadline)) break;
    // A job is begun only when one worker can finish it in what is left,
    // at the pace the jobs done so far ran: a smaller file later may still
    // fit.
    const auto left = deadline - clock_();
    if (left <= std::chrono::steady_clock::duration::zero()) break;
    if (!may_begin(step.seconds * crew.slowness(), left)) continue;
    const PerfectingCandidate& candidate = candidates_[step.candidate];
    std::optional<std::vector<unsigned char>> bytes = read_again(system_.files, candidate);
    if (!bytes) continue;
    crew.give(Job{candidate.key, std::move(*bytes), step.stage, step.iterations, step.seconds});
  }
  crew.finish_by(deadline);
}

}  // namespace tolvare
