// Perfecting's plan and its budget: which rung each file takes and in what
// order, that no file is too large for the time a call may take, and, with
// a clock the test moves, that a run begins no file it is not expected to
// finish in what is left of its budget, while a smaller one later still
// gets its turn.

#include "stream_perfecting.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "entry_compression.h"
#include "posix_archiver_files.h"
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

// The real system, with its cache under a test directory.
class CacheAt : public PosixArchiverFiles {
 public:
  explicit CacheAt(std::string cache) : cache_(std::move(cache)) {}
  std::optional<std::string> environment_variable(const std::string& name) override {
    if (name == "XDG_CACHE_HOME") return cache_;
    return std::nullopt;
  }

 private:
  std::string cache_;
};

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

TEST(StreamPerfecting, BeginsNoFileThatCannotFinishInWhatIsLeft) {
  struct Case {
    const char* name;
    // Where the clock stands when the medium file's turn comes, as a part
    // of the time between what the small and the medium one need.
    double between;
    std::vector<bool> perfected;  // large, medium, small
  };
  const Case cases[] = {
      {"time for all", 2.0, {true, true, true}},
      {"time for the small one only", 0.5, {true, false, true}},
      {"the budget spent", -1.0, {true, false, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const testing::TempDir dir;
    CacheAt files(dir / "cache");
    std::unique_ptr<StreamCache> cache = StreamCache::open(files);
    ASSERT_NE(cache, nullptr);
    const std::vector<std::string> contents = {text(1, 9000), text(2, 6000), text(3, 3000)};
    std::vector<double> seconds;
    StreamPerfecting::Clock clock;
    std::deque<Clock::time_point> times;
    for (std::size_t i = 0; i < contents.size(); ++i) {
      testing::write_file(dir / std::to_string(i), contents[i]);
      seconds.push_back(expected_work(contents[i].size(), final_iterations(contents[i].size())));
    }
    const Clock::time_point start{};
    const Clock::time_point deadline = start + kPerfectingBudget;
    const auto at = [&](double left) {
      return deadline -
             std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(left));
    };
    const double medium_left =
        c.between < 0 ? 0 : kSpareTime * (seconds[2] + c.between * (seconds[1] - seconds[2]));
    // The deadline is set, then each file in the plan's order, largest first.
    times = {start, start, at(medium_left), at(medium_left)};
    clock = [&times] {
      const Clock::time_point now = times.front();
      if (times.size() > 1) times.pop_front();
      return now;
    };
    {
      StreamPerfecting perfecting(files, *cache, 1, clock);
      for (std::size_t i = 0; i < contents.size(); ++i) {
        const Bytes bytes(contents[i].begin(), contents[i].end());
        perfecting.add({dir / std::to_string(i), content_key(bytes), bytes.size(), kFreshStage});
      }
      perfecting.run();
    }
    std::vector<bool> perfected;
    for (const std::string& content : contents) {
      const Bytes bytes(content.begin(), content.end());
      const std::optional<CachedStream> cached =
          cache->find(content_key(bytes), bytes, stream_proves_itself);
      perfected.push_back(cached.has_value() && cached->stage == kPerfectStage);
    }
    EXPECT_EQ(perfected, c.perfected);
  }
}

}  // namespace
}  // namespace tolvare
