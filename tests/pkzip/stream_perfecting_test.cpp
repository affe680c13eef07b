// Perfecting's plan and its budget: which rung each file takes and in what
// order, that no file is too large for the time a call may take, and, with
// a clock the test moves, that a run begins no file it is not expected to
// finish in what is left of its budget, while a smaller one later still
// gets its turn; that what is still running when the budget is spent is
// given up, stored nowhere, its helper gone, and perfected by a later
// call; and that a helper never outlives the archiver.

#include "stream_perfecting.h"

#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "entry_compression.h"
#include "faulty_archiver_system.h"
#include "helper_process.h"
#include "posix_archiver_system.h"
#include "subprocess.h"

namespace tolvare {
namespace {

using Bytes = std::vector<unsigned char>;
using Clock = std::chrono::steady_clock;

ContentKey key_of(unsigned char first) {
  ContentKey key{};
  key[0] = first;
  return key;
}

PerfectingCandidate candidate(unsigned char key, std::uint64_t size, unsigned stage) {
  return PerfectingCandidate{"F" + std::to_string(key), key_of(key), size, stage};
}

// The steps as (key's first byte, stage, iterations), in their order.
std::vector<std::tuple<int, unsigned, int>> steps_of(
    const std::vector<PerfectingCandidate>& candidates, unsigned workers) {
  std::vector<std::tuple<int, unsigned, int>> steps;
  for (const PerfectingStep& step : perfecting_plan(candidates, workers)) {
    EXPECT_DOUBLE_EQ(step.seconds, expected_work(candidates[step.candidate].size, step.iterations));
    steps.emplace_back(candidates[step.candidate].key[0], step.stage, step.iterations);
  }
  return steps;
}

TEST(PerfectingPlan, SmallBoardsGoStraightToTheLastRungLargeOnesClimbTheRungBetweenFirst) {
  const std::vector<PerfectingCandidate> small = {
      candidate(1, 3000, kFreshStage), candidate(2, 6000, kFreshStage),
      candidate(3, 6000, kPerfectedOnce), candidate(4, 20000, kFreshStage)};
  EXPECT_EQ(steps_of(small, 1), (std::vector<std::tuple<int, unsigned, int>>{
                                    {4, kPerfectStage, final_iterations(20000)},
                                    {2, kPerfectStage, kLastIterations},
                                    {3, kPerfectStage, kLastIterations},
                                    {1, kPerfectStage, kLastIterations}}));

  // Some 0.2 s each at the last rung: 60 of them are more than one worker
  // may take in a call, less than eight may.
  std::vector<PerfectingCandidate> large;
  for (int i = 0; i < 60; ++i) {
    large.push_back(candidate(static_cast<unsigned char>(i), 5000 + 100 * (i % 3),
                              i % 2 == 0 ? kFreshStage : kPerfectedOnce));
  }
  const auto on_one = steps_of(large, 1);
  ASSERT_EQ(on_one.size(), large.size());
  for (std::size_t i = 0; i < on_one.size(); ++i) {
    const auto [key, stage, iterations] = on_one[i];
    const PerfectingCandidate& c = large[static_cast<std::size_t>(key)];
    SCOPED_TRACE(key);
    // A fresh stream takes the rung between, and all of those come first.
    EXPECT_EQ(stage, c.stage == kFreshStage ? kPerfectedOnce : kPerfectStage);
    EXPECT_EQ(iterations, c.stage == kFreshStage ? kFirstIterations : kLastIterations);
    if (i == 0) continue;
    const auto [before_key, before_stage, before_iterations] = on_one[i - 1];
    const PerfectingCandidate& b = large[static_cast<std::size_t>(before_key)];
    EXPECT_TRUE(
        before_stage < stage ||
        (before_stage == stage && (b.size > c.size || (b.size == c.size && before_key < key))));
  }
  for (const auto& [key, stage, iterations] : steps_of(large, 8)) {
    EXPECT_EQ(stage, kPerfectStage) << key;
    EXPECT_EQ(iterations, kLastIterations) << key;
  }

  // The order is the candidates' own, not the order they came in.
  std::vector<PerfectingCandidate> shuffled = large;
  std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(7));
  EXPECT_EQ(steps_of(shuffled, 1), on_one);
}

TEST(PerfectingPlan, EveryFileFitsTheBudgetOfACallAlone) {
  int previous = kLastIterations;
  for (std::uint64_t size = 1; size <= kPerfectingLimit; size += 997) {
    SCOPED_TRACE(size);
    const int iterations = final_iterations(size);
    EXPECT_GE(iterations, kFirstIterations);
    EXPECT_LE(iterations, previous);  // fewer as the file grows
    previous = iterations;
    const double seconds = expected_work(size, iterations);
    EXPECT_LE(seconds, kLongestFileSeconds);
    // It is begun in a call with time to spare, even when the helpers took
    // a while to start.
    EXPECT_TRUE(may_begin(seconds, kPerfectingBudget - std::chrono::milliseconds(200)));
  }
  EXPECT_EQ(final_iterations(6000), kLastIterations);
}

// A helper's end of its connection, on which each answer waits: long
// enough that a call which waits for it fails the test, not the run.
class SlowAnswers : public HelperConnection {
 public:
  explicit SlowAnswers(HelperConnection& connection) : connection_(connection) {}
  bool send(std::span<const unsigned char> bytes) override {
    sleep(60);
    return connection_.send(bytes);
  }
  bool receive(std::span<unsigned char> bytes) override { return connection_.receive(bytes); }

 private:
  HelperConnection& connection_;
};

using Faulty = testing::FaultyArchiverSystem;

// What a helper runs while it hangs on every request, as zopfli on a file
// far slower than expected.
HelperProcesses::Body hanging(HelperProcesses::Body body) {
  return [body = std::move(body)](HelperConnection& archiver) {
    SlowAnswers slow(archiver);
    return body(slow);
  };
}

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
    // The files read for perfecting (each read just before its job is
    // given), which the clock a test moves follows.
    files.cache_home = dir / "cache";
    files.watch = [this](Faulty::Call call, const std::string&) {
      if (call == Faulty::Call::kOpenForReading) ++opened;
    };
    cache = StreamCache::open(files, files);
    for (std::size_t i = 0; i < contents_.size(); ++i) {
      testing::write_file(dir / std::to_string(i), contents_[i]);
    }
  }
  void perfect(unsigned workers, StreamPerfecting::Clock clock) {
    StreamPerfecting perfecting(files, *cache, workers, std::move(clock));
    for (std::size_t i = 0; i < contents_.size(); ++i) {
      const Bytes bytes(contents_[i].begin(), contents_[i].end());
      perfecting.add({dir_ / std::to_string(i), content_key(bytes), bytes.size(), kFreshStage});
    }
    perfecting.run();
  }
  // For each file: whether the cache holds any stream of it, and whether at
  // the last stage.
  std::vector<bool> stored() const { return look(false); }
  std::vector<bool> perfected() const { return look(true); }

  Faulty files;
  std::atomic<std::size_t> opened = 0;  // the clock reads it on the workers too
  std::unique_ptr<StreamCache> cache;

 private:
  std::vector<bool> look(bool perfect_only) const {
    std::vector<bool> found;
    for (const std::string& content : contents_) {
      const Bytes bytes(content.begin(), content.end());
      const std::optional<CachedStream> cached =
          cache->find(content_key(bytes), bytes, stream_proves_itself);
      found.push_back(cached.has_value() && (!perfect_only || cached->stage == kPerfectStage));
    }
    return found;
  }

  std::vector<std::string> contents_;
};

// Whether this process has no child left, running or unreaped.
bool no_child_left() { return waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD; }

TEST(StreamPerfecting, BeginsNoFileThatCannotFinishInWhatIsLeft) {
  struct Case {
    const char* name;
    // Where the clock stands once the large file is begun, as a part of
    // the time between what the small and the medium one need.
    double between;
    std::vector<bool> perfected;  // large, medium, small
  };
  const Case cases[] = {
      {"time for all", 2.0, {true, true, true}},
      {"time for the small one only", 0.5, {true, false, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const testing::TempDir dir;
    Board board(dir, {text(1, 9000), text(2, 6000), text(3, 3000)});
    ASSERT_NE(board.cache, nullptr);
    const auto seconds = [](std::size_t size) {
      return expected_work(size, final_iterations(size));
    };
    const double left = kSpareTime * (seconds(3000) + c.between * (seconds(6000) - seconds(3000)));
    const Clock::time_point start{};
    const Clock::time_point later =
        start + kPerfectingBudget -
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(left));
    // The deadline is set and the large file begun at the start; the
    // others' turns come later, one worker taking them in the plan's order.
    board.perfect(1, [&board, start, later] { return board.opened == 0 ? start : later; });
    EXPECT_EQ(board.perfected(), c.perfected);
    EXPECT_TRUE(no_child_left());
  }
}

TEST(StreamPerfecting, ReckonsWithHowMuchSlowerThanExpectedTheFilesDoneRan) {
  struct Case {
    const char* name;
    double slowness;              // of the large file, as the workers' clock tells it
    std::vector<bool> perfected;  // large, medium, small
  };
  const Case cases[] = {
      {"as expected", 1.0, {true, true, true}},
      {"three times as long", 3.0, {true, false, true}},
  };
  const auto seconds = [](std::size_t size) { return expected_work(size, final_iterations(size)); };
  // Enough for the medium file as expected, not for three times that,
  // which the small one still fits in.
  const double left = kSpareTime * seconds(6000) * 1.2;
  ASSERT_LT(3 * kSpareTime * seconds(1500), left);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const testing::TempDir dir;
    Board board(dir, {text(7, 9000), text(8, 6000), text(9, 1500)});
    ASSERT_NE(board.cache, nullptr);
    const Clock::time_point start{};
    const Clock::time_point later =
        start + kPerfectingBudget -
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(left));
    // On the one worker, each file takes what the large one was to take,
    // times its slowness (the worker looks at the clock as it begins a
    // file and as it ends it); the calling thread sees the time of the medium
    // file's turn from the large one's beginning on.
    const std::thread::id caller = std::this_thread::get_id();
    const auto took = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(c.slowness * seconds(9000)));
    std::atomic<int> worker_looks = 0;
    board.perfect(1, [&, start, later, took, caller] {
      if (std::this_thread::get_id() != caller) return start + (worker_looks++ + 1) / 2 * took;
      return board.opened == 0 ? start : later;
    });
    EXPECT_EQ(board.perfected(), c.perfected);
  }
}

TEST(StreamPerfecting, GivesUpWhatIsStillRunningWhenTheBudgetIsSpent) {
  for (const unsigned workers : {1u, 3u}) {
    SCOPED_TRACE(std::to_string(workers) + " workers");
    const testing::TempDir dir;
    Board board(dir, {text(4, 3000), text(5, 2000), text(6, 1000)});
    ASSERT_NE(board.cache, nullptr);
    board.files.helper_body = hanging;
    const Clock::time_point start{};
    // Spent once every worker has a job: the calling thread waits for
    // room or for the jobs to end, and sees the budget gone.
    const std::size_t busy = workers;
    board.perfect(workers, [&board, start, busy] {
      return board.opened < busy ? start : start + kPerfectingBudget;
    });
    EXPECT_EQ(board.opened, busy);
    // Nothing of the jobs given up is stored, and their helpers are gone.
    EXPECT_EQ(board.stored(), std::vector<bool>(3, false));
    EXPECT_TRUE(no_child_left());

    // The next call perfects them.
    board.files.helper_body = nullptr;
    board.perfect(workers, [start] { return start; });
    EXPECT_EQ(board.perfected(), std::vector<bool>(3, true));
    EXPECT_TRUE(no_child_left());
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
    std::unique_ptr<HelperProcess> helper =
        HelperProcess::start(files, files, [&begun](std::span<const unsigned char>) {
          testing::write_file(begun, "");
          sleep(60);
          return Bytes{};
        });
    Bytes answer;
    if (helper) static_cast<void>(helper->ask(Bytes{1, 2, 3}, answer));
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
