// The deflate pool: entries come out in the order their bytes went in and
// equal what packing on one thread gives, whatever the number of workers,
// when the system refuses some or all of the threads, and when the pool is
// dropped with work still under way.

#include "deflate_pool.h"

#include <gtest/gtest.h>

#include <random>
#include <system_error>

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

// Files of every kind the pool meets: empty, text that deflates, noise that
// is stored, and sizes from a byte to a few hundred KB, kLargest at most.
constexpr std::uint64_t kLargest = 300000;

std::vector<Bytes> files() {
  std::mt19937 random(7);
  std::vector<Bytes> all = {{}, {'A'}};
  for (std::size_t size : {std::size_t{100}, std::size_t{5000}, std::size_t{70000}, kLargest}) {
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

}  // namespace
}  // namespace tolvare
