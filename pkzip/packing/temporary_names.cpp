/*
 * Draws names from a seeded generator and makes files under them. Each create_under_free_name()
 * call has its own generator, so calls share only the atomic counter behind the seeds; `create`
 * alone tells whether a name is free.
 */
#include "temporary_names.h"

#include <atomic>
#include <cerrno>
#include <chrono>

namespace tolvare {
namespace {

constexpr std::string_view kLetters =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

}  // namespace

std::uint64_t TemporaryNames::fresh_seed() {
  static std::atomic<std::uint64_t> counter = 0;
  // Where the counter lies differs from process to process (the address
  // space is laid out at random); the counter from call to call.
  const auto place = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(&counter));
  // fetch_add() gives the value before the addition, so threads calling at once each get a
  // different count.
  return (place << 20) ^ counter.fetch_add(0x9e3779b97f4a7c15u) ^
         static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
}

std::string TemporaryNames::next() {
  std::string name;
  for (std::size_t i = 0; i < kUniqueLength; ++i) {
    state_ = state_ * 6364136223846793005u + 1442695040888963407u;
    // The low bits of such a generator repeat after few steps, so the letter comes from the upper
    // 31.
    name += kLetters[(state_ >> 33) % kLetters.size()];
  }
  return name;
}

bool is_temporary_name(std::string_view name) {
  // The six characters after the prefix are not looked at.
  return name.size() == kTemporaryPrefix.size() + kUniqueLength &&
         name.starts_with(kTemporaryPrefix);
}

Result<SystemError, TemporaryFile> create_under_free_name(
    std::string_view prefix,
    const std::function<Result<SystemError, int>(const std::string&)>& create) {
  constexpr int kTries = 100;
  TemporaryNames names(TemporaryNames::fresh_seed());
  for (int tries = 0; tries < kTries; ++tries) {
    std::string name = std::string(prefix) + names.next();
    const Result<SystemError, int> created = create(name);
    if (created.succeeded()) return TemporaryFile{std::move(name), created.value()};
    const int error = created.error().number;
    if (error != EEXIST && error != EINTR) return created.error();
  }
  // Also the result when the last tries were interrupted.
  return SystemError{EEXIST};
}

}  // namespace tolvare
