/*
 * Copies the value out: an unset variable gives nullopt, an empty one an empty string.
 */
#include "posix_environment.h"

#include <stdlib.h>

namespace tolvare {

std::optional<std::string> PosixEnvironment::environment_variable(const std::string& name) {
  const char* value = getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

}  // namespace tolvare
