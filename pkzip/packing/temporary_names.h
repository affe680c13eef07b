// The names a file has while it is written, before it is renamed into
// place: a prefix and six letters and digits. A pack's prefix is `.tmp-`,
// and its name in place keeps the six; the new archive's is `.NAME.` in
// the archive's directory. Each sequence of them is its own (a 64-bit
// linear congruential generator, Knuth's MMIX constants), so that runs and
// threads at once seldom try one name; whoever makes the file takes a name
// only where it is free.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "result.h"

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

  // The next six letters and digits of the sequence.
  std::string next();

 private:
  std::uint64_t state_;
};

// Whether `name` has the form of a pack's temporary name.
bool is_temporary_name(std::string_view name);

// A file made under a temporary name: the name, and the file's descriptor.
struct TemporaryFile {
  std::string name;
  int fd = -1;
};

// Makes a file named `prefix` and six letters and digits, as `create`
// makes the file it is given a name for or fails (EEXIST: the name is
// taken), under the first name of a fresh sequence that is free: others
// (runs at once, or ones that were killed) may hold some. It tries the
// next name where one is taken or the call was interrupted, 100 names in
// all; any other failure is the result.
Result<SystemError, TemporaryFile> create_under_free_name(
    std::string_view prefix,
    const std::function<Result<SystemError, int>(const std::string&)>& create);

}  // namespace tolvare
