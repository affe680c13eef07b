// The key wait on a real pseudo-terminal: when it is made, that typed-ahead
// keys don't end it, that the key is not echoed and that Ctrl-C is a key.

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "expected_output.h"

namespace {

enum class Stream { kTerminal, kPipe, kNull };

struct Probe {
  pid_t pid = -1;
  int master = -1;
  int pipe_read = -1;  // standard output when it is a pipe
  int slave = -1;      // kept open to watch the terminal's settings
};

Probe start_probe(const char* what, Stream input, Stream output) {
  Probe probe;
  int slave = -1;
  if (openpty(&probe.master, &slave, nullptr, nullptr, nullptr) != 0) ADD_FAILURE() << "openpty";
  struct termios settings;
  tcgetattr(slave, &settings);
  settings.c_oflag &= ~static_cast<tcflag_t>(OPOST);  // see the program's bytes as written
  tcsetattr(slave, TCSANOW, &settings);
  int pipe_fds[2] = {-1, -1};
  if (output == Stream::kPipe && pipe(pipe_fds) != 0) ADD_FAILURE() << "pipe";

  probe.pid = fork();
  if (probe.pid == 0) {
    setsid();
    ioctl(slave, TIOCSCTTY, 0);
    int null_fd = open("/dev/null", O_RDWR);
    dup2(input == Stream::kTerminal ? slave : null_fd, 0);
    dup2(output == Stream::kTerminal ? slave : output == Stream::kPipe ? pipe_fds[1] : null_fd, 1);
    dup2(slave, 2);
    close(probe.master);
    execl(RUN_PROBE_BINARY, RUN_PROBE_BINARY, what, static_cast<char*>(nullptr));
    _exit(127);
  }
  probe.slave = slave;
  if (pipe_fds[1] >= 0) close(pipe_fds[1]);
  probe.pipe_read = pipe_fds[0];
  return probe;
}

// Reads whatever `fd` gives within `wait`.
std::string read_for(int fd, std::chrono::milliseconds wait) {
  std::string bytes;
  auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buffer[256];
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    bytes.append(buffer, static_cast<size_t>(n));
  }
  return bytes;
}

int wait_exit(pid_t pid) {
  int status = 0;
  for (int i = 0; i < 500; ++i) {
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return -2;  // did not end by itself
}

// Waits until the terminal's local flags have none of `flags` set: the
// program under test has reached that point of its key wait.
bool wait_for_flags_off(int slave, tcflag_t flags) {
  for (int i = 0; i < 1000; ++i) {
    struct termios settings;
    if (tcgetattr(slave, &settings) == 0 && (settings.c_lflag & flags) == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

bool still_running(pid_t pid) {
  int status = 0;
  return waitpid(pid, &status, WNOHANG) == 0;
}

const std::string kReport = tolvare::testing::report("File not found", "0000:0000");
const std::string kCause = "tolvare: before the first step: File not found\n";
const std::string kPrompt = "\r\nHit any key to return to system";

TEST(KeyWait, TypedAheadKeysAreDiscardedAndTheKeyIsNotEchoed) {
  for (char key : {'q', '\x03'}) {  // Ctrl-C ends the wait like any key
    Probe probe = start_probe("53", Stream::kTerminal, Stream::kTerminal);
    ASSERT_EQ(write(probe.master, "zz", 2), 2);  // typed before the prompt
    // Echo goes off first: keys typed during the pause are never shown.
    ASSERT_TRUE(wait_for_flags_off(probe.slave, ECHO));
    ASSERT_EQ(write(probe.master, "yy", 2), 2);
    // Raw mode comes with the discarding of every key typed so far.
    ASSERT_TRUE(wait_for_flags_off(probe.slave, ICANON));
    std::string shown = read_for(probe.master, std::chrono::milliseconds(100));
    EXPECT_TRUE(still_running(probe.pid)) << "typed-ahead keys ended the wait";
    ASSERT_EQ(write(probe.master, &key, 1), 1);
    EXPECT_EQ(wait_exit(probe.pid), 53);
    shown += read_for(probe.master, std::chrono::milliseconds(100));
    close(probe.master);
    close(probe.slave);
    // The keys typed before the prompt were echoed by the terminal itself.
    std::erase(shown, 'z');
    // Standard error is the terminal too: the cause line stands before the prompt.
    EXPECT_EQ(shown, "probe\r\n" + kReport + kCause + kPrompt + "\r\n") << "key " << int(key);
  }
}

TEST(KeyWait, MadeOnlyWhenBothStreamsAreTerminalsAfterANumberedError) {
  struct Case {
    const char* what;
    Stream input;
    Stream output;
  };
  const Case cases[] = {
      {"53", Stream::kTerminal, Stream::kPipe},
      {"53", Stream::kNull, Stream::kTerminal},
      {"", Stream::kTerminal, Stream::kTerminal},
      {"fatal", Stream::kTerminal, Stream::kTerminal},
  };
  for (const Case& c : cases) {
    Probe probe = start_probe(c.what, c.input, c.output);
    int status = wait_exit(probe.pid);
    std::string shown = read_for(c.output == Stream::kPipe ? probe.pipe_read : probe.master,
                                 std::chrono::milliseconds(200));
    EXPECT_NE(status, -2) << "waited for a key: " << c.what;
    EXPECT_EQ(shown.find("Hit any key"), std::string::npos) << c.what;
    close(probe.master);
    close(probe.slave);
    if (probe.pipe_read >= 0) close(probe.pipe_read);
  }
}

}  // namespace
