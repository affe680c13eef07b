#include "archiver_console.h"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace tolvare {
namespace {

// CR LF, as every other line of a run's transcript ends.
void write_line(int fd, std::string_view line) {
  std::string bytes(line);
  bytes += "\r\n";
  const char* next = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    const ssize_t n = write(fd, next, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    next += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace

void PosixArchiverConsole::out_line(std::string_view line) { write_line(STDOUT_FILENO, line); }

void PosixArchiverConsole::err_line(std::string_view line) { write_line(STDERR_FILENO, line); }

bool PosixArchiverConsole::input_is_terminal() { return isatty(STDIN_FILENO) == 1; }

int PosixArchiverConsole::read_input(char* buffer, std::size_t size, std::size_t& got) {
  ssize_t n;
  do {
    n = read(STDIN_FILENO, buffer, size);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return errno;
  got = static_cast<std::size_t>(n);
  return 0;
}

}  // namespace tolvare
