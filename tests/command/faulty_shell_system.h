// The real system of the interpreter with chosen calls made to fail, and
// with its console (descriptors 0, 1 and 2) kept in memory: what is written
// to standard output and standard error is caught, standard input reads a
// script, and whether it is a terminal is the test's choice. Every other
// descriptor, the files and the processes are the real ones; the signals
// the interpreter would ignore are only noted, leaving the test's own
// process as it was.
#pragma once

#include <algorithm>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "fault_schedule.h"
#include "posix_shell_system.h"

namespace tolvare::testing {

class FaultyShellSystem : public PosixShellSystem {
 public:
  enum class Call {
    kCurrentDirectory,
    kFileAttributes,
    kListDirectory,
    kMayExecute,
    kRemoveFile,
    kOpenFile,
    kOpenDevice,
    kClose,
    kWrite,
    kRead,
    kMakePipe,
    kStartProgram,
    kStartBuiltin,
    kWait,
  };

  struct Fault {
    Call call;
    int error = 0;        // the errno-style error given
    int from = 1;         // the first call of its kind (counting from 1) that fails
    int until = INT_MAX;  // the last one
  };

  explicit FaultyShellSystem(std::vector<Fault> faults = {}) : schedule_(std::move(faults)) {}

  // The console.
  std::string input;
  bool input_is_terminal = false;
  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }

  std::vector<Signal> ignored_signals;

  int calls(Call call) const { return schedule_.calls(call); }

  std::optional<std::string> current_directory() override {
    if (next(Call::kCurrentDirectory)) return std::nullopt;
    return PosixShellSystem::current_directory();
  }
  int file_attributes(const std::string& path, Links links, FileAttributes& facts) override {
    if (const Fault* fault = next(Call::kFileAttributes)) return fault->error;
    return PosixShellSystem::file_attributes(path, links, facts);
  }
  int list_directory(const std::string& path, std::vector<std::string>& names) override {
    if (const Fault* fault = next(Call::kListDirectory)) return fault->error;
    return PosixShellSystem::list_directory(path, names);
  }
  int may_execute(const std::string& path) override {
    if (const Fault* fault = next(Call::kMayExecute)) return fault->error;
    return PosixShellSystem::may_execute(path);
  }
  int remove_file(const std::string& path) override {
    if (const Fault* fault = next(Call::kRemoveFile)) return fault->error;
    return PosixShellSystem::remove_file(path);
  }
  int open_file(const std::string& path, OpenMode mode, int& fd) override {
    if (const Fault* fault = next(Call::kOpenFile)) return fault->error;
    return PosixShellSystem::open_file(path, mode, fd);
  }
  int open_device(Device device, OpenMode mode, int& fd) override {
    if (const Fault* fault = next(Call::kOpenDevice)) return fault->error;
    return PosixShellSystem::open_device(device, mode, fd);
  }
  int close(int fd) override {
    const Fault* fault = next(Call::kClose);
    int error = PosixShellSystem::close(fd);  // the descriptor is released either way
    return fault ? fault->error : error;
  }
  int write(int fd, std::string_view bytes) override {
    if (const Fault* fault = next(Call::kWrite)) return fault->error;
    if (fd == 1) return out_.append(bytes), 0;
    if (fd == 2) return err_.append(bytes), 0;
    return PosixShellSystem::write(fd, bytes);
  }
  int read(int fd, char* buffer, std::size_t size, std::size_t& got) override {
    got = 0;
    if (const Fault* fault = next(Call::kRead)) return fault->error;
    if (fd != 0) return PosixShellSystem::read(fd, buffer, size, got);
    got = std::min(size, input.size() - read_);
    std::memcpy(buffer, input.data() + read_, got);
    read_ += got;
    return 0;
  }
  bool is_terminal(int fd) override {
    return fd == 0 ? input_is_terminal : PosixShellSystem::is_terminal(fd);
  }
  int make_pipe(int& read_end, int& write_end) override {
    if (const Fault* fault = next(Call::kMakePipe)) return fault->error;
    return PosixShellSystem::make_pipe(read_end, write_end);
  }
  Started start_program(const std::string& path, const std::vector<std::string>& arguments,
                        const Streams& streams) override {
    if (const Fault* fault = next(Call::kStartProgram)) return refused(*fault);
    return PosixShellSystem::start_program(path, arguments, streams);
  }
  Started start_builtin(const std::function<int(const Streams&)>& work,
                        const Streams& streams) override {
    if (const Fault* fault = next(Call::kStartBuiltin)) return refused(*fault);
    return PosixShellSystem::start_builtin(work, streams);
  }
  int wait(ProcessId process, ProcessEnd& end) override {
    if (const Fault* fault = next(Call::kWait)) return fault->error;
    return PosixShellSystem::wait(process, end);
  }
  void ignore_signal(Signal signal) override { ignored_signals.push_back(signal); }

 private:
  static Started refused(const Fault& fault) {
    Started started;
    started.error = fault.error;
    started.call = "fork";
    return started;
  }

  const Fault* next(Call call) { return schedule_.next(call); }

  FaultSchedule<Fault> schedule_;
  std::string out_;
  std::string err_;
  std::size_t read_ = 0;
};

}  // namespace tolvare::testing
