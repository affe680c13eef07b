#include "console.h"

#include <array>
#include <cerrno>
#include <string>

#include "printable.h"
#include "run_error.h"

namespace tolvare {

void Console::start() {
  terminal_.start();
  output_is_console_ = terminal_.output_is_console();
  input_is_console_ = terminal_.input_is_console();
}

void Console::show_line(std::string_view text) {
  std::string line(text);
  line += "\r\n";
  if (terminal_.write_output(line) == EIO) raise_error(kDeviceIoError);
}

void Console::write_bytes(std::string_view bytes) { terminal_.write_output(bytes); }

void Console::show_cause(std::string_view text) {
  // Without the heap: the run may be ending because memory ran out.
  std::array<char, kLongestCause> shown;
  terminal_.write_error_line(std::string_view(shown.data(), printable(text, shown)));
}

}  // namespace tolvare
