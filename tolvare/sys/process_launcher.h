// The process seam: starting one program and waiting for it to end.
//
// The command runner needs two things of the system: the environment that a
// child inherits, and a start that names a program file by its path (never
// through a shell), hands it argument strings and waits without a time limit.
// A child never outlives this process, however it ends, where the system
// can see to that.
// The start reports whether it happened and how the child ended. Tests
// replace the seam to inject start failures and ends.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvare {

// How a started program ended, as far as the run cares.
struct ChildEnd {
  // The status it exited with, or the number of the signal that ended it
  // (exit_status is then 0).
  int exit_status = 0;
  int signal = 0;
  // A program that a break key ended (Ctrl-C or Ctrl-\ at the terminal) has
  // the status a shell gives it, 128 and the signal's number; every other
  // end leaves 0.
  int break_status = 0;
  // A signal that asked this process to stop (TERM, HUP, INT, QUIT, USR1,
  // ALRM, XCPU or any other whose default action ends a process) before
  // or while the program ran: it was passed on to the program, which was
  // waited for; one that came before the start leaves the program unstarted.
  // 0 when none came.
  int stop_signal = 0;
};

class ProcessLauncher {
 public:
  virtual ~ProcessLauncher() = default;

  // The environment entries ("NAME=value") a child inherits, in order.
  virtual std::vector<std::string_view> environment() = 0;
  // Whether the system takes environment names whatever their letter case
  // (Windows: its interpreter's variable is spelt ComSpec there).
  virtual bool environment_ignores_case() { return false; }

  // Starts the program file argv[0] with the argument vector `argv`, the
  // inherited environment, current directory and standard streams, and
  // waits until it has ended. Returns 0 once it has ended, or the errno of a
  // start that failed; `end` says how it ended.
  virtual int start_and_wait(const std::vector<std::string>& argv, ChildEnd& end) = 0;

  // The running program's own file, when the system can say.
  virtual std::optional<std::string> own_program() = 0;
  // Whether `path` names a file this process may execute.
  virtual bool is_executable(const std::string& path) = 0;
};

}  // namespace tolvare
