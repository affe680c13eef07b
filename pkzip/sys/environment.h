// The process's environment, as a seam: where the stream cache finds its
// directory (XDG_CACHE_HOME, HOME).
#pragma once

#include <optional>
#include <string>

namespace tolvare {

class Environment {
 public:
  virtual ~Environment() = default;
  // The value of the environment variable `name`; nullopt when it is unset
  // (or the seam gives none, as by default: the stream cache then finds no
  // directory).
  [[nodiscard]] virtual std::optional<std::string> environment_variable(const std::string& name) {
    (void)name;
    return std::nullopt;
  }
};

}  // namespace tolvare
