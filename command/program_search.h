// Finding the program file that a command word names.
//
// A word with a directory part (a `/` or `\` in it) is looked for there and
// nowhere else, every component found case-insensitively as DOS-style names
// are. A bare word is looked for in the directories of PATH in turn, the
// name case-insensitively within each; never in the current directory
// first, and an empty PATH entry does not stand for it either. Without PATH
// the system's default, "/bin:/usr/bin", is searched. Only an executable
// regular file counts as found. A name spelled exactly as written wins over
// one that differs in case. A name found as DOS names are is held to the
// shared-host rule as a program the night runs (shared_host.h): in a
// directory that others may write in, another user's program or link is
// refused, and so is a twin; the search stops there.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "shared_host.h"
#include "shell_system.h"

namespace tolvare {

// The path of the program `word` names, or nullopt when there is none or
// the shared-host rule refuses it (`refusal` then says why).
// `path_variable` is the value of PATH, if it is set.
std::optional<std::string> find_program(ShellSystem& system, std::string_view word,
                                        std::optional<std::string_view> path_variable,
                                        Refusal& refusal);

}  // namespace tolvare
