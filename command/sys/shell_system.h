// What the command interpreter needs of the system, behind one interface:
// the files and directories that names resolve through and ERASE deletes,
// the descriptors that commands read and write, the processes that run
// programs and the commands of a pipeline, the environment and the signals.
//
// Every call gives 0 or an errno-style error (ENOENT, EACCES ...), or a
// small result of its own; no call reports anything itself: what a failure
// means is the interpreter's policy. Descriptors are small numbers, 0, 1
// and 2 being the standard streams; processes are numbers of the
// implementation's own. Nothing here is POSIX, so that another system's
// implementation can stand beside the POSIX one (posix_shell_system.h),
// and tests can put a fake in its place.
//
// Names resolve (dos_names.h) through the same object: its name lookup
// answers from `current_directory`, `file_attributes` and `list_directory`,
// so a fault injected in those reaches the resolution of every name too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dos_names.h"

namespace tolvare {

// The standard streams of a command: input, output, error.
struct Streams {
  int input = 0;
  int output = 1;
  int error = 2;
};

// What a name names, as ERASE and the program search ask it: its kind and
// DOS's read-only attribute.
struct FileAttributes {
  bool directory = false;
  bool regular = false;  // a regular file
  // DOS's read-only attribute: the file's owner may not write it. It is
  // the file's own mark, so it holds for every user, the superuser too.
  bool read_only = false;
};

// Whether a call on a symbolic link means the link or what it points to.
enum class Links { kFollow, kItself };

enum class OpenMode { kRead, kWriteReplacing, kWriteAppending };

// The DOS devices: NUL swallows output and gives no input, CON is the
// terminal.
enum class Device { kNull, kConsole };

enum class Signal { kInterrupt, kQuit, kFileSizeLimit, kBrokenPipe };

using ProcessId = std::int64_t;

// How a child started; `error` 0 when it runs.
struct Started {
  ProcessId process = -1;
  int error = 0;
  // The child was made, but the system refused to execute the program file.
  bool program_refused = false;
  // Otherwise: the call that the system refused, as the report names it.
  std::string_view call;
};

// How a child ended: its exit status, or the signal that ended it.
struct ProcessEnd {
  int exit_status = 0;
  int signal = 0;  // 0 when it exited
};

class ShellSystem {
 public:
  ShellSystem() = default;
  virtual ~ShellSystem() = default;
  ShellSystem(const ShellSystem&) = delete;
  ShellSystem& operator=(const ShellSystem&) = delete;

  // What DOS-style names are resolved through: the calls below.
  NameLookup& names() { return names_; }
  // The absolute current directory; nullopt when the system cannot give it.
  virtual std::optional<std::string> current_directory() = 0;

  // -- Files and directories.
  virtual int file_attributes(const std::string& path, Links links, FileAttributes& facts) = 0;
  // The names in directory `path`, without `.` and `..`, in the system's
  // order. A failure while reading it counts as well as one to open it.
  virtual int list_directory(const std::string& path, std::vector<std::string>& names) = 0;
  // 0 when this process may execute the file `path`.
  virtual int may_execute(const std::string& path) = 0;
  // Deletes the file `path` (a symbolic link itself, never a directory).
  virtual int remove_file(const std::string& path) = 0;
  // What the shared-host rule (shared_host.h) asks of an entry and of a
  // directory; a system that cannot tell says every entry is the
  // operator's own in a directory only the operator may write in.
  virtual EntryFacts entry_facts(const std::string& /*path*/) { return {}; }
  virtual bool others_may_write(const std::string& /*directory*/) { return false; }

  // -- Descriptors. Those opened here are not inherited by programs,
  // except on the standard streams a child is started with.
  // A file opened for writing is created if need be.
  virtual int open_file(const std::string& path, OpenMode mode, int& fd) = 0;
  virtual int open_device(Device device, OpenMode mode, int& fd) = 0;
  virtual int close(int fd) = 0;
  // Writes all of `bytes`.
  virtual int write(int fd, std::string_view bytes) = 0;
  // Up to `size` bytes; `got` is 0 only at the end of the input.
  virtual int read(int fd, char* buffer, std::size_t size, std::size_t& got) = 0;
  virtual bool is_terminal(int fd) = 0;
  virtual int make_pipe(int& read_end, int& write_end) = 0;
  // When the standard descriptor `fd` (0, 1 or 2) is closed, opens the null
  // device on it, for reading (0) or writing, to be inherited by children.
  virtual int open_null_if_closed(int fd) = 0;

  // -- Processes. A child runs on `streams` as its standard input, output
  // and error (also one that already is the standard descriptor it goes
  // to), with no other descriptor of the interpreter's, and with the
  // keyboard's signals, a broken pipe and the file-size limit at their
  // defaults whatever the interpreter has made of them.
  // Starts the program file `path` with the argument vector `arguments`
  // (its first word included) and the interpreter's environment.
  virtual Started start_program(const std::string& path, const std::vector<std::string>& arguments,
                                const Streams& streams) = 0;
  // Runs the program file `path` as start_program() would, on the
  // interpreter's own standard streams, but in the interpreter's place: the
  // same process, its status the program's. Returns only when it did not:
  // `error` 0 where this system does not replace the interpreter (the
  // program is then started as a child), else the system's refusal, as
  // start_program() gives it, with the interpreter as it was.
  virtual Started replace_with_program(const std::string& /*path*/,
                                       const std::vector<std::string>& /*arguments*/) {
    return {};
  }
  // Runs `work` beside the interpreter, in a child of its own that ends with
  // the status `work` gives; `work` is handed the streams as the child
  // names them, and whatever it changes stays in the child. What it throws
  // ends the child, never comes back to the interpreter.
  virtual Started start_builtin(const std::function<int(const Streams&)>& work,
                                const Streams& streams) = 0;
  // Waits until the child has ended.
  virtual int wait(ProcessId process, ProcessEnd& end) = 0;

  // -- The environment and signals.
  virtual std::optional<std::string> environment_variable(const std::string& name) = 0;
  // From now on the signal does not end the interpreter (a child still gets
  // its default).
  virtual void ignore_signal(Signal signal) = 0;
  // From now on every signal that asks a run to stop (TERM, HUP, INT,
  // QUIT, USR1, ALRM and every other one whose default action ends the
  // process, those not ignored) is passed on to every child that runs, and
  // the interpreter ends by the signal once the last of them has been
  // waited for, so that no program of a line runs on after it; with no
  // child running, it ends at once. Every child is killed when the
  // interpreter ends, however it ends, where the system can do that.
  virtual void pass_on_stop_signals() {}

 private:
  // Name resolution's questions, answered from the seam's own calls.
  class Names : public NameLookup {
   public:
    explicit Names(ShellSystem& system) : system_(system) {}
    std::optional<std::string> current_directory() override;
    Kind kind(const std::string& path) override;
    std::vector<std::string> entries(const std::string& path) override;
    EntryFacts entry_facts(const std::string& path) override { return system_.entry_facts(path); }
    bool others_may_write(const std::string& path) override {
      return system_.others_may_write(path);
    }

   private:
    ShellSystem& system_;
  };

  Names names_{*this};
};

}  // namespace tolvare
