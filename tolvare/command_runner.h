// The command runner: the one way the program starts another program.
//
// run_command hands one command line to the command interpreter, waits until
// the interpreter has ended and gives its exit status (128 and the signal's
// number for one that a signal ended), which the run judges. The runner's
// own failures raise a run-time error: a line longer than kMaxCommandLine
// characters (5, before anything is looked up or started), a start that
// fails for lack of memory or processes (7), any other failed start (5). A
// command that a break key ended (Ctrl-C, Ctrl-\) ends the run there too, as
// callers of system(3) do, with the status a shell gives it; so does a
// signal (TERM, HUP, INT, QUIT, USR1, ALRM or any other whose default action
// ends a process) that asked the program itself to stop, once the command
// it was passed on to has ended.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "process_launcher.h"

namespace tolvare {

class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  virtual int run_command(std::string_view line) = 0;
};

inline constexpr std::size_t kMaxCommandLine = 124;
// A shell's status for a program that signal N ended is this plus N.
inline constexpr int kSignalStatusBase = 128;

// Runs each line through the interpreter that the first environment entry
// beginning with "COMSPEC=" names (in any letter case where the launcher's
// system takes environment names so; looked up anew for every line), or else,
// also when that entry's value is empty, through `own_interpreter`. A start
// that fails names the interpreter, and says whether COMSPEC named it. The interpreter gets the
// arguments "/C" and the line, unchanged, as one argument; an empty line gets no argument at all.
class InterpreterRunner : public CommandRunner {
 public:
  InterpreterRunner(ProcessLauncher& launcher, std::string own_interpreter)
      : launcher_(launcher), own_interpreter_(std::move(own_interpreter)) {}
  // Ours is located (locate_own_interpreter) when a line first needs it.
  explicit InterpreterRunner(ProcessLauncher& launcher) : launcher_(launcher) {}

  int run_command(std::string_view line) override;

 private:
  // COMSPEC's value; nullopt when it is not set or is empty.
  std::optional<std::string> comspec();
  std::string own_interpreter();

  ProcessLauncher& launcher_;
  std::string own_interpreter_;
};

// Our own interpreter, tolvare-command: the one beside `executable` when
// that is there (so a build folder works as it stands), else the one in the
// program directory of the install that `executable` belongs to, else the
// one in the configured program directory, whether or not that exists.
std::string locate_own_interpreter(std::string_view executable, ProcessLauncher& launcher);

// The same for the running program.
std::string locate_own_interpreter(ProcessLauncher& launcher);

}  // namespace tolvare
