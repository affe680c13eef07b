// The process seam on a POSIX system.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "process_launcher.h"

namespace tolvare {

// The real side: posix_spawn and waitpid. From the first start on, SIGTERM,
// SIGHUP, SIGINT and SIGQUIT no longer end this process at once: each is
// noted, sent on to the child that runs (a Ctrl-C at the terminal reaches
// the command first anyway, as with system(3)), and the child is waited
// for, so that the run can put things back before it ends and no command
// runs on without it. The child starts with the default dispositions of
// those signals, SIGPIPE and SIGXFSZ, and an empty signal mask.
class PosixLauncher : public ProcessLauncher {
 public:
  std::vector<std::string_view> environment() override;
  int start_and_wait(const std::vector<std::string>& argv, ChildEnd& end) override;
  std::optional<std::string> own_program() override;
  bool is_executable(const std::string& path) override;
};

}  // namespace tolvare
