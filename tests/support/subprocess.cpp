#include "subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <thread>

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

using Clock = std::chrono::steady_clock;

void limit(int resource, std::optional<long> value_given) {
  if (!value_given) return;
  rlimit value{static_cast<rlim_t>(*value_given), static_cast<rlim_t>(*value_given)};
  if (setrlimit(resource, &value) != 0) _exit(125);
}

// In the child: everything in place, then the program.
[[noreturn]] void become(const std::vector<std::string>& argv, const HostileStart& start, int input,
                         int out, int err) {
  signal(SIGPIPE, SIG_DFL);
  dup2(input, STDIN_FILENO);
  dup2(out, STDOUT_FILENO);
  dup2(err, STDERR_FILENO);
  for (int fd : start.closed) close(fd);
  if (!start.cwd.empty() && chdir(start.cwd.c_str()) != 0) _exit(126);
  if (start.remove_cwd && rmdir(start.cwd.c_str()) != 0) _exit(126);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> env;
  if (start.env) {
    for (const std::string& e : *start.env) env.push_back(const_cast<char*>(e.c_str()));
    env.push_back(nullptr);
  }
  limit(RLIMIT_AS, start.address_space_limit);
  limit(RLIMIT_FSIZE, start.file_size_limit);
  limit(RLIMIT_NOFILE, start.open_files_limit);
  execve(args[0], args.data(), start.env ? env.data() : environ);
  _exit(127);
}

// Feeds `input` to `feed` (closing it when done, unless `keep_feed`) and
// collects what arrives on `outs` until they close; past the deadline the
// child is killed.
void exchange(int feed, bool keep_feed, const std::string& input, int outs[2],
              std::string* results[2], pid_t child, std::optional<Clock::time_point> deadline) {
  std::size_t fed = 0;
  if (input.empty() && !keep_feed) {
    close(feed);
    feed = -1;
  }
  while (outs[0] >= 0 || outs[1] >= 0) {
    pollfd polls[3];
    int n = 0;
    for (int i = 0; i < 2; ++i) {
      if (outs[i] >= 0) polls[n++] = {outs[i], POLLIN, 0};
    }
    const bool feeding = feed >= 0 && fed < input.size();
    if (feeding) polls[n++] = {feed, POLLOUT, 0};
    int ready = poll(polls, static_cast<nfds_t>(n), deadline ? 100 : -1);
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) {
      if (deadline && Clock::now() > *deadline) kill(child, SIGKILL);
      continue;
    }
    for (int p = 0; p < n; ++p) {
      if (polls[p].revents == 0) continue;
      if (feeding && polls[p].fd == feed) {
        ssize_t w = write(feed, input.data() + fed, input.size() - fed);
        if (w > 0) fed += static_cast<std::size_t>(w);
        if ((w < 0 || fed == input.size()) && !keep_feed) {
          close(feed);
          feed = -1;
        }
        continue;
      }
      for (int i = 0; i < 2; ++i) {
        if (polls[p].fd != outs[i]) continue;
        char buffer[4096];
        ssize_t r = read(outs[i], buffer, sizeof buffer);
        if (r > 0) {
          results[i]->append(buffer, static_cast<std::size_t>(r));
        } else if (r == 0 || errno != EINTR) {
          close(outs[i]);
          outs[i] = -1;
        }
      }
    }
  }
  if (feed >= 0 && !keep_feed) close(feed);
}

// The one launcher: run_process and run_hostile differ only in the start
// they ask for. A patience of 0 waits as long as the program runs.
ProcessResult launch(const std::vector<std::string>& argv, const HostileStart& start) {
  int in_pipe[2] = {-1, -1}, out_pipe[2], err_pipe[2];
  int terminal = -1, keyboard = -1;
  if (start.input_is_terminal) {
    if (openpty(&keyboard, &terminal, nullptr, nullptr, nullptr) != 0) {
      throw std::runtime_error("openpty failed");
    }
    fcntl(keyboard, F_SETFD, FD_CLOEXEC);
    fcntl(terminal, F_SETFD, FD_CLOEXEC);
  } else if (pipe2(in_pipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  // Gone before the program starts: closed after the fork, a write the
  // program made first would still find a reader.
  if (start.output_reader_gone) {
    close(out_pipe[0]);
    out_pipe[0] = -1;
  }
  signal(SIGPIPE, SIG_IGN);  // a child that stops reading must not end the test
  std::optional<Clock::time_point> deadline;
  if (start.patience_ms > 0) deadline = Clock::now() + std::chrono::milliseconds(start.patience_ms);
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    become(argv, start, start.input_is_terminal ? terminal : in_pipe[0], out_pipe[1], err_pipe[1]);
  }
  close(out_pipe[1]);
  close(err_pipe[1]);
  int feed = start.input_is_terminal ? keyboard : in_pipe[1];
  if (start.input_is_terminal) {
    close(terminal);
  } else {
    close(in_pipe[0]);
  }
  ProcessResult result;
  int outs[2] = {out_pipe[0], err_pipe[0]};
  std::string* results[2] = {&result.out, &result.err};
  exchange(feed, start.input_is_terminal, start.input, outs, results, pid, deadline);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (start.input_is_terminal) close(keyboard);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

}  // namespace

ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options) {
  HostileStart start;
  static_cast<ProcessOptions&>(start) = options;
  start.patience_ms = 0;
  return launch(argv, start);
}

ProcessResult run_hostile(const std::vector<std::string>& argv, const HostileStart& start) {
  return launch(argv, start);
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
