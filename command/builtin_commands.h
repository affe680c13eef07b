// The interpreter's built-in commands: ECHO, ERASE and DEL, REM, EXIT.
//
// Command words are case-insensitive. A built-in works on the streams it is
// given and on the session (the echo state, whether EXIT was asked for) and
// returns its status: 0 when it did its work, 1 when it failed.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "shell_system.h"

namespace tolvare {

enum class Builtin { kNone, kBlank, kEcho, kErase, kRemark, kExit };

struct Session {
  bool echo_on = true;
  bool exit_requested = false;
  int last_status = 0;
};

// The built-in that a command's text starts with; kBlank for a text of
// blanks alone, kNone for a program.
Builtin builtin_of(std::string_view text);

// Carries out built-in `builtin` for the command `text` (without its
// redirections). EXIT leaves the status of the command before it.
int run_builtin(ShellSystem& system, Builtin builtin, std::string_view text, const Streams& streams,
                Session& session);

// The bytes ECHO writes for `text` with the session's echo state, or
// nullopt when it switches the state instead (ECHO ON, ECHO OFF).
// After the word: one blank or tab, then the rest as it stands, blanks
// kept; a rest of blanks alone, or none, shows the echo state; a dot
// straight after the word gives what follows it, an empty line for none.
std::optional<std::string> echo_output(std::string_view text, Session& session);

}  // namespace tolvare
