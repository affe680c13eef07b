// The terminal seam on a POSIX system.
#pragma once

#include <string_view>

#include "terminal.h"

namespace tolvare {

// The real terminal: file descriptors 0, 1 and 2.
class PosixTerminal : public Terminal {
 public:
  void start() override;
  bool input_is_console() override;
  bool output_is_console() override;
  int write_output(std::string_view bytes) override;
  int write_error_line(std::string_view text) override;
  void wait_for_key() override;
};

}  // namespace tolvare
