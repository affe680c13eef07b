// The command interpreter's system on POSIX: the real files, descriptors,
// processes and signals.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell_system.h"

namespace tolvare {

// The real system, through POSIX calls.
class PosixShellSystem : public ShellSystem {
 public:
  // Whether a program may take the interpreter's place: in its own process
  // (main), not where the interpreter runs inside another program (tests).
  enum class Replacing { kNever, kAllowed };
  explicit PosixShellSystem(Replacing replacing = Replacing::kNever) : replacing_(replacing) {}

  std::optional<std::string> current_directory() override;
  int file_attributes(const std::string& path, Links links, FileAttributes& facts) override;
  int list_directory(const std::string& path, std::vector<std::string>& names) override;
  int may_execute(const std::string& path) override;
  int remove_file(const std::string& path) override;
  EntryFacts entry_facts(const std::string& path) override;
  bool others_may_write(const std::string& directory) override;
  int open_file(const std::string& path, OpenMode mode, int& fd) override;
  int open_device(Device device, OpenMode mode, int& fd) override;
  int close(int fd) override;
  int write(int fd, std::string_view bytes) override;
  int read(int fd, char* buffer, std::size_t size, std::size_t& got) override;
  bool is_terminal(int fd) override;
  int make_pipe(int& read_end, int& write_end) override;
  int open_null_if_closed(int fd) override;
  Started start_program(const std::string& path, const std::vector<std::string>& arguments,
                        const Streams& streams) override;
  Started replace_with_program(const std::string& path,
                               const std::vector<std::string>& arguments) override;
  Started start_builtin(const std::function<int(const Streams&)>& work,
                        const Streams& streams) override;
  int wait(ProcessId process, ProcessEnd& end) override;
  std::optional<std::string> environment_variable(const std::string& name) override;
  void ignore_signal(Signal signal) override;
  void pass_on_stop_signals() override;

 private:
  Replacing replacing_;
};

}  // namespace tolvare
