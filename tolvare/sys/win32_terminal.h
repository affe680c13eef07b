// The terminal seam on Windows.
#pragma once

#include <string_view>

#include "terminal.h"

namespace tolvare {

// The real console on Windows: the standard handles, and the console API
// for the key wait when both are a console.
class Win32Terminal : public Terminal {
 public:
  void start() override;
  bool input_is_console() override;
  bool output_is_console() override;
  int write_output(std::string_view bytes) override;
  int write_error_line(std::string_view text) override;
  void wait_for_key() override;
};

}  // namespace tolvare
