// Starting a program as a careless or hostile caller might: with standard
// descriptors closed, under resource limits, with a pseudo-terminal for
// standard input, or in a current directory that has been removed. The
// launcher of child_process.h, as run_process uses it, with more of the
// start in the test's hands; POSIX only.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "subprocess.h"

namespace tolvare::testing {

struct HostileStart : ProcessOptions {
  bool remove_cwd = false;  // the (empty) current directory is removed before the start
  // `input` typed on the keyboard of a pseudo-terminal (in its usual line
  // mode, which echoes what is typed) in place of a pipe; the terminal
  // stays open after it, so that the program never reads a hang-up.
  bool input_is_terminal = false;
  std::vector<int> closed;                  // standard descriptors closed before the start
  std::optional<long> address_space_limit;  // bytes, RLIMIT_AS
  std::optional<long> file_size_limit;      // bytes, RLIMIT_FSIZE
  std::optional<long> open_files_limit;     // descriptors, RLIMIT_NOFILE
  // A program still running after this long is killed (status 128 + 9), so
  // that a test fails rather than hangs.
  int patience_ms = 60'000;
};

// Runs argv[0] (a path) with the arguments and waits for it; the output of
// a closed descriptor stays empty.
ProcessResult run_hostile(const std::vector<std::string>& argv, const HostileStart& start);

}  // namespace tolvare::testing
