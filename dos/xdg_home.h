// Where a program keeps its files of one kind on a POSIX system, by
// freedesktop.org's XDG base directory rules: the tool's state and the
// archiver's cache.
// The rule alone; each seam reads the environment it is given.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tolvare {

// An environment variable's value, nullopt where it is not set.
using EnvironmentLookup = std::function<std::optional<std::string>(const std::string& name)>;

// ${variable:-$HOME/under_home}: the value of `variable` (XDG_STATE_HOME,
// XDG_CACHE_HOME) where it is an absolute path, as only such a one counts;
// else `under_home` (".local/state", ".cache") in HOME where HOME is an
// absolute path; else nullopt.
std::optional<std::string> xdg_home(const EnvironmentLookup& environment,
                                    const std::string& variable, std::string_view under_home);

}  // namespace tolvare
