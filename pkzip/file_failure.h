// The first failure of a file operation met while libzip drives our
// sources. libzip passes on only an error code, so each source notes what
// failed and on which file, and the archiver names that file in its report.
#pragma once

#include <optional>
#include <string>

namespace tolvare {

// The actions that the archiver's messages about files name.
inline constexpr const char* kCannotOpen = "cannot open";
inline constexpr const char* kCannotRead = "cannot read";

struct FileFailure {
  std::string path;
  std::string action;  // what could not be done, as in "cannot read"
  int error = 0;       // the errno
};

class FailureNote {
 public:
  // Keeps the first failure only: later ones are mostly its consequences.
  void note(std::string path, std::string action, int error) {
    if (!first_) first_ = FileFailure{std::move(path), std::move(action), error};
  }
  const std::optional<FileFailure>& first() const { return first_; }

 private:
  std::optional<FileFailure> first_;
};

}  // namespace tolvare
