// The process seam: starting one program and waiting for it to end.
//
// The command runner needs two things of the system: the environment that a
// child inherits, and a start that names a program file by its path (never
// through a shell), hands it argument strings and waits without a time limit.
// The start reports only whether it happened; how the child ended is not
// looked at. Tests replace the seam to inject start failures.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvare {

// How a started program ended, as far as the run cares.
struct ChildEnd {
  // A program that a break key ended (Ctrl-C or Ctrl-\ at the terminal) has
  // the status a shell gives it, 128 and the signal's number; every other
  // end leaves 0.
  int break_status = 0;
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

// The real side: posix_spawn and waitpid. While the child runs, SIGINT and
// SIGQUIT are ignored here, as system(3) does, so that Ctrl-C reaches the
// command first; the child starts with the default dispositions of SIGINT,
// SIGQUIT, SIGPIPE and SIGXFSZ and an empty signal mask.
class PosixLauncher : public ProcessLauncher {
 public:
  std::vector<std::string_view> environment() override;
  int start_and_wait(const std::vector<std::string>& argv, ChildEnd& end) override;
  std::optional<std::string> own_program() override;
  bool is_executable(const std::string& path) override;
};

// The real side on Windows: CreateProcess with the command line made of the
// arguments joined by blanks as they stand (`COMSPEC /C line`, as the
// interpreter reads it), the standard handles and nothing else inherited.
// While the child runs, Ctrl-C and Ctrl-Break are left to it; a child that
// they ended (STATUS_CONTROL_C_EXIT) has the status of one ended by SIGINT.
class Win32Launcher : public ProcessLauncher {
 public:
  std::vector<std::string_view> environment() override;
  bool environment_ignores_case() override { return true; }
  int start_and_wait(const std::vector<std::string>& argv, ChildEnd& end) override;
  std::optional<std::string> own_program() override;
  bool is_executable(const std::string& path) override;

 private:
  std::vector<std::string> environment_;  // what environment() gives views of
};

}  // namespace tolvare
