// Perfecting: making the cached streams of files that earlier runs packed
// smaller, with zopfli, in the time a run can spare.
//
// A run first makes its archive, each file going in with its cached stream
// or, when new, libdeflate's at kFirstLevel (entry_compression.h); only
// once the archive is in its place does it perfect streams. It takes the
// files it found in the cache below kPerfectStage, read whole and at most
// kPerfectingLimit bytes, reads each again, and if its content is still
// the one packed, deflates it anew; the smallest of the cached stream and
// the new ones goes back into the cache, at the stage of the rung it took.
// The ladder of effort over the nights has two rungs above the first
// night's stream:
//
//   the last one, kPerfectStage: libdeflate at level 12 (for a stream still
//     at kFreshStage) and zopfli with final_iterations(), 200 for a
//     bulletin, fewer for a file so large that 200 would take longer than
//     one call's budget allows;
//   between, kPerfectedOnce: libdeflate at level 12 and zopfli with
//     kFirstIterations, which finds most of what the last rung finds at a
//     tenth of its cost.
//
// perfecting_plan() chooses each file's rung and the order: when the last
// rung for every file fits in the most a call may take on its workers (a
// board of a few hundred bulletins on several cores), every file goes
// straight to it, and the archive is at its best from the third night on;
// else a file at kFreshStage takes the rung between and one at
// kPerfectedOnce the last, the rung between first, since it saves far more
// bytes a second, then largest first.
//
// The time goes to the deflate workers: files are handed out in the plan's
// order for at most kPerfectingBudget, a file only when one worker is
// expected to finish it in what is left, with time to spare (may_begin),
// its expected time scaled by how much slower than expected the files done
// so far in the call took. A call ends once the files begun are done, or
// when its budget is spent: a file still being deflated then is given up,
// its helper process killed and nothing of it cached. So the budget
// decides only how many files a run perfects, never what goes into an
// archive: a perfected stream is used from the next run on, once it has
// proved itself like any cached stream, and zopfli's stream is a function of
// the bytes alone. A file not reached is perfected by a later run.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "archiver_system.h"
#include "content_hash.h"
#include "stream_cache.h"

namespace tolvare {

// zopfli needs some 70 bytes of memory for each byte it deflates, and a
// second or two for each 100 KB: bulletins are far smaller.
inline constexpr std::uint64_t kPerfectingLimit = 256u << 10;

inline constexpr unsigned kPerfectedOnce = 1;
inline constexpr int kFirstIterations = 15;
// On bulletins 200 iterations come within 0.07% of what 1,000 find, where
// 60 stay 0.15% to 0.25% above.
inline constexpr int kLastIterations = 200;
// The most time an archiver call gives to perfecting: the job's two large
// calls then add at most some 9 s to a night, and a board whose files need
// more takes more nights, none of them slow.
inline constexpr std::chrono::seconds kPerfectingBudget{4};
// A file is begun only when what it is expected to take, this many times
// over, is left: zopfli on a busy machine, or beside the other workers on
// few cores, runs slower than expected_work() says.
inline constexpr double kSpareTime = 1.5;
// The most one file's last rung is expected to take: with its time to
// spare, within a budget.
inline constexpr double kLongestFileSeconds = 2.5;

// Whether a file expected to take `seconds` may be begun with `left`.
bool may_begin(double seconds, std::chrono::steady_clock::duration left);
// The seconds of one core zopfli is expected to need for `size` bytes with
// `iterations`: 2 microseconds a byte, and 0.2 more for each iteration, as
// it runs on bulletins on a busy machine.
double expected_work(std::uint64_t size, int iterations);
// The iterations of the last rung for a file of `size` bytes:
// kLastIterations, or as many as kLongestFileSeconds allow, at least
// kFirstIterations.
int final_iterations(std::uint64_t size);

// zopfli's raw deflate stream of `bytes`: blocks split where a greedy
// parse says the whole gets smaller (as zopfli's own splitting decides, with
// a cheaper search), each block parsed with `iterations` of zopfli's.
// Empty when it fails the portability check.
std::vector<unsigned char> perfected_stream(std::span<const unsigned char> bytes,
                                            int iterations = kFirstIterations);

struct PerfectingCandidate {
  std::string path;
  ContentKey key;
  std::uint64_t size = 0;
  unsigned stage = kFreshStage;  // of its cached stream
};

// One file's step up the ladder: the candidate, the stage its stream is to
// reach, zopfli's iterations for it, and the seconds that is expected to
// take.
struct PerfectingStep {
  std::size_t candidate = 0;  // its index in the candidates
  unsigned stage = kPerfectStage;
  int iterations = kLastIterations;
  double seconds = 0;
};

// The steps for `candidates` (none of them at kPerfectStage) on `workers`,
// in the order they are to be taken, as the header says.
std::vector<PerfectingStep> perfecting_plan(const std::vector<PerfectingCandidate>& candidates,
                                            unsigned workers);

class StreamPerfecting {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // `clock` tells the time the budget is held to, and the time each file
  // took: the steady clock, or a test's; the workers call it too.
  StreamPerfecting(ArchiverSystem system, StreamCache& cache, unsigned workers,
                   Clock clock = std::chrono::steady_clock::now);

  void add(PerfectingCandidate candidate);
  // Perfects the candidates as the header says, within their budget.
  void run();

 private:
  ArchiverSystem system_;
  StreamCache& cache_;
  unsigned workers_;
  Clock clock_;
  std::vector<PerfectingCandidate> candidates_;
};

}  // namespace tolvare
