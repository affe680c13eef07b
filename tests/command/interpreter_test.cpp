// The command interpreter, tolvare-command, end to end: each case is a row
// of data: the files a scratch directory starts with, the programs in it
// (copies of the recorder), the arguments and input, what standard output
// and standard error must hold, the exit status, and the files afterwards.

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <optional>

#include <gtest/gtest.h>

#include "replace_all.h"
#include "subprocess.h"

namespace tolvare {
namespace {

using testing::ProcessOptions;
using testing::replace_all;
using testing::TempDir;

struct BoardFile {
  std::string path;
  std::string bytes;
  mode_t mode = 0644;
  std::string link_to = "";  // when set, a symbolic link to this instead of a file
};

// A file that must hold `bytes` afterwards, or, with none, must not exist.
struct ExpectedFile {
  std::string path;
  std::optional<std::string> bytes;
};

struct InterpreterCase {
  const char* name;
  std::vector<BoardFile> files;
  std::vector<std::string> programs;  // paths where the recorder is placed
  std::vector<std::string> arguments;
  std::string input;
  std::string out;
  std::string err;
  int status;
  std::vector<ExpectedFile> expected_files;
  std::string path = "{board}/bin";  // the value of PATH; {board} is the scratch directory
};

void PrintTo(const InterpreterCase& c, std::ostream* os) { *os << c.name; }

// How the rule's messages name the account the test runs as.
std::string own_account() {
  const passwd* entry = getpwuid(geteuid());
  return "user " + (entry != nullptr ? std::string(entry->pw_name) : std::to_string(geteuid()));
}

std::vector<std::string> slash_c(const std::string& line) { return {"/C", line}; }

class Interpreter : public ::testing::TestWithParam<InterpreterCase> {};

TEST_P(Interpreter, Run) {
  const InterpreterCase& c = GetParam();
  TempDir board;
  std::filesystem::create_directories(board / "bin");
  for (const BoardFile& file : c.files) {
    if (!file.link_to.empty()) {
      std::filesystem::create_symlink(file.link_to, board / file.path);
      continue;
    }
    testing::write_file(board / file.path, file.bytes);
    chmod((board / file.path).c_str(), file.mode);
  }
  for (const std::string& program : c.programs) {
    std::filesystem::create_directories(std::filesystem::path(board / program).parent_path());
    std::filesystem::copy_file(RECORDER_BINARY, board / program);
  }
  ProcessOptions options;
  options.cwd = board.path();
  options.input = c.input;
  options.env = testing::environment_without({"PATH"});
  options.env->push_back("PATH=" + replace_all(c.path, "{board}", board.path()));
  std::vector<std::string> argv = {INTERPRETER_BINARY};
  argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
  testing::ProcessResult result = testing::run_process(argv, options);
  EXPECT_EQ(result.out, c.out);
  EXPECT_EQ(result.err,
            replace_all(replace_all(c.err, "{board}", board.path()), "{owner}", own_account()));
  EXPECT_EQ(result.status, c.status);
  for (const ExpectedFile& expected : c.expected_files) {
    std::optional<std::string> found = testing::read_file(board / expected.path);
    if (!expected.bytes) {
      EXPECT_FALSE(found.has_value()) << expected.path << " should not exist";
    } else {
      EXPECT_EQ(found, expected.bytes) << expected.path;
    }
  }
}

const std::string kComment = "*** Made using TOLVARE V1.0 ***";
const std::string kBad = "Bad command or file name\r\n";
// The question as a run without a terminal shows it, answered no.
const std::string kUnasked = "All files in directory will be deleted!\r\nAre you sure (Y/N)?N\r\n";

INSTANTIATE_TEST_SUITE_P(
    Echo, Interpreter,
    ::testing::Values(
        InterpreterCase{
            "into_a_pipe_gives_the_text_and_cr_lf",
            {},
            {"bbs/util/pkzip"},
            slash_c("ECHO " + kComment + "|bbs\\util\\PKZIP files\\NEWS -Z STDIN"),
            "",
            "[bbs\\util\\PKZIP][files\\NEWS][-Z][STDIN]\nstdin=[" + kComment + "\r\n]\n",
            "",
            0,
            {}},
        InterpreterCase{
            "alone_shows_the_state", {}, {}, slash_c("ECHO"), "", "ECHO is on\r\n", "", 0, {}},
        InterpreterCase{"blanks_alone_show_the_state",
                        {},
                        {},
                        slash_c("echo   "),
                        "",
                        "ECHO is on\r\n",
                        "",
                        0,
                        {}},
        InterpreterCase{"dot_gives_an_empty_line", {}, {}, slash_c("ECHO."), "", "\r\n", "", 0, {}},
        InterpreterCase{"dot_then_text", {}, {}, slash_c("Echo.text"), "", "text\r\n", "", 0, {}},
        InterpreterCase{"keeps_blanks_after_the_one_blank",
                        {},
                        {},
                        slash_c("ECHO  two  blanks "),
                        "",
                        " two  blanks \r\n",
                        "",
                        0,
                        {}},
        InterpreterCase{"tab_after_the_word", {}, {}, slash_c("ECHO\tx"), "", "x\r\n", "", 0, {}},
        InterpreterCase{"off_is_remembered_for_the_next_line",
                        {},
                        {},
                        {},
                        "ECHO OFF\nECHO\nECHO on\nECHO\n",
                        "ECHO is off\r\nECHO is on\r\n",
                        "",
                        0,
                        {}},
        InterpreterCase{"to_nul_shows_nothing_and_makes_no_file",
                        {},
                        {},
                        slash_c("ECHO hidden >NUL"),
                        "",
                        "",
                        "",
                        0,
                        {{"NUL", std::nullopt}, {"nul", std::nullopt}}},
        InterpreterCase{"to_nul_in_lower_case_without_blank",
                        {},
                        {},
                        slash_c("ECHO hidden>nul"),
                        "",
                        "",
                        "",
                        0,
                        {{"NUL", std::nullopt}, {"nul", std::nullopt}}}),
    [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Redirection, Interpreter,
    ::testing::Values(InterpreterCase{"last_output_wins_and_blanks_before_signs_stay",
                                      {},
                                      {},
                                      slash_c("ECHO a >one.txt >two.txt"),
                                      "",
                                      "",
                                      "",
                                      0,
                                      {{"one.txt", std::nullopt}, {"two.txt", "a  \r\n"}}},
                      InterpreterCase{"append",
                                      {{"out.txt", "x\r\n"}},
                                      {},
                                      slash_c("ECHO y>>out.txt"),
                                      "",
                                      "",
                                      "",
                                      0,
                                      {{"out.txt", "x\r\ny\r\n"}}},
                      InterpreterCase{"replace",
                                      {{"out.txt", "old contents\r\n"}},
                                      {},
                                      slash_c("ECHO y>out.txt"),
                                      "",
                                      "",
                                      "",
                                      0,
                                      {{"out.txt", "y\r\n"}}},
                      InterpreterCase{"input_from_a_file",
                                      {{"in.txt", "data"}},
                                      {"bin/prog"},
                                      slash_c("prog STDIN <in.txt"),
                                      "",
                                      "[prog][STDIN]\nstdin=[data]\n",
                                      "",
                                      0,
                                      {}},
                      InterpreterCase{"directories_found_in_any_case",
                                      {{"Board/Files/keep", ""}},
                                      {},
                                      slash_c("ECHO z >board\\files\\OUT.TXT"),
                                      "",
                                      "",
                                      "",
                                      0,
                                      {{"Board/Files/OUT.TXT", "z \r\n"}}},
                      InterpreterCase{"only_a_redirection_makes_an_empty_file",
                                      {},
                                      {},
                                      slash_c(">made.txt"),
                                      "",
                                      "",
                                      "",
                                      0,
                                      {{"made.txt", ""}}},
                      InterpreterCase{"output_into_a_missing_directory",
                                      {},
                                      {},
                                      slash_c("ECHO a >nodir\\x.txt"),
                                      "",
                                      "",
                                      "tolvare-command: nodir\\x.txt: Path not found\r\n",
                                      1,
                                      {}},
                      InterpreterCase{"input_from_a_missing_file_runs_nothing",
                                      {},
                                      {"bin/prog"},
                                      slash_c("prog STDIN <missing.txt"),
                                      "",
                                      "",
                                      "tolvare-command: missing.txt: No such file or directory\r\n",
                                      1,
                                      {}}),
    [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Erase, Interpreter,
    ::testing::Values(
        InterpreterCase{"missing_file_says_so_on_standard_error",
                        {},
                        {},
                        slash_c("ERASE files\\NEWS.ZIP >NUL"),
                        "",
                        "",
                        "Path not found\r\n",
                        1,
                        {}},
        // Finding no file is no failure, and is said on the output, which
        // >NUL hides.
        InterpreterCase{"missing_file_in_an_existing_directory",
                        {{"files/other.zip", ""}},
                        {},
                        slash_c("ERASE files\\NEWS.ZIP >NUL"),
                        "",
                        "",
                        "",
                        0,
                        {{"files/other.zip", ""}}},
        InterpreterCase{"file_found_in_any_case",
                        {{"Files/News.Zip", "zip"}},
                        {},
                        slash_c("ERASE files\\NEWS.ZIP >NUL"),
                        "",
                        "",
                        "",
                        0,
                        {{"Files/News.Zip", std::nullopt}}},
        // Two entries that answer to one name: neither is chosen, both stay.
        InterpreterCase{"two_spellings_of_one_name_erase_neither",
                        {{"README.NOW", "a"}, {"readme.now", "b"}},
                        {},
                        slash_c("del readme.now"),
                        "",
                        "",
                        "{board}/README.NOW ({owner}'s) and {board}/readme.now ({owner}'s) answer "
                        "to one DOS name, and neither is chosen: remove or rename one of them\r\n",
                        1,
                        {{"readme.now", "b"}, {"README.NOW", "a"}}},
        InterpreterCase{"pattern_in_the_last_component",
                        {{"text/BULLET1.BBS", ""},
                         {"text/bullet22.bbs", ""},
                         {"text/BULLETIN.CLR", "menu"},
                         {"text/keep.txt", "k"}},
                        {},
                        slash_c("DEL TEXT\\Bullet*.BBS"),
                        "",
                        "",
                        "",
                        0,
                        {{"text/BULLET1.BBS", std::nullopt},
                         {"text/bullet22.bbs", std::nullopt},
                         {"text/BULLETIN.CLR", "menu"},
                         {"text/keep.txt", "k"}}},
        InterpreterCase{"question_mark_is_one_character",
                        {{"a1.txt", ""}, {"a22.txt", "x"}},
                        {},
                        slash_c("ERASE a?.txt"),
                        "",
                        "",
                        "",
                        0,
                        {{"a1.txt", std::nullopt}, {"a22.txt", "x"}}},
        InterpreterCase{"pattern_that_matches_nothing",
                        {{"keep.txt", "k"}},
                        {},
                        slash_c("ERASE *.ZIP"),
                        "",
                        "File not found\r\n",
                        "",
                        0,
                        {{"keep.txt", "k"}}},
        InterpreterCase{"every_file_is_not_asked_of_input_that_is_no_terminal",
                        {{"d/a.txt", "a"}, {"d/b", "b"}},
                        {},
                        slash_c("ERASE d\\*.*"),
                        "y\n",
                        "",
                        kUnasked,
                        0,
                        {{"d/a.txt", "a"}, {"d/b", "b"}}},
        InterpreterCase{"every_file_at_the_end_of_input",
                        {{"d/a.txt", "a"}},
                        {},
                        slash_c("ERASE d\\*"),
                        "",
                        "",
                        kUnasked,
                        0,
                        {{"d/a.txt", "a"}}},
        InterpreterCase{"directory_is_not_asked_of_input_that_is_no_terminal",
                        {{"d/a.txt", "a"}, {"d/sub/c.txt", "c"}},
                        {},
                        slash_c("ERASE d"),
                        "Yes\n",
                        "",
                        kUnasked,
                        0,
                        {{"d/a.txt", "a"}, {"d/sub/c.txt", "c"}}},
        InterpreterCase{"archive_name_that_is_a_directory_in_the_nightly_line",
                        {{"files/NEWS.ZIP/BULLET1.BBS", "b"}},
                        {},
                        slash_c("ERASE files\\NEWS.ZIP >NUL"),
                        "y\n",
                        "",
                        kUnasked,
                        0,
                        {{"files/NEWS.ZIP/BULLET1.BBS", "b"}}},
        InterpreterCase{"question_stays_on_the_console_when_the_output_goes_to_nul",
                        {{"d/a.txt", "a"}},
                        {},
                        slash_c("ERASE d\\*.* >NUL"),
                        "y\n",
                        "",
                        kUnasked,
                        0,
                        {{"d/a.txt", "a"}}},
        InterpreterCase{"read_only_file_is_access_denied_and_kept",
                        {{"ro.txt", "r", 0444}},
                        {},
                        slash_c("ERASE RO.TXT"),
                        "",
                        "",
                        "Access denied\r\n",
                        1,
                        {{"ro.txt", "r"}}},
        InterpreterCase{"read_only_only_for_its_owner_is_read_only",
                        {{"ro.txt", "r", 0466}},
                        {},
                        slash_c("DEL ro.txt >NUL"),
                        "",
                        "",
                        "Access denied\r\n",
                        1,
                        {{"ro.txt", "r"}}},
        InterpreterCase{"pattern_keeps_and_names_its_read_only_files",
                        {{"d/a.txt", "a", 0444}, {"d/b.txt", "b"}},
                        {},
                        slash_c("ERASE d\\*.TXT"),
                        "",
                        "",
                        "tolvare-command: {board}/d/a.txt: Access denied\r\n",
                        1,
                        {{"d/a.txt", "a"}, {"d/b.txt", std::nullopt}}},
        InterpreterCase{"link_to_a_read_only_file_is_deleted_itself",
                        {{"ro.txt", "r", 0444}, {"link.txt", "", 0644, "ro.txt"}},
                        {},
                        slash_c("ERASE link.txt"),
                        "",
                        "",
                        "",
                        0,
                        {{"link.txt", std::nullopt}, {"ro.txt", "r"}}},
        InterpreterCase{"dangling_link_is_deleted_itself",
                        {{"gone.txt", "", 0644, "missing.txt"}},
                        {},
                        slash_c("ERASE gone.txt"),
                        "",
                        "",
                        "",
                        0,
                        {}},
        InterpreterCase{
            "no_name", {}, {}, slash_c("ERASE"), "", "", "Required parameter missing\r\n", 1, {}},
        InterpreterCase{"two_names",
                        {{"a", "a"}, {"b", "b"}},
                        {},
                        slash_c("ERASE a b"),
                        "",
                        "",
                        "Too many parameters\r\n",
                        1,
                        {{"a", "a"}, {"b", "b"}}},
        InterpreterCase{"drive_letter",
                        {},
                        {},
                        slash_c("ERASE C:\\BBS\\NEWS.ZIP >NUL"),
                        "",
                        "",
                        "Invalid drive name\r\n",
                        1,
                        {}}),
    [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Programs, Interpreter,
    ::testing::Values(
        InterpreterCase{"directory_part_found_in_any_case_arguments_as_written",
                        {},
                        {"bbs/util/pkzip"},
                        slash_c("bbs\\util\\PKZIP files\\NEWS -A text\\BULLET*.BBS "
                                "-XBULLETIN.BBS"),
                        "",
                        "[bbs\\util\\PKZIP][files\\NEWS][-A][text\\BULLET*.BBS][-XBULLETIN.BBS]\n",
                        "",
                        0,
                        {}},
        InterpreterCase{"bare_word_along_path_in_any_case",
                        {},
                        {"bin/prog"},
                        slash_c("PROG\ta\t b"),
                        "",
                        "[PROG][a][b]\n",
                        "",
                        0,
                        {}},
        InterpreterCase{"quotes_group_and_nothing_is_expanded",
                        {{"a.txt", ""}},
                        {"bin/prog"},
                        slash_c("prog * $HOME \"two words\" ;x &y `id` $(id)"),
                        "",
                        "[prog][*][$HOME][two words][;x][&y][`id`][$(id)]\n",
                        "",
                        0,
                        {}},
        InterpreterCase{"unknown_word", {}, {}, slash_c("nosuch arg"), "", "", kBad, 127, {}},
        InterpreterCase{
            "missing_directory_part", {}, {}, slash_c("bbs\\util\\PKZIP x"), "", "", kBad, 127, {}},
        InterpreterCase{"current_directory_is_not_searched",
                        {},
                        {"prog"},
                        slash_c("prog"),
                        "",
                        "",
                        kBad,
                        127,
                        {}},
        InterpreterCase{"empty_path_entries_are_not_the_current_directory",
                        {},
                        {"prog"},
                        slash_c("prog"),
                        "",
                        "",
                        kBad,
                        127,
                        {},
                        "::"},
        InterpreterCase{"explicit_current_directory_part",
                        {},
                        {"prog"},
                        slash_c(".\\prog x"),
                        "",
                        "[.\\prog][x]\n",
                        "",
                        0,
                        {}},
        InterpreterCase{"not_executable",
                        {{"bin/data", "#!/bin/sh\n"}},
                        {},
                        slash_c("data"),
                        "",
                        "",
                        kBad,
                        127,
                        {}},
        InterpreterCase{"a_directory_is_not_a_program",
                        {{"bin/tool/x", ""}},
                        {},
                        slash_c("tool"),
                        "",
                        "",
                        kBad,
                        127,
                        {}},
        InterpreterCase{"script_without_interpreter_line_never_reaches_a_shell",
                        {{"bin/script", "touch ran\n", 0755}},
                        {},
                        slash_c("script"),
                        "",
                        "",
                        "tolvare-command: script: Exec format error\r\n",
                        126,
                        {{"ran", std::nullopt}}},
        InterpreterCase{"exit_status_of_the_program",
                        {},
                        {"bin/prog"},
                        slash_c("prog EXIT=7"),
                        "",
                        "[prog][EXIT=7]\n",
                        "",
                        7,
                        {}}),
    [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Lines, Interpreter,
    ::testing::Values(
        InterpreterCase{"semicolon_is_text",
                        {},
                        {},
                        slash_c("ECHO a;touch x"),
                        "",
                        "a;touch x\r\n",
                        "",
                        0,
                        {{"x", std::nullopt}}},
        InterpreterCase{"dollar_and_backquotes_are_text",
                        {},
                        {},
                        slash_c("ECHO $(id) `id` $HOME && x"),
                        "",
                        "$(id) `id` $HOME && x\r\n",
                        "",
                        0,
                        {}},
        InterpreterCase{"three_commands_in_a_pipe",
                        {},
                        {"bin/prog"},
                        slash_c("ECHO abc|prog STDIN|prog STDIN"),
                        "",
                        "[prog][STDIN]\nstdin=[[prog][STDIN]\nstdin=[abc\r\n]\n]\n",
                        "",
                        0,
                        {}},
        InterpreterCase{"status_of_a_pipe_is_its_last_commands",
                        {},
                        {"bin/prog"},
                        slash_c("prog EXIT=7|prog STDIN"),
                        "",
                        "[prog][STDIN]\nstdin=[[prog][EXIT=7]\n]\n",
                        "",
                        0,
                        {}},
        InterpreterCase{"last_status_of_a_pipe",
                        {},
                        {"bin/prog"},
                        slash_c("prog|prog EXIT=5"),
                        "",
                        "[prog][EXIT=5]\n",
                        "",
                        5,
                        {}},
        InterpreterCase{"redirection_beats_the_pipe",
                        {},
                        {"bin/prog"},
                        slash_c("ECHO a >x.txt|prog STDIN"),
                        "",
                        "[prog][STDIN]\nstdin=[]\n",
                        "",
                        0,
                        {{"x.txt", "a \r\n"}}},
        InterpreterCase{
            "bad_command_in_a_pipe", {}, {}, slash_c("ECHO a|nosuch"), "", "", kBad, 127, {}},
        InterpreterCase{
            "sign_without_name", {}, {}, slash_c("ECHO a >"), "", "", "Syntax error\r\n", 2, {}},
        InterpreterCase{"empty_command_in_a_pipe",
                        {},
                        {},
                        slash_c("ECHO a||ECHO b"),
                        "",
                        "",
                        "Syntax error\r\n",
                        2,
                        {}},
        InterpreterCase{"remark_runs_nothing",
                        {},
                        {},
                        slash_c("REM a|b >x"),
                        "",
                        "",
                        "",
                        0,
                        {{"x", std::nullopt}}},
        InterpreterCase{"blank_line", {}, {}, slash_c("  "), "", "", "", 0, {}},
        InterpreterCase{"words_after_slash_c_are_one_line",
                        {},
                        {},
                        {"/c", "ECHO", "a", "b"},
                        "",
                        "a b\r\n",
                        "",
                        0,
                        {}},
        InterpreterCase{"unknown_switch",
                        {},
                        {},
                        {"/K", "ECHO a"},
                        "",
                        "",
                        "usage: tolvare-command [/C line]\r\n",
                        2,
                        {}}),
    [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    FromInput, Interpreter,
    ::testing::Values(InterpreterCase{"lines_until_exit_with_the_last_status",
                                      {},
                                      {"bin/prog"},
                                      {},
                                      "ECHO one\r\nprog EXIT=4\nEXIT\nECHO never\n",
                                      "one\r\n[prog][EXIT=4]\n",
                                      "",
                                      4,
                                      {}},
                      InterpreterCase{"lines_until_the_end_of_input",
                                      {},
                                      {},
                                      {},
                                      "ECHO one\nnosuch",
                                      "one\r\n",
                                      kBad,
                                      127,
                                      {}},
                      InterpreterCase{"a_program_reads_the_rest_of_the_input",
                                      {},
                                      {"bin/prog"},
                                      {},
                                      "prog STDIN\nmore\n",
                                      "[prog][STDIN]\nstdin=[more\n]\n",
                                      "",
                                      0,
                                      {}},
                      InterpreterCase{"erase_reads_nothing_of_the_lines_that_follow",
                                      {{"d/a.txt", "a"}},
                                      {},
                                      {},
                                      "ERASE d\nY\nECHO after\n",
                                      "after\r\n",
                                      kUnasked + kBad,
                                      0,
                                      {{"d/a.txt", "a"}}},
                      InterpreterCase{
                          "exit_on_its_own", {}, {}, slash_c("exit"), "", "", "", 0, {}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tolvare

namespace tolvare {
namespace {

// The shared-host rule in the interpreter: in a directory others may
// write in, another user's file (here nobody's, 65534) is neither erased
// nor written, another user's link is not written through, and another
// user's program is not run; where only this user writes, ERASE erases
// what it may and the program runs, as before.
struct SharedDirectoryCase {
  const char* name;
  mode_t directory_mode;
  std::string line;
  int status;
  std::string err;  // {d} is the directory
  std::map<std::string, std::optional<std::string>> after;
};

void PrintTo(const SharedDirectoryCase& c, std::ostream* os) { *os << c.name; }

class SharedDirectory : public ::testing::TestWithParam<SharedDirectoryCase> {};

constexpr uid_t kNobody = 65534;
const std::string kTheirs =
    "{d}/THEIRS.TXT (user {nobody}'s) is not the operator's, in a directory that others may "
    "write in, and is not written, replaced or erased: remove it, or let its owner remove it\r\n";

TEST_P(SharedDirectory, OnlyTheUsersOwnEntriesAreWritten) {
  const SharedDirectoryCase& c = GetParam();
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to give a file to another user";
  TempDir board;
  const std::string d = board / "D";
  std::filesystem::create_directories(d);
  testing::write_file(d + "/THEIRS.TXT", "theirs");
  testing::write_file(d + "/MINE.TXT", "mine");
  testing::write_file(board / "SECRET", "secret");
  std::filesystem::create_symlink(board / "SECRET", d + "/LINK.TXT");
  testing::write_file(d + "/PROG", "#!/bin/sh\necho ran >SECRET\n");
  ASSERT_EQ(chmod((d + "/PROG").c_str(), 0755), 0);
  ASSERT_EQ(chown((d + "/PROG").c_str(), kNobody, kNobody), 0);
  ASSERT_EQ(chown((d + "/THEIRS.TXT").c_str(), kNobody, kNobody), 0);
  ASSERT_EQ(lchown((d + "/LINK.TXT").c_str(), kNobody, kNobody), 0);
  ASSERT_EQ(chmod(d.c_str(), c.directory_mode), 0);
  ProcessOptions options;
  options.cwd = board.path();
  testing::ProcessResult result = testing::run_process({INTERPRETER_BINARY, "/C", c.line}, options);
  const passwd* nobody = getpwuid(kNobody);
  const std::string nobody_name = nobody != nullptr ? nobody->pw_name : std::to_string(kNobody);
  EXPECT_EQ(result.err, replace_all(replace_all(c.err, "{d}", d), "{nobody}", nobody_name));
  EXPECT_EQ(result.status, c.status);
  for (const auto& [path, bytes] : c.after) {
    EXPECT_EQ(testing::read_file(board / path), bytes) << path;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rule, SharedDirectory,
    ::testing::Values(
        SharedDirectoryCase{"erase_another_users_file",
                            01777,
                            "ERASE D\\theirs.txt",
                            1,
                            kTheirs,
                            {{"D/THEIRS.TXT", "theirs"}}},
        SharedDirectoryCase{
            "erase_a_pattern_keeps_another_users_file",
            02775,
            "DEL D\\*.TXT",
            1,
            "{d}/LINK.TXT (user {nobody}'s) is a symbolic link in a directory that others may "
            "write in, and is not followed: remove it, or let the operator make it\r\n" +
                kTheirs,
            {{"D/THEIRS.TXT", "theirs"}, {"D/MINE.TXT", std::nullopt}, {"SECRET", "secret"}}},
        SharedDirectoryCase{"write_over_another_users_file",
                            01777,
                            "ECHO new >D\\THEIRS.TXT",
                            1,
                            kTheirs,
                            {{"D/THEIRS.TXT", "theirs"}}},
        SharedDirectoryCase{"write_through_another_users_link",
                            01777,
                            "ECHO new >D\\LINK.TXT",
                            1,
                            "{d}/LINK.TXT (user {nobody}'s) is a symbolic link in a directory "
                            "that others may write in, and is not followed: remove it, or let "
                            "the operator make it\r\n",
                            {{"SECRET", "secret"}}},
        SharedDirectoryCase{"run_another_users_program",
                            02775,
                            "D\\prog",
                            126,
                            "{d}/PROG (user {nobody}'s) is not the operator's or root's, in a "
                            "directory that others may write in, and is not run: remove it, or "
                            "keep the program where only the operator may write\r\n",
                            {{"SECRET", "secret"}}},
        SharedDirectoryCase{"run_another_users_program_where_only_this_user_writes",
                            0755,
                            "D\\PROG",
                            0,
                            "",
                            {{"SECRET", "ran\n"}}},
        SharedDirectoryCase{"where_only_this_user_writes_as_before",
                            0755,
                            "ERASE D\\THEIRS.TXT",
                            0,
                            "",
                            {{"D/THEIRS.TXT", std::nullopt}, {"D/MINE.TXT", "mine"}}}),
    [](const ::testing::TestParamInfo<SharedDirectoryCase>& info) { return info.param.name; });

}  // namespace
}  // namespace tolvare
