#include "xdg_home.h"

#include "dos_names.h"

namespace tolvare {

std::optional<std::string> xdg_home(const EnvironmentLookup& environment,
                                    const std::string& variable, std::string_view under_home) {
  if (std::optional<std::string> xdg = environment(variable)) {
    if (xdg->starts_with('/')) return xdg;
  }
  const std::optional<std::string> home = environment("HOME");
  if (!home || !home->starts_with('/')) return std::nullopt;
  return path_in(*home, under_home);
}

}  // namespace tolvare
