// The three standard streams of a command, and the interpreter's few ways
// of writing to them and reading from them.
//
// Everything goes straight to the file descriptors, unbuffered: nothing is
// pending when a child starts, and a line read from standard input takes no
// byte beyond its line end, so that the next program finds the rest.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tolvare {

struct Streams {
  int input = 0;
  int output = 1;
  int error = 2;
};

// The DOS line end, which every line the interpreter writes ends with.
inline constexpr std::string_view kLineEnd = "\r\n";

// Writes all of `bytes` to `fd`; false when the system refuses.
bool write_all(int fd, std::string_view bytes);

// Writes `text` and a line end.
bool write_line(int fd, std::string_view text);

// Reports a system failure as "tolvare-command: NAME: REASON", REASON being
// the system's text for `system_error`.
void report_failure(int fd, std::string_view name, int system_error);

// Reports a failure of our own as "tolvare-command: NAME: REASON".
void report_failure(int fd, std::string_view name, std::string_view reason);

// One line from `fd`, without its line end (LF, or CR LF); nullopt at the
// end of input when nothing was read.
std::optional<std::string> read_line(int fd);

}  // namespace tolvare
