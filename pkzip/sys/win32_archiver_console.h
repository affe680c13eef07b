// The archiver's standard streams on Windows.
#pragma once

#include <cstddef>
#include <string_view>

#include "archiver_console.h"

namespace tolvare {

// The standard handles on Windows; a pipe whose writer has gone is the
// end of the input.
class Win32ArchiverConsole : public ArchiverConsole {
 public:
  void start() override;
  void out_line(std::string_view line) override;
  void err_line(std::string_view line) override;
  bool input_is_terminal() override;
  Result<SystemError, std::size_t> read_input(char* buffer, std::size_t size) override;
};

}  // namespace tolvare
