#include "standard_streams.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "printable.h"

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
  message += printable(name);
  message += ": ";
  message += system_error != 0 ? std::string_view(std::strerror(system_error)) : reason;
  return message;
}

void report(ShellSystem& system, int fd, const Failure& failure) {
  write_line(system, fd, failure.text());
}

void report_without_memory(ShellSystem& system, int fd, std::string_view reason) {
  std::array<char, 128> line;
  std::size_t room = line.size() - kProgram.size() - kLineEnd.size();
  reason = reason.substr(0, std::min(reason.size(), room));
  char* end = std::copy(kProgram.begin(), kProgram.end(), line.data());
  end = std::copy(reason.begin(), reason.end(), end);
  end = std::copy(kLineEnd.begin(), kLineEnd.end(), end);
  system.write(fd, std::string_view(line.data(), static_cast<std::size_t>(end - line.data())));
}

}  // namespace tolvare
