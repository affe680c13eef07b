// The real names (the one POSIX name lookup the tool's and the archiver's
// seams hand out), but for a directory that cannot be listed and, when
// asked, a current directory that the system cannot give: what reaches
// the names when a seam cannot list a directory or give the current one.
// Header only; its users link the POSIX calls.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "posix_calls.h"

namespace tolvare::testing {

class BlindNames : public posix::PosixNameLookup {
 public:
  bool no_current_directory = false;
  std::string unlistable;  // entries() of this directory come back empty

  std::optional<std::string> current_directory() override {
    if (no_current_directory) return std::nullopt;
    return PosixNameLookup::current_directory();
  }
  std::vector<std::string> entries(const std::string& path) override {
    if (path == unlistable) return {};
    return PosixNameLookup::entries(path);
  }
};

}  // namespace tolvare::testing
