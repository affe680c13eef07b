// A scratch board directory, made the current directory while it lives,
// and the services of a run on it with a fake terminal, clock and runner.
#pragma once

#include <limits.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

#include "fakes.h"
#include "posix_file_system.h"
#include "services.h"
#include "subprocess.h"
#include "text_files.h"
#include "text_value.h"

namespace tolvare::testing {

class ScratchBoard {
 public:
  ScratchBoard() {
    if (getcwd(saved_, sizeof saved_) == nullptr || chdir(dir_.path().c_str()) != 0) {
      throw std::runtime_error("cannot enter the scratch board");
    }
  }
  ~ScratchBoard() {
    if (chdir(saved_) != 0) std::terminate();
  }
  ScratchBoard(const ScratchBoard&) = delete;
  ScratchBoard& operator=(const ScratchBoard&) = delete;

  std::string path(const std::string& relative) const { return dir_ / relative; }
  const std::string& root() const { return dir_.path(); }
  void write(const std::string& relative, const std::string& bytes) const {
    write_file(path(relative), bytes);
  }
  std::string contents(const std::string& relative) const {
    return read_file(path(relative)).value_or("<missing>");
  }

 private:
  TempDir dir_;
  char saved_[PATH_MAX] = {};
};

// The services of one run, on the real files (or a faulty stand-in) and
// with fakes for everything else. The text space starts empty.
struct RunHarness {
  explicit RunHarness(FileSystem& system) : files(system, text) {}

  FakeTerminal terminal;
  Console console{terminal};
  TextSpace text;
  TextFiles files;
  FakeClock clock;
  FakeRunner runner{terminal};
  Services services{console, files, clock, runner, text};
};

}  // namespace tolvare::testing
