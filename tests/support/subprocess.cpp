#include "subprocess.h"

#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>

#include "child_process.h"
#include "hostile_start.h"

extern char** environ;

namespace tolvare::testing {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "tolvare-test-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

bool file_exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

namespace {

// The start both ask for: the test's environment unless another is given,
// standard input a pipe fed with `input`, the output read until every
// writer has closed it, and the child in the test's own process group.
Launch plain_launch(const std::vector<std::string>& argv, const ProcessOptions& options) {
  Launch launch;
  launch.argv = argv;
  launch.cwd = options.cwd;
  launch.env = options.env ? *options.env : environment_without({});
  launch.in = Stream{Stream::kPipe};
  launch.input = options.input;
  launch.out = Stream{options.output_reader_gone ? Stream::kReaderGone : Stream::kPipe};
  launch.own_group = false;
  launch.output_until_closed = true;
  launch.hang_guard = std::nullopt;
  return launch;
}

ProcessResult result_of(const Ended& ended) {
  ProcessResult result;
  result.out = ended.out;
  result.err = ended.err;
  result.status = ended.exited ? ended.status : 128 + ended.signal;
  return result;
}

}  // namespace

ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options) {
  return result_of(run(plain_launch(argv, options)));
}

ProcessResult run_hostile(const std::vector<std::string>& argv, const HostileStart& start) {
  Launch launch = plain_launch(argv, start);
  launch.remove_cwd = start.remove_cwd;
  if (start.input_is_terminal) launch.in = Stream{Stream::kTerminal};
  for (int fd : start.closed)
    (fd == 0 ? launch.in : fd == 1 ? launch.out : launch.err) = Stream{Stream::kClosed};
  for (auto [resource, value] : {std::pair{RLIMIT_AS, start.address_space_limit},
                                 std::pair{RLIMIT_FSIZE, start.file_size_limit},
                                 std::pair{RLIMIT_NOFILE, start.open_files_limit}}) {
    if (value) launch.limits.push_back({resource, static_cast<rlim_t>(*value)});
  }
  if (start.patience_ms > 0) launch.hang_guard = std::chrono::milliseconds(start.patience_ms);
  return result_of(run(launch));
}

std::vector<std::string> environment_without(const std::vector<std::string>& names) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    bool drop = false;
    for (const std::string& name : names) {
      if (entry.compare(0, name.size() + 1, name + "=") == 0) drop = true;
    }
    if (!drop) env.push_back(entry);
  }
  return env;
}

bool process_group_still_running(int group) {
  for (int tries = 0; tries < 2000; ++tries) {
    bool running = false;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      const std::string pid = entry.path().filename();
      if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
      const std::string stat = read_file(entry.path() / "stat").value_or("");
      // "pid (name) state ppid pgrp ...": the name may hold blanks.
      const std::size_t end_of_name = stat.rfind(')');
      if (end_of_name == std::string::npos) continue;
      std::istringstream fields(stat.substr(end_of_name + 1));
      char state = 0;
      int parent = 0;
      int pgrp = 0;
      fields >> state >> parent >> pgrp;
      if (pgrp == group && state != 'Z') running = true;
    }
    if (!running) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace tolvare::testing
