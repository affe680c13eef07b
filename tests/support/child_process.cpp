/*
 * Runs a program as a child of the test, feeds its input, gathers its output and records how it
 * ended. The Child constructor builds the descriptors, forks, and waits until the program has been
 * executed or has failed to be. After that nothing runs in the background: the waiting methods
 * call feed, collect, pause and reap in turn, so that neither side stays stuck on a full pipe.
 * These share the descriptors, the count of input fed and the result in ended_. A child not yet
 * reaped is killed by the destructor.
 */
#include "child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>

namespace tolvare::testing {
namespace {

using Clock = std::chrono::steady_clock;

// A descriptor of the test moved above the standard ones, close-on-exec, so
// that putting the child's standard descriptors in place never overwrites
// one still to be put (the test may have closed its own).
int moved_high(int fd) {
  // A negative descriptor, as from a failed open, passes through unchanged.
  if (fd < 0) return fd;
  const int high = fcntl(fd, F_DUPFD_CLOEXEC, 10);
  close(fd);
  return high;
}

void high_pipe(int ends[2]) {
  if (pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  ends[0] = moved_high(ends[0]);
  ends[1] = moved_high(ends[1]);
}

// The pointers lead into the strings themselves, which must stay alive and unchanged while they
// are used. The null at the end is what execve needs to find the end of the list.
std::vector<char*> c_strings(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  for (std::string& s : strings) pointers.push_back(s.data());
  pointers.push_back(nullptr);
  return pointers;
}

// Appends what a memory file holds past what `into` has already.
void read_memory_file(int fd, std::string& into) {
  char buffer[65536];
  // The child writes through the same open file and so shares its position; pread leaves that
  // position alone. With 5 bytes in `into` and 8 in the file, it reads 3 from offset 5.
  for (ssize_t n; (n = pread(fd, buffer, sizeof buffer, static_cast<off_t>(into.size()))) > 0;) {
    into.append(buffer, static_cast<std::size_t>(n));
  }
}

// Appends what a (non-blocking) pipe holds; closes it at its end.
void read_pipe(int& fd, std::string& into) {
  char buffer[65536];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n > 0) {
      into.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // Empty for now, but a writer still has it open. Anything else that gets past here is the end
    // or an error, such as the one a Linux terminal gives once its other side is closed.
    if (n < 0 && errno == EAGAIN) return;
    close(fd);
    fd = -1;
    return;
  }
}

// In the child: everything in place, then the program. Only calls that are
// safe after fork in a threaded test.
[[noreturn]] void become(const Launch& launch, const int sources[3], int exec_report, char** argv,
                         char** envp) {
  if (launch.controlling_terminal >= 0) {
    // Only the leader of a session without a terminal can take one, so the new session has to come
    // first. It also makes the child the leader of a group, which kill_all relies on.
    setsid();
    ioctl(launch.controlling_terminal, TIOCSCTTY, 0);
  } else if (launch.own_group) {
    setpgid(0, 0);
  }
  for (int fd = 0; fd < 3; ++fd) {
    // The copy made by dup2 is not close-on-exec, so it survives into the program, unlike its
    // source.
    if (sources[fd] >= 0) dup2(sources[fd], fd);
  }
  for (int fd = 0; fd < 3; ++fd) {
    if (sources[fd] < 0) close(fd);
  }
  // Nothing of the test's reaches the child but its exec report.
  close_range(3, static_cast<unsigned>(exec_report) - 1, 0);
  // The two ranges leave out exec_report, which a successful exec closes by itself.
  close_range(static_cast<unsigned>(exec_report) + 1, ~0U, 0);
  // A test runner may have left signals ignored or blocked.
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  // Ignored signals stay ignored across exec, and the constructor ignores SIGPIPE; without this
  // the program would not be ended by writing to a closed pipe. The calls for SIGKILL and SIGSTOP
  // fail without effect.
  for (int s = 1; s < NSIG; ++s) signal(s, SIG_DFL);
  const struct rlimit no_core = {0, 0};
  setrlimit(RLIMIT_CORE, &no_core);
  // These failures are not sent through exec_report; they show only as exit status 126, or 125 for
  // a limit. _exit skips the exit handlers and buffers copied from the test.
  if (!launch.cwd.empty() && chdir(launch.cwd.c_str()) != 0) _exit(126);
  // Done from inside the directory, so the program starts in one that no longer exists.
  if (launch.remove_cwd && rmdir(launch.cwd.c_str()) != 0) _exit(126);
  for (const Limit& limit : launch.limits) {
    const struct rlimit value = {limit.value, limit.value};
    if (setrlimit(limit.resource, &value) != 0) _exit(125);
  }
  execve(argv[0], argv, envp);
  // execve returns only when it fails. Its errno is saved before write can change it.
  const int error = errno;
  const ssize_t ignored = write(exec_report, &error, sizeof error);
  (void)ignored;
  _exit(127);
}

}  // namespace

std::string Ended::describe() const {
  std::ostringstream text;
  // The order matters: a child that could not execute also exited, with 127, and a hung one was
  // also killed by a signal.
  if (!started) {
    text << "not started: " << std::strerror(exec_error);
  } else if (hung) {
    text << "hung: killed by the hang guard";
  } else if (exited) {
    text << "exited with " << status;
  } else {
    text << "killed by signal " << signal << " (" << strsignal(signal) << ")";
  }
  text << "\n--- stdout ---\n" << out << "\n--- stderr ---\n" << err;
  return text.str();
}

std::ostream& operator<<(std::ostream& os, const Ended& ended) { return os << ended.describe(); }

Child::Child(Launch launch) : launch_(std::move(launch)) {
  signal(SIGPIPE, SIG_IGN);  // a child that stops reading must not end the test
  // Built before the fork, since allocating memory is not safe in the child of a threaded process.
  std::vector<char*> argv = c_strings(launch_.argv);
  std::vector<char*> envp = c_strings(launch_.env);
  int exec_report[2];
  high_pipe(exec_report);
  // For each standard descriptor the child's end (-1: closed); the ones
  // the child alone uses are closed here once it has them.
  int sources[3] = {-1, -1, -1};
  // The test's copy of the report's writing end must be closed as well, or the read after the fork
  // would never see the end.
  std::vector<int> childs_alone = {exec_report[1]};
  const Stream* streams[3] = {&launch_.in, &launch_.out, &launch_.err};
  for (int fd = 0; fd < 3; ++fd) {
    int& ours = fd == 0 ? input_ : fd == 1 ? out_ : err_;
    switch (streams[fd]->kind) {
      case Stream::kNull:
        sources[fd] = moved_high(open("/dev/null", O_RDWR | O_CLOEXEC));
        childs_alone.push_back(sources[fd]);
        break;
      case Stream::kClosed:
        break;
      case Stream::kPipe:
      case Stream::kReaderGone: {
        int ends[2];
        high_pipe(ends);
        sources[fd] = fd == 0 ? ends[0] : ends[1];
        childs_alone.push_back(sources[fd]);
        const int other = fd == 0 ? ends[1] : ends[0];
        if (streams[fd]->kind == Stream::kPipe) {
          ours = other;
          // Lets feed and read_pipe return when the pipe is full or empty. The child's end is a
          // separate one and still blocks.
          fcntl(ours, F_SETFL, O_NONBLOCK);
        } else {
          close(other);  // gone before the fork, so no write can find it
        }
        break;
      }
      case Stream::kMemoryFile:
        ours = moved_high(memfd_create(fd == 1 ? "stdout" : "stderr", MFD_CLOEXEC));
        if (ours < 0) throw std::runtime_error("memfd_create failed");
        // Not among childs_alone, because the test reads the output through this same descriptor.
        sources[fd] = ours;
        break;
      case Stream::kTerminal: {
        int slave = -1;
        if (openpty(&keyboard_, &slave, nullptr, nullptr, nullptr) != 0) {
          throw std::runtime_error("openpty failed");
        }
        keyboard_ = moved_high(keyboard_);
        sources[fd] = moved_high(slave);
        childs_alone.push_back(sources[fd]);
        ours = keyboard_;
        fcntl(ours, F_SETFL, O_NONBLOCK);
        break;
      }
      case Stream::kDescriptor:
        // A copy, so that closing it after the fork leaves the caller's own descriptor open.
        sources[fd] = fcntl(streams[fd]->fd, F_DUPFD_CLOEXEC, 10);
        childs_alone.push_back(sources[fd]);
        break;
    }
  }

  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) become(launch_, sources, exec_report[1], argv.data(), envp.data());
  for (int fd : childs_alone) {
    if (fd >= 0) close(fd);
  }
  int error = 0;
  ssize_t n;
  do {
    // Blocks until the exec. On success the pipe closes and the read gives 0; on failure the
    // child's errno arrives.
    n = read(exec_report[0], &error, sizeof error);
  } while (n < 0 && errno == EINTR);
  close(exec_report[0]);
  if (n == sizeof error) {
    ended_.started = false;
    ended_.exec_error = error;
  }
  if (launch_.hang_guard) deadline_ = Clock::now() + *launch_.hang_guard;
  feed();
}

Child::~Child() {
  if (!reaped_) {
    kill_all(SIGKILL);
    reap(true);
  }
  for (int fd : {input_, out_, err_}) {
    if (fd >= 0) close(fd);
  }
}

void Child::kill_all(int signal_number) const {
  const bool leads_a_group = launch_.own_group || launch_.controlling_terminal >= 0;
  // A negative number signals the whole group, and so also what the program itself started and
  // left in it.
  kill(leads_a_group ? -pid_ : pid_, signal_number);
}

bool Child::running() {
  feed();
  reap(false);
  return !reaped_;
}

void Child::end_input() {
  // The pipe may not close at once: feed does that only when all the input has been written, which
  // a later call may have to finish.
  launch_.input_stays_open = false;
  feed();
}

bool Child::input_taken() {
  feed();
  if (fed_ < launch_.input.size()) return false;
  int unread = 0;
  // For a pipe, FIONREAD tells how many bytes the child has yet to read; the input is taken only
  // when that is 0.
  return input_ < 0 || (ioctl(input_, FIONREAD, &unread) == 0 && unread == 0);
}

bool Child::wait_until(const std::function<bool()>& condition) {
  for (;;) {
    collect();
    if (condition()) return true;
    if (!running()) {
      collect();  // what it wrote just before its end
      return condition();
    }
    // Gives up without killing the child; finish or the destructor does that.
    if (past_deadline()) return false;
    pause();
  }
}

bool Child::wait_for_output(const std::string& text) {
  return wait_until([&] { return ended_.out.find(text) != std::string::npos; });
}

Ended Child::finish() {
  while (!reaped_) {
    if (past_deadline()) {
      kill_all(SIGKILL);
      ended_.hung = true;
      reap(true);
      break;
    }
    // Feeding and collecting go on while waiting, or a child blocked on a full output pipe would
    // never end.
    feed();
    collect();
    pause();
    reap(false);
  }
  // Output written between the last collect and the end of the child is still to be fetched.
  collect();
  if (launch_.output_until_closed) {
    // A program the child left behind may still write; past the hang guard
    // what has come is all there is.
    while ((launch_.out.kind == Stream::kPipe && out_ >= 0) ||
           (launch_.err.kind == Stream::kPipe && err_ >= 0)) {
      if (past_deadline()) break;
      pause();
      collect();
    }
  }
  if (keyboard_ >= 0) {
    close(keyboard_);
    keyboard_ = input_ = -1;
  }
  return ended_;
}

void Child::feed() {
  const std::string& input = launch_.input;
  while (input_ >= 0 && fed_ < input.size()) {
    const ssize_t n = write(input_, input.data() + fed_, input.size() - fed_);
    if (n > 0) {
      fed_ += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EAGAIN) {
      return;
    } else if (!(n < 0 && errno == EINTR)) {
      // Counting the rest as fed ends the loop and lets the pipe be closed below.
      fed_ = input.size();  // the child closed its end
    }
  }
  if (input_ >= 0 && launch_.in.kind == Stream::kPipe && !launch_.input_stays_open) {
    close(input_);
    input_ = -1;
  }
}

void Child::collect() {
  // Pointers, so that read_pipe can set the member itself to -1 when it closes the pipe.
  for (auto [fd, stream, into] : {std::tuple{&out_, &launch_.out, &ended_.out},
                                  std::tuple{&err_, &launch_.err, &ended_.err}}) {
    if (*fd < 0) continue;
    if (stream->kind == Stream::kMemoryFile) {
      read_memory_file(*fd, *into);
    } else {
      read_pipe(*fd, *into);
    }
  }
}

// A millisecond, or until an output pipe has something.
void Child::pause() {
  pollfd polls[2];
  nfds_t n = 0;
  if (launch_.out.kind == Stream::kPipe && out_ >= 0) polls[n++] = {out_, POLLIN, 0};
  if (launch_.err.kind == Stream::kPipe && err_ >= 0) polls[n++] = {err_, POLLIN, 0};
  if (n == 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  } else {
    // The timeout is short because the end of the child need not show up on these pipes.
    poll(polls, n, 1);
  }
}

void Child::reap(bool block) {
  if (reaped_) return;
  int status = 0;
  pid_t r;
  do {
    r = waitpid(pid_, &status, block ? 0 : WNOHANG);
  } while (r < 0 && errno == EINTR);
  // Without blocking, waitpid gives 0 while the child still runs.
  if (r != pid_) return;
  reaped_ = true;
  ended_.exited = WIFEXITED(status);
  ended_.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  ended_.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
}

// Without a hang guard there is no deadline, and this stays false.
bool Child::past_deadline() const { return deadline_ && Clock::now() > *deadline_; }

Ended run(const Launch& launch) { return Child(launch).finish(); }

}  // namespace tolvare::testing
