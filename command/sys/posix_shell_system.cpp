// The interpreter's system on POSIX: the only file of tolvare-command that
// calls the operating system.

#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "posix_calls.h"
#include "posix_shell_system.h"

namespace tolvare {
namespace {

constexpr std::array<int, 6> kChildDefaultSignals = {SIGINT, SIGQUIT, SIGTERM,
                                                     SIGHUP, SIGPIPE, SIGXFSZ};
// A shell's status for a program that signal N ended is this plus N.
constexpr int kSignalBase = 128;

// The children started and not yet waited for, for the stop signals'
// handler; a slot of 0 is free. A line's pipeline has a few commands.
constexpr std::size_t kMostChildren = 64;
volatile sig_atomic_t g_children[kMostChildren] = {};
volatile sig_atomic_t g_stop_signal = 0;
bool g_passing_on = false;

void add_child(pid_t child) {
  for (volatile sig_atomic_t& slot : g_children) {
    if (slot == 0) {
      slot = child;
      break;
    }
  }
  if (g_stop_signal != 0) kill(child, g_stop_signal);
}

bool any_child() {
  for (volatile sig_atomic_t& slot : g_children) {
    if (slot != 0) return true;
  }
  return false;
}

[[noreturn]] void end_by(int signal_number) { posix::end_by_signal(signal_number); }

void remove_child(pid_t child) {
  for (volatile sig_atomic_t& slot : g_children) {
    if (slot == child) slot = 0;
  }
  if (g_passing_on && g_stop_signal != 0 && !any_child()) end_by(g_stop_signal);
}

// A signal handler: it keeps errno as the interrupted code had it.
void pass_on(int signal_number) {
  const int saved_errno = errno;
  g_stop_signal = signal_number;
  if (!any_child()) end_by(signal_number);
  for (volatile sig_atomic_t& slot : g_children) {
    const pid_t child = static_cast<pid_t>(slot);
    if (child > 0) kill(child, signal_number);
  }
  errno = saved_errno;
}

constexpr std::string_view kForkCall = "fork";
constexpr std::string_view kPipeCall = "pipe";
constexpr std::string_view kDup2Call = "dup2";

int flags_of(OpenMode mode) {
  switch (mode) {
    case OpenMode::kRead:
      return O_RDONLY;
    case OpenMode::kWriteReplacing:
      return O_WRONLY | O_CREAT | O_TRUNC;
    case OpenMode::kWriteAppending:
      return O_WRONLY | O_CREAT | O_APPEND;
  }
  return O_RDONLY;
}

int open_path(const char* path, OpenMode mode, int& fd) {
  fd = ::open(path, flags_of(mode) | O_CLOEXEC, 0666);
  return fd < 0 ? errno : 0;
}

int signal_number(Signal signal) {
  switch (signal) {
    case Signal::kInterrupt:
      return SIGINT;
    case Signal::kQuit:
      return SIGQUIT;
    case Signal::kFileSizeLimit:
      return SIGXFSZ;
    case Signal::kBrokenPipe:
      return SIGPIPE;
  }
  return 0;
}

// What a child that could not start tells its parent, through a pipe that
// its program's start closes.
struct StartReport {
  enum Step : int { kStreams, kProgram } step;
  int error;
};

// A close-on-exec pipe for the report, both ends above the standard
// streams, so that moving a child's streams into place never meets it.
int make_report_pipe(int ends[2]) {
  if (pipe2(ends, O_CLOEXEC) != 0) return errno;
  for (int i = 0; i < 2; ++i) {
    if (ends[i] > STDERR_FILENO) continue;
    int moved = fcntl(ends[i], F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    int error = errno;
    ::close(ends[i]);
    ends[i] = moved;
    if (moved < 0) {
      ::close(ends[1 - i]);
      return error;
    }
  }
  return 0;
}

// A descriptor that already is the standard one keeps its place, but loses
// its close-on-exec flag, which a dup2 onto itself would leave; one that is
// closed stays closed for the child.
bool move_onto(int fd, int standard_fd) {
  if (fd != standard_fd) return dup2(fd, standard_fd) == standard_fd;
  int flags = fcntl(fd, F_GETFD);
  if (flags < 0) return errno == EBADF;
  return fcntl(fd, F_SETFD, flags & ~FD_CLOEXEC) == 0;
}

[[noreturn]] void report_and_exit(int report, StartReport::Step step, int exit_status) {
  StartReport start_report{step, errno};
  (void)!::write(report, &start_report, sizeof start_report);
  _exit(exit_status);
}

// The signals as a program gets them: at their defaults, those the
// interpreter passes on but for one it was started to ignore, and the
// keyboard's, PIPE and XFSZ in any case.
void default_signals_for_program() {
  const sigset_t stops = posix::stop_signals();
  for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
    struct sigaction now = {};
    if (sigismember(&stops, signal_number) == 1 && sigaction(signal_number, nullptr, &now) == 0 &&
        now.sa_handler != SIG_IGN) {
      signal(signal_number, SIG_DFL);
    }
  }
  for (int signal_number : kChildDefaultSignals) signal(signal_number, SIG_DFL);
}

// In a new child: its end tied to the interpreter's, the signals at their
// defaults (those the interpreter passes on, but for one it was started to
// ignore, and the keyboard's, PIPE and XFSZ in any case), `streams` on 0, 1
// and 2, and every other descriptor closed but the report's.
void prepare_child(pid_t parent, const Streams& streams, int report) {
  if (!posix::die_with_parent(parent)) _exit(kSignalBase + SIGKILL);
  default_signals_for_program();
  if (!move_onto(streams.input, STDIN_FILENO) || !move_onto(streams.output, STDOUT_FILENO) ||
      !move_onto(streams.error, STDERR_FILENO)) {
    report_and_exit(report, StartReport::kStreams, 1);
  }
  close_range(STDERR_FILENO + 1, static_cast<unsigned>(report) - 1, 0);
  close_range(static_cast<unsigned>(report) + 1, ~0U, 0);
}

// In the parent: the child has started once its end of the report pipe
// closes without a report; a child that reports is waited for here.
Started await_start(pid_t child, int report) {
  StartReport start_report{};
  std::size_t got = 0;
  auto* bytes = reinterpret_cast<char*>(&start_report);
  while (got < sizeof start_report) {
    ssize_t n = ::read(report, bytes + got, sizeof start_report - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(report);
  Started started;
  if (got < sizeof start_report) {
    started.process = child;
    return started;
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  remove_child(child);
  started.error = start_report.error;
  started.program_refused = start_report.step == StartReport::kProgram;
  if (!started.program_refused) started.call = kDup2Call;
  return started;
}

// The work of a built-in child; nothing it throws may unwind past the fork
// into the interpreter's own frames.
int run_work(const std::function<int(const Streams&)>& work) noexcept { return work(Streams{}); }

Started refused(std::string_view call, int error) {
  Started started;
  started.error = error;
  started.call = call;
  return started;
}

// Forks a child that puts `streams` in place and then does `body`, which
// never returns; the child tells through the report pipe when it could not
// start, and `await_start` waits for that or for the pipe to close.
template <typename Body>
Started start_child(const Streams& streams, Body body) {
  int report[2];
  if (int error = make_report_pipe(report)) return refused(kPipeCall, error);
  // Held off from the fork until the child is listed, so that a stop
  // signal in between still reaches it.
  const sigset_t stops = posix::stop_signals();
  sigset_t previous;
  sigprocmask(SIG_BLOCK, &stops, &previous);
  const pid_t parent = getpid();
  pid_t child = fork();
  if (child == 0) {
    ::close(report[0]);
    prepare_child(parent, streams, report[1]);
    sigprocmask(SIG_SETMASK, &previous, nullptr);
    body(report[1]);
  }
  int error = errno;
  ::close(report[1]);
  if (child > 0) add_child(child);
  sigprocmask(SIG_SETMASK, &previous, nullptr);
  if (child < 0) {
    ::close(report[0]);
    return refused(kForkCall, error);
  }
  return await_start(child, report[0]);
}

}  // namespace

std::optional<std::string> PosixShellSystem::current_directory() {
  return posix::current_directory();
}

int PosixShellSystem::file_attributes(const std::string& path, Links links, FileAttributes& facts) {
  struct stat info;
  int result = links == Links::kFollow ? ::stat(path.c_str(), &info) : ::lstat(path.c_str(), &info);
  if (result != 0) return errno;
  facts.directory = S_ISDIR(info.st_mode);
  facts.regular = S_ISREG(info.st_mode);
  facts.read_only = (info.st_mode & S_IWUSR) == 0;
  return 0;
}

int PosixShellSystem::list_directory(const std::string& path, std::vector<std::string>& names) {
  return posix::list_directory(path, names);
}

int PosixShellSystem::may_execute(const std::string& path) {
  return ::access(path.c_str(), X_OK) == 0 ? 0 : errno;
}

int PosixShellSystem::remove_file(const std::string& path) {
  return ::unlink(path.c_str()) == 0 ? 0 : errno;
}

int PosixShellSystem::open_file(const std::string& path, OpenMode mode, int& fd) {
  return open_path(path.c_str(), mode, fd);
}

int PosixShellSystem::open_device(Device device, OpenMode mode, int& fd) {
  return open_path(device == Device::kNull ? "/dev/null" : "/dev/tty", mode, fd);
}

int PosixShellSystem::close(int fd) { return ::close(fd) == 0 ? 0 : errno; }

EntryFacts PosixShellSystem::entry_facts(const std::string& path) {
  return posix::name_lookup().entry_facts(path);
}

bool PosixShellSystem::others_may_write(const std::string& directory) {
  return posix::name_lookup().others_may_write(directory);
}

int PosixShellSystem::write(int fd, std::string_view bytes) { return posix::write_all(fd, bytes); }

int PosixShellSystem::read(int fd, char* buffer, std::size_t size, std::size_t& got) {
  got = 0;
  for (;;) {
    ssize_t n = ::read(fd, buffer, size);
    if (n >= 0) {
      got = static_cast<std::size_t>(n);
      return 0;
    }
    if (errno != EINTR) return errno;
  }
}

bool PosixShellSystem::is_terminal(int fd) { return isatty(fd) == 1; }

int PosixShellSystem::make_pipe(int& read_end, int& write_end) {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return errno;
  read_end = ends[0];
  write_end = ends[1];
  return 0;
}

int PosixShellSystem::open_null_if_closed(int fd) { return posix::open_null_if_closed(fd); }

Started PosixShellSystem::start_program(const std::string& path,
                                        const std::vector<std::string>& arguments,
                                        const Streams& streams) {
  std::vector<char*> argv;
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  return start_child(streams, [&](int report) {
    execv(path.c_str(), argv.data());
    report_and_exit(report, StartReport::kProgram, 126);
  });
}

Started PosixShellSystem::replace_with_program(const std::string& path,
                                               const std::vector<std::string>& arguments) {
  if (replacing_ != Replacing::kAllowed) return {};
  // Every descriptor but the standard streams closes as the program starts
  // (the interpreter's own already do); where the system cannot say so,
  // the program is started as a child, which closes them itself.
  if (close_range(STDERR_FILENO + 1, ~0U, CLOSE_RANGE_CLOEXEC) != 0) return {};
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (!move_onto(fd, fd)) return {};
  }
  std::vector<char*> argv;
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  // The end tied to the tool's, which the process has, stays with the
  // program (the system keeps it across an exec); the signals go as a
  // child's do, and come back as they were when the program is refused. A
  // stop signal in between ends the process by its default, as the
  // interpreter ends by it with no child.
  std::array<struct sigaction, NSIG> saved = {};
  for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
    sigaction(signal_number, nullptr, &saved[static_cast<std::size_t>(signal_number)]);
  }
  default_signals_for_program();
  execv(path.c_str(), argv.data());
  Started started;
  started.error = errno;
  started.program_refused = true;
  for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
    sigaction(signal_number, &saved[static_cast<std::size_t>(signal_number)], nullptr);
  }
  return started;
}

Started PosixShellSystem::start_builtin(const std::function<int(const Streams&)>& work,
                                        const Streams& streams) {
  return start_child(streams, [&](int report) {
    ::close(report);
    _exit(run_work(work));
  });
}

int PosixShellSystem::wait(ProcessId process, ProcessEnd& end) {
  int status = 0;
  while (waitpid(static_cast<pid_t>(process), &status, 0) < 0) {
    if (errno != EINTR) return errno;
  }
  remove_child(static_cast<pid_t>(process));
  if (WIFEXITED(status)) {
    end = ProcessEnd{WEXITSTATUS(status), 0};
  } else if (WIFSIGNALED(status)) {
    end = ProcessEnd{0, WTERMSIG(status)};
  } else {
    return ECHILD;
  }
  return 0;
}

std::optional<std::string> PosixShellSystem::environment_variable(const std::string& name) {
  const char* value = getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

void PosixShellSystem::ignore_signal(Signal signal) { ::signal(signal_number(signal), SIG_IGN); }

void PosixShellSystem::pass_on_stop_signals() {
  g_passing_on = true;
  posix::handle_stop_signals(pass_on);
}

}  // namespace tolvare
