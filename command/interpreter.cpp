#include "interpreter.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>

#include "ascii.h"
#include "dos_names.h"
#include "interpreter_messages.h"
#include "posix_calls.h"
#include "program_search.h"
#include "standard_streams.h"

namespace tolvare {
namespace {

posix::PosixNameLookup names;  // FIXME seam

constexpr int kFailed = 1;
constexpr int kSyntaxFailure = 2;
constexpr int kNotExecutable = 126;
constexpr int kNotFound = 127;
constexpr int kSignalBase = 128;

constexpr std::array<int, 3> kChildDefaultSignals = {SIGINT, SIGQUIT, SIGPIPE};
constexpr std::array<int, 2> kKeyboardSignals = {SIGINT, SIGQUIT};

struct Device {
  std::string_view name;
  const char* path;
};
constexpr Device kDevices[] = {{"NUL", "/dev/null"}, {"CON", "/dev/tty"}};

// NUL and CON, with or without a colon, in any case.
const char* device_path(std::string_view name) {
  if (!name.empty() && name.back() == ':') name.remove_suffix(1);
  for (const Device& device : kDevices) {
    if (same_ignoring_case(name, device.name)) {
      return device.path;
    }
  }
  return nullptr;
}

// Opens the target of a redirection; -1 after reporting why not.
int open_target(const std::string& name, int flags, int error_fd) {
  std::string path;
  if (const char* device = device_path(name)) {
    path = device;
  } else {
    ResolvedName resolved = resolve_dos_name(name, LastComponent::kFile, names);
    if (resolved.status != NameStatus::kOk) {
      report_failure(error_fd, name, messages::name_failure(resolved.status));
      return -1;
    }
    path = resolved.path;
  }
  int fd = open(path.c_str(), flags | O_CLOEXEC, 0666);
  if (fd < 0) report_failure(error_fd, name, errno);
  return fd;
}

// The files a command's redirections name, open for as long as it lives.
class OpenedRedirections {
 public:
  OpenedRedirections() = default;
  ~OpenedRedirections() {
    if (input_ >= 0) ::close(input_);
    if (output_ >= 0) ::close(output_);
  }
  OpenedRedirections(const OpenedRedirections&) = delete;
  OpenedRedirections& operator=(const OpenedRedirections&) = delete;

  // Opens the input first, then the output; false after reporting a failure.
  bool open(const Redirections& redirections, int error_fd) {
    if (redirections.input) {
      input_ = open_target(*redirections.input, O_RDONLY, error_fd);
      if (input_ < 0) return false;
    }
    if (redirections.output) {
      int mode = redirections.append ? O_APPEND : O_TRUNC;
      output_ = open_target(*redirections.output, O_WRONLY | O_CREAT | mode, error_fd);
      if (output_ < 0) return false;
    }
    return true;
  }

  // The standard streams with the opened files in place.
  Streams streams() const {
    Streams streams;
    if (input_ >= 0) streams.input = input_;
    if (output_ >= 0) streams.output = output_;
    return streams;
  }

  // Closes the output file, which may only now report a failed write.
  bool close_output(const std::string& name, int error_fd) {
    if (output_ < 0) return true;
    int fd = output_;
    output_ = -1;
    if (::close(fd) == 0) return true;
    report_failure(error_fd, name, errno);
    return false;
  }

 private:
  int input_ = -1;
  int output_ = -1;
};

int status_of(int wait_status) {
  if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
  if (WIFSIGNALED(wait_status)) return kSignalBase + WTERMSIG(wait_status);
  return kFailed;
}

int wait_for(pid_t child) {
  if (child < 0) return kFailed;
  int wait_status = 0;
  while (waitpid(child, &wait_status, 0) < 0) {
    if (errno != EINTR) return kFailed;
  }
  return status_of(wait_status);
}

std::optional<std::string_view> path_variable() {
  const char* value = getenv("PATH");
  if (value == nullptr) return std::nullopt;
  return std::string_view(value);
}

// Executes the program that `text` names; returns only when it can't.
int execute_program(std::string_view text) {
  std::vector<std::string> words = split_words(text);
  std::optional<std::string> program =
      words.empty() ? std::nullopt : find_program(words.front(), path_variable());
  if (!program) {
    write_line(STDERR_FILENO, messages::kBadCommand);
    return kNotFound;
  }
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  execv(program->c_str(), argv.data());
  report_failure(STDERR_FILENO, words.front(), errno);
  return kNotExecutable;
}

bool move_onto(int fd, int standard_fd) {
  if (fd == standard_fd) return true;
  return dup2(fd, standard_fd) == standard_fd;
}

// In the child: the command on `input` and `output`, then its own
// redirections. Never returns.
[[noreturn]] void run_child(const Command& command, int input, int output, Session session) {
  for (int signal_number : kChildDefaultSignals) signal(signal_number, SIG_DFL);
  if (!move_onto(input, STDIN_FILENO) || !move_onto(output, STDOUT_FILENO)) {
    report_failure(STDERR_FILENO, "dup2", errno);
    _exit(kFailed);
  }
  // The other ends of the pipeline's pipes: a built-in that kept the read
  // end of its own output would never learn that its reader has gone.
  close_range(3, ~0U, 0);
  OpenedRedirections opened;
  if (!opened.open(command.redirections, STDERR_FILENO)) _exit(kFailed);
  Streams streams = opened.streams();
  if (!move_onto(streams.input, STDIN_FILENO) || !move_onto(streams.output, STDOUT_FILENO)) {
    report_failure(STDERR_FILENO, "dup2", errno);
    _exit(kFailed);
  }
  Builtin builtin = builtin_of(command.text);
  if (builtin != Builtin::kNone) _exit(run_builtin(builtin, command.text, Streams{}, session));
  _exit(execute_program(command.text));
}

// Starts `command` in a child process; -1 after reporting a failure.
pid_t start_child(const Command& command, int input, int output, const Session& session) {
  pid_t child = fork();
  if (child == 0) run_child(command, input, output, session);
  if (child < 0) report_failure(STDERR_FILENO, "fork", errno);
  return child;
}

}  // namespace

int Interpreter::run_line(std::string_view line) {
  std::optional<Pipeline> pipeline = parse_command_line(line);
  int status = 0;
  if (!pipeline) {
    write_line(STDERR_FILENO, messages::kSyntaxError);
    status = kSyntaxFailure;
  } else if (pipeline->size() == 1) {
    status = run_alone(pipeline->front());
  } else {
    status = run_pipeline(*pipeline);
  }
  session_.last_status = status;
  return status;
}

int Interpreter::run_alone(const Command& command) {
  Builtin builtin = builtin_of(command.text);
  if (builtin == Builtin::kNone) {
    return wait_for(start_child(command, STDIN_FILENO, STDOUT_FILENO, session_));
  }
  OpenedRedirections opened;
  if (!opened.open(command.redirections, STDERR_FILENO)) return kFailed;
  int status = run_builtin(builtin, command.text, opened.streams(), session_);
  if (!opened.close_output(command.redirections.output.value_or(""), STDERR_FILENO)) {
    status = kFailed;
  }
  return status;
}

int Interpreter::run_pipeline(const Pipeline& pipeline) {
  std::vector<pid_t> children;
  int input = STDIN_FILENO;
  bool complete = true;
  for (std::size_t i = 0; i < pipeline.size(); ++i) {
    const bool last = i + 1 == pipeline.size();
    int pipe_fds[2] = {-1, -1};
    if (!last && pipe2(pipe_fds, O_CLOEXEC) != 0) {
      report_failure(STDERR_FILENO, "pipe", errno);
      complete = false;
      break;
    }
    int output = last ? STDOUT_FILENO : pipe_fds[1];
    children.push_back(start_child(pipeline[i], input, output, session_));
    if (input != STDIN_FILENO) close(input);
    if (!last) close(pipe_fds[1]);
    input = pipe_fds[0];
  }
  if (input >= 0 && input != STDIN_FILENO) close(input);
  int status = kFailed;
  for (pid_t child : children) status = wait_for(child);
  return complete ? status : kFailed;
}

namespace {

bool same_switch(std::string_view argument, std::string_view wanted) {
  return same_ignoring_case(argument, wanted);
}

// The DOS prompt: the current directory and ">".
std::string prompt() {
  char directory[PATH_MAX];
  if (getcwd(directory, sizeof directory) == nullptr) return ">";
  return std::string(directory) + ">";
}

int read_lines() {
  const bool terminal = isatty(STDIN_FILENO) == 1;
  // At a terminal Ctrl-C ends the command under way, not the interpreter.
  if (terminal) {
    for (int signal_number : kKeyboardSignals) signal(signal_number, SIG_IGN);
  }
  Interpreter interpreter;
  for (;;) {
    if (terminal && interpreter.echo_on()) write_all(STDOUT_FILENO, prompt());
    std::optional<std::string> line = read_line(STDIN_FILENO);
    if (!line) break;
    interpreter.run_line(*line);
    if (interpreter.exit_requested()) break;
  }
  return interpreter.last_status();
}

}  // namespace

int run_interpreter(const std::vector<std::string>& arguments) {
  if (arguments.empty()) return read_lines();
  if (!same_switch(arguments.front(), "/C")) {
    write_line(STDERR_FILENO, messages::kUsage);
    return kSyntaxFailure;
  }
  std::string line;
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    if (i > 1) line += ' ';
    line += arguments[i];
  }
  return Interpreter().run_line(line);
}

}  // namespace tolvare
