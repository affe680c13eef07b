// In-memory stand-ins for the services' system seams.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "clock.h"
#include "command_runner.h"
#include "terminal.h"

namespace tolvare::testing {

// Records what reaches standard output; says what the streams are.
class FakeTerminal : public Terminal {
 public:
  bool input_console = false;
  bool output_console = false;
  std::string output;
  int key_waits = 0;

  bool input_is_console() override { return input_console; }
  bool output_is_console() override { return output_console; }
  int write_error = 0;  // what every write gives, after it took the bytes
  int write_output(std::string_view bytes) override {
    output.append(bytes);
    return write_error;
  }
  std::string errors;  // what reaches standard error, one line ending in \n each
  int write_error_line(std::string_view text) override {
    errors.append(text);
    errors += '\n';
    return 0;
  }
  void wait_for_key() override {
    ++key_waits;
    output += "<key>";
  }
};

// Records each command line, and marks its place in the transcript.
class FakeRunner : public CommandRunner {
 public:
  explicit FakeRunner(FakeTerminal& terminal) : terminal_(terminal) {}
  std::vector<std::string> lines;
  std::function<void(std::string_view)> on_run;
  // The status each line's command ends with; 0 for a line it does not name.
  std::function<int(std::string_view)> status_of;

  int run_command(std::string_view line) override {
    lines.emplace_back(line);
    terminal_.output += "<run>";
    if (on_run) on_run(line);
    return status_of ? status_of(line) : 0;
  }

 private:
  FakeTerminal& terminal_;
};

class FakeClock : public Clock {
 public:
  Date date{1990, 1, 5};
  int reads = 0;
  Date today() override {
    ++reads;
    return date;
  }
};

}  // namespace tolvare::testing
