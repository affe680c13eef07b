#include "posix_archiver_console.h"

#include <signal.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string>

#include "posix_calls.h"

namespace tolvare {
namespace {

// CR LF, as every other line of a run's transcript ends. A line that fits
// the stack buffer goes out in one write, with no allocation, so that it
// goes out even when the heap has run out; a longer one in two.
void write_line(int fd, std::string_view line) {
  constexpr std::string_view kEnd = "\r\n";
  std::array<char, 512> buffer;
  if (line.size() + kEnd.size() <= buffer.size()) {
    std::memcpy(buffer.data(), line.data(), line.size());
    std::memcpy(buffer.data() + line.size(), kEnd.data(), kEnd.size());
    posix::write_all(fd, std::string_view(buffer.data(), line.size() + kEnd.size()));
    return;
  }
  posix::write_all(fd, line);
  posix::write_all(fd, kEnd);
}

}  // namespace

void PosixArchiverConsole::start() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) posix::open_null_if_closed(fd);
  signal(SIGPIPE, SIG_IGN);
  signal(SIGXFSZ, SIG_IGN);
}

void PosixArchiverConsole::out_line(std::string_view line) { write_line(STDOUT_FILENO, line); }

void PosixArchiverConsole::err_line(std::string_view line) { write_line(STDERR_FILENO, line); }

bool PosixArchiverConsole::input_is_terminal() { return isatty(STDIN_FILENO) == 1; }

Result<SystemError, std::size_t> PosixArchiverConsole::read_input(char* buffer, std::size_t size) {
  ssize_t n;
  do {
    n = read(STDIN_FILENO, buffer, size);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return SystemError{errno};
  return static_cast<std::size_t>(n);
}

}  // namespace tolvare
