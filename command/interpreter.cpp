#include "interpreter.h"

#include <optional>
#include <string>
#include <vector>

#include "ascii.h"
#include "dos_names.h"
#include "interpreter_messages.h"
#include "program_search.h"
#include "standard_streams.h"

namespace tolvare {
namespace {

constexpr int kFailed = 1;
constexpr int kSyntaxFailure = 2;
constexpr int kNotExecutable = 126;
constexpr int kNotFound = 127;
constexpr int kSignalBase = 128;

constexpr Signal kKeyboardSignals[] = {Signal::kInterrupt, Signal::kQuit};
// A write past the file-size limit, or into a pipe that nobody reads any
// more, fails and is reported, instead of ending the interpreter.
constexpr Signal kSignalsOfFailedWrites[] = {Signal::kFileSizeLimit, Signal::kBrokenPipe};
constexpr int kStandardDescriptors[] = {kStandardInput, kStandardOutput, kStandardError};

constexpr std::string_view kPipeCall = "pipe";

struct DeviceName {
  std::string_view name;
  Device device;
};
constexpr DeviceName kDevices[] = {{"NUL", Device::kNull}, {"CON", Device::kConsole}};

// NUL and CON, with or without a colon, in any case.
std::optional<Device> device_of(std::string_view name) {
  if (!name.empty() && name.back() == ':') name.remove_suffix(1);
  for (const DeviceName& device : kDevices) {
    if (same_ignoring_case(name, device.name)) return device.device;
  }
  return std::nullopt;
}

// Opens the target of a redirection; -1 after reporting why not.
int open_target(ShellSystem& system, const std::string& name, OpenMode mode, int error_fd) {
  int fd = -1;
  int error = 0;
  if (std::optional<Device> device = device_of(name)) {
    error = system.open_device(*device, mode, fd);
  } else {
    const NameUse use = mode == OpenMode::kRead ? NameUse::kRead : NameUse::kWrite;
    ResolvedName resolved = resolve_dos_name(name, LastComponent::kFile, system.names(), use);
    if (resolved.refusal.refused()) {
      write_line(system, error_fd, refusal_cause(resolved.refusal));
      return -1;
    }
    if (resolved.status != NameStatus::kOk) {
      report(system, error_fd, {name, messages::name_failure(resolved.status)});
      return -1;
    }
    error = system.open_file(resolved.path, mode, fd);
  }
  if (error != 0) {
    report(system, error_fd, {name, error});
    return -1;
  }
  return fd;
}

// A descriptor of the interpreter's own, closed when it goes.
class OwnedDescriptor {
 public:
  explicit OwnedDescriptor(ShellSystem& system) : system_(&system) {}
  ~OwnedDescriptor() { reset(); }
  OwnedDescriptor(const OwnedDescriptor&) = delete;
  OwnedDescriptor& operator=(const OwnedDescriptor&) = delete;
  OwnedDescriptor& operator=(OwnedDescriptor&& other) noexcept {
    reset(other.fd_);
    other.fd_ = -1;
    return *this;
  }

  int get_or(int none) const { return fd_ >= 0 ? fd_ : none; }
  void reset(int fd = -1) {
    if (fd_ >= 0) system_->close(fd_);
    fd_ = fd;
  }

 private:
  ShellSystem* system_;
  int fd_ = -1;
};

// The files a command's redirections name, open for as long as it lives.
class OpenedRedirections {
 public:
  explicit OpenedRedirections(ShellSystem& system) : system_(system) {}
  ~OpenedRedirections() {
    if (input_ >= 0) system_.close(input_);
    if (output_ >= 0) system_.close(output_);
  }
  OpenedRedirections(const OpenedRedirections&) = delete;
  OpenedRedirections& operator=(const OpenedRedirections&) = delete;

  // Opens the input first, then the output; false after reporting a failure.
  bool open(const Redirections& redirections, int error_fd) {
    if (redirections.input) {
      input_ = open_target(system_, *redirections.input, OpenMode::kRead, error_fd);
      if (input_ < 0) return false;
    }
    if (redirections.output) {
      OpenMode mode = redirections.append ? OpenMode::kWriteAppending : OpenMode::kWriteReplacing;
      output_ = open_target(system_, *redirections.output, mode, error_fd);
      if (output_ < 0) return false;
    }
    return true;
  }

  // `streams` with the opened files in their place.
  Streams streams(Streams streams) const {
    if (input_ >= 0) streams.input = input_;
    if (output_ >= 0) streams.output = output_;
    return streams;
  }

  // Closes the output file, which may only now report a failed write.
  bool close_output(const std::string& name, int error_fd) {
    if (output_ < 0) return true;
    int fd = output_;
    output_ = -1;
    int error = system_.close(fd);
    if (error == 0) return true;
    report(system_, error_fd, {name, error});
    return false;
  }

 private:
  ShellSystem& system_;
  int input_ = -1;
  int output_ = -1;
};

}  // namespace

int Interpreter::run_line(std::string_view line) {
  std::optional<Pipeline> pipeline = parse_command_line(line);
  int status = 0;
  if (!pipeline) {
    write_line(system_, kStandardError, messages::kSyntaxError);
    status = kSyntaxFailure;
  } else if (pipeline->size() == 1) {
    status = run_alone(pipeline->front());
  } else {
    status = run_pipeline(*pipeline);
  }
  session_.last_status = status;
  return status;
}

int Interpreter::run_last_line(std::string_view line) {
  last_line_ = true;
  return run_line(line);
}

int Interpreter::run_alone(const Command& command) {
  Builtin builtin = builtin_of(command.text);
  if (builtin == Builtin::kNone) {
    // With nothing left to do after it, the interpreter has no need to
    // wait for the program: a redirection's file it must still close, and
    // check that its writes reached the disk.
    const bool alone = !command.redirections.input && !command.redirections.output;
    if (last_line_ && alone) return run_in_place(command);
    return finish(start_command(command, Streams{}));
  }
  OpenedRedirections opened(system_);
  if (!opened.open(command.redirections, kStandardError)) return kFailed;
  int status = run_builtin(system_, builtin, command.text, opened.streams(Streams{}), session_);
  if (!opened.close_output(command.redirections.output.value_or(""), kStandardError)) {
    status = kFailed;
  }
  return status;
}

int Interpreter::run_pipeline(const Pipeline& pipeline) {
  std::vector<Child> children;
  children.reserve(pipeline.size());
  bool complete = false;
  // Memory that runs out between two starts leaves no child unwaited for,
  // so that no program of this line runs on beside whatever comes next;
  // the pipe ends are closed by then, so none of them waits for a reader.
  try {
    complete = start_pipeline(pipeline, children);
  } catch (const std::bad_alloc&) {
    for (const Child& child : children) finish(child);
    throw;
  }
  int status = kFailed;
  for (const Child& child : children) status = finish(child);
  return complete || children.empty() ? status : children.back().status;
}

bool Interpreter::start_pipeline(const Pipeline& pipeline, std::vector<Child>& children) {
  OwnedDescriptor input(system_);  // none: the interpreter's standard input
  for (std::size_t i = 0; i < pipeline.size(); ++i) {
    const bool last = i + 1 == pipeline.size();
    OwnedDescriptor read_end(system_);
    OwnedDescriptor write_end(system_);
    if (!last) {
      int ends[2];
      if (int error = system_.make_pipe(ends[0], ends[1])) {
        report(system_, kStandardError, {kPipeCall, error});
        children.push_back({std::nullopt, kFailed});
        return false;
      }
      read_end.reset(ends[0]);
      write_end.reset(ends[1]);
    }
    Streams streams{input.get_or(kStandardInput), write_end.get_or(kStandardOutput),
                    kStandardError};
    children.push_back(start_command(pipeline[i], streams));
    if (!children.back().process) return false;
    input = std::move(read_end);
  }
  return true;
}

Interpreter::Child Interpreter::start_command(const Command& command, const Streams& streams) {
  // The redirections are the parent's to open and to close again: the child
  // has its own copies on its standard streams.
  OpenedRedirections opened(system_);
  if (!opened.open(command.redirections, kStandardError)) return {std::nullopt, kFailed};
  Builtin builtin = builtin_of(command.text);
  if (builtin == Builtin::kNone) return start_program(command, opened.streams(streams));
  auto work = [this, builtin, text = command.text,
               session = session_](const Streams& child_streams) mutable {
    return with_memory_guard(
        system_, [&] { return run_builtin(system_, builtin, text, child_streams, session); });
  };
  Started started = system_.start_builtin(work, opened.streams(streams));
  if (started.error != 0) {
    report(system_, kStandardError, {started.call, started.error});
    return {std::nullopt, kFailed};
  }
  return {started.process, 0};
}

std::optional<std::string> Interpreter::program_of(const std::vector<std::string>& words,
                                                   int& status) {
  std::optional<std::string> path_variable = system_.environment_variable("PATH");
  Refusal refusal;
  std::optional<std::string> program =
      words.empty() ? std::nullopt
                    : find_program(system_, words.front(),
                                   path_variable ? std::optional<std::string_view>(*path_variable)
                                                 : std::nullopt,
                                   refusal);
  if (refusal.refused()) {
    write_line(system_, kStandardError, refusal_cause(refusal));
    status = kNotExecutable;
    return std::nullopt;
  }
  if (!program) {
    write_line(system_, kStandardError, messages::kBadCommand);
    status = kNotFound;
  }
  return program;
}

int Interpreter::refused(const std::vector<std::string>& words, const Started& started) {
  if (started.program_refused) {
    report(system_, kStandardError, {words.front(), started.error});
    return kNotExecutable;
  }
  report(system_, kStandardError, {started.call, started.error});
  return kFailed;
}

Interpreter::Child Interpreter::start_program(const Command& command, const Streams& streams) {
  std::vector<std::string> words = split_words(command.text);
  int status = 0;
  std::optional<std::string> program = program_of(words, status);
  if (!program) return {std::nullopt, status};
  return start_found(*program, words, streams);
}

Interpreter::Child Interpreter::start_found(const std::string& program,
                                            const std::vector<std::string>& words,
                                            const Streams& streams) {
  Started started = system_.start_program(program, words, streams);
  if (started.error == 0) return {started.process, 0};
  return {std::nullopt, refused(words, started)};
}

int Interpreter::run_in_place(const Command& command) {
  std::vector<std::string> words = split_words(command.text);
  int status = 0;
  std::optional<std::string> program = program_of(words, status);
  if (!program) return status;
  const Started replaced = system_.replace_with_program(*program, words);
  if (replaced.error != 0) return refused(words, replaced);
  return finish(start_found(*program, words, Streams{}));
}

int Interpreter::finish(const Child& child) {
  if (!child.process) return child.status;
  ProcessEnd end;
  if (system_.wait(*child.process, end) != 0) return kFailed;
  return end.signal != 0 ? kSignalBase + end.signal : end.exit_status;
}

namespace {

bool same_switch(std::string_view argument, std::string_view wanted) {
  return same_ignoring_case(argument, wanted);
}

// The DOS prompt: the current directory and ">".
std::string prompt(ShellSystem& system) {
  std::optional<std::string> directory = system.current_directory();
  return directory ? *directory + ">" : ">";
}

int read_lines(ShellSystem& system) {
  const bool terminal = system.is_terminal(kStandardInput);
  // At a terminal Ctrl-C ends the command under way, not the interpreter.
  if (terminal) {
    for (Signal signal : kKeyboardSignals) system.ignore_signal(signal);
  }
  Interpreter interpreter(system);
  for (;;) {
    if (terminal && interpreter.echo_on()) system.write(kStandardOutput, prompt(system));
    std::optional<std::string> line = read_line(system, kStandardInput);
    if (!line) break;
    interpreter.run_line(*line);
    if (interpreter.exit_requested()) break;
  }
  return interpreter.last_status();
}

}  // namespace

int run_interpreter(const std::vector<std::string>& arguments, ShellSystem& system) {
  for (int fd : kStandardDescriptors) system.open_null_if_closed(fd);
  for (Signal signal : kSignalsOfFailedWrites) system.ignore_signal(signal);
  system.pass_on_stop_signals();
  if (arguments.empty()) return read_lines(system);
  if (!same_switch(arguments.front(), "/C")) {
    write_line(system, kStandardError, messages::kUsage);
    return kSyntaxFailure;
  }
  std::string line;
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    if (i > 1) line += ' ';
    line += arguments[i];
  }
  return Interpreter(system).run_last_line(line);
}

int out_of_memory(ShellSystem& system) {
  report_without_memory(system, kStandardError, messages::kOutOfMemory);
  return kFailed;
}

}  // namespace tolvare
