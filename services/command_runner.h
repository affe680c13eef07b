// The command runner: the one way the program starts another program.
//
// run_command hands one command line to the command interpreter, waits until
// the interpreter has ended and returns. What the command did is never
// looked at; only the runner's own failures raise a run-time error.
#pragma once

#include <string_view>

namespace tolvare {

class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  virtual void run_command(std::string_view line) = 0;
};

// Runs lines through the interpreter that COMSPEC names, or ours.
class InterpreterRunner : public CommandRunner {
 public:
  void run_command(std::string_view line) override;
};

}  // namespace tolvare
