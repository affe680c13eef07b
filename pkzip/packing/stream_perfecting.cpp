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

// zopfli's CPU on bulletins, as bench/rung_cpu.cpp measures perfected_stream
// on the benchmark's ANSI screens and synthetic bulletins (62 bytes to 57 KB,
// 15 and 200 iterations): 2 microseconds a byte, and for each iteration 0.2
// more a byte and 0.25 milliseconds whatever the size, which zopfli spends
// clearing its tables for each block. Summed over the ANSI board the
// measured CPU is 0.96 to 1.0 of that, and over its files under 4 KB 0.94
// to 1.04; one file alone may take half or twice as long.
constexpr double kSecondsPerByte = 2e-6;
constexpr double kSecondsPerByteIteration = 0.2e-6;
constexpr double kSecondsPerIteration = 0.25e-3;
// libdeflate's strongest level on bulletins, with the proof of its stream.
constexpr double kStrongestSecondsPerByte = 0.2e-6;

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
  double seconds = 0;              // expected
};

// What became of a job, and the CPU seconds its helper spent on it.
struct Done {
  bool helper_ended = false;  // nothing stored; the worker stops
  double seconds = 0;
};

// The bytes of the candidate, when it still holds the content it was packed
// with.
std::optional<std::vector<unsigned char>> read_again(ArchiveFiles& files,
                                                     const PerfectingCandidate& candidate) {
  const Result<SystemError, int> opened = files.open_for_reading(candidate.path);
  if (opened.failed()) return std::nullopt;
  const int fd = opened.value();
  std::vector<unsigned char> bytes(candidate.size + 1);
  std::size_t have = 0;
  bool failed = false;
  while (have < bytes.size()) {
    const Result<SystemError, std::size_t> read =
        files.read_at(fd, have, bytes.data() + have, bytes.size() - have);
    failed = read.failed();
    if (failed || read.value() == 0) break;
    have += read.value();
  }
  static_cast<void>(files.close(fd));
  if (failed || have != candidate.size) return std::nullopt;
  bytes.resize(have);
  if (content_key(bytes) != candidate.key) return std::nullopt;
  return bytes;
}

// The address space zopfli takes, as measured on text: 2 MB for a small
// file, 3.5 MB for 60 KB, 17 MB for 240 KB (some 70 bytes a byte).
std::uint64_t zopfli_memory(std::size_t size) { return 72 * std::uint64_t{size} + (2u << 20); }

// The stream of `bytes` that the rung `stage` makes.
std::vector<unsigned char> rung_stream(unsigned stage, std::span<const unsigned char> bytes) {
  if (stage == kStrongestStage) return deflate_portably(bytes, bytes.size() - 1, kStrongestLevel);
  return perfected_stream(bytes, rung_iterations(stage, bytes.size()));
}

// Whether the rung `stage` would do more than the one below it: not a
// zopfli rung for a file so large that both take as many iterations as
// kLongestFileSeconds allow.
bool rung_left(unsigned stage, std::uint64_t size) {
  return stage <= kZopfliStage || rung_iterations(stage, size) > rung_iterations(stage - 1, size);
}

// A request to a helper: the stage the stream is at and the one to reach,
// the cached stream's size (4 bytes each, little-endian), then the bytes.
constexpr std::size_t kRequestHeader = 12;

std::vector<unsigned char> perfecting_request(unsigned from, unsigned to, std::size_t cached,
                                              std::span<const unsigned char> bytes) {
  std::vector<unsigned char> request(kRequestHeader + bytes.size());
  store_le(request.data(), 4, from);
  store_le(request.data() + 4, 4, to);
  store_le(request.data() + 8, 4, cached);
  std::copy(bytes.begin(), bytes.end(), request.begin() + kRequestHeader);
  return request;
}

// What a helper answers: whether it did the rungs (kPassedOver when the
// memory zopfli needs cannot be had), the CPU microseconds it spent (8
// bytes), the stage reached and what its last rung saved (4 bytes each),
// then the smallest stream the rungs made, when it is smaller than the
// cached one. zopfli ends its process when an allocation fails, or writes
// through the null pointer: here that is the helper's, and it costs the
// archiver one helper.
enum PerfectingAnswer : unsigned char { kPassedOver, kDeflated };
constexpr std::size_t kAnswerHeader = 17;

std::vector<unsigned char> serve_perfecting(ThreadStarter& memory, CpuClock& clock,
                                            std::span<const unsigned char> request) {
  const double began = clock.cpu_seconds();
  std::vector<unsigned char> answer(kAnswerHeader, 0);
  const auto spent = [&] {
    const double seconds = std::max(0.0, clock.cpu_seconds() - began);
    store_le(answer.data() + 1, 8, static_cast<std::uint64_t>(seconds * 1e6));
    return answer;
  };
  if (request.size() < kRequestHeader) return spent();
  const auto from = static_cast<unsigned>(load_le(request.data(), 4));
  const auto to = static_cast<unsigned>(load_le(request.data() + 4, 4));
  std::size_t best = load_le(request.data() + 8, 4);
  const std::span<const unsigned char> bytes = request.subspan(kRequestHeader);
  if (to > kStrongestStage && !memory.memory_available(zopfli_memory(bytes.size()))) {
    return spent();
  }
  std::vector<unsigned char> kept;
  unsigned reached = from;
  std::size_t saved = 0;
  while (reached < std::min(to, kPerfectStage)) {
    ++reached;
    std::vector<unsigned char> stream = rung_stream(reached, bytes);
    const std::size_t before = best;
    saved = !stream.empty() && stream.size() < best ? best - stream.size() : 0;
    if (saved > 0) {
      best = stream.size();
      kept = std::move(stream);
    }
    if ((reached >= kLongStage && saved * kFinishedAt < before) ||
        !rung_left(reached + 1, bytes.size())) {
      reached = kPerfectStage;
    }
  }
  answer[0] = kDeflated;
  store_le(answer.data() + 9, 4, reached);
  store_le(answer.data() + 13, 4, std::min<std::size_t>(saved, kMostSaved));
  answer.insert(answer.end(), kept.begin(), kept.end());
  return spent();
}

// Takes the cached stream to the job's stage, its rungs made by `helper`,
// and caches what they give.
Done perfect(StreamCache& cache, const Job& job, HelperProcess& helper) {
  std::optional<CachedStream> cached = cache.find(job.key, job.bytes, stream_proves_itself);
  // The stage is the cached one's, which another run may have moved on.
  const unsigned stage = cached ? cached->stage : kFreshStage;
  if (stage >= job.stage) return {};
  // Without a cached stream any stream shorter than the bytes will do.
  const std::size_t limit = cached ? cached->stream.size() : job.bytes.size();
  Result<SystemError, std::vector<unsigned char>> asked =
      helper.ask(perfecting_request(stage, job.stage, limit, job.bytes));
  if (asked.failed() || asked.value().size() < kAnswerHeader) return {true, job.seconds};
  std::vector<unsigned char>& answer = asked.value();
  const Done done{false, static_cast<double>(load_le(answer.data() + 1, 8)) * 1e-6};
  // Passed over for want of memory: the stage stays, for a later run.
  if (answer[0] != kDeflated) return done;
  CachedStream reached;
  reached.stage = static_cast<unsigned>(load_le(answer.data() + 9, 4));
  reached.saved = static_cast<std::uint32_t>(load_le(answer.data() + 13, 4));
  if (answer.size() > kAnswerHeader) {
    reached.stream.assign(answer.begin() + kAnswerHeader, answer.end());
  } else if (cached) {
    reached.stream = std::move(cached->stream);
  } else {
    return done;
  }
  if (reached.stage <= stage || reached.stage > kPerfectStage) return done;
  cache.store(job.key, job.bytes, reached);
  return done;
}

// The workers (worker_pool.h) and the jobs handed to them; each worker
// takes the next job as soon as it is free. The rungs run in helper
// processes, one for each worker, started before any worker thread; a
// worker whose helper ends stops, its job dropped, and the others take the
// jobs left. The calling thread hands out the jobs and keeps the account:
// what the jobs done spent, as their helpers measured it, and what those
// under way are expected to spend. Perfecting is an extra: on a system
// that gives no thread (a process limit), the crew takes no job.
class Crew {
 public:
  Crew(const ArchiverSystem& system, StreamCache& cache, CpuClock& clock, unsigned workers)
      : cache_(cache),
        helpers_(start_helpers(system.helpers, system.machine, clock, workers)),
        pool_(system.machine, plan(), serve),
        workers_(pool_.workers()),
        serving_(workers_) {}
  // The jobs under way are done by then.
  ~Crew() { pool_.drain(); }
  Crew(const Crew&) = delete;
  Crew& operator=(const Crew&) = delete;

  // How many can take jobs at once: 0 when no helper or thread could be had.
  std::size_t size() const { return workers_; }

  // Waits until a worker is free to take a job; false once every helper
  // has ended.
  bool wait_for_room() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return serving_ == 0 || running_ < serving_; });
    return serving_ > 0;
  }
  // The CPU seconds the jobs done spent in their helpers, and what those
  // under way are expected to.
  double committed() {
    std::lock_guard<std::mutex> lock(mutex_);
    return spent_ + expected_;
  }
  void give(Job job) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++running_;
      expected_ += job.seconds;
    }
    pool_.give([this, job = std::move(job)](std::size_t worker) {
      const Done done = perfect_or_not(job, *helpers_[worker]);
      {
        std::lock_guard<std::mutex> lock(mutex_);
        --running_;
        expected_ -= job.seconds;
        spent_ += done.seconds;
        if (done.helper_ended) --serving_;
      }
      changed_.notify_all();
      return done.helper_ended ? WorkerPool::Outcome::kWorkerStops : WorkerPool::Outcome::kDone;
    });
  }

 private:
  static std::vector<std::unique_ptr<HelperProcess>> start_helpers(HelperProcesses& processes,
                                                                   Machine& machine,
                                                                   CpuClock& clock,
                                                                   unsigned workers) {
    HelperProcess::Serve serve = [&machine, &clock](std::span<const unsigned char> request) {
      return serve_perfecting(machine, clock, request);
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

  Done perfect_or_not(const Job& job, HelperProcess& helper) {
    try {
      return perfect(cache_, job, helper);
    } catch (const std::bad_alloc&) {
      // The stream stays as it is cached; a later run tries again.
      return {false, job.seconds};
    }
  }

  StreamCache& cache_;
  std::mutex mutex_;
  std::condition_variable changed_;  // a job done, or a worker stopped
  std::size_t running_ = 0;          // jobs given, not done
  double spent_ = 0;                 // CPU seconds the jobs done spent
  double expected_ = 0;              // and those under way are expected to
  std::vector<std::unique_ptr<HelperProcess>> helpers_;
  WorkerPool pool_;  // ended before the helpers it asks, and what its jobs touch
  std::size_t workers_;
  std::size_t serving_;  // workers whose helper has not ended
};

// A rung in the plan: the candidate, the stage it reaches, and how early it
// is to be taken (the higher `rate`, the earlier, among the rungs of zopfli).
struct Rung {
  std::size_t candidate;
  unsigned stage;
  double seconds;
  double rate;
};

}  // namespace

double expected_work(std::uint64_t size, int iterations) {
  const double bytes = static_cast<double>(size);
  return bytes * kSecondsPerByte +
         iterations * (kSecondsPerIteration + bytes * kSecondsPerByteIteration);
}

int rung_iterations(unsigned stage, std::uint64_t size) {
  const int most = stage == kZopfliStage ? kFirstIterations
                   : stage == kLongStage ? kLongIterations
                                         : kLastIterations;
  if (size == 0) return most;
  const double bytes = static_cast<double>(size);
  const double affordable = (kLongestFileSeconds - bytes * kSecondsPerByte) /
                            (kSecondsPerIteration + bytes * kSecondsPerByteIteration);
  return static_cast<int>(std::clamp<double>(affordable, 1, most));
}

int final_iterations(std::uint64_t size) { return rung_iterations(kPerfectStage, size); }

double perfecting_budget(std::uint64_t bytes, std::uint64_t streams) {
  if (bytes == 0) return kBudgetFloor;
  const double part = static_cast<double>(streams) / static_cast<double>(bytes);
  const double runs = std::clamp((kPlainStreams - part) / (kPlainStreams - kRunsStreams), 0.0, 1.0);
  const double rate =
      kPlainZipSecondsPerByte + runs * (kRunsZipSecondsPerByte - kPlainZipSecondsPerByte);
  return kBudgetFloor + rate * static_cast<double>(bytes);
}

double rung_work(unsigned stage, std::uint64_t size) {
  if (stage == kStrongestStage) return kStrongestSecondsPerByte * static_cast<double>(size);
  return expected_work(size, rung_iterations(stage, size));
}

std::vector<PerfectingJob> perfecting_plan(const std::vector<PerfectingCandidate>& candidates,
                                           double budget) {
  // Every rung each file has left: the strongest libdeflate stream first,
  // then zopfli's, by the bytes its last rung saved for what that was
  // expected to take (unknown, and last, where that rung is in this plan
  // too), then the largest, then by key, so that the order is the
  // candidates' alone.
  std::vector<Rung> rungs;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const PerfectingCandidate& c = candidates[i];
    const unsigned top = c.stored ? kStrongestStage : kPerfectStage;
    for (unsigned stage = c.stage + 1; stage <= top && rung_left(stage, c.size); ++stage) {
      const double rate = stage == c.stage + 1 && c.stage != kFreshStage
                              ? c.saved / std::max(rung_work(c.stage, c.size), 1e-9)
                              : -1;
      rungs.push_back(Rung{i, stage, rung_work(stage, c.size), rate});
    }
  }
  std::stable_sort(rungs.begin(), rungs.end(), [&](const Rung& a, const Rung& b) {
    const bool a_first = a.stage == kStrongestStage, b_first = b.stage == kStrongestStage;
    if (a_first != b_first) return a_first;
    if (a.rate != b.rate) return a.rate > b.rate;
    if (a.stage != b.stage) return a.stage < b.stage;
    const PerfectingCandidate& x = candidates[a.candidate];
    const PerfectingCandidate& y = candidates[b.candidate];
    if (x.size != y.size) return x.size > y.size;
    return x.key < y.key;
  });
  // The rungs taken in that order while they fit, each only above one
  // reached or taken; each file's job begins where its first rung stands.
  constexpr std::size_t kNoJob = static_cast<std::size_t>(-1);
  std::vector<PerfectingJob> jobs;
  std::vector<std::size_t> job_of(candidates.size(), kNoJob);
  std::vector<unsigned> stage_of(candidates.size());
  for (std::size_t i = 0; i < candidates.size(); ++i) stage_of[i] = candidates[i].stage;
  double planned = 0;
  for (const Rung& rung : rungs) {
    if (stage_of[rung.candidate] + 1 != rung.stage || planned + rung.seconds > budget) continue;
    planned += rung.seconds;
    stage_of[rung.candidate] = rung.stage;
    if (job_of[rung.candidate] == kNoJob) {
      job_of[rung.candidate] = jobs.size();
      jobs.push_back(PerfectingJob{rung.candidate, rung.stage, 0});
    }
    PerfectingJob& job = jobs[job_of[rung.candidate]];
    job.stage = rung.stage;
    job.seconds += rung.seconds;
  }
  return jobs;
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

StreamPerfecting::StreamPerfecting(ArchiverSystem system, StreamCache& cache, CpuClock& clock,
                                   unsigned workers, double budget)
    : system_(system), cache_(cache), clock_(clock), workers_(workers), budget_(budget) {}

void StreamPerfecting::add(PerfectingCandidate candidate) {
  if (candidate.size <= (candidate.stored ? kStoredLimit : kPerfectingLimit) &&
      candidate.stage < kPerfectStage) {
    candidates_.push_back(std::move(candidate));
  }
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
  const std::vector<PerfectingJob> jobs = perfecting_plan(candidates_, budget_);
  if (jobs.empty()) return;
  const double began = clock_.cpu_seconds();
  // A helper process and a thread for each worker: no more than there
  // are jobs.
  Crew crew(system_, cache_, clock_,
            static_cast<unsigned>(std::min<std::size_t>(workers_, jobs.size())));
  if (crew.size() == 0) return;
  for (const PerfectingJob& job : jobs) {
    if (!crew.wait_for_room()) break;
    // What the archiver itself spent (reading, proving, storing), what
    // the helpers spent, and what the jobs under way will: a job that does
    // not fit in what is left waits for a later run, and a smaller one
    // later may still fit.
    const double spent = clock_.cpu_seconds() - began + crew.committed();
    if (spent + job.seconds > kMostOverrun * budget_) continue;
    const PerfectingCandidate& candidate = candidates_[job.candidate];
    std::optional<std::vector<unsigned char>> bytes = read_again(system_.files, candidate);
    if (!bytes) continue;
    crew.give(Job{candidate.key, std::move(*bytes), job.stage, job.seconds});
  }
}

}  // namespace tolvare
