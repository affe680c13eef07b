#include "posix_terminal.h"

#include <errno.h>
#include <signal.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include "posix_calls.h"

namespace tolvare {
namespace {

// The settings to put back if a signal ends the process during the key wait.
struct termios g_saved_settings;

void restore_and_reraise(int signal_number) {
  tcsetattr(STDIN_FILENO, TCSANOW, &g_saved_settings);
  ::signal(signal_number, SIG_DFL);
  ::raise(signal_number);
}

void pause_briefly() {
  struct timespec pause = {0, 150L * 1000 * 1000};
  while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
  }
}

}  // namespace

void PosixTerminal::start() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) posix::open_null_if_closed(fd);
  // Ignored here, and set back to the default for every program the command
  // runner starts.
  ::signal(SIGPIPE, SIG_IGN);
  ::signal(SIGXFSZ, SIG_IGN);
}

bool PosixTerminal::input_is_console() { return isatty(STDIN_FILENO) == 1; }

bool PosixTerminal::output_is_console() { return isatty(STDOUT_FILENO) == 1; }

int PosixTerminal::write_output(std::string_view bytes) {
  return posix::write_all(STDOUT_FILENO, bytes);
}

// Without the heap, which may be what ran out.
int PosixTerminal::write_error_line(std::string_view text) {
  if (int error = posix::write_all(STDERR_FILENO, text)) return error;
  return posix::write_all(STDERR_FILENO, "\n");
}

void PosixTerminal::wait_for_key() {
  if (tcgetattr(STDIN_FILENO, &g_saved_settings) != 0) {
    pause_briefly();
    return;
  }

  // Every signal that would end the process puts the settings back first;
  // one that is ignored (SIGPIPE, SIGXFSZ) stays so.
  struct sigaction restore = {};
  restore.sa_handler = restore_and_reraise;
  sigemptyset(&restore.sa_mask);
  const sigset_t ending = posix::stop_signals();
  struct sigaction previous[NSIG] = {};
  bool replaced[NSIG] = {};
  for (int s = 1; s < NSIG; ++s) {
    if (sigismember(&ending, s) != 1 || sigaction(s, nullptr, &previous[s]) != 0 ||
        previous[s].sa_handler == SIG_IGN) {
      continue;
    }
    replaced[s] = sigaction(s, &restore, nullptr) == 0;
  }

  // Keys typed from now on are never shown, not even those the pause will
  // throw away, and a break key typed in the pause is one of them.
  struct termios quiet = g_saved_settings;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ISIG);
  tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
  pause_briefly();

  struct termios raw = quiet;
  raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ISIG | IEXTEN);
  raw.c_iflag &= ~static_cast<tcflag_t>(IXON | ICRNL);
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  // TCSAFLUSH discards every key typed ahead along with the change.
  if (tcsetattr(STDIN_FILENO, TCSAFLUSH, &raw) == 0) {
    char key;
    while (::read(STDIN_FILENO, &key, 1) < 0 && errno == EINTR) {
    }
  }
  tcsetattr(STDIN_FILENO, TCSANOW, &g_saved_settings);

  for (int s = 1; s < NSIG; ++s) {
    if (replaced[s]) sigaction(s, &previous[s], nullptr);
  }
}

}  // namespace tolvare
