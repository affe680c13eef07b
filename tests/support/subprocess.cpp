#include "subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>

extern char** environ;

namespace tolvare::testing {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "tolvare-test-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

bool file_exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

namespace {

void drain(int fds[2], std::string* outputs[2], const std::string& input, int input_fd) {
  size_t fed = 0;
  if (input.empty()) {
    close(input_fd);
    input_fd = -1;
  }
  int open_count = (fds[0] >= 0) + (fds[1] >= 0);
  while (open_count > 0 || input_fd >= 0) {
    pollfd polls[3];
    int n = 0;
    for (int i = 0; i < 2; ++i) {
      if (fds[i] >= 0) polls[n++] = {fds[i], POLLIN, 0};
    }
    if (input_fd >= 0) polls[n++] = {input_fd, POLLOUT, 0};
    if (poll(polls, static_cast<nfds_t>(n), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int p = 0; p < n; ++p) {
      if (polls[p].revents == 0) continue;
      if (polls[p].fd == input_fd) {
        ssize_t w = write(input_fd, input.data() + fed, input.size() - fed);
        if (w > 0) fed += static_cast<size_t>(w);
        if (w < 0 || fed == input.size()) {
          close(input_fd);
          input_fd = -1;
        }
        continue;
      }
      for (int i = 0; i < 2; ++i) {
        if (polls[p].fd != fds[i]) continue;
        char buffer[4096];
        ssize_t r = read(fds[i], buffer, sizeof buffer);
        if (r > 0) {
          outputs[i]->append(buffer, static_cast<size_t>(r));
        } else if (r == 0 || errno != EINTR) {
          close(fds[i]);
          fds[i] = -1;
          --open_count;
        }
      }
    }
  }
}

}  // namespace

ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options) {
  int out_pipe[2], err_pipe[2], in_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0 ||
      pipe2(in_pipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> env;
  if (options.env) {
    for (const std::string& e : *options.env) env.push_back(const_cast<char*>(e.c_str()));
    env.push_back(nullptr);
  }

  signal(SIGPIPE, SIG_IGN);  // a child that stops reading must not end the test
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    signal(SIGPIPE, SIG_DFL);
    dup2(in_pipe[0], 0);
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(126);
    execve(args[0], args.data(), options.env ? env.data() : environ);
    _exit(127);
  }
  close(in_pipe[0]);
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (options.output_reader_gone) {
    close(out_pipe[0]);
    out_pipe[0] = -1;
  }

  ProcessResult result;
  int fds[2] = {out_pipe[0], err_pipe[0]};
  std::string* outputs[2] = {&result.out, &result.err};
  drain(fds, outputs, options.input, in_pipe[1]);

  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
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

}  // namespace tolvare::testing
