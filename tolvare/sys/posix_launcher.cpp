#include "process_launcher.h"

#include <limits.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

extern char** environ;

namespace tolvare {
namespace {

constexpr std::array<int, 2> kKeyboardSignals = {SIGINT, SIGQUIT};
// A shell's status for a program that signal N ended is this plus N.
constexpr int kShellSignalBase = 128;
constexpr std::array<int, 4> kChildDefaultSignals = {SIGINT, SIGQUIT, SIGPIPE, SIGXFSZ};

// Ignores the keyboard's signals for as long as it lives.
class KeyboardSignalsIgnored {
 public:
  KeyboardSignalsIgnored() {
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    for (std::size_t i = 0; i < kKeyboardSignals.size(); ++i) {
      sigaction(kKeyboardSignals[i], &ignore, &previous_[i]);
    }
  }
  ~KeyboardSignalsIgnored() {
    for (std::size_t i = 0; i < kKeyboardSignals.size(); ++i) {
      sigaction(kKeyboardSignals[i], &previous_[i], nullptr);
    }
  }
  KeyboardSignalsIgnored(const KeyboardSignalsIgnored&) = delete;
  KeyboardSignalsIgnored& operator=(const KeyboardSignalsIgnored&) = delete;

 private:
  std::array<struct sigaction, kKeyboardSignals.size()> previous_;
};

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

  // Ignored before the start, so that a Ctrl-C between the start and the
  // wait cannot end the run either.
  KeyboardSignalsIgnored ignored;
  pid_t child = 0;
  if (int e =
          posix_spawn(&child, arguments[0], nullptr, attributes.get(), arguments.data(), environ)) {
    return e;
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  const bool broken =
      WIFSIGNALED(status) && std::find(kKeyboardSignals.begin(), kKeyboardSignals.end(),
                                       WTERMSIG(status)) != kKeyboardSignals.end();
  end.break_status = broken ? kShellSignalBase + WTERMSIG(status) : 0;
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
