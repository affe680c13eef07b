#include "services/command_runner.h"

namespace tolvare {

// Placeholder until the interpreter lands: the frame runs no commands.
void InterpreterRunner::run_command(std::string_view) {}

}  // namespace tolvare
