// The process seam on Windows.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "process_launcher.h"

namespace tolvare {

// The real side on Windows: CreateProcess with the command line made of the
// arguments joined by blanks as they stand (`COMSPEC /C line`, as the
// interpreter reads it), the standard handles and nothing else inherited.
// While the child runs, Ctrl-C and Ctrl-Break are left to it; a child that
// they ended (STATUS_CONTROL_C_EXIT) has the status of one ended by SIGINT.
// Every child runs in a job object that ends it, and every process it
// started, when this process ends, however it ends.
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
