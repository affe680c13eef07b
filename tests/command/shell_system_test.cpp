// The interpreter under a fake of its system (faulty_shell_system.h): a
// failure injected into one call of the seam must reach what the user
// sees, name resolution included. Each case is a row: the files a scratch
// directory starts with, the line, the faults, what standard output and
// standard error must hold, the status and the files afterwards. Names in a
// line are absolute ({board} is the scratch directory), since the test
// runs in a directory of its own.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>

#include <gtest/gtest.h>

#include "faulty_shell_system.h"
#include "interpreter.h"
#include "replace_all.h"
#include "subprocess.h"

namespace tolvare {
namespace {

using testing::FaultyShellSystem;
using Call = FaultyShellSystem::Call;
using Fault = FaultyShellSystem::Fault;

// A file to create under the scratch directory before the run. The path may lead through
// directories, such as Files/News.Zip; no test here makes those itself, so write_file has to.
struct SeamFile {
  std::string path;
  std::string bytes;
  // Permission bits set after the file is written. Rows use 0755 for a program to start and 0444
  // for a file that ERASE must refuse to delete.
  mode_t mode = 0644;
};

// A file that must hold `bytes` afterwards, or, with none, must not exist.
struct ExpectedFile {
  // Relative to the scratch directory and spelled as on disk. {board} is not replaced here, and
  // the spelling matters because rows deliberately write another case in the line.
  std::string path;
  // An empty string is not the same as none: it demands a file that exists with no bytes in it.
  std::optional<std::string> bytes;
};

// Rows fill this by position, so a field added or moved in the middle shifts the values of the
// rows below. The last two fields have defaults, which lets rows that read no input stop at
// expected_files.
struct SeamCase {
  // Becomes the last part of the test's name, so it must be made of letters, digits and
  // underscores and be unique within its suite; GoogleTest rejects other names.
  const char* name;
  std::vector<SeamFile> files;
  std::string line;
  // A fault names the call and the errno it fails with. Two further numbers give the first and
  // last call to fail, counted from 1: {2, 2} fails the second call alone.
  std::vector<Fault> faults;
  std::string out;
  std::string err;
  int status;
  std::vector<ExpectedFile> expected_files;
  std::string input = "";  // standard input
  // When false, ERASE of a whole directory must answer its own question with N. The row for this
  // offers "y" as input and makes reads fail, so an attempt to read would show up as an error or a
  // deleted file.
  bool terminal = false;   // whether standard input is a terminal
};

// GoogleTest finds this by argument-dependent lookup and shows the row's name; without it a
// failing row would be printed as the raw bytes of the struct.
void PrintTo(const SeamCase& c, std::ostream* os) { *os << c.name; }

// Applied to the line and to both expected outputs, since messages repeat paths. With a board of
// /tmp/b, "DEL {board}/A.TXT" becomes "DEL /tmp/b/A.TXT".
std::string with_board(const std::string& text, const std::string& board) {
  return testing::replace_all(text, "{board}", board);
}

class Seam : public ::testing::TestWithParam<SeamCase> {};

TEST_P(Seam, Run) {
  const SeamCase& c = GetParam();
  testing::TempDir board;
  for (const SeamFile& file : c.files) {
    testing::write_file(board / file.path, file.bytes);
    // Done after writing, so that a 0444 file can still be filled, and by chmod so that the umask
    // cannot alter the mode a row asks for.
    chmod((board / file.path).c_str(), file.mode);
  }
  // The faults, input and terminal flag must all be in place before the interpreter runs, as it
  // gets the system by reference and uses it at once.
  FaultyShellSystem system(c.faults);
  system.input = c.input;
  system.input_is_terminal = c.terminal;
  int status = run_interpreter({"/C", with_board(c.line, board.path())}, system);
  // These checks are EXPECT, not ASSERT, so one run shows every difference of a row: output,
  // errors, status and files together.
  EXPECT_EQ(system.out(), with_board(c.out, board.path()));
  EXPECT_EQ(system.err(), with_board(c.err, board.path()));
  EXPECT_EQ(status, c.status);
  for (const ExpectedFile& expected : c.expected_files) {
    std::optional<std::string> found = testing::read_file(board / expected.path);
    if (!expected.bytes) {
      EXPECT_FALSE(found.has_value()) << expected.path << " should not exist";
    } else {
      // Compares two optionals, so a missing file fails here as well, even when the expected bytes
      // are empty.
      EXPECT_EQ(found, expected.bytes) << expected.path;
    }
  }
}

// The errno shows in the pattern row as "Input/output error", but the name resolution rows expect
// a plain "Path not found": there a failed listing just means that no other spelling is found.
const Fault kNoListing{Call::kListDirectory, EIO};
// No errno is given because the rows expect "Invalid drive name" and no system error text.
const Fault kNoCurrentDirectory{Call::kCurrentDirectory};

// The first three rows belong together: files\NEWS.ZIP reaches Files/News.Zip only through the
// directory listing, while an exact spelling must work without it. Out/keep is there to make the
// directory Out, which the line writes as out. In "x \r\n" the blank before the > is part of what
// ECHO writes. The last row has an executable program, yet failing to learn its attributes must
// end like a program not found, with 127.
INSTANTIATE_TEST_SUITE_P(
    NameResolution, Seam,
    ::testing::Values(SeamCase{"erase_finds_a_directory_of_another_case",
                               {{"Files/News.Zip", "zip"}},
                               "ERASE {board}/files\\NEWS.ZIP",
                               {},
                               "",
                               "",
                               0,
                               {{"Files/News.Zip", std::nullopt}}},
                      SeamCase{"erase_without_the_directory_listing_finds_no_other_case",
                               {{"Files/News.Zip", "zip"}},
                               "ERASE {board}/files\\NEWS.ZIP",
                               {kNoListing},
                               "",
                               "Path not found\r\n",
                               1,
                               {{"Files/News.Zip", "zip"}}},
                      SeamCase{"erase_without_the_listing_still_finds_the_exact_spelling",
                               {{"files/NEWS.ZIP", "zip"}},
                               "ERASE {board}/files\\NEWS.ZIP",
                               {kNoListing},
                               "",
                               "",
                               0,
                               {{"files/NEWS.ZIP", std::nullopt}}},
                      SeamCase{"redirection_without_the_directory_listing",
                               {{"Out/keep", ""}},
                               "ECHO x >{board}/out\\FILE.TXT",
                               {kNoListing},
                               "",
                               "tolvare-command: {board}/out\\FILE.TXT: Path not found\r\n",
                               1,
                               {{"Out/FILE.TXT", std::nullopt}}},
                      SeamCase{"erase_when_the_current_directory_is_gone",
                               {},
                               "ERASE NEWS.ZIP",
                               {kNoCurrentDirectory},
                               "",
                               "Invalid drive name\r\n",
                               1,
                               {}},
                      SeamCase{"redirection_when_the_current_directory_is_gone",
                               {},
                               "ECHO x >out.txt",
                               {kNoCurrentDirectory},
                               "",
                               "tolvare-command: out.txt: Invalid drive name\r\n",
                               1,
                               {}},
                      SeamCase{"an_absolute_name_needs_no_current_directory",
                               {},
                               "ECHO x >{board}/out.txt",
                               {kNoCurrentDirectory},
                               "",
                               "",
                               0,
                               {{"out.txt", "x \r\n"}}},
                      SeamCase{"program_search_when_the_system_will_not_say_what_a_file_is",
                               {{"bin/prog", "#!/bin/sh\n", 0755}},
                               "{board}/bin/prog",
                               {{Call::kFileAttributes, EACCES}},
                               "",
                               "Bad command or file name\r\n",
                               127,
                               {}}),
    [](const auto& info) { return std::string(info.param.name); });

// A refused unlink is an error with status 1 and shows A.TXT as typed, not a.txt as found. ENOENT
// from the same call counts as finding nothing: the message goes to standard output and the status
// is 0. The file is still there afterwards because the fake fails the call without carrying it
// out. For a pattern, the directory that could not be listed is named instead.
INSTANTIATE_TEST_SUITE_P(
    Erase, Seam,
    ::testing::Values(SeamCase{"a_failed_unlink_is_reported_with_the_name_as_written",
                               {{"a.txt", "a"}},
                               "DEL {board}/A.TXT",
                               {{Call::kRemoveFile, EACCES}},
                               "",
                               "tolvare-command: {board}/A.TXT: Permission denied\r\n",
                               1,
                               {{"a.txt", "a"}}},
                      SeamCase{"a_file_gone_before_its_unlink_is_not_found",
                               {{"a.txt", "a"}},
                               "DEL {board}/a.txt",
                               {{Call::kRemoveFile, ENOENT}},
                               "File not found\r\n",
                               "",
                               0,
                               {{"a.txt", "a"}}},
                      SeamCase{"a_directory_that_cannot_be_listed_for_a_pattern",
                               {{"d/a.txt", "a"}},
                               "ERASE {board}/d/*.TXT",
                               {kNoListing},
                               "",
                               "tolvare-command: {board}/d: Input/output error\r\n",
                               1,
                               {{"d/a.txt", "a"}}}),
    [](const auto& info) { return std::string(info.param.name); });

// The write fault is limited to the first call so that the report of it can still be written. A
// failed close gives status 1 even though the bytes are already in the file, and a failed open
// must leave no file behind. NUL is opened through a call of its own, kOpenDevice, so a fault on
// kOpenFile would not touch it.
INSTANTIATE_TEST_SUITE_P(
    Streams, Seam,
    ::testing::Values(SeamCase{"echo_reports_a_failed_write",
                               {},
                               "ECHO x",
                               {{Call::kWrite, ENOSPC, 1, 1}},
                               "",
                               "tolvare-command: ECHO: No space left on device\r\n",
                               1,
                               {}},
                      SeamCase{"a_failed_close_of_the_output_is_reported",
                               {},
                               "ECHO x >{board}/out.txt",
                               {{Call::kClose, EIO}},
                               "",
                               "tolvare-command: {board}/out.txt: Input/output error\r\n",
                               1,
                               {{"out.txt", "x \r\n"}}},
                      SeamCase{"an_output_file_that_cannot_be_opened",
                               {},
                               "ECHO x >{board}/out.txt",
                               {{Call::kOpenFile, EROFS}},
                               "",
                               "tolvare-command: {board}/out.txt: Read-only file system\r\n",
                               1,
                               {{"out.txt", std::nullopt}}},
                      SeamCase{"nul_that_cannot_be_opened",
                               {},
                               "ECHO x >NUL",
                               {{Call::kOpenDevice, ENXIO}},
                               "",
                               "tolvare-command: NUL: No such device or address\r\n",
                               1,
                               {}}),
    [](const auto& info) { return std::string(info.param.name); });

// A program that is found but cannot be started gives 1, unlike the 127 of one not found. The
// pipeline row checks an order: the pipe must be made before the first command's redirection is
// opened, or a.txt would exist.
INSTANTIATE_TEST_SUITE_P(
    Processes, Seam,
    ::testing::Values(SeamCase{"a_program_without_a_process",
                               {{"bin/prog", "#!/bin/sh\n", 0755}},
                               "{board}/bin/prog",
                               {{Call::kStartProgram, EAGAIN}},
                               "",
                               "tolvare-command: fork: Resource temporarily unavailable\r\n",
                               1,
                               {}},
                      SeamCase{"a_pipeline_without_a_pipe_starts_nothing",
                               {},
                               "ECHO a >{board}/a.txt|ECHO b",
                               {{Call::kMakePipe, EMFILE}},
                               "",
                               "tolvare-command: pipe: Too many open files\r\n",
                               1,
                               {{"a.txt", std::nullopt}}}),
    [](const auto& info) { return std::string(info.param.name); });

// Shown once, however often the question is repeated. Both a directory name and *.* lead to it,
// and a yes deletes the files directly in the directory but keeps d/sub/c.txt.
const std::string kWarning = "All files in directory will be deleted!\r\n";
// Has no line end, since the user's own Enter supplies it at a terminal. At the end of input the
// interpreter must therefore add "\r\n" itself. The input "maybe\n\n N\n" takes three questions: a
// word that is neither, an empty line, then an N accepted despite its leading blank.
const std::string kQuestion = "Are you sure (Y/N)?";

// A terminal on standard input is asked, on standard error.
INSTANTIATE_TEST_SUITE_P(
    EraseAtATerminal, Seam,
    ::testing::Values(SeamCase{"asked_again_until_y_or_n",
                               {{"d/a.txt", "a"}},
                               "ERASE {board}/d",
                               {},
                               "",
                               kWarning + kQuestion + kQuestion + kQuestion,
                               0,
                               {{"d/a.txt", "a"}},
                               "maybe\n\n N\n",
                               true},
                      SeamCase{"yes_erases_the_files_of_the_directory",
                               {{"d/a.txt", "a"}, {"d/sub/c.txt", "c"}},
                               "ERASE {board}/D",
                               {},
                               "",
                               kWarning + kQuestion,
                               0,
                               {{"d/a.txt", std::nullopt}, {"d/sub/c.txt", "c"}},
                               "Yes\n",
                               true},
                      SeamCase{"the_end_of_input_is_no",
                               {{"d/a.txt", "a"}},
                               "ERASE {board}/d/*.*",
                               {},
                               "",
                               kWarning + kQuestion + "\r\n",
                               0,
                               {{"d/a.txt", "a"}},
                               "",
                               true},
                      SeamCase{"the_question_is_not_sent_to_nul_with_the_output",
                               {{"d/a.txt", "a"}},
                               "ERASE {board}/d >NUL",
                               {},
                               "",
                               kWarning + kQuestion,
                               0,
                               {{"d/a.txt", std::nullopt}},
                               "y\n",
                               true},
                      SeamCase{"yes_keeps_the_read_only_files",
                               {{"d/a.txt", "a", 0444}, {"d/b.txt", "b"}},
                               "ERASE {board}/d",
                               {},
                               "",
                               kWarning + kQuestion +
                                   "tolvare-command: {board}/d/a.txt: Access denied\r\n",
                               1,
                               {{"d/a.txt", "a"}, {"d/b.txt", std::nullopt}},
                               "y\n",
                               true},
                      SeamCase{"input_that_is_no_terminal_is_not_read",
                               {{"d/a.txt", "a"}},
                               "ERASE {board}/d",
                               {{Call::kRead, EIO}},
                               "",
                               kWarning + kQuestion + "N\r\n",
                               0,
                               {{"d/a.txt", "a"}},
                               "y\n",
                               false}),
    [](const auto& info) { return std::string(info.param.name); });

// Which file of a pattern is deleted second is the directory's order: the
// one whose unlink fails is named, and only that one stays.
TEST(SeamErase, APatternReportsTheOneFileWhoseUnlinkFailedAndDeletesTheRest) {
  testing::TempDir board;
  // Three files put one deletion before the failing one and one after it, which shows that the run
  // carries on past a failure.
  for (const char* name : {"a.txt", "b.txt", "c.txt"})
    testing::write_file(board / "d/" + name, "x");
  FaultyShellSystem system({{Call::kRemoveFile, EBUSY, 2, 2}});
  EXPECT_EQ(run_interpreter({"/C", "ERASE " + board.path() + "/D/*.TXT"}, system), 1);
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(board / "d")) {
    left.push_back(entry.path().filename().string());
  }
  // ASSERT, because left[0] is read next and would not exist in an empty vector.
  ASSERT_EQ(left.size(), 1u);
  // With a pattern the report uses the names found on disk, hence the lower-case d, unlike a
  // single name, which is shown as typed.
  EXPECT_EQ(system.err(),
            "tolvare-command: " + board.path() + "/d/" + left[0] + ": Device or resource busy\r\n");
  // One call for each file: the failed unlink is neither retried nor the end of the loop.
  EXPECT_EQ(system.calls(Call::kRemoveFile), 3);
}

// A stream that already is the standard descriptor it goes to, as a pipe
// end opened while that descriptor was closed would be, must still reach
// the program, although it was opened close-on-exec.
TEST(PosixShellSystem, AStreamAlreadyOnItsStandardDescriptorReachesTheProgram) {
  testing::TempDir board;
  // Asks for a number of at least 3, so the copy cannot land on a standard descriptor, and
  // close-on-exec keeps it out of the started program.
  int saved_input = fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3);
  int ends[2];
  ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
  // dup3 and not dup2, which would clear close-on-exec on descriptor 0 and leave the test proving
  // nothing.
  ASSERT_EQ(dup3(ends[0], STDIN_FILENO, O_CLOEXEC), STDIN_FILENO);
  close(ends[0]);
  // Four bytes fit in the pipe's buffer, so this does not block although nobody is reading yet.
  ASSERT_EQ(write(ends[1], "data", 4), 4);
  // The write end must be closed before the program runs; while it stays open here, the program
  // would never see the end of its input and the wait below would hang.
  close(ends[1]);
  int output = open((board / "out.txt").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);

  PosixShellSystem system;
  // The three numbers are the streams for standard input, output and error. Duplicating 0 onto 0
  // changes nothing and leaves close-on-exec set, so start_program has to clear the flag itself;
  // output, being on another number, takes the ordinary way.
  Started started = system.start_program(RECORDER_BINARY, {"prog", "STDIN"}, {0, output, 2});
  ProcessEnd end;
  // Waits only for a program that started; -1 marks that no wait took place.
  int waited = started.error == 0 ? system.wait(started.process, end) : -1;
  // Restored before the first ASSERT below, which returns from the test at once and would leave
  // later tests with the pipe as their standard input.
  dup2(saved_input, STDIN_FILENO);
  close(saved_input);
  close(output);

  ASSERT_EQ(started.error, 0);
  EXPECT_EQ(waited, 0);
  EXPECT_EQ(end.exit_status, 0);
  // "data" in the recorded text is the proof that descriptor 0 survived the exec; the first line
  // shows the arguments, with "prog" as the program's own name.
  EXPECT_EQ(testing::read_file(board / "out.txt"), "[prog][STDIN]\nstdin=[data]\n");
}

}  // namespace
}  // namespace tolvare
