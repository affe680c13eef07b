#include "posix_launcher.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "posix_calls.h"

extern char** environ;

namespace tolvare {
namespace {

constexpr std::array<int, 2> kKeyboardSignals = {SIGINT, SIGQUIT};
// A shell's status for a program that signal N ended is this plus N.
constexpr int kShellSignalBase = 128;
constexpr std::array<int, 6> kChildDefaultSignals = {SIGINT, SIGQUIT, SIGTERM,
                                                     SIGHUP, SIGPIPE, SIGXFSZ};

volatile sig_atomic_t g_stop_signal = 0;
volatile sig_atomic_t g_child = 0;

// A signal handler: it keeps errno as the interrupted code had it.
void note_stop(int signal_number) {
  const int saved_errno = errno;
  g_stop_signal = signal_number;
  const pid_t child = static_cast<pid_t>(g_child);
  if (child > 0) kill(child, signal_number);
  errno = saved_errno;
}

// Once per process: the stop signals are noted and passed on from now on.
void catch_stop_signals() {
  static bool caught = false;
  if (caught) return;
  caught = true;
  posix::handle_stop_signals(note_stop);
}

// In the new child, before its program: the signals as the launcher
// promises, its end tied to this process's. Only async-signal-safe calls.
void prepare_child(pid_t parent, const sigset_t& mask) {
  if (!posix::die_with_parent(parent)) _exit(kShellSignalBase + SIGKILL);
  const sigset_t stops = posix::stop_signals();
  for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
    struct sigaction now = {};
    if (sigismember(&stops, signal_number) != 1 || sigaction(signal_number, nullptr, &now) != 0) {
      continue;
    }
    if (now.sa_handler != SIG_IGN) ::signal(signal_number, SIG_DFL);
  }
  for (int signal_number : kChildDefaultSignals) ::signal(signal_number, SIG_DFL);
  sigprocmask(SIG_SETMASK, &mask, nullptr);
}

// Forks and executes `arguments[0]`; the child's errno comes back through
// a close-on-exec pipe when the execution fails. 0 or an errno.
int start_child(char* const* arguments, pid_t& child) {
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) return errno;
  const pid_t parent = getpid();
  sigset_t empty;
  sigemptyset(&empty);
  // Held off from the fork until the child is noted, so that a stop signal
  // in between still reaches it, and never handled in the child itself.
  const sigset_t stops = posix::stop_signals();
  sigset_t previous;
  sigprocmask(SIG_BLOCK, &stops, &previous);
  child = fork();
  if (child == 0) {
    ::close(report[0]);
    prepare_child(parent, empty);
    execve(arguments[0], arguments, environ);
    const int error = errno;
    (void)!::write(report[1], &error, sizeof error);
    _exit(127);
  }
  const int fork_error = errno;
  ::close(report[1]);
  if (child > 0) {
    g_child = child;
    // A signal noted before the stop signals were held off has not reached it.
    if (g_stop_signal != 0) kill(child, g_stop_signal);
  }
  sigprocmask(SIG_SETMASK, &previous, nullptr);
  if (child < 0) {
    ::close(report[0]);
    return fork_error;
  }
  int error = 0;
  ssize_t got;
  do {
    got = ::read(report[0], &error, sizeof error);
  } while (got < 0 && errno == EINTR);
  ::close(report[0]);
  if (got != static_cast<ssize_t>(sizeof error)) return 0;
  while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
  }
  g_child = 0;
  return error;
}

}  // namespace

std::vector<std::string_view> PosixLauncher::environment() {
  std::vector<std::string_view> entries;
  for (char** entry = environ; *entry != nullptr; ++entry) entries.emplace_back(*entry);
  return entries;
}

int PosixLauncher::start_and_wait(const std::vector<std::string>& argv, ChildEnd& end) {
  if (argv.empty()) return EINVAL;
  std::vector<char*> arguments;
  for (const std::string& argument : argv) arguments.push_back(const_cast<char*>(argument.c_str()));
  arguments.push_back(nullptr);

  // Caught before the start, so that a signal between the start and the
  // wait reaches the child too.
  catch_stop_signals();
  end = ChildEnd{};
  if (g_stop_signal != 0) {
    end.stop_signal = g_stop_signal;
    return 0;
  }
  pid_t child = 0;
  if (int e = start_child(arguments.data(), child)) return e;
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  g_child = 0;
  if (WIFSIGNALED(status)) {
    end.signal = WTERMSIG(status);
  } else if (WIFEXITED(status)) {
    end.exit_status = WEXITSTATUS(status);
  }
  const bool broken = end.signal != 0 && std::find(kKeyboardSignals.begin(), kKeyboardSignals.end(),
                                                   end.signal) != kKeyboardSignals.end();
  end.break_status = broken ? kShellSignalBase + end.signal : 0;
  end.stop_signal = g_stop_signal;
  return 0;
}

std::optional<std::string> PosixLauncher::own_program() {
  char buffer[PATH_MAX];
  const ssize_t length = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (length <= 0) return std::nullopt;
  return std::string(buffer, static_cast<std::size_t>(length));
}

bool PosixLauncher::is_executable(const std::string& path) {
  return access(path.c_str(), X_OK) == 0;
}

}  // namespace tolvare
