// The deflate pool: entries come out in the order their bytes went in and
// equal what packing on one thread gives, whatever the number of workers,
// when the system refuses some or all of the threads or has little memory
// to give, and when the pool is dropped with work still under way; and
// bytes whose stream a cache holds are proved where they are given, with
// no worker woken for them.

#include "deflate_pool.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <random>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace tolvare {
namespace {

using Bytes = std::vector<unsigned char>;

// Starts the first `allowed` threads, then refuses as a process limit does.
class LimitedStarter : public ThreadStarter {
 public:
  explicit LimitedStarter(unsigned allowed) : allowed_(allowed) {}
  std::thread start(std::function<void()> body) override {
    if (started_ == allowed_) {
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    }
    ++started_;
    return std::thread(std::move(body));
  }

 private:
  unsigned allowed_;
  unsigned started_ = 0;
};

// Starts every thread, and counts them.
class CountingStarter : public ThreadStarter {
 public:
  std::thread start(std::function<void()> body) override {
    ++started;
    return std::thread(std::move(body));
  }
  unsigned started = 0;
};

// Starts every thread, and has `memory` bytes to give: what a memory limit
// leaves.
class MemoryStarter : public ThreadStarter {
 public:
  explicit MemoryStarter(std::uint64_t memory) : memory_(memory) {}
  std::thread start(std::function<void()> body) override { return std::thread(std::move(body)); }
  bool memory_available(std::uint64_t bytes) override { return bytes <= memory_; }

 private:
  std::uint64_t memory_;
};

// Files of every kind the pool meets: empty, text that deflates, noise that
// is stored, and sizes from a byte to a few hundred KB, kLargest at most.
constexpr std::uint64_t kLargest = 300000;

std::vector<Bytes> files() {
  std::mt19937 random(7);
  std::vector<Bytes> all = {{}, {'A'}};
  for (std::size_t size : {std::size_t{100}, std::size_t{5000}, std::size_t{70000},
                           static_cast<std::size_t>(kLargest)}) {
    Bytes text(size), noise(size);
    for (std::size_t i = 0; i < size; ++i) {
      text[i] = static_cast<unsigned char>("BULLETIN bulletins\r\n"[random() % 20]);
      noise[i] = static_cast<unsigned char>(random());
    }
    all.push_back(text);
    all.push_back(noise);
  }
  return all;
}

TEST(DeflatePool, SameEntriesInTheSameOrder) {
  struct Case {
    unsigned workers;
    unsigned threads_allowed;
  };
  const Case cases[] = {{0, 0}, {1, 0}, {3, 8}, {8, 8}, {8, 0}, {8, 2}, {3, 1}};
  const std::vector<Bytes> inputs = files();
  std::vector<PackedEntry> expected;
  for (const Bytes& input : inputs) expected.push_back(pack_entry(input));

  for (const Case& c : cases) {
    LimitedStarter starter(c.threads_allowed);
    DeflatePool pool(c.workers, kLargest, starter);
    for (const Bytes& input : inputs) pool.give(input);
    for (std::size_t i = 0; i < inputs.size(); ++i) {
      const PackedEntry entry = pool.take();
      EXPECT_EQ(entry.method, expected[i].method)
          << c.workers << "/" << c.threads_allowed << " #" << i;
      EXPECT_EQ(entry.crc, expected[i].crc) << c.workers << "/" << c.threads_allowed << " #" << i;
      EXPECT_EQ(entry.deflated, expected[i].deflated)
          << c.workers << "/" << c.threads_allowed << " #" << i;
    }
  }
}

// The less memory, the fewer workers, down to none (the caller packs), and
// the less is read ahead; the entries stay the same.
TEST(DeflatePool, UnderAMemoryLimitFewerWorkersStartAndTheEntriesStayTheSame) {
  const std::vector<Bytes> inputs = files();
  std::vector<PackedEntry> expected;
  for (const Bytes& input : inputs) expected.push_back(pack_entry(input));
  std::size_t workers_before = 0;
  bool read_ahead_before = false;
  for (std::uint64_t megabytes = 0; megabytes <= 160; megabytes += 8) {
    SCOPED_TRACE(std::to_string(megabytes) + " MB");
    MemoryStarter starter(megabytes << 20);
    DeflatePool pool(8, kLargest, starter);
    for (const Bytes& input : inputs) pool.give(input);
    const std::size_t workers = pool.workers();
    const bool read_ahead = pool.may_read_ahead(kLargest);
    EXPECT_GE(workers, workers_before);
    EXPECT_GE(read_ahead, read_ahead_before);
    workers_before = workers;
    read_ahead_before = read_ahead;
    if (megabytes == 0) {
      EXPECT_EQ(workers, 0u);
      EXPECT_FALSE(read_ahead);
    }
    if (megabytes == 160) {
      EXPECT_EQ(workers, 8u);
      EXPECT_TRUE(read_ahead);
    }
    for (std::size_t i = 0; i < inputs.size(); ++i) {
      const PackedEntry entry = pool.take();
      EXPECT_EQ(entry.method, expected[i].method) << i;
      EXPECT_EQ(entry.deflated, expected[i].deflated) << i;
    }
  }
}

TEST(DeflatePool, DroppedWithWorkUnderWayOrNotBegun) {
  const std::vector<Bytes> inputs = files();
  for (unsigned workers : {0u, 1u, 3u, 8u}) {
    for (std::size_t taken : {std::size_t{0}, std::size_t{1}, inputs.size() - 1}) {
      LimitedStarter starter(workers);
      DeflatePool pool(workers, kLargest, starter);
      for (const Bytes& input : inputs) pool.give(input);
      for (std::size_t i = 0; i < taken; ++i) pool.take();
      // Leaving the scope must neither hang nor touch freed memory.
    }
  }
}

// A cache that holds nothing, and fails to store a stream with something
// other than running out of memory: a worker meets the failure.
class FailingStore : public StreamStore {
 public:
  std::optional<CachedStream> find(const ContentKey&, std::span<const unsigned char>,
                                   StreamProof) override {
    return std::nullopt;
  }
  void store(const ContentKey&, std::span<const unsigned char>, const CachedStream&) override {
    throw std::runtime_error("the store failed");
  }
};

// Only running out of memory stops a worker: any other failure to pack a
// file is raised where the caller takes its entry, and every worker stays.
TEST(DeflatePool, AFailureThatIsNotOutOfMemoryStopsNoWorker) {
  FailingStore store;
  LimitedStarter starter(4);
  DeflatePool pool(4, kLargest, starter, &store);
  pool.give(files()[4]);  // 5,000 bytes of text
  ASSERT_EQ(pool.workers(), 4u);
  EXPECT_THROW(pool.take(), std::runtime_error);
  EXPECT_EQ(pool.workers(), 4u);
}

// A store in memory that tells on which threads it was asked for a
// stream it holds.
class ThreadsAsking : public StreamStore {
 public:
  std::optional<CachedStream> find(const ContentKey& key, std::span<const unsigned char> bytes,
                                   StreamProof proves) override {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = streams_.find(key);
    if (it == streams_.end() || !proves(it->second.stream, bytes)) return std::nullopt;
    found_on.push_back(std::this_thread::get_id());
    return it->second;
  }
  void store(const ContentKey& key, std::span<const unsigned char>,
             const CachedStream& stream) override {
    std::lock_guard<std::mutex> lock(mutex_);
    streams_[key] = stream;
  }
  std::vector<std::thread::id> found_on;

 private:
  std::mutex mutex_;
  std::map<ContentKey, CachedStream> streams_;
};

// Whether the cache holds a stream of the entry's bytes: a stored entry
// has its key, for perfecting, and no stream.
bool held_stream(const PackedEntry& entry) {
  return entry.cached.has_value() && entry.method == EntryMethod::kDeflated;
}

TEST(DeflatePool, BytesTheCacheHoldsAreProvedWhereTheyAreGiven) {
  const std::vector<Bytes> inputs = files();
  ThreadsAsking cache;
  std::vector<PackedEntry> expected;
  for (const Bytes& input : inputs) expected.push_back(pack_entry(input, &cache));
  cache.found_on.clear();
  for (const unsigned workers : {0u, 3u, 8u}) {
    SCOPED_TRACE(std::to_string(workers) + " workers");
    LimitedStarter starter(workers);
    DeflatePool pool(workers, kLargest, starter, &cache);
    for (const Bytes& input : inputs) pool.give(input);
    for (std::size_t i = 0; i < inputs.size(); ++i) {
      const PackedEntry entry = pool.take();
      EXPECT_EQ(entry.method, expected[i].method) << i;
      EXPECT_EQ(entry.deflated, expected[i].deflated) << i;
      ASSERT_EQ(entry.cached.has_value(), expected[i].cached.has_value()) << i;
      if (entry.cached) {
        EXPECT_EQ(entry.cached->seen, held_stream(entry)) << i;
      }
    }
    // Every stream the cache holds was found, and on this thread alone.
    EXPECT_EQ(cache.found_on.size(), static_cast<std::size_t>(std::count_if(
                                         expected.begin(), expected.end(), held_stream)));
    for (const std::thread::id& id : cache.found_on) EXPECT_EQ(id, std::this_thread::get_id());
    cache.found_on.clear();
  }
}

// A night whose every file the cache holds starts no worker: the workers
// and their compressors come with the first bytes that must be deflated,
// whether those come first, among the cached ones, or not at all.
TEST(DeflatePool, WorkersStartWithTheFirstBytesThatMustBeDeflated) {
  ThreadsAsking cache;
  std::vector<Bytes> held;  // the files the cache holds a stream of, and an empty one
  for (const Bytes& input : files()) {
    if (input.empty() || held_stream(pack_entry(input, &cache))) held.push_back(input);
  }
  ASSERT_GE(held.size(), 4u);
  char tag = 'a';
  for (const std::size_t fresh_at :
       {held.size() + 1, std::size_t{0}, std::size_t{3}, held.size()}) {
    SCOPED_TRACE("fresh bytes at " + std::to_string(fresh_at));
    Bytes fresh(20000, 'B');  // new to the cache in every case
    fresh[0] = static_cast<unsigned char>(tag++);
    CountingStarter starter;
    DeflatePool pool(4, kLargest, starter, &cache);
    std::vector<const Bytes*> given;
    for (std::size_t i = 0; i <= held.size(); ++i) {
      if (i == fresh_at) {
        EXPECT_EQ(starter.started, 0u);
        EXPECT_EQ(pool.workers(), 0u);
        pool.give(fresh);
        given.push_back(&fresh);
        EXPECT_EQ(starter.started, 4u);
      }
      if (i < held.size()) {
        pool.give(held[i]);
        given.push_back(&held[i]);
      }
    }
    for (const Bytes* bytes : given) EXPECT_EQ(pool.take().crc, pack_entry(*bytes).crc);
    EXPECT_EQ(starter.started, fresh_at <= held.size() ? 4u : 0u);
  }
}

}  // namespace
}  // namespace tolvare
