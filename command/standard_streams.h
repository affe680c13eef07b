// The interpreter's few ways of writing to a command's streams and reading
// from them, and its one way of reporting a failure.
//
// Everything goes straight to the descriptors through the system, unbuffered:
// nothing is pending when a child starts, and a line read from standard
// input takes no byte beyond its line end, so that the next program finds
// the rest.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "shell_system.h"

namespace tolvare {

inline constexpr int kStandardInput = 0;
inline constexpr int kStandardOutput = 1;
inline constexpr int kStandardError = 2;

// The DOS line end, which every line the interpreter writes ends with.
inline constexpr std::string_view kLineEnd = "\r\n";

// Writes `text` and a line end; 0 or the system's error.
int write_line(ShellSystem& system, int fd, std::string_view text);

// One line from `fd`, without its line end (LF, or CR LF); nullopt at the
// end of input, or a failed read, when nothing was read.
std::optional<std::string> read_line(ShellSystem& system, int fd);

// A failure of the interpreter's: "tolvare-command: NAME: REASON", the
// name shown printable (printable.h), the reason being the system's text
// for an errno-style error, or a text of the interpreter's own
// (interpreter_messages.h).
struct Failure {
  Failure(std::string_view name, int system_error) : name(name), system_error(system_error) {}
  Failure(std::string_view name, std::string_view reason) : name(name), reason(reason) {}

  std::string text() const;  // the line, without its line end

  std::string_view name;
  int system_error = 0;
  std::string_view reason;
};

// Writes the failure's line to `fd`, the command's error stream.
void report(ShellSystem& system, int fd, const Failure& failure);

// Writes "tolvare-command: REASON" to `fd` without taking any memory, for
// when there is none left; a reason too long for that is cut short.
void report_without_memory(ShellSystem& system, int fd, std::string_view reason);

}  // namespace tolvare
