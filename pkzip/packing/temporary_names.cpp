#include "temporary_names.h"

#include <atomic>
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
  return (place << 20) ^ counter.fetch_add(0x9e3779b97f4a7c15u) ^
         static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
}

std::string TemporaryNames::next() {
  std::string name(kTemporaryPrefix);
  for (std::size_t i = 0; i < kUniqueLength; ++i) {
    state_ = state_ * 6364136223846793005u + 1442695040888963407u;
    name += kLetters[(state_ >> 33) % kLetters.size()];
  }
  return name;
}

bool is_temporary_name(std::string_view name) {
  return name.size() == kTemporaryPrefix.size() + kUniqueLength &&
         name.starts_with(kTemporaryPrefix);
}

}  // namespace tolvare
