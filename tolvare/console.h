// Console output: the program's own lines, one text value per line.
//
// A Linux terminal has no addressable character cells for us, so both modes
// write the text's bytes unchanged followed by CR LF; the mode (console or
// redirected) only decides whether the error report may wait for a key.
// Standard input and standard output are classed once, by start(), and every
// line is on its way out before show_line returns, ahead of whatever a
// command run afterwards writes. A line that meets a device fault (an I/O
// error) raises run-time error 57; a full disk or a reader that went away
// is passed over, since the console is no reason to stop a run.
#pragma once

#include <cstddef>
#include <string_view>

#include "terminal.h"

namespace tolvare {

class Console {
 public:
  explicit Console(Terminal& terminal) : terminal_(terminal) {}

  // Classes standard input and standard output; called once by start_run.
  void start();

  // Shows `text` as one line: its bytes, then carriage return and line feed.
  void show_line(std::string_view text);

  // Writes bytes as they stand (the error report and the key-wait prompt);
  // a failure is passed over, since the run is already ending.
  void write_bytes(std::string_view bytes);

  // One line on standard error: the cause of a failure in words, shown
  // printable (printable.h), so that a setting's or a file's name sends no
  // escape sequence to the terminal and breaks no line; at most
  // kLongestCause bytes of it. A failure is passed over, as for
  // write_bytes.
  void show_cause(std::string_view text);
  static constexpr std::size_t kLongestCause = 3072;

  bool output_is_console() const { return output_is_console_; }
  bool input_is_console() const { return input_is_console_; }

  Terminal& terminal() { return terminal_; }

 private:
  Terminal& terminal_;
  bool output_is_console_ = false;
  bool input_is_console_ = false;
};

}  // namespace tolvare
