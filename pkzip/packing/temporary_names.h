// The names a pack has while it is written, before it is renamed into
// place: `.tmp-` and six letters and digits, the six that its name in
// place keeps. Each sequence of them is its own (a 64-bit linear
// congruential generator, Knuth's MMIX constants), so that runs and
// threads at once seldom try one name; whoever makes the file takes a name
// only where it is free.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tolvare {

inline constexpr std::string_view kTemporaryPrefix = ".tmp-";
inline constexpr std::size_t kUniqueLength = 6;

class TemporaryNames {
 public:
  // The sequence `seed` starts.
  explicit TemporaryNames(std::uint64_t seed) : state_(seed) {}
  // A seed unlike the ones before it in this process, and, by the time
  // and where the process's memory lies, unlike another's.
  static std::uint64_t fresh_seed();

  // The next name of the sequence.
  std::string next();

 private:
  std::uint64_t state_;
};

// Whether `name` has the form of one that TemporaryNames gives.
bool is_temporary_name(std::string_view name);

}  // namespace tolvare
