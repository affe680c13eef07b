// Perfecting's plan and its budget: which rungs each file takes in a call
// and in what order, within a budget of CPU seconds; and, with a CPU clock
// the test moves, that a call begins no job that what is spent leaves no
// room for, that more workers do the same work and no more, and that a
// helper never outlives the archiver.

#include "stream_perfecting.h"

#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "entry_compression.h"
#include "faulty_archiver_system.h"
#include "helper_process.h"
#include "posix_archiver_system.h"
#include "stepped_cpu_clock.h"
#include "subprocess.h"

namespace tolvare {
namespace {

using Bytes = std::vector<unsigned char>;

ContentKey key_of(unsigned char first) {
  ContentKey key{};
  key[0] = first;
  return key;
}

PerfectingCandidate candidate(unsigned char key, std::uint64_t size, unsigned stage,
                              std::uint32_t saved = 0) {
  return PerfectingCandidate{"F" + std::to_string(key), key_of(key), size, stage, saved};
}

// What the rungs from `stage` to `to` are expected to take.
double rungs_work(std::uint64_t size, unsigned stage, unsigned to) {
  double seconds = 0;
  while (stage < to) seconds += rung_work(++stage, size);
  return seconds;
}

// The jobs as (key's first byte, stage to reach), in their order; each
// job's seconds are its rungs'.
std::vector<std::pair<int, unsigned>> jobs_of(const std::vector<PerfectingCandidate>& candidates,
                                              double budget) {
  std::vector<std::pair<int, unsigned>> jobs;
  double planned = 0;
  for (const PerfectingJob& job : perfecting_plan(candidates, budget)) {
    const PerfectingCandidate& c = candidates[job.candidate];
    EXPECT_DOUBLE_EQ(job.seconds, rungs_work(c.size, c.stage, job.stage));
    planned += job.seconds;
    jobs.emplace_back(c.key[0], job.stage);
  }
  EXPECT_LE(planned, budget);
  return jobs;
}

TEST(PerfectingPlan, NewFilesTakeTheStrongestStreamFirstThenZopfliWhereItSavedMostForItsCost) {
  const std::vector<PerfectingCandidate> candidates = {
      // Fresh: the new and changed files.
      candidate(1, 3000, kFreshStage), candidate(2, 6000, kFreshStage),
      // Their last rung saved 40 and 400 bytes at the strongest level, and
      // 300 at zopfli's first, which costs far more.
      candidate(3, 6000, kStrongestStage, 40), candidate(4, 6000, kStrongestStage, 400),
      candidate(5, 6000, kZopfliStage, 300)};
  // Room for every rung: each file one job, to the last rung.
  double all = 0;
  for (const PerfectingCandidate& c : candidates) all += rungs_work(c.size, c.stage, kPerfectStage);
  EXPECT_EQ(jobs_of(candidates, all), (std::vector<std::pair<int, unsigned>>{{2, kPerfectStage},
                                                                             {1, kPerfectStage},
                                                                             {4, kPerfectStage},
                                                                             {3, kPerfectStage},
                                                                             {5, kPerfectStage}}));
  // Room for the strongest streams and the zopfli rung that saves most
  // for its cost: the others wait.
  const double some = rung_work(kStrongestStage, 3000) + rung_work(kStrongestStage, 6000) +
                      rung_work(kZopfliStage, 6000);
  EXPECT_EQ(jobs_of(candidates, some),
            (std::vector<std::pair<int, unsigned>>{
                {2, kStrongestStage}, {1, kStrongestStage}, {4, kZopfliStage}}));
  // Where the strongest streams do not all fit, the largest goes first and
  // a smaller one still takes what is left.
  EXPECT_EQ(jobs_of(candidates, rung_work(kStrongestStage, 6000) * 1.2),
            (std::vector<std::pair<int, unsigned>>{{2, kStrongestStage}}));
  EXPECT_EQ(jobs_of(candidates, 0), (std::vector<std::pair<int, unsigned>>{}));
  // The plan is the candidates' and the budget's alone, not their order.
  std::vector<PerfectingCandidate> reversed(candidates.rbegin(), candidates.rend());
  std::vector<std::pair<int, unsigned>> jobs = jobs_of(reversed, some);
  EXPECT_EQ(jobs, (std::vector<std::pair<int, unsigned>>{
                      {2, kStrongestStage}, {1, kStrongestStage}, {4, kZopfliStage}}));
}

TEST(PerfectingPlan, NoRungIsTooLargeForTheBudgetOfItsOwnBytes) {
  // A file alone in a call still finds each rung within the call's
  // budget, a night at a time: a large file takes fewer iterations.
  int previous = kLastIterations;
  for (std::uint64_t size = 1000; size <= kPerfectingLimit; size *= 2) {
    SCOPED_TRACE(size);
    const int iterations = final_iterations(size);
    EXPECT_GE(iterations, 1);
    EXPECT_LE(rung_iterations(kZopfliStage, size), std::min(iterations, kFirstIterations));
    EXPECT_LE(iterations, previous);
    previous = iterations;
    for (unsigned stage = kStrongestStage; stage <= kPerfectStage; ++stage) {
      // Stored, the file is its own stream: the plain rate, the least.
      EXPECT_LE(rung_work(stage, size), perfecting_budget(size, size)) << stage;
    }
  }
  EXPECT_EQ(rung_iterations(kLongStage, 6000), kLongIterations);
  EXPECT_EQ(final_iterations(2000), kLastIterations);
  // A file so large that both zopfli rungs take the fewest iterations has
  // no last rung to climb: zopfli's first finishes it.
  ASSERT_EQ(final_iterations(kPerfectingLimit), rung_iterations(kZopfliStage, kPerfectingLimit));
  EXPECT_EQ(jobs_of({candidate(1, kPerfectingLimit, kFreshStage)}, 100),
            (std::vector<std::pair<int, unsigned>>{{1, kZopfliStage}}));
}

TEST(PerfectingPlan, ASmallFileCostsEachIterationsFixedPart) {
  // zopfli clears its tables for every iteration however few the bytes:
  // ten files of 100 bytes cost more than one of their 1,000, the more so
  // the more iterations, and take more of the budget in the plan.
  for (const int iterations : {1, kFirstIterations, kLastIterations}) {
    SCOPED_TRACE(iterations);
    const double fixed = 10 * expected_work(100, iterations) - expected_work(1000, iterations);
    EXPECT_GT(fixed, 0);
    EXPECT_DOUBLE_EQ(fixed, iterations * (10 * expected_work(100, 1) - expected_work(1000, 1)));
    EXPECT_GT(expected_work(0, iterations), 0);
  }
  std::vector<PerfectingCandidate> small;
  for (unsigned char key = 1; key <= 10; ++key) small.push_back(candidate(key, 100, kLongStage, 5));
  const double budget = rung_work(kPerfectStage, 1000);
  EXPECT_EQ(jobs_of({candidate(11, 1000, kLongStage, 5)}, budget),
            (std::vector<std::pair<int, unsigned>>{{11, kPerfectStage}}));
  EXPECT_LT(jobs_of(small, budget).size(), small.size());
}

TEST(PerfectingPlan, AFileThatWentInStoredTakesOnlyTheStrongestRung) {
  // With no stream cached, only libdeflate's strongest level, which costs
  // next to nothing on such a file, is tried until it gives one; the rungs
  // of zopfli would be tried again every night on a file none can shrink.
  PerfectingCandidate stored = candidate(1, 100, kFreshStage);
  stored.stored = true;
  EXPECT_EQ(jobs_of({stored, candidate(2, 100, kFreshStage)}, 100),
            (std::vector<std::pair<int, unsigned>>{{1, kStrongestStage}, {2, kPerfectStage}}));
}

TEST(PerfectingBudget, FollowsTheBytesAndHowFarTheirStreamsShrinkThem) {
  constexpr std::uint64_t kMegabyte = 1u << 20;
  const double plain = kPlainZipSecondsPerByte * kMegabyte;
  const double runs = kRunsZipSecondsPerByte * kMegabyte;
  const struct {
    std::uint64_t bytes, streams;
    double expected;
  } cases[] = {
      {0, 0, kBudgetFloor},
      // Text, its streams a third of it or more, and bytes stored whole.
      {kMegabyte, kMegabyte * 4 / 10, kBudgetFloor + plain},
      {kMegabyte, kMegabyte, kBudgetFloor + plain},
      {2 * kMegabyte, 2 * kMegabyte * 4 / 10, kBudgetFloor + 2 * plain},
      // Screens drawn with runs: a fifth, or next to nothing.
      {kMegabyte, kMegabyte / 5, kBudgetFloor + runs},
      {kMegabyte, 1, kBudgetFloor + runs},
      // Half way between the two parts, half way between the two rates.
      {kMegabyte, static_cast<std::uint64_t>(kMegabyte * (kPlainStreams + kRunsStreams) / 2),
       kBudgetFloor + (plain + runs) / 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.bytes << " in " << c.streams);
    EXPECT_NEAR(perfecting_budget(c.bytes, c.streams), c.expected, 1e-3);
  }
  // The fewer bytes the streams take, the larger the budget, never less
  // than the plain rate's or more than the runs'.
  double previous = 0;
  for (std::uint64_t streams = kMegabyte; streams > 0; streams = streams * 9 / 10) {
    const double budget = perfecting_budget(kMegabyte, streams);
    EXPECT_GE(budget, previous) << streams;
    EXPECT_GE(budget, kBudgetFloor + plain - 1e-9);
    EXPECT_LE(budget, kBudgetFloor + runs + 1e-9);
    previous = budget;
  }
}

using Faulty = testing::FaultyArchiverSystem;

std::string text(int seed, std::size_t size) {
  std::mt19937 random(static_cast<unsigned>(seed));
  const char* words[] = {"board", "sysop", "callers", "upload", "door", "the", "night", "files"};
  std::string text;
  while (text.size() < size) {
    text += "\x1b[1;3" + std::to_string(random() % 8) + "m";
    for (int w = 0; w < 7; ++w) text += std::string(words[random() % 8]) + " ";
    text += "\r\n";
  }
  return text;
}

// A board of files under `dir`, fresh in the cache, and what became of them.
class Board {
  const testing::TempDir& dir_;

 public:
  Board(const testing::TempDir& dir, std::vector<std::string> contents)
      : dir_(dir), contents_(std::move(contents)) {
    // The files read for perfecting, each read just before its job is
    // given.
    files.cache_home = dir / "cache";
    files.watch = [this](Faulty::Call call, const std::string&) {
      if (call == Faulty::Call::kOpenForReading) ++opened;
    };
    cache = StreamCache::open(files, files);
    for (std::size_t i = 0; i < contents_.size(); ++i) {
      testing::write_file(dir / std::to_string(i), contents_[i]);
      const Bytes bytes(contents_[i].begin(), contents_[i].end());
      if (cache) cache->store(content_key(bytes), bytes, CachedStream{fresh(i), kFreshStage});
    }
  }
  Bytes fresh(std::size_t i) const {
    const Bytes bytes(contents_[i].begin(), contents_[i].end());
    return deflate_portably(bytes, bytes.size() - 1, kFirstLevel);
  }
  void perfect(unsigned workers, CpuClock& clock, double budget) {
    StreamPerfecting perfecting(files, *cache, clock, workers, budget);
    for (std::size_t i = 0; i < contents_.size(); ++i) {
      const Bytes bytes(contents_[i].begin(), contents_[i].end());
      const std::optional<CachedStream> cached =
          cache->find(content_key(bytes), bytes, stream_proves_itself);
      perfecting.add({dir_ / std::to_string(i), content_key(bytes), bytes.size(),
                      cached ? cached->stage : kFreshStage, cached ? cached->saved : 0});
    }
    perfecting.run();
  }
  // Each file's cached stage and stream.
  std::vector<std::pair<unsigned, Bytes>> cached() const {
    std::vector<std::pair<unsigned, Bytes>> found;
    for (const std::string& content : contents_) {
      const Bytes bytes(content.begin(), content.end());
      const std::optional<CachedStream> stream =
          cache->find(content_key(bytes), bytes, stream_proves_itself);
      found.emplace_back(stream ? stream->stage : kFreshStage, stream ? stream->stream : Bytes{});
    }
    return found;
  }
  std::vector<unsigned> stages() const {
    std::vector<unsigned> stages;
    for (const auto& [stage, stream] : cached()) stages.push_back(stage);
    return stages;
  }

  Faulty files;
  std::atomic<std::size_t> opened = 0;
  std::unique_ptr<StreamCache> cache;

 private:
  std::vector<std::string> contents_;
};

// Whether this process has no child left, running or unreaped.
bool no_child_left() { return waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD; }

// What the files' rungs are expected to take, fresh to the last.
double board_work(const std::vector<std::string>& contents) {
  double seconds = 0;
  for (const std::string& c : contents) seconds += rungs_work(c.size(), kFreshStage, kPerfectStage);
  return seconds;
}

// The CPU the call spends, as the clock tells it, stops the planned jobs
// once it is more than the budget allows them to overrun: on one worker
// each decision reads the clock once and each job's helper twice, so with
// a step of a third of that the first job begins and the second finds no
// room; the rest wait for a later call, which perfects them.
TEST(StreamPerfecting, BeginsNoJobThatWhatIsSpentLeavesNoRoomFor) {
  const testing::TempDir dir;
  const std::vector<std::string> contents = {text(1, 3000), text(2, 2000), text(3, 1000)};
  Board board(dir, contents);
  ASSERT_NE(board.cache, nullptr);
  const double budget = board_work(contents) * 2;
  testing::SteppedCpuClock dear(kMostOverrun * budget / 3);
  board.perfect(1, dear, budget);
  EXPECT_EQ(board.opened, 1u);
  EXPECT_EQ(board.stages(), (std::vector<unsigned>{kPerfectStage, kFreshStage, kFreshStage}));
  EXPECT_TRUE(no_child_left());

  testing::SteppedCpuClock cheap;
  board.perfect(1, cheap, budget);
  EXPECT_EQ(board.stages(), std::vector<unsigned>(3, kPerfectStage));
  EXPECT_TRUE(no_child_left());
}

// Each rung keeps the smaller of the cached stream and its own, so the
// stream a file ends with is the smallest its rungs made, whatever the
// number of workers; more workers do the same jobs, no more.
TEST(StreamPerfecting, MoreWorkersDoTheSameWorkAndEndWithTheSameStreams) {
  const std::vector<std::string> contents = {text(4, 2500), text(5, 2000), text(6, 1500),
                                             text(7, 1000), text(8, 500)};
  // Room for about half of the work.
  const double budget = board_work(contents) / 2;
  std::optional<std::vector<std::pair<unsigned, Bytes>>> first;
  for (const unsigned workers : {1u, 2u, 5u}) {
    SCOPED_TRACE(std::to_string(workers) + " workers");
    const testing::TempDir dir;
    Board board(dir, contents);
    ASSERT_NE(board.cache, nullptr);
    testing::SteppedCpuClock clock;
    board.perfect(workers, clock, budget);
    const auto cached = board.cached();
    if (!first) first = cached;
    EXPECT_EQ(cached, *first);
    for (std::size_t i = 0; i < contents.size(); ++i) {
      EXPECT_LE(cached[i].second.size(), board.fresh(i).size()) << i;
    }
    EXPECT_TRUE(no_child_left());
  }
  std::size_t finished = 0;
  for (const auto& [stage, stream] : *first) finished += stage == kPerfectStage;
  EXPECT_GT(finished, 0u);
  EXPECT_LT(finished, contents.size());
}

// The stream the rung `stage` makes of `bytes`, empty when it gives none.
Bytes rung_stream_of(unsigned stage, const Bytes& bytes) {
  if (stage == kStrongestStage) return deflate_portably(bytes, bytes.size() - 1, kStrongestLevel);
  return perfected_stream(bytes, rung_iterations(stage, bytes.size()));
}

// Given room for each unfinished file's next rung and no more, a call
// takes each file one rung: a file reaches the last rung only after every
// one below it, zopfli's first finishing none, and one whose long rung
// saved too little is finished there. Each ends with the smallest stream
// its rungs made, and a finished file is not read again. Every number of
// workers takes the same rungs and ends with the same streams.
TEST(StreamPerfecting, AFileClimbsARungACallToTheLastAndIsThenLeftAlone) {
  // The second, a few lines, ties libdeflate's strongest stream at zopfli's
  // first rung, and 200 iterations still save two bytes.
  const std::vector<std::string> contents = {text(9, 1500), text(6, 200)};
  // What each call is to leave: each file's stage and stream.
  std::vector<std::vector<std::pair<unsigned, Bytes>>> expected(kPerfectStage + 1);
  bool last_rung_taken = false;
  for (std::size_t i = 0; i < contents.size(); ++i) {
    const Bytes bytes(contents[i].begin(), contents[i].end());
    Bytes best = deflate_portably(bytes, bytes.size() - 1, kFirstLevel);
    unsigned stage = kFreshStage;
    for (unsigned night = 1; night <= kPerfectStage + 1; ++night) {
      if (stage < kPerfectStage) {
        const Bytes stream = rung_stream_of(++stage, bytes);
        const std::size_t before = best.size();
        if (!stream.empty() && stream.size() < best.size()) best = stream;
        if (stage == kLongStage && (before - best.size()) * kFinishedAt < before) {
          stage = kPerfectStage;
        }
        last_rung_taken = last_rung_taken || night == kPerfectStage;
      }
      expected[night - 1].emplace_back(stage, best);
    }
  }
  ASSERT_TRUE(last_rung_taken) << "the samples no longer reach the last rung";
  for (const unsigned workers : {1u, 2u}) {
    SCOPED_TRACE(std::to_string(workers) + " workers");
    const testing::TempDir dir;
    Board board(dir, contents);
    ASSERT_NE(board.cache, nullptr);
    for (unsigned night = 1; night <= kPerfectStage + 1; ++night) {
      SCOPED_TRACE("call " + std::to_string(night));
      double budget = 0;
      std::size_t unfinished = 0;
      const std::vector<unsigned> stages = board.stages();
      for (std::size_t i = 0; i < contents.size(); ++i) {
        if (stages[i] == kPerfectStage) continue;
        budget += rung_work(stages[i] + 1, contents[i].size());
        ++unfinished;
      }
      const std::size_t opened = board.opened;
      testing::SteppedCpuClock clock;
      board.perfect(workers, clock, budget * (1 + 1e-9));
      EXPECT_EQ(board.opened - opened, unfinished);
      EXPECT_EQ(board.cached(), expected[night - 1]);
      EXPECT_TRUE(no_child_left());
    }
  }
}

// A helper busy with a request when the archiver is killed ends with it,
// not when its request is done. The test process takes the orphaned
// helper in, so that it can see how it ended.
TEST(StreamPerfecting, AHelperEndsWithTheArchiver) {
  const testing::TempDir dir;
  const std::string begun = dir / "begun";
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  const pid_t archiver = fork();
  ASSERT_GE(archiver, 0);
  if (archiver == 0) {
    PosixArchiverSystem files;
    std::unique_ptr<HelperProcess> helper = HelperProcess::start(
        files.helpers, files.machine, [&begun](std::span<const unsigned char>) {
          testing::write_file(begun, "");
          sleep(60);
          return Bytes{};
        });
    if (helper) static_cast<void>(helper->ask(Bytes{1, 2, 3}));
    _exit(2);
  }
  // Killed while its helper deflates.
  while (!std::filesystem::exists(begun) && waitpid(archiver, nullptr, WNOHANG) == 0) {
    usleep(1000);
  }
  kill(archiver, SIGKILL);
  int status = 0;
  ASSERT_EQ(waitpid(archiver, &status, 0), archiver);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  const pid_t helper = waitpid(-1, &status, 0);
  prctl(PR_SET_CHILD_SUBREAPER, 0);
  ASSERT_GT(helper, 0);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  EXPECT_TRUE(no_child_left());
}

}  // namespace
}  // namespace tolvare
