// Perfecting: making the cached streams of files that earlier runs packed
// smaller, with zopfli, in the time a run can spare.
//
// A run first makes its archive, each file going in with its cached stream
// or, when new, libdeflate's at kFirstLevel (entry_compression.h); only once
// the archive is in its place does it perfect streams. It takes the files it
// found in the cache below kPerfectStage, read whole and at most
// kPerfectingLimit bytes, largest first (then by key), reads each again, and
// if its content is still the one packed, deflates it anew; the smallest of
// the cached stream and the new ones goes back into the cache, a stage
// further, the ladder of effort over the nights:
//
//   kFreshStage to kPerfectedOnce: libdeflate at level 12, and zopfli with
//     kFirstIterations. A file where zopfli won by fewer than kWorthMore
//     bytes goes to kPerfectStage at once: more iterations would save next to
//     nothing there. Where zopfli lost, its parse has most to find, and the
//     next step is taken.
//   kPerfectedOnce to kPerfectStage: zopfli with kLastIterations.
//
// A file new on the first night is thus at its best stream from the third
// night's run on, when the nights' budgets suffice.
//
// The time goes to the deflate workers: files are handed out in that order
// while the budget (perfecting_budget) lasts, a file only when one worker is
// expected to finish it before the budget ends (expected_work); the files
// begun are finished. So the budget decides only how many files a run
// perfects, never what goes into an archive: a perfected stream is used from
// the next run on, once it has proved itself like any cached stream, and
// zopfli's stream is a function of the bytes alone. A file not reached is
// perfected by a later run.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "archiver_files.h"
#include "content_hash.h"
#include "stream_cache.h"

namespace tolvare {

// zopfli needs some 70 bytes of memory for each byte it deflates, and a
// second or two for each 100 KB: bulletins are far smaller.
inline constexpr std::uint64_t kPerfectingLimit = 256u << 10;

inline constexpr unsigned kPerfectedOnce = 1;
inline constexpr int kFirstIterations = 15;
inline constexpr int kLastIterations = 60;
inline constexpr std::uint64_t kWorthMore = 32;

// The time a run gives to perfecting its candidates on `workers` workers:
// what zopfli is expected to need for them all (`work`, the sum of
// expected_work()) and at least the largest one alone needs (`largest`),
// so that one night takes each a stage further, but never less than 0.25 s
// nor more than 4 s an archiver call: the job's two large calls then add
// at most some 9 s to a night, and a board whose files need more takes
// more nights, none of them slow.
std::chrono::steady_clock::duration perfecting_budget(double work, double largest,
                                                      unsigned workers);
// The seconds of one core zopfli is expected to need for `size` bytes at
// `stage`: 4 and 10 microseconds a byte, a little slower than it runs on
// bulletins.
double expected_work(std::uint64_t size, unsigned stage);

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

class StreamPerfecting {
 public:
  StreamPerfecting(ArchiverFiles& files, StreamCache& cache, unsigned workers);

  void add(PerfectingCandidate candidate);
  // Perfects the candidates as the header says, within their budget.
  void run();

 private:
  ArchiverFiles& files_;
  StreamCache& cache_;
  unsigned workers_;
  std::vector<PerfectingCandidate> candidates_;
};

}  // namespace tolvare
