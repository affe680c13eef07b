#include "standard_streams.h"

#include <cstring>

namespace tolvare {
namespace {

constexpr std::string_view kProgram = "tolvare-command: ";

}  // namespace

int write_line(ShellSystem& system, int fd, std::string_view text) {
  std::string line(text);
  line += kLineEnd;
  return system.write(fd, line);
}

std::optional<std::string> read_line(ShellSystem& system, int fd) {
  std::string line;
  bool read_any = false;
  for (;;) {
    char c;
    std::size_t got = 0;
    if (system.read(fd, &c, 1, got) != 0 || got == 0) break;
    read_any = true;
    if (c == '\n') break;
    line += c;
  }
  if (!read_any) return std::nullopt;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

std::string Failure::text() const {
  std::string message(kProgram);
  message += name;
  message += ": ";
  message += system_error != 0 ? std::string_view(std::strerror(system_error)) : reason;
  return message;
}

void report(ShellSystem& system, int fd, const Failure& failure) {
  write_line(system, fd, failure.text());
}

}  // namespace tolvare
