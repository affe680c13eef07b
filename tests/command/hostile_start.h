// Starting a program as a careless or hostile caller might: with standard
// descriptors closed, under resource limits, with a pseudo-terminal for
// standard input, or in a current directory that has been removed.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "subprocess.h"

namespace tolvare::testing {

struct HostileStart {
  std::string cwd;
  bool remove_cwd = false;  // the (empty) current directory is removed before the start
  std::optional<std::vector<std::string>> env;  // nullopt: the test's own environment
  // Standard input: `input` fed through a pipe, or typed on the keyboard of a
  // pseudo-terminal (in its usual line mode, which echoes what is typed).
  std::string input;
  bool input_is_terminal = false;
  std::vector<int> closed;                  // standard descriptors closed before the start
  std::optional<long> address_space_limit;  // bytes, RLIMIT_AS
  std::optional<long> file_size_limit;      // bytes, RLIMIT_FSIZE
};

// Runs argv[0] (a path) with the arguments and waits for it; the output of
// a closed descriptor stays empty. A program still running after a minute
// is killed (status 128 + 9), so that a test fails rather than hangs.
ProcessResult run_hostile(const std::vector<std::string>& argv, const HostileStart& start);

}  // namespace tolvare::testing
