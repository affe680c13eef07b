// Perfecting: making the cached streams of the files a run packed smaller,
// on a budget of CPU seconds that follows the board.
//
// A run first makes its archive, each file going in with its cached stream
// or, when new, libdeflate's at kFirstLevel (entry_compression.h); only
// once the archive is in its place does it perfect streams. It takes the
// files whose stream is cached below kPerfectStage, read whole and at most
// kPerfectingLimit bytes (the new ones too, unless the run found no file
// in the cache: archive_update.cpp), reads each again, and if its content
// is still the one packed, takes its stream up a ladder of rungs:
//
//   kStrongestStage: libdeflate at its strongest level, 12: most of the
//     gain at a small part of zopfli's cost;
//   kZopfliStage: zopfli with kFirstIterations;
//   kLongStage: zopfli with kLongIterations;
//   kPerfectStage: zopfli with final_iterations(), kLastIterations for a
//     bulletin.
//
// Every rung keeps the smaller of the cached stream and its own (the cached
// one when they tie), so a file ends with the smallest stream of the rungs
// it took, a function of its bytes alone, however many nights, cores and
// budgets took it there; and a cached stream never grows. A rung above
// zopfli's first that saved less than 1/kFinishedAt of the stream finishes
// the file: the rung above would save less still. So does a rung whose
// file is so large that the rung above would take no more iterations.
//
// The budget (perfecting_budget) is about the CPU that zip -9 spends on the
// call's bytes, plus kBudgetFloor, in CPU seconds of the call's processes
// (cpu_clock.h: the archiver's own, and its helpers' for each job),
// whatever the number of cores: more cores do the same work sooner, never
// more. perfecting_plan() gives each file one job, the rungs it is to take
// in this call, as far as their expected cost fits the budget: first the
// strongest libdeflate stream of every file still at its first stream (the
// new and changed files, largest first, and those that went in stored,
// which take no other rung until it gives them a stream); then zopfli's
// rungs, on the files whose last rung saved the most bytes for its
// expected CPU first. The jobs are handed out in that order, each only
// while what the jobs done spent and what those under way are expected to
// spend leave room for it within kMostOverrun times the budget; the call
// ends once the jobs begun are done. So the budget decides only how far a
// run perfects, never what goes into an archive: a perfected stream is
// used from the next run on, once it has proved itself like any cached
// stream. Whatever the budget did not reach waits for a later run.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "archiver_system.h"
#include "content_hash.h"
#include "cpu_clock.h"
#include "stream_cache.h"

namespace tolvare {

// zopfli needs some 70 bytes of memory for each byte it deflates, and a
// second or two for each 100 KB: bulletins are far smaller.
inline constexpr std::uint64_t kPerfectingLimit = 256u << 10;
// A file that went in stored is tried again only up to this size: level 8
// fails on a screen of a hundred bytes where level 12 shrinks it, but on a
// larger file that level 8 cannot shrink, level 12 would spend a night's
// budget on bytes that do not shrink, every night.
inline constexpr std::uint64_t kStoredLimit = 1u << 10;

inline constexpr unsigned kStrongestStage = 1;
inline constexpr unsigned kZopfliStage = 2;
inline constexpr unsigned kLongStage = 3;
inline constexpr int kFirstIterations = 15;
// On bulletins 200 iterations come within 0.07% of what 1,000 find, where
// 60 stay 0.15% to 0.25% above; the last rung, on the files whose 200
// still saved, takes the rest.
inline constexpr int kLongIterations = 200;
inline constexpr int kLastIterations = 1000;
// A rung above zopfli's first that saves less than this part of the
// stream finishes it. zopfli's first rung finishes nothing: on a screen of
// a few hundred bytes it often ties libdeflate's strongest stream, where
// 200 iterations still find bytes.
inline constexpr std::uint32_t kFinishedAt = 1000;
// The most one of a file's zopfli rungs is expected to take, in CPU
// seconds: a larger file takes fewer iterations, so that each rung fits
// the smallest budget.
inline constexpr double kLongestFileSeconds = 0.9;
// The budget: kBudgetFloor, which nobody minds spending at night, and what
// the zip -9 job spends on the call's bytes, as the benchmark measures it
// (bench/nights.py), reading, deflating and writing included. zlib's level
// 9 walks long chains of earlier matches on screens drawn with runs of the
// same few characters: it spends some 0.17 microseconds a byte of real ANSI
// screens, whose streams are a fifth of their bytes, and 0.05 of text,
// whose streams are a third or more. So the rate follows the call's streams
// against its bytes: kPlainZipSecondsPerByte from kPlainStreams of the
// bytes up, kRunsZipSecondsPerByte from kRunsStreams down, and a straight
// line between; the plain rate, below zip's own, is the most that keeps a
// board of 20,000 text bulletins within twice the zip job. The job makes
// three calls that perfect (the menu, the plain and the colour bulletins),
// so a night's floor is some 3 CPU seconds.
inline constexpr double kBudgetFloor = 1.0;
inline constexpr double kPlainZipSecondsPerByte = 0.08e-6;
inline constexpr double kRunsZipSecondsPerByte = 0.2e-6;
inline constexpr double kPlainStreams = 0.30;
inline constexpr double kRunsStreams = 0.24;
// The plan alone decides what a call perfects, the same on any number of
// cores; what the call spends, as measured, stops it only once that is
// this many times the budget: on a machine or content far slower than the
// expected costs reckon (a slow core, one shared with other work), never
// on the benchmark's boards, whose calls spend about what they reckon.
inline constexpr double kMostOverrun = 3.0;

// The CPU seconds a call may spend perfecting, when it packed `bytes` into
// `streams` bytes of entries: a function of the archive it made alone.
double perfecting_budget(std::uint64_t bytes, std::uint64_t streams);
// The CPU seconds zopfli is expected to need for `size` bytes with
// `iterations`: 2 microseconds a byte, and for each iteration 0.2 more a
// byte and 0.25 milliseconds however small the file, as it runs on
// bulletins.
double expected_work(std::uint64_t size, int iterations);
// The iterations of zopfli's rung `stage` for a file of `size` bytes:
// kFirstIterations, kLongIterations or kLastIterations, or as many as
// kLongestFileSeconds allow, at least one.
int rung_iterations(unsigned stage, std::uint64_t size);
// Those of the last rung.
int final_iterations(std::uint64_t size);
// The CPU seconds the rung `stage` is expected to take on `size` bytes.
double rung_work(unsigned stage, std::uint64_t size);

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
  std::uint32_t saved = 0;       // by its last rung
  bool seen = false;             // found in the cache, not deflated by the call
  bool stored = false;           // with no stream cached: only the strongest rung
};

// One file's job: the candidate, the stage its stream is to reach, and the
// CPU seconds the rungs up to there are expected to take.
struct PerfectingJob {
  std::size_t candidate = 0;  // its index in the candidates
  unsigned stage = kPerfectStage;
  double seconds = 0;
};

// The jobs for `candidates` (none of them at kPerfectStage) within
// `budget` CPU seconds, in the order they are to be begun, as the header
// says: a function of the candidates and the budget alone.
std::vector<PerfectingJob> perfecting_plan(const std::vector<PerfectingCandidate>& candidates,
                                           double budget);

class StreamPerfecting {
 public:
  // `clock` tells what the call and its helpers spend; `budget` is in its
  // CPU seconds.
  StreamPerfecting(ArchiverSystem system, StreamCache& cache, CpuClock& clock, unsigned workers,
                   double budget);

  void add(PerfectingCandidate candidate);
  // Perfects the candidates as the header says, within the budget.
  void run();

 private:
  ArchiverSystem system_;
  StreamCache& cache_;
  CpuClock& clock_;
  unsigned workers_;
  double budget_;
  std::vector<PerfectingCandidate> candidates_;
};

}  // namespace tolvare
