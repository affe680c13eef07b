// tolvare-command started as a careless or hostile caller might start it:
// with standard descriptors closed, under a file-size or an address-space
// limit, in a current directory that is gone, with a terminal on standard
// input. Each runs the real binary; the programs it runs are copies of the
// recorder, which shows what it was given.

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "hostile_start.h"
#include "subprocess.h"

namespace tolvare {
namespace {

using testing::HostileStart;
using testing::TempDir;

// A scratch board with the recorder as bin/prog on PATH.
class Board {
 public:
  Board() {
    std::filesystem::create_directories(dir_ / "bin");
    std::filesystem::copy_file(RECORDER_BINARY, dir_ / "bin/prog");
  }
  const std::string& path() const { return dir_.path(); }
  std::string operator/(const std::string& relative) const { return dir_ / relative; }

  HostileStart start() const {
    HostileStart start;
    start.cwd = path();
    start.env = testing::environment_without({"PATH"});
    start.env->push_back("PATH=" + dir_ / "bin");
    return start;
  }

 private:
  TempDir dir_;
};

testing::ProcessResult interpret(const std::vector<std::string>& arguments,
                                 const HostileStart& start) {
  std::vector<std::string> argv = {INTERPRETER_BINARY};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return testing::run_hostile(argv, start);
}

const std::string kGotText = "[prog][STDIN]\nstdin=[text\r\n]\n";

struct ClosedCase {
  const char* name;
  std::vector<int> closed;
  std::vector<std::string> arguments;
  std::vector<std::pair<std::string, std::string>> files;  // made before the run
  std::string out;
  int status;
  std::optional<std::string> out_txt;  // what out.txt must hold; nullopt: it must not exist
};

void PrintTo(const ClosedCase& c, std::ostream* os) { *os << c.name; }

class ClosedDescriptor : public ::testing::TestWithParam<ClosedCase> {};

// No pipe end or file of the interpreter's may take a closed standard
// stream's number: a program would then find that stream closed, or a
// message would land in a file.
TEST_P(ClosedDescriptor, TheStreamsStillReachTheirPrograms) {
  const ClosedCase& c = GetParam();
  Board board;
  for (const auto& [path, bytes] : c.files) testing::write_file(board / path, bytes);
  HostileStart start = board.start();
  start.closed = c.closed;
  testing::ProcessResult result = interpret(c.arguments, start);
  EXPECT_EQ(result.out, c.out);
  EXPECT_EQ(result.status, c.status) << result.err;
  EXPECT_EQ(testing::read_file(board / "out.txt"), c.out_txt);
}

INSTANTIATE_TEST_SUITE_P(
    Standard, ClosedDescriptor,
    ::testing::Values(
        ClosedCase{"input_closed_a_pipe_reaches_the_program",
                   {0},
                   {"/C", "ECHO text|prog STDIN"},
                   {},
                   kGotText,
                   0,
                   std::nullopt},
        ClosedCase{"input_closed_an_input_file_reaches_the_program",
                   {0},
                   {"/C", "prog STDIN <in.txt"},
                   {{"in.txt", "data"}},
                   "[prog][STDIN]\nstdin=[data]\n",
                   0,
                   std::nullopt},
        ClosedCase{"output_closed_a_pipe_reaches_the_program",
                   {1},
                   {"/C", "ECHO text|prog STDIN >out.txt"},
                   {},
                   "",
                   0,
                   kGotText},
        ClosedCase{"output_closed_the_program_writes_to_the_null_device",
                   {1},
                   {"/C", "ECHO text|prog STDIN"},
                   {},
                   "",
                   0,
                   std::nullopt},
        ClosedCase{"error_closed_no_message_lands_in_a_redirection",
                   {2},
                   {"/C", "nosuch >out.txt"},
                   {},
                   "",
                   127,
                   ""},
        ClosedCase{"all_three_closed",
                   {0, 1, 2},
                   {"/C", "ECHO text|prog STDIN >out.txt"},
                   {},
                   "",
                   0,
                   kGotText},
        ClosedCase{"input_closed_reading_lines_reads_none", {0}, {}, {}, "", 0, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// A write past the file-size limit is the interpreter's failure to report;
// a program still gets the signal's default, which ends it.
TEST(FileSizeLimit, ABuiltinReportsItAndAProgramIsEndedByTheSignal) {
  Board board;
  HostileStart start = board.start();
  start.file_size_limit = 1000;
  const std::string text(2000, 'x');

  testing::ProcessResult echo = interpret({"/C", "ECHO " + text + ">big.txt"}, start);
  EXPECT_EQ(echo.err, "tolvare-command: ECHO: File too large\r\n");
  EXPECT_EQ(echo.status, 1);
  EXPECT_EQ(testing::read_file(board / "big.txt"), text.substr(0, 1000));

  testing::ProcessResult program = interpret({"/C", "prog " + text + ">big.txt"}, start);
  EXPECT_EQ(program.err, "");
  EXPECT_EQ(program.status, 128 + SIGXFSZ);
}

// A write into a pipe that nobody reads any more is reported, as one past
// the file-size limit is: SIGPIPE does not end the interpreter.
TEST(BrokenPipe, ABuiltinReportsIt) {
  Board board;
  HostileStart start = board.start();
  start.output_reader_gone = true;
  testing::ProcessResult echo = interpret({"/C", "ECHO text"}, start);
  EXPECT_EQ(echo.err, "tolvare-command: ECHO: Broken pipe\r\n");
  EXPECT_EQ(echo.status, 1);
}

// Relative names need the current directory; absolute ones do not.
TEST(RemovedCurrentDirectory, RelativeNamesFailAsADriveThatIsGone) {
  Board board;
  HostileStart start = board.start();
  start.cwd = board / "gone";
  start.remove_cwd = true;
  auto interpret_there = [&](const std::string& line) {
    std::filesystem::create_directories(start.cwd);
    return interpret({"/C", line}, start);
  };

  testing::ProcessResult erase = interpret_there("ERASE NEWS.ZIP");
  EXPECT_EQ(erase.err, "Invalid drive name\r\n");
  EXPECT_EQ(erase.status, 1);

  testing::ProcessResult redirection = interpret_there("ECHO x >out.txt");
  EXPECT_EQ(redirection.err, "tolvare-command: out.txt: Invalid drive name\r\n");
  EXPECT_EQ(redirection.status, 1);

  testing::ProcessResult absolute = interpret_there("ECHO x >" + board / "out.txt");
  EXPECT_EQ(absolute.err, "");
  EXPECT_EQ(absolute.status, 0);
  EXPECT_EQ(testing::read_file(board / "out.txt"), "x \r\n");
}

// At a terminal ERASE of a directory asks, on standard error, and does
// what the answer says.
TEST(EraseAtATerminal, TheAnswerTypedDecides) {
  const std::string asked = "All files in directory will be deleted!\r\nAre you sure (Y/N)?";
  for (const auto& [answer, erased] : {std::pair{"Y\n", true}, std::pair{"n\n", false}}) {
    SCOPED_TRACE(answer);
    Board board;
    testing::write_file(board / "files/NEWS.ZIP/a.txt", "a");
    HostileStart start = board.start();
    start.input_is_terminal = true;
    start.input = answer;
    testing::ProcessResult result = interpret({"/C", "ERASE files\\NEWS.ZIP >NUL"}, start);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, asked);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(testing::file_exists(board / "files/NEWS.ZIP/a.txt"), !erased);
  }
}

// A pipeline whose pipe, process or command cannot be had fails its line
// with that command's status; the commands after it never start (here prog
// would show what it was given), so that no archiver ever runs on a comment
// that did not come.
struct PipelineStartCase {
  const char* name;
  std::string line;
  std::optional<long> open_files;
  int status;
  std::string err;  // what standard error holds
};

void PrintTo(const PipelineStartCase& c, std::ostream* os) { *os << c.name; }

class PipelineStart : public ::testing::TestWithParam<PipelineStartCase> {};

TEST_P(PipelineStart, ACommandThatCannotStartFailsTheLine) {
  const PipelineStartCase& c = GetParam();
#ifdef __SANITIZE_ADDRESS__
  if (c.open_files) GTEST_SKIP() << "the sanitizer needs descriptors of its own";
#endif
  Board board;
  HostileStart start = board.start();
  start.open_files_limit = c.open_files;
  testing::ProcessResult result = interpret({"/C", c.line}, start);
  EXPECT_EQ(result.status, c.status) << result.err;
  EXPECT_NE(result.err.find(c.err), std::string::npos) << result.err;
  EXPECT_EQ(result.out, "");
}

INSTANTIATE_TEST_SUITE_P(
    Standard, PipelineStart,
    ::testing::Values(PipelineStartCase{"no_pipe_under_5_files", "ECHO text|prog STDIN", 5, 1,
                                        "tolvare-command: pipe: Too many open files\r\n"},
                      PipelineStartCase{"no_pipe_to_start_echo_under_6_files",
                                        "ECHO text|prog STDIN", 6, 1,
                                        "tolvare-command: pipe: Too many open files\r\n"},
                      PipelineStartCase{"first_command_not_found", "nosuch|prog STDIN",
                                        std::nullopt, 127, "Bad command or file name\r\n"},
                      PipelineStartCase{"first_command_input_missing",
                                        "ECHO text <missing.txt|prog STDIN", std::nullopt, 1,
                                        "tolvare-command: missing.txt: "}),
    [](const auto& info) { return std::string(info.param.name); });

// A name's control and escape characters reach no message raw: each is
// shown as an underscore.
TEST(Messages, ShowNoEscapeSequenceOfAName) {
  Board board;
  testing::ProcessResult redirection = interpret({"/C", "ECHO x >f\x1b[31m"}, board.start());
  EXPECT_EQ(redirection.err, "tolvare-command: f_[31m: Invalid file name\r\n");
  testing::ProcessResult input = interpret({"/C", "prog STDIN <gone\x1b]0;x\x07"}, board.start());
  EXPECT_EQ(input.err.find('\x1b'), std::string::npos) << input.err;
  EXPECT_NE(input.err.find("tolvare-command: gone_]0;x_: "), std::string::npos) << input.err;
}

// A program alone on the line runs in the interpreter's place: its parent
// is the interpreter's caller, and the line's status is its own. One with
// a redirection, or in a pipeline, runs in a child the interpreter waits
// for, which closes the redirection's file after it; a program refused
// leaves the interpreter to say so.
TEST(InPlace, AProgramAloneOnTheLineTakesTheInterpretersPlace) {
  struct Case {
    const char* line;
    bool in_place;
    int status;
  };
  const Case cases[] = {
      {"prog PARENT", true, 0},
      {"prog PARENT EXIT=3", true, 3},
      {"prog PARENT EXIT=3 > out.txt", false, 3},
      {"prog PARENT EXIT=3 < NUL", false, 3},
      {"ECHO x|prog PARENT EXIT=3", false, 3},
  };
  const std::string caller = "parent=[" + std::to_string(getpid()) + "]";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    Board board;
    const testing::ProcessResult result = interpret({"/C", c.line}, board.start());
    EXPECT_EQ(result.status, c.status);
    const std::string out = std::string(c.line).find('>') != std::string::npos
                                ? testing::read_file(board / "out.txt").value_or("")
                                : result.out;
    ASSERT_NE(out.find("parent=["), std::string::npos) << out;
    EXPECT_EQ(out.find(caller) != std::string::npos, c.in_place) << out;
  }
  // A file the system will not execute: refused, as from a child.
  Board board;
  testing::write_file(board / "bin/script", "not a program\n");
  std::filesystem::permissions(board / "bin/script", std::filesystem::perms::owner_all);
  const testing::ProcessResult refused = interpret({"/C", "script"}, board.start());
  EXPECT_EQ(refused.status, 126);
  EXPECT_NE(refused.err.find("script"), std::string::npos) << refused.err;
}

// The interpreter's programs end with it: passed on and waited for when a
// signal asks it to stop (it then ends by that signal), and killed by the
// system when it is killed outright; a program alone on the line, which
// runs in the interpreter's place, gets the signal itself and ends by it.
TEST(EndingSignals, NoProgramOutlivesTheInterpreter) {
  for (const char* line : {"ECHO x|sleeper", "sleeper"})
    for (int signal_number : {SIGUSR1, SIGALRM, SIGXCPU, SIGKILL}) {
      SCOPED_TRACE(std::string(line) + ": " + strsignal(signal_number));
      Board board;
      const std::string started = board / "started";
      testing::write_file(board / "bin/sleeper",
                          "#!/bin/sh\n: >'" + started + "'\nexec /bin/sleep 30\n");
      std::filesystem::permissions(board / "bin/sleeper", std::filesystem::perms::owner_all);
      const std::string path = "PATH=" + board / "bin";
      const pid_t interpreter = fork();
      ASSERT_GE(interpreter, 0);
      if (interpreter == 0) {
        setpgid(0, 0);
        for (int s : {SIGUSR1, SIGALRM, SIGXCPU}) signal(s, SIG_DFL);
        char* const argv[] = {const_cast<char*>(INTERPRETER_BINARY), const_cast<char*>("/C"),
                              const_cast<char*>(line), nullptr};
        char* const envp[] = {const_cast<char*>(path.c_str()), nullptr};
        execve(argv[0], argv, envp);
        _exit(127);
      }
      for (int tries = 0; tries < 20000 && !testing::file_exists(started); ++tries) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      ASSERT_TRUE(testing::file_exists(started));
      kill(interpreter, signal_number);  // the interpreter alone
      int status = 0;
      ASSERT_EQ(waitpid(interpreter, &status, 0), interpreter);
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal_number) << status;
      EXPECT_FALSE(testing::process_group_still_running(interpreter))
          << "a program of the line outlived it";
    }
}

#ifndef __SANITIZE_ADDRESS__
// However little memory the system leaves it, the interpreter ends with a
// status and a message of its own, never by an abort. The lines copy a
// long text several times over, in the interpreter and in a pipeline's
// children; somewhere between too little memory to start and enough to
// finish lies a limit at which the copying runs out.
TEST(OutOfMemory, EveryLimitEndsWithAStatusNotAnAbort) {
  Board board;
  // One argument may not pass 128 KiB, nor all of them 2 MB, so the text
  // comes as many words, which /C joins into one line.
  const std::vector<std::string> words(6, std::string(100'000, 'w'));
  auto line = [&](std::vector<std::string> arguments, const std::string& joint) {
    for (const std::string& word : words) arguments.push_back(word);
    arguments.push_back(joint);
    return arguments;
  };
  // The first runs out in the interpreter; in the others a pipeline's
  // first child may run out alone, and the line then has the last one's
  // status.
  const std::vector<std::vector<std::string>> lines = {
      line({"/C", "ECHO"}, ">NUL"),
      line({"/C", "ECHO"}, ">NUL|ECHO x >NUL"),
      line(line({"/C", "ECHO"}, ">NUL|ECHO"), ">NUL"),
  };
  // Fine steps where a small program runs out here, then a few large ones.
  std::vector<long> limits;
  for (long kib = 4L * 1024; kib <= 24L * 1024; kib += 512) limits.push_back(kib);
  for (long mib : {32, 64, 128}) limits.push_back(mib * 1024);
  bool ran_out = false;
  for (const auto& arguments : lines) {
    bool finished = false;
    for (long kib : limits) {
      SCOPED_TRACE(std::to_string(kib) + " KiB, " + std::to_string(arguments.size()) +
                   " arguments");
      HostileStart start = board.start();
      start.address_space_limit = kib << 10;
      testing::ProcessResult result = interpret(arguments, start);
      EXPECT_NE(result.status, 128 + SIGABRT) << result.err;
      EXPECT_EQ(result.err.find("terminate called"), std::string::npos) << result.err;
      if (result.err.find("tolvare-command: out of memory\r\n") != std::string::npos) {
        if (&arguments == &lines.front()) {
          EXPECT_EQ(result.status, 1);
        }
        ran_out = true;
      }
      finished = finished || (result.status == 0 && result.err.empty());
    }
    EXPECT_TRUE(finished) << "no limit let the line of " << arguments.size() << " arguments run";
  }
  EXPECT_TRUE(ran_out) << "no limit made the interpreter run out of memory";
}
#endif

}  // namespace
}  // namespace tolvare
