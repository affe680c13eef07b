// The process seam on a POSIX system.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "process_launcher.h"

namespace tolvare {

// The real side: fork, execve and waitpid. From the first start on, every
// stop signal (posix_calls.h: TERM, HUP, INT, QUIT, USR1, ALRM and the
// rest whose default action ends the process) no longer ends this process
// at once: each is noted, sent on to the child that runs (a Ctrl-C at the
// terminal reaches the command first anyway, as with system(3)), and the
// child is waited for, so that the run can put things back before it ends
// and no command runs on without it. The child starts with the default
// dispositions of those signals that this process was not started to
// ignore, of INT, QUIT, TERM, HUP, PIPE and XFSZ in any case, and an empty
// signal mask; on Linux it is killed (SIGKILL) when this process ends, so
// that a run killed outright leaves no command running either.
class PosixLauncher : public ProcessLauncher {
 public:
  std::vector<std::string_view> environment() override;
  int start_and_wait(const std::vector<std::string>& argv, ChildEnd& end) override;
  std::optional<std::string> own_program() override;
  bool is_executable(const std::string& path) override;
};

}  // namespace tolvare
