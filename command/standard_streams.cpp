#include "standard_streams.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tolvare {
namespace {

constexpr std::string_view kProgram = "tolvare-command: ";

}  // namespace

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

bool write_line(int fd, std::string_view text) {
  std::string line(text);
  line += kLineEnd;
  return write_all(fd, line);
}

void report_failure(int fd, std::string_view name, int system_error) {
  report_failure(fd, name, std::string_view(std::strerror(system_error)));
}

void report_failure(int fd, std::string_view name, std::string_view reason) {
  std::string message(kProgram);
  message += name;
  message += ": ";
  message += reason;
  write_line(fd, message);
}

std::optional<std::string> read_line(int fd) {
  std::string line;
  bool read_any = false;
  for (;;) {
    char c;
    ssize_t got = ::read(fd, &c, 1);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    read_any = true;
    if (c == '\n') break;
    line += c;
  }
  if (!read_any) return std::nullopt;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace tolvare
