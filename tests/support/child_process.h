// Starting a program and watching it while it runs, as the POSIX tests of
// every program do: the one launcher of the tests, on which run_process
// (subprocess.h) and run_hostile (hostile_start.h) are built too. A child
// starts with every signal at its default action and none blocked, makes
// no core file, and holds no descriptor of the test's but the standard
// ones it is given; one that outlives its hang guard is killed with all it
// started, so that a hang fails the case instead of stalling the suite.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "subprocess.h"

namespace tolvare::testing {

// Far longer than any run of a test takes; only a hang reaches it.
constexpr std::chrono::milliseconds kHangGuard = std::chrono::seconds(30);

// What one of a child's standard descriptors is.
struct Stream {
  enum Kind {
    kNull,    // /dev/null
    kClosed,  // no descriptor at all
    // Standard input: a pipe the test writes Launch::input to. Standard
    // output or error: a pipe the test reads as the child writes.
    kPipe,
    // Standard output or error: a memory file, which never blocks the
    // child however little the test reads.
    kMemoryFile,
    // Standard input: a pseudo-terminal (in its usual line mode, which
    // echoes what is typed), Launch::input typed on its keyboard; it stays
    // open while the child runs, so that the child never reads a hang-up.
    kTerminal,
    // Standard output: a pipe whose reading end the test closes at the start.
    kReaderGone,
    kDescriptor,  // this one of the test's, such as a terminal
  };
  Kind kind = kNull;
  int fd = -1;  // kDescriptor
};

struct Limit {
  int resource;  // RLIMIT_...
  rlim_t value;  // both the soft and the hard limit
};

struct Launch {
  std::vector<std::string> argv;  // argv[0]: a path
  std::string cwd;                // empty: the test's own
  bool remove_cwd = false;        // the (empty) cwd is removed once the child is in it
  // The test's own environment but COMSPEC, which a test that wants an
  // interpreter names itself.
  std::vector<std::string> env = environment_without({"COMSPEC"});
  Stream in{Stream::kNull};
  std::string input;              // fed to a kPipe or kTerminal standard input
  bool input_stays_open = false;  // kPipe: no end after `input` until end_input()
  Stream out{Stream::kPipe};
  Stream err{Stream::kPipe};
  std::vector<Limit> limits;  // set in the child, in this order, just before the program
  // A terminal that becomes the child's controlling terminal, in a session
  // of its own; otherwise the child leads a process group of its own
  // (unless own_group is false: then it stays in the test's).
  int controlling_terminal = -1;
  bool own_group = true;
  // How long it may run; nullopt: as long as it runs.
  std::optional<std::chrono::milliseconds> hang_guard = kHangGuard;
  // Whether finish() reads the output pipes until every writer has closed
  // them (a program the child left behind among them), or takes what they
  // hold when the child ends.
  bool output_until_closed = false;
};

struct Ended {
  bool started = true;  // false: execve refused the program (exec_error)
  int exec_error = 0;
  bool hung = false;  // killed when the hang guard ran out
  bool exited = false;
  int status = -1;  // the exit status, when it exited
  int signal = 0;   // the signal that ended it, when one did
  std::string out;  // what it wrote to a kPipe or kMemoryFile standard output
  std::string err;

  bool exited_with(int wanted) const { return started && !hung && exited && status == wanted; }
  std::string describe() const;
};

std::ostream& operator<<(std::ostream& os, const Ended& ended);

// One program, started at once.
class Child {
 public:
  explicit Child(Launch launch);
  ~Child();  // kills what still runs
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  const std::string& out_so_far() const { return ended_.out; }

  // Sends `signal_number` to the child's process group, to it and every
  // program it started, as a terminal does for a break key.
  void kill_all(int signal_number) const;

  bool running();
  // kPipe standard input: ends it once `input` is fed.
  void end_input();
  // Whether the child has read everything given to its standard input.
  bool input_taken();

  // Reads the child's output while it runs until `condition` holds; false
  // when the child ended first or the hang guard ran out.
  bool wait_until(const std::function<bool()>& condition);
  // Until its standard output holds `text`.
  bool wait_for_output(const std::string& text);

  // Waits for the end, under the hang guard, with everything it wrote.
  Ended finish();

 private:
  void feed();
  void collect();
  void pause();
  void reap(bool block);
  bool past_deadline() const;

  Launch launch_;
  pid_t pid_ = -1;
  int input_ = -1;     // the test's end of standard input
  int keyboard_ = -1;  // kTerminal: the pseudo-terminal's master side
  int out_ = -1;
  int err_ = -1;
  std::size_t fed_ = 0;
  bool reaped_ = false;
  Ended ended_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
};

// Starts the program and waits for its end.
Ended run(const Launch& launch);

}  // namespace tolvare::testing
