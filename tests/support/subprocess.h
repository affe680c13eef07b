// Test helpers: a scratch directory, whole-file reads and writes, and running
// a program with captured output. On POSIX, run_process and run_hostile
// (hostile_start.h) start programs through the one launcher of the tests,
// child_process.h; the Windows build's tests have their own
// (win32_test_support.cpp).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tolvare::testing {

// A fresh directory under the system's temporary directory, removed with
// everything in it when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + relative
  std::string operator/(const std::string& relative) const { return path_ + "/" + relative; }

 private:
  std::string path_;
};

// Writes `bytes` to `path`, making missing parent directories.
void write_file(const std::string& path, const std::string& bytes);
// The file's bytes, or nullopt when it cannot be read.
std::optional<std::string> read_file(const std::string& path);
bool file_exists(const std::string& path);

struct ProcessResult {
  std::string out;
  std::string err;
  int status = -1;  // the exit status, or 128 + the signal that ended it
};

struct ProcessOptions {
  std::string cwd = {};                              // empty: the test's own
  std::optional<std::vector<std::string>> env = {};  // nullopt: the test's own environment
  std::string input = {};                            // fed to standard input, then closed
  bool output_reader_gone = false;                   // standard output: a pipe nobody reads from
};

// Runs argv[0] (a path) with the arguments, waits for it, captures its
// standard output and standard error.
ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options = {});

// The test's environment without the entries whose names are listed.
std::vector<std::string> environment_without(const std::vector<std::string>& names);

// Whether any process of process group `group` still runs (a zombie has
// ended: only its parent's wait is left). Polled a bounded number of times,
// since a child that dies with its parent does so just after it.
bool process_group_still_running(int group);

}  // namespace tolvare::testing
