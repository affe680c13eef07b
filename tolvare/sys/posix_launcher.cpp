#include "posix_launcher.h"

#include <limits.h>
#include <signal.h>
#include <spawn.h>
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

class SpawnAttributes {
 public:
  SpawnAttributes() { error_ = posix_spawnattr_init(&attributes_); }
  ~SpawnAttributes() {
    if (error_ == 0) posix_spawnattr_destroy(&attributes_);
  }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;

  // Sets the child's signals as the launcher promises; 0 or an errno.
  int prepare() {
    if (error_ != 0) return error_;
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int signal_number : kChildDefaultSignals) sigaddset(&defaults, signal_number);
    sigset_t empty;
    sigemptyset(&empty);
    if (int e = posix_spawnattr_setsigdefault(&attributes_, &defaults)) return e;
    if (int e = posix_spawnattr_setsigmask(&attributes_, &empty)) return e;
    return posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  }
  const posix_spawnattr_t* get() const { return &attributes_; }

 private:
  posix_spawnattr_t attributes_;
  int error_ = 0;
};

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

  SpawnAttributes attributes;
  if (int e = attributes.prepare()) return e;

  // Caught before the start, so that a signal between the start and the
  // wait reaches the child too.
  catch_stop_signals();
  end = ChildEnd{};
  if (g_stop_signal != 0) {
    end.stop_signal = g_stop_signal;
    return 0;
  }
  pid_t child = 0;
  if (int e =
          posix_spawn(&child, arguments[0], nullptr, attributes.get(), arguments.data(), environ)) {
    return e;
  }
  g_child = child;
  // A signal noted between the start and the line above has not reached it.
  if (g_stop_signal != 0) kill(child, g_stop_signal);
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
