// The command runner: which interpreter it starts and how, what it raises,
// and, on the real system, what the started interpreter gets, the order of
// output around it and Ctrl-C while it runs.

#include "command_runner.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>

#include <gtest/gtest.h>

#include "expected_output.h"
#include "posix_launcher.h"
#include "replace_all.h"
#include "run_error.h"
#include "subprocess.h"

namespace tolvare {
namespace {

using testing::ProcessOptions;
using testing::TempDir;

constexpr const char* kOwn = "/own/tolvare-command";

class FakeLauncher : public ProcessLauncher {
 public:
  std::vector<std::string> entries;
  int start_error = 0;
  std::vector<std::vector<std::string>> starts;

  std::vector<std::string_view> environment() override { return {entries.begin(), entries.end()}; }
  int start_and_wait(const std::vector<std::string>& argv, ChildEnd&) override {
    starts.push_back(argv);
    return start_error;
  }
  std::optional<std::string> own_program() override { return std::nullopt; }
  bool is_executable(const std::string&) override { return false; }
};

// The run-time error that running `line` raises, or 0.
int error_of_run(InterpreterRunner& runner, std::string_view line) {
  try {
    runner.run_command(line);
  } catch (const RunError& error) {
    return error.number();
  }
  return 0;
}

struct RunnerCase {
  const char* name;
  std::vector<std::string> environment;
  std::string line;
  int start_error;
  std::optional<std::vector<std::string>> started;  // nullopt: nothing is started
  int error;
};

void PrintTo(const RunnerCase& c, std::ostream* os) { *os << c.name; }

class Runner : public ::testing::TestWithParam<RunnerCase> {};

TEST_P(Runner, StartsTheInterpreterOrRaises) {
  const RunnerCase& c = GetParam();
  FakeLauncher launcher;
  launcher.entries = c.environment;
  launcher.start_error = c.start_error;
  InterpreterRunner runner(launcher, kOwn);
  EXPECT_EQ(error_of_run(runner, c.line), c.error);
  if (c.started) {
    ASSERT_EQ(launcher.starts.size(), 1u);
    EXPECT_EQ(launcher.starts[0], *c.started);
  } else {
    EXPECT_TRUE(launcher.starts.empty());
  }
}

const std::string k124(124, 'x');
const std::string k125(125, 'x');
const std::vector<std::string> kComspec = {"HOME=/home/sysop", "COMSPEC=/opt/cmd"};

INSTANTIATE_TEST_SUITE_P(
    Cases, Runner,
    ::testing::Values(
        RunnerCase{"comspec_gets_slash_c_and_the_line_as_one_argument",
                   kComspec,
                   "ERASE C:\\BBS\\NEWS.ZIP >NUL",
                   0,
                   {{"/opt/cmd", "/C", "ERASE C:\\BBS\\NEWS.ZIP >NUL"}},
                   0},
        RunnerCase{"line_passed_unchanged",
                   kComspec,
                   "  Echo  a ;$(x)|b  ",
                   0,
                   {{"/opt/cmd", "/C", "  Echo  a ;$(x)|b  "}},
                   0},
        RunnerCase{"empty_line_gets_no_argument", kComspec, "", 0, {{"/opt/cmd"}}, 0},
        RunnerCase{"first_comspec_entry_wins",
                   {"COMSPEC=/first", "COMSPEC=/second"},
                   "x",
                   0,
                   {{"/first", "/C", "x"}},
                   0},
        RunnerCase{"comspec_value_used_unchanged",
                   {"COMSPEC= my cmd ="},
                   "x",
                   0,
                   {{" my cmd =", "/C", "x"}},
                   0},
        RunnerCase{"other_spellings_are_not_comspec",
                   {"comspec=/lower", "ComSpec=/mixed", "COMSPEC2=/longer", "XCOMSPEC=/x"},
                   "x",
                   0,
                   {{kOwn, "/C", "x"}},
                   0},
        RunnerCase{"no_comspec_runs_our_own", {}, "x", 0, {{kOwn, "/C", "x"}}, 0},
        RunnerCase{"line_of_124_runs", kComspec, k124, 0, {{"/opt/cmd", "/C", k124}}, 0},
        RunnerCase{"line_of_125_is_error_5_and_starts_nothing", kComspec, k125, 0, std::nullopt,
                   kIllegalFunctionCall},
        RunnerCase{"length_is_checked_before_the_start", kComspec, k125, ENOMEM, std::nullopt,
                   kIllegalFunctionCall},
        RunnerCase{
            "no_memory_is_error_7", kComspec, "x", ENOMEM, {{"/opt/cmd", "/C", "x"}}, kOutOfMemory},
        RunnerCase{"no_processes_is_error_7",
                   kComspec,
                   "x",
                   EAGAIN,
                   {{"/opt/cmd", "/C", "x"}},
                   kOutOfMemory},
        RunnerCase{"missing_file_is_error_5",
                   kComspec,
                   "x",
                   ENOENT,
                   {{"/opt/cmd", "/C", "x"}},
                   kIllegalFunctionCall},
        RunnerCase{"no_permission_is_error_5",
                   kComspec,
                   "x",
                   EACCES,
                   {{"/opt/cmd", "/C", "x"}},
                   kIllegalFunctionCall},
        RunnerCase{"not_a_program_is_error_5",
                   kComspec,
                   "x",
                   ENOEXEC,
                   {{"/opt/cmd", "/C", "x"}},
                   kIllegalFunctionCall},
        RunnerCase{"path_not_a_directory_is_error_5",
                   kComspec,
                   "x",
                   ENOTDIR,
                   {{"/opt/cmd", "/C", "x"}},
                   kIllegalFunctionCall}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Runner, LooksUpComspecAnewForEveryLine) {
  FakeLauncher launcher;
  InterpreterRunner runner(launcher, kOwn);
  runner.run_command("one");
  launcher.entries = {"COMSPEC=/opt/cmd"};
  runner.run_command("two");
  launcher.entries = {};
  runner.run_command("three");
  const std::vector<std::vector<std::string>> expected = {
      {kOwn, "/C", "one"}, {"/opt/cmd", "/C", "two"}, {kOwn, "/C", "three"}};
  EXPECT_EQ(launcher.starts, expected);
}

TEST(OwnInterpreter, BesideTheProgramElseInstalled) {
  TempDir dir;
  const std::string installed = std::string(TOLVARE_LIBEXEC_DIR) + "/tolvare-command";
  testing::write_file(dir / "build/tolvare-command", "");
  chmod((dir / "build/tolvare-command").c_str(), 0755);
  testing::write_file(dir / "plain/tolvare-command", "");  // not executable
  struct Case {
    std::string executable;
    std::string expected;
  };
  const Case cases[] = {
      {dir / "build/tolvare", dir / "build/tolvare-command"},
      {dir / "plain/tolvare", installed},
      {dir / "elsewhere/tolvare", installed},
  };
  PosixLauncher launcher;
  for (const Case& c : cases) EXPECT_EQ(locate_own_interpreter(c.executable, launcher), c.expected);
}

// ---- On the real system, through command_runner_probe ----

// The probe marks no location: its reports name address 0000:0000.
std::string report(const char* text) { return testing::report(text, "0000:0000"); }

struct BoardFile {
  std::string path;
  std::string bytes;
  mode_t mode = 0644;
};

struct ProbeCase {
  const char* name;
  std::vector<std::string> environment;  // added to the test's, without COMSPEC
  std::vector<BoardFile> files;
  bool own_copy;  // run a copy of the probe in the board, with the recorder as tolvare-command
  std::vector<std::string> lines;
  std::string input;
  std::string out;  // {recorder} and {board} stand for their paths
  int status;
  std::vector<std::string> absent;  // files in the board that must not exist afterwards
};

void PrintTo(const ProbeCase& c, std::ostream* os) { *os << c.name; }

class Probe : public ::testing::TestWithParam<ProbeCase> {};

TEST_P(Probe, Run) {
  const ProbeCase& c = GetParam();
  TempDir dir;
  const std::string board = std::filesystem::canonical(dir.path()).string();
  auto expand = [&](const std::string& text) {
    return testing::replace_all(testing::replace_all(text, "{recorder}", RECORDER_BINARY),
                                "{board}", board);
  };
  for (const BoardFile& file : c.files) {
    testing::write_file(board + "/" + file.path, expand(file.bytes));
    chmod((board + "/" + file.path).c_str(), file.mode);
  }
  std::string probe = RUNNER_PROBE_BINARY;
  if (c.own_copy) {
    std::filesystem::copy_file(probe, board + "/probe");
    std::filesystem::copy_file(RECORDER_BINARY, board + "/tolvare-command");
    probe = board + "/probe";
  }
  ProcessOptions options;
  options.cwd = board;
  options.input = c.input;
  options.env = testing::environment_without({"COMSPEC", "TOLVARE_TEST_MARK"});
  for (const std::string& entry : c.environment) options.env->push_back(expand(entry));
  std::vector<std::string> argv = {probe};
  argv.insert(argv.end(), c.lines.begin(), c.lines.end());
  testing::ProcessResult result = testing::run_process(argv, options);
  EXPECT_EQ(result.out, expand(c.out));
  EXPECT_EQ(result.status, c.status);
  for (const std::string& path : c.absent) {
    EXPECT_FALSE(testing::file_exists(board + "/" + path)) << path;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Probe,
    ::testing::Values(
        ProbeCase{"argument_vector",
                  {"COMSPEC={recorder}"},
                  {},
                  false,
                  {"ERASE C:\\X.ZIP >NUL", ""},
                  "",
                  "line 1\r\n[{recorder}][/C][ERASE C:\\X.ZIP >NUL]\n"
                  "line 2\r\n[{recorder}]\n"
                  "done\r\n",
                  0,
                  {}},
        ProbeCase{"inherits_environment_directory_and_input",
                  {"COMSPEC={recorder}", "TOLVARE_TEST_MARK=from the run"},
                  {},
                  false,
                  {"WHERE STDIN"},
                  "typed keys\n",
                  "line 1\r\n[{recorder}][/C][WHERE STDIN]\n"
                  "cwd=[{board}]\nmark=[from the run]\nstdin=[typed keys\n]\n"
                  "done\r\n",
                  0,
                  {}},
        ProbeCase{"status_of_the_interpreter_is_never_looked_at",
                  {"COMSPEC={recorder}"},
                  {},
                  false,
                  {"EXIT=3", "EXIT=255"},
                  "",
                  "line 1\r\n[{recorder}][/C][EXIT=3]\n"
                  "line 2\r\n[{recorder}][/C][EXIT=255]\n"
                  "done\r\n",
                  0,
                  {}},
        ProbeCase{"line_of_125_ends_the_run_after_124_ran",
                  {"COMSPEC={recorder}"},
                  {},
                  false,
                  {std::string(124, 'a'), std::string(125, 'b'), "never"},
                  "",
                  "line 1\r\n[{recorder}][/C][" + std::string(124, 'a') + "]\n" + "line 2\r\n" +
                      report("Illegal function call"),
                  5,
                  {}},
        ProbeCase{"comspec_naming_a_missing_file",
                  {"COMSPEC={board}/missing/COMMAND.COM"},
                  {},
                  false,
                  {"x", "never"},
                  "",
                  "line 1\r\n" + report("Illegal function call"),
                  5,
                  {}},
        ProbeCase{"comspec_naming_a_directory",
                  {"COMSPEC={board}"},
                  {},
                  false,
                  {"x"},
                  "",
                  "line 1\r\n" + report("Illegal function call"),
                  5,
                  {}},
        ProbeCase{"comspec_naming_a_file_without_execute_permission",
                  {"COMSPEC={board}/cmd"},
                  {{"cmd", "#!/bin/sh\ntouch {board}/ran\n", 0644}},
                  false,
                  {"x"},
                  "",
                  "line 1\r\n" + report("Illegal function call"),
                  5,
                  {"ran"}},
        ProbeCase{"comspec_naming_a_script_without_interpreter_line_never_reaches_a_shell",
                  {"COMSPEC={board}/cmd"},
                  {{"cmd", "touch {board}/ran\n", 0755}},
                  false,
                  {"x"},
                  "",
                  "line 1\r\n" + report("Illegal function call"),
                  5,
                  {"ran"}},
        // An empty COMSPEC names no program: it counts as unset.
        ProbeCase{"empty_comspec_is_as_if_unset_and_ours_runs_the_line",
                  {"COMSPEC="},
                  {},
                  true,
                  {"x"},
                  "",
                  "line 1\r\n[{board}/tolvare-command][/C][x]\ndone\r\n",
                  0,
                  {}},
        ProbeCase{"lower_case_comspec_is_not_used_and_ours_is_found_beside_the_program",
                  {"comspec={recorder}"},
                  {},
                  true,
                  {"ECHO x"},
                  "",
                  "line 1\r\n[{board}/tolvare-command][/C][ECHO x]\ndone\r\n",
                  0,
                  {}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- The real tolvare ----

// Short values, so that every line stays well within the limit.
const std::string kSettings = "Board\r\ntext\r\nfiles\r\nutil\r\nNEWS\r\n";

testing::ProcessResult run_tolvare(const TempDir& board, std::vector<std::string> env) {
  testing::write_file(board / "TOLVARE.CFG", kSettings);
  std::filesystem::create_directories(board / "text");
  std::filesystem::create_directories(board / "files");
  ProcessOptions options;
  options.cwd = board.path();
  options.env = testing::environment_without({"COMSPEC"});
  options.env->insert(options.env->end(), env.begin(), env.end());
  return testing::run_process({TOLVARE_BINARY}, options);
}

TEST(TolvareRun, EachProgressLineStandsBeforeItsCommandsOutput) {
  TempDir board;
  testing::ProcessResult result = run_tolvare(board, {std::string("COMSPEC=") + RECORDER_BINARY});
  // Each line's own text does not matter here, only where its output stands.
  const std::string child = std::string("[") + RECORDER_BINARY + "][/C][";
  std::string out = result.out;
  for (std::size_t at; (at = out.find(child)) != std::string::npos;) {
    out.replace(at, out.find('\n', at) + 1 - at, "<child>");
  }
  EXPECT_EQ(out, testing::kBanner +
                     "\r\nHousekeeping...\r\n<child>"
                     "\r\nZIPping bulletins menu...\r\n<child>"
                     "\r\nAdding ASCII bulletins...\r\n<child>"
                     "\r\nAdding comment, and adding ANSI bulletins...\r\n<child>"
                     "\r\nAdding README.NOW...\r\n<child><child>"
                     "\r\nDONE!!!\r\n");
  EXPECT_EQ(result.status, 0);
}

TEST(TolvareRun, WithoutComspecOurInterpreterBesideTolvareCarriesOutTheLines) {
  TempDir board;
  testing::ProcessResult result = run_tolvare(board, {});
  // The old archive isn't there (ERASE says so on its output, which goes to
  // NUL), and neither is the archiver: line 2 fails, and the run stops there.
  EXPECT_EQ(result.err,
            "Bad command or file name\r\n"
            "tolvare: running command line 2: the archiver was not found at " +
                std::filesystem::canonical(board.path()).string() +
                "\\util\\PKZIP: no program PKZIP, in any letter case, in the archiver "
                "directory of line 4 of TOLVARE.CFG (Bad command or file name) (status 127)\n");
  EXPECT_NE(result.out.find("File not found in module TOLVARE  at address 0004:0002"),
            std::string::npos);
  EXPECT_EQ(result.out.find("DONE!!!"), std::string::npos);
  EXPECT_EQ(result.status, 53);
}

// ---- Ctrl-C and Ctrl-\ while a command runs ----

struct Started {
  pid_t pid = -1;
  int out = -1;
};

// The probe in a process group of its own, as a terminal's foreground job.
Started start_probe_group(const std::vector<std::string>& lines) {
  int fds[2];
  if (pipe(fds) != 0) ADD_FAILURE() << "pipe";
  std::vector<std::string> argv = {RUNNER_PROBE_BINARY};
  argv.insert(argv.end(), lines.begin(), lines.end());
  std::vector<char*> args;
  for (std::string& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  const std::string comspec = std::string("COMSPEC=") + RECORDER_BINARY;
  Started started;
  started.pid = fork();
  if (started.pid == 0) {
    setpgid(0, 0);
    struct rlimit no_core = {0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    dup2(fds[1], 1);
    close(fds[0]);
    close(fds[1]);
    putenv(const_cast<char*>(comspec.c_str()));
    execv(args[0], args.data());
    _exit(127);
  }
  setpgid(started.pid, started.pid);
  close(fds[1]);
  started.out = fds[0];
  return started;
}

// Reads until `wanted` has arrived (or the end); returns what was read.
std::string read_until(int fd, const std::string& wanted) {
  std::string bytes;
  char buffer[256];
  while (wanted.empty() || bytes.find(wanted) == std::string::npos) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    bytes.append(buffer, static_cast<size_t>(n));
  }
  return bytes;
}

// A break key ends the command and then the run, with the status a shell
// gives the command: the next line never runs.
TEST(KeyboardSignals, EndTheCommandAndTheRun) {
  for (int signal_number : {SIGINT, SIGQUIT}) {
    Started probe = start_probe_group({"WAIT", "after"});
    std::string out = read_until(probe.out, "waiting\n");
    ASSERT_NE(out.find("waiting\n"), std::string::npos) << signal_number;
    kill(-probe.pid, signal_number);
    out += read_until(probe.out, "");
    close(probe.out);
    int status = 0;
    waitpid(probe.pid, &status, 0);
    const std::string recorder = RECORDER_BINARY;
    EXPECT_EQ(out, "line 1\r\n[" + recorder + "][/C][WAIT]\nwaiting\n") << signal_number;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 128 + signal_number) << signal_number;
  }
}

}  // namespace
}  // namespace tolvare
