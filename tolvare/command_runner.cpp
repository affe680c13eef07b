#include "command_runner.h"

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "ascii.h"
#include "dos_names.h"
#include "run_error.h"

namespace tolvare {
namespace {

constexpr std::string_view kComspecPrefix = "COMSPEC=";
constexpr std::string_view kOwnInterpreterName = "tolvare-command";

// Start failures that mean the system is short of memory or processes;
// every other one means the interpreter can't be run at all.
struct StartFailure {
  int system_error;
  int run_error;
};
constexpr StartFailure kShortOfResources[] = {
    {ENOMEM, kOutOfMemory},
    {EAGAIN, kOutOfMemory},
};

int run_error_for_start(int system_error) {
  for (const StartFailure& failure : kShortOfResources) {
    if (failure.system_error == system_error) return failure.run_error;
  }
  return kIllegalFunctionCall;
}

}  // namespace

int InterpreterRunner::run_command(std::string_view line) {
  if (line.size() > kMaxCommandLine) {
    raise_error(kIllegalFunctionCall, "the command line is " + std::to_string(line.size()) +
                                          " characters, over the limit of " +
                                          std::to_string(kMaxCommandLine));
  }
  const std::optional<std::string> named = comspec();
  std::vector<std::string> argv = {named ? *named : own_interpreter()};
  if (!line.empty()) {
    argv.emplace_back("/C");
    argv.emplace_back(line);
  }
  ChildEnd end;
  if (int system_error = launcher_.start_and_wait(argv, end)) {
    const std::string which =
        named ? "that COMSPEC names, " + argv.front() : argv.front() + " (COMSPEC is not set)";
    raise_error(run_error_for_start(system_error),
                "cannot start the interpreter " + which + ": " + std::strerror(system_error));
  }
  if (end.stop_signal != 0) {
    raise_break(kSignalStatusBase + end.stop_signal,
                "stopped by signal " + std::to_string(end.stop_signal) +
                    "; a command under way was sent it too and has ended");
  }
  if (end.break_status != 0) {
    raise_break(end.break_status, "the command was ended by a break key (Ctrl-C or Ctrl-\\)");
  }
  return end.signal != 0 ? kSignalStatusBase + end.signal : end.exit_status;
}

std::optional<std::string> InterpreterRunner::comspec() {
  const bool any_case = launcher_.environment_ignores_case();
  for (std::string_view entry : launcher_.environment()) {
    const std::string_view name = entry.substr(0, kComspecPrefix.size());
    if (any_case ? same_ignoring_case(name, kComspecPrefix) : name == kComspecPrefix) {
      // An empty value names no program: as if it were not set.
      if (entry.size() == kComspecPrefix.size()) return std::nullopt;
      return std::string(entry.substr(kComspecPrefix.size()));
    }
  }
  return std::nullopt;
}

std::string InterpreterRunner::own_interpreter() {
  if (own_interpreter_.empty()) own_interpreter_ = locate_own_interpreter(launcher_);
  return own_interpreter_;
}

std::string locate_own_interpreter(std::string_view executable, ProcessLauncher& launcher) {
  const std::string own_directory = directory_of(executable);
  // Beside the program (a build folder), then the program directory of the
  // install the program sits in (wherever it was installed to), then the
  // one this build was configured for.
  const std::string candidates[] = {
      path_in(own_directory, kOwnInterpreterName),
      path_in(path_in(own_directory, TOLVARE_LIBEXEC_FROM_BINDIR), kOwnInterpreterName),
  };
  for (const std::string& candidate : candidates) {
    if (launcher.is_executable(candidate)) return candidate;
  }
  return path_in(TOLVARE_LIBEXEC_DIR, kOwnInterpreterName);
}

std::string locate_own_interpreter(ProcessLauncher& launcher) {
  const std::optional<std::string> program = launcher.own_program();
  if (!program) return path_in(TOLVARE_LIBEXEC_DIR, kOwnInterpreterName);
  return locate_own_interpreter(*program, launcher);
}

}  // namespace tolvare
